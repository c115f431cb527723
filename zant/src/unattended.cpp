#include "unattended.h"

#include <QObject>
#include <cstdio>

#include "content_list.h"
#include "rebuild_job.h"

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
        if (content_kind_of(path) == content_kind::none) {
            print_message(QObject::tr("warning: not found, left out: %1").arg(path));
            continue;
        }
        job.added << path;
    }
    const job_result result = run_rebuild(job, {});
    if (result.ok()) return 0;
    print_message(result.error);
    return 2;
}
