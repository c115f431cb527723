/*
 * Fills the two lists of the added-content page and carries entries from one to the other. Opening
 * a comp_tree_item reads its folder from disk the first time and creates child items, so the
 * computer's tree grows only where the user looks. add_to_disc_list then turns a chosen entry into
 * a disc_item, which measures its content once, and disc_content_size sums those stored sizes. The
 * disc list goes to an XML file and back as plain paths, which add_disc_item_for_path turns into
 * items again.
 */
#include "content_items.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QDomDocument>
#include <QFile>
#include <QLocale>
#include <QStyle>
#include <QTextStream>
#include <QTreeWidget>

#include "content_list.h"
#include "ui_seam.h"
#include "wizard.h"

namespace {
enum class icon { closed, open, file };

QIcon picture(icon which) {
    QStyle* style = QApplication::style();
    switch (which) {
        case icon::closed: return style->standardIcon(QStyle::SP_DirClosedIcon);
        case icon::open: return style->standardIcon(QStyle::SP_DirOpenIcon);
        case icon::file: break;
    }
    return style->standardIcon(QStyle::SP_FileIcon);
}

// The link test comes first because isFile() looks through a link: a link to a file would
// otherwise be shown as "File".
QString kind_text(const QFileInfo& info) {
    if (info.isSymLink()) return wizard_tr("Symbolic Link");
    if (info.isFile()) return wizard_tr("File");
    return wizard_tr("Special");
}

void critical(QTreeWidget* view, const QString& text) {
    ui_seam::message({ui_seam::box_kind::critical, view ? view->window() : nullptr, wizard_tr("Zantara"), text,
                      QMessageBox::Ok});
}

// Files, folders and drives; hidden and system entries left out; by name ignoring case.
QFileInfoList folder_entries(const QString& path) {
    return QDir(path).entryInfoList(QDir::AllEntries | QDir::Drives | QDir::NoDotAndDotDot,
                                    QDir::Name | QDir::IgnoreCase);
}
}  // namespace

bool comp_item::add_to_disc_list(QTreeWidget*) { return false; }

comp_tree_item::comp_tree_item(QTreeWidget* view, const QString& drive) : comp_item(view), name_(drive) { setup(); }

comp_tree_item::comp_tree_item(comp_tree_item* parent, const QString& name)
    : comp_item(parent), name_(name), parent_(parent) {
    setup();
}

// The folder has not been read yet, so the expand mark is forced on; without it a row with no
// children could not be opened, and its listing would never start.
void comp_tree_item::setup() {
    setText(0, name_);
    setText(1, parent_ ? wizard_tr("Directory") : wizard_tr("Drive"));
    setIcon(0, picture(icon::closed));
    setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
}

// Built by recursion up to the drive, whose name is used as it is: drive "/", then "home", then
// "user" gives "/home/user/".
QString comp_tree_item::path() const { return parent_ ? parent_->path() + name_ + "/" : name_; }

void comp_tree_item::set_open(bool open) {
    setIcon(0, picture(open ? icon::open : icon::closed));
    if (open && !listed_) {
        listed_ = true;
        QTreeWidget* view = treeWidget();
        if (view) view->setUpdatesEnabled(false);
        for (const QFileInfo& entry : folder_entries(path())) {
            // A link to a folder becomes a file item, so the tree cannot be led round in a circle
            // by links.
            if (entry.isDir() && !entry.isSymLink()) {
                new comp_tree_item(this, entry.fileName());
            } else {
                new comp_file_item(this, entry);
            }
        }
        if (view) view->setUpdatesEnabled(true);
        if (childCount() == 0) setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
    }
    setExpanded(open);
}

bool comp_tree_item::add_to_disc_list(QTreeWidget* disc) {
    const QString p = disc_path(path());
    // A folder already in the list counts as added. The comparison needs the disc_path form, since
    // that is the text disc_item shows.
    for (int i = 0; i < disc->topLevelItemCount(); ++i)
        if (disc->topLevelItem(i)->text(0) == p) return true;
    new disc_item(disc, p, true);
    return true;
}

comp_file_item::comp_file_item(comp_tree_item* parent, const QFileInfo& info)
    : comp_item(parent), path_(info.absoluteFilePath()), size_(uint64_t(info.size())) {
    setText(0, info.fileName());
    setText(1, kind_text(info));
    setText(2, size_text(size_));
    setIcon(0, picture(icon::file));
}

bool comp_file_item::add_to_disc_list(QTreeWidget* disc) {
    // The limit itself still passes: 4294967295 bytes are accepted, 4294967296 are refused.
    if (size_ > max_added_file_size) {
        critical(disc, wizard_tr("This file is too large and will not be added:\n") + path_);
        return false;
    }
    new disc_item(disc, path_, false);
    return true;
}

namespace {
// Walks everything below a folder, which can take long for a large one. Links to folders are not
// entered, because the iterator is not given FollowSymlinks.
uint64_t content_size(const QFileInfo& info) {
    if (!info.isDir()) return uint64_t(info.size());
    uint64_t total = 0;
    QDirIterator it(info.absoluteFilePath(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) total += uint64_t(it.nextFileInfo().size());
    return total;
}
}  // namespace

// size_ is computed from info_, so info_ must stay declared before it in the class. The size is
// taken once and does not follow later changes on disk.
disc_item::disc_item(QTreeWidget* view, const QString& path, bool folder)
    : info_(path), size_(content_size(info_)) {
    setText(0, path);
    setText(1, size_text(size_));
    setIcon(0, picture(folder ? icon::closed : icon::file));
    // Into the list once complete: who follows the list's changes sees the size.
    view->addTopLevelItem(this);
}

QString size_text(uint64_t bytes, int precision) {
    // The program's language (set with its catalogues) gives the units: "Bytes", "octets", "Mo".
    return QLocale().formattedDataSize(qint64(bytes), precision, QLocale::DataSizeTraditionalFormat);
}

uint64_t disc_content_size(const QTreeWidget* view) {
    uint64_t total = 0;
    for (int i = 0; i < view->topLevelItemCount(); ++i)
        if (auto* item = dynamic_cast<const disc_item*>(view->topLevelItem(i))) total += item->size();
    return total;
}

QString disc_path(const QString& path) {
    // "/home/user//" becomes "/home/user"; the length test keeps "/" whole and lets an empty path
    // through unchanged.
    QString p = path;
    while (p.size() > 1 && p.endsWith('/')) p.chop(1);
    return p;
}

void save_file_list(QTreeWidget* view, const QString& file_name) {
    QDomDocument doc;
    QDomElement root = doc.createElement("zant_list");
    doc.appendChild(root);
    for (int i = 0; i < view->topLevelItemCount(); ++i) {
        auto* item = dynamic_cast<disc_item*>(view->topLevelItem(i));
        // Paths are made absolute so that the saved list does not depend on the folder the program
        // is started from.
        QString path = item ? item->info().absoluteFilePath() : QFileInfo(view->topLevelItem(i)->text(0)).absoluteFilePath();
        QDomElement e = doc.createElement("path");
        e.appendChild(doc.createTextNode(path));
        root.appendChild(e);
    }
    QFile f(file_name);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    // UTF-8, so that any name comes back as it was.
    QTextStream out(&f);
    out.setEncoding(QStringConverter::Utf8);
    out << doc.toString();
}

bool load_file_list(QTreeWidget* view, const QString& file_name) {
    const content_list list = read_content_list(file_name);
    if (!list.ok) {
        critical(view, list.error);
        return false;
    }
    // Reached only when the whole file was read as a list, so a bad file adds nothing. The paths
    // are appended to what the list already holds.
    for (const QString& path : list.paths) add_disc_item_for_path(view, path);
    return true;
}

void add_disc_item_for_path(QTreeWidget* view, const QString& path) {
    switch (content_kind_of(path)) {
        case content_kind::file: new disc_item(view, path, false); return;
        case content_kind::folder: new disc_item(view, disc_path(path), true); return;
        case content_kind::none:
        case content_kind::special: return;
    }
}
