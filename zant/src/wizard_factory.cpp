/*
 * Loads the form so that its top widget becomes the caller's existing wizard, then initialises
 * that wizard once its child widgets exist.
 */
#include "wizard_factory.h"

#include <QFile>
#include <stdexcept>

#include "reasons.h"
#include "wizard.h"

QWidget* wizard_factory::createWidget(const QString& className, QWidget* parent, const QString& name) {
    if (className == "prjWizard") {
        if (!name.isEmpty()) wizard_->setObjectName(name);
        return wizard_;
    }
    return QUiLoader::createWidget(className, parent, name);
}

void build_wizard(wizard& w, const QString& form_path) {
    QFile form(form_path);
    if (!form.open(QIODevice::ReadOnly)) fail_with(QObject::tr("The form cannot be read."));
    wizard_factory factory(&w);
    QWidget* top = factory.load(&form, nullptr);
    // This covers a failed load, giving null, and another top-level class; deleting null does
    // nothing.
    if (top != &w) {
        delete top;
        fail_with(QObject::tr("The form is not made for the wizard."));
    }
    w.wizard_init();
}
