// The HFS+ volume: mount (wrapper, header, journal state), device access, allocation, flush.
#include "hfs.h"

#include "vexl/driver/BitRange.h"

using namespace Vexl::hfs;
using Vexl::StoreBe32;
using Vexl::StoreBe64;

namespace {

constexpr char kModule[] = "hfs\\fshfs";

std::uint32_t Log2(std::uint32_t v) noexcept {
    std::uint32_t s = 0;
    while ((1u << s) < v && s < 31) ++s;
    return s;
}

bool PowerOfTwo(std::uint32_t v) noexcept { return v != 0 && (v & (v - 1)) == 0; }

// The largest allocation block accepted (the largest a host's buffer cache takes; the format's own
// tools make 4 KiB by default). A larger one is a damaged header, not a volume.
constexpr std::uint32_t kMaxBlockSize = 1u << 20;


}  // namespace

namespace Vexl::hfs {

std::uint32_t HfsFileTimeToDate(std::uint64_t time) noexcept {
    const std::uint64_t seconds = time / 10000000ull;
    if (seconds <= kHfsEpochSeconds) return 0;
    return static_cast<std::uint32_t>(seconds - kHfsEpochSeconds);
}

std::uint64_t HfsDateToFileTime(std::uint32_t date) noexcept {
    return (static_cast<std::uint64_t>(date) + kHfsEpochSeconds) * 10000000ull;
}

}  // namespace Vexl::hfs

FsVolume* CreateHfsVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept {
    return memory != nullptr ? new (memory) HfsVolume(memory, strings, time) : nullptr;
}

HfsVolume::HfsVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept
    : FsVolume(memory, strings, time) {
    bitmap_.Init(memory);
    allocationRuns_.Init(memory, RunList::kUnlimited);
}

HfsVolume::~HfsVolume() {
    CloseRoot();
    Flush();
    delete journal_;
    journal_ = nullptr;
    while (forks_ != nullptr) {
        HfsFork* f = forks_;
        forks_ = f->next;
        delete f;
    }
    catalog_.Close();
    extents_.Close();
}

VexlStatus HfsVolume::ReadHeader() noexcept {
    VexlStatus st = device_->Read(&headerSector_, headerBuffer_.data(), headerSectors_);
    if (st != VEXL_SUCCESS) return st;
    header_ = headerBuffer_.data() + headerByte_;
    return VEXL_SUCCESS;
}

VexlStatus HfsVolume::Init(Vexl::CRWBlock* device, std::uint32_t options) noexcept {
    if (device == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    device_ = device;
    options_ = options;
    readOnly_ = false;
    rootOpened_ = false;
    wrapperOffset_ = 0;
    embeddedSectors_ = 0;

    std::uint32_t sector = device->GetSectorSize() & 0xFFFF;
    if (sector < 512 || !PowerOfTwo(sector)) sector = 512;
    sectorSize_ = sector;
    sectorShift_ = Log2(sector);
    device->SetBlockSize(sector);
    deviceSectors_ = device->GetSizeInBlocks();

    const std::uint64_t headerSector = kHeaderOffset >> sectorShift_;
    headerByte_ = static_cast<std::uint32_t>(kHeaderOffset - (headerSector << sectorShift_));
    headerSectors_ = static_cast<std::uint32_t>(((sector + 1535) >> sectorShift_) - headerSector);
    if (headerSectors_ == 0) headerSectors_ = 1;
    if (deviceSectors_ < headerSector + headerSectors_) return VEXL_ERR_UNRECOGNIZED_FS;
    if (!headerBuffer_.Allocate(memory_, static_cast<std::size_t>(headerSectors_) << sectorShift_)) {
        return VEXL_ERR_NO_MEMORY;
    }
    headerSector_ = headerSector;
    VexlStatus st = ReadHeader();
    if (st != VEXL_SUCCESS) return st;

    if (LoadBe16(header_ + kVhSignature) == kSigWrapper) {
        // An HFS wrapper: the HFS+ volume lies inside it.
        const std::uint8_t* mdb = header_;
        const std::uint16_t attributes = LoadBe16(mdb + 10);
        const std::uint32_t wrapperBlock = LoadBe32(mdb + 20);
        const std::uint16_t firstBlock = LoadBe16(mdb + 28);
        if (LoadBe16(mdb + 124) != kSigHfsPlus || (attributes & 0x8200) != 0x8200 || wrapperBlock == 0 ||
            (wrapperBlock & 511) != 0) {
            return VEXL_ERR_UNRECOGNIZED_FS;
        }
        const std::uint64_t start =
            static_cast<std::uint64_t>(firstBlock) * 512 + static_cast<std::uint64_t>(LoadBe16(mdb + 126)) * wrapperBlock;
        if ((start & (sector - 1)) != 0) return VEXL_ERR_UNRECOGNIZED_FS;
        wrapperOffset_ = start >> sectorShift_;
        embeddedSectors_ = (static_cast<std::uint64_t>(LoadBe16(mdb + 128)) * wrapperBlock) >> sectorShift_;
        headerSector_ = headerSector + wrapperOffset_;
        if (deviceSectors_ < headerSector_ + headerSectors_) return VEXL_ERR_UNRECOGNIZED_FS;
        st = ReadHeader();
        if (st != VEXL_SUCCESS) return st;
    }

    const std::uint16_t signature = LoadBe16(header_ + kVhSignature);
    const std::uint16_t version = LoadBe16(header_ + kVhVersion);
    const std::uint32_t blockSize = LoadBe32(header_ + kVhBlockSize);
    // The block size is a power of two (block arithmetic is done by shifts): 1536 is not a size. It is
    // checked against a bound and the device before anything of that size is allocated.
    if ((signature != kSigHfsPlus && signature != kSigHfsx) || (version != 4 && version != 5) || blockSize < 512 ||
        blockSize > kMaxBlockSize || !PowerOfTwo(blockSize) ||
        blockSize > ((deviceSectors_ - wrapperOffset_) << sectorShift_)) {
        return VEXL_ERR_UNRECOGNIZED_FS;
    }
    blockSize_ = blockSize;
    blockShift_ = Log2(blockSize);
    if (blockShift_ < sectorShift_) return VEXL_ERR_UNRECOGNIZED_FS;  // blocks smaller than a sector
    blockToSector_ = blockShift_ - sectorShift_;
    totalBlocks_ = LoadBe32(header_ + kVhTotalBlocks);
    if (totalBlocks_ == 0) return VEXL_ERR_UNRECOGNIZED_FS;
    allocLimit_ = totalBlocks_;
    volumeSectors_ = static_cast<std::uint64_t>(totalBlocks_) << blockToSector_;
    cleanAtMount_ = (LoadBe32(header_ + kVhAttributes) & kAttrUnmounted) != 0;

    // A volume marked as needing a check takes no write (a journal replay neither) unless the caller
    // asks to write it all the same.
    markedAtMount_ = (LoadBe32(header_ + kVhAttributes) & kAttrInconsistent) != 0;
    if (KeepsUncleanReadOnly(markedAtMount_, options_)) {
        readOnly_ = true;
        readOnlyReason_ = "the volume is marked as needing a check";
    }

    replayed_ = false;
    st = CheckJournal();
    if (st != VEXL_SUCCESS) return st;
    if (replayed_) {
        // The replay may have written the header itself.
        st = ReadHeader();
        if (st != VEXL_SUCCESS) return st;
        if (LoadBe32(header_ + kVhBlockSize) != blockSize_ || LoadBe32(header_ + kVhTotalBlocks) == 0) {
            return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        }
        totalBlocks_ = LoadBe32(header_ + kVhTotalBlocks);
        allocLimit_ = totalBlocks_;
        volumeSectors_ = static_cast<std::uint64_t>(totalBlocks_) << blockToSector_;
        cleanAtMount_ = (LoadBe32(header_ + kVhAttributes) & kAttrUnmounted) != 0;
    }
    if ((LoadBe32(header_ + kVhAttributes) & kAttrSoftwareLock) != 0) {
        readOnly_ = true;
        if (readOnlyReason_ == nullptr) readOnlyReason_ = "the volume is locked";
    }

    if (!scratch_.Allocate(memory_, blockSize_)) return VEXL_ERR_NO_MEMORY;
    st = extents_.Open(this, kCnidExtents);
    if (st != VEXL_SUCCESS) return st;
    st = catalog_.Open(this, kCnidCatalog);
    if (st != VEXL_SUCCESS) return st;
    catalog_.SetCaseSensitive(version == 5 && signature == kSigHfsx && catalog_.CompareType() == kCompareBinary);
    st = LoadBitmap();
    if (st != VEXL_SUCCESS) return st;
    // The last-mounted version reaches the disk with the next header write.
    StoreBe32(header_ + kVhLastMounted, 0x7665786C);  // "vexl"
    return VEXL_SUCCESS;
}

// The journal at mount: an empty one is prepared; one holding transactions is replayed when the
// caller asks for it (VEXL_MOUNT_REPLAY_JOURNAL) and the volume may be written. A journal that is not
// replayed (not asked, a read-only device, an info block or header that cannot be read, a replay that
// fails) is not written around: the volume is mounted read only from its home locations, and says so
// (GetVolumeInfo answers VEXL_STATE_JOURNAL_PENDING), because refusing the mount would leave the
// files of a volume cut off in use unreadable.
VexlStatus HfsVolume::CheckJournal() noexcept {
    delete journal_;
    journal_ = nullptr;
    journalPending_ = false;
    if ((LoadBe32(header_ + kVhAttributes) & kAttrJournaled) == 0) return VEXL_SUCCESS;
    auto readOnly = [this](const char* why, bool pending) noexcept {
        delete journal_;
        journal_ = nullptr;
        readOnly_ = true;
        readOnlyReason_ = why;
        journalPending_ = pending;
        TraceError(VEXL_ERR_READ_ONLY, kModule, __LINE__);
        return VEXL_SUCCESS;
    };
    const std::uint64_t infoSector =
        (static_cast<std::uint64_t>(LoadBe32(header_ + kVhJournalInfoBlock)) << blockToSector_) + wrapperOffset_;
    if (LoadBe32(header_ + kVhJournalInfoBlock) >= totalBlocks_ || infoSector >= deviceSectors_) {
        return readOnly("the journal info block cannot be read", true);
    }
    journal_ = new (memory_) HfsJournal(memory_);
    if (journal_ == nullptr) return VEXL_ERR_NO_MEMORY;
    VexlStatus st = journal_->Open(device_, sectorShift_, infoSector, wrapperOffset_, volumeSectors_);
    if (st == VEXL_ERR_NO_MEMORY) return st;
    if (st == VEXL_ERR_NOT_IMPLEMENTED) return readOnly("the journal is on another device", true);
    if (st != VEXL_SUCCESS) return readOnly("the journal header is damaged", true);
    const bool writable = !readOnly_ && !device_->IsReadOnly() &&
                          (LoadBe32(header_ + kVhAttributes) & kAttrSoftwareLock) == 0;
    if (journal_->IsEmpty()) {
        st = journal_->Create(!writable);
        if (st == VEXL_ERR_NO_MEMORY) return st;
        if (st != VEXL_SUCCESS) return readOnly("the journal cannot be prepared", false);
        if (!writable) {
            delete journal_;
            journal_ = nullptr;
        }
        return VEXL_SUCCESS;
    }
    if ((options_ & VEXL_MOUNT_REPLAY_JOURNAL) == 0) {
        return readOnly("the journal holds transactions and no replay was asked for", true);
    }
    if (!writable) return readOnly("the journal holds transactions that need replay", true);
    st = journal_->Replay();
    if (st == VEXL_ERR_NO_MEMORY) return st;
    if (st != VEXL_SUCCESS) return readOnly("the journal holds transactions that cannot be replayed", true);
    st = journal_->Create(false);
    if (st != VEXL_SUCCESS) return readOnly("the journal cannot be prepared", false);
    replayed_ = true;
    return VEXL_SUCCESS;
}

VexlStatus HfsVolume::BeginTransaction() noexcept {
    return journal_ != nullptr ? journal_->Begin() : VEXL_SUCCESS;
}

VexlStatus HfsVolume::EndTransaction() noexcept {
    if (journal_ == nullptr || !journal_->InTransaction()) return VEXL_SUCCESS;
    VexlStatus st = VEXL_SUCCESS;
    // A damaged volume commits nothing more: what the transaction holds is dropped.
    if (damaged_) journal_->Discard();
    if (journal_->Nesting() == 1 && !damaged_) st = FlushState();
    const VexlStatus end = journal_->End();
    return st != VEXL_SUCCESS ? st : end;
}

VexlStatus HfsVolume::BitmapIo(const std::uint64_t* byteOffset, void* buffer, std::uint32_t bytes,
                               std::uint32_t direction, void* context) noexcept {
    auto* v = static_cast<HfsVolume*>(context);
    auto* b = static_cast<std::uint8_t*>(buffer);
    std::uint8_t* fork = v->SpecialFork(kCnidAllocation);
    std::uint32_t done = 0;
    // The format keeps the first block in the most significant bit.
    if (direction == VEXL_BITMAP_WRITE) BitsReverseBytes(b, bytes * 8);
    VexlStatus st = v->ReadWriteFork(v->allocationRuns_, fork, kForkData, kCnidAllocation, *byteOffset, b, bytes, &done,
                                     direction == VEXL_BITMAP_WRITE, true);
    if (direction == VEXL_BITMAP_READ && st == VEXL_SUCCESS && done < bytes) {
        v->memory_->Fill(b + done, 0xFF, bytes - done);  // past the file: nothing to give out
    }
    BitsReverseBytes(b, bytes * 8);
    return st;
}

VexlStatus HfsVolume::LoadBitmap() noexcept {
    const std::uint64_t bytes = LoadBe64(SpecialFork(kCnidAllocation) + kForkLogicalSize);
    if (bytes * 8 < totalBlocks_) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    // A block count past the device sizes nothing: the map covers the blocks the device holds.
    const std::uint64_t deviceBlocks = (deviceSectors_ - wrapperOffset_) >> blockToSector_;
    beyondDevice_ = totalBlocks_ > deviceBlocks;
    const auto bits = static_cast<std::uint32_t>(beyondDevice_ ? deviceBlocks : totalBlocks_);
    VexlStatus st = bitmap_.Load(bits, &HfsVolume::BitmapIo, this, true, 512);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    bitmapLoaded_ = true;
    return VEXL_SUCCESS;
}

VexlStatus HfsVolume::FlushBitmap() noexcept {
    // Counts are mended only on a volume the check found sound.
    if (!bitmapLoaded_ || !verified_ || damaged_) return VEXL_SUCCESS;
    if (bitmap_.IsDirty()) {
        VexlStatus st = bitmap_.Flush(&HfsVolume::BitmapIo, this);
        if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    }
    const std::uint32_t freeBlocks = bitmap_.GetFreeCount();
    const std::uint32_t next = bitmap_.RecomputeHint();
    if (LoadBe32(header_ + kVhFreeBlocks) != freeBlocks || LoadBe32(header_ + kVhNextAllocation) != next) {
        StoreBe32(header_ + kVhFreeBlocks, freeBlocks);
        StoreBe32(header_ + kVhNextAllocation, next);
        headerChanged_ = true;
    }
    return VEXL_SUCCESS;
}

// Without a journal nothing orders the bitmap's writes before the records that name new blocks: they
// are written here, before a record names them or a B-tree uses its grown file. (With a journal the
// transaction's commit writes them all at once.)
VexlStatus HfsVolume::PersistAllocation() noexcept {
    if (journal_ != nullptr) return VEXL_SUCCESS;
    VexlStatus st = FlushBitmap();
    if (st != VEXL_SUCCESS) return st;
    // The header only when a B-tree's extents changed: its free count is mended at every flush.
    return alternatePending_ ? WriteHeader() : VEXL_SUCCESS;
}

VexlStatus HfsVolume::OpenRoot() noexcept {
    CloseRoot();
    std::uint8_t key[kKeyBufferSize];
    std::uint8_t record[kRecordBufferSize];
    BuildKeyStored(kCnidRoot, nullptr, 0, key);
    std::uint32_t length = 0;
    VexlStatus st = catalog_.Find(key, record, sizeof record, &length);
    if (st != VEXL_SUCCESS || length < kThreadName || LoadBe16(record) != kRecFolderThread) {
        return VEXL_FAIL(kModule, VEXL_ERR_UNRECOGNIZED_FS);
    }
    const std::uint32_t nameLength = LoadBe16(record + 8);
    if (nameLength > kMaxNameUnits || kThreadName + 2 * nameLength > length) {
        return VEXL_FAIL(kModule, VEXL_ERR_UNRECOGNIZED_FS);
    }
    // Thread record {type, reserved, parent, name}: the name part is a key's name part.
    std::uint8_t rootKey[kKeyBufferSize];
    Vexl::StoreBe16(rootKey, static_cast<std::uint16_t>(6 + 2 * nameLength));
    StoreBe32(rootKey + 2, kCnidRootParent);
    memory_->Copy(rootKey + 6, record + 8, 2 + 2 * nameLength);
    st = catalog_.Find(rootKey, record, sizeof record, &length);
    if (st != VEXL_SUCCESS || length < kFolderRecordSize || LoadBe16(record) != kRecFolder ||
        LoadBe32(record + kCrCnid) != kCnidRoot) {
        return VEXL_FAIL(kModule, VEXL_ERR_UNRECOGNIZED_FS);
    }
    FsOwner<HfsDir> root(new (memory_) HfsDir(this));
    if (!root) return VEXL_ERR_NO_MEMORY;
    st = root->Make(nullptr, rootKey, record);
    if (st != VEXL_SUCCESS) return st;
    SetRoot(root.release());
    st = FindPrivateFolder();
    if (st != VEXL_SUCCESS) return st;
    rootOpened_ = true;
    // A writable mount marks the volume in use until a clean unmount clears the mark again.
    if (Writable() && !markedInUse_) {
        StoreBe32(header_ + kVhAttributes, LoadBe32(header_ + kVhAttributes) & ~kAttrUnmounted);
        markedInUse_ = true;
        st = WriteHeader();
        if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
        device_->Flush();
    }
    return VEXL_SUCCESS;
}

VexlStatus HfsVolume::FindPrivateFolder() noexcept {
    privateCnid_ = 0;
    privateDate_ = 0;
    static const char16_t kName[] = u"HFS+ Private Data";
    std::uint8_t key[kKeyBufferSize];
    std::uint8_t record[kRecordBufferSize];
    VexlStatus st = LookupByName(kCnidRoot, VEXL_NAME_UTF16, kName, 17, record, key);
    if (st == VEXL_SUCCESS && LoadBe16(record) == kRecFolder) {
        privateCnid_ = LoadBe32(record + kCrCnid);
        privateDate_ = LoadBe32(record + kCrCreateDate);
    } else if (st != VEXL_SUCCESS && st != VEXL_ERR_NOT_FOUND) {
        return st;
    }
    return VEXL_SUCCESS;
}

bool HfsVolume::Writable() const noexcept { return !readOnly_ && device_ != nullptr && !device_->IsReadOnly(); }

// Every change passes here first: the first one of a mount checks the volume's structures against
// its allocation bitmap (chkhfs.cpp); a damaged volume takes no change at all.
VexlStatus HfsVolume::CheckWritable() noexcept {
    if (!Writable()) return VEXL_ERR_READ_ONLY;
    if (damaged_) return VEXL_ERR_CORRUPT;
    return verified_ ? VEXL_SUCCESS : VerifyBeforeWrite();
}

std::uint32_t HfsVolume::NowDate() noexcept {
    if (time_ == nullptr) return 0;
    return HfsFileTimeToDate(time_->Now());
}

VexlStatus HfsVolume::SectorIo(std::uint64_t sector, std::uint32_t count, void* buffer, bool write) noexcept {
    if (sector + count > volumeSectors_ && sector + count > embeddedSectors_) {
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    const std::uint64_t where = sector + wrapperOffset_;
    if (where + count > deviceSectors_) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    if (!write) {
        VexlStatus st = device_->Read(&where, buffer, count);
        if (st == VEXL_SUCCESS && journal_ != nullptr) journal_->OverlayRead(where, buffer, count);
        return st;
    }
    if (journal_ != nullptr && journal_->InTransaction()) return journal_->Write(where, buffer, count);
    StoreBe32(header_ + kVhWriteCount, LoadBe32(header_ + kVhWriteCount) + 1);
    unsynced_ = true;
    return device_->Write(&where, buffer, count);
}

VexlStatus HfsVolume::BlockIo(std::uint32_t block, std::uint32_t count, void* buffer, bool write) noexcept {
    if (static_cast<std::uint64_t>(block) + count > totalBlocks_) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const std::uint64_t sector = static_cast<std::uint64_t>(block) << blockToSector_;
    // Large runs go in pieces that keep the device's 32-bit count in range.
    const std::uint32_t maxBlocks = (1u << 20) >> blockToSector_ == 0 ? 1 : (1u << 20) >> blockToSector_;
    auto* b = static_cast<std::uint8_t*>(buffer);
    std::uint32_t done = 0;
    while (done < count) {
        const std::uint32_t n = count - done < maxBlocks ? count - done : maxBlocks;
        VexlStatus st = SectorIo(sector + (static_cast<std::uint64_t>(done) << blockToSector_), n << blockToSector_,
                                 b + (static_cast<std::size_t>(done) << blockShift_), write);
        if (st != VEXL_SUCCESS) return st;
        done += n;
    }
    return VEXL_SUCCESS;
}

bool HfsVolume::IsRangeFree(std::uint32_t first, std::uint32_t count) const noexcept {
    return static_cast<std::uint64_t>(first) + count <= totalBlocks_ && bitmap_.IsRangeClear(first, count);
}

void HfsVolume::FreeBlocks(std::uint32_t first, std::uint32_t count) noexcept {
    if (count == 0 || static_cast<std::uint64_t>(first) + count > totalBlocks_) return;
    bitmap_.MarkFreeTracked(first, count);
    StoreBe32(header_ + kVhFreeBlocks, bitmap_.GetFreeCount());
    headerChanged_ = true;
}

VexlStatus HfsVolume::AllocateBlocks(std::uint32_t hint, std::uint32_t count, std::uint32_t* start,
                                     std::uint32_t* length, bool wholeOnly) noexcept {
    if (count == 0) return VEXL_ERR_INVALID_PARAMETER;
    // No block is handed out before the volume's files are known not to name it.
    if (damaged_) return VEXL_ERR_CORRUPT;
    if (!verified_) {
        VexlStatus st = VerifyBeforeWrite();
        if (st != VEXL_SUCCESS) return st;
    }
    const std::uint32_t limit = allocLimit_ < totalBlocks_ ? allocLimit_ : totalBlocks_;
    std::uint32_t from = hint != 0 ? hint : LoadBe32(header_ + kVhNextAllocation);
    if (from >= limit) {
        from = 0;
        hint = 0;
    }
    std::uint32_t found = 0;
    std::uint32_t got = 0;
    if (bitmap_.FindClearRun(from, count, &found, &limit)) {
        got = count;
    } else {
        if (wholeOnly || bitmap_.GetFreeCount() == 0) return VEXL_ERR_NO_SPACE;
        if (hint != 0) {
            got = bitmap_.ClearRunLength(hint, count < limit - hint ? count : limit - hint);
            found = hint;
        }
        if (got == 0) {
            got = bitmap_.LargestClearRun(&found, &limit);
            if (got > count) got = count;
        }
        if (got == 0) return VEXL_ERR_NO_SPACE;
    }
    bitmap_.MarkUsedTracked(found, got);
    const std::uint32_t next = LoadBe32(header_ + kVhNextAllocation);
    if (next >= found && next < found + got) StoreBe32(header_ + kVhNextAllocation, found + got);
    StoreBe32(header_ + kVhFreeBlocks, bitmap_.GetFreeCount());
    headerChanged_ = true;
    *start = found;
    *length = got;
    return VEXL_SUCCESS;
}

// The alternate header sits 1024 bytes before the end of the volume (not of the device, which may
// be larger than the volume it holds).
std::uint64_t HfsVolume::AlternateHeaderSector(std::uint32_t* byteOffset) const noexcept {
    const std::uint64_t bytes = static_cast<std::uint64_t>(totalBlocks_) << blockShift_;
    if (bytes < 2048) {
        *byteOffset = 0;
        return ~0ull;
    }
    const std::uint64_t at = bytes - 1024;
    *byteOffset = static_cast<std::uint32_t>(at & (sectorSize_ - 1));
    return at >> sectorShift_;
}

VexlStatus HfsVolume::WriteAlternateHeader() noexcept {
    std::uint32_t offset = 0;
    const std::uint64_t sector = AlternateHeaderSector(&offset);
    alternatePending_ = false;
    if (sector == ~0ull) return VEXL_SUCCESS;
    Vexl::MemBuffer<std::uint8_t> buffer;
    if (!buffer.Allocate(memory_, sectorSize_)) return VEXL_ERR_NO_MEMORY;
    VexlStatus st = SectorIo(sector, 1, buffer.data(), false);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    memory_->Copy(buffer.data() + offset, header_, kHeaderSize);
    st = SectorIo(sector, 1, buffer.data(), true);
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

VexlStatus HfsVolume::WriteHeader() noexcept {
    StoreBe32(header_ + kVhModifyDate, NowDate());
    VexlStatus st = SectorIo(headerSector_ - wrapperOffset_, headerSectors_, headerBuffer_.data(), true);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    headerChanged_ = false;
    // The primary is copied over the alternate only once the check has found the volume sound: an
    // unchecked primary may be the damaged one of the two.
    return verified_ && !damaged_ ? WriteAlternateHeader() : VEXL_SUCCESS;
}

VexlStatus HfsVolume::FlushState() noexcept {
    VexlStatus st = FlushBitmap();
    if (st != VEXL_SUCCESS) return st;
    st = catalog_.Flush();
    if (st != VEXL_SUCCESS) return st;
    st = extents_.Flush();
    if (st != VEXL_SUCCESS) return st;
    if (headerChanged_ || alternatePending_) return WriteHeader();
    return VEXL_SUCCESS;
}

VexlStatus HfsVolume::Flush() noexcept {
    // A damaged volume keeps what it has on disk: its mark is written, nothing else is.
    if (!rootOpened_ || !Writable() || damaged_) return VEXL_SUCCESS;
    HfsTransaction t(this);
    VexlStatus st = t.Begin();
    if (st != VEXL_SUCCESS) return st;
    // The root is closed only at unmount: the volume is consistent on disk and takes the unmounted
    // mark again when it had it before we came.
    if (markedInUse_ && Root() == nullptr && cleanAtMount_ && !damaged_) {
        StoreBe32(header_ + kVhAttributes, LoadBe32(header_ + kVhAttributes) | kAttrUnmounted);
        markedInUse_ = false;
        headerChanged_ = true;
    }
    st = t.End(FlushState());
    if (st != VEXL_SUCCESS) return st;
    // A journal's commit syncs what it wrote. What went around a journal is synced when the volume
    // is unmounted (its root closed), not at every last-handle close: no write order hangs on that
    // sync (without a journal the writes keep their order with or without it), and it cost a device
    // round trip per file created.
    if (!unsynced_ || Root() != nullptr) return VEXL_SUCCESS;
    st = device_->Flush();
    if (st == VEXL_SUCCESS) unsynced_ = false;
    return st;
}

VexlStatus HfsVolume::GetVolumeInfo(std::uint64_t* freeClusters, std::uint64_t* totalClusters,
                                    std::uint32_t* clusterSize, void* serial, NameType labelType, void* label,
                                    std::uint32_t labelCapacity, std::uint32_t* state,
                                    std::uint32_t* sectorSize) noexcept {
    if (header_ == nullptr) return VEXL_ERR_NOT_INITIALIZED;
    if (freeClusters != nullptr) *freeClusters = bitmap_.GetFreeCount();
    if (totalClusters != nullptr) *totalClusters = totalBlocks_;
    if (clusterSize != nullptr) *clusterSize = blockSize_;
    if (serial != nullptr) Vexl::StoreLe64(serial, LoadBe64(header_ + kVhVolumeId));
    if (state != nullptr)
        *state = journalPending_ ? VEXL_STATE_JOURNAL_PENDING : (cleanAtMount_ && !markedAtMount_ ? 2 : 1);
    if (sectorSize != nullptr) *sectorSize = sectorSize_;
    if (label != nullptr && labelCapacity != 0) {
        memory_->Fill(label, 0, labelCapacity);
        auto* root = static_cast<HfsDir*>(Root());
        if (root != nullptr) {
            // The label is the root folder's name (composed, as every name read back).
            NameType t = 0;
            std::uint32_t n = 0;
            const void* name = root->GetNameEx(&t, false, &n);
            if (labelType == VEXL_NAME_UTF16) {
                const std::uint32_t room = labelCapacity / 2;
                if (room != 0) {
                    const std::uint32_t k = n < room - 1 ? n : room - 1;
                    memory_->Copy(label, name, k * 2);
                }
            } else if (labelType == VEXL_NAME_8BIT && strings_ != nullptr) {
                std::uint32_t out = 0;
                strings_->Convert(VEXL_NAME_UTF16, name, n, label, labelCapacity, &out);
                static_cast<char*>(label)[labelCapacity - 1] = '\0';
            }
        }
    }
    return VEXL_SUCCESS;
}

VexlStatus HfsVolume::SetVolumeInfo(const void* serial, NameType labelType, const void* label,
                                    std::uint32_t state) noexcept {
    return Journaled(this, [&]() noexcept -> VexlStatus {
        VexlStatus st = CheckWritable();
        if (st != VEXL_SUCCESS) return st;
        if (serial != nullptr) {
            StoreBe64(header_ + kVhVolumeId, Vexl::LoadLe64(serial));
            headerChanged_ = true;
        }
        if (label != nullptr) {
            auto* root = static_cast<HfsDir*>(Root());
            if (root == nullptr) return VEXL_ERR_NO_ROOT;
            NameType t = 0;
            std::uint32_t n = 0;
            const void* old = root->GetNameEx(&t, false, &n);
            st = RenameRecord(root, t, old, n, root, labelType, label, VEXL_LENGTH_MEASURE, true);
            if (st != VEXL_SUCCESS) return st;
        }
        const std::uint32_t attributes = LoadBe32(header_ + kVhAttributes);
        if (state == 1 && (attributes & kAttrUnmounted) != 0) {
            StoreBe32(header_ + kVhAttributes, attributes & ~kAttrUnmounted);
            cleanAtMount_ = false;
            headerChanged_ = true;
        } else if (state == 2 && (attributes & kAttrUnmounted) == 0) {
            StoreBe32(header_ + kVhAttributes, attributes | kAttrUnmounted);
            markedInUse_ = false;
            headerChanged_ = true;
        }
        return VEXL_SUCCESS;
    });
}

bool HfsVolume::CompareNames(NameType type, const void* a, const void* b, std::uint32_t length,
                             bool ignoreCase) noexcept {
    if (!ignoreCase) return memory_->Compare(a, b, length * (type == VEXL_NAME_UTF16 ? 2 : 1)) == 0;
    NameString na(memory_);
    NameString nb(memory_);
    if (na.Set(type, a, static_cast<std::int32_t>(length), strings_, false) != VEXL_SUCCESS ||
        nb.Set(type, b, static_cast<std::int32_t>(length), strings_, false) != VEXL_SUCCESS) {
        return false;
    }
    return na.Length() == nb.Length() && HfsFoldCompare(na.Data(), na.Length(), nb.Data(), nb.Length()) == 0;
}
