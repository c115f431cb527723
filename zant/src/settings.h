// zant.xml, the command line and where the program's resource files lie.
#pragma once
#include <QString>
#include <QStringList>

struct zant_settings_t {
    QString iso = "bootcd.iso";  // rescue image; relative names are taken from the current directory
    QStringList img;             // floppy images inside the rescue image, disk 1 first
    QString locale;              // suffix of the translation files
    QString emulator_path;       // the image file the "Emulator" destination writes; null: no such destination
};

struct zant_options_t {
    bool unattended = false;     // /a SOURCE LIST OUTPUT: the rebuild alone, without a window
    QString list_file;
    QString output_image;        // the image file the unattended rebuild makes
    bool no_advanced_mode = false;
    bool only_typical = false;
    bool hide_pages = false;
    QString preset_iso;
    QString preset_image;
};

zant_settings_t& zant_settings();
zant_options_t& zant_options();

// Back to the start-up defaults (tests run several starts in one process).
void reset_settings();

// Reads <program folder>/zant.xml.
void load_settings();
// Reads one settings file; a missing or unusable file, or a root that is not "zant", keeps every
// default.
void load_settings_from(const QString& path);

// args[0] is the program. Answers an empty text, or the message for an option that cannot be used.
QString parse_command_line(const QStringList& args);

// The folder of the program; tests point it at the build's program folder.
QString app_folder();
void set_app_folder(const QString& folder);
// "x.ui" -> <folder>/ui/x.ui, "x.qm" -> <folder>/lang/x.qm, anything else -> <folder>/img/x.
QString resource_path(const QString& name);
