#include "zant_main.h"

#include <QApplication>
#include <QDir>
#include <exception>
#include <memory>

#include "orv_layer.h"
#include "settings.h"
#include "single_instance.h"
#include "translations.h"
#include "ui_seam.h"
#include "wizard.h"
#include "wizard_factory.h"

namespace {
struct orv_guard {
    ~orv_guard() { orv_shutdown(); }
};
}  // namespace

int zant_main(int argc, char** argv) {
    QApplication app(argc, argv);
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

    single_instance instance(instance_name());
    if (!instance.owned()) return 1;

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
        QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
        int result = app.exec();
        w.reset();
        return result;
    } catch (const std::exception&) {
        ui_seam::message({ui_seam::box_kind::critical, nullptr, title, QObject::tr("Critical error occurred."),
                          QMessageBox::Ok});
        w.reset();
        return 0;
    }
}
