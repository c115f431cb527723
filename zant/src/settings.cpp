/*
 * Keeps the settings and the command-line options in two process-wide objects and fills them. The
 * expected order is reset_settings, load_settings, parse_command_line: the last one both overrides
 * the loaded values and copies from them. app_folder decides where zant.xml and the resource files
 * are looked for, so an override must be set before loading.
 */
#include "settings.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocale>

#include "xml_root.h"

namespace {
// Empty means no override: app_folder then asks Qt, which needs the application object.
QString g_app_folder;
}

zant_settings_t& zant_settings() {
    static zant_settings_t s;
    return s;
}

zant_options_t& zant_options() {
    static zant_options_t o;
    return o;
}

void reset_settings() {
    zant_settings() = zant_settings_t{};
    // The locale has no default in the struct, so the system's name, such as "de_DE", is put in
    // here.
    zant_settings().locale = QLocale::system().name();
    zant_options() = zant_options_t{};
}

QString app_folder() {
    if (!g_app_folder.isEmpty()) return g_app_folder;
    return QCoreApplication::applicationDirPath();
}

void set_app_folder(const QString& folder) { g_app_folder = folder; }

QString resource_path(const QString& name) {
    QString base = app_folder();
    if (name.endsWith(".ui")) return base + "/ui/" + name;
    if (name.endsWith(".qm")) return base + "/lang/" + name;
    return base + "/img/" + name;
}

void load_settings() { load_settings_from(app_folder() + "/zant.xml"); }

void load_settings_from(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return;
    // The root is the first element: an XML declaration (and comments) before it are fine.
    const xml_root doc = read_xml_root(f);
    if (!doc.parsed || doc.root.name != "zant") return;
    const QXmlStreamAttributes& root = doc.root.attributes;
    // The fallback serves only an absent attribute; one that is present but empty counts as given.
    auto attribute = [&](const char* name, const QString& fallback) {
        return root.hasAttribute(name) ? root.value(name).toString() : fallback;
    };
    auto& s = zant_settings();
    s.iso = attribute("iso", "bootcd.iso");
    // An img attribute on the root wins, and the img children are then ignored. Otherwise the
    // children's names are taken in document order, which matters because /img uses the first.
    s.img.clear();
    if (root.hasAttribute("img")) {
        s.img.append(root.value("img").toString());
    } else {
        for (const xml_element& e : doc.children)
            if (e.name == "img" && e.attributes.hasAttribute("name")) s.img.append(e.attributes.value("name").toString());
    }
    s.locale = attribute("locale", QLocale::system().name());
    s.emulator_path = attribute("emulator_path", QString());
}

QString parse_command_line(const QStringList& args) {
    // Answers a null text past the end, so a1 and a2 can be read without checking the count.
    auto arg = [&](int i) { return i < args.size() ? args[i] : QString(); };
    QString a1 = arg(1), a2 = arg(2);
    auto& o = zant_options();
    auto& s = zant_settings();
    if (a1 == "/a" && args.size() >= 5) {
        o.unattended = true;
        s.iso = a2;
        o.list_file = arg(3);
        o.output_image = arg(4);
        return {};
    }
    if (a1 == "/noadvmode") {
        o.no_advanced_mode = true;
        return {};
    }
    if (a1 == "/onlytypical") {
        o.only_typical = true;
        return {};
    }
    // Set ahead of the choice below; the branches that end without a preset clear it again, so
    // pages are hidden only when there is an image to use.
    o.hide_pages = a2 == "/hidepages";
    if (a1 == "/iso") {
        o.preset_iso = s.iso;
    } else if (a1 == "/img") {
        if (s.img.isEmpty()) {
            o.hide_pages = false;
            return QCoreApplication::translate("zant", "The option /img needs a floppy image listed in zant.xml.");
        }
        o.preset_image = s.img.first();
    } else if (a1.startsWith("/iso:")) {
        // Drops the five characters of the prefix: "/iso:a.iso" gives "a.iso".
        o.preset_iso = a1.mid(5);
    } else if (a1.startsWith("/img:")) {
        o.preset_image = a1.mid(5);
    } else {
        o.hide_pages = false;
    }
    return {};
}
