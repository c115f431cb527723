/*
 * Starts the window program and runs its event loop, returning the exit code. A process that does
 * not own the instance ends first with 1, before a refused start is reported with 0. After that
 * orv_init runs, the wizard is built from its form and shown, and a standard exception on the way
 * ends in a message and 0.
 */
#include "zant_main.h"

#include <QApplication>
#include <exception>
#include <memory>

#include "image_file.h"
#include "orv_layer.h"
#include "program_start.h"
#include "settings.h"
#include "single_instance.h"
#include "ui_seam.h"
#include "wizard.h"
#include "wizard_factory.h"

namespace {
struct orv_guard {
    ~orv_guard() { orv_shutdown(); }
};
}  // namespace

int zant_main(int argc, char** argv) {
    remove_partial_image_on_signals();
    QApplication app(argc, argv);
    translations catalogues;
    const QString refused = start_program(catalogues);
    const QString title = QObject::tr("Zantara");

    single_instance instance(instance_name());
    if (!instance.owned()) {
        if (!instance.failure().isEmpty())
            ui_seam::message({ui_seam::box_kind::critical, nullptr, title, instance.failure(), QMessageBox::Ok});
        return 1;
    }
    if (!refused.isEmpty()) {
        ui_seam::message({ui_seam::box_kind::critical, nullptr, title, refused, QMessageBox::Ok});
        return 0;
    }

    // Declared before the wizard and before orv_init, so orv_shutdown runs after the wizard has
    // gone, and also when orv_init throws.
    orv_guard orv_end;
    std::unique_ptr<wizard> w;
    try {
        orv_init();
        w = std::make_unique<wizard>();
        build_wizard(*w, resource_path("wizard.ui"));
        instance.on_raise([window = w.get()] {
            window->showNormal();
            window->raise();
            window->activateWindow();
        });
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
