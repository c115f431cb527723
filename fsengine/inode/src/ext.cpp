// Ext2/Ext3 volumes: super-block checks, group descriptors, the inode and directory-entry layouts.
#include "inode.h"

#include "vexl/Drivers.h"

using namespace Vexl::inode;
using Vexl::LoadLe16;
using Vexl::LoadLe32;
using Vexl::StoreLe16;
using Vexl::StoreLe32;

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
constexpr std::uint32_t kSbUuid = 104;
constexpr std::uint32_t kSbLabel = 120;

constexpr std::uint16_t kMagic = 0xEF53;
constexpr std::uint32_t kInodeSize = 128;
constexpr std::uint32_t kDescSize = 32;
// Blocks of up to 64 KiB: the largest the format defines.
constexpr std::uint32_t kMaxLogBlock = 6;

class ExtInode : public InodeObject {
public:
    explicit ExtInode(InodeVolumeBase* volume) noexcept : InodeObject(volume) {}

    std::uint32_t DirectCount() const noexcept override { return 12; }
    std::uint32_t GetBlock(std::uint32_t index) const noexcept override {
        return index < 15 ? LoadLe32(raw_ + 40 + 4 * index) : 0;
    }
    void SetBlock(std::uint32_t index, std::uint32_t block) noexcept override {
        if (index < 15) StoreLe32(raw_ + 40 + 4 * index, block);
    }
    void Load(const std::uint8_t* raw) noexcept override {
        for (std::uint32_t i = 0; i < kInodeSize; ++i) raw_[i] = raw[i];
    }
    void Store(std::uint8_t* raw) noexcept override {
        std::uint8_t* text = nullptr;
        std::uint32_t cap = 0;
        if (dirty_ && !InlineLink(&text, &cap)) StoreLe32(raw_ + 28, static_cast<std::uint32_t>(FullSize() / 512));
        for (std::uint32_t i = 0; i < kInodeSize; ++i) raw[i] = raw_[i];
    }
    std::uint32_t* SizeHigh() noexcept override { return Field32(108); }
    std::uint32_t* Size() noexcept override { return Field32(4); }
    std::uint32_t* AccessTime() noexcept override { return Field32(8); }
    std::uint32_t* ChangeTime() noexcept override { return Field32(12); }
    std::uint32_t* ModifyTime() noexcept override { return Field32(16); }
    std::uint16_t* Mode() noexcept override { return reinterpret_cast<std::uint16_t*>(raw_ + 0); }
    std::uint16_t* LinkCount() noexcept override { return reinterpret_cast<std::uint16_t*>(raw_ + 26); }
    bool InlineLink(std::uint8_t** text, std::uint32_t* capacity) noexcept override {
        if ((*Mode() & kTypeMask) != kTypeLink || LoadLe32(raw_ + 28) != 0) return false;
        *text = raw_ + 40;
        *capacity = 60;
        return true;
    }

private:
    std::uint32_t* Field32(std::uint32_t at) noexcept { return reinterpret_cast<std::uint32_t*>(raw_ + at); }
    alignas(8) std::uint8_t raw_[kInodeSize] = {};
};

class ExtDirFormat : public DirFormat {
public:
    std::uint8_t EntryType() const noexcept override { return entry_[7]; }
    std::uint32_t SizeForName(std::uint32_t n) const noexcept override { return (n + 11) & ~3u; }
    std::uint32_t RecordLength() const noexcept override { return LoadLe16(entry_ + 4); }
    const std::uint8_t* Name() const noexcept override { return entry_ + 8; }
    std::uint32_t NameLength() const noexcept override { return entry_[6]; }
    std::uint32_t Inode() const noexcept override { return LoadLe32(entry_); }
};

class ExtVolume : public InodeVolumeBase {
public:
    ExtVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept
        : InodeVolumeBase(memory, strings, time) {}

    InodeObject* NewInodeObject() noexcept override { return new (memory_) ExtInode(this); }
    DirFormat* NewDirFormat() noexcept override { return new (memory_) ExtDirFormat(); }
    std::uint32_t FreeBlockCount() noexcept override { return Sb(kSbFreeBlocks); }
    std::uint32_t TotalBlockCount() noexcept override { return Sb(kSbBlocks); }
    std::uint32_t FreeInodeCount() noexcept override { return Sb(kSbFreeInodes); }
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
    void MarkInUse() noexcept override { StoreLe16(super_ + kSbState, 2); }
    void MarkClean() noexcept override { StoreLe16(super_ + kSbState, 1); }
    std::uint8_t* IdField() noexcept override { return super_ + kSbUuid; }
    std::uint32_t IdLength() noexcept override { return 16; }
    VexlStatus InodeLocation(std::uint32_t n, std::uint64_t* block, std::uint32_t* offset) noexcept override;
    VexlStatus ReadSuperBlock() noexcept override;

private:
    std::uint32_t Sb(std::uint32_t at) const noexcept { return LoadLe32(super_ + at); }
    std::uint32_t GroupCount() const noexcept {
        return (Sb(kSbBlocks) - Sb(kSbFirstData) - 1) / Sb(kSbBlocksPerGroup) + 1;
    }
};

VexlStatus ExtVolume::ReadSuperBlock() noexcept {
    const std::uint32_t sector = device_->GetSectorSize();
    if (sector <= 1024) {
        device_->SetBlockSize(1024);
        const std::uint64_t block = 1;
        VexlStatus st = device_->Read(&block, super_, 1);
        if (st != VEXL_SUCCESS) return st;
    } else {
        Vexl::MemBuffer<std::uint8_t> buf;
        if (!buf.Allocate(memory_, sector)) return VEXL_ERR_NO_MEMORY;
        device_->SetBlockSize(sector);
        const std::uint64_t block = 0;
        VexlStatus st = device_->Read(&block, buf.data(), 1);
        if (st != VEXL_SUCCESS) return st;
        memory_->Copy(super_, buf.data() + 1024, sizeof super_);
    }
    if (LoadLe16(super_ + kSbMagic) != kMagic) return VEXL_ERR_UNRECOGNIZED_FS;
    if (Sb(kSbRevision) == 0) {
        StoreLe16(super_ + kSbInodeSize, kInodeSize);
        StoreLe32(super_ + kSbFirstInode, 11);
    }
    const std::uint32_t log = Sb(kSbLogBlock);
    if (log > kMaxLogBlock || Sb(kSbLogFrag) != log) return VEXL_ERR_UNRECOGNIZED_FS;
    const std::uint32_t b = 1024u << log;
    if (LoadLe16(super_ + kSbInodeSize) != kInodeSize) return VEXL_ERR_UNRECOGNIZED_FS;
    // Zero counts would divide by zero below; they are no geometry at all.
    const std::uint32_t bpg = Sb(kSbBlocksPerGroup), fpg = Sb(kSbFragsPerGroup), ipg = Sb(kSbInodesPerGroup);
    if (bpg == 0 || ipg == 0 || bpg > 8 * b || fpg > 8 * b || ipg > 8 * b) return VEXL_ERR_UNRECOGNIZED_FS;
    if (Sb(kSbBlocks) <= Sb(kSbFirstData) || Sb(kSbFirstData) > 1) return VEXL_ERR_UNRECOGNIZED_FS;
    if (Sb(kSbFirstInode) == 0 || Sb(kSbInodes) == 0) return VEXL_ERR_UNRECOGNIZED_FS;
    if (device_->GetSectorSize() > b && device_->GetSectorSize() != 0) return VEXL_ERR_UNRECOGNIZED_FS;
    superPosition_ = 1024;
    device_->SetBlockSize(b);
    notCleanAtMount_ = LoadLe16(super_ + kSbState) != 1;
    if (!device_->IsReadOnly()) {
        StoreLe32(super_ + kSbMountTime, UnixNow());
        superDirty_ = true;
    }
    return VEXL_SUCCESS;
}

VexlStatus ExtVolume::InodeLocation(std::uint32_t n, std::uint64_t* block, std::uint32_t* offset) noexcept {
    if (n == 0) return VEXL_ERR_INVALID_PARAMETER;
    const std::uint32_t ipg = Sb(kSbInodesPerGroup);
    const std::uint32_t group = (n - 1) / ipg;
    const std::uint32_t index = (n - 1) % ipg;
    if (group >= GroupCount()) return VEXL_ERR_CORRUPT;
    const std::uint32_t b = BlockSize() != 0 ? BlockSize() : device_->GetBlockSize();
    const std::uint32_t perBlock = b / kDescSize;
    const std::uint64_t descBlock = std::uint64_t{Sb(kSbFirstData)} + 1 + group / perBlock;
    if (!IsValidBlockRange(descBlock, 1)) return VEXL_ERR_CORRUPT;
    std::uint8_t* buf = nullptr;
    VexlStatus st = GetTempBlock(descBlock, &buf);
    if (st != VEXL_SUCCESS) return st;
    const std::uint64_t table = LoadLe32(buf + (group % perBlock) * kDescSize + 8);
    ReleaseTempBlock(buf, descBlock);
    const std::uint64_t byte = std::uint64_t{index} * kInodeSize;
    std::uint32_t shift = 0;
    while ((1u << shift) < b) ++shift;
    *block = table + (byte >> shift);
    *offset = static_cast<std::uint32_t>(byte & (b - 1));
    if (table == 0 || !IsValidBlockRange(*block, 1)) return VEXL_ERR_CORRUPT;
    return VEXL_SUCCESS;
}

}  // namespace

FsVolume* CreateExtVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept {
    return memory != nullptr ? new (memory) ExtVolume(memory, strings, time) : nullptr;
}
