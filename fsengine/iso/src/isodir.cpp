// ISO 9660 directories: the record scan behind every lookup and enumeration, and the open children.
#include <cstring>

#include "iso.h"

using namespace Vexl::iso;

namespace {
constexpr char kModule[] = "iso\\isodir";
}  // namespace

namespace Vexl::iso {

bool ExtentChain::SameFile(MemoryOps* memory, const std::uint8_t* r) const noexcept {
    return FileRecord(r) && r[kRecIdLength] == idLength_ && memory->Compare(r + kRecId, id_, idLength_) == 0;
}

void ExtentChain::Keep(MemoryOps* memory, const std::uint8_t* r) noexcept {
    idLength_ = r[kRecIdLength];
    memory->Copy(id_, r + kRecId, idLength_);
}

}  // namespace Vexl::iso

VexlStatus IsoFillEntryInfo(StringOps* strings, MemoryOps* memory, const std::uint8_t* record, std::uint64_t size,
                            FsEntryInfo* info, const char* name, std::uint32_t n) noexcept {
    if (info == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    // Every field but the long name, which is written terminated below: a listing fills one record
    // for every entry, and the name's 514 bytes are most of it.
    std::memset(info, 0, offsetof(FsEntryInfo, longName));
    std::memset(&info->shortName, 0, sizeof info->shortName);
    const std::uint8_t flags = record[kRecFlags];
    if (flags & kFlagDirectory) info->attributes |= VEXL_ATTR_DIRECTORY;
    if (flags & kFlagProtection) info->attributes |= VEXL_ATTR_SYSTEM;
    if (flags & kFlagHidden) info->attributes |= VEXL_ATTR_HIDDEN;
    info->driverFlags = flags;
    info->identity = RecordExtent(record);
    const std::uint64_t t = RecordDate(record);
    info->creationTime = info->accessTime = info->writeTime = t;
    info->size = size;
    if (name == info->longName.narrow) {
        info->longName.narrow[n] = '\0';
    } else if (name != nullptr) {
        memory->Copy(info->longName.narrow, name, n + 1);
    } else {
        RecordName(record, info->longName.narrow);
    }
    info->longNameType = VEXL_NAME_8BIT;
    info->longNameLength = static_cast<std::uint16_t>(name != nullptr ? n : strings->Length(VEXL_NAME_8BIT, info->longName.narrow));
    info->shortNameType = 0;
    return VEXL_SUCCESS;
}

VexlStatus IsoFind::SetPattern(MemoryOps* memory, StringOps* strings, NameType type, const void* pattern,
                               std::uint32_t length) noexcept {
    if (!pattern_.Allocate(memory, kConvertedBytes)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    std::uint32_t n = 0;
    VexlStatus st = NarrowName(strings, type, pattern, length, pattern_.data(), kConvertedBytes - 1, &n);
    if (st == VEXL_ERR_NAME_TOO_LONG) st = VEXL_ERR_INVALID_PARAMETER;
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

IsoDir::~IsoDir() {
    CloseChildren();
    Vol()->GiveBackWindow(&block_);
}

VexlStatus IsoDir::Make(IsoDir* parent, const std::uint8_t* record) noexcept {
    extent_ = RecordExtent(record);
    length_ = RecordDataLength(record);
    char name[kNameBytes];
    const std::uint32_t n = RecordName(record, name);
    VexlStatus st = Open(parent, VEXL_NAME_8BIT, name, VEXL_NODE_DIR, n, 0, nullptr, 0);
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

void IsoDir::DropBlock() noexcept {
    Vol()->GiveBackWindow(&block_);
    held_ = kNotHeld;
    heldBytes_ = 0;
    lastFound_ = kNotHeld;
}

VexlStatus IsoDir::ReadWindow(std::uint64_t start, std::uint64_t wanted) noexcept {
    const std::uint32_t b = Vol()->BlockSize();
    const std::uint32_t window = kWindowBytes > b ? kWindowBytes / b : 1;  // blocks
    // A directory of a few blocks needs no more room than it has.
    const std::uint64_t dirBlocks = (std::uint64_t{length_} + b - 1) / b;
    const std::uint64_t room = (dirBlocks < window ? dirBlocks : window) * b;
    if (block_.size() < room) {
        Vol()->GiveBackWindow(&block_);
        if (!Vol()->TakeWindow(&block_, room)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    }
    held_ = kNotHeld;
    heldBytes_ = 0;
    lastFound_ = kNotHeld;
    // The blocks of the window that the directory and the device both hold, up to the wanted one at
    // least: a directory running off the device fails where it leaves it, with the device's status.
    const std::uint64_t first = std::uint64_t{extent_} + start / b;
    std::uint64_t count = dirBlocks - start / b < window ? dirBlocks - start / b : window;
    const std::uint64_t device = volume_->Device()->GetSizeInBlocks();
    const std::uint64_t needed = (wanted - start) / b + 1;
    if (first + count > device) count = first + needed > device ? needed : device - first;
    VexlStatus st = volume_->Device()->Read(&first, block_.data(), static_cast<std::uint32_t>(count));
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    held_ = static_cast<std::uint32_t>(start);
    heldBytes_ = static_cast<std::uint32_t>(count * b);
    return VEXL_SUCCESS;
}

VexlStatus IsoDir::MatchRecord(const std::uint8_t* record, const char* name, bool match, char* entry,
                               std::uint32_t* length) noexcept {
    if (!RecordValid(record)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MORE);
    bool listed = false;
    *length = RecordName(record, entry, &listed);
    if (!listed) return VEXL_ERR_NOT_FOUND;
    // "*" takes every name: a listing asks no comparison of the host.
    if (!match && name[0] == '*' && name[1] == '\0') return VEXL_SUCCESS;
    VexlStatus st = strings_->NameCompare(VEXL_NAME_8BIT, entry, name, match ? 1 : 0);
    return st == VEXL_SUCCESS || st == VEXL_ERR_NOT_FOUND ? st : VEXL_FAIL(kModule, st);
}

VexlStatus IsoDir::WalkToRecord(std::uint64_t* cursor, const std::uint8_t** record) noexcept {
    // Block and window sizes are powers of two (the mount refuses other block sizes).
    const std::uint32_t b = Vol()->BlockSize();
    const std::uint64_t window = kWindowBytes > b ? kWindowBytes : b;
    while (*cursor < length_) {
        const std::uint64_t start = *cursor & ~std::uint64_t{b - 1};
        if (held_ == kNotHeld || start < held_ || start - held_ >= heldBytes_) {
            VexlStatus st = ReadWindow(*cursor & ~(window - 1), start);
            if (st != VEXL_SUCCESS) return st;
        }
        const std::uint32_t off = static_cast<std::uint32_t>(*cursor - start);
        const std::uint8_t* p = block_.data() + (start - held_) + off;
        const std::uint32_t len = p[kRecLength];
        if (len == 0) {
            *cursor = start + b;
            continue;
        }
        // Records never straddle a block; one that claims to is damage, not a record.
        if (off + kRecordFixedSize > b || off + len > b) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        *record = p;
        return VEXL_SUCCESS;
    }
    return VEXL_ERR_NOT_FOUND;
}

VexlStatus IsoDir::ScanEntries(const char* name, const std::uint8_t** found, std::uint32_t* cursorIo, bool match,
                               char* entry, std::uint32_t* entryLength, ListPoint* point) noexcept {
    char ownEntry[kNameBytes];
    std::uint32_t ownLength = 0;
    if (entry == nullptr) entry = ownEntry;
    if (entryLength == nullptr) entryLength = &ownLength;
    const bool continued = *cursorIo != kNotHeld;
    std::uint64_t cursor = continued ? *cursorIo : 0;
    std::uint64_t skip = continued ? cursor : ~std::uint64_t{0};
    ExtentChain own;
    ExtentChain& chain = point != nullptr ? point->chain : own;
    if (point != nullptr && continued && point->found == *cursorIo) {
        cursor = point->next;
        skip = ~std::uint64_t{0};
    } else {
        chain.Reset();
    }

    // A repeated lookup of the name found last is answered from the window still held. Another
    // lookup goes on from the record after it and comes round to it: entries opened in the order
    // they are listed are each found at the next record, not by a scan from the start (identifiers
    // are unique in a directory; where a damaged one repeats a name, either record may answer).
    std::uint64_t stop = ~std::uint64_t{0};  // where a lookup that came round ends
    if (match && !continued && held_ != kNotHeld && lastFound_ != kNotHeld && lastFound_ >= held_ &&
        lastFound_ - held_ < heldBytes_) {
        const std::uint8_t* p = block_.data() + (lastFound_ - held_);
        const VexlStatus last = MatchRecord(p, name, true, entry, entryLength);
        if (last == VEXL_SUCCESS) {
            *found = p;
            *cursorIo = lastFound_;
            return VEXL_SUCCESS;
        }
        if (last == VEXL_ERR_NOT_FOUND) {
            chain.Note(memory_, p);
            stop = lastFound_;
            cursor = std::uint64_t{lastFound_} + p[kRecLength];
        }
    }

    VexlStatus st = VEXL_ERR_NOT_FOUND;
    bool round = false;
    for (;;) {
        const std::uint8_t* p = nullptr;
        if (round && cursor >= stop) {
            st = VEXL_ERR_NOT_FOUND;  // came round: the record before may have been passed over
            break;
        }
        st = NextRecord(&cursor, &p);
        if (st == VEXL_ERR_NOT_FOUND && !round && stop != ~std::uint64_t{0}) {
            round = true;
            cursor = 0;
            chain.Reset();
            continue;
        }
        if (st != VEXL_SUCCESS) break;
        const std::uint32_t len = p[kRecLength];
        const bool more = chain.Continues(memory_, p);
        chain.Note(memory_, p);
        if (cursor != skip && !more) {
            // The record lies whole inside the window (NextRecord saw to it).
            st = MatchRecord(p, name, match, entry, entryLength);
            if (st == VEXL_SUCCESS) {
                *found = p;  // whose fields and identifier lie inside its length and the window
                lastFound_ = static_cast<std::uint32_t>(cursor);
                *cursorIo = static_cast<std::uint32_t>(cursor);
                if (point != nullptr) {
                    point->found = *cursorIo;
                    point->next = cursor + len;
                }
                return VEXL_SUCCESS;
            }
            if (st != VEXL_ERR_NOT_FOUND) break;
        }
        cursor += len;
    }
    DropBlock();
    return st;
}

VexlStatus IsoDir::ReadExtents(std::uint32_t first, Vexl::iso::FileExtent* extents, std::uint32_t capacity,
                               std::uint32_t* count, std::uint64_t* size) noexcept {
    std::uint64_t cursor = first;
    std::uint64_t total = 0;
    std::uint32_t n = 0;
    ExtentChain chain;
    for (;;) {
        const std::uint8_t* p = nullptr;
        VexlStatus st = NextRecord(&cursor, &p);
        if (st == VEXL_ERR_NOT_FOUND && n > 0) break;  // a flag on the directory's last record ends nothing more
        if (st != VEXL_SUCCESS) return st == VEXL_ERR_NOT_FOUND ? VEXL_FAIL(kModule, VEXL_ERR_NO_MORE) : st;
        if (n > 0 && !chain.Continues(memory_, p)) break;
        if (!RecordValid(p)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MORE);
        if (extents != nullptr) {
            if (n == capacity) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);  // the records changed under us
            extents[n] = Vexl::iso::FileExtent{total, RecordExtent(p), RecordDataLength(p)};
        }
        total += RecordDataLength(p);
        ++n;
        chain.Note(memory_, p);
        if (!chain.Open()) break;
        cursor += p[kRecLength];
    }
    if (count != nullptr) *count = n;
    if (size != nullptr) *size = total;
    return VEXL_SUCCESS;
}

VexlStatus IsoDir::EntrySize(const std::uint8_t* record, std::uint32_t cursor, std::uint64_t* size) noexcept {
    *size = RecordDataLength(record);
    if ((record[kRecFlags] & (kFlagMultiExtent | kFlagDirectory)) != kFlagMultiExtent) return VEXL_SUCCESS;
    return ReadExtents(cursor, nullptr, 0, nullptr, size);
}

VexlStatus IsoDir::Lookup(NameType type, const void* name, std::uint32_t length, std::uint8_t* record,
                          std::uint32_t* cursor) noexcept {
    char sought[kConvertedBytes];
    std::uint32_t n = 0;
    VexlStatus st = NarrowName(strings_, type, name, length, sought, kConvertedBytes - 1, &n);
    if (st != VEXL_SUCCESS) {
        // A name no entry can have is not found; a host that cannot convert it says so.
        if (name == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        if (st == VEXL_ERR_NAME_TOO_LONG || st == VEXL_ERR_INVALID_PARAMETER) return VEXL_ERR_NOT_FOUND;
        return VEXL_FAIL(kModule, st);
    }
    *cursor = kNotHeld;
    const std::uint8_t* found = nullptr;
    st = ScanEntries(sought, &found, cursor, true);
    if (st == VEXL_SUCCESS) std::memcpy(record, found, found[kRecLength]);
    return st;
}

VexlStatus IsoDir::OpenSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept {
    if (dir == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    *dir = nullptr;
    std::uint8_t record[256];
    std::uint32_t cursor = 0;
    VexlStatus st = Lookup(type, name, length, record, &cursor);
    if (st != VEXL_SUCCESS) return st;
    if (!(record[kRecFlags] & kFlagDirectory)) return VEXL_ERR_NOT_FOUND;
    const std::uint32_t extent = RecordExtent(record);
    st = OpenChildOrReuse<IsoDir>(
        dir, [extent](IsoDir& d) noexcept { return d.extent_ == extent; },
        [this, &record](IsoDir* d) noexcept { return d->Make(this, record); }, Vol());
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

VexlStatus IsoDir::OpenFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept {
    if (file == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    *file = nullptr;
    std::uint8_t record[256];
    std::uint32_t cursor = 0;
    VexlStatus st = Lookup(type, name, length, record, &cursor);
    if (st != VEXL_SUCCESS) return st;
    if (record[kRecFlags] & kFlagDirectory) return VEXL_ERR_NOT_FOUND;
    const std::uint32_t extent = RecordExtent(record);
    std::uint64_t size = 0;
    st = EntrySize(record, cursor, &size);
    if (st != VEXL_SUCCESS) return st;
    // Empty files often share one extent: the same extent is the same file only under the same name.
    char entry[kNameBytes];
    const std::uint32_t n = RecordName(record, entry);
    auto same = [&](IsoFile& f) noexcept {
        return f.Extent() == extent && f.DataLength() == size && f.LongNameLength() == n &&
               memory_->Compare(f.LongName(), entry, n) == 0;
    };
    st = OpenChildOrReuse<IsoFile>(
        file, same, [this, &record, cursor](IsoFile* f) noexcept { return f->Make(this, record, cursor); }, Vol());
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

VexlStatus IsoDir::CloseSubdir(FsDir* dir) noexcept {
    VexlStatus st = CheckOpenChild(dir);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    auto d = static_cast<IsoDir*>(dir);
    st = d->CloseChildren();
    d->Close();
    delete d;
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

VexlStatus IsoDir::CloseFile(FsFile* file) noexcept {
    VexlStatus st = CheckOpenChild(file);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    file->Close();
    delete file;
    return VEXL_SUCCESS;
}

VexlStatus IsoDir::FindFirst(NameType type, const void* pattern, std::uint32_t length, FsFind** find) noexcept {
    if (find == nullptr || pattern == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    *find = nullptr;
    FsOwner<IsoFind> f(new (memory_) IsoFind(this));
    if (!f) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    VexlStatus st = f->SetPattern(memory_, strings_, type, pattern, length);
    if (st != VEXL_SUCCESS) return st;
    *find = f.release();
    return VEXL_SUCCESS;
}

VexlStatus IsoDir::FindNext(FsFind* find, FsEntryInfo* info) noexcept {
    if (find == nullptr || info == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    auto f = static_cast<IsoFind*>(find);
    const std::uint32_t position = f->GetPosition();
    std::uint32_t cursor = position == 0 ? kNotHeld : position - 1;
    // The name is made where the entry record holds it.
    static_assert(sizeof info->longName.narrow >= kNameBytes);
    char* entry = info->longName.narrow;
    std::uint32_t n = 0;
    const std::uint8_t* found = nullptr;
    VexlStatus st = ScanEntries(f->Pattern(), &found, &cursor, false, entry, &n, f->Point());
    if (st != VEXL_SUCCESS) return st;
    f->SetPosition(cursor + 1);
    // The size of a file of several extents is read from the records after it, which may take
    // another window: the record is kept first.
    std::uint8_t record[256];
    const std::uint8_t* r = found;
    if ((found[kRecFlags] & kFlagMultiExtent) != 0) {
        std::memcpy(record, found, found[kRecLength]);
        r = record;
    }
    std::uint64_t size = 0;
    st = EntrySize(r, cursor, &size);
    if (st != VEXL_SUCCESS) return st;
    return IsoFillEntryInfo(strings_, memory_, r, size, info, entry, n);
}

VexlStatus IsoDir::LookupEntry(NameType type, const void* name, std::uint32_t length, FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    std::uint8_t record[256];
    std::uint32_t cursor = 0;
    VexlStatus st = Lookup(type, name, length, record, &cursor);
    if (st != VEXL_SUCCESS) return st;
    std::uint64_t size = 0;
    st = EntrySize(record, cursor, &size);
    if (st != VEXL_SUCCESS) return st;
    return IsoFillEntryInfo(strings_, memory_, record, size, info);
}

VexlStatus IsoDir::GetEntryId(NameType type, const void* name, std::uint32_t length,
                              std::uint32_t* identity) noexcept {
    if (identity == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    std::uint8_t record[256];
    std::uint32_t cursor = 0;
    VexlStatus st = Lookup(type, name, length, record, &cursor);
    if (st != VEXL_SUCCESS) return st;
    *identity = RecordExtent(record);
    return VEXL_SUCCESS;
}

VexlStatus IsoDir::GetInfo(FsEntryInfo* info) noexcept {
    FsDir* owner = parent_ != nullptr ? parent_ : this;
    return owner->LookupEntry(longType_, longName_, longLength_, info);
}
