// HFS+ journal: the published block-list format in a circular area, used as a write-ahead log with
// an immediate checkpoint. Writes of an open transaction stay in memory; the outermost end writes
// them to the journal, then home, then marks the journal empty. A journal left non-empty is
// replayed at mount, complete transactions only.
#include "hfs.h"

#include "base/ByteOrder.h"

using namespace Vexl::hfs;

namespace {

constexpr char kModule[] = "hfs\\jnlhfs";

// Byte offsets into the journal info sector. Open and Create use big-endian loads and stores for
// these whatever byte order the journal itself has.
constexpr std::uint32_t kJibFlags = 0;
constexpr std::uint32_t kJibOffset = 36;
constexpr std::uint32_t kJibSize = 44;
constexpr std::uint32_t kJournalInFs = 0x1;
constexpr std::uint32_t kJournalOnOtherDevice = 0x2;
constexpr std::uint32_t kJournalNeedInit = 0x4;
constexpr std::uint32_t kMagic = 0x4A4E4C78;
constexpr std::uint32_t kOldMagic = 0x4A484452;
constexpr std::uint32_t kEndian = 0x12345678;
// Journal header fields.
constexpr std::uint32_t kJhStart = 8;
constexpr std::uint32_t kJhEnd = 16;
constexpr std::uint32_t kJhSize = 24;
constexpr std::uint32_t kJhListHeaderSize = 32;
constexpr std::uint32_t kJhChecksum = 36;
constexpr std::uint32_t kJhHeaderSize = 40;
constexpr std::uint32_t kJhSequence = 44;
// Block-list header fields.
constexpr std::uint32_t kBlMaxBlocks = 0;
constexpr std::uint32_t kBlCount = 2;
constexpr std::uint32_t kBlBytesUsed = 4;
constexpr std::uint32_t kBlChecksum = 8;
constexpr std::uint32_t kBlFlags = 12;
constexpr std::uint32_t kBlSequence = 28;
// Offset of the 16-byte slot for block 1. Slot 0 occupies bytes 16 to 31 of the list header and
// carries the sequence number at byte 28, so slot i starts at 16 * (i + 1).
constexpr std::uint32_t kBlEntries = 32;
constexpr std::uint32_t kFlagChecksums = 0x1;
constexpr std::uint32_t kFlagFirst = 0x2;
// Upper bound on the blocks in one list. ReadHeader applies it to the list header size and Replay
// to the count stored in each list.
constexpr std::uint32_t kMaxListBlocks = 2048;

std::uint32_t Swap32(std::uint32_t v) noexcept {
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

}  // namespace

// Each step XORs the sum shifted left by 8 with the sum plus the next byte, and the result is
// inverted. For bytes 1, 2 the sum goes 0, 1, 0x103, giving 0xFFFFFEFC. Where the checksum field
// lies inside the covered range, it must be zero during the calculation.
std::uint32_t HfsJournalChecksum(const std::uint8_t* bytes, std::uint32_t length) noexcept {
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < length; ++i) sum = (sum << 8) ^ (sum + bytes[i]);
    return ~sum;
}

HfsJournal::~HfsJournal() = default;

// The three loaders follow swapped_, which ReadHeader derives from the magic, so a journal written
// in either byte order can be replayed. They must not be used on journal fields before that flag
// is settled.
std::uint16_t HfsJournal::Load16(const std::uint8_t* p) const noexcept {
    return swapped_ ? Vexl::LoadBe16(p) : Vexl::LoadLe16(p);
}
std::uint32_t HfsJournal::Load32(const std::uint8_t* p) const noexcept {
    return swapped_ ? Vexl::LoadBe32(p) : Vexl::LoadLe32(p);
}
std::uint64_t HfsJournal::Load64(const std::uint8_t* p) const noexcept {
    return swapped_ ? Vexl::LoadBe64(p) : Vexl::LoadLe64(p);
}

// Reads the info sector and finds the journal area, then loads the header unless the journal still
// has to be initialised. It leaves the state that Replay and Create depend on. It writes nothing
// to the device, and it clears disabled_ from any earlier use.
VexlStatus HfsJournal::Open(Vexl::CRWBlock* device, std::uint32_t sectorShift, std::uint64_t infoSector,
                            std::uint64_t wrapperOffset, std::uint64_t volumeSectors) noexcept {
    device_ = device;
    sectorShift_ = sectorShift;
    sectorSize_ = 1u << sectorShift;
    infoSector_ = infoSector;
    disabled_ = false;
    swapped_ = false;
    needsInit_ = false;
    if (!info_.Allocate(memory_, sectorSize_) || !header_.Allocate(memory_, sectorSize_)) return VEXL_ERR_NO_MEMORY;
    VexlStatus st = device_->Read(&infoSector_, info_.data(), 1);
    if (st != VEXL_SUCCESS) return st;
    const std::uint32_t flags = Vexl::LoadBe32(info_.data() + kJibFlags);
    // A journal kept on another device is refused, because the area's position is computed on this
    // device alone.
    if ((flags & kJournalInFs) == 0 || (flags & kJournalOnOtherDevice) != 0) return VEXL_ERR_NOT_IMPLEMENTED;
    const std::uint64_t offset = Vexl::LoadBe64(info_.data() + kJibOffset);
    const std::uint64_t bytes = Vexl::LoadBe64(info_.data() + kJibSize);
    // The area must be sector-aligned, between four sectors and 1 GB long, and end inside the
    // volume. The size limit also keeps sector counts small enough for the 32-bit casts further
    // down.
    if ((offset & (sectorSize_ - 1)) != 0 || (bytes & (sectorSize_ - 1)) != 0 || bytes < 4ull * sectorSize_ ||
        bytes > 0x40000000ull || (offset >> sectorShift_) + (bytes >> sectorShift_) > volumeSectors) {
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    area_ = (offset >> sectorShift_) + wrapperOffset;
    infoSize_ = bytes >> sectorShift_;
    // The header on disk has no usable content yet, so the positions are set here. Equal start and
    // end make Replay return at once; the list header size is provisional until Create computes
    // it.
    if ((flags & kJournalNeedInit) != 0) {
        needsInit_ = true;
        start_ = end_ = 1;
        size_ = infoSize_;
        sequence_ = 0;
        listHeaderSize_ = sectorSize_;
        return VEXL_SUCCESS;
    }
    return ReadHeader();
}

// Loads the header sector and converts its byte positions to sectors. Sector 0 of the area holds
// the header, so valid positions run from 1 to size_ - 1 once the folding at the end is done.
VexlStatus HfsJournal::ReadHeader() noexcept {
    VexlStatus st = device_->Read(&area_, header_.data(), 1);
    if (st != VEXL_SUCCESS) return st;
    const std::uint8_t* h = header_.data();
    std::uint32_t magic = Vexl::LoadLe32(h);
    swapped_ = false;
    // The magic is stored in the writer's byte order. Bytes 78 4C 4E 4A load directly as
    // 0x4A4E4C78, while 4A 4E 4C 78 match after a swap and set swapped_ for the remaining fields.
    if (magic != kMagic && magic != kOldMagic) {
        magic = Swap32(magic);
        swapped_ = true;
        if (magic != kMagic && magic != kOldMagic) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    const std::uint64_t start = Load64(h + kJhStart);
    const std::uint64_t end = Load64(h + kJhEnd);
    const std::uint64_t size = Load64(h + kJhSize);
    listHeaderSize_ = Load32(h + kJhListHeaderSize);
    sequence_ = Load32(h + kJhSequence);
    const std::uint32_t mask = sectorSize_ - 1;
    if ((start & mask) != 0 || (end & mask) != 0 || (size & mask) != 0) {
        disabled_ = true;
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    start_ = start >> sectorShift_;
    end_ = end >> sectorShift_;
    size_ = size >> sectorShift_;
    // The list header must be less than half the area, and Create sets the buffer to half the area
    // or 256 KB, so a list header leaves room for at least one data sector. Testing
    // listHeaderSize_ against the sector size first also keeps the division and subtraction from
    // wrapping below zero.
    if (Load32(h + kJhHeaderSize) != sectorSize_ || size_ < 4 || size_ > infoSize_ || start_ < 1 || start_ > size_ ||
        end_ < 1 || end_ > size_ || listHeaderSize_ < sectorSize_ || (listHeaderSize_ & mask) != 0 ||
        listHeaderSize_ / 16 - 1 > kMaxListBlocks || (listHeaderSize_ >> sectorShift_) >= size_ / 2) {
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    // A position equal to the size means the same place as sector 1. Folding it matters because
    // emptiness is tested by start_ == end_: with size 100, a start of 100 and an end of 1
    // describe an empty journal.
    if (start_ == size_) start_ = 1;
    if (end_ == size_) end_ = 1;
    return VEXL_SUCCESS;
}

// Rebuilds the header sector from the fields and flushes it. It is written little-endian with
// kMagic even if the journal was read in the other order, hence the reset of swapped_. A failure
// disables the journal, since it is then unknown which header the device holds.
VexlStatus HfsJournal::WriteHeader() noexcept {
    std::uint8_t* h = header_.data();
    memory_->Fill(h, 0, sectorSize_);
    Vexl::StoreLe32(h, kMagic);
    Vexl::StoreLe32(h + 4, kEndian);
    Vexl::StoreLe64(h + kJhStart, start_ << sectorShift_);
    Vexl::StoreLe64(h + kJhEnd, end_ << sectorShift_);
    Vexl::StoreLe64(h + kJhSize, size_ << sectorShift_);
    Vexl::StoreLe32(h + kJhListHeaderSize, listHeaderSize_);
    Vexl::StoreLe32(h + kJhHeaderSize, sectorSize_);
    Vexl::StoreLe32(h + kJhSequence, sequence_);
    // The checksum covers the first 44 bytes, with its own field still zero from the fill. The
    // sequence number at byte 44 lies outside it.
    Vexl::StoreLe32(h + kJhChecksum, HfsJournalChecksum(h, 44));
    swapped_ = false;
    VexlStatus st = device_->Write(&area_, h, 1);
    if (st == VEXL_SUCCESS) st = device_->Flush();
    if (st != VEXL_SUCCESS) disabled_ = true;
    return st;
}

// Sizes the transaction buffer and, for a journal that needs it, writes the first header. It must
// follow Open, whose size_ and needsInit_ it uses, and come before any Write, which relies on
// bufferSectors_.
VexlStatus HfsJournal::Create(bool readOnly) noexcept {
    // The transaction buffer: 256 KB, at most half the journal; block lists sized to hold it.
    std::uint64_t buffer = 262144;
    if (buffer > (size_ << sectorShift_) / 2) buffer = (size_ << sectorShift_) / 2;
    bufferSectors_ = static_cast<std::uint32_t>(buffer >> sectorShift_);
    if (needsInit_) {
        // One 16-byte slot per buffer sector, rounded up to whole sectors. With 512-byte sectors
        // and a 256 KB buffer that is 512 * 16 = 8192 bytes, or 16 sectors.
        std::uint64_t header = (buffer >> sectorShift_) * 16;
        if (header > (kMaxListBlocks + 1) * 16) header = (kMaxListBlocks + 1) * 16;
        listHeaderSize_ = static_cast<std::uint32_t>((header + sectorSize_ - 1) & ~static_cast<std::uint64_t>(sectorSize_ - 1));
        if (readOnly) return VEXL_SUCCESS;  // nothing written; the journal counts as empty
        VexlStatus st = WriteHeader();
        if (st != VEXL_SUCCESS) return st;
        // The flag is cleared after the header has been written and flushed. If the work stops in
        // between, the flag is still set and the next Open treats the journal as uninitialised
        // again.
        Vexl::StoreBe32(info_.data() + kJibFlags, Vexl::LoadBe32(info_.data() + kJibFlags) & ~kJournalNeedInit);
        st = device_->Write(&infoSector_, info_.data(), 1);
        if (st != VEXL_SUCCESS) return st;
        needsInit_ = false;
    }
    return VEXL_SUCCESS;
}

// Reads or writes sectors of the circular area from position at (wrapping from the end to sector 1).
VexlStatus HfsJournal::Transfer(std::uint64_t at, std::uint8_t* buffer, std::uint64_t sectors, bool write) noexcept {
    while (sectors != 0) {
        // Sector 0 is skipped on wrapping because it holds the header. With size 100, five sectors
        // from 98 go to 98 and 99, then to 1, 2 and 3.
        if (at >= size_) at = 1 + (at - size_);
        std::uint64_t n = size_ - at;
        if (n > sectors) n = sectors;
        // Long runs are split so that one device call handles at most 0x80000 sectors.
        if (n > 0x80000) n = 0x80000;
        const std::uint64_t where = area_ + at;
        VexlStatus st = write ? device_->Write(&where, buffer, static_cast<std::uint32_t>(n))
                              : device_->Read(&where, buffer, static_cast<std::uint32_t>(n));
        if (st != VEXL_SUCCESS) return st;
        buffer += n << sectorShift_;
        at += n;
        sectors -= n;
    }
    return VEXL_SUCCESS;
}

// Gives the position after a run, with the same wrap as Transfer: with size 100, 98 plus 5 gives
// 4. It wraps once, so sectors must be less than size_; Replay and WritePiece check their lengths
// against that.
std::uint64_t HfsJournal::Advance(std::uint64_t at, std::uint64_t sectors) const noexcept {
    at += sectors;
    if (at >= size_) at = 1 + (at - size_);
    return at;
}

// ---------------------------------------------------------------- replay

VexlStatus HfsJournal::Replay() noexcept {
    // Equal positions mean an empty journal, which is why WritePiece never lets a transaction fill
    // the area completely.
    if (start_ == end_) return VEXL_SUCCESS;
    const std::uint32_t listSectors = listHeaderSize_ >> sectorShift_;
    Vexl::MemBuffer<std::uint8_t> list;
    Vexl::MemBuffer<std::uint8_t> data;
    if (!list.Allocate(memory_, listHeaderSize_) || !data.Allocate(memory_, sectorSize_)) return VEXL_ERR_NO_MEMORY;
    // Blocks to write home: {device sector, journal position, sectors}, of complete transactions only.
    struct Block {
        std::uint64_t sector;
        std::uint64_t at;
        std::uint32_t sectors;
    };
    Vexl::MemBuffer<Block> blocks;
    std::size_t count = 0;
    std::size_t complete = 0;  // blocks of the transactions known to be whole
    // Position just past the last transaction known to be whole; it becomes both start and end
    // once the blocks are home.
    std::uint64_t goodEnd = start_;
    std::uint64_t at = start_;
    std::uint64_t walked = 0;
    std::uint32_t lastSequence = 0;
    bool first = true;
    VexlStatus bad = VEXL_SUCCESS;
    // Every step moves forward in the area; walking more than its size means the lists are damaged.
    while (at != end_) {
        VexlStatus st = Transfer(at, list.data(), listSectors, false);
        if (st != VEXL_SUCCESS) {
            bad = st;
            break;
        }
        std::uint8_t* l = list.data();
        const std::uint32_t stored = Load32(l + kBlChecksum);
        // The stored checksum was computed with this field at zero, so it is cleared before the
        // list header is checked.
        Vexl::StoreLe32(l + kBlChecksum, 0);
        const std::uint16_t maxBlocks = Load16(l + kBlMaxBlocks);
        const std::uint16_t blockCount = Load16(l + kBlCount);
        const std::uint32_t bytesUsed = Load32(l + kBlBytesUsed);
        const std::uint32_t flags = Load32(l + kBlFlags);
        const std::uint32_t sequence = Load32(l + kBlSequence);
        const std::uint64_t usedSectors = bytesUsed >> sectorShift_;
        // Everything later steps index by or advance by is checked here. The slot test keeps the
        // last entry inside the list header: 8192 bytes allow a count of at most 511. Requiring
        // usedSectors to be at least listSectors makes each step move forward, so the walk ends.
        if (HfsJournalChecksum(l, 32) != stored || maxBlocks < 1 || maxBlocks > kMaxListBlocks ||
            blockCount < 1 || blockCount > maxBlocks || kBlEntries + 16ull * (blockCount - 1) > listHeaderSize_ ||
            (bytesUsed & (sectorSize_ - 1)) != 0 || usedSectors < listSectors || usedSectors >= size_ ||
            walked + usedSectors > size_) {
            bad = VEXL_ERR_CORRUPT;
            break;
        }
        if (!first && sequence < lastSequence) {
            // An older transaction: what follows the last one written, not part of this journal.
            end_ = at;
            break;
        }
        // A list with this flag opens a new transaction, which proves the one before it was fully
        // written. Blocks collected so far become eligible, and damage found later cannot take
        // them back.
        if ((flags & kFlagFirst) != 0) {
            complete = count;  // the transaction before this one is whole
            goodEnd = at;
        }
        first = false;
        lastSequence = sequence;
        std::uint64_t dataAt = Advance(at, listSectors);
        std::uint64_t dataSectors = listSectors;
        // Block 0 is the list header's own slot, so entries start at 1. Their data follows the
        // header in the same order, and dataAt tracks it across the wrap.
        for (std::uint32_t i = 1; i < blockCount && bad == VEXL_SUCCESS; ++i) {
            const std::uint8_t* e = l + 16 * (i + 1);
            const std::uint64_t sector = Load64(e);
            const std::uint32_t bytes = Load32(e + 8);
            const std::uint32_t checksum = Load32(e + 12);
            const std::uint32_t n = bytes >> sectorShift_;
            if ((bytes & (sectorSize_ - 1)) != 0 || dataSectors + n > usedSectors) {
                bad = VEXL_ERR_CORRUPT;
                break;
            }
            // A sector number of all ones marks an entry that is not to be written home, though
            // its data still takes up space. A stored checksum of zero is treated as absent.
            // Checking data during the walk means damage is found before any home block is
            // overwritten.
            if (sector != ~0ull && (flags & kFlagChecksums) != 0 && checksum != 0) {
                if (!data.Allocate(memory_, bytes)) return VEXL_ERR_NO_MEMORY;
                st = Transfer(dataAt, data.data(), n, false);
                if (st != VEXL_SUCCESS || HfsJournalChecksum(data.data(), bytes) != checksum) {
                    bad = st != VEXL_SUCCESS ? st : VEXL_ERR_CORRUPT;
                    break;
                }
            }
            if (sector != ~0ull) {
                // The array grows by 64 slots at a time, carrying the collected blocks over.
                if (count == blocks.size()) {
                    Vexl::MemBuffer<Block> grown;
                    if (!grown.Allocate(memory_, blocks.size() + 64)) return VEXL_ERR_NO_MEMORY;
                    if (count != 0) memory_->Copy(grown.data(), blocks.data(), count * sizeof(Block));
                    blocks = static_cast<Vexl::MemBuffer<Block>&&>(grown);
                }
                blocks.data()[count++] = Block{sector, dataAt, n};
            }
            dataAt = Advance(dataAt, n);
            dataSectors += n;
        }
        if (bad != VEXL_SUCCESS) break;
        walked += usedSectors;
        at = Advance(at, usedSectors);
    }
    // A walk without errors means the last transaction is whole too, although no later list
    // confirmed it. After an error, complete and goodEnd stay at the last confirmed boundary.
    if (bad == VEXL_SUCCESS) {
        complete = count;
        goodEnd = end_;
    } else if (complete == 0) {
        // Not even the first transaction is whole: nothing is written and the journal stays as it is.
        return VEXL_FAIL(kModule, bad);
    }
    // Blocks go home in journal order, so when a sector was logged more than once the later copy
    // ends up on the device. A failure returns with the header unchanged, and the same replay can
    // be repeated.
    for (std::size_t i = 0; i < complete; ++i) {
        const Block& b = blocks.data()[i];
        if (!data.Allocate(memory_, static_cast<std::size_t>(b.sectors) << sectorShift_)) return VEXL_ERR_NO_MEMORY;
        VexlStatus st = Transfer(b.at, data.data(), b.sectors, false);
        if (st == VEXL_SUCCESS) st = device_->Write(&b.sector, data.data(), b.sectors);
        if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    }
    // The home blocks must be on the device before the header declares the journal empty;
    // otherwise a power loss could lose both copies.
    VexlStatus st = device_->Flush();
    if (st != VEXL_SUCCESS) return st;
    start_ = end_ = goodEnd;
    return WriteHeader();
}

// ---------------------------------------------------------------- transactions

VexlStatus HfsJournal::Begin() noexcept {
    if (disabled_) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    if (nesting_++ != 0) return VEXL_SUCCESS;
    entries_ = 0;
    dataUsed_ = 0;
    return VEXL_SUCCESS;
}

// Keeps the new contents in memory; the device is not touched until the outermost End. Callers
// reading inside the transaction need OverlayRead to see them.
VexlStatus HfsJournal::Write(std::uint64_t sector, const void* buffer, std::uint32_t sectors) noexcept {
    if (disabled_ || nesting_ == 0) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    // A write larger than one block list's data goes in as several entries.
    const std::uint32_t piece = bufferSectors_ - (listHeaderSize_ >> sectorShift_);
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    while (sectors > piece) {
        VexlStatus st = WritePiece(sector, in, piece);
        if (st != VEXL_SUCCESS) return st;
        sector += piece;
        in += static_cast<std::size_t>(piece) << sectorShift_;
        sectors -= piece;
    }
    return WritePiece(sector, in, sectors);
}

VexlStatus HfsJournal::WritePiece(std::uint64_t sector, const void* buffer, std::uint32_t sectors) noexcept {
    const std::uint64_t bytes = static_cast<std::uint64_t>(sectors) << sectorShift_;
    // The same sectors written again take the new data in place.
    for (std::uint32_t i = 0; i < entries_; ++i) {
        Entry& e = entry_.data()[i];
        if (e.sector == sector && e.sectors == sectors) {
            memory_->Copy(data_.data() + e.offset, buffer, bytes);
            return VEXL_SUCCESS;
        }
    }
    // What the journal can hold once: its size less a header and one block list per entry.
    const std::uint64_t listSectors = listHeaderSize_ >> sectorShift_;
    // Counting a full list header per entry is the worst case, since Commit usually packs several
    // entries into one list. The strict limit keeps the end from coming round to the start, which
    // would look like an empty journal. A refused piece leaves earlier ones in the transaction.
    if (sectors > bufferSectors_ - listSectors ||
        ((dataUsed_ + bytes) >> sectorShift_) + (entries_ + 1) * listSectors + 2 >= size_) {
        return VEXL_FAIL(kModule, VEXL_ERR_NO_SPACE);
    }
    if (entries_ == entry_.size()) {
        Vexl::MemBuffer<Entry> grown;
        if (!grown.Allocate(memory_, entry_.size() + 32)) return VEXL_ERR_NO_MEMORY;
        if (entries_ != 0) memory_->Copy(grown.data(), entry_.data(), entries_ * sizeof(Entry));
        entry_ = static_cast<Vexl::MemBuffer<Entry>&&>(grown);
    }
    if (dataUsed_ + bytes > data_.size()) {
        // Doubling keeps repeated copying low. When that is not enough, as on the first write, the
        // needed size plus 64 KB is taken. Entries hold offsets and not pointers, so they stay
        // valid when the buffer moves.
        std::size_t want = data_.size() * 2;
        if (want < dataUsed_ + bytes) want = static_cast<std::size_t>(dataUsed_ + bytes) + 65536;
        Vexl::MemBuffer<std::uint8_t> grown;
        if (!grown.Allocate(memory_, want)) return VEXL_ERR_NO_MEMORY;
        if (dataUsed_ != 0) memory_->Copy(grown.data(), data_.data(), dataUsed_);
        data_ = static_cast<Vexl::MemBuffer<std::uint8_t>&&>(grown);
    }
    memory_->Copy(data_.data() + dataUsed_, buffer, bytes);
    entry_.data()[entries_++] = Entry{sector, sectors, static_cast<std::size_t>(dataUsed_)};
    dataUsed_ += bytes;
    return VEXL_SUCCESS;
}

// Patches a buffer the caller has already filled from the device with the open transaction's data,
// and does nothing outside a transaction.
void HfsJournal::OverlayRead(std::uint64_t sector, void* buffer, std::uint32_t sectors) const noexcept {
    if (nesting_ == 0) return;
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::uint32_t i = 0; i < entries_; ++i) {
        const Entry& e = entry_.data()[i];
        // The overlap is the later start to the earlier end. An entry of 8 sectors at 100 and a
        // read of 8 at 104 overlap from 104 to 108, so four sectors are copied from the entry's
        // second half to the front of the buffer.
        const std::uint64_t from = e.sector > sector ? e.sector : sector;
        const std::uint64_t to = e.sector + e.sectors < sector + sectors ? e.sector + e.sectors : sector + sectors;
        if (from >= to) continue;
        memory_->Copy(out + ((from - sector) << sectorShift_), data_.data() + e.offset + ((from - e.sector) << sectorShift_),
                      static_cast<std::size_t>(to - from) << sectorShift_);
    }
}

// Inner calls just lower the count; the outermost one commits. An End without a Begin, or one with
// nothing written, succeeds without touching the device.
VexlStatus HfsJournal::End() noexcept {
    if (nesting_ == 0) return VEXL_SUCCESS;
    if (--nesting_ != 0) return VEXL_SUCCESS;
    if (entries_ == 0) return VEXL_SUCCESS;
    // The journal may have been disabled after Begin; the pending entries are then dropped and the
    // caller gets an error.
    if (disabled_) {
        entries_ = 0;
        return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    }
    VexlStatus st = Commit();
    entries_ = 0;
    dataUsed_ = 0;
    // After a failed commit the disk may hold a transaction that still needs replay. Refusing
    // further transactions keeps it from being overwritten until the volume is opened again.
    if (st != VEXL_SUCCESS) disabled_ = true;
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

// Block lists from the end position, the header that takes them in, the blocks home, the header
// that lets them go.
VexlStatus HfsJournal::Commit() noexcept {
    const std::uint32_t listSectors = listHeaderSize_ >> sectorShift_;
    const std::uint32_t maxBlocks = listHeaderSize_ / 16 - 1;
    Vexl::MemBuffer<std::uint8_t> list;
    // One buffer holds a list header followed directly by its data, so each list goes out in a
    // single Transfer.
    if (!list.Allocate(memory_, static_cast<std::size_t>(bufferSectors_) << sectorShift_)) return VEXL_ERR_NO_MEMORY;
    // Every list of this transaction carries the same new number. Replay relies on numbers not
    // falling, and takes a lower one as leftovers from earlier use of the area.
    ++sequence_;
    std::uint64_t at = end_;
    std::uint32_t next = 0;
    bool firstList = true;
    while (next < entries_) {
        std::uint8_t* l = list.data();
        memory_->Fill(l, 0, listHeaderSize_);
        // The count includes the header's own slot, so a list with three entries stores 4,
        // matching Replay's loop from 1.
        std::uint32_t count = 1;
        std::uint64_t used = listSectors;
        while (next < entries_ && count < maxBlocks) {
            const Entry& e = entry_.data()[next];
            // The entry opens the next list instead. This cannot happen on a list's first entry,
            // because WritePiece limits each one to the buffer less the header, so every list
            // takes at least one.
            if (used + e.sectors > bufferSectors_) break;
            std::uint8_t* d = l + 16 * (count + 1);
            const std::size_t bytes = static_cast<std::size_t>(e.sectors) << sectorShift_;
            memory_->Copy(l + (used << sectorShift_), data_.data() + e.offset, bytes);
            Vexl::StoreLe64(d, e.sector);
            Vexl::StoreLe32(d + 8, static_cast<std::uint32_t>(bytes));
            Vexl::StoreLe32(d + 12, HfsJournalChecksum(data_.data() + e.offset, static_cast<std::uint32_t>(bytes)));
            used += e.sectors;
            ++count;
            ++next;
        }
        Vexl::StoreLe16(l + kBlMaxBlocks, static_cast<std::uint16_t>(maxBlocks));
        Vexl::StoreLe16(l + kBlCount, static_cast<std::uint16_t>(count));
        Vexl::StoreLe32(l + kBlBytesUsed, static_cast<std::uint32_t>(used << sectorShift_));
        // Only the first list is flagged, so Replay sees the whole group of lists as one
        // transaction.
        Vexl::StoreLe32(l + kBlFlags, kFlagChecksums | (firstList ? kFlagFirst : 0));
        Vexl::StoreLe32(l + kBlSequence, sequence_);
        // The fill above left this field zero, as the calculation requires. It covers the first 32
        // bytes; entry slots are not included, and each block's data has its own checksum.
        Vexl::StoreLe32(l + kBlChecksum, HfsJournalChecksum(l, 32));
        VexlStatus st = Transfer(at, l, used, true);
        if (st != VEXL_SUCCESS) return st;
        at = Advance(at, used);
        firstList = false;
    }
    // The lists must be on the device before a header points past them, or replay could follow an
    // end position into unwritten sectors.
    VexlStatus st = device_->Flush();
    if (st != VEXL_SUCCESS) return st;
    end_ = at;
    // From this header on the transaction survives a crash: start and end now differ, and the next
    // mount replays it. Before it, the old header still shows an empty journal and the home blocks
    // are untouched.
    st = WriteHeader();
    if (st != VEXL_SUCCESS) return st;
    // A failure here returns with the journal still marked non-empty on disk, so replay can finish
    // the writes.
    for (std::uint32_t i = 0; i < entries_; ++i) {
        const Entry& e = entry_.data()[i];
        st = device_->Write(&e.sector, data_.data() + e.offset, e.sectors);
        if (st != VEXL_SUCCESS) return st;
    }
    // Home blocks must reach the device before the journal copy is released by the header below.
    // Start then moves up to end, leaving the next transaction to begin where this one stopped.
    st = device_->Flush();
    if (st != VEXL_SUCCESS) return st;
    start_ = end_;
    return WriteHeader();
}
