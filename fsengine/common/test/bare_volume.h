// A volume with nothing behind it, for tests of the object model's own code.
#pragma once

#include "vexl/driver/FsObject.h"

namespace vexltest {

class BareVolume : public FsVolume {
public:
    using FsVolume::FsVolume;
    VexlStatus Init(Vexl::CRWBlock*, std::uint32_t) noexcept override { return VEXL_SUCCESS; }
    VexlStatus OpenRoot() noexcept override { return VEXL_SUCCESS; }
    VexlStatus GetVolumeInfo(std::uint64_t*, std::uint64_t*, std::uint32_t*, void*, NameType, void*, std::uint32_t,
                             std::uint32_t*, std::uint32_t*) noexcept override {
        return VEXL_SUCCESS;
    }
};

}  // namespace vexltest
