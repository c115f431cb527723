#include "zant_main.h"

#include <QApplication>
#include <QDir>
#include <cstring>
#include <exception>
#include <memory>

#include "orv_layer.h"
#include "settings.h"
#include "single_instance.h"
#include "translations.h"
#include "unattended.h"
#include "ui_seam.h"
#include "wizard.h"
#include "wizard_factory.h"

namespace {
struct orv_guard {
    ~orv_guard() { orv_shutdown(); }
};

// The unattended rebuild needs no window, so no display either.
bool wants_window(int argc, char** argv) { return !(argc >= 5 && std::strcmp(argv[1], "/a") == 0); }
}  // namespace

int zant_main(int argc, char** argv) {
    const bool window = wants_window(argc, argv);
    std::unique_ptr<QCoreApplication> app =
        window ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    reset_settings();
    load_settings();
    QString refused = parse_command_line(QCoreApplication::arguments());

    translations catalogues;
    catalogues.install(zant_settings().locale);

    const QString title = QObject::tr("Zantara");
    QDir::addSearchPath("img", app_folder() + "/img");
    QString base = app_folder();
    int slash = base.lastIndexOf('/');
    if (slash >= 0) base.truncate(slash);
    QCoreApplication::addLibraryPath(base + "/program/accessible");

    const auto& options = zant_options();
    single_instance instance(instance_name());
    if (!instance.owned()) {
        if (!instance.failure().isEmpty()) {
            if (window)
                ui_seam::message({ui_seam::box_kind::critical, nullptr, title, instance.failure(), QMessageBox::Ok});
            else
                print_message(instance.failure());
        } else if (!window) {
            print_message(QObject::tr("another zant is running"));
        }
        return 1;
    }

    if (!window) {
        orv_guard orv_end;
        try {
            orv_init(false);  // the image builder alone: no recorder is used
        } catch (const std::exception& e) {
            print_message(QObject::tr("Critical error occurred.") + "\n" + QString::fromStdString(e.what()));
            return 2;
        }
        return run_unattended(zant_settings().iso, options.list_file, options.output_image);
    }

    if (!refused.isEmpty()) {
        ui_seam::message({ui_seam::box_kind::critical, nullptr, title, refused, QMessageBox::Ok});
        return 0;
    }

    orv_guard orv_end;
    std::unique_ptr<wizard> w;
    try {
        orv_init();
        w = std::make_unique<wizard>();
        build_wizard(*w, resource_path("wizard.ui"));
        instance.set_window(w.get());
        w->show();
        QObject::connect(static_cast<QApplication*>(app.get()), &QApplication::lastWindowClosed, app.get(),
                         &QCoreApplication::quit);
        int result = app->exec();
        w.reset();
        return result;
    } catch (const std::exception&) {
        ui_seam::message({ui_seam::box_kind::critical, nullptr, title, QObject::tr("Critical error occurred."),
                          QMessageBox::Ok});
        w.reset();
        return 0;
    }
}
