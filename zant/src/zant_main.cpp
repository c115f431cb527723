#include "zant_main.h"

#include <QApplication>
#include <QDir>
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

    const bool unattended = zant_options().unattended;
    unattended_reset();
    if (unattended) unattended_install_answers();

    single_instance instance(instance_name());
    if (!instance.owned()) {
        if (unattended) unattended_fail(QStringLiteral("another zant is running"));
        return 1;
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
        // An unattended run may fail before the loop starts.
        if (unattended_status() != 0) {
            w.reset();
            return unattended_status();
        }
        QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
        int result = app.exec();
        w.reset();
        return unattended_status() != 0 ? unattended_status() : result;
    } catch (const std::exception& e) {
        if (unattended) {
            unattended_fail(QObject::tr("Critical error occurred.") + " (" + QString::fromLocal8Bit(e.what()) + ")");
            w.reset();
            return unattended_status();
        }
        ui_seam::message({ui_seam::box_kind::critical, nullptr, title, QObject::tr("Critical error occurred."),
                          QMessageBox::Ok});
        w.reset();
        return 0;
    }
}
