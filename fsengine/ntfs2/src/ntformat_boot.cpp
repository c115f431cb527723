// The boot code the NTFS formatter places: the one spot in the driver that reaches the boot-code
// library, so every byte of $Boot comes from there.
#include <cstring>

#include "internal.h"
#include "NtFormat.h"

#if __has_include("vexl/BootCode.h")
#include "vexl/BootCode.h"
#define NTFS_HAVE_BOOTCODE 1
#else
#define NTFS_HAVE_BOOTCODE 0
#endif

namespace Vexl {

namespace {
constexpr std::uint32_t kBootCodeOffset = 0x54;
constexpr std::uint32_t kBootCodeSize = 428;
constexpr std::uint32_t kTailSize = 59;
constexpr std::uint32_t kBootFileMinimum = 8192;
}  // namespace

void NtfsCopyBootCode(std::uint8_t* image, std::uint32_t variant) noexcept {
#if NTFS_HAVE_BOOTCODE
    const auto code = bootcode::NtfsBootCode(variant);
    std::memcpy(image + kBootCodeOffset, code.data(), code.size());
    static_assert(bootcode::kNtfsBootCodeOffset == kBootCodeOffset);
    static_assert(bootcode::kNtfsBootCode5.size() == kBootCodeSize);
#else
    // Built without the boot-code library: a volume that is sound but does not boot.
    (void)variant;
    std::memset(image + kBootCodeOffset, 0, kBootCodeSize);
#endif
    image[0x1FE] = 0x55;
    image[0x1FF] = 0xAA;
}

std::uint32_t NtfsBuildBootFile(std::uint8_t* buffer, const std::uint8_t* image, std::uint32_t clusterShift,
                                std::uint32_t variant) noexcept {
    const std::uint32_t cluster = 1u << clusterShift;
    const std::uint32_t size = cluster * ((kBootFileMinimum + cluster - 1) / cluster);
    if (buffer == nullptr) return size;
    std::memset(buffer, 0, size);
    std::memcpy(buffer, image, 512);
#if NTFS_HAVE_BOOTCODE
    const auto loader = bootcode::NtfsLoader(variant);
    std::memcpy(buffer + bootcode::kNtfsLoaderOffset, loader.data(), loader.size());
    if (size - kTailSize >= bootcode::kNtfsLoaderOffset + loader.size())
        std::memcpy(buffer + size - kTailSize, bootcode::kNtfsBootTail.data(), kTailSize);
#else
    (void)variant;
#endif
    return size;
}

}  // namespace Vexl
