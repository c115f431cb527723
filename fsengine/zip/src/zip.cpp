// ZIP volume: mount, the entry table, the window reader behind minizip, volume information and
// control codes (the central directory itself is read in zipcentral.cpp).
#include "zip.h"

#include <algorithm>
#include <cstring>


namespace {

// Mounts a ZIP archive and answers name lookups from a sorted entry table. Init takes the device,
// places the central directory, loads the entries and sorts them; the binary searches depend on
// that order. OpenArchive brings in minizip later, which sees the archive through the ZipIo
// callbacks; these share one Reader, a position plus one cached window. The handle has one open
// entry stream at a time, so its owner is recorded and told through StreamLost when CloseStream
// takes it away.
constexpr char kModule[] = "zip\\zip";
// All ones is no multiple of the window size, so it cannot equal a start that LoadWindow has
// rounded down.
constexpr std::uint64_t kNoWindow = ~std::uint64_t{0};

ZipVolume::Reader* ReaderOf(voidpf stream) noexcept { return static_cast<ZipVolume::Reader*>(stream); }

// Loads the 64 KB window that holds the reader's position; false on a device error.
bool LoadWindow(ZipVolume::Reader* r) noexcept {
    // Rounds down to a multiple of 65536: position 70000 gives start 65536.
    const std::uint64_t start = r->position & ~std::uint64_t{kZipWindow - 1};
    if (start == r->windowStart) return true;
    // Marked empty before the read, because a failed read may leave the buffer half overwritten
    // and the old start would then vouch for wrong bytes.
    r->windowStart = kNoWindow;
    r->windowLength = 0;
    // At or past the end the window is valid but empty: seeking there succeeds and a later read
    // returns 0 bytes.
    if (start >= r->size) {
        r->windowStart = start;
        return true;
    }
    const std::uint64_t left = r->size - start;
    const std::uint32_t n = left < kZipWindow ? static_cast<std::uint32_t>(left) : kZipWindow;
    r->device->SetBlockSize(1);
    const std::uint64_t at = r->base + start;
    if (r->device->Read(&at, r->window, n) != VEXL_SUCCESS) {
        r->failed = true;
        return false;
    }
    r->windowStart = start;
    r->windowLength = n;
    return true;
}

// The opaque pointer, set to the volume's Reader by OpenArchive, serves as the stream itself; the
// name and mode are ignored.
voidpf ZCALLBACK ZipIoOpen(voidpf opaque, const void*, int) noexcept { return opaque; }

// Returns fewer bytes than asked at the archive's end or on a device error; ZipIoError tells the
// two apart. In the quick path, size is compared with windowLength first so that the unsigned
// subtraction after it cannot wrap.
uLong ZCALLBACK ZipIoRead(voidpf, voidpf stream, void* buf, uLong size) noexcept {
    ZipVolume::Reader* r = ReaderOf(stream);
    auto* out = static_cast<std::uint8_t*>(buf);
    // minizip reads the central directory a byte or a field at a time: those come straight from the
    // window that holds them.
    if (r->windowStart != kNoWindow && r->position >= r->windowStart && size <= r->windowLength &&
        r->position - r->windowStart <= r->windowLength - size) {
        const std::uint8_t* from = r->window + (r->position - r->windowStart);
        if (size == 1) {
            *out = *from;
        } else {
            std::memcpy(out, from, size);
        }
        r->position += size;
        return size;
    }
    uLong copied = 0;
    // Copies window by window: 10 bytes at position 65530 take 6 from the first window and 4 from
    // the next.
    while (copied < size && r->position < r->size) {
        if (!LoadWindow(r)) break;
        const std::uint64_t offset = r->position - r->windowStart;
        if (offset >= r->windowLength) break;
        std::uint64_t n = r->windowLength - offset;
        if (n > size - copied) n = size - copied;
        std::memcpy(out + copied, r->window + offset, static_cast<std::size_t>(n));
        copied += static_cast<uLong>(n);
        r->position += n;
    }
    return copied;
}

uLong ZCALLBACK ZipIoWrite(voidpf, voidpf, const void*, uLong) noexcept { return 0; }

ZPOS64_T ZCALLBACK ZipIoTell(voidpf, voidpf stream) noexcept { return ReaderOf(stream)->position; }

long ZCALLBACK ZipIoSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) noexcept {
    ZipVolume::Reader* r = ReaderOf(stream);
    std::uint64_t to;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: to = offset; break;
    case ZLIB_FILEFUNC_SEEK_CUR: to = r->position + offset; break;
    case ZLIB_FILEFUNC_SEEK_END: to = r->size + offset; break;
    default: return UNZ_PARAMERROR;
    }
    // The window is loaded at once, so a device error shows up as a failed seek. The position has
    // moved even then, whereas an unknown origin leaves it alone.
    r->position = to;
    return LoadWindow(r) ? 0 : UNZ_INTERNALERROR;
}

// Nothing to release: the Reader and its window belong to the volume and outlive the handle.
int ZCALLBACK ZipIoClose(voidpf, voidpf) noexcept { return 0; }
int ZCALLBACK ZipIoError(voidpf, voidpf stream) noexcept { return ReaderOf(stream)->failed ? 1 : 0; }

// Orders by unsigned bytes, and a name that is a prefix of another comes first: "a" before "a/".
// The prefix searches rely on this.
int CompareBytes(const char* a, std::uint32_t la, const char* b, std::uint32_t lb) noexcept {
    const std::uint32_t n = la < lb ? la : lb;
    const int c = n ? std::memcmp(a, b, n) : 0;
    if (c != 0) return c;
    return la < lb ? -1 : (la > lb ? 1 : 0);
}

}  // namespace

// ------------------------------------------------------------------------------------------ times

std::uint64_t ZipDosFieldsToFileTime(std::uint32_t day, std::uint32_t month, std::uint32_t years,
                                     std::uint32_t seconds, std::uint32_t minutes, std::uint32_t hours) noexcept {
    static const std::uint32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Years count from 1980. The second term adds the leap days of earlier years: 0 for 1980, 1
    // for 1981, 11 for 2024.
    std::uint64_t days = 365ull * years + (years + 3) / 4;
    for (std::uint32_t m = 1; m < month && m <= 12; ++m) days += kMonthDays[m - 1];
    // Day 0 counts as day 1, as month 0 does as January; the subtraction would wrap otherwise.
    if (day != 0) days += day - 1;
    if (years % 4 == 0 && month > 2) days += 1;
    // 138426 is the number of days from 1601-01-01 to 1980-01-01. For 2024-03-01, days is 16060 +
    // 11 + 59 + 1 = 16131 before it is added.
    return ((days + 138426) * 86400 + hours * 3600ull + minutes * 60ull + seconds) * 10000000ull;
}

std::uint64_t ZipDosTimeToFileTime(std::uint32_t dos) noexcept {
    // Seconds are stored halved, hence the doubling. 0x58610000 unpacks to year 44, month 3, day
    // 1, midnight.
    return ZipDosFieldsToFileTime((dos >> 16) & 0x1F, (dos >> 21) & 0x0F, dos >> 25, (dos & 0x1F) * 2,
                                  (dos >> 5) & 0x3F, (dos >> 11) & 0x1F);
}

// ------------------------------------------------------------------------------------------ volume

FsVolume* CreateZipVolume(MemoryOps* m, StringOps* s, TimeSource* t) noexcept {
    return m ? new (m) ZipVolume(m, s, t) : nullptr;
}

ZipVolume::ZipVolume(MemoryOps* m, StringOps* s, TimeSource* t) noexcept : FsVolume(m, s, t) {}

ZipVolume::~ZipVolume() {
    // The root must have been closed by now; whatever is left goes with the volume.
    if (root_ != nullptr) CloseRoot();
    ForgetPassword();
    if (archive_ != nullptr) {
        // Must come before unzClose, since it still uses the handle.
        CloseStream();
        unzClose(archive_);
        archive_ = nullptr;
    }
}

VexlStatus ZipVolume::Init(Vexl::CRWBlock* device, std::uint32_t) noexcept {
    if (device == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    if (device_ != nullptr) return VEXL_FAIL(kModule, VEXL_ERR_BUSY);
    // Offsets throughout are in bytes, so the device must accept one-byte blocks; the size taken
    // below is then a byte count too.
    device->SetBlockSize(1);
    if (device->GetBlockSize() != 1) return VEXL_FAIL(kModule, VEXL_ERR_BAD_DEVICE);
    // Kept even when a later step fails, so a second Init on this object answers VEXL_ERR_BUSY.
    device_ = device;
    if (!window_.Allocate(memory_, kZipWindow)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    // The view starts as the whole device; FindDirectory may move base and shrink size when bytes
    // precede the archive.
    reader_ = Reader{device, device->GetSizeInBlocks(), 0, 0, kNoWindow, 0, false, window_.data()};
    ZipDirectoryPlace place{};
    VexlStatus st = FindDirectory(&place);
    if (st != VEXL_SUCCESS) return st;  // not an archive: the mount goes on with the next driver
    st = LoadEntries(place);
    if (st != VEXL_SUCCESS) return st;
    SortEntries();
    return VEXL_SUCCESS;
}

VexlStatus ZipVolume::OpenArchive() noexcept {
    if (archive_ != nullptr) return VEXL_SUCCESS;
    io_.zopen64_file = &ZipIoOpen;
    io_.zread_file = &ZipIoRead;
    io_.zwrite_file = &ZipIoWrite;
    io_.ztell64_file = &ZipIoTell;
    io_.zseek64_file = &ZipIoSeek;
    io_.zclose_file = &ZipIoClose;
    io_.zerror_file = &ZipIoError;
    io_.opaque = &reader_;
    SetByteDevice();
    // The flag stays set once a read fails, so an earlier error would otherwise be reported
    // against the new handle.
    reader_.failed = false;
    archive_ = unzOpen2_64("", &io_);
    return archive_ != nullptr ? VEXL_SUCCESS : VEXL_FAIL(kModule, VEXL_ERR_BAD_ZIP);
}

void ZipVolume::SortEntries() noexcept {
    // Byte order (code-point order for UTF-8 names); equal names keep their archive order, so the
    // first of duplicates is the one found.
    const char* pool = names_.data();
    // Keys compare like the first eight name bytes, so the pool is read only on a tie. The index
    // decides last because std::sort does not keep equal elements in order.
    std::sort(entries_.data(), entries_.data() + count_, [pool](const ZipEntry& a, const ZipEntry& b) {
        if (a.sortKey != b.sortKey) return a.sortKey < b.sortKey;
        const int c = CompareBytes(pool + a.nameOffset, a.nameLength, pool + b.nameOffset, b.nameLength);
        return c != 0 ? c < 0 : a.index < b.index;
    });
}

// Entries below lo sort before prefix, those from hi on do not. With "a/", "a/x", "b", looking for
// "a/y" gives 2 and "c" gives 3, which is count_, so callers must check the result.
std::uint32_t ZipVolume::LowerBound(const char* prefix, std::uint32_t length) noexcept {
    std::uint32_t lo = 0;
    std::uint32_t hi = count_;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (CompareBytes(EntryName(mid), entries_[mid].nameLength, prefix, length) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Accepts i equal to count_, so a search result can be passed unchecked; an empty prefix matches
// any existing entry.
bool ZipVolume::HasPrefix(std::uint32_t i, const char* prefix, std::uint32_t length) noexcept {
    return i < count_ && entries_[i].nameLength >= length && (length == 0 || std::memcmp(EntryName(i), prefix, length) == 0);
}

// Halves the range instead of walking it: with "a/", "a/x", "a/y", "b", prefix "a/" and from 1
// give 3.
std::uint32_t ZipVolume::PrefixEnd(const char* prefix, std::uint32_t length, std::uint32_t from) noexcept {
    std::uint32_t lo = from;
    std::uint32_t hi = count_;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (HasPrefix(mid, prefix, length)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

std::int64_t ZipVolume::FindEntry(const char* name, std::uint32_t length) noexcept {
    const std::uint32_t i = LowerBound(name, length);
    // Equal length plus a matching prefix means equality, so "docs" does not find "docs/".
    if (i < count_ && entries_[i].nameLength == length && HasPrefix(i, name, length)) return i;
    return -1;
}

// Finds directories that exist only through their contents: "a/" matches "a/b.txt" without an
// entry of its own.
std::int64_t ZipVolume::FindEntryWithPrefix(const char* prefix, std::uint32_t length) noexcept {
    const std::uint32_t i = LowerBound(prefix, length);
    return HasPrefix(i, prefix, length) ? static_cast<std::int64_t>(i) : -1;
}

// The writes are volatile so that the compiler cannot drop them as dead before the free. They stop
// at the terminator, which IoControl places after the last stored byte.
void ZipVolume::ForgetPassword() noexcept {
    if (password_ != nullptr) {
        // Wiped before it goes back to the host.
        volatile char* p = password_;
        while (*p != 0) *p++ = 0;
        memory_->Free(password_);
        password_ = nullptr;
    }
}

void ZipVolume::CloseStream() noexcept {
    if (streamOwner_ == nullptr) return;
    SetByteDevice();
    unzCloseCurrentFile(archive_);
    // Makes the owner start its inflate again on its next read, as its place in the stream is
    // gone.
    streamOwner_->StreamLost();
    streamOwner_ = nullptr;
}

VexlStatus ZipVolume::OpenRoot() noexcept {
    if (root_ != nullptr) {
        VexlStatus st = CloseRoot();
        if (st != VEXL_SUCCESS) return st;
    }
    FsOwner<ZipDir> root(new (memory_) ZipDir(this));
    if (!root) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    VexlStatus st = root->Bind(nullptr, "", 0);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    // Published only once bound, so a failed Bind leaves no root behind.
    root_ = root.release();
    return VEXL_SUCCESS;
}

VexlStatus ZipVolume::CloseRoot() noexcept {
    if (root_ == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_HANDLE);
    auto* root = static_cast<ZipDir*>(root_);
    // A failure here does not stop the teardown: the root is still deleted, and the status is
    // reported afterwards.
    VexlStatus st = root->CloseChildren();
    root->Close();
    delete root;
    root_ = nullptr;
    if (currentDir_ == root) currentDir_ = nullptr;
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

VexlStatus ZipVolume::GetVolumeInfo(std::uint64_t* freeClusters, std::uint64_t* totalClusters,
                                    std::uint32_t* clusterSize, void* serial, NameType labelType, void* label,
                                    std::uint32_t labelCapacity, std::uint32_t* state,
                                    std::uint32_t* sectorSize) noexcept {
    if (freeClusters != nullptr) *freeClusters = 0;
    // Clusters are one byte, so the total is the archive's size in bytes.
    if (totalClusters != nullptr) *totalClusters = reader_.size;
    if (clusterSize != nullptr) *clusterSize = 1;
    if (serial != nullptr) {
        const std::uint64_t zero = 0;
        std::memcpy(serial, &zero, sizeof zero);
    }
    if (label != nullptr && labelCapacity != 0) {
        static const char kLabel[] = "Zip";
        // Capacity counts characters, terminator included: 3 yields "Zi" and 1 just the
        // terminator.
        const std::uint32_t n = std::min<std::uint32_t>(3, labelCapacity - 1);
        if (labelType == VEXL_NAME_UTF16) {
            auto* out = static_cast<char16_t*>(label);
            for (std::uint32_t i = 0; i < n; ++i) out[i] = static_cast<char16_t>(kLabel[i]);
            out[n] = 0;
        } else {
            auto* out = static_cast<char*>(label);
            std::memcpy(out, kLabel, n);
            out[n] = 0;
        }
    }
    if (state != nullptr) *state = 2;
    if (sectorSize != nullptr) *sectorSize = 1;
    return VEXL_SUCCESS;
}

VexlStatus ZipVolume::IoControl(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                                std::uint32_t outputSize, std::uint32_t* bytesReturned) noexcept {
    if (bytesReturned != nullptr) *bytesReturned = 0;
    switch (code) {
    case Vexl::CtlGetFsType: {
        if (output == nullptr || outputSize < 4) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        const std::uint32_t type = VEXL_FS_ZIP;
        std::memcpy(output, &type, 4);
        if (bytesReturned != nullptr) *bytesReturned = 4;
        return VEXL_SUCCESS;
    }
    case Vexl::CtlSetPassword: {
        // a stream opened with the old key would go on decoding with it
        CloseStream();
        // The old password goes first, so null or empty input clears it, and a failed allocation
        // leaves none set.
        ForgetPassword();
        if (input == nullptr || inputSize == 0) return VEXL_SUCCESS;
        const auto* text = static_cast<const char*>(input);
        // Input need not be terminated: the copy ends at the first zero byte or at inputSize. The
        // password is stored without being tried on an entry.
        const std::size_t n = strnlen(text, inputSize);
        auto* copy = static_cast<char*>(memory_->Alloc(n + 1));
        if (copy == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
        std::memcpy(copy, text, n);
        copy[n] = 0;
        password_ = copy;
        return VEXL_SUCCESS;
    }
    default: return VEXL_FAIL(kModule, VEXL_ERR_NOT_IMPLEMENTED);
    }
}
