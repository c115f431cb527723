// Ext2/Ext3 volumes: super-block checks, group descriptors, the inode and directory-entry layouts.
#include <cstring>

#include "extusage.h"
#include "inode.h"
#include "vexl/driver/BitRange.h"

using namespace Vexl::inode;

namespace {
constexpr char kModule[] = "inode\\ext";
}  // namespace
using Vexl::LoadLe16;
using Vexl::LoadLe32;
using Vexl::StoreLe16;
using Vexl::StoreLe32;
using Vexl::StoreLe64;

namespace {

// Super-block fields.
constexpr std::uint32_t kSbInodes = 0;
constexpr std::uint32_t kSbBlocks = 4;
constexpr std::uint32_t kSbFreeBlocks = 12;
constexpr std::uint32_t kSbFreeInodes = 16;
constexpr std::uint32_t kSbFirstData = 20;
constexpr std::uint32_t kSbLogBlock = 24;
constexpr std::uint32_t kSbLogFrag = 28;
constexpr std::uint32_t kSbBlocksPerGroup = 32;
constexpr std::uint32_t kSbFragsPerGroup = 36;
constexpr std::uint32_t kSbInodesPerGroup = 40;
constexpr std::uint32_t kSbMountTime = 44;
constexpr std::uint32_t kSbMagic = 56;
constexpr std::uint32_t kSbState = 58;
constexpr std::uint32_t kSbRevision = 76;
constexpr std::uint32_t kSbFirstInode = 84;
constexpr std::uint32_t kSbInodeSize = 88;
constexpr std::uint32_t kSbCompat = 92;
constexpr std::uint32_t kSbIncompat = 96;
constexpr std::uint32_t kSbRoCompat = 100;
// Features whose layout this driver knows: file types in entries, and a journal awaiting replay
// (readable, but not writable: a replay would undo our changes).
constexpr std::uint32_t kIncompatFileType = 0x2;
constexpr std::uint32_t kIncompatRecover = 0x4;
// Sparse super-block copies, large files and the old B-tree directory flag change nothing we write.
constexpr std::uint32_t kRoCompatKnown = 0x1 | 0x2 | 0x4;
constexpr std::uint32_t kSbUuid = 104;
constexpr std::uint32_t kSbLabel = 120;

constexpr std::uint32_t kSbMinExtraIsize = 0x15C;
constexpr std::uint32_t kSbWantExtraIsize = 0x15E;

constexpr std::uint16_t kMagic = 0xEF53;
// The inode fields every revision has; larger inodes carry more behind them, kept as read.
constexpr std::uint32_t kInodeSize = 128;
// What today's mke2fs and Linux give a new large inode (the extra time and version fields).
constexpr std::uint32_t kExtraIsize = 32;
// Extended-attribute block: magic and the number of inodes sharing it.
constexpr std::uint32_t kAttrMagic = 0xEA020000u;
constexpr std::uint32_t kInodeAttrBlock = 104;
constexpr std::uint32_t kInodeBlocks = 28;
constexpr std::uint32_t kDescSize = 32;
// Blocks of up to 64 KiB: the largest the format defines.
constexpr std::uint32_t kMaxLogBlock = 6;

class ExtInode : public InodeObject {
public:
    explicit ExtInode(InodeVolumeBase* volume) noexcept : InodeObject(volume) {}
    // The raw copy holds the whole on-disk inode (the volume's inode size).
    bool Allocate(MemoryOps* memory, std::uint32_t size) noexcept { return raw_.Allocate(memory, size); }

    std::uint32_t DirectCount() const noexcept override { return 12; }
    std::uint32_t GetBlock(std::uint32_t index) const noexcept override {
        return index < 15 ? LoadLe32(raw_.data() + 40 + 4 * index) : 0;
    }
    void SetBlock(std::uint32_t index, std::uint32_t block) noexcept override {
        if (index < 15) StoreLe32(raw_.data() + 40 + 4 * index, block);
    }
    void Load(const std::uint8_t* raw) noexcept override {
        for (std::size_t i = 0; i < raw_.size(); ++i) raw_.data()[i] = raw[i];
        KeepTimes();
    }
    void Store(std::uint8_t* raw) noexcept override {
        // A time set here has no sub-second part: the extra word of one we changed (nanoseconds and
        // epoch bits, in a large inode) would no longer belong to it.
        const std::uint32_t extra = raw_.size() > kInodeSize ? LoadLe16(raw_.data() + kInodeSize) : 0;
        for (std::uint32_t i = 0; i < 3; ++i) {
            const std::uint32_t word = kTimeExtra[i] - kInodeSize + 4;
            if (LoadLe32(raw_.data() + kTimes[i]) != times_[i] && word <= extra && kTimeExtra[i] + 4 <= raw_.size()) {
                StoreLe32(raw_.data() + kTimeExtra[i], 0);
            }
        }
        KeepTimes();
        for (std::size_t i = 0; i < raw_.size(); ++i) raw[i] = raw_.data()[i];
    }
    std::uint32_t* SizeHigh() noexcept override { return Field32(108); }
    std::uint32_t* Size() noexcept override { return Field32(4); }
    std::uint32_t* AccessTime() noexcept override { return Field32(8); }
    std::uint32_t* ChangeTime() noexcept override { return Field32(12); }
    std::uint32_t* ModifyTime() noexcept override { return Field32(16); }
    std::uint16_t* Mode() noexcept override { return reinterpret_cast<std::uint16_t*>(raw_.data() + 0); }
    std::uint16_t* LinkCount() noexcept override { return reinterpret_cast<std::uint16_t*>(raw_.data() + 26); }
    std::uint32_t* Flags() noexcept override { return Field32(32); }
    // The 512-byte sector count covers every block held, indirect blocks included.
    void AdjustBlockCount(std::int64_t blocks) noexcept override {
        const std::int64_t sectors = blocks * static_cast<std::int64_t>(volume_->BlockSize() / 512);
        const std::int64_t now = static_cast<std::int64_t>(LoadLe32(raw_.data() + kInodeBlocks)) + sectors;
        StoreLe32(raw_.data() + kInodeBlocks, now < 0 ? 0u : static_cast<std::uint32_t>(now));
    }
    void SetDeleteTime(std::uint32_t t) noexcept {
        if (LoadLe32(raw_.data() + 20) == 0) StoreLe32(raw_.data() + 20, t);
    }
    // Linked, or given a type and never deleted (an inode no one ever used is all zeros).
    bool InUse() const noexcept {
        return LoadLe16(raw_.data() + 26) != 0 || (LoadLe16(raw_.data()) != 0 && LoadLe32(raw_.data() + 20) == 0);
    }
    const std::uint8_t* Raw() const noexcept { return raw_.data(); }
    std::uint32_t AttrBlock() const noexcept { return LoadLe32(raw_.data() + kInodeAttrBlock); }
    void ClearAttrBlock() noexcept { StoreLe32(raw_.data() + kInodeAttrBlock, 0); }
    // A fresh inode: everything zero but the mode, the three times and, in a large inode, the size
    // of the extra fields.
    void Reset(std::uint16_t mode, std::uint32_t now, std::uint32_t extraIsize) noexcept {
        for (std::size_t i = 0; i < raw_.size(); ++i) raw_.data()[i] = 0;
        StoreLe16(raw_.data(), mode);
        StoreLe32(raw_.data() + 8, now);
        StoreLe32(raw_.data() + 12, now);
        StoreLe32(raw_.data() + 16, now);
        if (raw_.size() > kInodeSize) StoreLe16(raw_.data() + kInodeSize, static_cast<std::uint16_t>(extraIsize));
    }
    // A link whose text sits in the block pointers holds no block but its attribute block, if any
    // (the rule Linux applies).
    bool InlineLink(std::uint8_t** text, std::uint32_t* capacity) noexcept override {
        if ((*Mode() & kTypeMask) != kTypeLink) return false;
        const std::uint32_t attrSectors = AttrBlock() != 0 ? volume_->BlockSize() / 512 : 0;
        if (LoadLe32(raw_.data() + kInodeBlocks) != attrSectors) return false;
        *text = raw_.data() + 40;
        *capacity = 60;
        return true;
    }

private:
    // Access, change and modification times and their extra words in a large inode.
    static constexpr std::uint32_t kTimes[3] = {8, 12, 16};
    static constexpr std::uint32_t kTimeExtra[3] = {0x8C, 0x84, 0x88};

    void KeepTimes() noexcept {
        for (std::uint32_t i = 0; i < 3; ++i) times_[i] = LoadLe32(raw_.data() + kTimes[i]);
    }
    std::uint32_t* Field32(std::uint32_t at) noexcept { return reinterpret_cast<std::uint32_t*>(raw_.data() + at); }
    Vexl::MemBuffer<std::uint8_t> raw_;
    std::uint32_t times_[3] = {};  // as last loaded or stored
};

class ExtDirFormat : public DirFormat {
public:
    explicit ExtDirFormat(bool fileType) noexcept : fileType_(fileType) {}
    std::uint8_t EntryType() const noexcept override { return entry_[7]; }
    std::uint32_t SizeForName(std::uint32_t n) const noexcept override { return (n + 11) & ~3u; }
    std::uint32_t RecordLength() const noexcept override { return LoadLe16(entry_ + 4); }
    const std::uint8_t* Name() const noexcept override { return entry_ + 8; }
    std::uint32_t NameLength() const noexcept override { return entry_[6]; }
    std::uint32_t Inode() const noexcept override { return LoadLe32(entry_); }
    void Place(std::uint8_t* place, const char* name, std::uint32_t length, std::uint32_t space) noexcept override {
        StoreLe32(place, 0);
        StoreLe16(place + 4, static_cast<std::uint16_t>(space));
        place[6] = static_cast<std::uint8_t>(length);
        place[7] = 0;
        for (std::uint32_t i = 0; i < length; ++i) place[8 + i] = static_cast<std::uint8_t>(name[i]);
    }
    void SetInode(std::uint8_t* place, std::uint32_t inode, std::uint8_t type) noexcept override {
        StoreLe32(place, inode);
        // Without the file-type feature that byte is the high byte of the name length.
        place[7] = fileType_ ? type : 0;
    }
    void SetRecordLength(std::uint8_t* place, std::uint32_t length) noexcept override {
        StoreLe16(place + 4, static_cast<std::uint16_t>(length));
    }

private:
    bool fileType_;
};

class ExtVolume : public InodeVolumeBase {
public:
    ExtVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept
        : InodeVolumeBase(memory, strings, time) {}

    InodeObject* NewInodeObject() noexcept override {
        FsOwner<ExtInode> inode(new (memory_) ExtInode(this));
        return inode && inode->Allocate(memory_, inodeSize_) ? inode.release() : nullptr;
    }
    DirFormat* NewDirFormat() noexcept override { return new (memory_) ExtDirFormat((Sb(kSbIncompat) & 0x2) != 0); }
    // What the bitmaps show free (a writer plans by it), counted again until they are trusted; a
    // read-only mount answers the super block's summary.
    std::uint32_t FreeBlockCount() noexcept override;
    std::uint32_t TotalBlockCount() noexcept override { return Sb(kSbBlocks); }
    std::uint32_t FreeInodeCount() noexcept override {
        return bitmaps_ == Bitmaps::kTrusted ? static_cast<std::uint32_t>(freeInodes_) : Sb(kSbFreeInodes);
    }
    std::uint32_t InodeCount() noexcept override { return Sb(kSbInodes); }
    bool IsReservedInode(std::uint32_t n) noexcept override {
        return n == 1 || n == 2 || (n >= 5 && n <= 8);
    }
    bool IsValidInode(std::uint32_t n) noexcept override {
        return n <= InodeCount() && (IsReservedInode(n) || n >= Sb(kSbFirstInode));
    }
    bool IsValidBlockRange(std::uint64_t first, std::uint64_t count) noexcept override {
        return first >= Sb(kSbFirstData) && first + count <= Sb(kSbBlocks);
    }
    const char* FileSystemName() noexcept override { return (Sb(kSbCompat) & 0x4) ? "Ext3" : "Ext2"; }
    std::uint8_t* LabelField() noexcept override { return super_ + kSbLabel; }
    std::uint32_t LabelLength() noexcept override { return 16; }
    void SetUpdateTime(std::uint32_t t) noexcept override { StoreLe32(super_ + kSbMountTime, t); }
    // Clears "valid" and keeps "errors", as Linux does while mounted for writing.
    void MarkInUse() noexcept override { StoreLe16(super_ + kSbState, LoadLe16(super_ + kSbState) & ~1u); }
    void MarkClean() noexcept override { StoreLe16(super_ + kSbState, 1); }
    std::uint8_t* IdField() noexcept override { return super_ + kSbUuid; }
    std::uint32_t IdLength() noexcept override { return 16; }
    VexlStatus InodeLocation(std::uint32_t n, std::uint64_t* block, std::uint32_t* offset) noexcept override;
    VexlStatus ReadSuperBlock() noexcept override;
    VexlStatus AllocBlocks(std::uint64_t goal, std::uint32_t wanted, bool directory, std::uint64_t* first,
                           std::uint32_t* count) noexcept override;
    VexlStatus FreeBlocks(std::uint64_t first, std::uint32_t count) noexcept override;
    VexlStatus AllocInode(std::uint32_t parent, std::uint16_t mode, std::uint32_t* number) noexcept override;
    VexlStatus FreeInode(std::uint32_t number) noexcept override;
    VexlStatus HasRoom(std::uint64_t blocks, std::uint32_t inodes) noexcept override;
    std::uint32_t IndexedDirFlag() noexcept override { return 0x1000; }
    bool NamesMetadata(std::uint64_t first, std::uint64_t count) noexcept override;
    // Linux keeps a link's text and its terminator in one block.
    std::uint64_t MaxLinkLength() noexcept override { return BlockSize() - 1; }
    VexlStatus WriteGate() noexcept override { return beyondDevice_ ? Refuse() : VEXL_SUCCESS; }
    // Code 10, the allocation bitmap, and code 13, the sector of a cluster, as the FAT and NTFS
    // drivers answer them: clusters are the blocks the group bitmaps cover, from the first data block.
    VexlStatus IoControl(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                         std::uint32_t outputSize, std::uint32_t* bytesReturned) noexcept override;

private:
    // The descriptor of a group inside its held block; PutDesc writes the block back when asked.
    VexlStatus GetDesc(std::uint32_t group, std::uint8_t** buf, std::uint64_t* block, std::uint8_t** desc) noexcept;
    // Gives a held block back to the pool, first writing it when asked.
    VexlStatus PutBlock(std::uint8_t* buf, std::uint64_t block, bool write) noexcept;
    // The bitmap whose block number is the descriptor word at "at" (0 blocks, 4 inodes).
    VexlStatus GetMap(const std::uint8_t* desc, std::uint32_t at, std::uint8_t** map, std::uint64_t* block) noexcept {
        *block = LoadLe32(desc + at);
        return IsValidBlockRange(*block, 1) ? GetTempBlock(*block, map) : VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    // A group's descriptor and its bitmap at "at", both held; nothing stays held on failure.
    VexlStatus GetDescAndMap(std::uint32_t group, std::uint32_t at, std::uint8_t** dbuf, std::uint64_t* dblock,
                             std::uint8_t** desc, std::uint8_t** map, std::uint64_t* mapBlock) noexcept {
        VexlStatus st = GetDesc(group, dbuf, dblock, desc);
        if (st != VEXL_SUCCESS) return st;
        st = GetMap(*desc, at, map, mapBlock);
        if (st != VEXL_SUCCESS) PutBlock(*dbuf, *dblock, false);
        return st;
    }
    std::uint32_t Sb(std::uint32_t at) const noexcept { return LoadLe32(super_ + at); }
    std::uint32_t GroupCount() const noexcept {
        return (Sb(kSbBlocks) - Sb(kSbFirstData) - 1) / Sb(kSbBlocksPerGroup) + 1;
    }
    // The blocks of one group that hold its own structures (super block copy, descriptors and their
    // reserve, bitmaps, inode table), which no bitmap may hand out. Taken once a group, as a search
    // asks of every free block it passes.
    struct GroupMetadata {
        std::uint64_t start;     // the group's first block
        std::uint64_t copyEnd;   // blocks of the super block copy from the start (0: none)
        std::uint64_t blockMap;  // the bitmaps
        std::uint64_t inodeMap;
        std::uint64_t table;     // the inode table [table, tableEnd)
        std::uint64_t tableEnd;
        // Whether block j of the group is one of them.
        bool Holds(std::uint32_t j) const noexcept {
            const std::uint64_t block = start + j;
            return j < copyEnd || block == blockMap || block == inodeMap || (block >= table && block < tableEnd);
        }
    };
    GroupMetadata MetadataOf(std::uint32_t group, const std::uint8_t* desc) const noexcept;
    // Whether the group keeps a copy of the super block and descriptors, and how many blocks that
    // copy takes from the group's start (the descriptor reserve included).
    bool HasSuperCopy(std::uint32_t group) const noexcept;
    std::uint64_t SuperCopyBlocks() const noexcept;
    std::uint64_t InodeTableBlocks() const noexcept {
        const std::uint32_t b = BlockSize() != 0 ? BlockSize() : 1024;
        return (std::uint64_t{Sb(kSbInodesPerGroup)} * inodeSize_ + b - 1) / b;
    }
    // Before the first change of a write mount: the bitmaps agree with what the metadata names, and no
    // block has two holders, or the volume is damaged, which is written on the volume and answered
    // VEXL_ERR_CORRUPT to every change of the mount. The free counts come from the bitmaps then.
    VexlStatus TrustBitmaps() noexcept override;
    VexlStatus CheckBitmaps(bool* agree) noexcept;
    // Damage found: the errors state goes on the disk once, alone, and every change of the mount is
    // answered VEXL_ERR_CORRUPT.
    VexlStatus Refuse() noexcept;
    // A bitmap that marks such a block free is damage: the volume records errors and stays unclean.
    void NoteDamage() noexcept {
        StoreLe16(super_ + kSbState, static_cast<std::uint16_t>(LoadLe16(super_ + kSbState) | 2u));
        notCleanAtMount_ = true;
        superDirty_ = true;
        (void)VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    // Gives back the inode's extended-attribute block: one holder less, freed with the last.
    VexlStatus ReleaseAttrBlock(ExtInode* inode) noexcept;
    // Size of the extra fields a new large inode gets.
    std::uint32_t NewExtraIsize() const noexcept;

    // The free blocks and inodes of a group, and their sums, as its bitmaps show them: counted when the
    // bitmaps are found trustworthy and kept in step by every allocation and release since. The
    // descriptors and the super block only summarise them (a damaged summary must neither refuse
    // space that is there nor be built on): what a change writes there is these counts.
    struct GroupFree {
        std::uint32_t blocks;
        std::uint32_t inodes;
    };
    Vexl::MemBuffer<GroupFree> free_;
    std::uint64_t freeBlocks_ = 0, freeInodes_ = 0;
    void SetFreeSummaries(std::uint8_t* desc, std::uint32_t group) noexcept {
        StoreLe16(desc + 12, static_cast<std::uint16_t>(free_.data()[group].blocks));
        StoreLe16(desc + 14, static_cast<std::uint16_t>(free_.data()[group].inodes));
        StoreLe32(super_ + kSbFreeBlocks, static_cast<std::uint32_t>(freeBlocks_));
        StoreLe32(super_ + kSbFreeInodes, static_cast<std::uint32_t>(freeInodes_));
        superDirty_ = true;
    }

    std::uint32_t inodeSize_ = kInodeSize;
    enum class Bitmaps : std::uint8_t { kUnchecked, kTrusted, kDamaged } bitmaps_ = Bitmaps::kUnchecked;
    // The block count runs past the device (a volume cut short): no change may start.
    bool beyondDevice_ = false;
};

VexlStatus ExtVolume::ReadSuperBlock() noexcept {
    const std::uint32_t sector = device_->GetSectorSize();
    if (sector <= 1024) {
        device_->SetBlockSize(1024);
        const std::uint64_t block = 1;
        VexlStatus st = ReadBlocks(block, super_, 1);
        if (st != VEXL_SUCCESS) return st;
    } else {
        Vexl::MemBuffer<std::uint8_t> buf;
        if (!buf.Allocate(memory_, sector)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
        device_->SetBlockSize(sector);
        const std::uint64_t block = 0;
        VexlStatus st = ReadBlocks(block, buf.data(), 1);
        if (st != VEXL_SUCCESS) return st;
        memory_->Copy(super_, buf.data() + 1024, sizeof super_);
    }
    if (LoadLe16(super_ + kSbMagic) != kMagic) return VEXL_FAIL(kModule, VEXL_ERR_UNRECOGNIZED_FS);
    if (Sb(kSbRevision) == 0) {
        StoreLe16(super_ + kSbInodeSize, kInodeSize);
        StoreLe32(super_ + kSbFirstInode, 11);
    }
    const std::uint32_t log = Sb(kSbLogBlock);
    if (log > kMaxLogBlock || Sb(kSbLogFrag) != log) return VEXL_FAIL(kModule, VEXL_ERR_UNRECOGNIZED_FS);
    const std::uint32_t b = 1024u << log;
    // Inodes of 128 bytes or a larger power of two up to the block size (256 from today's mke2fs).
    inodeSize_ = LoadLe16(super_ + kSbInodeSize);
    if (inodeSize_ < kInodeSize || inodeSize_ > b || (inodeSize_ & (inodeSize_ - 1)) != 0) {
        return VEXL_FAIL(kModule, VEXL_ERR_UNRECOGNIZED_FS);
    }
    // Zero counts would divide by zero below; they are no geometry at all.
    const std::uint32_t bpg = Sb(kSbBlocksPerGroup), fpg = Sb(kSbFragsPerGroup), ipg = Sb(kSbInodesPerGroup);
    if (bpg == 0 || ipg == 0 || bpg > 8 * b || fpg > 8 * b || ipg > 8 * b) {
        return VEXL_FAIL(kModule, VEXL_ERR_UNRECOGNIZED_FS);
    }
    if (Sb(kSbBlocks) <= Sb(kSbFirstData) || Sb(kSbFirstData) > 1) return VEXL_FAIL(kModule, VEXL_ERR_UNRECOGNIZED_FS);
    if (Sb(kSbFirstInode) == 0 || Sb(kSbInodes) == 0) return VEXL_FAIL(kModule, VEXL_ERR_UNRECOGNIZED_FS);
    if (device_->GetSectorSize() > b && device_->GetSectorSize() != 0) {
        return VEXL_FAIL(kModule, VEXL_ERR_UNRECOGNIZED_FS);
    }
    // Extents, 64-bit descriptors, inline data and the like are another layout altogether.
    const std::uint32_t incompat = Sb(kSbRevision) == 0 ? 0 : Sb(kSbIncompat);
    if ((incompat & ~(kIncompatFileType | kIncompatRecover)) != 0) return VEXL_FAIL(kModule, VEXL_ERR_UNRECOGNIZED_FS);
    const std::uint32_t roCompat = Sb(kSbRevision) == 0 ? 0 : Sb(kSbRoCompat);
    journalPending_ = (incompat & kIncompatRecover) != 0;
    refuseWrites_ = journalPending_ || (roCompat & ~kRoCompatKnown) != 0;
    superPosition_ = 1024;
    device_->SetBlockSize(b);
    // A device that cannot tell its size answers 0.
    const std::uint64_t deviceBlocks = device_->GetSizeInBlocks();
    beyondDevice_ = deviceBlocks != 0 && Sb(kSbBlocks) > deviceBlocks;
    notCleanAtMount_ = LoadLe16(super_ + kSbState) != 1;
    refuseWrites_ = refuseWrites_ || KeepsUncleanReadOnly(notCleanAtMount_, options_);
    markedInUse_ = notCleanAtMount_;  // already marked on the disk
    // The mount time goes out with the first write of the super block: a mount that changes nothing,
    // or whose changes are all refused, writes nothing.
    if (!ReadOnly()) StoreLe32(super_ + kSbMountTime, UnixNow());
    return VEXL_SUCCESS;
}

VexlStatus ExtVolume::InodeLocation(std::uint32_t n, std::uint64_t* block, std::uint32_t* offset) noexcept {
    if (n == 0) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t ipg = Sb(kSbInodesPerGroup);
    const std::uint32_t group = (n - 1) / ipg;
    const std::uint32_t index = (n - 1) % ipg;
    if (group >= GroupCount()) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const std::uint32_t b = BlockSize() != 0 ? BlockSize() : device_->GetBlockSize();
    const std::uint32_t perBlock = b / kDescSize;
    const std::uint64_t descBlock = std::uint64_t{Sb(kSbFirstData)} + 1 + group / perBlock;
    if (!IsValidBlockRange(descBlock, 1)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    std::uint8_t* buf = nullptr;
    VexlStatus st = GetTempBlock(descBlock, &buf);
    if (st != VEXL_SUCCESS) return st;
    const std::uint64_t table = LoadLe32(buf + (group % perBlock) * kDescSize + 8);
    ReleaseTempBlock(buf, descBlock);
    const std::uint64_t byte = std::uint64_t{index} * inodeSize_;
    std::uint32_t shift = 0;
    while ((1u << shift) < b) ++shift;
    *block = table + (byte >> shift);
    *offset = static_cast<std::uint32_t>(byte & (b - 1));
    if (table == 0 || !IsValidBlockRange(*block, 1)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    return VEXL_SUCCESS;
}

VexlStatus ExtVolume::GetDesc(std::uint32_t group, std::uint8_t** buf, std::uint64_t* block,
                              std::uint8_t** desc) noexcept {
    if (group >= GroupCount()) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const std::uint32_t perBlock = BlockSize() / kDescSize;
    *block = std::uint64_t{Sb(kSbFirstData)} + 1 + group / perBlock;
    if (!IsValidBlockRange(*block, 1)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    VexlStatus st = GetTempBlock(*block, buf);
    if (st != VEXL_SUCCESS) return st;
    *desc = *buf + (group % perBlock) * kDescSize;
    return VEXL_SUCCESS;
}

VexlStatus ExtVolume::PutBlock(std::uint8_t* buf, std::uint64_t block, bool write) noexcept {
    if (write) return WriteTempBlock(buf, block);
    ReleaseTempBlock(buf, block);
    return VEXL_SUCCESS;
}

namespace bits {
bool Test(const std::uint8_t* map, std::uint32_t i) noexcept { return (map[i >> 3] >> (i & 7)) & 1; }
void Set(std::uint8_t* map, std::uint32_t i) noexcept { map[i >> 3] = static_cast<std::uint8_t>(map[i >> 3] | (1u << (i & 7))); }
void Clear(std::uint8_t* map, std::uint32_t i) noexcept { map[i >> 3] = static_cast<std::uint8_t>(map[i >> 3] & ~(1u << (i & 7))); }
}  // namespace bits

ExtVolume::GroupMetadata ExtVolume::MetadataOf(std::uint32_t group, const std::uint8_t* desc) const noexcept {
    const std::uint64_t table = LoadLe32(desc + 8);
    return {std::uint64_t{group} * Sb(kSbBlocksPerGroup) + Sb(kSbFirstData), HasSuperCopy(group) ? SuperCopyBlocks() : 0,
            LoadLe32(desc), LoadLe32(desc + 4), table, table + InodeTableBlocks()};
}

bool ExtVolume::HasSuperCopy(std::uint32_t group) const noexcept {
    // Groups 0, 1 and the powers of 3, 5 and 7 keep copies when the copies are sparse, else all do.
    bool copy = Sb(kSbRevision) == 0 || (Sb(kSbRoCompat) & 0x1) == 0 || group <= 1;
    for (std::uint32_t base : {3u, 5u, 7u}) {
        for (std::uint64_t p = base; !copy && p <= group; p *= base) copy = p == group;
    }
    return copy;
}

std::uint64_t ExtVolume::SuperCopyBlocks() const noexcept {
    const std::uint32_t b = BlockSize() != 0 ? BlockSize() : 1024;
    const std::uint64_t descBlocks = (std::uint64_t{GroupCount()} * kDescSize + b - 1) / b;
    const std::uint64_t reserve = Sb(kSbRevision) != 0 && (Sb(kSbCompat) & 0x10) != 0 ? LoadLe16(super_ + 206) : 0;
    return 1 + descBlocks + reserve;
}

VexlStatus ExtVolume::TrustBitmaps() noexcept {
    if (bitmaps_ == Bitmaps::kTrusted) return VEXL_SUCCESS;
    if (bitmaps_ == Bitmaps::kDamaged) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    // Counts past what the device holds are damage, refused before any map is sized by them.
    if (beyondDevice_ || Sb(kSbInodes) > std::uint64_t{GroupCount()} * Sb(kSbInodesPerGroup)) return Refuse();
    bool agree = false;
    const VexlStatus st = CheckBitmaps(&agree);
    if (st != VEXL_SUCCESS) return st;
    if (agree) {
        bitmaps_ = Bitmaps::kTrusted;
        return VEXL_SUCCESS;
    }
    return Refuse();
}

VexlStatus ExtVolume::Refuse() noexcept {
    if (bitmaps_ != Bitmaps::kDamaged) {
        bitmaps_ = Bitmaps::kDamaged;
        NoteDamage();
        (void)WriteSuperBlock();
    }
    return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
}

bool ExtVolume::NamesMetadata(std::uint64_t first, std::uint64_t count) noexcept {
    const std::uint32_t fdb = Sb(kSbFirstData), bpg = Sb(kSbBlocksPerGroup), groups = GroupCount();
    if (count == 0 || first < fdb) return count != 0;
    const std::uint64_t last = first + count - 1;
    auto meets = [&](std::uint64_t at, std::uint64_t n) noexcept { return n != 0 && at <= last && first < at + n; };
    for (std::uint64_t g = (first - fdb) / bpg; g <= (last - fdb) / bpg && g < groups; ++g) {
        const auto grp = static_cast<std::uint32_t>(g);
        if (HasSuperCopy(grp) && meets(g * bpg + fdb, SuperCopyBlocks())) return true;
        std::uint8_t *dbuf = nullptr, *desc = nullptr;
        std::uint64_t dblock = 0;
        // A descriptor that cannot be read leaves nothing to trust.
        if (GetDesc(grp, &dbuf, &dblock, &desc) != VEXL_SUCCESS) return true;
        const bool hit =
            meets(LoadLe32(desc), 1) || meets(LoadLe32(desc + 4), 1) || meets(LoadLe32(desc + 8), InodeTableBlocks());
        PutBlock(dbuf, dblock, false);
        if (hit) return true;
    }
    return false;
}

VexlStatus ExtVolume::CheckBitmaps(bool* agree) noexcept {
    *agree = false;
    // Inodes changed in memory and not yet written count as changed (looked up only when there are).
    bool anyDirty = false;
    for (InodeObject* o = inodes_; o != nullptr && !anyDirty;) {
        anyDirty = o->dirty_;
        o = o->next_;
        if (o == inodes_) break;
    }
    const ExtUsage::CachedInode cached = [](void* context, std::uint32_t n) noexcept -> const std::uint8_t* {
        InodeObject* const head = static_cast<ExtVolume*>(context)->inodes_;
        for (InodeObject* o = head; o != nullptr;) {
            if (o->number_ == n) return o->dirty_ ? static_cast<ExtInode*>(o)->Raw() : nullptr;
            o = o->next_;
            if (o == head) break;
        }
        return nullptr;
    };
    const std::uint32_t fdb = Sb(kSbFirstData), bpg = Sb(kSbBlocksPerGroup), groups = GroupCount();
    const ExtLayout layout{Sb(kSbBlocks), fdb, bpg, groups, Sb(kSbInodes), Sb(kSbInodesPerGroup), inodeSize_,
                           Sb(kSbFirstInode), BlockSize(),
                           Sb(kSbRevision) != 0 && (Sb(kSbCompat) & 0x10) != 0};
    ExtUsage usage(this, memory_, layout);
    VexlStatus st = usage.Start();
    if (st != VEXL_SUCCESS) return st;
    for (std::uint32_t grp = 0; grp < groups && !usage.Damaged(); ++grp) {
        std::uint8_t *dbuf = nullptr, *desc = nullptr;
        std::uint64_t dblock = 0;
        st = GetDesc(grp, &dbuf, &dblock, &desc);
        if (st != VEXL_SUCCESS) return st;
        const std::uint64_t start = std::uint64_t{grp} * bpg + fdb, left = Sb(kSbBlocks) - start;
        if (HasSuperCopy(grp)) usage.ClaimRange(start, SuperCopyBlocks() < left ? SuperCopyBlocks() : left);
        const std::uint64_t table = LoadLe32(desc + 8);
        usage.ClaimRange(LoadLe32(desc), 1);
        usage.ClaimRange(LoadLe32(desc + 4), 1);
        usage.ClaimRange(table, InodeTableBlocks());
        PutBlock(dbuf, dblock, false);
        st = usage.ClaimInodeTable(grp, table, anyDirty ? cached : nullptr, this);
        if (st != VEXL_SUCCESS) return st;
    }
    if (!usage.Damaged() && (st = usage.CheckNames()) != VEXL_SUCCESS) return st;
    if (usage.Damaged()) return VEXL_SUCCESS;
    if (!free_.Allocate(memory_, groups)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    freeBlocks_ = freeInodes_ = 0;
    const std::uint32_t ipg = Sb(kSbInodesPerGroup);
    for (std::uint32_t grp = 0; grp < groups; ++grp) {
        std::uint8_t *dbuf = nullptr, *desc = nullptr;
        std::uint64_t dblock = 0;
        st = GetDesc(grp, &dbuf, &dblock, &desc);
        if (st != VEXL_SUCCESS) return st;
        bool same = true;
        for (const std::uint32_t at : {0u, 4u}) {
            std::uint8_t* map = nullptr;
            std::uint64_t mapBlock = 0;
            st = GetMap(desc, at, &map, &mapBlock);
            if (st != VEXL_SUCCESS) break;
            same = same && (at == 0 ? usage.BlockBitmapAgrees(grp, map) : usage.InodeBitmapAgrees(grp, map));
            if (at == 0) {
                const std::uint64_t left = Sb(kSbBlocks) - (std::uint64_t{grp} * bpg + fdb);
                const auto n = static_cast<std::uint32_t>(left < bpg ? left : bpg);
                free_.data()[grp].blocks = n - BitsCountSet(map, 0, n);
                freeBlocks_ += free_.data()[grp].blocks;
            } else {
                // Only inodes the allocator may hand out: from the first non-reserved one to the count.
                const std::uint64_t base = std::uint64_t{grp} * ipg, firstFree = Sb(kSbFirstInode) - 1;
                const std::uint64_t lo = firstFree > base ? (firstFree - base < ipg ? firstFree - base : ipg) : 0;
                const std::uint64_t hi =
                    Sb(kSbInodes) > base ? (Sb(kSbInodes) - base < ipg ? Sb(kSbInodes) - base : ipg) : 0;
                const auto n = static_cast<std::uint32_t>(hi > lo ? hi - lo : 0);
                free_.data()[grp].inodes = n - BitsCountSet(map, static_cast<std::uint32_t>(lo), n);
                freeInodes_ += free_.data()[grp].inodes;
            }
            ReleaseTempBlock(map, mapBlock);
        }
        PutBlock(dbuf, dblock, false);
        if (st != VEXL_SUCCESS) return st;
        if (!same) return VEXL_SUCCESS;
    }
    *agree = true;
    return VEXL_SUCCESS;
}

VexlStatus ExtVolume::IoControl(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                                 std::uint32_t outputSize, std::uint32_t* bytesReturned) noexcept {
    if (code != Vexl::CtlGetVolumeBitmap && code != Vexl::CtlClusterToSector)
        return InodeVolumeBase::IoControl(code, input, inputSize, output, outputSize, bytesReturned);
    if (bytesReturned != nullptr) *bytesReturned = 0;
    if (input == nullptr || inputSize < 4 || output == nullptr || outputSize < 8 || bytesReturned == nullptr)
        return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t fdb = Sb(kSbFirstData), bpg = Sb(kSbBlocksPerGroup);
    const std::uint32_t total = Sb(kSbBlocks) - fdb;
    const std::uint32_t asked = LoadLe32(static_cast<const std::uint8_t*>(input));
    std::uint8_t* out = static_cast<std::uint8_t*>(output);
    if (code == Vexl::CtlClusterToSector) {
        if (asked >= total) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        StoreLe64(out, (std::uint64_t{asked} + fdb) * (BlockSize() / 512));
        *bytesReturned = 8;
        return VEXL_SUCCESS;
    }
    if (asked > total) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t start = asked & ~7u;
    const std::uint64_t wanted = (std::uint64_t{total} - start + 7) / 8;
    if (outputSize == 8) return VEXL_ERR_BUFFER_TOO_SMALL;
    const std::uint32_t bytes =
        static_cast<std::uint32_t>(wanted < outputSize - 8u ? wanted : outputSize - 8u);
    std::memset(out + 8, 0, bytes);
    const std::uint64_t bitsOut = std::uint64_t{bytes} * 8;
    for (std::uint64_t k = 0; k < bitsOut && start + k < total;) {
        const std::uint32_t c = static_cast<std::uint32_t>(start + k);
        const std::uint32_t grp = c / bpg, j = c % bpg;
        std::uint8_t *dbuf = nullptr, *desc = nullptr, *map = nullptr;
        std::uint64_t dblock = 0, mapBlock = 0;
        VexlStatus st = GetDescAndMap(grp, 0, &dbuf, &dblock, &desc, &map, &mapBlock);
        if (st != VEXL_SUCCESS) return st;
        std::uint64_t n = bpg - j;
        if (n > bitsOut - k) n = bitsOut - k;
        if (n > total - c) n = total - c;
        for (std::uint64_t i = 0; i < n; ++i)
            if (bits::Test(map, static_cast<std::uint32_t>(j + i))) out[8 + (k + i) / 8] |= static_cast<std::uint8_t>(1u << ((k + i) % 8));
        ReleaseTempBlock(map, mapBlock);
        PutBlock(dbuf, dblock, false);
        k += n;
    }
    const std::uint64_t end = std::uint64_t{start} + bitsOut;
    StoreLe32(out, start);
    StoreLe32(out + 4, static_cast<std::uint32_t>((end < total ? end : total) - start));
    *bytesReturned = bytes + 8;
    return bytes < wanted ? VEXL_ERR_MORE_DATA : VEXL_SUCCESS;
}

VexlStatus ExtVolume::AllocBlocks(std::uint64_t goal, std::uint32_t wanted, bool directory, std::uint64_t* first,
                                  std::uint32_t* count) noexcept {
    if (ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    if (const VexlStatus trust = TrustBitmaps(); trust != VEXL_SUCCESS) return trust;
    // The blocks reserved for the super user stay free.
    if (freeBlocks_ <= Sb(8)) return VEXL_FAIL(kModule, VEXL_ERR_NO_SPACE);
    const std::uint32_t most = directory || wanted == 0 ? 1 : wanted;
    const std::uint32_t fdb = Sb(kSbFirstData), bpg = Sb(kSbBlocksPerGroup), groups = GroupCount();
    if (goal < fdb || goal >= Sb(kSbBlocks)) goal = fdb;
    const std::uint32_t g = static_cast<std::uint32_t>((goal - fdb) / bpg);
    for (std::uint32_t i = 0; i < groups; ++i) {
        const std::uint32_t grp = (g + i) % groups;
        if (free_.data()[grp].blocks == 0) continue;
        std::uint8_t *dbuf = nullptr, *desc = nullptr;
        std::uint64_t dblock = 0;
        VexlStatus st = GetDesc(grp, &dbuf, &dblock, &desc);
        if (st != VEXL_SUCCESS) return st;
        std::uint64_t mapBlock = 0;
        std::uint8_t* map = nullptr;
        st = GetMap(desc, 0, &map, &mapBlock);
        if (st != VEXL_SUCCESS) {
            PutBlock(dbuf, dblock, false);
            return st;
        }
        const GroupMetadata own = MetadataOf(grp, desc);
        const std::uint64_t groupStart = own.start;
        const std::uint32_t inGroup = static_cast<std::uint32_t>(
            Sb(kSbBlocks) - groupStart < bpg ? Sb(kSbBlocks) - groupStart : bpg);
        std::uint32_t start = i == 0 ? static_cast<std::uint32_t>((goal - fdb) % bpg) : 0;
        auto isFree = [&](std::uint32_t j) noexcept {
            if (bits::Test(map, j)) return false;
            if (!own.Holds(j)) return true;
            NoteDamage();
            return false;
        };
        std::uint32_t bit = inGroup;
        for (std::uint32_t j = start; j < inGroup; ++j) {
            // Whole bytes of used blocks are passed at once.
            if ((j & 7) == 0 && j + 8 <= inGroup && map[j >> 3] == 0xFF) {
                j += 7;
                continue;
            }
            if (isFree(j)) {
                bit = j;
                break;
            }
        }
        for (std::uint32_t j = 0; bit == inGroup && j < start; ++j) {
            if (isFree(j)) bit = j;
        }
        if (bit == inGroup) {
            // Free only in bits over the group's own structures (damage noted): none to hand out.
            ReleaseTempBlock(map, mapBlock);
            PutBlock(dbuf, dblock, false);
            freeBlocks_ -= free_.data()[grp].blocks;
            free_.data()[grp].blocks = 0;
            continue;
        }
        // A file's run goes on over the free blocks that follow, as far as the caller has data for.
        std::uint32_t n = 1;
        while (n < most && bit + n < inGroup && isFree(bit + n)) ++n;
        for (std::uint32_t j = 0; j < n; ++j) bits::Set(map, bit + j);
        const std::uint32_t freeHere = free_.data()[grp].blocks;
        free_.data()[grp].blocks = freeHere > n ? freeHere - n : 0;
        freeBlocks_ -= freeHere - free_.data()[grp].blocks;
        SetFreeSummaries(desc, grp);
        // Both wait for the write-out, which writes them after the block maps naming the run.
        HoldPending(map, mapBlock, Pending::kBitmap);
        HoldPending(dbuf, dblock, Pending::kSummary);
        *first = groupStart + bit;
        *count = n;
        Forget(*first, n);
        return VEXL_SUCCESS;
    }
    return VEXL_FAIL(kModule, VEXL_ERR_UNSUPPORTED);
}

VexlStatus ExtVolume::FreeBlocks(std::uint64_t first, std::uint32_t count) noexcept {
    if (ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    // Blocks given back on a damaged volume may be another file's.
    if (const VexlStatus trust = TrustBitmaps(); trust != VEXL_SUCCESS) return trust;
    if (!IsValidBlockRange(first, count)) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    Forget(first, count);
    const std::uint32_t fdb = Sb(kSbFirstData), bpg = Sb(kSbBlocksPerGroup);
    while (count != 0) {
        const std::uint32_t grp = static_cast<std::uint32_t>((first - fdb) / bpg);
        const std::uint32_t bit = static_cast<std::uint32_t>((first - fdb) % bpg);
        const std::uint32_t n = bpg - bit < count ? bpg - bit : count;
        std::uint8_t *dbuf = nullptr, *desc = nullptr, *map = nullptr;
        std::uint64_t dblock = 0, mapBlock = 0;
        VexlStatus st = GetDescAndMap(grp, 0, &dbuf, &dblock, &desc, &map, &mapBlock);
        if (st != VEXL_SUCCESS) return st;
        // Only bits that were set count as freed, so the free counts stay true on a damaged bitmap.
        std::uint32_t freed = 0;
        for (std::uint32_t j = 0; j < n; ++j) {
            if (bits::Test(map, bit + j)) {
                bits::Clear(map, bit + j);
                ++freed;
            }
        }
        free_.data()[grp].blocks += freed;
        freeBlocks_ += freed;
        SetFreeSummaries(desc, grp);
        // Written by the write-out that the caller's inode write starts, before the inode: the blocks
        // are handed out again only once no inode on the disk names them.
        HoldPending(map, mapBlock, Pending::kBitmap);
        HoldPending(dbuf, dblock, Pending::kSummary);
        first += n;
        count -= n;
    }
    return VEXL_SUCCESS;
}

VexlStatus ExtVolume::AllocInode(std::uint32_t parent, std::uint16_t mode, std::uint32_t* number) noexcept {
    if (ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    if (const VexlStatus trust = TrustBitmaps(); trust != VEXL_SUCCESS) return trust;
    const std::uint32_t groups = GroupCount(), ipg = Sb(kSbInodesPerGroup);
    const bool directory = (mode & kTypeMask) == kTypeDir;
    // A bitmap bit found clear on a live inode costs one more round (bounded by the inode count).
    std::uint32_t lied = 0;
    for (std::uint32_t attempt = 0; attempt < 4 + lied && lied <= Sb(kSbInodes); ++attempt) {
        // Directories spread over the groups with the most free blocks; files stay near their parent.
        std::uint32_t chosen = groups;
        std::uint32_t best = 0;
        const std::uint64_t average = freeInodes_ / groups;
        const std::uint32_t home = parent != 0 ? ((parent - 1) / ipg) % groups : 0;
        for (std::uint32_t i = 0; i < groups; ++i) {
            const std::uint32_t grp = directory ? i : (home + i) % groups;
            const std::uint32_t freeInodes = free_.data()[grp].inodes, freeBlocks = free_.data()[grp].blocks;
            if (freeInodes == 0) continue;
            if (!directory) {
                chosen = grp;
                break;
            }
            if ((freeInodes >= average && (chosen == groups || freeBlocks > best)) || chosen == groups) {
                if (chosen == groups || freeInodes >= average) {
                    chosen = grp;
                    best = freeBlocks;
                }
            }
        }
        if (chosen == groups) return VEXL_FAIL(kModule, VEXL_ERR_BAD_NAME);
        std::uint8_t *dbuf = nullptr, *desc = nullptr, *map = nullptr;
        std::uint64_t dblock = 0, mapBlock = 0;
        VexlStatus st = GetDescAndMap(chosen, 4, &dbuf, &dblock, &desc, &map, &mapBlock);
        if (st != VEXL_SUCCESS) return st;
        std::uint32_t bit = ipg;
        for (std::uint32_t j = 0; j < ipg; ++j) {
            if ((j & 7) == 0 && j + 8 <= ipg && map[j >> 3] == 0xFF) {
                j += 7;
                continue;
            }
            const std::uint32_t n = chosen * ipg + j + 1;
            if (!bits::Test(map, j) && n >= Sb(kSbFirstInode) && n <= Sb(kSbInodes)) {
                bit = j;
                break;
            }
        }
        if (bit == ipg) {
            ReleaseTempBlock(map, mapBlock);
            PutBlock(dbuf, dblock, false);
            freeInodes_ -= free_.data()[chosen].inodes;
            free_.data()[chosen].inodes = 0;
            continue;
        }
        // The inode is read before its bit is set, so that a failure here has changed nothing.
        const std::uint32_t n = chosen * ipg + bit + 1;
        InodeObject* inode = nullptr;
        st = GetInode(n, &inode);
        if (st != VEXL_SUCCESS) {
            ReleaseTempBlock(map, mapBlock);
            PutBlock(dbuf, dblock, false);
            return st;
        }
        const bool live = static_cast<ExtInode*>(inode)->InUse();
        bits::Set(map, bit);
        --free_.data()[chosen].inodes;
        --freeInodes_;
        SetFreeSummaries(desc, chosen);
        if (directory) StoreLe16(desc + 16, static_cast<std::uint16_t>(LoadLe16(desc + 16) + 1));
        // The bit goes out with the write-out that the inode's first write starts, ahead of it.
        HoldPending(map, mapBlock, Pending::kBitmap);
        HoldPending(dbuf, dblock, Pending::kSummary);
        if (live) {
            // The bitmap lied: the inode keeps its bit (now set again) and another is taken.
            inode->Release();
            NoteDamage();
            ++lied;
            continue;
        }
        // The caller links it and writes it then: the cache keeps a dirty inode until it is written.
        static_cast<ExtInode*>(inode)->Reset(mode, UnixNow(), NewExtraIsize());
        inode->dirty_ = true;
        inode->Release();
        *number = n;
        return VEXL_SUCCESS;
    }
    return VEXL_FAIL(kModule, VEXL_ERR_BAD_NAME);
}

VexlStatus ExtVolume::FreeInode(std::uint32_t number) noexcept {
    if (ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    if (const VexlStatus trust = TrustBitmaps(); trust != VEXL_SUCCESS) return trust;
    if (number < Sb(kSbFirstInode) || number > Sb(kSbInodes)) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t ipg = Sb(kSbInodesPerGroup);
    const std::uint32_t grp = (number - 1) / ipg, bit = (number - 1) % ipg;
    InodeObject* inode = nullptr;
    VexlStatus st = GetInode(number, &inode);
    if (st != VEXL_SUCCESS) return st;
    const bool directory = inode->IsDir();
    st = ReleaseAttrBlock(static_cast<ExtInode*>(inode));
    if (st != VEXL_SUCCESS) {
        inode->Release();
        return st;
    }
    std::uint8_t *dbuf = nullptr, *desc = nullptr, *map = nullptr;
    std::uint64_t dblock = 0, mapBlock = 0;
    st = GetDescAndMap(grp, 4, &dbuf, &dblock, &desc, &map, &mapBlock);
    if (st != VEXL_SUCCESS) {
        inode->Release();
        return st;
    }
    if (!bits::Test(map, bit)) {
        ReleaseTempBlock(map, mapBlock);
        st = VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    } else {
        bits::Clear(map, bit);
        st = PutBlock(map, mapBlock, true);
    }
    if (st != VEXL_SUCCESS) {
        PutBlock(dbuf, dblock, false);
        inode->Release();
        return st;
    }
    ++free_.data()[grp].inodes;
    ++freeInodes_;
    SetFreeSummaries(desc, grp);
    if (directory && LoadLe16(desc + 16) != 0) StoreLe16(desc + 16, static_cast<std::uint16_t>(LoadLe16(desc + 16) - 1));
    st = PutBlock(dbuf, dblock, true);
    static_cast<ExtInode*>(inode)->SetDeleteTime(UnixNow());
    inode->dirty_ = true;
    VexlStatus wst = inode->WriteBack();
    inode->Release();
    return st != VEXL_SUCCESS ? st : wst;
}

std::uint32_t ExtVolume::FreeBlockCount() noexcept {
    if (bitmaps_ == Bitmaps::kTrusted) return static_cast<std::uint32_t>(freeBlocks_);
    if (ReadOnly()) return Sb(kSbFreeBlocks);
    const std::uint32_t fdb = Sb(kSbFirstData), bpg = Sb(kSbBlocksPerGroup), groups = GroupCount();
    std::uint64_t total = 0;
    for (std::uint32_t grp = 0; grp < groups; ++grp) {
        std::uint8_t *dbuf = nullptr, *desc = nullptr, *map = nullptr;
        std::uint64_t dblock = 0, mapBlock = 0;
        if (GetDescAndMap(grp, 0, &dbuf, &dblock, &desc, &map, &mapBlock) != VEXL_SUCCESS) return Sb(kSbFreeBlocks);
        const std::uint64_t left = Sb(kSbBlocks) - (std::uint64_t{grp} * bpg + fdb);
        const auto n = static_cast<std::uint32_t>(left < bpg ? left : bpg);
        total += n - BitsCountSet(map, 0, n);
        ReleaseTempBlock(map, mapBlock);
        PutBlock(dbuf, dblock, false);
    }
    return static_cast<std::uint32_t>(total);
}

VexlStatus ExtVolume::HasRoom(std::uint64_t blocks, std::uint32_t inodes) noexcept {
    if (ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    if (const VexlStatus trust = TrustBitmaps(); trust != VEXL_SUCCESS) return trust;
    if (freeInodes_ < inodes || (blocks != 0 && freeBlocks_ < Sb(8) + blocks)) return VEXL_ERR_NO_SPACE;
    return VEXL_SUCCESS;
}

VexlStatus ExtVolume::ReleaseAttrBlock(ExtInode* inode) noexcept {
    const std::uint64_t block = inode->AttrBlock();
    if (block == 0) return VEXL_SUCCESS;
    // A pointer outside the volume or to a block that is no attribute block is dropped, not followed:
    // freeing what another file may hold would be worse than leaving a block for e2fsck.
    bool drop = !IsValidBlockRange(block, 1);
    std::uint8_t* buf = nullptr;
    if (!drop) {
        VexlStatus st = GetTempBlock(block, &buf);
        if (st != VEXL_SUCCESS) return st;
        drop = LoadLe32(buf) != kAttrMagic;
    }
    VexlStatus st = VEXL_SUCCESS;
    if (!drop) {
        const std::uint32_t holders = LoadLe32(buf + 4);
        if (holders > 1) {
            StoreLe32(buf + 4, holders - 1);
            std::uint64_t where = block;
            st = WriteBlocks(where, buf, 1);
            ReleaseTempBlock(buf, st == VEXL_SUCCESS ? block : 0);
        } else {
            ReleaseTempBlock(buf, block);
            st = FreeBlocks(block, 1);
        }
        if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
        inode->AdjustBlockCount(-1);
    } else {
        ReleaseTempBlock(buf, block);
    }
    inode->ClearAttrBlock();
    inode->dirty_ = true;
    return VEXL_SUCCESS;
}

std::uint32_t ExtVolume::NewExtraIsize() const noexcept {
    if (inodeSize_ <= kInodeSize) return 0;
    std::uint32_t extra = kExtraIsize;
    const std::uint32_t want = LoadLe16(super_ + kSbWantExtraIsize), least = LoadLe16(super_ + kSbMinExtraIsize);
    if (want > extra) extra = want;
    if (least > extra) extra = least;
    const std::uint32_t room = inodeSize_ - kInodeSize;
    return (extra > room ? room : extra) & ~3u;
}

}  // namespace

FsVolume* CreateExtVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept {
    return memory != nullptr ? new (memory) ExtVolume(memory, strings, time) : nullptr;
}
