// The driver set of this build, put in mount order once.
#include "vexl/DriverList.h"

// DriverList.inc has a VEXL_DRIVER(<set>) line for each driver of the list whose library is built.
#define VEXL_DRIVER(set) extern const VexlDriverSet set;
#include "DriverList.inc"
#undef VEXL_DRIVER

namespace {

#define VEXL_DRIVER(set) &set,
const VexlDriverSet* const kDrivers[] = {
#include "DriverList.inc"
    nullptr,  // keeps the array non-empty in a build without drivers
};
#undef VEXL_DRIVER

// Type masks are single bits of 32: no build has more descriptions than that.
constexpr std::uint32_t kMaxDescriptions = 32;

// Built in place: the set and the table point into the object itself.
class SortedDrivers {
public:
    SortedDrivers() noexcept {
        std::uint32_t n = 0;
        for (const VexlDriverSet* driver : kDrivers) {
            if (driver == nullptr) continue;
            for (std::uint32_t i = 0; i < driver->count && n < kMaxDescriptions; ++i) {
                // Insertion keeps the list's order among equal places.
                const VexlDriverDescription& d = driver->descriptions[i];
                std::uint32_t at = n++;
                for (; at > 0 && descriptions_[at - 1].mountPlace > d.mountPlace; --at) {
                    descriptions_[at] = descriptions_[at - 1];
                }
                descriptions_[at] = d;
            }
        }
        for (std::uint32_t i = 0; i < n; ++i) entries_[i] = {descriptions_[i].typeMask, descriptions_[i].factory};
        set_ = {descriptions_, n};
        table_ = {entries_, n};
    }
    SortedDrivers(const SortedDrivers&) = delete;
    SortedDrivers& operator=(const SortedDrivers&) = delete;

    const VexlDriverSet* Set() const noexcept { return &set_; }
    const FsFactoryTable* Table() const noexcept { return &table_; }

private:
    VexlDriverDescription descriptions_[kMaxDescriptions] = {};
    FsFactoryEntry entries_[kMaxDescriptions] = {};
    VexlDriverSet set_{};
    FsFactoryTable table_{};
};

const SortedDrivers& Drivers() noexcept {
    static const SortedDrivers sorted;
    return sorted;
}

}  // namespace

const VexlDriverSet* VexlDefaultDrivers() noexcept { return Drivers().Set(); }

const FsFactoryTable* VexlDefaultFactoryTable() noexcept { return Drivers().Table(); }
