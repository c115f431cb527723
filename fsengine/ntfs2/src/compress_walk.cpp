// Compression and sparse conversion of a file, a directory or a whole tree: the walks around the
// attribute-level copy and zero-unit search, with their progress and cancellation.
#include "internal.h"

#include "NtfsDir.h"

namespace Vexl {

// Changes compression or sparseness for single files, directories and trees. CompressTree treats
// the directory itself and then its children, while SparseTree goes straight to the children. Both
// walk through ForEachChild, which opens each child, runs the work on it and closes it again; for
// a subdirectory the work calls the tree method with top false, so progress is prepared once, by
// the outermost call. Cancellation is tested on entry to a tree method and between entries.
constexpr char kModule[] = "ntfs2\\compress_walk";
#define FAIL(s) VEXL_FAIL(kModule, s)

namespace {

constexpr std::uint32_t kRootRecord = 5;
constexpr std::uint32_t kFileAttrCompressed = 0x800;
constexpr std::uint32_t kFileAttrSparse = 0x200;
// Shorter keys are an error for the count but are merely skipped by ForEachChild.
constexpr std::uint32_t kMinNameKey = 68;
constexpr std::uint32_t kPathBuffer = 512;

// Either source may be null. The flag is volatile, so each call reads it afresh.
bool Cancelled(ProgressSink* sink, const volatile std::uint32_t* cancel) noexcept {
    if (cancel != nullptr && *cancel != 0) return true;
    return sink != nullptr && sink->IsCancelled(0);
}

void Step(ProgressSink* sink) noexcept {
    const std::uint64_t one = 1;
    sink->Advance(&one);
}

void ReportPath(ProgressSink* sink, FsNode* node) noexcept {
    char path[kPathBuffer];
    node->GetPath(path, sizeof path);
    // The path goes in as an argument, so a percent sign in a file name is not taken for a format.
    sink->Message(2, "%s", path);
}

struct TreeCount {
    ProgressSink* sink;
    std::uint32_t files;
    std::uint32_t dirs;
    std::uint32_t metaFiles;
    std::uint32_t metaDirs;
};

// Skips DOS names so that a file with a Win32 and a DOS name counts once. ForEachChild skips the
// Win32 name instead, which gives the same number for such a pair. Cancellation is returned bare,
// and PrepareProgress passes it on without FAIL.
VexlStatus CountTreeCallback(const std::uint8_t* entry, std::uint32_t, void* context, bool metadata,
                             std::uint32_t* step) noexcept {
    auto* c = static_cast<TreeCount*>(context);
    if (c->sink != nullptr && c->sink->IsCancelled(0)) return VEXL_ERR_CANCELLED;
    if (EntryKeyLength(entry) < kMinNameKey) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint8_t* key = entry + ie::kKey;
    *step = key[fn::kNameLength];
    if (key[fn::kNamespace] == fn::kDos) return VEXL_SUCCESS;
    const bool dir = (LoadLe32(key + fn::kFlags) & fn::kDirectoryFlag) != 0;
    ++(dir ? c->dirs : c->files);
    if (metadata) ++(dir ? c->metaDirs : c->metaFiles);
    return VEXL_SUCCESS;
}

// The progress of a top-level tree call: the tree counted, total and done set.
VexlStatus PrepareProgress(NtfsDir* dir, ProgressSink* sink, bool filesOnly) noexcept {
    sink->Message(0, "Preparing ...");
    TreeCount count = {sink, 0, 0, 0, 0};
    VexlStatus s = dir->ForEachEntry(&CountTreeCallback, 0, &count);
    if (s != VEXL_SUCCESS) return s == VEXL_ERR_CANCELLED ? s : FAIL(s);
    // The counts include metadata, which the walks leave out. 120 files with 10 metadata files and
    // 15 directories with 1 metadata directory give 110 + 14 = 124, or 110 for files alone. Signed
    // 64-bit arithmetic keeps the subtraction from wrapping.
    std::int64_t total = static_cast<std::int64_t>(count.files) - count.metaFiles;
    if (!filesOnly) total += static_cast<std::int64_t>(count.dirs) - count.metaDirs;
    // An empty tree still gets a total of 1, so the sink is never given 0.
    const std::uint64_t t = total < 1 ? 1 : static_cast<std::uint64_t>(total);
    const std::uint64_t zero = 0;
    sink->SetTotal(&t);
    sink->SetDone(&zero);
    return VEXL_SUCCESS;
}

// Finds the unnamed data attribute, and of a split one the extent that starts at VCN 0, where the
// sizes are kept.
std::uint8_t* DataOf(NtfsFileRecord* r, NtfsMftRecord** holder) noexcept {
    std::uint8_t* cursor = nullptr;
    Vcn zero(0);
    return r->FindAttribute(nullptr, &cursor, kAttrData, nullptr, 0, &zero, nullptr, holder);
}

// The allocated size the names of a file carry: the compressed size for compressed or sparse data.
void NameSizes(const std::uint8_t* a, std::uint64_t* size, std::uint64_t* allocated) noexcept {
    if (a == nullptr) {
        *size = *allocated = 0;
    } else if (!AttrNonResident(a)) {
        *size = ValueLength(a);
        *allocated = RoundUp(*size, 8);
    } else {
        *size = LoadLe64(a + attr::kDataSize);
        *allocated = (AttrFlags(a) & kFlagCompressedOrSparse) != 0 && AttrLength(a) >= 72
                         ? LoadLe64(a + attr::kCompressedSize)
                         : LoadLe64(a + attr::kAllocatedSize);
    }
}

}  // namespace

// --- one file -----------------------------------------------------------------------------------------------

VexlStatus NtfsFile::MakeSparse(ProgressSink* sink, std::uint32_t* clusters) noexcept {
    // Zeroed first and set after the attribute is stored, so a call that is refused or fails
    // before then reports 0 clusters.
    if (clusters != nullptr) *clusters = 0;
    if (ntfs_->IsMetadataRecord(number_)) return FAIL(VEXL_ERR_UNSUPPORTED);
    if (!ntfs_->CanWrite()) return FAIL(VEXL_ERR_READ_ONLY);
    VexlStatus s = LoadRecord();
    if (s != VEXL_SUCCESS) return s;
    const std::uint8_t* si = record_->StandardInfo();
    if (si == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    const std::uint32_t word = LoadLe32(si + 32);
    std::uint8_t* a = DataOf(record_, nullptr);
    // Without unnamed data there is nothing to convert, which counts as success.
    if (a == nullptr) return VEXL_SUCCESS;
    const std::uint16_t oldFlags = AttrFlags(a);
    record_->ResetDataAttribute();
    NtfsAttribute t(ntfs_, record_);
    s = t.LoadFromRecord(a, record_, kRunUnlimited);
    if (s == VEXL_SUCCESS && !t.IsResident()) s = t.VerifyRunsCover();
    if (s != VEXL_SUCCESS) return FAIL(s);
    std::uint32_t released = 0;
    s = t.MakeSparse(&released);
    if (s != VEXL_SUCCESS) {
        t.Discard();
        return s;
    }
    // Nothing needs storing when no cluster was released, the attribute flags are unchanged and
    // the file is already marked sparse. If just the mark is missing, the code goes on to set it.
    if (released == 0 && t.AttrFlags() == oldFlags && (word & kFileAttrSparse) != 0) {
        t.Discard();
        return VEXL_SUCCESS;
    }
    if (sink != nullptr && released != 0) {
        char path[kPathBuffer];
        GetPath(path, sizeof path);
        if (released == 1) sink->Message(1, "1 cluster of file \"%s\" is made sparsed", path);
        else sink->Message(1, "%u clusters of file \"%s\" are made sparsed", released, path);
    }
    // A compressed attribute already has the longer header, and a resident one has no runs to
    // describe, so both are flushed without being taken out.
    if (t.IsResident() || (oldFlags & kFlagCompressed) != 0) {
        s = t.Flush(record_, nullptr);
    } else {
        // the sparse header is longer: the attribute goes out of the record and in again
        s = record_->RemoveAttribute(kAttrData, nullptr, 0, false, nullptr);
        if (s == VEXL_SUCCESS) {
            t.SetOwner(record_);
            t.SetDirty();
            s = t.Store(record_, t.Runs());
        }
    }
    t.Discard();
    if (s != VEXL_SUCCESS) {
        // half a change lives only in memory: take the record as stored again
        record_->Load(number_);
        return FAIL(s);
    }
    if (clusters != nullptr) *clusters = released;
    std::uint64_t size = 0, allocated = 0;
    // Searched again because the store may have moved the attribute within the record. The sizes
    // passed to UpdateInfo come from what is now stored.
    NameSizes(DataOf(record_, nullptr), &size, &allocated);
    const std::uint64_t now = ntfs_->Time() != nullptr ? ntfs_->Time()->Now() : 0;
    const std::uint32_t attributes = word | kFileAttrSparse;
    s = record_->UpdateInfo(nullptr, &now, &now, &now, &size, &allocated, &attributes, nullptr);
    if (s != VEXL_SUCCESS) return s;
    return AfterDataChange();
}

// --- directories and trees ------------------------------------------------------------------------------------

VexlStatus NtfsDir::SetIndexCompression(std::uint16_t set, std::uint16_t clear) noexcept {
    if (record_ == nullptr || index_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // The root is a metadata record by number but may be changed, since the user's tree starts
    // there.
    if (GetId() != kRootRecord && ntfs_->IsMetadataRecord(GetId())) return FAIL(VEXL_ERR_UNSUPPORTED);
    if (!ntfs_->CanWrite()) return FAIL(VEXL_ERR_READ_ONLY);
    return index_->SetIndexRootFlags(set, clear);
}

// Any node that is not a directory is treated as an NtfsFile. The volume test comes first because
// the casts hold just for nodes of this volume. Flags above 16 bits are cut off.
VexlStatus NtfsVolume::SetNodeDataFlags(FsNode* node, std::uint32_t set, std::uint32_t clear) noexcept {
    if (node == nullptr || node->Volume() != this) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const auto s16 = static_cast<std::uint16_t>(set), c16 = static_cast<std::uint16_t>(clear);
    if (node->Kind() == VEXL_NODE_DIR) return static_cast<NtfsDir*>(node)->SetIndexCompression(s16, c16);
    return static_cast<NtfsFile*>(node)->SetDataFlags(s16, c16);
}

// Mode 1 compresses and mode 0 uncompresses; bit 0 of flags asks for recursion. The directory's
// own change is flushed before its children are visited, and a failure there keeps the walk from
// starting.
VexlStatus NtfsDir::CompressTree(std::uint32_t mode, std::int32_t flags, ProgressSink* sink,
                                 const volatile std::uint32_t* cancel, bool top) noexcept {
    if (record_ == nullptr || index_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (GetId() != kRootRecord && ntfs_->IsMetadataRecord(GetId())) return FAIL(VEXL_ERR_UNSUPPORTED);
    if (Cancelled(sink, cancel)) return FAIL(VEXL_ERR_CANCELLED);
    if (!ntfs_->CanWrite()) return FAIL(VEXL_ERR_READ_ONLY);
    if (mode > 1) return FAIL(VEXL_ERR_NOT_IMPLEMENTED);
    const bool recursive = (flags & 1) != 0;
    if (top && sink != nullptr && recursive) {
        VexlStatus s = PrepareProgress(this, sink, false);
        if (s != VEXL_SUCCESS) return s;
        sink->Message(0, mode == 1 ? "Compressing Volume..." : "Uncompressing Volume...");
    }
    VexlStatus s = record_->EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    const std::uint8_t* si = record_->StandardInfo();
    if (si == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    const std::uint32_t old = LoadLe32(si + 32);
    // Touches the one bit: 0x2010 becomes 0x2810 for mode 1, and 0x2810 goes back to 0x2010 for
    // mode 0.
    const std::uint32_t word = mode == 1 ? (old | kFileAttrCompressed) : (old & ~kFileAttrCompressed);
    s = mode == 1 ? SetIndexCompression(kFlagCompressed, 0) : SetIndexCompression(0, kFlagCompressed);
    if (s == VEXL_SUCCESS) s = record_->SetAttributes(word);
    // the entries naming this directory follow (the root names itself)
    NtfsDir* holder = parent_ != nullptr && parent_->Volume() == volume_ ? static_cast<NtfsDir*>(parent_)
                      : GetId() == kRootRecord                          ? this
                                                                        : nullptr;
    // A parent on another volume cannot hold this directory's entry, so without a holder the
    // refresh is skipped. The root refreshes its own index, which is why that index is flushed
    // next.
    if (s == VEXL_SUCCESS && holder != nullptr) s = holder->RefreshEntry(record_);
    if (s == VEXL_SUCCESS && holder == this) s = index_->Flush();
    if (s == VEXL_SUCCESS) s = record_->Flush(parent_, false);
    if (s != VEXL_SUCCESS) return s;
    if (!recursive) return VEXL_SUCCESS;
    return CompressChildren(mode, flags, sink, cancel);
}

// Adds to *clusters without zeroing it, so the caller sets the start value. Write access is not
// tested here; MakeSparse refuses a read-only volume file by file.
VexlStatus NtfsDir::SparseTree(std::int32_t flags, ProgressSink* sink, const volatile std::uint32_t* cancel, bool top,
                               std::uint32_t* clusters) noexcept {
    if (record_ == nullptr || index_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (GetId() != kRootRecord && ntfs_->IsMetadataRecord(GetId())) return FAIL(VEXL_ERR_UNSUPPORTED);
    if (Cancelled(sink, cancel)) return FAIL(VEXL_ERR_CANCELLED);
    const bool recursive = (flags & 1) != 0;
    if (top && sink != nullptr && recursive) {
        // Counts files alone, matching SparseChildren, which takes no progress step for a
        // directory.
        VexlStatus s = PrepareProgress(this, sink, true);
        if (s != VEXL_SUCCESS) return s;
        sink->Message(0, "Sparsing Volume...");
    }
    // a directory itself is never made sparse
    if (!recursive) return VEXL_SUCCESS;
    return SparseChildren(flags, sink, cancel, clusters);
}

namespace {

// The children of a directory, one entry per file: each opened through open (an open directory is
// shared), handed to work, closed again when the walk opened it.
template <class Open, class Work>
VexlStatus ForEachChild(NtfsDir* dir, NtfsNameIndex* index, NtfsVolume* volume, ProgressSink* sink,
                        const volatile std::uint32_t* cancel, Open open, Work work) noexcept {
    NtfsIndexPath path;
    path.Init(dir->Memory());
    // Counts skipped entries too, so a damaged index that leads back into itself ends as corrupt
    // after about 16.7 million rounds.
    for (std::uint32_t guard = 0;; ++guard) {
        if (guard > 0x1000000) return FAIL(VEXL_ERR_CORRUPT);
        // stopped between entries: the walk ends quietly
        if (Cancelled(sink, cancel)) return VEXL_SUCCESS;
        std::uint8_t* e = nullptr;
        VexlStatus s = index->Next(&e, &path);
        if (s != VEXL_SUCCESS) return s;
        if (e == nullptr) return VEXL_SUCCESS;
        if (EntryKeyLength(e) < kMinNameKey) continue;
        const std::uint8_t* key = e + ie::kKey;
        // a Win32 name with a DOS twin is met through the twin
        if (key[fn::kNamespace] == fn::kWin32) continue;
        // The low 48 bits of a reference are the record number and the upper 16 its sequence
        // number: 0x0003000000000040 names record 0x40.
        if ((LoadLe64(key + fn::kParent) & 0xFFFFFFFFFFFFull) != dir->GetId()) continue;
        const std::uint32_t number = EntryRecord(e);
        // The root contains an entry for itself; following it would recurse without end.
        if (number == dir->GetId() || volume->IsMetadataRecord(number)) continue;
        const bool isDir = (LoadLe32(key + fn::kFlags) & fn::kDirectoryFlag) != 0;
        // Work may change the index and with it the memory e points into, so the entry is copied
        // first. Its key is needed to find the place again.
        std::uint8_t copy[16 + fn::kName + 2 * kNtfsMaxName + 8];
        const std::uint32_t length = EntryLength(e);
        if (length > sizeof copy) continue;
        std::memcpy(copy, e, length);
        const std::uint32_t seen = index->ChangeCount();
        // A subdirectory that was open before the walk belongs to someone else too and must stay
        // open. For files the reference count below decides.
        bool shared = false;
        if (isDir)
            for (FsNode* c = dir->OpenSubdirs(); c != nullptr && !shared; c = c->Next()) shared = c->GetId() == number;
        FsNode* node = nullptr;
        s = open(number, isDir, &node);
        if (s != VEXL_SUCCESS) return s;
        s = work(node, isDir);
        if (!shared && node->RefCount() == 0) {
            // A close error is reported if the work succeeded; otherwise the earlier error is
            // kept.
            const VexlStatus c = dir->CloseChild(node);
            if (s == VEXL_SUCCESS) s = c;
        }
        if (s != VEXL_SUCCESS) return s;
        // An unchanged count means path still marks the position, and the search can be saved.
        if (index->ChangeCount() != seen) {
            // the tree changed under the walk: go on after the entry just handled
            int c = 0;
            std::uint8_t* at = nullptr;
            NtfsNameContext ctx = index->Context(true, false);
            s = index->Find(copy + ie::kKey, EntryKeyLength(copy), &ctx, &c, &at, &path);
            if (s != VEXL_SUCCESS) return s;
        }
    }
}

}  // namespace

VexlStatus NtfsDir::CompressChildren(std::uint32_t mode, std::int32_t flags, ProgressSink* sink,
                                     const volatile std::uint32_t* cancel) noexcept {
    const auto open = [this](std::uint32_t n, bool d, FsNode** node) { return OpenChildByRecord(n, nullptr, d, node); };
    return ForEachChild(this, index_, ntfs_, sink, cancel, open, [&](FsNode* node, bool isDir) noexcept {
        // Directories take a step here as well, since their nested CompressTree call gets top
        // false and the total included them.
        if (sink != nullptr) {
            ReportPath(sink, node);
            Step(sink);
        }
        return isDir ? static_cast<NtfsDir*>(node)->CompressTree(mode, flags, sink, cancel, false)
                     : static_cast<NtfsFile*>(node)->SetCompression(mode);
    });
}

VexlStatus NtfsDir::SparseChildren(std::int32_t flags, ProgressSink* sink, const volatile std::uint32_t* cancel,
                                   std::uint32_t* clusters) noexcept {
    const auto open = [this](std::uint32_t n, bool d, FsNode** node) { return OpenChildByRecord(n, nullptr, d, node); };
    return ForEachChild(this, index_, ntfs_, sink, cancel, open, [&](FsNode* node, bool isDir) noexcept {
        // Returns before the step, because the sparse total holds files alone.
        if (isDir) return static_cast<NtfsDir*>(node)->SparseTree(flags, sink, cancel, false, clusters);
        if (sink != nullptr) {
            ReportPath(sink, node);
            Step(sink);
        }
        // MakeSparse zeroes its output on entry, so handing it clusters directly would wipe the
        // sum of earlier files.
        std::uint32_t freed = 0;
        const VexlStatus s = static_cast<NtfsFile*>(node)->MakeSparse(sink, &freed);
        // Added before the status is returned: MakeSparse can fail in UpdateInfo after the
        // clusters were already released and stored.
        if (clusters != nullptr) *clusters += freed;
        return s;
    });
}

}  // namespace Vexl
