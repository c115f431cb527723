// The super block and inode list that System V / EAFS and HTFS share.
#include "sysv.h"

using namespace Vexl::sysv;
using Vexl::LoadLe16;
using Vexl::LoadLe32;
using Vexl::StoreLe32;

namespace {
constexpr char kModule[] = "inode\\sysvsuper";
}  // namespace

namespace Vexl::sysv {

// Types 1 to 3 are used as they are, while 16 to 48 count by their upper four bits, so 48 becomes
// 3 and gives 512 << 2 = 2048 bytes. Anything else gives 0, which ReadSuperBlock takes as a volume
// it does not know.
std::uint32_t BlockSizeOfType(std::uint32_t type) noexcept {
    std::uint32_t t = 0;
    if (type >= 1 && type <= 3) {
        t = type;
    } else if (type >= 16 && type <= 48) {
        t = type >> 4;
    }
    return t == 0 ? 0 : 512u << (t - 1);
}

}  // namespace Vexl::sysv

std::uint32_t SysvFamilyVolume::FreeBlockCount() noexcept { return Sb32(kSbFreeBlocks); }
std::uint32_t SysvFamilyVolume::TotalBlockCount() noexcept { return Sb32(kSbTotalBlocks); }
std::uint32_t SysvFamilyVolume::FreeInodeCount() noexcept { return LoadLe16(super_ + kSbFreeInodes); }

bool SysvFamilyVolume::IsValidBlockRange(std::uint64_t first, std::uint64_t count) noexcept {
    // The last test catches a sum that wraps past 64 bits, which would otherwise slip under the
    // total. Blocks below inodeListSize_ hold the boot, super and inode blocks and are never valid
    // here.
    return first >= inodeListSize_ && first + count <= TotalBlockCount() && first + count >= first;
}

void SysvFamilyVolume::SetUpdateTime(std::uint32_t unixTime) noexcept {
    // A relative state word is derived from the time, so it must be compared with the old time
    // before that is overwritten. An in-use mark does not match and stays.
    if (relativeState_ && Sb32(kSbState) == kStateClean - Sb32(kSbTime)) {
        StoreLe32(super_ + kSbState, kStateClean - unixTime);
    }
    StoreLe32(super_ + kSbTime, unixTime);
}

void SysvFamilyVolume::MarkInUse() noexcept { StoreLe32(super_ + kSbState, kStateInUse); }

void SysvFamilyVolume::MarkClean() noexcept {
    StoreLe32(super_ + kSbState, relativeState_ ? kStateClean - Sb32(kSbTime) : kStateClean);
}

VexlStatus SysvFamilyVolume::ReadSuperBlock() noexcept {
    const std::uint32_t sector = device_->GetSectorSize();
    device_->SetBlockSize(sizeof super_);
    const std::uint64_t block = 0;
    VexlStatus st = device_->Read(&block, super_, 1);
    if (st != VEXL_SUCCESS) return st;
    if (!IsOwnMagic(Sb32(kSbMagic))) return VEXL_ERR_UNRECOGNIZED_FS;
    const std::uint32_t b = BlockSizeOfType(Sb32(kSbType));
    if (b == 0) return VEXL_ERR_UNRECOGNIZED_FS;
    const std::uint32_t list = InodeListSize();
    const std::uint32_t total = Sb32(kSbTotalBlocks);
    // Inodes start at block 2, so a list of 2 or less holds none and would make list - 2 below
    // zero or empty.
    if (list <= 2 || list >= total) return VEXL_ERR_UNRECOGNIZED_FS;
    // Blocks smaller than the device's sectors cannot be read one by one.
    if (sector > b) return VEXL_ERR_UNRECOGNIZED_FS;
    const std::uint64_t count = std::uint64_t{b / inodeSize_} * (list - 2);
    inodeListSize_ = list;
    inodeCount_ = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(count);
    superPosition_ = 0;
    device_->SetBlockSize(b);
    const std::uint32_t state = Sb32(kSbState);
    // The subtraction wraps at 32 bits. A plain clean word wins over the relative form, and a word
    // matching neither means the volume was not clean.
    relativeState_ = state != kStateClean && state == kStateClean - Sb32(kSbTime);
    notCleanAtMount_ = state != kStateClean && !relativeState_;
    return VEXL_SUCCESS;
}

VexlStatus SysvFamilyVolume::InodeLocation(std::uint32_t n, std::uint64_t* block, std::uint32_t* offset) noexcept {
    // Inode numbers start at 1. With 16 inodes to a block, number 17 lies in block 3 at offset 0.
    if (n == 0 || n > inodeCount_) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const std::uint32_t perBlock = BlockSize() / inodeSize_;
    *block = 2 + std::uint64_t{n - 1} / perBlock;
    *offset = ((n - 1) % perBlock) * inodeSize_;
    return VEXL_SUCCESS;
}

VexlStatus SysvFamilyVolume::DropFileBlocks(InodeObject* inode, std::uint64_t first) noexcept {
    // The blocks stay the file's (nothing can be freed here); zeroed, they read as the zeros a
    // later growth of the size promises.
    const std::uint64_t size = inode->FullSize();
    const std::uint32_t b = BlockSize();
    const std::uint64_t blocks = (size + b - 1) / b;
    // A file holds at most every block of the volume; a map that claims more is damaged.
    std::uint64_t budget = TotalBlockCount();
    for (std::uint64_t f = first; f < blocks;) {
        std::uint64_t dev = 0, run = 0;
        VexlStatus st = MapBlock(inode, f, &dev, &run);
        if (st != VEXL_SUCCESS) return st;
        // A run of 0 would keep the loop on the same block for ever.
        if (run == 0) run = 1;
        if (run > blocks - f) run = blocks - f;
        if (dev != 0) {
            // The budget starts from a 32-bit total, so a run that passes also fits the cast
            // below.
            if (run > budget) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            budget -= run;
            st = ZeroBlocks(dev, static_cast<std::uint32_t>(run));
            if (st != VEXL_SUCCESS) return st;
        }
        f += run;
    }
    return VEXL_SUCCESS;
}
