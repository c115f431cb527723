// System V and EAFS volumes: 64-byte inodes with 3-byte block addresses, 16-byte directory entries
// whose long names (EAFS) run over a chain of entries.
#include "sysv.h"

using namespace Vexl::sysv;
using namespace Vexl::inode;
using Vexl::LoadLe16;
using Vexl::LoadLe32;

namespace {

// Works on the raw 64-byte copy that Load fills. Thirteen 3-byte addresses occupy bytes 12 to 50,
// and the size and times are little-endian words at fixed offsets around them.
class SysvInode : public SysvFamilyInode<kSysvInodeSize> {
public:
    using SysvFamilyInode::SysvFamilyInode;

    // Indexes 0 to 9 are direct blocks and 10 to 12 the indirect ones. Index 2 starts at byte 18,
    // and bytes 34 12 01 (hex) there give block 0x011234. A larger index gives 0, which the map
    // walk takes as no block.
    std::uint32_t GetBlock(std::uint32_t index) const noexcept override {
        if (index >= 13) return 0;
        const std::uint8_t* p = raw_ + 12 + 3 * index;
        return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
    }
    // Only the low 24 bits are stored, so block must be below 0x1000000. An index past 12 changes
    // nothing.
    void SetBlock(std::uint32_t index, std::uint32_t block) noexcept override {
        if (index >= 13) return;
        std::uint8_t* p = raw_ + 12 + 3 * index;
        p[0] = static_cast<std::uint8_t>(block);
        p[1] = static_cast<std::uint8_t>(block >> 8);
        p[2] = static_cast<std::uint8_t>(block >> 16);
    }
    // The size is a single 32-bit word, so there is no high half to point at.
    std::uint32_t* SizeHigh() noexcept override { return nullptr; }
    std::uint32_t* Size() noexcept override { return Field32(8); }
    std::uint32_t* AccessTime() noexcept override { return Field32(52); }
    std::uint32_t* ModifyTime() noexcept override { return Field32(56); }
    std::uint32_t* ChangeTime() noexcept override { return Field32(60); }
    bool InlineLink(std::uint8_t**, std::uint32_t*) noexcept override { return false; }
};
static_assert(kSysvInodeSize == 64, "a System V inode is 64 bytes");

// A 16-byte entry {inode (2), name (14, zero-padded)}; a longer name runs over a chain of entries whose
// inode is 0xFFFF but for the last, which holds the real one.
class SysvDirFormat : public FixedDirFormat {
public:
    // Rounds up to whole entries: 14 characters take 16 bytes, 15 take 32. An empty name still
    // takes one entry.
    std::uint32_t SizeForName(std::uint32_t n) const noexcept override {
        return n == 0 ? kSysvEntrySize : kSysvEntrySize * ((n + kSysvNameField - 1) / kSysvNameField);
    }
    std::uint32_t RecordLength() const noexcept override { return kSysvEntrySize * ChainLength(); }
    // A one-entry name points straight into the directory block and has no terminator when it
    // fills all 14 bytes, so use NameLength with it. A chained name is built in name_, which the
    // next chained name overwrites.
    const std::uint8_t* Name() const noexcept override {
        if (ChainLength() == 1) return entry_ + 2;
        Assemble();
        return name_;
    }
    // Stops at the first zero byte or at 256 characters. A 20-character name counts 14 in the
    // first entry and 6 in the second.
    std::uint32_t NameLength() const noexcept override {
        const std::uint32_t chain = ChainLength();
        std::uint32_t n = 0;
        for (std::uint32_t e = 0; e < chain; ++e) {
            const std::uint8_t* field = entry_ + e * kSysvEntrySize + 2;
            for (std::uint32_t i = 0; i < kSysvNameField; ++i, ++n) {
                if (field[i] == 0 || n == kMaxChainedName) return n;
            }
        }
        return n;
    }
    // A chain the block ends before its last entry holds no inode: it is free.
    std::uint32_t Inode() const noexcept override {
        const std::uint16_t n = LoadLe16(entry_ + (ChainLength() - 1) * kSysvEntrySize);
        return n == kChainInode ? 0 : n;
    }

    // True when the last entry in reach is still marked 0xFFFF and no further whole entry fits. In
    // a 1024-byte block, such an entry at 1008 qualifies, since 1008 + 32 passes the end.
    bool Continues() const noexcept override {
        if (end_ == nullptr) return false;
        const std::uint32_t chain = ChainLength();
        return entry_ + chain * kSysvEntrySize + kSysvEntrySize > end_ &&
               LoadLe16(entry_ + (chain - 1) * kSysvEntrySize) == kChainInode;
    }

private:
    // Entries in the chain that starts at the current one, held to the end of its block.
    std::uint32_t ChainLength() const noexcept {
        std::uint32_t n = 1;
        if (end_ == nullptr) return n;
        const std::uint8_t* e = entry_;
        // The following entry must lie wholly inside the block before the walk steps onto it.
        while (LoadLe16(e) == kChainInode && e + 2 * kSysvEntrySize <= end_) {
            e += kSysvEntrySize;
            ++n;
        }
        return n;
    }
    void Assemble() const noexcept {
        const std::uint32_t n = NameLength();
        for (std::uint32_t i = 0; i < n; ++i) {
            // Skips each entry's 2-byte inode: character 14 comes from byte 18, the start of the
            // second name field.
            name_[i] = entry_[(i / kSysvNameField) * kSysvEntrySize + 2 + i % kSysvNameField];
        }
        // NameLength stops at 256, so the terminator always fits in the 257-byte buffer.
        name_[n] = 0;
    }
    mutable std::uint8_t name_[kMaxChainedName + 1] = {};
};

class SysvVolume : public SysvFamilyVolume {
public:
    SysvVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept
        : SysvFamilyVolume(memory, strings, time, kSysvInodeSize) {}

    InodeObject* NewInodeObject() noexcept override { return new (memory_) SysvInode(this); }
    DirFormat* NewDirFormat() noexcept override { return new (memory_) SysvDirFormat(); }
    // Reads the loaded super block, where a free-list count of 0xFFFF marks EAFS.
    const char* FileSystemName() noexcept override {
        return LoadLe16(super_ + kSbFreeListCount) == 0xFFFF ? "EAFS" : "System V";
    }

protected:
    bool IsOwnMagic(std::uint32_t magic) noexcept override {
        return magic == kMagicSysv || magic == kMagicSysvAlt;
    }
    std::uint32_t InodeListSize() noexcept override { return LoadLe16(super_ + kSbInodeListSize); }
};

}  // namespace

FsVolume* CreateSysvVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept {
    return memory != nullptr ? new (memory) SysvVolume(memory, strings, time) : nullptr;
}
