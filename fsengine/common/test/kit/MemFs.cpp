/*
 * Runs a small file system out of memory, so that the shell's mount, file and directory paths can
 * be tested without an on-disk format. The contents are a tree of MemFsEntry owned by the
 * MemFsImage; volumes, open directories and open files only point into it, so what they change is
 * still there at the next mount. A volume must get through Init before OpenRoot, which builds the
 * root directory node from which the other nodes are opened. The image also carries the statuses
 * that make calls fail, the live counts, and the event list that records the order of flushes,
 * opens and closes.
 */
#include "vexlkit/MemFs.h"

#include <cstdio>
#include <cstring>

#include "vexl/host/FullStrings.h"

namespace vexlkit {
namespace {

// Empty parts are dropped, so "/a//b/" gives "a" and "b", while "" and "/" give no parts, which
// AddDir and Find take as the root.
std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '/') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// The longest result, "0xffffffff", is 10 characters and a terminator, so 16 bytes are enough.
std::string Hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%x", v);
    return buf;
}

class MemFsDir;

class MemFsVolume : public FsVolume {
public:
    MemFsVolume(std::uint32_t mask, MemoryOps* m, StringOps* s, TimeSource* t) noexcept : FsVolume(m, s, t), mask_(mask) {}
    ~MemFsVolume() override {
        // Only a volume whose Init accepted the image was counted, so one that refused must not
        // count down. The image has to outlive its volumes.
        if (image_ != nullptr) --image_->liveVolumes;
    }

    VexlStatus Init(Vexl::CRWBlock* device, std::uint32_t) noexcept override;
    VexlStatus OpenRoot() noexcept override;
    VexlStatus CloseRoot() noexcept override;
    VexlStatus Flush() noexcept override {
        // Without an accepted image there is nothing to count or log.
        if (image_ == nullptr) return VEXL_SUCCESS;
        // The flush is counted and logged before the configured status is returned, so a failing
        // flush leaves its trace too.
        ++image_->volumeFlushes;
        image_->events.push_back("flush");
        return image_->volumeFlushStatus;
    }
    VexlStatus GetVolumeInfo(std::uint64_t* freeClusters, std::uint64_t* totalClusters, std::uint32_t* clusterSize,
                             void*, NameType, void*, std::uint32_t, std::uint32_t* state,
                             std::uint32_t* sectorSize) noexcept override {
        // The figures are fixed and do not follow the tree: 100 free clusters of 128, whatever the
        // files hold. A caller passes null for what it does not want.
        if (freeClusters != nullptr) *freeClusters = 100;
        if (totalClusters != nullptr) *totalClusters = 128;
        if (clusterSize != nullptr) *clusterSize = 512;
        if (state != nullptr) *state = 2;
        if (sectorSize != nullptr) *sectorSize = 512;
        return VEXL_SUCCESS;
    }

    // Null until Init accepts the device; borrowed, not owned.
    MemFsImage* image_ = nullptr;
    // Tested against the image's acceptMask and forceInitMask in Init, and logged there as this
    // volume's mark in initOrder.
    std::uint32_t mask_;
};

// Name helpers: everything inside is UTF-8.
bool ToUtf8(NameType type, const void* name, std::uint32_t length, std::string* out) {
    // A null name fails even when its length is 0; an empty name that is not null passes, and the
    // callers judge it.
    if (name == nullptr) return false;
    if (type == VEXL_NAME_8BIT) {
        out->assign(static_cast<const char*>(name), length);
        return true;
    }
    if (type == VEXL_NAME_UTF16) {
        *out = vexlhost::Utf16To8(std::u16string(static_cast<const char16_t*>(name), length));
        // An empty result from a name that had characters means the conversion failed.
        return length == 0 || !out->empty();
    }
    return false;
}

bool SameName(StringOps* strings, const std::string& stored, const std::string& sought) {
    // The string service decides what counts as equal, including case. Any status other than
    // success or not implemented makes the names differ.
    VexlStatus st = strings->NameCompare(VEXL_NAME_8BIT, stored.c_str(), sought.c_str(), 1);
    if (st == VEXL_ERR_NOT_IMPLEMENTED) return stored == sought;  // exact-case fallback
    return st == VEXL_SUCCESS;
}

// The name is passed apart from the entry because FindNext reports entries under "." and ".." as
// well as under their own names.
void FillInfo(const MemFsEntry* e, const std::string& name, FsEntryInfo* info) {
    // Fields not set below must read as zero, not as what the caller's structure held before.
    std::memset(info, 0, sizeof(*info));
    info->size = e->dir ? 0 : e->data.size();
    info->attributes = e->dir ? VEXL_ATTR_DIRECTORY : VEXL_ATTR_ARCHIVE;
    info->identity = e->id;
    info->links = 1;
    info->longNameType = VEXL_NAME_8BIT;
    // A name longer than 513 bytes is cut: one of 600 is reported with its first 513 and a
    // longNameLength of 513.
    std::size_t n = name.size() < 513 ? name.size() : 513;
    std::memcpy(info->longName.narrow, name.data(), n);
    info->longNameLength = static_cast<std::uint16_t>(n);
}

// What a file and a directory of the image have alike: the entry they stand for, counted while alive.
template <class Node>
class MemFsNode : public Node {
public:
    MemFsNode(FsVolume* v, MemFsImage* image, MemFsEntry* e) noexcept : Node(v), image_(image), entry_(e) {
        // Goes up and down with the node's lifetime, so a node that was never closed shows as a
        // count that stays above zero.
        ++image_->liveNodes;
    }
    ~MemFsNode() override { --image_->liveNodes; }

    VexlStatus GetInfo(FsEntryInfo* info) noexcept override {
        if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
        FillInfo(entry_, entry_->name, info);
        return VEXL_SUCCESS;
    }
    std::uint32_t GetId() noexcept override { return entry_->id; }

    MemFsImage* image_;
    // Borrowed from the image's tree. Delete refuses an entry that is open below the directory, as
    // erasing it would leave this pointer dangling.
    MemFsEntry* entry_;
};

// Works directly on the entry's bytes and keeps no position of its own: Read and Write are told
// where to start.
class MemFsFile : public MemFsNode<FsFile> {
public:
    using MemFsNode::MemFsNode;

    VexlStatus GetSize(std::uint64_t* size, std::uint64_t* valid) noexcept override {
        if (size == nullptr) return VEXL_ERR_INVALID_PARAMETER;
        *size = entry_->data.size();
        if (valid != nullptr) *valid = *size;
        return VEXL_SUCCESS;
    }
    VexlStatus SetSize(const std::uint64_t* size, std::uint32_t) noexcept override {
        if (size == nullptr) return VEXL_ERR_INVALID_PARAMETER;
        // The configured failure comes before the size check and leaves the data as it was.
        if (image_->setSizeStatus != VEXL_SUCCESS) return image_->setSizeStatus;
        // The limit is 64 MiB (1 << 26 bytes), and a size of exactly that still passes. It keeps a
        // test from really allocating a huge file.
        if (*size > (1u << 26)) return VEXL_ERR_NO_SPACE;
        // Growing fills the new bytes with zeros; shrinking drops the tail.
        entry_->data.resize(static_cast<std::size_t>(*size));
        return VEXL_SUCCESS;
    }
    VexlStatus Read(const std::uint64_t* pos, std::uint32_t* done, void* buffer, std::uint32_t count) noexcept override {
        if (pos == nullptr || done == nullptr || buffer == nullptr) return VEXL_ERR_INVALID_PARAMETER;
        *done = 0;
        // Reading at or past the end is a success with 0 bytes done, which is how a caller sees
        // the end of the file.
        if (*pos >= entry_->data.size()) return VEXL_SUCCESS;
        std::uint64_t n = entry_->data.size() - *pos;
        // Near the end the read is short: with 10 bytes of data, position 7 and count 8, n is 3.
        if (n > count) n = count;
        std::memcpy(buffer, entry_->data.data() + *pos, static_cast<std::size_t>(n));
        *done = static_cast<std::uint32_t>(n);
        return VEXL_SUCCESS;
    }
    VexlStatus Write(const std::uint64_t* pos, std::uint32_t* done, const void* buffer,
                     std::uint32_t count) noexcept override {
        if (pos == nullptr || done == nullptr || buffer == nullptr) return VEXL_ERR_INVALID_PARAMETER;
        *done = 0;
        if (*pos + count > (1u << 26)) return VEXL_ERR_NO_SPACE;
        if (count == 0) return VEXL_SUCCESS;  // an empty file's bytes have no storage to copy into
        // Writing past the end leaves zeros in the gap: 4 bytes written at 20 into a 10-byte file
        // make it 24 long, with bytes 10 to 19 zero.
        if (entry_->data.size() < *pos + count) entry_->data.resize(static_cast<std::size_t>(*pos + count));
        std::memcpy(entry_->data.data() + *pos, buffer, count);
        *done = count;
        return VEXL_SUCCESS;
    }
};

// One search over a directory. How far it has come is held by the base class position, which
// FindNext reads and moves on.
class MemFsFind : public FsFind {
public:
    MemFsFind(FsDir* d) noexcept : FsFind(d) {}
    std::string pattern;
    // Set when the pattern is exactly "*"; FindNext then skips the name comparison.
    bool all = false;
};

class MemFsDir : public MemFsNode<FsDir> {
public:
    using MemFsNode::MemFsNode;
    // Closing here, while the object is still a MemFsDir, lets virtual calls reach the overrides
    // below. The status is lost, so CloseSubdir and CloseRoot call CloseChildren themselves
    // beforehand to be able to report it.
    ~MemFsDir() override { CloseChildren(); }

    VexlStatus Flush(std::uint32_t release) noexcept override {
        // Only the root has no parent, since OpenRoot opens it with a null one. A configured root
        // failure returns before the base class flushes anything.
        if (parent_ == nullptr) {
            ++image_->rootFlushes;
            image_->events.push_back("flush-root");
            if (image_->rootFlushStatus != VEXL_SUCCESS) return image_->rootFlushStatus;
        }
        return FsDir::Flush(release);
    }

    MemFsEntry* Child(const std::string& name) {
        for (auto& c : entry_->children) {
            // The pointer stays good when the list grows or entries move within it, because each
            // entry is held by its own unique_ptr.
            if (SameName(strings_, c->name, name)) return c.get();
        }
        return nullptr;
    }
    // Whether the entry has an open object below this directory.
    bool IsOpen(const MemFsEntry* e) const noexcept {
        auto same = [e](const auto& n) noexcept { return n.entry_ == e; };
        // The entry's kind picks the node type to look for, because entry_ belongs to the derived
        // classes and the search must know which one it compares.
        return e->dir ? FindOpenChildIf<MemFsDir>(same) != nullptr : FindOpenChildIf<MemFsFile>(same) != nullptr;
    }

    // The entry's open object, made when there is none (T is MemFsDir or MemFsFile).
    template <class T, class Out>
    VexlStatus OpenChild(MemFsEntry* e, Out** out) noexcept {
        // Nodes are matched by entry and not by name, so two spellings that the string service
        // holds equal lead to the same open object.
        return OpenChildOrReuse<T>(
            out, [e](const T& n) noexcept { return n.entry_ == e; },
            [this, e](T* node) noexcept {
                VexlStatus st = node->Open(this, VEXL_NAME_8BIT, e->name.c_str(), e->dir ? VEXL_NODE_DIR : VEXL_NODE_FILE,
                                           static_cast<std::uint32_t>(e->name.size()), 0, nullptr, 0);
                // Logged only once Open has succeeded, so a failed open leaves no event.
                if (st == VEXL_SUCCESS) image_->events.push_back(std::string(e->dir ? "open-dir " : "open-file ") + e->name);
                return st;
            },
            volume_, image_, e);
    }

    VexlStatus OpenSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept override {
        std::string n;
        if (dir == nullptr || !ToUtf8(type, name, length, &n)) return VEXL_ERR_INVALID_PARAMETER;
        MemFsEntry* e = Child(n);
        // A file of that name answers not found, the same as a missing entry; OpenFile does the
        // reverse for directories.
        if (e == nullptr || !e->dir) return VEXL_ERR_NOT_FOUND;
        *dir = nullptr;
        return OpenChild<MemFsDir>(e, dir);
    }
    VexlStatus OpenFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept override {
        std::string n;
        if (file == nullptr || !ToUtf8(type, name, length, &n)) return VEXL_ERR_INVALID_PARAMETER;
        MemFsEntry* e = Child(n);
        if (e == nullptr || e->dir) return VEXL_ERR_NOT_FOUND;
        *file = nullptr;
        return OpenChild<MemFsFile>(e, file);
    }
    VexlStatus CloseFile(FsFile* file) noexcept override {
        // The configured failure applies only to a file that is really open here, and leaves it
        // open. Any other pointer goes on to the base class for its answer.
        if (image_->closeFileStatus != VEXL_SUCCESS && IsOpenChild(file)) return image_->closeFileStatus;
        // Copied before the close, since the node may be gone by the time the event is written.
        std::string name = file != nullptr && file->LongName() != nullptr
                               ? static_cast<const char*>(file->LongName()) : std::string();
        VexlStatus st = FsDir::CloseFile(file);
        if (st == VEXL_SUCCESS) image_->events.push_back("close-file " + name);
        return st;
    }
    // The cascading close: the directory's own open children go first.
    VexlStatus CloseSubdir(FsDir* dir) noexcept override {
        // Must come before the cast: only a directory known to be an open child of this one may be
        // treated as a MemFsDir and deleted.
        VexlStatus st = CheckOpenChild(dir);
        if (st != VEXL_SUCCESS) return st;
        auto d = static_cast<MemFsDir*>(dir);
        // A copy, because the event is logged after d has been deleted.
        const std::string name = d->entry_->name;
        st = d->CloseChildren();
        const VexlStatus closed = d->Close();
        delete d;
        image_->events.push_back("close-dir " + name);
        // The node is gone whatever happened. A failure among the children is reported ahead of
        // the directory's own.
        return st != VEXL_SUCCESS ? st : closed;
    }
    // Adds an entry to the tree without opening it; CreateSubdir and CreateFile both come through
    // here.
    VexlStatus Create(NameType type, const void* name, std::uint32_t length, bool dir, MemFsEntry** out) {
        std::string n;
        if (!ToUtf8(type, name, length, &n)) return VEXL_ERR_INVALID_PARAMETER;
        if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos) return VEXL_ERR_BAD_NAME;
        // Child compares through the string service, so if that ignores case, "A.TXT" collides
        // with an existing "a.txt". The status tells which kind is in the way.
        if (MemFsEntry* e = Child(n)) return e->dir ? VEXL_ERR_DIR_EXISTS : VEXL_ERR_FILE_EXISTS;
        auto e = std::make_unique<MemFsEntry>();
        e->name = n;
        e->dir = dir;
        e->id = image_->NextId();
        e->parent = entry_;
        *out = e.get();
        // The caller's pointer was taken before this move empties e; the entry itself stays at its
        // address.
        entry_->children.push_back(std::move(e));
        return VEXL_SUCCESS;
    }
    VexlStatus CreateSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept override {
        MemFsEntry* e = nullptr;
        VexlStatus st = Create(type, name, length, true, &e);
        // With a null dir the directory is created and not opened. If the opening below fails, the
        // new entry stays in the tree.
        if (st != VEXL_SUCCESS || dir == nullptr) return st;
        *dir = nullptr;
        return OpenChild<MemFsDir>(e, dir);
    }
    VexlStatus CreateFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept override {
        MemFsEntry* e = nullptr;
        // Created without opening: the shell then opens it.
        if (file != nullptr) *file = nullptr;
        return Create(type, name, length, false, &e);
    }
    VexlStatus Delete(NameType type, const void* name, std::uint32_t length) noexcept override {
        std::string n;
        if (!ToUtf8(type, name, length, &n)) return VEXL_ERR_INVALID_PARAMETER;
        for (auto it = entry_->children.begin(); it != entry_->children.end(); ++it) {
            if (!SameName(strings_, (*it)->name, n)) continue;
            // An open node points at the entry, so erasing it now would pull it out from under the
            // node.
            if (IsOpen(it->get())) return VEXL_ERR_BUSY;
            // A directory must be empty first; one with children gives the same busy status as an
            // open one.
            if ((*it)->dir && !(*it)->children.empty()) return VEXL_ERR_BUSY;
            // Frees the entry with its data and makes the iterator invalid, hence the return
            // straight after.
            entry_->children.erase(it);
            return VEXL_SUCCESS;
        }
        return VEXL_ERR_NOT_FOUND;
    }
    VexlStatus Rename(NameType type, const void* name, std::uint32_t length, NameType newType, FsDir* target,
                      const void* newName, std::uint32_t newLength) noexcept override {
        std::string from;
        std::string to;
        if (!ToUtf8(type, name, length, &from) || !ToUtf8(newType, newName, newLength, &to) || target == nullptr) {
            return VEXL_ERR_INVALID_PARAMETER;
        }
        // The target has to be a directory of this same kind of file system; nothing here checks
        // it.
        auto* dst = static_cast<MemFsDir*>(target);
        if (to.empty() || to == "." || to == "..") return VEXL_ERR_BAD_NAME;
        for (auto it = entry_->children.begin(); it != entry_->children.end(); ++it) {
            if (!SameName(strings_, (*it)->name, from)) continue;
            if (IsOpen(it->get())) return VEXL_ERR_BUSY;
            if (MemFsEntry* e = dst->Child(to)) {
                // Finding the entry itself is no conflict. That happens when only the case
                // changes, as from "a.txt" to "A.TXT" with a string service that ignores case.
                if (e != it->get()) return e->dir ? VEXL_ERR_DIR_EXISTS : VEXL_ERR_FILE_EXISTS;
            }
            // Climbs from the target to the root. Moving /a into /a/b visits b, then a, and stops
            // there; without this the subtree would own itself and be cut off from the root.
            for (MemFsEntry* p = dst->entry_; p != nullptr; p = p->parent) {
                if (p == it->get()) return VEXL_ERR_INVALID_PARAMETER;  // into itself
            }
            // Taken out of the list before the erase, which would otherwise destroy the entry. The
            // insertion comes last because the target may be this same list, so a renamed entry
            // ends up at its end.
            std::unique_ptr<MemFsEntry> moved = std::move(*it);
            entry_->children.erase(it);
            moved->name = to;
            // The climb above and the ".." entry of FindNext both go by parent, so it has to
            // follow the move.
            moved->parent = dst->entry_;
            dst->entry_->children.push_back(std::move(moved));
            return VEXL_SUCCESS;
        }
        return VEXL_ERR_NOT_FOUND;
    }
    VexlStatus LookupEntry(NameType type, const void* name, std::uint32_t length, FsEntryInfo* info) noexcept override {
        std::string n;
        if (info == nullptr || !ToUtf8(type, name, length, &n)) return VEXL_ERR_INVALID_PARAMETER;
        MemFsEntry* e = Child(n);
        if (e == nullptr) return VEXL_ERR_NOT_FOUND;
        // Reports the name as stored, which may differ in case from the one asked for.
        FillInfo(e, e->name, info);
        return VEXL_SUCCESS;
    }
    VexlStatus GetEntryId(NameType type, const void* name, std::uint32_t length, std::uint32_t* id) noexcept override {
        std::string n;
        if (id == nullptr || !ToUtf8(type, name, length, &n)) return VEXL_ERR_INVALID_PARAMETER;
        MemFsEntry* e = Child(n);
        if (e == nullptr) return VEXL_ERR_NOT_FOUND;
        *id = e->id;
        return VEXL_SUCCESS;
    }
    VexlStatus FindFirst(NameType type, const void* pattern, std::uint32_t length, FsFind** find) noexcept override {
        std::string p;
        if (find == nullptr || !ToUtf8(type, pattern, length, &p)) return VEXL_ERR_INVALID_PARAMETER;
        // Only sets the search up; the first match comes from the first FindNext.
        auto* f = new (memory_) MemFsFind(this);
        if (f == nullptr) return VEXL_ERR_NO_MEMORY;
        f->all = p == "*";
        f->pattern = p;
        *find = f;
        return VEXL_SUCCESS;
    }
    VexlStatus FindNext(FsFind* find, FsEntryInfo* info) noexcept override {
        if (find == nullptr || info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
        auto* f = static_cast<MemFsFind*>(find);
        // The root gets no dot entries: its entry has no parent for ".." to describe.
        const bool dots = image_->dotEntries && parent_ != nullptr;
        for (;;) {
            std::uint32_t pos = f->GetPosition();
            const MemFsEntry* e = nullptr;
            std::string name;
            if (dots && pos < 2) {
                e = pos == 0 ? entry_ : entry_->parent;
                name = pos == 0 ? "." : "..";
            } else {
                // With dot entries, positions 0 and 1 are "." and "..", so position 2 is child 0;
                // without them position 0 is.
                std::size_t i = pos - (dots ? 2 : 0);
                // The end of the list is reported as not found, and the position stays where it
                // is, so asking again gives the same answer.
                if (i >= entry_->children.size()) return VEXL_ERR_NOT_FOUND;
                e = entry_->children[i].get();
                name = e->name;
            }
            // Moves on before the pattern is tested; otherwise a name that does not match would be
            // looked at forever.
            f->SetPosition(pos + 1);
            if (!f->all && strings_->NameCompare(VEXL_NAME_8BIT, name.c_str(), f->pattern.c_str(), 0) != 0) continue;
            FillInfo(e, name, info);
            return VEXL_SUCCESS;
        }
    }
};

VexlStatus MemFsVolume::Init(Vexl::CRWBlock* device, std::uint32_t) noexcept {
    auto* image = dynamic_cast<MemFsImage*>(device);
    // A device that is not a MemFsImage, or a null one, is left for another file system to
    // recognize.
    if (image == nullptr) return VEXL_ERR_UNRECOGNIZED_FS;
    // Logged before any decision, so the list shows the order in which kinds were tried, refusals
    // included.
    image->initOrder.push_back(Hex(mask_));
    // Forcing goes before accepting: a mask set in both forceInitMask and acceptMask gets
    // initStatus.
    if ((image->forceInitMask & mask_) != 0) return image->initStatus;
    if ((image->acceptMask & mask_) == 0) return VEXL_ERR_UNRECOGNIZED_FS;
    // Set only past the last refusal, because the destructor takes a non-null image_ to mean that
    // the volume was counted.
    image_ = image;
    ++image_->liveVolumes;
    device_ = device;
    return VEXL_SUCCESS;
}

VexlStatus MemFsVolume::OpenRoot() noexcept {
    // Relies on an Init that accepted the image, since image_ is used unchecked.
    if (image_->failOpenRoot) return VEXL_ERR_CORRUPT;
    // Reports success while root_ stays as it was, so a test can see how the caller copes with a
    // volume that has no root.
    if (image_->rootMissing) return VEXL_SUCCESS;
    // The owner destroys the node if Open fails; root_ takes it over only once it is open.
    FsOwner<MemFsDir> root(new (memory_) MemFsDir(this, image_, image_->Root()));
    if (!root) return VEXL_ERR_NO_MEMORY;
    VexlStatus st = root->Open(nullptr, VEXL_NAME_8BIT, "", VEXL_NODE_DIR, 0, 0, nullptr, 0);
    if (st != VEXL_SUCCESS) return st;
    root_ = root.release();
    return VEXL_SUCCESS;
}

VexlStatus MemFsVolume::CloseRoot() noexcept {
    if (root_ == nullptr) return VEXL_SUCCESS;
    auto root = static_cast<MemFsDir*>(root_);
    // Done before the delete so that the status can be returned; the root is deleted even if a
    // child failed to close.
    VexlStatus st = root->CloseChildren();
    delete root;
    root_ = nullptr;
    if (currentDir_ == root) currentDir_ = nullptr;
    return st;
}

// A factory gets no mask argument, so each mask in the table needs a function of its own.
FsVolume* Make2(MemoryOps* m, StringOps* s, TimeSource* t) noexcept { return CreateMemFsVolume(0x2, m, s, t); }
FsVolume* Make10(MemoryOps* m, StringOps* s, TimeSource* t) noexcept { return CreateMemFsVolume(0x10, m, s, t); }
FsVolume* Make20(MemoryOps* m, StringOps* s, TimeSource* t) noexcept { return CreateMemFsVolume(0x20, m, s, t); }

const FsFactoryEntry kEntries[] = {{0x2, &Make2}, {0x10, &Make10}, {0x20, &Make20}};
// The count must match the number of rows in kEntries.
const FsFactoryTable kTable = {kEntries, 3};

}  // namespace

// The 65536-byte device only gives the image something to be mounted from; the tree is kept apart
// from its bytes.
MemFsImage::MemFsImage() : MemoryDevice(1 << 16) {
    root_.dir = true;
    root_.id = 1;
}

// Makes whatever parts of the path are missing and returns the last one, so calling it again for
// the same path adds nothing. Names are compared exactly here, not through a string service.
MemFsEntry* MemFsImage::AddDir(const std::string& path) {
    MemFsEntry* cur = &root_;
    for (const std::string& part : SplitPath(path)) {
        MemFsEntry* next = nullptr;
        for (auto& c : cur->children) {
            if (c->name == part) next = c.get();
        }
        if (next == nullptr) {
            auto e = std::make_unique<MemFsEntry>();
            e->name = part;
            e->dir = true;
            e->id = NextId();
            e->parent = cur;
            // Taken before e is moved into the list and becomes null.
            next = e.get();
            cur->children.push_back(std::move(e));
        }
        cur = next;
    }
    return cur;
}

MemFsEntry* MemFsImage::AddFile(const std::string& path, const std::string& content) {
    std::vector<std::string> parts = SplitPath(path);
    // A path without parts names the root, which cannot be a file.
    if (parts.empty()) return nullptr;
    std::string leaf = parts.back();
    parts.pop_back();
    std::string dirPath;
    for (auto& p : parts) dirPath += "/" + p;
    MemFsEntry* dir = AddDir(dirPath);
    for (auto& c : dir->children) {
        if (c->name == leaf) {
            // Adding a path again replaces the content in place: the entry keeps its id, and
            // pointers to it stay good.
            c->data.assign(content.begin(), content.end());
            return c.get();
        }
    }
    auto e = std::make_unique<MemFsEntry>();
    e->name = leaf;
    e->id = NextId();
    e->parent = dir;
    e->data.assign(content.begin(), content.end());
    MemFsEntry* out = e.get();
    dir->children.push_back(std::move(e));
    return out;
}

MemFsEntry* MemFsImage::Find(const std::string& path) {
    MemFsEntry* cur = &root_;
    for (const std::string& part : SplitPath(path)) {
        MemFsEntry* next = nullptr;
        for (auto& c : cur->children) {
            if (c->name == part) next = c.get();
        }
        // One missing part ends the search with null; a path without parts gives the root.
        if (next == nullptr) return nullptr;
        cur = next;
    }
    return cur;
}

FsVolume* CreateMemFsVolume(std::uint32_t mask, MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept {
    // The volume lives in the caller's memory service and has to be given back to it.
    return new (memory) MemFsVolume(mask, memory, strings, time);
}

const FsFactoryTable* MemFsTable() noexcept { return &kTable; }

}  // namespace vexlkit
