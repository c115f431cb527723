#include "content_list.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "reasons.h"
#include "translations.h"
#include "xml_root.h"

namespace {
// Why a file could not be opened for reading, in the system's words.
QString open_failure(const QString& file_name) {
    const int fd = ::open(QFile::encodeName(file_name).constData(), O_RDONLY);
    if (fd < 0) return system_reason(errno);
    ::close(fd);
    return system_reason(QFileInfo(file_name).isDir() ? EISDIR : EACCES);
}
}  // namespace

content_list read_content_list(const QString& file_name) {
    content_list list;
    QFile f(file_name);
    if (!f.open(QIODevice::ReadOnly)) {
        list.error = wizard_tr("Cannot open file:\n") + file_name + "\n" + open_failure(file_name);
        return list;
    }
    // A damaged (say truncated) file is no list: nothing of it is loaded.
    const xml_root doc = read_xml_root(f);
    if (!doc.parsed) {
        // The XML reader's message is Qt's, through Qt's own catalogue.
        list.error = wizard_tr("Incorrect file format.") + "\n" +
                     QObject::tr("%1, line %2, column %3: %4")
                         .arg(file_name)
                         .arg(doc.line)
                         .arg(doc.column)
                         .arg(doc.error);
        return list;
    }
    if (doc.root.name != "zant_list") {
        list.error = wizard_tr("Incorrect file format.") + "\n" +
                     QObject::tr("%1: the root element is <%2>, not <zant_list>.").arg(file_name, doc.root.name);
        return list;
    }
    // An indented list keeps white space around its paths: it belongs to the layout, not the path.
    for (const xml_element& e : doc.children)
        if (e.name == "path") list.paths << e.text.trimmed();
    list.ok = true;
    return list;
}

content_kind content_kind_of(const QString& path) {
    QFileInfo info(path);
    // A link is stored as a link, never followed: it counts as a file whatever it points to.
    if (info.isSymLink() || info.isFile()) return content_kind::file;
    if (info.isDir()) return content_kind::folder;
    return info.exists() ? content_kind::special : content_kind::none;
}
