// ISO 9660 directories: the record scan behind every lookup and enumeration, and the open children.
#include "iso.h"

using namespace Vexl::iso;

namespace {

// A name the caller gave with a length, as a terminated copy in buffer (kConvertedBytes bytes).
// Names longer than any entry can be answer false.
bool TerminatedName(NameType type, const void* name, std::uint32_t length, void* buffer) noexcept {
    if (name == nullptr || (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16)) return false;
    const std::uint32_t capacity = type == VEXL_NAME_8BIT ? kConvertedBytes - 1 : VEXL_MAX_LONG_NAME;
    std::uint32_t n = 0;
    if (type == VEXL_NAME_8BIT) {
        auto s = static_cast<const char*>(name);
        while (n < length && n <= capacity && s[n] != '\0') ++n;
        if (n > capacity) return false;
        auto d = static_cast<char*>(buffer);
        for (std::uint32_t i = 0; i < n; ++i) d[i] = s[i];
        d[n] = '\0';
    } else {
        auto s = static_cast<const char16_t*>(name);
        while (n < length && n <= capacity && s[n] != u'\0') ++n;
        if (n > capacity) return false;
        auto d = static_cast<char16_t*>(buffer);
        for (std::uint32_t i = 0; i < n; ++i) d[i] = s[i];
        d[n] = u'\0';
    }
    return true;
}

}  // namespace

VexlStatus IsoFillEntryInfo(StringOps* strings, MemoryOps* memory, const std::uint8_t* record,
                            FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    memory->Fill(info, 0, sizeof *info);
    const std::uint8_t flags = record[kRecFlags];
    if (flags & kFlagDirectory) info->attributes |= VEXL_ATTR_DIRECTORY;
    if (flags & kFlagProtection) info->attributes |= VEXL_ATTR_SYSTEM;
    if (flags & kFlagHidden) info->attributes |= VEXL_ATTR_HIDDEN;
    info->driverFlags = flags;
    info->identity = RecordExtent(record);
    const std::uint64_t t = RecordDate(record);
    info->creationTime = info->accessTime = info->writeTime = t;
    info->size = RecordDataLength(record);
    RecordName(strings, record, info->longName.narrow);
    info->longNameType = VEXL_NAME_8BIT;
    info->longNameLength = static_cast<std::uint16_t>(strings->Length(VEXL_NAME_8BIT, info->longName.narrow));
    info->shortNameType = 0;
    return VEXL_SUCCESS;
}

VexlStatus IsoFind::SetPattern(MemoryOps* memory, StringOps* strings, NameType type, const void* pattern,
                               std::uint32_t length) noexcept {
    if (!pattern_.Allocate(memory, type == VEXL_NAME_UTF16 ? 2 * (VEXL_MAX_LONG_NAME + 1) : kConvertedBytes)) {
        return VEXL_ERR_NO_MEMORY;
    }
    if (!TerminatedName(type, pattern, length, pattern_.data())) return VEXL_ERR_INVALID_PARAMETER;
    type_ = type;
    return VEXL_SUCCESS;
}

IsoDir::~IsoDir() {
    CloseAllChildren();
    block_.Reset();
}

VexlStatus IsoDir::Make(IsoDir* parent, const std::uint8_t* record) noexcept {
    extent_ = RecordExtent(record);
    length_ = RecordDataLength(record);
    char name[kNameBytes];
    const std::uint32_t n = RecordName(strings_, record, name);
    return Open(parent, VEXL_NAME_8BIT, name, VEXL_NODE_DIR, n, 0, nullptr, 0);
}

void IsoDir::DropBlock() noexcept {
    block_.Reset();
    held_ = kNotHeld;
    lastFound_ = kNotHeld;
}

VexlStatus IsoDir::MatchRecord(const std::uint8_t* record, NameType type, const void* name, bool match) noexcept {
    if (!RecordValid(record)) return VEXL_ERR_NO_MORE;
    char entry[kNameBytes];
    RecordName(strings_, record, entry);
    const void* sought = name;
    char converted[kConvertedBytes];
    if (type == VEXL_NAME_UTF16) {
        std::uint32_t out = 0;
        VexlStatus st = strings_->Convert(VEXL_NAME_UTF16, name, VEXL_LENGTH_MEASURE, converted,
                                          sizeof converted - 1, &out);
        if (st != VEXL_SUCCESS) return st;
        converted[out] = '\0';
        sought = converted;
    }
    return strings_->NameCompare(VEXL_NAME_8BIT, entry, sought, match ? 1 : 0);
}

VexlStatus IsoDir::ScanEntries(NameType type, const void* name, std::uint8_t* record, std::uint32_t* cursorIo,
                               bool match) noexcept {
    const std::uint32_t b = Vol()->BlockSize();
    const bool continued = *cursorIo != kNotHeld;
    std::uint64_t cursor = continued ? *cursorIo : 0;
    const std::uint64_t skip = continued ? cursor : ~std::uint64_t{0};

    // A repeated lookup of the name found last is answered from the block still held.
    if (match && !block_.empty() && lastFound_ != kNotHeld && lastFound_ >= held_ && lastFound_ - held_ < b) {
        const std::uint8_t* p = block_.data() + (lastFound_ - held_);
        memory_->Fill(record, 0, 256);
        memory_->Copy(record, p, p[kRecLength]);
        if (MatchRecord(record, type, name, true) == VEXL_SUCCESS) {
            *cursorIo = lastFound_;
            return VEXL_SUCCESS;
        }
    }

    VexlStatus st = VEXL_ERR_NOT_FOUND;
    while (cursor < length_) {
        const std::uint64_t start = cursor - cursor % b;
        if (block_.empty() || held_ != start) {
            if (block_.empty() && !block_.Allocate(memory_, b)) {
                st = VEXL_ERR_NO_MEMORY;
                break;
            }
            held_ = kNotHeld;
            lastFound_ = kNotHeld;
            const std::uint64_t where = std::uint64_t{extent_} + start / b;
            st = volume_->Device()->Read(&where, block_.data(), 1);
            if (st != VEXL_SUCCESS) break;
            held_ = static_cast<std::uint32_t>(start);
            st = VEXL_ERR_NOT_FOUND;
        }
        const std::uint32_t off = static_cast<std::uint32_t>(cursor - start);
        const std::uint8_t* p = block_.data() + off;
        const std::uint32_t len = p[kRecLength];
        if (len == 0) {
            cursor = start + b;
            continue;
        }
        // Records never straddle a block; one that claims to is damage, not a record.
        if (off + kRecordFixedSize > b || off + len > b) {
            st = VEXL_ERR_CORRUPT;
            break;
        }
        if (cursor != skip) {
            memory_->Fill(record, 0, 256);
            memory_->Copy(record, p, len);
            st = MatchRecord(record, type, name, match);
            if (st == VEXL_SUCCESS) {
                lastFound_ = static_cast<std::uint32_t>(cursor);
                *cursorIo = static_cast<std::uint32_t>(cursor);
                return VEXL_SUCCESS;
            }
            if (st != VEXL_ERR_NOT_FOUND) break;
        }
        cursor += len;
    }
    DropBlock();
    return st;
}

VexlStatus IsoDir::Lookup(NameType type, const void* name, std::uint32_t length, std::uint8_t* record) noexcept {
    alignas(char16_t) char sought[kConvertedBytes];
    if (!TerminatedName(type, name, length, sought)) {
        return name == nullptr ? VEXL_ERR_INVALID_PARAMETER : VEXL_ERR_NOT_FOUND;
    }
    std::uint32_t cursor = kNotHeld;
    return ScanEntries(type, sought, record, &cursor, true);
}

VexlStatus IsoDir::OpenSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept {
    if (dir == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *dir = nullptr;
    std::uint8_t record[256];
    VexlStatus st = Lookup(type, name, length, record);
    if (st != VEXL_SUCCESS) return st;
    if (!(record[kRecFlags] & kFlagDirectory)) return VEXL_ERR_NOT_FOUND;
    const std::uint32_t extent = RecordExtent(record);
    for (FsNode* n = openSubdirs_; n != nullptr; n = n->Next()) {
        if (static_cast<IsoDir*>(n)->extent_ == extent) {
            *dir = static_cast<IsoDir*>(n);
            return VEXL_SUCCESS;
        }
    }
    IsoDir* d = new (memory_) IsoDir(Vol());
    if (d == nullptr) return VEXL_ERR_NO_MEMORY;
    st = d->Make(this, record);
    if (st != VEXL_SUCCESS) {
        delete d;
        return st;
    }
    LinkOpenChild(d);
    *dir = d;
    return VEXL_SUCCESS;
}

VexlStatus IsoDir::OpenFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept {
    if (file == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *file = nullptr;
    std::uint8_t record[256];
    VexlStatus st = Lookup(type, name, length, record);
    if (st != VEXL_SUCCESS) return st;
    if (record[kRecFlags] & kFlagDirectory) return VEXL_ERR_NOT_FOUND;
    const std::uint32_t extent = RecordExtent(record);
    const std::uint32_t size = RecordDataLength(record);
    // Empty files often share one extent: the same extent is the same file only under the same name.
    char entry[kNameBytes];
    const std::uint32_t n = RecordName(strings_, record, entry);
    for (FsNode* o = openFiles_; o != nullptr; o = o->Next()) {
        auto f = static_cast<IsoFile*>(o);
        if (f->Extent() == extent && f->DataLength() == size && f->LongNameLength() == n &&
            memory_->Compare(f->LongName(), entry, n) == 0) {
            *file = f;
            return VEXL_SUCCESS;
        }
    }
    IsoFile* f = new (memory_) IsoFile(Vol());
    if (f == nullptr) return VEXL_ERR_NO_MEMORY;
    st = f->Make(this, record);
    if (st != VEXL_SUCCESS) {
        delete f;
        return st;
    }
    LinkOpenChild(f);
    *file = f;
    return VEXL_SUCCESS;
}

VexlStatus IsoDir::CloseAllChildren() noexcept {
    VexlStatus result = VEXL_SUCCESS;
    while (openSubdirs_ != nullptr || openFiles_ != nullptr) {
        if (openSubdirs_ != nullptr) result = CloseSubdir(static_cast<FsDir*>(openSubdirs_));
        if (openFiles_ != nullptr) result = CloseFile(static_cast<FsFile*>(openFiles_));
    }
    return result;
}

VexlStatus IsoDir::CloseSubdir(FsDir* dir) noexcept {
    if (dir == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (dir->Parent() != this || !IsOpenChild(dir)) return VEXL_ERR_NO_MORE;
    auto d = static_cast<IsoDir*>(dir);
    VexlStatus result = d->CloseAllChildren();
    d->Close();
    delete d;
    return result;
}

VexlStatus IsoDir::CloseFile(FsFile* file) noexcept {
    if (file == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (file->Parent() != this || !IsOpenChild(file)) return VEXL_ERR_NO_MORE;
    file->Close();
    delete file;
    return VEXL_SUCCESS;
}

VexlStatus IsoDir::FindFirst(NameType type, const void* pattern, std::uint32_t length, FsFind** find) noexcept {
    if (find == nullptr || pattern == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *find = nullptr;
    IsoFind* f = new (memory_) IsoFind(this);
    if (f == nullptr) return VEXL_ERR_NO_MEMORY;
    VexlStatus st = f->SetPattern(memory_, strings_, type, pattern, length);
    if (st != VEXL_SUCCESS) {
        delete f;
        return st;
    }
    *find = f;
    return VEXL_SUCCESS;
}

VexlStatus IsoDir::FindNext(FsFind* find, FsEntryInfo* info) noexcept {
    if (find == nullptr || info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    auto f = static_cast<IsoFind*>(find);
    const std::uint32_t position = f->GetPosition();
    std::uint32_t cursor = position == 0 ? kNotHeld : position - 1;
    std::uint8_t record[256];
    VexlStatus st = ScanEntries(f->Type(), f->Pattern(), record, &cursor, false);
    if (st != VEXL_SUCCESS) return st;
    f->SetPosition(cursor + 1);
    return IsoFillEntryInfo(strings_, memory_, record, info);
}

VexlStatus IsoDir::LookupEntry(NameType type, const void* name, std::uint32_t length, FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    std::uint8_t record[256];
    VexlStatus st = Lookup(type, name, length, record);
    if (st != VEXL_SUCCESS) return st;
    return IsoFillEntryInfo(strings_, memory_, record, info);
}

VexlStatus IsoDir::GetEntryId(NameType type, const void* name, std::uint32_t length,
                              std::uint32_t* identity) noexcept {
    if (identity == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    std::uint8_t record[256];
    VexlStatus st = Lookup(type, name, length, record);
    if (st != VEXL_SUCCESS) return st;
    *identity = RecordExtent(record);
    return VEXL_SUCCESS;
}

VexlStatus IsoDir::GetInfo(FsEntryInfo* info) noexcept {
    FsDir* owner = parent_ != nullptr ? parent_ : this;
    return owner->LookupEntry(longType_, longName_, longLength_, info);
}
