// HTFS volumes: 128-byte inodes with 32-bit block addresses and short link texts kept inline,
// directory entries of variable length.
#include "sysv.h"

using namespace Vexl::sysv;
using namespace Vexl::inode;
using Vexl::LoadLe16;
using Vexl::LoadLe32;
using Vexl::StoreLe32;

namespace {

// The room of the 13 block pointers, 4 bytes each.
constexpr std::uint32_t kInlineCapacity = 52;

class HtfsInode : public SysvFamilyInode<kHtfsInodeSize> {
public:
    using SysvFamilyInode::SysvFamilyInode;

    // Pointers occupy bytes 20 to 71 of the raw inode. An index past 12 reads as a hole here and
    // is ignored by SetBlock.
    std::uint32_t GetBlock(std::uint32_t index) const noexcept override {
        return index < 13 ? LoadLe32(raw_ + 20 + 4 * index) : 0;
    }
    void SetBlock(std::uint32_t index, std::uint32_t block) noexcept override {
        if (index < 13) StoreLe32(raw_ + 20 + 4 * index, block);
    }
    std::uint32_t* SizeHigh() noexcept override { return Field32(16); }
    std::uint32_t* Size() noexcept override { return Field32(12); }
    std::uint32_t* AccessTime() noexcept override { return Field32(76); }
    std::uint32_t* ModifyTime() noexcept override { return Field32(80); }
    std::uint32_t* ChangeTime() noexcept override { return Field32(84); }
    // Answers inline only for a link of at most 52 bytes whose high size word is 0; otherwise the
    // outputs stay untouched. The text pointer leads into the raw inode over the block pointers,
    // so for such a link GetBlock would return text as block numbers, and writing the text changes
    // the inode itself.
    bool InlineLink(std::uint8_t** text, std::uint32_t* capacity) noexcept override {
        if ((LoadLe16(raw_) & kTypeMask) != kTypeLink || LoadLe32(raw_ + 16) != 0 ||
            LoadLe32(raw_ + 12) > kInlineCapacity) {
            return false;
        }
        *text = raw_ + 20;
        *capacity = kInlineCapacity;
        return true;
    }
};
static_assert(kHtfsInodeSize == 128, "an HTFS inode is 128 bytes");

// {inode (4), 16-bit field, record length (2), name length (1), name}.
class HtfsDirFormat : public FixedDirFormat {
public:
    // Nine header bytes plus the name, rounded up to a multiple of 4: a 3-byte name takes 12, a
    // 4-byte name 16.
    std::uint32_t SizeForName(std::uint32_t n) const noexcept override { return (n + 12) & ~3u; }
    std::uint32_t RecordLength() const noexcept override { return LoadLe16(entry_ + 6); }
    // The getters read from the entry last given to SetEntry, which must come first. The name's
    // extent comes from the length byte before it, not from a terminator.
    const std::uint8_t* Name() const noexcept override { return entry_ + 9; }
    std::uint32_t NameLength() const noexcept override { return entry_[8]; }
    std::uint32_t Inode() const noexcept override { return LoadLe32(entry_); }
};

// Supplies the HTFS inode and entry layouts, the magic test and the inode list size to the shared
// SysvFamilyVolume code.
class HtfsVolume : public SysvFamilyVolume {
public:
    HtfsVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept
        : SysvFamilyVolume(memory, strings, time, kHtfsInodeSize) {}

    InodeObject* NewInodeObject() noexcept override { return new (memory_) HtfsInode(this); }
    DirFormat* NewDirFormat() noexcept override { return new (memory_) HtfsDirFormat(); }
    const char* FileSystemName() noexcept override { return "HTFS"; }

protected:
    bool IsOwnMagic(std::uint32_t magic) noexcept override { return magic == kMagicHtfs; }
    std::uint32_t InodeListSize() noexcept override { return Sb32(kSbInodeListSize); }
};

}  // namespace

// Without a memory provider there is nothing to allocate the volume from, so the answer is null
// and callers must test for it.
FsVolume* CreateHtfsVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept {
    return memory != nullptr ? new (memory) HtfsVolume(memory, strings, time) : nullptr;
}
