// Hives only read, and read bin by bin, are indexed as they are reached: a lookup reads the base
// block, the bins on its path and the value's, not a header in every page of the hive. Each bin is
// checked where it is found (its signature, its own offset, a size of whole sectors inside the hive,
// no sector of a bin indexed before, and cells that fill it exactly once it is read), and the hive's
// end at mount. A bin reached is found by searching back from the offset for its header; the bins
// after it in the same read by following the headers on from it, as a whole index does.
#include "reg.h"

using namespace Vexl::reg;

bool RegVolume::StartReaching() noexcept {
    const std::uint32_t length = LoadLe32(base_ + kBbLength);
    if (!binOfSector_.AllocateUnfilled(memory_, length / kSector)) return false;
    memory_->Fill(binOfSector_.data(), 0xFF, binOfSector_.bytes());  // kNone: no bin indexed there
    reaching_ = true;
    nextMiss_ = kNone;
    return true;
}

std::uint32_t RegVolume::Register(std::uint32_t offset, std::uint32_t size) const noexcept {
    std::uint32_t* map = binOfSector_.data();
    for (std::uint32_t s = offset / kSector; s < (offset + size) / kSector; ++s) {
        if (map[s] != kNone) return kNone;
    }
    if (binCount_ == bins_.size() && !bins_.Resize(memory_, binCount_ < 64 ? 64 : std::size_t{binCount_} * 2)) {
        return kNone;
    }
    bins_[binCount_] = RegBinInfo{offset, size, 0u, 0u, nullptr, 0u};
    for (std::uint32_t s = offset / kSector; s < (offset + size) / kSector; ++s) map[s] = binCount_;
    return binCount_++;
}

bool RegVolume::FindBinStart(std::uint32_t offset, const std::uint8_t* window, std::uint32_t from,
                             std::uint32_t* start, std::uint32_t* size) const noexcept {
    const std::uint32_t length = LoadLe32(base_ + kBbLength);
    Vexl::MemBuffer<std::uint8_t> earlier;
    const std::uint8_t* bytes = window;  // hive bytes from base on
    std::uint32_t base = from;
    std::uint32_t back = kPage;  // the next read back: most bins are a page or a few
    // The first header found that holds the offset is its bin's. A sector of a bin indexed, or a
    // sound header whose bin ends before the offset, ends the search: the offset's own is missing.
    for (std::uint32_t s = offset & ~(kSector - 1);; s -= kSector) {
        if (s < base) {
            if (earlier.empty() && !earlier.AllocateUnfilled(memory_, kIndexWindow)) return false;
            const std::uint32_t n = base < back ? base : back;
            if (back < kIndexWindow) back *= 2;
            base -= n;
            const std::uint64_t at = (std::uint64_t{kBaseBlockSize} + base) / kSector;
            if (device_->Read(&at, earlier.data(), n / kSector) != VEXL_SUCCESS) return false;
            bytes = earlier.data();
        }
        if (binOfSector_.data()[s / kSector] != kNone) return false;
        std::uint32_t n = 0;
        if (RegBinHeader(bytes + (s - base), s, length, &n)) {
            if (n <= offset - s) return false;
            *start = s;
            *size = n;
            return true;
        }
        if (s == 0) return false;
    }
}

RegBinInfo* RegVolume::Reach(std::uint32_t offset) const noexcept {
    const std::uint32_t length = LoadLe32(base_ + kBbLength);
    if (offset >= length) return nullptr;
    RegBinInfo* known = FindBin(offset);
    if (known != nullptr && known->data != nullptr) {
        Touch(*known);
        return known;
    }
    // One read from the known bin, else from the page holding the offset: the bin at least, and
    // as LoadBin reads, more ahead while misses follow one another in hive order.
    const std::uint32_t from = known != nullptr ? known->offset : offset & ~(kPage - 1);
    GrowAhead(from == nextMiss_);
    std::uint32_t bytes = (ahead_ < budget_ ? ahead_ : budget_) & ~(kSector - 1);
    const std::uint32_t least = known != nullptr ? known->size : kPage;
    if (bytes < least) bytes = least;
    if (bytes > kReadAhead) bytes = kReadAhead;  // a larger bin is read alone below
    if (bytes > length - from) bytes = length - from;
    if (run_.empty() && !run_.AllocateUnfilled(memory_, kReadAhead)) return nullptr;
    const std::uint64_t at = (std::uint64_t{kBaseBlockSize} + from) / kSector;
    if (device_->Read(&at, run_.data(), bytes / kSector) != VEXL_SUCCESS) return nullptr;
    const std::uint32_t end = from + bytes;
    std::uint32_t start = from;
    std::uint32_t size = known != nullptr ? known->size : 0;
    if (known == nullptr && !FindBinStart(offset, run_.data(), from, &start, &size)) return nullptr;
    if (start < from || size > end - start) {
        const std::uint32_t i = known != nullptr ? static_cast<std::uint32_t>(known - bins_.data()) : Register(start, size);
        if (i == kNone || ReadAlone(bins_[i]) != VEXL_SUCCESS) return nullptr;
        nextMiss_ = start + size;
        return &bins_[i];
    }
    // The bins from the first on, each header followed to the next, up to the end of the read.
    std::uint32_t target = kNone;
    std::uint32_t pos = start;
    while (pos < end) {
        const std::uint8_t* h = run_.data() + (pos - from);
        std::uint32_t n = 0;
        if (!RegBinHeader(h, pos, length, &n) || n > end - pos) break;
        std::uint32_t i = binOfSector_.data()[pos / kSector];
        if (i == kNone) {
            i = Register(pos, n);
            if (i == kNone) break;
        } else if (bins_[i].offset != pos || bins_[i].size != n) {
            break;
        }
        if (bins_[i].data == nullptr && !Keep(bins_[i], h)) break;
        if (offset >= pos && offset - pos < n) target = i;
        pos += n;
    }
    nextMiss_ = pos;
    if (target == kNone) return nullptr;
    Touch(bins_[target]);
    return &bins_[target];
}
