// The two lists of the added-content page: the computer's drives, folders and files, and the files and
// folders to add to the rescue image (the disc content), with the list file that saves the latter.
#pragma once
#include <QFileInfo>
#include <QString>
#include <QTreeWidgetItem>
#include <cstdint>

class QTreeWidget;

// An ISO 9660 data length is 32-bit: larger files cannot go into the image.
inline constexpr uint64_t max_added_file_size = 0xFFFFFFFFu;

class comp_item : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    // Adds this entry to the disc content; false when it was refused.
    virtual bool add_to_disc_list(QTreeWidget* disc);
};

// A drive (no parent) or a folder, listed on first opening.
class comp_tree_item : public comp_item {
public:
    comp_tree_item(QTreeWidget* view, const QString& drive);
    comp_tree_item(comp_tree_item* parent, const QString& name);
    // The folder's path, ending in "/".
    QString path() const;
    // Opening lists the folder once; the icon follows the state.
    void set_open(bool open);
    bool add_to_disc_list(QTreeWidget* disc) override;

private:
    void setup();
    QString name_;
    comp_tree_item* parent_ = nullptr;
    bool listed_ = false;
};

class comp_file_item : public comp_item {
public:
    comp_file_item(comp_tree_item* parent, const QFileInfo& info);
    const QString& absolute_path() const { return path_; }
    uint64_t size() const { return size_; }
    // Files of more than max_added_file_size bytes are refused with a message.
    bool add_to_disc_list(QTreeWidget* disc) override;

private:
    QString path_;
    uint64_t size_;
};

class disc_item : public QTreeWidgetItem {
public:
    disc_item(QTreeWidget* view, const QString& path, bool folder);
    const QFileInfo& info() const { return info_; }
    // The bytes of the file, or of all files below the folder.
    uint64_t size() const { return size_; }

private:
    QFileInfo info_;
    uint64_t size_;
};

// A size as every page shows it ("1.5 MB", "1,5 Mo"), in the program's language.
QString size_text(uint64_t bytes, int precision = 1);
// The bytes of all disc items of the list.
uint64_t disc_content_size(const QTreeWidget* view);

// A path as the disc content keeps it: a folder's closing "/" removed (the root keeps its own).
QString disc_path(const QString& path);

void save_file_list(QTreeWidget* view, const QString& file_name);
// Adds the paths of the list file; false (after a message) when it cannot be read or is no list.
bool load_file_list(QTreeWidget* view, const QString& file_name);
// An existing file or folder becomes a disc item; anything else is skipped.
void add_disc_item_for_path(QTreeWidget* view, const QString& path);
