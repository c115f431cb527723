// Builds "wizard.ui" onto the existing wizard: the form's top-level widget of class "prjWizard" is
// the program's own wizard object.
#pragma once
#include <QUiLoader>

class wizard;

class wizard_factory : public QUiLoader {
public:
    explicit wizard_factory(wizard* w) : wizard_(w) {}
    QWidget* createWidget(const QString& className, QWidget* parent = nullptr, const QString& name = QString()) override;

private:
    wizard* wizard_;
};

// Loads the form onto the wizard and runs wizard_init; throws std::runtime_error when the form is
// missing, unreadable or not made for the wizard.
void build_wizard(wizard& w, const QString& form_path);
