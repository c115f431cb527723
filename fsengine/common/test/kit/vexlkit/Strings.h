// vexlkit: MinimalStrings, the wizard-like host. The plain string functions work as in
// vexlhost::FullStrings, but Convert, ConvertArchiveName, ConvertToArchiveName, NameCompare and
// NameCompareN answer VEXL_ERR_NOT_IMPLEMENTED, so the engine runs with reduced name matching.
#pragma once

#include <cstdint>

#include "vexl/Host.h"
#include "vexl/host/FullStrings.h"

namespace vexlkit {

class MinimalStrings : public vexlhost::FullStrings {
public:
    VexlStatus Convert(NameType, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*) noexcept override {
        return VEXL_ERR_NOT_IMPLEMENTED;
    }
    VexlStatus ConvertArchiveName(NameType, const void*, std::uint32_t, void*, std::uint32_t,
                                  std::uint32_t*) noexcept override {
        return VEXL_ERR_NOT_IMPLEMENTED;
    }
    VexlStatus ConvertToArchiveName(NameType, const void*, std::uint32_t, void*, std::uint32_t,
                                    std::uint32_t*) noexcept override {
        return VEXL_ERR_NOT_IMPLEMENTED;
    }
    VexlStatus NameCompare(NameType, const void*, const void*, std::uint32_t) noexcept override {
        return VEXL_ERR_NOT_IMPLEMENTED;
    }
    VexlStatus NameCompareN(NameType, const void*, const void*, std::uint32_t, std::uint32_t) noexcept override {
        return VEXL_ERR_NOT_IMPLEMENTED;
    }
};

}  // namespace vexlkit
