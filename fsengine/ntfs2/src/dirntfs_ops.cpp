// NTFS directories: handles of open nodes resolved to their records, walks over the open objects,
// short names and links set from outside the shell's own calls.
#include "NtfsDir.h"

#include "internal.h"

namespace Vexl {

// Resolves open nodes to their file records, walks the tree of open children, and sets hard links
// and short names on nodes the caller already holds. The walks descend through each directory's
// own lists of open files and open subdirectories, so entries that are not open are not visited.
// The link and short name calls check their arguments here and leave the index and record changes
// to CreateLink and SetShortName.
constexpr char kModule[] = "ntfs2\\dirntfs_ops";
#define FAIL(s) VEXL_FAIL(kModule, s)

// Returns null for a null node, a node of another volume, a kind other than file or directory, or
// a record that fails to load. The parent output is cleared first, so it is null on each of these
// failures.
NtfsFileRecord* NtfsVolume::HandleToRecord(FsNode* node, FsDir** parent) noexcept {
    if (parent != nullptr) *parent = nullptr;
    if (node == nullptr || node->Volume() != this) return nullptr;
    NtfsFileRecord* r = nullptr;
    if (node->Kind() == VEXL_NODE_DIR) {
        r = static_cast<NtfsDir*>(node)->Record();
        if (r == nullptr || r->EnsureLoaded() != VEXL_SUCCESS) return nullptr;
        // A directory without a parent reports the volume's root, so the root is its own parent
        // here; a file's parent is passed on as it is, even when null.
        if (parent != nullptr) *parent = node->Parent() != nullptr ? node->Parent() : Root();
        return r;
    }
    if (node->Kind() != VEXL_NODE_FILE) return nullptr;
    auto* f = static_cast<NtfsFile*>(node);
    if (f->LoadRecord() != VEXL_SUCCESS) return nullptr;
    r = f->Record();
    // the handler sees the data attribute as stored, not as a cached object left it
    r->ResetDataAttribute();
    if (parent != nullptr) *parent = node->Parent();
    return r;
}

void NtfsDir::Detach() noexcept {
    // The record stays bound: the open $I30 index object of this directory works on it.
    for (CursorSlot& slot : slots_) {
        slot.stamp = 0;
        slot.position = 0;
        slot.length = 0;
    }
}

// Without countObject only the record's share is counted; the object itself and its index are
// added together.
std::uint32_t NtfsDir::MemoryUsage(bool countObject) const noexcept {
    std::uint32_t n = record_ != nullptr ? record_->FileMemoryUsage(false) : 0;
    if (countObject) {
        n += static_cast<std::uint32_t>(sizeof(*this));
        if (index_ != nullptr) n += index_->MemoryUsage(true);
    }
    return n;
}

std::uint32_t NtfsFile::MemoryUsage(bool countObject) const noexcept {
    std::uint32_t n = record_ != nullptr ? record_->FileMemoryUsage(false) : 0;
    return countObject ? n + static_cast<std::uint32_t>(sizeof(*this)) : n;
}

// Depth first, each directory before those below it. True means a callback stopped the walk, and
// it passes up through every level.
bool NtfsDir::ForEachOpenSubdir(OpenDirCallback callback, void* context) noexcept {
    if (callback == nullptr) return false;
    // Next() is read after the callback and the descent, so the callback must leave this node
    // alive and linked.
    for (FsNode* n = openSubdirs_; n != nullptr; n = n->Next()) {
        auto* d = static_cast<NtfsDir*>(n);
        if (callback(d, context)) return true;
        if (d->ForEachOpenSubdir(callback, context)) return true;
    }
    return false;
}

bool NtfsDir::ForEachOpenFile(OpenFileCallback callback, void* context) noexcept {
    if (callback == nullptr) return false;
    for (FsNode* n = openFiles_; n != nullptr; n = n->Next())
        if (callback(static_cast<NtfsFile*>(n), context)) return true;
    for (FsNode* n = openSubdirs_; n != nullptr; n = n->Next())
        if (static_cast<NtfsDir*>(n)->ForEachOpenFile(callback, context)) return true;
    return false;
}

VexlStatus NtfsDir::LinkFromRoot(FsNode* node, NameType type, const void* path, std::uint32_t length) noexcept {
    if (node == nullptr || path == nullptr || length == 0 || (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16))
        return VEXL_ERR_INVALID_PARAMETER;
    FsDir* root = ntfs_->Root();
    if (root == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // the path comes with a leading separator; a path without one is taken as it is rather than
    // losing its first character
    const std::uint32_t first = type == VEXL_NAME_UTF16 ? static_cast<const char16_t*>(path)[0]
                                                        : static_cast<const std::uint8_t*>(path)[0];
    if (first != '/' && first != '\\') return root->CreateLink(node, type, path, length);
    // "/a/b" with length 4 goes on as "a/b" with length 3, and a lone separator ends as 0 and is
    // refused. The all-ones length is kept, as one less would be an ordinary count.
    const std::uint32_t rest = length == 0xFFFFFFFFu ? length : length - 1;
    if (rest == 0) return VEXL_ERR_INVALID_PARAMETER;
    const void* after = type == VEXL_NAME_UTF16 ? static_cast<const void*>(static_cast<const char16_t*>(path) + 1)
                                                : static_cast<const void*>(static_cast<const std::uint8_t*>(path) + 1);
    return root->CreateLink(node, type, after, rest);
}

VexlStatus NtfsDir::SetShortNameOf(FsNode* node, NameType type, const void* name, std::uint32_t length) noexcept {
    if (node == nullptr || name == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (!ntfs_->CanWrite()) return VEXL_ERR_READ_ONLY;
    NtfsName n;
    VexlStatus s = NtfsTakeName(strings_, type, name, length, &n);
    if (s != VEXL_SUCCESS) return s;
    // 12 units are the longest 8.3 name: 8, the dot and 3.
    if (n.length > 12) return VEXL_ERR_NAME_TOO_LONG;
    NtfsFileRecord* r = ntfs_->HandleToRecord(node, nullptr);
    if (r == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // The name is set as an entry of this directory, so the directory's own record cannot be the
    // target.
    if (r == record_) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    s = r->SetShortName(n.units, n.length, this, node, false);
    if (s != VEXL_SUCCESS) return s;
    return Flush(0);
}

}  // namespace Vexl
