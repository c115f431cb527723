// Lookups and insertions in large directories through the volume's directory index.
#include "inode.h"

using namespace Vexl::inode;

namespace {
constexpr char kModule[] = "inode\\dirlookup";
// Directories of fewer blocks are scanned: an index would cost more than it saves.
constexpr std::uint64_t kIndexedBlocks = 2;
// Names filed under one hash looked at before a lookup scans instead.
constexpr std::uint32_t kCandidates = 16;
}  // namespace

// Walks the block's records and answers the largest gap. A used record offers what its name leaves
// over, an unused one its whole length: in the Ext layout a 40-byte record with a 5-character name
// needs 16 and offers 24.
std::uint32_t InodeDir::BlockRoom(DirFormat* fmt, const std::uint8_t* block, std::uint32_t b) noexcept {
    const std::uint32_t minimum = fmt->SizeForName(0);
    std::uint32_t room = 0;
    for (std::uint32_t off = 0; off + minimum <= b;) {
        fmt->SetEntry(block + off);
        const std::uint32_t rl = fmt->RecordLength(), nl = fmt->NameLength();
        // A zero length would loop forever, and one too short for its name or running past the
        // block can't be followed. The room found so far still counts.
        if (rl == 0 || rl < fmt->SizeForName(nl) || off + rl > b) break;
        const bool used = nl != 0 && fmt->Inode() != 0;
        const std::uint32_t here = used ? rl - fmt->SizeForName(nl) : rl;
        if (here > room) room = here;
        off += rl;
    }
    return room;
}

// Reads the directory block by block and files each block's room and names.
// VEXL_ERR_NOT_IMPLEMENTED means the index had no memory; other errors come from reading. Whenever
// it fails after Begin, the index ends up reset.
VexlStatus InodeDir::BuildIndex() noexcept {
    InodeVolumeBase* vol = Vol();
    DirIndex& index = vol->Index();
    FsOwner<DirFormat> fmt(vol->NewDirFormat());
    if (!fmt) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    const std::uint32_t b = vol->BlockSize();
    // Rounds up, so a partly filled last block is indexed as well.
    const std::uint64_t blocks = (inode_->FullSize() + b - 1) / b;
    if (!index.Begin(inode_->Number(), blocks)) return VEXL_ERR_NOT_IMPLEMENTED;
    const std::uint32_t minimum = fmt->SizeForName(0);
    for (std::uint64_t f = 0; f < blocks; ++f) {
        std::uint64_t dev = 0, run = 0;
        VexlStatus st = vol->MapBlock(inode_, f, &dev, &run);
        std::uint8_t* buf = nullptr;
        if (st == VEXL_SUCCESS && dev != 0) st = vol->GetTempBlock(dev, &buf);
        if (st != VEXL_SUCCESS) {
            // A half-filled index would report names in the unread blocks as absent.
            index.Reset();
            return st;
        }
        // A hole has no block to read; it holds no names and its room is left unset.
        if (dev == 0) continue;
        bool added = index.SetRoom(f, BlockRoom(fmt.get(), buf, b));
        for (std::uint32_t off = 0; added && off + minimum <= b;) {
            fmt->SetEntry(buf + off);
            const std::uint32_t rl = fmt->RecordLength(), nl = fmt->NameLength();
            if (rl == 0 || rl < fmt->SizeForName(nl) || off + rl > b) break;
            if (nl != 0) {
                // The position is a byte offset in the directory: offset 24 of block 2 with
                // 1024-byte blocks is 2072. Entries with inode 0 are filed too; EntryAt turns them
                // down at lookup.
                added = index.Add(DirIndex::Hash(reinterpret_cast<const char*>(fmt->Name()), nl), f * b + off);
            }
            off += rl;
        }
        // Released before added is tested, so the block goes back on both paths.
        vol->ReleaseTempBlock(buf, dev);
        if (!added) return VEXL_ERR_NOT_IMPLEMENTED;
    }
    return VEXL_SUCCESS;
}

// Reads the entry at a byte position the index gave and checks it afresh. VEXL_ERR_NO_MORE means
// no live entry stands there now, and e is filled only on success.
VexlStatus InodeDir::EntryAt(std::uint64_t at, Entry* e) noexcept {
    InodeVolumeBase* vol = Vol();
    FsOwner<DirFormat> fmt(vol->NewDirFormat());
    if (!fmt) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    const std::uint32_t b = vol->BlockSize();
    const std::uint32_t off = static_cast<std::uint32_t>(at % b);
    if (off + fmt->SizeForName(0) > b) return VEXL_ERR_NO_MORE;
    std::uint64_t dev = 0, run = 0;
    VexlStatus st = vol->MapBlock(inode_, at / b, &dev, &run);
    if (st != VEXL_SUCCESS) return st;
    if (dev == 0) return VEXL_ERR_NO_MORE;
    std::uint8_t* buf = nullptr;
    st = vol->GetTempBlock(dev, &buf);
    if (st != VEXL_SUCCESS) return st;
    // Only a record the block's chain of records reaches is an entry: a removed one may still stand
    // whole inside the room its neighbour took over.
    std::uint32_t walk = 0;
    // The walk must land on off exactly. With records of 12 and 28 bytes it goes 0, 12, 40, so a
    // stale position 24 is rejected; a broken record stops it short of off with the same result.
    while (walk < off && walk + fmt->SizeForName(0) <= b) {
        fmt->SetEntry(buf + walk);
        const std::uint32_t step = fmt->RecordLength();
        if (step == 0 || step < fmt->SizeForName(fmt->NameLength()) || walk + step > b) break;
        walk += step;
    }
    fmt->SetEntry(buf + off, buf + b);
    const std::uint32_t rl = fmt->RecordLength(), nl = fmt->NameLength();
    st = VEXL_ERR_NO_MORE;
    if (walk == off && rl != 0 && rl >= fmt->SizeForName(nl) && off + rl <= b && nl != 0 && fmt->Inode() != 0 &&
        at + rl <= inode_->FullSize()) {
        // A longer name is cut to kMaxName, and the terminator goes behind it, so the entry's name
        // buffer needs kMaxName + 1 bytes.
        const std::uint32_t n = nl < kMaxName ? nl : kMaxName;
        e->inode = fmt->Inode();
        e->type = fmt->EntryType();
        e->nameLength = n;
        e->at = at;
        e->next = at + rl;
        memory_->Copy(e->name, fmt->Name(), n);
        e->name[n] = '\0';
        st = VEXL_SUCCESS;
    }
    vol->ReleaseTempBlock(buf, dev);
    return st;
}

// Finds a name through the index. VEXL_ERR_NO_MORE is a firm answer that the name is not there,
// while VEXL_ERR_NOT_IMPLEMENTED says the index can't tell and the directory has to be scanned.
VexlStatus InodeDir::ScanIndexed(const char* name, std::uint32_t nameLength, Entry* found) noexcept {
    InodeVolumeBase* vol = Vol();
    DirIndex& index = vol->Index();
    if (vol->FixedLayout() || !DirIndex::Indexable(name, nameLength)) return VEXL_ERR_NOT_IMPLEMENTED;
    // The volume's index holds one directory at a time, so a lookup in another large directory
    // rebuilds it for that one.
    if (!index.Holds(inode_->Number())) {
        const std::uint32_t b = vol->BlockSize();
        if ((inode_->FullSize() + b - 1) / b < kIndexedBlocks) return VEXL_ERR_NOT_IMPLEMENTED;
        if (const VexlStatus st = BuildIndex(); st != VEXL_SUCCESS) return st;
    }
    std::uint64_t at[kCandidates];
    const std::uint32_t count = index.Find(DirIndex::Hash(name, nameLength), at, kCandidates);
    // Find answers 17 when more than 16 positions share the hash. This must be tested before the
    // loop, as at holds only 16.
    if (count > kCandidates) return VEXL_ERR_NOT_IMPLEMENTED;
    // As a scan answers: the first exact match, else the first that matches with case folded.
    bool haveFallback = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        Entry e;
        const VexlStatus st = EntryAt(at[i], &e);
        // A stale position is no error; the name may still stand at a later one.
        if (st == VEXL_ERR_NO_MORE) continue;
        if (st != VEXL_SUCCESS) return st;
        // Different names can share a hash, so length and bytes are compared as well.
        if (e.nameLength != nameLength) continue;
        if (memory_->Compare(e.name, name, nameLength) == 0) {
            *found = e;
            return VEXL_SUCCESS;
        }
        if (!haveFallback && MayFoldEqual(e.name, name, nameLength) &&
            strings_->NameCompare(VEXL_NAME_8BIT, e.name, name, 1) == VEXL_SUCCESS) {
            *found = e;
            // The loop goes on, since a later exact match still wins. With "README" first and
            // "readme" after it, looking up "readme" gives the second and "Readme" the first.
            haveFallback = true;
        }
    }
    return haveFallback ? VEXL_SUCCESS : VEXL_ERR_NO_MORE;
}
