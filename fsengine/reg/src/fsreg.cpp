// The hive volume: base-block check, the bins held in memory, cell lookup, volume information,
// control codes and the name rules that keys and values share.
#include <algorithm>
#include <cstring>

#include "reg.h"

#include "vexl/driver/Names.h"

using namespace Vexl::reg;

namespace {
constexpr char kModule[] = "reg\\fsreg";

// Measured on real hives (bench/reg_read): a walk of every key and value costs the same either
// way up to a few MiB and about 5% more bin by bin above (with the budget below), while a mount
// and one lookup is as fast at 1 MiB and 1.4 to 4 times faster bin by bin from 2 MiB on, and
// memory stays bounded (a SOFTWARE hive can be hundreds of MiB). Small hives are read whole.
// The budget: a listing of 100,000 values (a 3.5 MiB hive) ran 1.4 times faster with 1 MiB than
// with 4 MiB, as bins dropped give their memory, pages already mapped, to the bins read next, and
// the walks of the real hives by vexltool ls -R took no longer.
constexpr std::uint32_t kWholeLimit = 1u << 20;
constexpr std::uint32_t kCacheBudget = 1u << 20;

std::uint32_t gWholeLimit = kWholeLimit;
std::uint32_t gCacheBudget = kCacheBudget;
}  // namespace

void RegSetCacheLimits(std::uint32_t wholeLimit, std::uint32_t cacheBudget) noexcept {
    gWholeLimit = wholeLimit;
    gCacheBudget = cacheBudget;
}

RegCacheLimitsScope::RegCacheLimitsScope(std::uint32_t wholeLimit, std::uint32_t cacheBudget) noexcept
    : wholeLimit_(gWholeLimit), cacheBudget_(gCacheBudget) {
    RegSetCacheLimits(wholeLimit, cacheBudget);
}

RegCacheLimitsScope::~RegCacheLimitsScope() { RegSetCacheLimits(wholeLimit_, cacheBudget_); }

namespace Vexl::reg {

std::uint32_t RegBaseBlockChecksum(const std::uint8_t* block) noexcept {
    std::uint32_t x = 0;
    for (std::uint32_t i = 0; i < kBbChecksum; i += 4) x ^= LoadLe32(block + i);
    if (x == 0) return 1;
    if (x == 0xFFFFFFFFu) return 0xFFFFFFFEu;
    return x;
}

bool RegBinHeader(const std::uint8_t* h, std::uint32_t pos, std::uint32_t length, std::uint32_t* size) noexcept {
    if (pos >= length || length - pos < kBinHeader || h[0] != 'h' || h[1] != 'b' || h[2] != 'i' || h[3] != 'n' ||
        LoadLe32(h + 4) != pos) {
        return false;
    }
    *size = LoadLe32(h + 8);
    return *size != 0 && *size % kSector == 0 && *size <= length - pos;
}

namespace {

std::uint32_t CharAt(const void* name, bool wide, std::uint32_t i) noexcept {
    if (wide) return LoadLe16(static_cast<const std::uint8_t*>(name) + 2 * i);
    return static_cast<const std::uint8_t*>(name)[i];
}

// Nearly every name is ASCII: its upper case needs no table.
int Upcase(std::uint32_t c) noexcept {
    if (c < 0x80) return c >= 'a' && c <= 'z' ? static_cast<int>(c - 32) : static_cast<int>(c);
    return UnicodeUpcaseChar(static_cast<std::uint16_t>(c));
}

}  // namespace

int RegCompareNames(const void* name1, bool wide1, std::uint32_t len1, const void* name2, bool wide2,
                    std::uint32_t len2) noexcept {
    if (wide2) len2 /= 2;
    const std::uint32_t n = len1 < len2 ? len1 : len2;
    for (std::uint32_t i = 0; i < n; ++i) {
        int a = Upcase(CharAt(name1, wide1, i));
        const int b = Upcase(CharAt(name2, wide2, i));
        // The shown form of '/' sorts and matches as '/' unless the stored name holds it too.
        if (a == kShownSlash && b != kShownSlash) a = '/';
        if (a != b) return a - b;
    }
    return static_cast<int>(len1) - static_cast<int>(len2);
}

std::uint32_t RegNameHash(const void* name, bool wide, std::uint32_t length) noexcept {
    std::uint32_t h = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        h = h * 37 + static_cast<std::uint32_t>(Upcase(CharAt(name, wide, i)));
    }
    return h;
}

bool RegIsDefaultName(const void* name, bool wide, std::uint32_t length) noexcept {
    static const char kDefault[] = "(default)";
    if (length != 9) return false;
    for (std::uint32_t i = 0; i < 9; ++i) {
        if (CharAt(name, wide, i) != static_cast<std::uint8_t>(kDefault[i])) return false;
    }
    return true;
}

bool RegName::ShownNarrow() const noexcept {
    if (!compressed) return false;
    for (std::uint32_t i = 0; i < byteLength; ++i) {
        if (bytes[i] >= 0x80 || bytes[i] == '/') return false;
    }
    return true;
}

void RegArgName::Take(StringOps* strings, NameType* type, const void** name, std::uint32_t* length) noexcept {
    if (*type != VEXL_NAME_8BIT || *name == nullptr) return;
    const std::uint32_t units = NameUnits(*type, *name, *length);
    bool ascii = true;
    for (std::uint32_t i = 0; i < units && ascii; ++i) ascii = static_cast<const std::uint8_t*>(*name)[i] < 0x80;
    if (ascii || strings == nullptr || units > 4 * VEXL_MAX_LONG_NAME) return;
    std::uint32_t out = 0;
    if (strings->Convert(VEXL_NAME_8BIT, *name, units, wide_, VEXL_MAX_LONG_NAME, &out) != VEXL_SUCCESS ||
        out > VEXL_MAX_LONG_NAME) {
        return;
    }
    wide_[out] = 0;
    *type = VEXL_NAME_UTF16;
    *name = wide_;
    *length = out;
}

}  // namespace Vexl::reg

FsVolume* CreateRegVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept {
    return memory != nullptr ? new (memory) RegVolume(memory, strings, time) : nullptr;
}

RegVolume::~RegVolume() {
    CloseRoot();
    Flush();  // nothing to report to from here: Unmount flushes first and answers
    for (std::uint32_t i = 0; i < binCount_; ++i) DropBin(bins_[i]);
    while (spareCount_ != 0) memory_->Free(spares_[--spareCount_].data);
    hive_.Reset();
    run_.Reset();
    bins_.Reset();
    binOfSector_.Reset();
}

RegVolume::Operation::Operation(const RegVolume* volume) noexcept : volume_(const_cast<RegVolume*>(volume)) {
    if (volume_->depth_++ == 0) ++volume_->clock_;
}

RegVolume::Operation::~Operation() {
    if (--volume_->depth_ == 0) volume_->Trim();
}

std::uint32_t RegVolume::CachedBins() const noexcept {
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < binCount_; ++i) n += whole_ || bins_[i].data != nullptr ? 1 : 0;
    return n;
}

// Once the cache holds more than its budget, unchanged bins leave it, those used longest ago first,
// down to three quarters of the budget (a sort of the cached bins a batch, not at every step); the
// bins the operation just ended reached stay. A walk over a whole hive reaches a key's bins again
// while it lists the keys below (a 15 MiB SYSTEM hive: 36 MiB read when every bin but the last
// operation's left, 17 MiB this way).
void RegVolume::Trim() noexcept {
    if (whole_ || cachedBytes_ <= budget_) return;
    auto mayLeave = [this](const RegBinInfo& b) { return b.data != nullptr && !b.dirty && b.lastUse != clock_; };
    if (trimOrder_.size() < binCount_ && !trimOrder_.Allocate(memory_, binCount_ + binCount_ / 4)) {
        // Without room to order them, every bin the operation did not reach leaves.
        for (std::uint32_t i = 0; i < binCount_; ++i) {
            if (mayLeave(bins_[i])) DropBin(bins_[i]);
        }
        return;
    }
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < binCount_; ++i) {
        if (mayLeave(bins_[i])) trimOrder_[n++] = std::uint64_t{bins_[i].lastUse} << 32 | i;
    }
    std::sort(trimOrder_.data(), trimOrder_.data() + n);
    const std::uint64_t target = budget_ - budget_ / 4;
    for (std::uint32_t k = 0; k < n && cachedBytes_ > target; ++k)
        DropBin(bins_[static_cast<std::uint32_t>(trimOrder_[k])]);
}

void RegVolume::DropBin(RegBinInfo& bin) const noexcept {
    if (bin.data == nullptr) return;
    GiveBack(bin.data, bin.size);
    bin.data = nullptr;
    cachedBytes_ -= bin.size;
}

std::uint8_t* RegVolume::BinBuffer(std::uint32_t size) const noexcept {
    for (std::uint32_t i = spareCount_; i-- > 0;) {
        if (spares_[i].size != size) continue;
        std::uint8_t* data = spares_[i].data;
        spares_[i] = spares_[--spareCount_];
        return data;
    }
    return static_cast<std::uint8_t*>(memory_->Alloc(size));
}

void RegVolume::GiveBack(std::uint8_t* data, std::uint32_t size) const noexcept {
    if (spareCount_ == kSpares) {
        memory_->Free(spares_[0].data);
        spares_[0] = spares_[--spareCount_];
    }
    spares_[spareCount_++] = Spare{size, data};
}

namespace {

// True when the cells of a bin fill it exactly from its header on.
bool CellsFill(const std::uint8_t* bin, std::uint32_t size) noexcept {
    for (std::uint32_t cell = kBinHeader; cell < size;) {
        if (size - cell < 4) return false;
        const std::int32_t s = static_cast<std::int32_t>(LoadLe32(bin + cell));
        const std::uint32_t mag = s < 0 ? 0u - static_cast<std::uint32_t>(s) : static_cast<std::uint32_t>(s);
        if (s == 0 || mag < 4 || mag > size - cell) return false;
        cell += mag;
    }
    return true;
}

// A bin read from the device checked against the index it was found by: one that changed under us
// is damage.
bool BinHeaderMatches(const std::uint8_t* data, const RegBinInfo& bin) noexcept {
    return data[0] == 'h' && data[1] == 'b' && data[2] == 'i' && data[3] == 'n' && LoadLe32(data + 4) == bin.offset &&
           LoadLe32(data + 8) == bin.size;
}

}  // namespace

VexlStatus RegVolume::LoadBin(RegBinInfo& bin) const noexcept {
    if (whole_ || bin.data != nullptr) {
        Touch(bin);
        return VEXL_SUCCESS;
    }
    // Only writes come here with a bin at hand, and a hive indexed as reached is never written.
    if (reaching_) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    // Misses in hive order (a walk over cells written one after another) bring the bins after them
    // in one request, growing runs of up to kReadAhead bytes and no more than the budget (the bins
    // used longest ago leave when the operation ends, to make room); a miss elsewhere reads its bin
    // alone, so that a lookup reads no more than it did.
    const auto first = static_cast<std::uint32_t>(&bin - bins_.data());
    GrowAhead(first == nextMiss_);
    std::uint32_t end = first + 1;
    std::uint64_t bytes = bin.size;
    while (end < binCount_ && bins_[end].data == nullptr &&
           bins_[end].offset == bins_[end - 1].offset + bins_[end - 1].size && bytes + bins_[end].size <= ahead_ &&
           bytes + bins_[end].size <= budget_) {
        bytes += bins_[end].size;
        ++end;
    }
    nextMiss_ = end;
    // The run lands in one buffer kept for the next (fresh memory costs a fault a page).
    if (end > first + 1 && run_.empty() && !run_.Allocate(memory_, kReadAhead)) end = first + 1;
    if (end == first + 1) return ReadAlone(bin);
    const std::uint64_t at = (std::uint64_t{kBaseBlockSize} + bin.offset) / kSector;
    VexlStatus st = device_->Read(&at, run_.data(), static_cast<std::uint32_t>(bytes / kSector));
    if (st == VEXL_SUCCESS && !BinHeaderMatches(run_.data(), bin)) st = VEXL_ERR_CORRUPT;
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    // Each bin of the run in a buffer of its own, as the cache keeps and drops them; a bin after the
    // first that does not check out is left to be read alone when reached.
    std::uint64_t from = 0;
    for (std::uint32_t i = first; i < end; from += bins_[i].size, ++i) {
        RegBinInfo& b = bins_[i];
        if (!BinHeaderMatches(run_.data() + from, b)) continue;
        if (!Keep(b, run_.data() + from)) {
            if (i == first) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
            break;
        }
    }
    Touch(bin);
    return VEXL_SUCCESS;
}

VexlStatus RegVolume::ReadAlone(RegBinInfo& bin) const noexcept {
    std::uint8_t* data = BinBuffer(bin.size);
    if (data == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    const std::uint64_t at = (std::uint64_t{kBaseBlockSize} + bin.offset) / kSector;
    VexlStatus st = device_->Read(&at, data, bin.size / kSector);
    if (st == VEXL_SUCCESS && !BinHeaderMatches(data, bin)) st = VEXL_ERR_CORRUPT;
    if (st != VEXL_SUCCESS) {
        GiveBack(data, bin.size);
        return VEXL_FAIL(kModule, st);
    }
    bin.data = data;
    bin.cellsOk = CellsFill(data, bin.size) ? 1u : 0u;
    cachedBytes_ += bin.size;
    Touch(bin);
    return VEXL_SUCCESS;
}

void RegVolume::GrowAhead(bool inOrder) const noexcept {
    ahead_ = inOrder ? (ahead_ == 0 ? kFirstAhead : (ahead_ < kReadAhead / 2 ? ahead_ * 2 : kReadAhead)) : 0;
}

bool RegVolume::Keep(RegBinInfo& bin, const std::uint8_t* bytes) const noexcept {
    std::uint8_t* own = BinBuffer(bin.size);
    if (own == nullptr) return false;
    memory_->Copy(own, bytes, bin.size);
    bin.data = own;
    bin.cellsOk = CellsFill(own, bin.size) ? 1u : 0u;
    cachedBytes_ += bin.size;
    Touch(bin);
    return true;
}

std::uint8_t* RegVolume::At(std::uint32_t offset) const noexcept {
    if (whole_) return const_cast<std::uint8_t*>(hive_.data()) + offset;
    const RegBinInfo* b = FindBin(offset);
    return b->data + (offset - b->offset);
}

bool RegVolume::ReadOnly() const noexcept { return readOnly_ || device_ == nullptr || device_->IsReadOnly(); }

VexlStatus RegVolume::Init(Vexl::CRWBlock* device, std::uint32_t options) noexcept {
    if (device == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    device_ = device;
    options_ = options;
    device->SetBlockSize(kSector);
    const std::uint64_t zero = 0;
    VexlStatus st = device->Read(&zero, base_, 1);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    const std::uint8_t* b = base_;
    if (b[0] != 'r' || b[1] != 'e' || b[2] != 'g' || b[3] != 'f' || LoadLe32(b + kBbType) != 0 ||
        LoadLe32(b + kBbFormat) != 1 || RegBaseBlockChecksum(b) != LoadLe32(b + kBbChecksum) || LoadLe32(b + kBbMajor) != 1 ||
        LoadLe32(b + kBbMinor) < 3) {
        return VEXL_FAIL(kModule, VEXL_ERR_UNRECOGNIZED_FS);
    }
    // Sequence numbers that differ mark a hive left in use (or a write cut short): its log files
    // hold what the hive lacks, and they are not applied here, so it is only read.
    readOnly_ = LoadLe32(b + kBbMinor) > 5 || LoadLe32(b + kBbSeq1) != LoadLe32(b + kBbSeq2);
    st = LoadBins();
    if (st != VEXL_SUCCESS) return st;
    if (!reaching_) IndexPages();
    mounted_ = true;
    Operation op(this);
    std::uint32_t size = 0;
    if (SignedCellAt(LoadLe32(b + kBbRoot), "nk", kNkName, &size) == nullptr) {
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    // A hive indexed as reached has its end checked as well: bins that stop short of the length the
    // base block gives are refused at mount, as when every bin is indexed.
    if (reaching_ && BinFor(LoadLe32(b + kBbLength) - 1) == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    return VEXL_SUCCESS;
}

// Reads every bin into memory and checks the headers in a row from offset 0; a bin whose cells do
// not fill it exactly stays readable as a region but yields no cells.
VexlStatus RegVolume::LoadBins() noexcept {
    const std::uint32_t length = LoadLe32(base_ + kBbLength);
    if (length == 0 || length % kSector != 0) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const std::uint64_t sectors = device_->GetSizeInBlocks();
    if (sectors < kBaseBlockSize / kSector + std::uint64_t{length} / kSector) {
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    budget_ = gCacheBudget;
    whole_ = length <= gWholeLimit;
    if (!whole_) return ReadOnly() && StartReaching() ? VEXL_SUCCESS : IndexBins();
    if (!hive_.Allocate(memory_, length)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    const std::uint64_t first = kBaseBlockSize / kSector;
    // Large hives go in slices so that one request stays modest.
    const std::uint32_t slice = 2048;  // sectors
    for (std::uint32_t done = 0; done < length / kSector;) {
        const std::uint32_t n = length / kSector - done < slice ? length / kSector - done : slice;
        const std::uint64_t at = first + done;
        VexlStatus st = device_->Read(&at, hive_.data() + std::size_t{done} * kSector, n);
        if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
        done += n;
    }
    // Count, then record the bins.
    for (int pass = 0; pass < 2; ++pass) {
        std::uint32_t count = 0;
        for (std::uint32_t pos = 0; pos < length;) {
            const std::uint8_t* h = hive_.data() + pos;
            std::uint32_t size = 0;
            if (!RegBinHeader(h, pos, length, &size)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            if (pass == 1) bins_[count] = RegBinInfo{pos, size, CellsFill(h, size) ? 1u : 0u, 0u, nullptr, 0u};
            ++count;
            pos += size;
        }
        if (pass == 0) {
            if (!bins_.Allocate(memory_, count)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
            binCount_ = count;
        }
    }
    return VEXL_SUCCESS;
}

// The bin headers of a hive read bin by bin, checked in a row from offset 0 as a whole read checks
// them, read a window at a time; the bins themselves are read when reached.
VexlStatus RegVolume::IndexBins() noexcept {
    const std::uint32_t length = LoadLe32(base_ + kBbLength);
    Vexl::MemBuffer<std::uint8_t> window;
    if (!window.Allocate(memory_, kIndexWindow)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    std::uint32_t from = 0, held = 0;  // the window holds hive bytes [from, from + held)
    std::uint32_t capacity = 0;
    for (std::uint32_t pos = 0; pos < length;) {
        if (pos < from || pos - from + kBinHeader > held) {
            from = pos;
            held = length - pos < kIndexWindow ? length - pos : kIndexWindow;
            const std::uint64_t at = (std::uint64_t{kBaseBlockSize} + from) / kSector;
            VexlStatus st = device_->Read(&at, window.data(), held / kSector);
            if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
        }
        std::uint32_t size = 0;
        if (!RegBinHeader(window.data() + (pos - from), pos, length, &size)) {
            return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        }
        if (binCount_ == capacity) {
            capacity = capacity < 64 ? 64 : capacity * 2;
            if (!bins_.Resize(memory_, capacity)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
        }
        bins_[binCount_++] = RegBinInfo{pos, size, 0u, 0u, nullptr, 0u};
        pos += size;
    }
    return VEXL_SUCCESS;
}

// Which bin holds each sector of the hive as mounted: a hint FindBin checks, so bins added or cut
// off later only fall back to the search. Without memory for it every lookup searches.
void RegVolume::IndexPages() noexcept {
    const std::uint32_t length = LoadLe32(base_ + kBbLength);
    if (!binOfSector_.Allocate(memory_, length / kSector)) return;
    for (std::uint32_t i = 0; i < binCount_; ++i) {
        const RegBinInfo& b = bins_.data()[i];
        for (std::uint32_t s = b.offset / kSector; s < (b.offset + b.size) / kSector && s < length / kSector; ++s) {
            binOfSector_.data()[s] = i;
        }
    }
}

RegBinInfo* RegVolume::FindBin(std::uint32_t offset) const noexcept {
    // Cells reached one after another mostly share a bin.
    if (lastBin_ < binCount_ && offset - bins_[lastBin_].offset < bins_[lastBin_].size) return &bins_[lastBin_];
    if (offset / kSector < binOfSector_.size()) {
        const std::uint32_t i = binOfSector_.data()[offset / kSector];
        if (i < binCount_ && offset - bins_.data()[i].offset < bins_.data()[i].size) {
            lastBin_ = i;
            return &bins_.data()[i];
        }
    }
    if (reaching_) return nullptr;  // every bin indexed is in the map
    std::uint32_t lo = 0, hi = binCount_;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        RegBinInfo& b = bins_.data()[mid];
        if (offset < b.offset) {
            hi = mid;
        } else if (offset - b.offset >= b.size) {
            lo = mid + 1;
        } else {
            lastBin_ = mid;
            return &b;
        }
    }
    return nullptr;
}

RegBinInfo* RegVolume::BinFor(std::uint32_t offset) const noexcept {
    RegBinInfo* b = FindBin(offset);
    // Reaching a bin may index others, moving the index: the bin is answered from there.
    if (reaching_ && (b == nullptr || b->data == nullptr)) return Reach(offset);
    if (b == nullptr || LoadBin(*b) != VEXL_SUCCESS) return nullptr;
    return b;
}

const std::uint8_t* RegVolume::CellAt(std::uint32_t offset, std::uint32_t* size) const noexcept {
    const RegBinInfo* bin = BinFor(offset);
    if (bin == nullptr || !bin->cellsOk) return nullptr;
    const std::uint32_t end = bin->offset + bin->size;
    if (offset - bin->offset < kBinHeader || end - offset < 4) return nullptr;
    const std::uint8_t* cell = At(offset);
    const std::int32_t s = static_cast<std::int32_t>(LoadLe32(cell));
    if (s >= 0) return nullptr;
    const std::uint32_t mag = 0u - static_cast<std::uint32_t>(s);
    if (mag < 4 || mag > end - offset) return nullptr;
    if (size != nullptr) *size = mag;
    return cell;
}

const std::uint8_t* RegVolume::SignedCellAt(std::uint32_t offset, const char* signature, std::uint32_t min,
                                            std::uint32_t* size) const noexcept {
    std::uint32_t mag = 0;
    const std::uint8_t* c = CellAt(offset, &mag);
    if (c == nullptr || mag < 6 || mag < min || c[4] != static_cast<std::uint8_t>(signature[0]) ||
        c[5] != static_cast<std::uint8_t>(signature[1])) {
        return nullptr;
    }
    if (size != nullptr) *size = mag;
    return c;
}

VexlStatus RegVolume::OpenRoot() noexcept {
    Operation op(this);
    CloseRoot();
    if (!mounted_) return VEXL_FAIL(kModule, VEXL_ERR_NOT_INITIALIZED);
    const std::uint32_t root = LoadLe32(base_ + kBbRoot);
    if (SignedCellAt(root, "nk", kNkName, nullptr) == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    FsOwner<RegKeyDir> dir(new (memory_) RegKeyDir(this));
    if (!dir) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    VexlStatus st = dir->OpenKey(nullptr, root);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    SetRoot(dir.release());
    return VEXL_SUCCESS;
}

namespace {

// The 32-character file name of the base block, up to its first zero, as aligned UTF-16.
std::uint32_t FileName(const std::uint8_t* base, char16_t* out) noexcept {
    std::uint32_t n = 0;
    while (n < 32) {
        const char16_t c = static_cast<char16_t>(LoadLe16(base + kBbFileName + 2 * n));
        if (c == 0) break;
        out[n++] = c;
    }
    out[n] = 0;
    return n;
}

}  // namespace

VexlStatus RegVolume::GetVolumeInfo(std::uint64_t* freeClusters, std::uint64_t* totalClusters,
                                    std::uint32_t* clusterSize, void* serial, NameType labelType, void* label,
                                    std::uint32_t labelCapacity, std::uint32_t* state,
                                    std::uint32_t* sectorSize) noexcept {
    if (!mounted_) return VEXL_FAIL(kModule, VEXL_ERR_NOT_INITIALIZED);
    const std::uint32_t length = LoadLe32(base_ + kBbLength);
    if (freeClusters != nullptr) *freeClusters = 0;
    // A hive of a single small bin answers 0 rather than wrapping below zero.
    if (totalClusters != nullptr) *totalClusters = length > kBaseBlockSize ? (length - kBaseBlockSize) / kSector : 0;
    if (clusterSize != nullptr) *clusterSize = kSector;
    if (serial != nullptr) Vexl::StoreLe64(serial, LoadLe64(base_ + kBbTime));
    if (state != nullptr) *state = 2;
    if (sectorSize != nullptr) *sectorSize = kSector;
    if (label != nullptr && labelCapacity != 0) {
        char16_t name[33];
        const std::uint32_t n = FileName(base_, name);
        if (labelType == VEXL_NAME_8BIT) {
            memory_->Fill(label, 0, labelCapacity);
            std::uint32_t out = 0;
            if (n != 0) strings_->Convert(VEXL_NAME_UTF16, name, n, label, labelCapacity - 1, &out);
            static_cast<char*>(label)[labelCapacity - 1] = '\0';
        } else if (labelType == VEXL_NAME_UTF16) {
            const std::uint32_t chars = labelCapacity < 33 ? labelCapacity : 33;
            memory_->Copy(label, name, std::size_t{chars} * 2);
            static_cast<char16_t*>(label)[chars - 1] = u'\0';
        }
    }
    return VEXL_SUCCESS;
}

VexlStatus RegVolume::IoControl(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                                std::uint32_t outputSize, std::uint32_t* bytesReturned) noexcept {
    Operation op(this);
    auto answered = [&](std::uint32_t n) {
        if (bytesReturned != nullptr) *bytesReturned = n;
        return VEXL_SUCCESS;
    };
    switch (code) {
    case Vexl::CtlGetFsType:
        if (output == nullptr || outputSize < 4) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        StoreLe32(output, VEXL_FS_REGISTRY);
        return answered(4);
    case Vexl::CtlGetVersion: {
        if (output == nullptr || outputSize < 4) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        auto o = static_cast<std::uint8_t*>(output);
        o[0] = base_[kBbMajor];
        o[1] = base_[kBbMinor];
        return answered(4);
    }
    case Vexl::CtlGetFsAttributes: {
        if (output == nullptr || outputSize < 168) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        auto o = static_cast<std::uint8_t*>(output);
        memory_->Fill(o, 0, 168);
        o[0] = 'R';
        o[1] = 'E';
        o[2] = 'G';
        char16_t name[33];
        const std::uint32_t n = FileName(base_, name);
        std::uint32_t out = 0;
        if (n != 0) strings_->Convert(VEXL_NAME_UTF16, name, n, o + 16, 127, &out);
        o[143] = 0;
        Vexl::StoreLe64(o + 144, LoadLe64(base_ + kBbTime));
        StoreLe32(o + 152, MinorVersion() < 5 ? 0x100000u : 0xFFFFFFFFu);
        StoreLe32(o + 160, 255);
        StoreLe32(o + 164, ReadOnly() || device_->IsReadOnly() ? 0x80000u : 0u);
        return answered(168);
    }
    case Vexl::CtlGetValueType:
    case Vexl::CtlSetValueType: {
        const std::uint32_t need = code == Vexl::CtlGetValueType ? 8 : 12;
        if (input == nullptr || inputSize < need) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        FsNode* node = FsNode::FromToken(LoadLe32(input));
        if (node == nullptr || node->Kind() != VEXL_NODE_FILE || node->Volume() != this) {
            return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        }
        if (code == Vexl::CtlSetValueType)
            return static_cast<RegValueFile*>(node)->SetType(LoadLe32(static_cast<const std::uint8_t*>(input) + 8));
        if (output == nullptr || outputSize < 4) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        StoreLe32(output, static_cast<RegValueFile*>(node)->Type());
        return answered(4);
    }
    default:
        if (bytesReturned != nullptr) *bytesReturned = 0;
        return VEXL_ERR_NOT_IMPLEMENTED;
    }
}

bool RegVolume::CompareNames(NameType type, const void* a, const void* b, std::uint32_t length,
                             bool caseInsensitive) noexcept {
    if (a == nullptr || b == nullptr) return false;
    const bool wide = type == VEXL_NAME_UTF16;
    if (!caseInsensitive) return memory_->Compare(a, b, std::size_t{length} * (wide ? 2 : 1)) == 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        std::uint32_t x, y;
        if (wide) {
            x = UnicodeUpcaseChar(LoadLe16(static_cast<const std::uint8_t*>(a) + 2 * i));
            y = UnicodeUpcaseChar(LoadLe16(static_cast<const std::uint8_t*>(b) + 2 * i));
        } else {
            x = static_cast<const std::uint8_t*>(a)[i];
            y = static_cast<const std::uint8_t*>(b)[i];
            if (x < 0x80) x = UnicodeUpcaseChar(static_cast<std::uint16_t>(x));
            if (y < 0x80) y = UnicodeUpcaseChar(static_cast<std::uint16_t>(y));
        }
        if (x != y) return false;
    }
    return true;
}

namespace {

std::uint32_t MemoSlot(std::uint32_t parent, std::uint32_t slots) noexcept { return (parent * 2654435761u >> 16) % slots; }

}  // namespace

bool RegVolume::RecalledSubkey(std::uint32_t parent, bool wide, const void* name, std::uint32_t bytes,
                               std::uint32_t* child) const noexcept {
    const SubkeyMemo& m = subkeyMemo_[MemoSlot(parent, kSubkeyMemos)];
    if (m.parent != parent || m.changes != changes_ || m.bytes != (bytes | (wide ? 0x8000u : 0u)) ||
        bytes > sizeof m.name || std::memcmp(m.name, name, bytes) != 0) {
        return false;
    }
    *child = m.child;
    return true;
}

void RegVolume::RememberSubkey(std::uint32_t parent, bool wide, const void* name, std::uint32_t bytes,
                               std::uint32_t child) noexcept {
    if (bytes > sizeof subkeyMemo_[0].name) return;
    SubkeyMemo& m = subkeyMemo_[MemoSlot(parent, kSubkeyMemos)];
    m.changes = changes_;
    m.parent = parent;
    m.child = child;
    m.bytes = bytes | (wide ? 0x8000u : 0u);
    std::memcpy(m.name, name, bytes);
}

std::uint8_t* RegVolume::ChangeCell(std::uint32_t offset, std::uint32_t* size) noexcept {
    if (CellAt(offset, size) == nullptr) return nullptr;
    BinFor(offset)->dirty = 1;
    ++changes_;
    return At(offset);
}

namespace {

std::int32_t SizeAt(const std::uint8_t* p) noexcept { return static_cast<std::int32_t>(LoadLe32(p)); }
std::uint32_t Magnitude(std::int32_t s) noexcept {
    return s < 0 ? 0u - static_cast<std::uint32_t>(s) : static_cast<std::uint32_t>(s);
}

}  // namespace

// The smallest free cell of at least c bytes in a bin (an exact fit ends the walk), or kNone.
std::uint32_t RegVolume::BestFit(const RegBinInfo& bin, std::uint32_t c) const noexcept {
    if (!bin.cellsOk) return kNone;
    std::uint32_t best = kNone, bestSize = 0;
    const std::uint32_t end = bin.offset + bin.size;
    const std::uint8_t* d = At(bin.offset);
    for (std::uint32_t at = bin.offset + kBinHeader; at < end && end - at >= c;) {
        const std::int32_t s = SizeAt(d + (at - bin.offset));
        if (s == 0) break;
        const std::uint32_t mag = Magnitude(s);
        if (s > 0 && mag >= c && (best == kNone || mag < bestSize)) {
            best = at;
            bestSize = mag;
            if (mag == c) break;
        }
        at += mag;
    }
    return best;
}

VexlStatus RegVolume::WriteBase() noexcept {
    StoreLe32(base_ + kBbChecksum, RegBaseBlockChecksum(base_));
    const std::uint64_t zero = 0;
    VexlStatus st = device_->Write(&zero, base_, 1);
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

// A write of the hive is framed as Windows frames it: the first sequence number is raised and
// the base block written before any bin, the second brought level after the last, so that a
// write cut short leaves the two apart for the next reader to see.
VexlStatus RegVolume::BeginWrite() noexcept {
    if (writing_) return VEXL_SUCCESS;
    StoreLe32(base_ + kBbSeq1, LoadLe32(base_ + kBbSeq1) + 1);
    VexlStatus st = WriteBase();
    if (st == VEXL_SUCCESS) writing_ = true;
    return st;
}

VexlStatus RegVolume::EndWrite() noexcept {
    if (!writing_) return VEXL_SUCCESS;
    StoreLe32(base_ + kBbSeq2, LoadLe32(base_ + kBbSeq1));
    VexlStatus st = WriteBase();
    if (st == VEXL_SUCCESS) writing_ = false;
    return st;
}

VexlStatus RegVolume::WriteBin(RegBinInfo& bin) noexcept {
    const std::uint64_t at = (std::uint64_t{kBaseBlockSize} + bin.offset) / kSector;
    VexlStatus st = device_->Write(&at, At(bin.offset), bin.size / kSector);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    bin.dirty = 0;
    return VEXL_SUCCESS;
}

VexlStatus RegVolume::AddBin(std::uint32_t size) noexcept {
    const std::uint32_t length = LoadLe32(base_ + kBbLength);
    if (size > 0x7FFFFFFFu - length) return VEXL_FAIL(kModule, VEXL_ERR_NO_SPACE);
    const std::uint64_t sectors = device_->GetSizeInBlocks();
    if (sectors < (std::uint64_t{kBaseBlockSize} + length + size) / kSector) {
        return VEXL_FAIL(kModule, VEXL_ERR_NO_SPACE);
    }
    std::uint8_t* h = nullptr;
    if (whole_) {
        if (!hive_.Resize(memory_, std::size_t{length} + size)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
        h = hive_.data() + length;
    } else {
        h = static_cast<std::uint8_t*>(memory_->Alloc(size));
        if (h == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    }
    if (bins_.size() < binCount_ + 1u && !bins_.Resize(memory_, binCount_ + 1u + binCount_ / 8)) {
        if (!whole_) memory_->Free(h);
        return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    }
    memory_->Fill(h, 0, size);
    h[0] = 'h';
    h[1] = 'b';
    h[2] = 'i';
    h[3] = 'n';
    StoreLe32(h + 4, length);
    StoreLe32(h + 8, size);
    StoreLe32(h + 28, size);
    StoreLe32(h + kBinHeader, size - kBinHeader);
    bins_[binCount_] = RegBinInfo{length, size, 1u, 0u, whole_ ? nullptr : h, clock_};
    if (!whole_) cachedBytes_ += size;
    RegBinInfo& bin = bins_[binCount_];
    ++binCount_;
    Touch(bin);
    VexlStatus st = BeginWrite();
    if (st == VEXL_SUCCESS) st = WriteBin(bin);
    if (st != VEXL_SUCCESS) return st;
    StoreLe32(base_ + kBbLength, length + size);
    return EndWrite();
}

VexlStatus RegVolume::AllocCell(std::uint32_t n, std::uint32_t* offset) noexcept {
    if (ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    if (n > 0x7FFFFFF0u - 11) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t c = (n + 11) & ~7u;
    std::uint32_t best = kNone, bestSize = 0;
    for (std::uint32_t i = 0; i < binCount_; ++i) {
        RegBinInfo& bin = bins_.data()[i];
        if (bin.size < c + kBinHeader || (!whole_ && bin.data == nullptr)) continue;
        const std::uint32_t fit = BestFit(bin, c);
        if (fit == kNone) continue;
        const std::uint32_t size = Magnitude(SizeAt(At(fit)));
        if (best == kNone || size < bestSize) {
            best = fit;
            bestSize = size;
            Touch(bin);
            if (bestSize <= c + 8) break;
        }
    }
    // Then the bins not in memory, each read and (without a fit) let go again at once: no cell
    // of it is held yet.
    for (std::uint32_t i = 0; best == kNone && !whole_ && i < binCount_; ++i) {
        RegBinInfo& bin = bins_.data()[i];
        if (bin.size < c + kBinHeader || bin.data != nullptr) continue;
        if (LoadBin(bin) != VEXL_SUCCESS) continue;
        best = BestFit(bin, c);
        if (best == kNone) {
            DropBin(bin);
        } else {
            bestSize = Magnitude(SizeAt(At(best)));
        }
    }
    if (best == kNone) {
        const std::uint32_t binSize = (c + kBinHeader + 4095) & ~4095u;
        VexlStatus st = AddBin(binSize);
        if (st != VEXL_SUCCESS) return st;
        best = bins_.data()[binCount_ - 1].offset + kBinHeader;
        bestSize = binSize - kBinHeader;
    }
    std::uint8_t* p = At(best);
    // A rest too small for a cell of its own goes with the new one.
    const std::uint32_t taken = bestSize - c > 4 ? c : bestSize;
    if (taken != bestSize) StoreLe32(p + c, bestSize - c);
    StoreLe32(p, 0u - taken);
    memory_->Fill(p + 4, 0, taken - 4);
    BinFor(best)->dirty = 1;
    ++changes_;
    *offset = best;
    return VEXL_SUCCESS;
}

VexlStatus RegVolume::ReallocCell(std::uint32_t old, std::uint32_t n, std::uint32_t* offset) noexcept {
    std::uint32_t size = 0;
    if (CellAt(old, &size) == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    if (size - 4 >= n) {
        ChangeCell(old);
        *offset = old;
        return VEXL_SUCCESS;
    }
    std::uint32_t fresh = 0;
    VexlStatus st = AllocCell(n, &fresh);
    if (st != VEXL_SUCCESS) return st;
    memory_->Move(At(fresh) + 4, At(old) + 4, size - 4);
    st = FreeCell(old);
    if (st != VEXL_SUCCESS) return st;
    *offset = fresh;
    return VEXL_SUCCESS;
}

VexlStatus RegVolume::FreeCell(std::uint32_t offset) noexcept {
    if (ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    RegBinInfo* bin = BinFor(offset);
    if (bin == nullptr || !bin->cellsOk || CellAt(offset, nullptr) == nullptr) {
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    const std::uint32_t end = bin->offset + bin->size;
    std::uint8_t* d = At(bin->offset);
    std::uint32_t prev = kNone;
    for (std::uint32_t at = bin->offset + kBinHeader; at < end;) {
        const std::int32_t s = SizeAt(d + (at - bin->offset));
        if (s == 0 || at > offset) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        const std::uint32_t mag = Magnitude(s);
        if (at == offset) {
            std::uint32_t f = mag;
            if (at + mag < end && SizeAt(d + (at + mag - bin->offset)) > 0) f += Magnitude(SizeAt(d + (at + mag - bin->offset)));
            std::uint32_t start = at;
            if (prev != kNone && SizeAt(d + (prev - bin->offset)) > 0) {
                f += Magnitude(SizeAt(d + (prev - bin->offset)));
                start = prev;
            }
            StoreLe32(d + (start - bin->offset), f);
            bin->dirty = 1;
            ++changes_;
            return VEXL_SUCCESS;
        }
        prev = at;
        at += mag;
    }
    return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
}

VexlStatus RegVolume::WriteChanged() noexcept {
    if (!mounted_ || ReadOnly()) return VEXL_SUCCESS;
    for (std::uint32_t i = 0; i < binCount_; ++i) {
        if (!bins_[i].dirty) continue;
        VexlStatus st = BeginWrite();
        if (st == VEXL_SUCCESS) st = WriteBin(bins_[i]);
        if (st != VEXL_SUCCESS) return st;
    }
    return EndWrite();
}

VexlStatus RegVolume::Flush() noexcept {
    Operation op(this);
    if (!mounted_ || ReadOnly()) return VEXL_SUCCESS;
    // Wholly free bins at the end of the hive are cut off; the first bin always stays.
    std::uint32_t length = LoadLe32(base_ + kBbLength);
    const std::uint32_t before = length;
    while (binCount_ > 1) {
        RegBinInfo& last = bins_[binCount_ - 1];
        if (last.offset + last.size != length || LoadBin(last) != VEXL_SUCCESS || !last.cellsOk) break;
        const std::int32_t first = SizeAt(At(last.offset + kBinHeader));
        if (first <= 0 || Magnitude(first) + kBinHeader < last.size) break;
        length = last.offset;
        DropBin(last);
        --binCount_;
    }
    if (length != before) {
        StoreLe32(base_ + kBbLength, length);
        VexlStatus st = BeginWrite();
        if (st != VEXL_SUCCESS) return st;
        if (whole_) hive_.Resize(memory_, length);
    }
    return WriteChanged();
}

VexlStatus RegVolume::SetVolumeInfo(const void* serial, NameType labelType, const void* label,
                                    std::uint32_t) noexcept {
    Operation op(this);
    if (!mounted_) return VEXL_FAIL(kModule, VEXL_ERR_NOT_INITIALIZED);
    if (ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    if (serial == nullptr && label == nullptr) return VEXL_SUCCESS;
    if (serial != nullptr) Vexl::StoreLe64(base_ + kBbTime, Vexl::LoadLe64(serial));
    if (label != nullptr) {
        char16_t name[33] = {};
        if (labelType == VEXL_NAME_UTF16) {
            auto s = static_cast<const char16_t*>(label);
            for (std::uint32_t i = 0; i < 32 && s[i] != 0; ++i) name[i] = s[i];
        } else if (labelType == VEXL_NAME_8BIT) {
            // Converted whole (as far as a long name goes), then cut to the field.
            char16_t wide[VEXL_MAX_LONG_NAME + 1] = {};
            std::uint32_t out = 0;
            std::uint32_t n = strings_->Length(VEXL_NAME_8BIT, label);
            if (n > VEXL_MAX_LONG_NAME) n = VEXL_MAX_LONG_NAME;
            VexlStatus st = strings_->Convert(VEXL_NAME_8BIT, label, n, wide, VEXL_MAX_LONG_NAME, &out);
            if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
            for (std::uint32_t i = 0; i < 32 && i < out; ++i) name[i] = wide[i];
        } else {
            return VEXL_FAIL(kModule, VEXL_ERR_BAD_NAME_TYPE);
        }
        name[31] = 0;
        for (std::uint32_t i = 0; i < 32; ++i) Vexl::StoreLe16(base_ + kBbFileName + 2 * i, name[i]);
    }
    VexlStatus st = BeginWrite();
    return st == VEXL_SUCCESS ? EndWrite() : st;
}
