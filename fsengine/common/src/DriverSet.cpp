// Lookups in a set of driver descriptions.
#include "vexl/driver/DriverDescription.h"

// Scans the set in order and needs typeMask to equal type exactly; a null set or no match gives
// null.
const VexlDriverDescription* VexlFindDriver(const VexlDriverSet* set, std::uint32_t type) noexcept {
    if (set == nullptr || set->descriptions == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < set->count; ++i) {
        if (set->descriptions[i].typeMask == type) return &set->descriptions[i];
    }
    return nullptr;
}
