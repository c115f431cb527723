// Helpers shared by the NTFS sources.
#pragma once

#include <cstring>

#include "Ntfs.h"

#if __has_include("vexl/driver/Bitmap.h")
#include "vexl/driver/Bitmap.h"
#define NTFS_HAVE_BITMAP 1
#else
#define NTFS_HAVE_BITMAP 0
#endif

namespace Vexl {

// Attribute and record names are UTF-16 in on-disk byte order; these read them unit by unit.
inline char16_t NameUnit(const void* name, std::uint32_t i) noexcept {
    return static_cast<char16_t>(LoadLe16(static_cast<const std::uint8_t*>(name) + 2 * i));
}

int NtfsNameCompare(const void* a, std::uint32_t la, const void* b, std::uint32_t lb, bool exact) noexcept;

inline std::uint64_t RoundUp(std::uint64_t v, std::uint64_t unit) noexcept { return (v + unit - 1) / unit * unit; }
inline std::uint32_t Log2(std::uint32_t v) noexcept {
    std::uint32_t s = 0;
    while ((1u << s) < v) ++s;
    return s;
}

}  // namespace Vexl
