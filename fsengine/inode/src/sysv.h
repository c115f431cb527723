// System V / EAFS and HTFS volumes: inode file systems whose structure is never changed here (their
// allocators refuse), mounted for reading and for changes inside what already exists.
#pragma once

#include "inode.h"

FsVolume* CreateSysvVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;
FsVolume* CreateHtfsVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;

namespace Vexl::sysv {

// Super-block fields, as byte offsets from the device start (the block at byte 512 of block 0).
inline constexpr std::uint32_t kSbInodeListSize = 512;  // 2 bytes (System V / EAFS) or 4 (HTFS)
inline constexpr std::uint32_t kSbTotalBlocks = 516;
inline constexpr std::uint32_t kSbFreeListCount = 520;  // 0xFFFF on EAFS
inline constexpr std::uint32_t kSbTime = 932;
inline constexpr std::uint32_t kSbFreeBlocks = 944;
inline constexpr std::uint32_t kSbFreeInodes = 948;
inline constexpr std::uint32_t kSbLabel = 950;
inline constexpr std::uint32_t kSbPack = 956;
inline constexpr std::uint32_t kSbState = 1012;
inline constexpr std::uint32_t kSbMagic = 1016;
inline constexpr std::uint32_t kSbType = 1020;
inline constexpr std::uint32_t kLabelLength = 6;

inline constexpr std::uint32_t kStateClean = 0x7C269D38u;
inline constexpr std::uint32_t kStateInUse = 0x5E72D81Au;
inline constexpr std::uint32_t kMagicSysv = 0xFD187E20u;
inline constexpr std::uint32_t kMagicSysvAlt = 0xFD187E21u;
inline constexpr std::uint32_t kMagicHtfs = 0xA060492Au;

inline constexpr std::uint32_t kSysvInodeSize = 64;
inline constexpr std::uint32_t kHtfsInodeSize = 128;
inline constexpr std::uint32_t kSysvEntrySize = 16;
inline constexpr std::uint32_t kSysvNameField = 14;
inline constexpr std::uint16_t kChainInode = 0xFFFF;
inline constexpr std::uint32_t kMaxChainedName = 256;

// Block size of a type word: 512 << (t - 1), t = type (1-3) or type >> 4 (16-48); 0 for other types.
std::uint32_t BlockSizeOfType(std::uint32_t type) noexcept;

}  // namespace Vexl::sysv

// The inode both formats start alike: mode at 0, link count at 2, ten direct blocks; the raw copy of
// N bytes is the whole on-disk inode.
template <std::uint32_t N>
class SysvFamilyInode : public InodeObject {
public:
    explicit SysvFamilyInode(InodeVolumeBase* volume) noexcept : InodeObject(volume) {}

    std::uint32_t DirectCount() const noexcept override { return 10; }
    void Load(const std::uint8_t* raw) noexcept override {
        for (std::uint32_t i = 0; i < N; ++i) raw_[i] = raw[i];
    }
    void Store(std::uint8_t* raw) noexcept override {
        for (std::uint32_t i = 0; i < N; ++i) raw[i] = raw_[i];
    }
    std::uint16_t* Mode() noexcept override { return reinterpret_cast<std::uint16_t*>(raw_ + 0); }
    std::uint16_t* LinkCount() noexcept override { return reinterpret_cast<std::uint16_t*>(raw_ + 2); }

protected:
    // The format keeps its fields at aligned offsets of a little-endian host's words.
    std::uint32_t* Field32(std::uint32_t at) noexcept { return reinterpret_cast<std::uint32_t*>(raw_ + at); }
    alignas(8) std::uint8_t raw_[N] = {};
};

// Directory entries of both formats: read only, no file-type byte.
class FixedDirFormat : public DirFormat {
public:
    std::uint8_t EntryType() const noexcept override { return 0; }
    void Place(std::uint8_t*, const char*, std::uint32_t, std::uint32_t) noexcept override {}
    void SetInode(std::uint8_t*, std::uint32_t, std::uint8_t) noexcept override {}
    void SetRecordLength(std::uint8_t*, std::uint32_t) noexcept override {}
};

// What System V / EAFS and HTFS share: the super block (its fields sit at the same offsets in both),
// the inode list from block 2, and allocators that refuse.
class SysvFamilyVolume : public InodeVolumeBase {
public:
    SysvFamilyVolume(MemoryOps* memory, StringOps* strings, TimeSource* time, std::uint32_t inodeSize) noexcept
        : InodeVolumeBase(memory, strings, time), inodeSize_(inodeSize) {}

    std::uint32_t FreeBlockCount() noexcept override;
    std::uint32_t TotalBlockCount() noexcept override;
    std::uint32_t FreeInodeCount() noexcept override;
    std::uint32_t InodeCount() noexcept override { return inodeCount_; }
    // Inodes are numbered from 1 up to the count; 1 is never a file.
    bool IsValidInode(std::uint32_t n) noexcept override { return n >= RootInode() && n <= inodeCount_; }
    bool IsValidBlockRange(std::uint64_t first, std::uint64_t count) noexcept override;
    std::uint8_t* LabelField() noexcept override { return super_ + Vexl::sysv::kSbLabel; }
    std::uint32_t LabelLength() noexcept override { return Vexl::sysv::kLabelLength; }
    void SetUpdateTime(std::uint32_t unixTime) noexcept override;
    void MarkInUse() noexcept override;
    void MarkClean() noexcept override;
    bool FixedLayout() noexcept override { return true; }
    bool DirsStartWithDots() noexcept override { return true; }
    // Writes here only change bytes in place (label, times, modes, data inside existing blocks).
    bool MarksChanges() noexcept override { return false; }
    VexlStatus DropFileBlocks(InodeObject* inode, std::uint64_t first) noexcept override;
    VexlStatus InodeLocation(std::uint32_t n, std::uint64_t* block, std::uint32_t* offset) noexcept override;
    VexlStatus ReadSuperBlock() noexcept override;

protected:
    // The magic this class mounts, and the inode-list size field (2 or 4 bytes).
    virtual bool IsOwnMagic(std::uint32_t magic) noexcept = 0;
    virtual std::uint32_t InodeListSize() noexcept = 0;

    std::uint32_t Sb32(std::uint32_t at) const noexcept { return Vexl::LoadLe32(super_ + at); }

    std::uint32_t inodeSize_;
    std::uint32_t inodeListSize_ = 0;
    std::uint32_t inodeCount_ = 0;
    // The volume marks itself clean as 0x7C269D38 less its update time (the System V release 4 way)
    // rather than 0x7C269D38 alone; the mark follows the time.
    bool relativeState_ = false;
};
