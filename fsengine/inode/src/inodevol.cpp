// The shared inode volume: mount, root, inode cache, scratch-block pool, block map and file data.
#include "inode.h"

#include "vexl/TimeConv.h"

using namespace Vexl::inode;

namespace {
constexpr char kModule[] = "inode\\inodevol";
}  // namespace

namespace Vexl::inode {

// Turns file block f into the chain of array indexes that leads to its pointer and returns the
// chain's length: path[0] indexes the inode's own block array, later entries index indirect
// blocks. With 1024-byte blocks and 12 direct pointers p is 256, so f = 5 gives {5} and 1, while f
// = 300 leaves 288 after the direct ones, 32 after the single-indirect range, and gives {13, 0,
// 32} and 3. A return of 0 means f lies beyond the triple-indirect range, and path is then not
// filled.
std::uint32_t BlockPath(std::uint64_t f, std::uint32_t direct, std::uint32_t blockSize,
                        std::uint32_t path[4]) noexcept {
    const std::uint64_t p = blockSize / 4;
    // k becomes the base-2 logarithm of p, so the shifts and masks below stand in for division and
    // remainder; that holds only when p is a power of two.
    std::uint32_t k = 0;
    while ((std::uint64_t{1} << k) < p) ++k;
    if (f < direct) {
        path[0] = static_cast<std::uint32_t>(f);
        return 1;
    }
    std::uint64_t g = f - direct;
    if (g < p) {
        path[0] = direct;
        path[1] = static_cast<std::uint32_t>(g);
        return 2;
    }
    g -= p;
    if (g < p * p) {
        path[0] = direct + 1;
        path[1] = static_cast<std::uint32_t>(g >> k);
        path[2] = static_cast<std::uint32_t>(g & (p - 1));
        return 3;
    }
    const std::uint64_t h = g - p * p;
    // Shifting h down by two levels gives the index in the top indirect block, so comparing it
    // with p bounds the range without forming p cubed.
    if ((h >> (2 * k)) < p) {
        path[0] = direct + 2;
        path[1] = static_cast<std::uint32_t>(h >> (2 * k));
        path[2] = static_cast<std::uint32_t>((h >> k) & (p - 1));
        path[3] = static_cast<std::uint32_t>(h & (p - 1));
        return 4;
    }
    return 0;
}

}  // namespace Vexl::inode

// ---- inode objects ----

InodeObject::~InodeObject() {
    // Deleting a cached object takes it out of the ring first, which is what lets DropInodeCache
    // and GetInode simply delete.
    if (volume_ != nullptr) volume_->Uncache(this);
}

// Adds up the blocks reachable through the direct pointers and through each indirect level the
// inode has, three at most. With 1024-byte blocks, 12 direct pointers and three levels that is 12
// + 256 + 65536 + 16777216 = 16843020 blocks, returned in bytes.
std::uint64_t InodeVolumeBase::MapCapacity(InodeObject* inode) noexcept {
    const std::uint64_t b = device_->GetBlockSize(), p = b / 4;
    std::uint64_t blocks = inode->DirectCount(), span = 1;
    for (std::uint32_t level = 1; level <= inode->IndirectLevels() && level <= 3; ++level) {
        span *= p;
        blocks += span;
    }
    return blocks * b;
}

// An inode without a high size word has a 32-bit size; its upper half then reads as zero.
std::uint64_t InodeObject::FullSize() noexcept {
    const std::uint32_t* high = SizeHigh();
    return (std::uint64_t{high != nullptr ? *high : 0u} << 32) | *Size();
}

// The last release does not delete the object. It stays in the ring with a fresh age, so a later
// GetInode can pick it up again, and it goes once enough lookups have passed it by. A release
// without a reference changes nothing.
void InodeObject::Release() noexcept {
    if (refs_ != 0 && --refs_ == 0) age_ = 0;
}

VexlStatus InodeObject::GetInfo(FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    const std::uint16_t mode = *Mode();
    std::uint32_t attributes = 0;
    switch (mode & kTypeMask) {
    case kTypeDir: attributes = VEXL_ATTR_DIRECTORY; break;
    case kTypeFile: break;
    // Whatever is neither a directory nor a regular file gets the top attribute bit, so that
    // callers can tell it from plain files.
    default: attributes = 0x80000000u; break;
    }
    // Read-only is reported when none of the three write bits is set; one write bit, for owner,
    // group or others, is enough to clear it.
    if ((mode & 0222) == 0) attributes |= VEXL_ATTR_READONLY;
    info->attributes = attributes;
    info->driverFlags = mode;
    // The creation time reported here is the inode's change time, and SetInfo stores it back to
    // the same field.
    info->creationTime = UnixTimeToFileTime(*ChangeTime());
    info->accessTime = UnixTimeToFileTime(*AccessTime());
    info->writeTime = UnixTimeToFileTime(*ModifyTime());
    info->size = FullSize();
    info->identity = number_;
    info->links = *LinkCount();
    return VEXL_SUCCESS;
}

// Applies the parts of info that flags selects and writes the inode at once. Bit 0x2 sets the
// permission bits from driverFlags and takes precedence over 0x1, which derives them from the
// attributes; 0x8, 0x10 and 0x4 select creation, access and write time. Bits set in mask are not
// granted: a mask of 022 turns 0666 into 0644. With no flag set, an inode that was not dirty
// before is not written.
VexlStatus InodeObject::SetInfo(const FsEntryInfo* info, std::uint32_t flags, std::uint16_t mask) noexcept {
    if (info == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    std::uint16_t* mode = Mode();
    if (flags & 0x2) {
        // The type bits stay: a file cannot be turned into a directory by its attributes.
        *mode = static_cast<std::uint16_t>((*mode & kTypeMask) | (info->driverFlags & 07777));
        dirty_ = true;
    } else if (flags & 0x1) {
        // Attributes of zero add read and write permission, read-only removes the write bits, and
        // other attributes add write permission alone. Bits already present are kept in both
        // adding cases.
        if (info->attributes == 0) {
            *mode = static_cast<std::uint16_t>(*mode | (0666 & ~mask));
        } else if (info->attributes & VEXL_ATTR_READONLY) {
            *mode = static_cast<std::uint16_t>(*mode & ~0222);
        } else {
            *mode = static_cast<std::uint16_t>(*mode | (0222 & ~mask));
        }
        dirty_ = true;
    }
    if (flags & 0x8) {
        *ChangeTime() = FileTimeToUnixTime(&info->creationTime);
        dirty_ = true;
    }
    if (flags & 0x10) {
        *AccessTime() = FileTimeToUnixTime(&info->accessTime);
        dirty_ = true;
    }
    if (flags & 0x4) {
        *ModifyTime() = FileTimeToUnixTime(&info->writeTime);
        dirty_ = true;
    }
    return WriteBack();
}

// Stores the inode into its place within its disk block: the block is fetched through the pool,
// the inode's bytes are replaced in it, and the whole block is written, so neighbouring inodes
// keep their contents. WritePending is called without inodes, because with them it would call back
// into this method. On failure dirty_ stays set and a later flush tries again.
VexlStatus InodeObject::WriteBack() noexcept {
    if (!dirty_) return VEXL_SUCCESS;
    if (volume_->ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    // What the inode may name goes to the disk before the inode does.
    VexlStatus st = volume_->WritePending(false);
    if (st != VEXL_SUCCESS) return st;
    std::uint64_t block = 0;
    std::uint32_t offset = 0;
    st = volume_->InodeLocation(number_, &block, &offset);
    if (st != VEXL_SUCCESS) return st;
    std::uint8_t* buf = nullptr;
    st = volume_->GetTempBlock(block, &buf);
    if (st != VEXL_SUCCESS) return st;
    Store(buf + offset);
    st = volume_->WriteBlocks(block, buf, 1);
    // After a failed write the buffer no longer matches the disk, so it goes back under block 0,
    // which no lookup finds.
    volume_->ReleaseTempBlock(buf, st == VEXL_SUCCESS ? block : 0);
    if (st == VEXL_SUCCESS) dirty_ = false;
    return st;
}

// ---- volume ----

InodeVolumeBase::~InodeVolumeBase() {
    // Closing the root flushes, and that still needs the cached inodes and the pool entries with
    // pending changes; the pool is therefore freed last.
    CloseRoot();
    DropInodeCache();
    FreePool();
}

// Takes the object out of the circular list. An object linked to itself is either the ring's sole
// member or was never inserted, so inodes_ is cleared only when it points at this very object.
void InodeVolumeBase::Uncache(InodeObject* o) noexcept {
    if (o->next_ == o) {
        if (inodes_ == o) inodes_ = nullptr;
    } else {
        o->prev_->next_ = o->next_;
        o->next_->prev_ = o->prev_;
        if (inodes_ == o) inodes_ = o->next_;
    }
    o->prev_ = o->next_ = o;
}

// Each delete runs Uncache, which moves inodes_ on and finally sets it to null, so the loop ends.
// Nothing is written here: dirty inodes must have been flushed before, and references are not
// looked at.
void InodeVolumeBase::DropInodeCache() noexcept {
    while (inodes_ != nullptr) delete inodes_;
}

// An entry's header and its data share one allocation, so one Free covers both. Buffers currently
// handed out are not in the list and are not reached from here.
void InodeVolumeBase::FreePool() noexcept {
    while (pool_ != nullptr) {
        PoolEntry* e = pool_;
        pool_ = e->next;
        memory_->Free(e);
    }
}

// Attaches the device and reads the super block. The state flags are reset before the read, so
// that whatever the read sets in them stays. On failure device_ goes back to null, and later calls
// that check it report an uninitialized volume.
VexlStatus InodeVolumeBase::Init(Vexl::CRWBlock* device, std::uint32_t options) noexcept {
    if (device == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    options_ = options;
    device_ = device;
    notCleanAtMount_ = false;
    superDirty_ = false;
    markedInUse_ = false;
    refuseWrites_ = false;
    VexlStatus st = ReadSuperBlock();
    if (st != VEXL_SUCCESS) {
        device_ = nullptr;
        return st;
    }
    blockSize_ = device->GetBlockSize();
    return VEXL_SUCCESS;
}

// Loads the root inode, checks it and wraps it in a directory object that becomes the volume's
// root. A root opened earlier is closed first. The reference from GetInode is given back on every
// path after it was taken.
VexlStatus InodeVolumeBase::OpenRoot() noexcept {
    CloseRoot();
    if (device_ == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_NOT_INITIALIZED);
    InodeObject* inode = nullptr;
    VexlStatus st = GetInode(RootInode(), &inode);
    if (st != VEXL_SUCCESS) return st;
    // A root that is not a directory, or whose entries are lost, is damage, not a volume we can walk.
    st = inode->IsDir() ? CheckDirHead(inode, RootInode()) : VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    if (st != VEXL_SUCCESS) {
        inode->Release();
        return st;
    }
    FsOwner<InodeDir> root(new (memory_) InodeDir(this));
    if (!root) {
        inode->Release();
        return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    }
    st = root->Make(nullptr, inode, "root", 4);
    inode->Release();
    if (st != VEXL_SUCCESS) return st;
    SetRoot(root.release());
    return VEXL_SUCCESS;
}

// Checks that the directory's first block begins with the entries "." and "..", naming the
// directory itself and the given parent. The root is its own parent, so OpenRoot passes the root
// number. Formats without these entries pass unchecked.
VexlStatus InodeVolumeBase::CheckDirHead(InodeObject* dir, std::uint32_t parent) noexcept {
    if (!DirsStartWithDots()) return VEXL_SUCCESS;
    FsOwner<DirFormat> fmt(NewDirFormat());
    if (!fmt) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    const std::uint32_t b = device_->GetBlockSize();
    std::uint64_t dev = 0, run = 0;
    VexlStatus st = dir->FullSize() >= 2 * fmt->SizeForName(2) ? MapBlock(dir, 0, &dev, &run) : VEXL_ERR_CORRUPT;
    // Block 0 mapped as a hole would mean the two required entries are missing, so it counts as
    // corrupt.
    if (st == VEXL_SUCCESS && dev == 0) st = VEXL_ERR_CORRUPT;
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    std::uint8_t* buf = nullptr;
    st = GetTempBlock(dev, &buf);
    if (st != VEXL_SUCCESS) return st;
    std::uint32_t off = 0;
    bool sound = true;
    for (std::uint32_t i = 0; i < 2 && sound; ++i) {
        fmt->SetEntry(buf + off, buf + b);
        const std::uint32_t rl = fmt->RecordLength(), nl = fmt->NameLength();
        const std::uint8_t* name = fmt->Name();
        // Entry i must have a name of i + 1 dots: one for the first, two for the second. The
        // record length must be non-zero and stay within the block, since it gives the position of
        // the next entry.
        sound = rl != 0 && off + rl <= b && nl == i + 1 && name[0] == '.' && (i == 0 || name[1] == '.') &&
                fmt->Inode() == (i == 0 ? dir->Number() : parent);
        off += rl;
    }
    ReleaseTempBlock(buf, dev);
    return sound ? VEXL_SUCCESS : VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
}

// Closes open children, flushes, and only then deletes the root and the cached inodes, because the
// flush works through both. The first error is the one returned, but teardown goes on regardless,
// so the volume has no root afterwards.
VexlStatus InodeVolumeBase::CloseRoot() noexcept {
    VexlStatus st = VEXL_SUCCESS;
    if (root_ != nullptr) {
        auto root = static_cast<InodeDir*>(root_);
        st = root->CloseChildren();
        VexlStatus flushed = Flush();
        if (st == VEXL_SUCCESS) st = flushed;
        delete root;
        root_ = nullptr;
        currentDir_ = nullptr;
    }
    DropInodeCache();
    return st;
}

// Writes out what waits in memory: pool entries and dirty inodes, then the root, then the device's
// own buffers, and last the super block with its clean mark. The first failure is kept as the
// result. After a failure the volume is not marked clean, but a dirty super block is still
// written.
VexlStatus InodeVolumeBase::Flush() noexcept {
    // Changes reported done earlier wait in memory that no longer reaches the disk: no flush completes.
    if (lostPending_) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    if (ReadOnly()) return VEXL_SUCCESS;
    VexlStatus st = WritePending(true);
    if (root_ != nullptr && st == VEXL_SUCCESS) st = root_->Flush(0);
    // The device is flushed even after an earlier failure, so that what was written still gets
    // through.
    VexlStatus dst = device_->Flush();
    if (st == VEXL_SUCCESS) st = dst;
    // The clean state goes last, once everything before it has reached the disk.
    if (superDirty_ || (markedInUse_ && st == VEXL_SUCCESS)) {
        // A volume that was not clean at mount, or on which a change broke off, keeps its in-use
        // state however many flushes succeed.
        const bool clean = !notCleanAtMount_ && st == VEXL_SUCCESS;
        if (clean) MarkClean();
        // Without marking_, WriteSuperBlock would pass through MarkChangeStarted, which could set
        // the in-use mark again in the very copy that is to carry the clean one.
        marking_ = true;
        VexlStatus sst = WriteSuperBlock();
        marking_ = false;
        if (sst == VEXL_SUCCESS && clean) sst = device_->Flush();
        // Cleared only once the clean mark has been flushed; from then on the next block write has
        // to set the in-use mark again.
        if (sst == VEXL_SUCCESS && clean) markedInUse_ = false;
        if (st == VEXL_SUCCESS) st = sst;
    }
    return st;
}

std::uint32_t InodeVolumeBase::UnixNow() noexcept {
    if (time_ == nullptr) return 0;
    const std::uint64_t now = time_->Now();
    return FileTimeToUnixTime(&now);
}

// Writes the in-memory super block to its place on the device. On a read-only volume this fails
// only if there is a change to write. superDirty_ is set up front and cleared on success, so a
// failed write is picked up by the next flush.
VexlStatus InodeVolumeBase::WriteSuperBlock() noexcept {
    if (ReadOnly()) return superDirty_ ? VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY) : VEXL_SUCCESS;
    // The mark goes first, so that the copy written below already carries it.
    if (const VexlStatus mark = MarkChangeStarted(); mark != VEXL_SUCCESS) return mark;
    SetUpdateTime(UnixNow());
    superDirty_ = true;
    const std::uint32_t b = device_->GetBlockSize();
    VexlStatus st;
    // The super block carries the marks a refused change may still write: it passes no gate.
    const bool gating = gating_;
    gating_ = true;
    if (b > sizeof super_) {
        const std::uint64_t block = superPosition_ / b;
        std::uint8_t* buf = nullptr;
        st = GetTempBlock(block, &buf);
        if (st != VEXL_SUCCESS) {
            gating_ = gating;
            return st;
        }
        memory_->Copy(buf + superPosition_ % b, super_, sizeof super_);
        st = WriteBlocks(block, buf, 1);
        ReleaseTempBlock(buf, st == VEXL_SUCCESS ? block : 0);
    } else {
        // Here the super block spans one or more whole device blocks and is written directly,
        // without a scratch block; one twice the block size goes out as two blocks.
        const std::uint64_t block = superPosition_ / b;
        st = WriteBlocks(block, super_, sizeof super_ / b);
    }
    gating_ = gating;
    if (st == VEXL_SUCCESS) superDirty_ = false;
    return st;
}

// Fills in the values whose pointers are not null. The serial buffer must hold 16 bytes, and
// labelCapacity counts characters of the chosen type, including the terminator.
VexlStatus InodeVolumeBase::GetVolumeInfo(std::uint64_t* freeClusters, std::uint64_t* totalClusters,
                                          std::uint32_t* clusterSize, void* serial, NameType labelType, void* label,
                                          std::uint32_t labelCapacity, std::uint32_t* state,
                                          std::uint32_t* sectorSize) noexcept {
    if (device_ == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_NOT_INITIALIZED);
    if (freeClusters != nullptr) *freeClusters = FreeBlockCount();
    if (totalClusters != nullptr) *totalClusters = TotalBlockCount();
    if (clusterSize != nullptr) *clusterSize = device_->GetBlockSize();
    if (sectorSize != nullptr) *sectorSize = device_->GetSectorSize();
    // A pending journal outranks the other two states; otherwise 1 stands for a volume not clean
    // at mount and 2 for a clean one.
    if (state != nullptr) *state = journalPending_ ? VEXL_STATE_JOURNAL_PENDING : notCleanAtMount_ ? 1 : 2;
    if (serial != nullptr) {
        auto out = static_cast<std::uint8_t*>(serial);
        memory_->Fill(out, 0, 16);
        const std::uint8_t* id = IdField();
        const std::uint32_t n = IdLength() < 16 ? IdLength() : 16;
        if (id != nullptr && n != 0) {
            memory_->Copy(out, id, n);
        } else {
            Vexl::StoreLe32(out + 4, device_->GetBlockSize());
        }
    }
    if (label != nullptr && labelCapacity != 0) {
        const std::uint8_t* field = LabelField();
        std::uint32_t n = 0;
        // One place is kept for the terminator: with a 16-byte field and a capacity of 12, at most
        // 11 characters are copied. The field itself may be full and have no terminator, hence the
        // bound by its length.
        const std::uint32_t limit = LabelLength() < labelCapacity - 1 ? LabelLength() : labelCapacity - 1;
        while (n < limit && field[n] != 0) ++n;
        if (labelType == VEXL_NAME_UTF16) {
            auto out = static_cast<char16_t*>(label);
            for (std::uint32_t i = 0; i < n; ++i) out[i] = field[i];
            out[n] = u'\0';
        } else {
            auto out = static_cast<char*>(label);
            for (std::uint32_t i = 0; i < n; ++i) out[i] = static_cast<char>(field[i]);
            out[n] = '\0';
        }
    }
    return VEXL_SUCCESS;
}

// Changes the volume's identifier and label in memory and then writes the super block. The gate is
// asked before anything is touched, so a refusal leaves the in-memory copy as it was.
VexlStatus InodeVolumeBase::SetVolumeInfo(const void* serial, NameType labelType, const void* label,
                                          std::uint32_t) noexcept {
    if (device_ == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_NOT_INITIALIZED);
    if (ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    if (const VexlStatus gate = PassWriteGate(); gate != VEXL_SUCCESS) return gate;
    bool changed = false;
    if (serial != nullptr && IdField() != nullptr && IdLength() != 0) {
        const std::uint32_t n = IdLength() < 16 ? IdLength() : 16;
        memory_->Fill(IdField(), 0, IdLength());
        // At most 16 bytes are taken from serial; the rest of a longer field stays zero from the
        // fill.
        memory_->Copy(IdField(), serial, n);
        changed = true;
    }
    if (label != nullptr && (labelType == VEXL_NAME_8BIT || labelType == VEXL_NAME_UTF16)) {
        std::uint8_t* field = LabelField();
        const std::uint32_t cap = LabelLength();
        memory_->Fill(field, 0, cap);
        for (std::uint32_t i = 0; i < cap; ++i) {
            const std::uint8_t c = labelType == VEXL_NAME_UTF16
                                       ? static_cast<std::uint8_t>(static_cast<const char16_t*>(label)[i])
                                       : static_cast<const std::uint8_t*>(label)[i];
            // A shorter label leaves zeros behind it; one that fills the field is stored without a
            // terminator.
            if (c == 0) break;
            field[i] = c;
        }
        changed = true;
    }
    if (!changed) return VEXL_SUCCESS;
    superDirty_ = true;
    return WriteSuperBlock();
}

// The base volume supports no control codes; it reports zero bytes returned along with the error.
VexlStatus InodeVolumeBase::IoControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                                      std::uint32_t* bytesReturned) noexcept {
    if (bytesReturned != nullptr) *bytesReturned = 0;
    return VEXL_FAIL(kModule, VEXL_ERR_NOT_IMPLEMENTED);
}

// ---- inode cache ----

VexlStatus InodeVolumeBase::GetInode(std::uint32_t n, InodeObject** out) noexcept {
    if (out == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    *out = nullptr;
    if (!IsValidInode(n)) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    if (inodes_ != nullptr) {
        // One pass over the ring; unreferenced objects passed on the way age and go at the limit.
        InodeObject* o = inodes_;
        // The end of the pass is fixed before anything is deleted, since deletions may move
        // inodes_. The next object is likewise read before the current one can go.
        InodeObject* const last = inodes_->prev_;
        for (;;) {
            InodeObject* next = o->next_;
            const bool end = o == last;
            if (o->number_ == n) {
                ++o->refs_;
                *out = o;
                return VEXL_SUCCESS;
            }
            // Age counts only while nobody holds a reference, and a dirty object stays past the
            // limit because its changes exist only in memory.
            if (o->refs_ == 0 && ++o->age_ >= kAgeLimit && !o->dirty_) delete o;
            if (end || inodes_ == nullptr) break;
            o = next;
        }
    }
    // On a miss the inode is loaded from its disk block. Until release() the owner deletes the new
    // object on an error; the object joins the ring only once it is loaded and numbered, so a
    // failed read leaves no half-filled entry.
    FsOwner<InodeObject> made(NewInodeObject());
    if (!made) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    std::uint64_t block = 0;
    std::uint32_t offset = 0;
    VexlStatus st = InodeLocation(n, &block, &offset);
    std::uint8_t* buf = nullptr;
    if (st == VEXL_SUCCESS) st = GetTempBlock(block, &buf);
    if (st != VEXL_SUCCESS) return st;
    InodeObject* o = made.release();
    o->Load(buf + offset);
    ReleaseTempBlock(buf, block);
    o->number_ = n;
    o->refs_ = 1;
    // The new object goes in front of the head and becomes the head, with one reference for the
    // caller, who must call Release.
    if (inodes_ != nullptr) {
        o->next_ = inodes_;
        o->prev_ = inodes_->prev_;
        inodes_->prev_->next_ = o;
        inodes_->prev_ = o;
    }
    inodes_ = o;
    *out = o;
    return VEXL_SUCCESS;
}

// ---- device ----

VexlStatus InodeVolumeBase::ReadBlocks(std::uint64_t first, void* buffer, std::uint32_t count) noexcept {
    const VexlStatus st = device_->Read(&first, buffer, count);
    if (st != VEXL_SUCCESS) NoteDeviceFailure();
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

void InodeVolumeBase::KeepInUseMark() noexcept {
    // A change broken off may be half on the disk: the in-use mark stays for the checker.
    if (markedInUse_) notCleanAtMount_ = true;
}

// Closes a change that began when writes_ had the value before, and passes its status through. If
// it failed after at least one block write was issued, the in-use mark is kept. With before = 7
// and writes_ still 7, nothing was sent to the disk and a clean mark remains possible. Running out
// of space is not treated as a broken-off change.
VexlStatus InodeVolumeBase::EndChange(std::uint64_t before, VexlStatus st) noexcept {
    if (st != VEXL_SUCCESS && st != VEXL_ERR_NO_SPACE && writes_ != before) KeepInUseMark();
    return st;
}

// Puts the in-use mark on the disk ahead of the first change since mount or since the last clean
// flush. marking_ ends the recursion: WriteSuperBlock and WriteBlocks both call back here. The
// device flush makes sure the mark lands before the change it announces. If that fails,
// markedInUse_ stays false and the next write tries again.
VexlStatus InodeVolumeBase::MarkChangeStarted() noexcept {
    if (markedInUse_ || marking_ || !MarksChanges()) return VEXL_SUCCESS;
    marking_ = true;
    MarkInUse();
    VexlStatus mark = WriteSuperBlock();
    if (mark == VEXL_SUCCESS) mark = device_->Flush();
    marking_ = false;
    if (mark != VEXL_SUCCESS) return mark;
    markedInUse_ = true;
    return VEXL_SUCCESS;
}

// Asks WriteGate whether a change may go ahead. While the gate runs, gating_ is set, so block
// writes it makes itself pass without asking it again.
VexlStatus InodeVolumeBase::PassWriteGate() noexcept {
    if (marking_ || gating_) return VEXL_SUCCESS;
    gating_ = true;
    const VexlStatus st = WriteGate();
    gating_ = false;
    return st;
}

// Block writes of this class come through here: first the gate, then the in-use mark, then the
// transfer. Either of the first two can refuse, and then nothing is written.
VexlStatus InodeVolumeBase::WriteBlocks(std::uint64_t first, const void* buffer, std::uint32_t count) noexcept {
    if (const VexlStatus gate = PassWriteGate(); gate != VEXL_SUCCESS) return gate;
    if (const VexlStatus mark = MarkChangeStarted(); mark != VEXL_SUCCESS) return mark;
    // Counted before the transfer, because a write that fails may still have reached the disk in
    // part. Writes of the mark itself are not counted, as they change no file structure.
    if (!marking_) ++writes_;
    const VexlStatus st = device_->Write(&first, buffer, count);
    if (st != VEXL_SUCCESS) NoteDeviceFailure();
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

// ---- scratch-block pool ----

VexlStatus InodeVolumeBase::GetTempBlock(std::uint64_t b, std::uint8_t** buffer) noexcept {
    *buffer = nullptr;
    const std::uint32_t size = device_->GetBlockSize();
    PoolEntry* prev = nullptr;
    PoolEntry* e = pool_;
    PoolEntry* lastPrev = nullptr;
    std::uint32_t passed = 0;
    for (; e != nullptr; prev = e, e = e->next, ++passed) {
        // Block 0 marks an entry without usable contents, so it must not match a request.
        if (b != 0 && e->block == b) break;
        ++e->age;
        lastPrev = prev;
    }
    bool hit = e != nullptr;
    if (!hit && passed >= kAgeLimit) {
        // Reuse the oldest (last) entry rather than growing the pool; changes it waits with go out first.
        prev = lastPrev;
        e = prev != nullptr ? prev->next : pool_;
        if (e != nullptr && e->pending != Pending::kNone) {
            const VexlStatus st = WriteEntry(e);
            if (st != VEXL_SUCCESS) return st;
        }
    }
    if (e != nullptr) {
        if (prev != nullptr) {
            prev->next = e->next;
        } else {
            pool_ = e->next;
        }
    } else {
        e = static_cast<PoolEntry*>(memory_->Alloc(sizeof(PoolEntry) + size));
        if (e == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
        e->pending = Pending::kNone;
    }
    e->next = nullptr;
    e->age = 0;
    e->marker = kPoolMarker;
    auto data = reinterpret_cast<std::uint8_t*>(e + 1);
    // On a hit the contents may be newer than the disk. The entry keeps its pending state while it
    // is handed out.
    if (hit) {
        *buffer = data;
        return VEXL_SUCCESS;
    }
    e->block = b;
    if (b == 0) {
        memory_->Fill(data, 0, size);
    } else {
        VexlStatus st = ReadBlocks(b, data, 1);
        if (st != VEXL_SUCCESS) {
            // The read left undefined contents, so the entry returns to the pool without a block
            // number, ready for reuse.
            e->block = 0;
            e->next = pool_;
            pool_ = e;
            return st;
        }
    }
    *buffer = data;
    return VEXL_SUCCESS;
}

// Puts a buffer back as the cached copy of block b, or as an empty entry when b is 0. Nothing is
// written here: a caller that changed the contents must have written them, or use HoldPending. A
// null buffer is ignored, which MapBlock relies on at the level that reads the inode itself.
void InodeVolumeBase::ReleaseTempBlock(std::uint8_t* buffer, std::uint64_t b) noexcept {
    if (buffer == nullptr) return;
    auto e = reinterpret_cast<PoolEntry*>(buffer) - 1;
    if (e->pending != Pending::kNone && e->block != b) {
        // Changes that waited for write-out are gone with the contents.
        e->pending = Pending::kNone;
        --pendingBlocks_;
        // This flag makes later flushes fail, so that the loss is not reported as success.
        lostPending_ = true;
    }
    e->block = b;
    e->age = 0;
    e->marker = kPoolMarker;
    e->next = pool_;
    pool_ = e;
}

// Returns a changed buffer to the pool as the newest copy of block b, to be written later in the
// order kind calls for. A buffer held twice for the same block is counted once, since its pending
// state survives the release.
void InodeVolumeBase::HoldPending(std::uint8_t* buffer, std::uint64_t b, Pending kind) noexcept {
    auto e = reinterpret_cast<PoolEntry*>(buffer) - 1;
    ReleaseTempBlock(buffer, b);
    if (e->pending == Pending::kNone) ++pendingBlocks_;
    e->pending = kind;
}

VexlStatus InodeVolumeBase::WriteEntry(PoolEntry* e) noexcept {
    const VexlStatus st = WriteBlocks(e->block, e + 1, 1);
    // The pending state ends whether or not the write worked. After a failure the contents are
    // given up, so the block number is cleared and the loss is recorded.
    e->pending = Pending::kNone;
    --pendingBlocks_;
    if (st != VEXL_SUCCESS) {
        e->block = 0;
        lostPending_ = true;
    }
    return st;
}

// Writes a scratch block now and returns it to the pool. If it was waiting to be written for the
// same block, this write settles that; if the write fails, the release under block 0 counts the
// waiting changes as lost.
VexlStatus InodeVolumeBase::WriteTempBlock(std::uint8_t* buffer, std::uint64_t b) noexcept {
    auto e = reinterpret_cast<PoolEntry*>(buffer) - 1;
    const VexlStatus st = WriteBlocks(b, buffer, 1);
    if (st == VEXL_SUCCESS && e->pending != Pending::kNone && e->block == b) {
        e->pending = Pending::kNone;
        --pendingBlocks_;
    }
    ReleaseTempBlock(buffer, st == VEXL_SUCCESS ? b : 0);
    return st;
}

VexlStatus InodeVolumeBase::WritePending(bool inodes) noexcept {
    if (lostPending_) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    // Block maps before the bitmaps that hand their blocks out, and the summaries that count them
    // last: a write-out cut short leaves nothing the inodes on the disk name. The counts name
    // nothing, so before an inode (no inodes) they wait for the flush, as the super block's do: a cut
    // between leaves counts e2fsck mends on a volume marked in use.
    for (const Pending kind : {Pending::kMap, Pending::kBitmap, Pending::kSummary}) {
        if (kind == Pending::kSummary && !inodes) break;
        // pendingBlocks_ spares the walk through the pool as soon as nothing is waiting.
        for (PoolEntry* e = pool_; e != nullptr && pendingBlocks_ != 0; e = e->next) {
            if (e->pending != kind) continue;
            const VexlStatus st = WriteEntry(e);
            if (st != VEXL_SUCCESS) return st;
        }
    }
    if (!inodes) return VEXL_SUCCESS;
    // The inodes come after the blocks they name. WriteBack leaves the ring as it is, so o->next_
    // can be read after the call.
    for (InodeObject* o = inodes_; o != nullptr;) {
        if (o->dirty_) {
            const VexlStatus st = o->WriteBack();
            if (st != VEXL_SUCCESS) return st;
        }
        o = o->next_;
        if (o == inodes_) break;
    }
    return VEXL_SUCCESS;
}

// ---- block map ----

VexlStatus InodeVolumeBase::MapBlock(InodeObject* inode, std::uint64_t f, std::uint64_t* device, std::uint64_t* run,
                                     std::uint64_t wanted) noexcept {
    *device = 0;
    *run = 0;
    const std::uint32_t direct = inode->DirectCount();
    const std::uint32_t b = device_->GetBlockSize();
    const std::uint64_t p = b / 4;
    std::uint32_t path[4] = {};
    const std::uint32_t depth = BlockPath(f, direct, b, path);
    if (depth == 0) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    std::uint64_t ptr = 0;
    for (std::uint32_t level = 0; level < depth; ++level) {
        const bool last = level + 1 == depth;
        std::uint8_t* buf = nullptr;
        const std::uint64_t held = ptr;  // the indirect block read at this level
        std::uint32_t end = 0;           // entries of the array at this level
        if (level == 0) {
            ptr = inode->GetBlock(path[0]);
            end = path[0] < direct ? direct : path[0] + 1;
        } else {
            VexlStatus st = GetTempBlock(held, &buf);
            if (st != VEXL_SUCCESS) return st;
            end = static_cast<std::uint32_t>(p);
            ptr = Vexl::LoadLe32(buf + 4u * path[level]);
        }
        auto at = [&](std::uint32_t i) -> std::uint64_t {
            return level == 0 ? inode->GetBlock(i) : Vexl::LoadLe32(buf + 4u * i);
        };
        std::uint64_t n = 1;
        if (ptr != 0) {
            if (last) {
                while (n < wanted && path[level] + n < end && at(path[level] + static_cast<std::uint32_t>(n)) == ptr + n) ++n;
            }
            // Checks an indirect pointer before the next level reads it, and the whole run of data
            // blocks before it is handed to the caller.
            if (!IsValidBlockRange(ptr, n)) {
                ReleaseTempBlock(buf, held);
                return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            }
        } else if (last) {
            while (path[level] + n < end && at(path[level] + static_cast<std::uint32_t>(n)) == 0) ++n;
        } else {
            // A missing indirect block: every file block it would cover is a hole.
            std::uint64_t span = 1;
            for (std::uint32_t i = level + 1; i < depth; ++i) span *= p;
            std::uint64_t offset = 0;
            for (std::uint32_t i = level + 1; i < depth; ++i) offset = offset * p + path[i];
            // For path {13, 2, 5} with p = 256 and no block at index 13, span is 65536 and offset
            // is 2 * 256 + 5 = 517, so the hole runs for 65019 more blocks. ReadData can then fill
            // it without asking for each block.
            n = span - offset;
        }
        ReleaseTempBlock(buf, held);
        if (ptr == 0 || last) {
            *device = ptr;
            *run = n;
            return VEXL_SUCCESS;
        }
    }
    return VEXL_SUCCESS;
}

// ---- file data ----

VexlStatus InodeVolumeBase::ReadData(InodeObject* inode, std::uint64_t position, std::uint32_t* done, void* buffer,
                                     std::uint32_t length) noexcept {
    *done = 0;
    const std::uint64_t size = inode->FullSize();
    if (position >= size || length == 0) return VEXL_SUCCESS;
    auto out = static_cast<std::uint8_t*>(buffer);
    std::uint8_t* text = nullptr;
    std::uint32_t capacity = 0;
    if (inode->InlineLink(&text, &capacity)) {
        const std::uint64_t avail = (size < capacity ? size : capacity);
        if (position >= avail) return VEXL_SUCCESS;
        const std::uint32_t n = static_cast<std::uint32_t>(avail - position < length ? avail - position : length);
        memory_->Copy(out, text + position, n);
        *done = n;
        return VEXL_SUCCESS;
    }
    // Comparing by subtraction keeps position + length from being formed when it could overflow;
    // position is below size at this point.
    const std::uint64_t end = size - position < length ? size : position + length;
    const std::uint32_t b = device_->GetBlockSize();
    const bool direct = (reinterpret_cast<std::uintptr_t>(buffer) & 3) == 0 || (options_ & 0x80000000u) != 0;
    Vexl::MemBuffer<std::uint8_t> bounce;
    std::uint64_t pos = position;
    std::uint32_t copied = 0;
    while (pos < end) {
        const std::uint64_t f = pos / b;
        const std::uint32_t in = static_cast<std::uint32_t>(pos % b);
        std::uint64_t dev = 0, run = 0;
        // The run is looked at only as far as this read goes.
        VexlStatus st = MapBlock(inode, f, &dev, &run, (end - 1) / b - f + 1);
        if (st != VEXL_SUCCESS) {
            *done = copied;
            return st;
        }
        // Bytes this run covers, from pos.
        const std::uint64_t runBytes = run * b - in;
        // With 1024-byte blocks, a read of 3500 bytes at 1500, all in one run, takes 548 bytes
        // through the bounce buffer, then two whole blocks directly, then the last 904 bytes
        // through the bounce buffer again.
        std::uint64_t n = end - pos < runBytes ? end - pos : runBytes;
        if (dev == 0) {
            memory_->Fill(out + copied, 0, static_cast<std::size_t>(n));
        } else if (in == 0 && n >= b && direct) {
            const std::uint64_t whole = n / b;
            st = ReadBlocks(dev, out + copied, static_cast<std::uint32_t>(whole));
            if (st != VEXL_SUCCESS) {
                *done = copied;
                return st;
            }
            n = whole * b;
        } else {
            if (bounce.empty() && !bounce.Allocate(memory_, b)) {
                *done = copied;
                return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
            }
            st = ReadBlocks(dev, bounce.data(), 1);
            if (st != VEXL_SUCCESS) {
                *done = copied;
                return st;
            }
            const std::uint64_t room = b - in;
            if (n > room) n = room;
            memory_->Copy(out + copied, bounce.data() + in, static_cast<std::size_t>(n));
        }
        copied += static_cast<std::uint32_t>(n);
        pos += n;
    }
    *done = copied;
    return VEXL_SUCCESS;
}
