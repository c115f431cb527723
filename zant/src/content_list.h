// The list file of added content ("zant_list" with one "path" element per entry), read without any
// widget: the wizard's page and the unattended rebuild both read it here.
#pragma once
#include <QString>
#include <QStringList>

struct content_list {
    bool ok = false;
    QString error;      // not ok: "Cannot open file:\n" + name, or "Incorrect file format.", then why
    QStringList paths;  // every "path" child of the root, in order, whether it exists or not; the white
                        // space around each path is left out
};

content_list read_content_list(const QString& file_name);

// What a listed path names now: entries that are neither are left out of the image (none: nothing
// is there; special: a device, a pipe or a socket).
enum class content_kind { none, special, file, folder };
content_kind content_kind_of(const QString& path);
