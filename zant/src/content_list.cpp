#include "content_list.h"

#include <QDomDocument>
#include <QFile>
#include <QFileInfo>

#include "translations.h"

content_list read_content_list(const QString& file_name) {
    content_list list;
    QFile f(file_name);
    if (!f.open(QIODevice::ReadOnly)) {
        list.error = wizard_tr("Cannot open file:\n") + file_name;
        return list;
    }
    QDomDocument doc;
    // A damaged (say truncated) file is no list: nothing of it is loaded.
    const bool parsed = bool(doc.setContent(&f));
    QDomElement root = doc.documentElement();
    if (!parsed || root.isNull() || root.tagName() != "zant_list") {
        list.error = wizard_tr("Incorrect file format.");
        return list;
    }
    for (QDomNode n = root.firstChild(); !n.isNull(); n = n.nextSibling()) {
        QDomElement e = n.toElement();
        if (!e.isNull() && e.tagName() == "path") list.paths << e.text();
    }
    list.ok = true;
    return list;
}

content_kind content_kind_of(const QString& path) {
    QFileInfo info(path);
    // A link is stored as a link, never followed: it counts as a file whatever it points to.
    if (info.isSymLink() || info.isFile()) return content_kind::file;
    if (info.isDir()) return content_kind::folder;
    return content_kind::none;
}
