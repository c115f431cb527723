/*
 * Runs the image rebuild from the command line and turns its outcome into an exit status.
 * unattended_main sets up the application, takes the instance lock, starts the optical library and
 * passes the options to run_unattended, which reads the list, filters it and runs the job.
 */
#include "unattended.h"

#include <QCoreApplication>
#include <cstdio>
#include <exception>

#include "content_list.h"
#include "image_file.h"
#include "orv_layer.h"
#include "program_start.h"
#include "rebuild_job.h"
#include "settings.h"
#include "instance_lock.h"

void print_message(const QString& text) {
    std::fprintf(stderr, "zant: %s\n", text.trimmed().toLocal8Bit().constData());
    std::fflush(stderr);
}

int run_unattended(const QString& source, const QString& list_file, const QString& output) {
    const content_list list = read_content_list(list_file);
    if (!list.ok) {
        print_message(list.error);
        return 2;
    }
    rebuild_job job;
    job.source = source;
    job.output = output;
    for (const QString& path : list.paths) {
        switch (content_kind_of(path)) {
            case content_kind::none:
                print_message(QObject::tr("warning: not found, left out: %1").arg(path));
                // Goes on with the next path of the loop, so a bad entry costs a warning and not
                // the run.
                continue;
            case content_kind::special:
                print_message(QObject::tr("warning: not a regular file or folder, left out: %1").arg(path));
                continue;
            default: job.added << path;
        }
    }
    // A list that names only what cannot be added asks for nothing the image would hold.
    if (job.added.isEmpty() && !list.paths.isEmpty()) {
        // Two missing paths give two warnings and then status 2. A list without entries passes
        // this check and is rebuilt with nothing added.
        print_message(QObject::tr("Nothing of the list %1 can be added: none of its paths is a file or folder.")
                          .arg(list_file));
        return 2;
    }
    const job_result result = run_rebuild(job, {});
    for (const QString& entry : result.left_out) print_message(entry);
    for (const QString& warning : result.warnings) print_message(QObject::tr("warning: %1").arg(warning));
    if (result.ok()) return 0;
    print_message(result.error);
    return 2;
}

int unattended_main(int argc, char** argv) {
    remove_partial_image_on_signals();
    QCoreApplication app(argc, argv);
    translations catalogues;
    start_program(catalogues);
    instance_lock instance(instance_name());
    if (!instance.owned()) {
        print_message(instance.failure().isEmpty() ? QObject::tr("another zant is running") : instance.failure());
        return 1;
    }
    // Declared before orv_init, so the shutdown also runs when that throws. Being destroyed before
    // the instance lock, it ends the library while the lock is still held.
    struct orv_guard {
        ~orv_guard() { orv_shutdown(); }
    } orv_end;
    try {
        orv_init(false);  // the image builder alone: no recorder is used
    } catch (const std::exception& e) {
        print_message(QObject::tr("Critical error occurred.") + "\n" + QString::fromStdString(e.what()));
        return 2;
    }
    const auto& o = zant_options();
    return run_unattended(zant_settings().iso, o.list_file, o.output_image);
}
