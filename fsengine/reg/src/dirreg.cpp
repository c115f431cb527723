// Keys as directories: the subkey lists ("lf", "lh", "li" and "ri" over them), the value list,
// lookups, enumeration and the entry records of keys and values.
#include "reg.h"

using namespace Vexl::reg;

#define REG_FAIL(st) (TraceError((st), "reg\\dirreg", __LINE__), (st))

namespace {

// Characters of a caller's name: up to length, stopping at a terminating zero.
std::uint32_t Chars(NameType type, const void* name, std::uint32_t length) noexcept {
    std::uint32_t n = 0;
    if (type == VEXL_NAME_UTF16) {
        auto s = static_cast<const char16_t*>(name);
        while (n < length && s[n] != 0) ++n;
    } else {
        auto s = static_cast<const char*>(name);
        while (n < length && s[n] != 0) ++n;
    }
    return n;
}

VexlStatus CheckName(NameType type, const void* name, std::uint32_t length, std::uint32_t* chars) noexcept {
    if (name == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16) return VEXL_ERR_BAD_NAME_TYPE;
    *chars = Chars(type, name, length);
    if (*chars > 0xFFFF) return VEXL_ERR_NAME_TOO_LONG;
    return VEXL_SUCCESS;
}

void FillName(const RegName& name, FsEntryInfo* info) noexcept {
    if (name.compressed) {
        const std::uint32_t n = name.byteLength < 513 ? name.byteLength : 513;
        for (std::uint32_t i = 0; i < n; ++i) info->longName.narrow[i] = static_cast<char>(name.bytes[i]);
        info->longName.narrow[n] = '\0';
        info->longNameType = VEXL_NAME_8BIT;
        info->longNameLength = static_cast<std::uint16_t>(n);
    } else {
        const std::uint32_t chars = name.byteLength / 2;
        const std::uint32_t n = chars < 256 ? chars : 256;
        for (std::uint32_t i = 0; i < n; ++i) info->longName.wide[i] = static_cast<char16_t>(LoadLe16(name.bytes + 2 * i));
        info->longName.wide[n] = u'\0';
        info->longNameType = VEXL_NAME_UTF16;
        info->longNameLength = static_cast<std::uint16_t>(n);
    }
}

}  // namespace

bool RegKeyName(const std::uint8_t* cell, std::uint32_t size, RegName* name) noexcept {
    if (size < kNkName) return false;
    const std::uint32_t n = LoadLe16(cell + kNkNameLength);
    if (n > size - kNkName) return false;
    name->bytes = cell + kNkName;
    name->byteLength = n;
    name->compressed = (LoadLe16(cell + kNkFlags) & kNkCompressed) != 0;
    return true;
}

bool RegValueName(const std::uint8_t* cell, std::uint32_t size, RegName* name) noexcept {
    if (size < kVkName) return false;
    const std::uint32_t n = LoadLe16(cell + kVkNameLength);
    if (n > size - kVkName) return false;
    name->bytes = cell + kVkName;
    name->byteLength = n;
    name->compressed = (LoadLe16(cell + kVkFlags) & 1) != 0;
    return true;
}

VexlStatus RegKeyInfo(const RegVolume* volume, std::uint32_t offset, FsEntryInfo* info) noexcept {
    std::uint32_t size = 0;
    const std::uint8_t* c = volume->SignedCellAt(offset, "nk", kNkName, &size);
    RegName name;
    if (c == nullptr || !RegKeyName(c, size, &name)) return REG_FAIL(VEXL_ERR_CORRUPT);
    volume->Memory()->Fill(info, 0, sizeof *info);
    info->creationTime = info->accessTime = info->writeTime = LoadLe64(c + kNkTime);
    info->attributes = VEXL_ATTR_DIRECTORY;
    info->identity = offset;
    info->links = 1;
    FillName(name, info);
    return VEXL_SUCCESS;
}

VexlStatus RegValueInfo(const RegVolume* volume, std::uint32_t offset, std::uint64_t keyTime,
                        FsEntryInfo* info) noexcept {
    std::uint32_t size = 0;
    const std::uint8_t* c = volume->SignedCellAt(offset, "vk", kVkName, &size);
    RegName name;
    if (c == nullptr || !RegValueName(c, size, &name)) return REG_FAIL(VEXL_ERR_CORRUPT);
    volume->Memory()->Fill(info, 0, sizeof *info);
    info->creationTime = info->accessTime = info->writeTime = keyTime;
    info->size = LoadLe32(c + kVkDataLength) & ~kInlineBit;
    info->identity = offset;
    info->links = 1;
    if (name.byteLength == 0) {
        static const std::uint8_t kDefault[] = "(default)";
        FillName(RegName{kDefault, 9, true}, info);
    } else {
        FillName(name, info);
    }
    return VEXL_SUCCESS;
}

VexlStatus RegKeyFind::SetPattern(MemoryOps* memory, NameType type, const void* pattern,
                                  std::uint32_t length) noexcept {
    std::uint32_t n = 0;
    VexlStatus st = CheckName(type, pattern, length, &n);
    if (st != VEXL_SUCCESS) return st;
    const bool wide = type == VEXL_NAME_UTF16;
    if (n == 1 && (wide ? static_cast<const char16_t*>(pattern)[0] == u'*' : static_cast<const char*>(pattern)[0] == '*')) {
        matchAll_ = true;
        return VEXL_SUCCESS;
    }
    const std::uint32_t unit = wide ? 2 : 1;
    if (!pattern_.Allocate(memory, std::size_t{n + 1} * unit)) return VEXL_ERR_NO_MEMORY;
    memory->Copy(pattern_.data(), pattern, std::size_t{n} * unit);
    type_ = type;
    length_ = n;
    return VEXL_SUCCESS;
}

RegKeyDir::~RegKeyDir() { CloseAllChildren(); }

const std::uint8_t* RegKeyDir::Cell() const noexcept { return Vol()->SignedCellAt(offset_, "nk", kNkName, nullptr); }

std::uint64_t RegKeyDir::LastWriteTime() const noexcept {
    const std::uint8_t* c = Cell();
    return c != nullptr ? LoadLe64(c + kNkTime) : 0;
}

std::uint32_t RegKeyDir::SubkeyCount() const noexcept {
    const std::uint8_t* c = Cell();
    return c != nullptr ? LoadLe32(c + kNkSubkeyCount) : 0;
}

std::uint32_t RegKeyDir::ValueCount() const noexcept {
    const std::uint8_t* c = Cell();
    return c != nullptr ? LoadLe32(c + kNkValueCount) : 0;
}

VexlStatus RegKeyDir::OpenKey(RegKeyDir* parent, std::uint32_t offset) noexcept {
    std::uint32_t size = 0;
    const std::uint8_t* c = Vol()->SignedCellAt(offset, "nk", kNkName, &size);
    RegName name;
    if (c == nullptr || !RegKeyName(c, size, &name)) return REG_FAIL(VEXL_ERR_CORRUPT);
    if (LoadLe32(c + kNkSubkeyCount) != 0) {
        std::uint32_t lsize = 0;
        const std::uint8_t* l = Vol()->CellAt(LoadLe32(c + kNkSubkeyList), &lsize);
        if (l == nullptr || lsize < 8 || LoadLe16(l + 6) == 0) return REG_FAIL(VEXL_ERR_CORRUPT);
    }
    if (LoadLe32(c + kNkValueCount) != 0 && Vol()->CellAt(LoadLe32(c + kNkValueList), nullptr) == nullptr) {
        return REG_FAIL(VEXL_ERR_CORRUPT);
    }
    offset_ = offset;
    VexlStatus st;
    if (parent == nullptr) {
        st = Open(nullptr, VEXL_NAME_8BIT, "/", VEXL_NODE_DIR, 1, 0, nullptr, 0);
    } else if (name.compressed) {
        st = Open(parent, VEXL_NAME_8BIT, name.bytes, VEXL_NODE_DIR, name.byteLength, 0, nullptr, 0);
    } else {
        // Stored UTF-16 need not be aligned in the cell.
        char16_t wide[VEXL_MAX_LONG_NAME + 1];
        const std::uint32_t n = name.Chars();
        if (n > VEXL_MAX_LONG_NAME) return REG_FAIL(VEXL_ERR_NAME_TOO_LONG);
        for (std::uint32_t i = 0; i < n; ++i) wide[i] = static_cast<char16_t>(LoadLe16(name.bytes + 2 * i));
        st = Open(parent, VEXL_NAME_UTF16, wide, VEXL_NODE_DIR, n, 0, nullptr, 0);
    }
    return st == VEXL_SUCCESS ? st : REG_FAIL(st);
}

VexlStatus RegKeyDir::NameEquals(NameType type, const void* name, std::uint32_t length) noexcept {
    std::uint32_t n = 0;
    VexlStatus st = CheckName(type, name, length, &n);
    if (st != VEXL_SUCCESS) return st;
    if (parent_ == nullptr) return FsNode::NameEquals(type, name, length);
    std::uint32_t size = 0;
    const std::uint8_t* c = Vol()->SignedCellAt(offset_, "nk", kNkName, &size);
    RegName stored;
    if (c == nullptr || !RegKeyName(c, size, &stored)) return REG_FAIL(VEXL_ERR_CORRUPT);
    return RegCompareNames(name, type == VEXL_NAME_UTF16, n, stored.bytes, !stored.compressed, stored.byteLength) == 0
               ? VEXL_SUCCESS
               : VEXL_ERR_NOT_FOUND;
}

VexlStatus RegKeyDir::GetInfo(FsEntryInfo* info) noexcept {
    if (info == nullptr) return REG_FAIL(VEXL_ERR_INVALID_PARAMETER);
    return RegKeyInfo(Vol(), offset_, info);
}

VexlStatus RegKeyDir::SubkeyAt(std::uint32_t index, std::uint32_t* offset) noexcept {
    const std::uint8_t* c = Cell();
    if (c == nullptr) return REG_FAIL(VEXL_ERR_CORRUPT);
    if (index >= LoadLe32(c + kNkSubkeyCount)) return VEXL_ERR_NOT_FOUND;
    std::uint32_t size = 0;
    const std::uint8_t* list = Vol()->CellAt(LoadLe32(c + kNkSubkeyList), &size);
    if (list == nullptr || size < 8) return REG_FAIL(VEXL_ERR_CORRUPT);
    auto leafEntry = [&](const std::uint8_t* leaf, std::uint32_t leafSize, std::uint32_t i, std::uint32_t* out) {
        const std::uint32_t step = leaf[4] == 'l' && leaf[5] == 'i' ? 4 : 8;
        if (!(leaf[4] == 'l' && (leaf[5] == 'f' || leaf[5] == 'h' || leaf[5] == 'i'))) return false;
        const std::uint32_t count = LoadLe16(leaf + 6);
        if (i >= count || 8 + std::uint64_t{count} * step > leafSize) return false;
        *out = LoadLe32(leaf + 8 + i * step);
        return true;
    };
    if (list[4] == 'r' && list[5] == 'i') {
        const std::uint32_t leaves = LoadLe16(list + 6);
        if (8 + std::uint64_t{leaves} * 4 > size) return REG_FAIL(VEXL_ERR_CORRUPT);
        for (std::uint32_t k = 0; k < leaves; ++k) {
            std::uint32_t lsize = 0;
            const std::uint8_t* leaf = Vol()->CellAt(LoadLe32(list + 8 + 4 * k), &lsize);
            if (leaf == nullptr || lsize < 8 || leaf[4] != 'l') return REG_FAIL(VEXL_ERR_CORRUPT);
            const std::uint32_t count = LoadLe16(leaf + 6);
            if (index < count) {
                if (!leafEntry(leaf, lsize, index, offset)) return REG_FAIL(VEXL_ERR_CORRUPT);
                return VEXL_SUCCESS;
            }
            index -= count;
        }
        return REG_FAIL(VEXL_ERR_CORRUPT);
    }
    if (!leafEntry(list, size, index, offset)) return REG_FAIL(VEXL_ERR_CORRUPT);
    return VEXL_SUCCESS;
}

VexlStatus RegKeyDir::ValueAt(std::uint32_t index, std::uint32_t* offset) noexcept {
    const std::uint8_t* c = Cell();
    if (c == nullptr) return REG_FAIL(VEXL_ERR_CORRUPT);
    const std::uint32_t count = LoadLe32(c + kNkValueCount);
    if (index >= count) return VEXL_ERR_NOT_FOUND;
    std::uint32_t size = 0;
    const std::uint8_t* list = Vol()->CellAt(LoadLe32(c + kNkValueList), &size);
    if (list == nullptr || 4 + std::uint64_t{count} * 4 > size) return REG_FAIL(VEXL_ERR_CORRUPT);
    *offset = LoadLe32(list + 4 + 4 * index);
    return VEXL_SUCCESS;
}

VexlStatus RegKeyDir::FindSubkey(NameType type, const void* name, std::uint32_t length,
                                 std::uint32_t* offset) noexcept {
    std::uint32_t n = 0;
    VexlStatus st = CheckName(type, name, length, &n);
    if (st != VEXL_SUCCESS) return st;
    const std::uint32_t count = SubkeyCount();
    // A plain walk: it finds every key whatever order or hints a damaged or foreign list holds.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t off = 0;
        st = SubkeyAt(i, &off);
        if (st != VEXL_SUCCESS) return st;
        std::uint32_t size = 0;
        const std::uint8_t* c = Vol()->SignedCellAt(off, "nk", kNkName, &size);
        RegName stored;
        if (c == nullptr || !RegKeyName(c, size, &stored)) return REG_FAIL(VEXL_ERR_CORRUPT);
        if (RegCompareNames(name, type == VEXL_NAME_UTF16, n, stored.bytes, !stored.compressed, stored.byteLength) == 0) {
            *offset = off;
            return VEXL_SUCCESS;
        }
    }
    return VEXL_ERR_NOT_FOUND;
}

VexlStatus RegKeyDir::FindValue(NameType type, const void* name, std::uint32_t length,
                                std::uint32_t* offset) noexcept {
    std::uint32_t n = 0;
    VexlStatus st = CheckName(type, name, length, &n);
    if (st != VEXL_SUCCESS) return st;
    const bool wide = type == VEXL_NAME_UTF16;
    const bool isDefault = RegIsDefaultName(name, wide, n);
    const std::uint32_t count = ValueCount();
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t off = 0;
        st = ValueAt(i, &off);
        if (st != VEXL_SUCCESS) return st;
        std::uint32_t size = 0;
        const std::uint8_t* c = Vol()->SignedCellAt(off, "vk", kVkName, &size);
        RegName stored;
        if (c == nullptr || !RegValueName(c, size, &stored)) return REG_FAIL(VEXL_ERR_CORRUPT);
        if ((stored.byteLength == 0 && isDefault) ||
            RegCompareNames(name, wide, n, stored.bytes, !stored.compressed, stored.byteLength) == 0) {
            *offset = off;
            return VEXL_SUCCESS;
        }
    }
    return VEXL_ERR_NOT_FOUND;
}

VexlStatus RegKeyDir::OpenEntry(NameType type, const void* name, std::uint32_t length, FsNode** node,
                                FsEntryInfo* info) noexcept {
    if (node == nullptr) return REG_FAIL(VEXL_ERR_INVALID_PARAMETER);
    *node = nullptr;
    FsDir* dir = nullptr;
    VexlStatus st = OpenSubdir(type, name, length, &dir);
    if (st == VEXL_SUCCESS) {
        *node = dir;
    } else if (st == VEXL_ERR_NOT_FOUND) {
        FsFile* file = nullptr;
        st = OpenFile(type, name, length, &file);
        if (st != VEXL_SUCCESS) return st;
        *node = file;
    } else {
        return st;
    }
    return info != nullptr ? (*node)->GetInfo(info) : VEXL_SUCCESS;
}

VexlStatus RegKeyDir::OpenSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept {
    if (dir == nullptr) return REG_FAIL(VEXL_ERR_INVALID_PARAMETER);
    *dir = nullptr;
    std::uint32_t off = 0;
    VexlStatus st = FindSubkey(type, name, length, &off);
    if (st != VEXL_SUCCESS) return st;
    for (FsNode* o = openSubdirs_; o != nullptr; o = o->Next()) {
        if (static_cast<RegKeyDir*>(o)->offset_ == off) {
            *dir = static_cast<RegKeyDir*>(o);
            return VEXL_SUCCESS;
        }
    }
    RegKeyDir* d = new (memory_) RegKeyDir(Vol());
    if (d == nullptr) return REG_FAIL(VEXL_ERR_NO_MEMORY);
    st = d->OpenKey(this, off);
    if (st != VEXL_SUCCESS) {
        delete d;
        return st;
    }
    LinkOpenChild(d);
    *dir = d;
    return VEXL_SUCCESS;
}

VexlStatus RegKeyDir::OpenFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept {
    if (file == nullptr) return REG_FAIL(VEXL_ERR_INVALID_PARAMETER);
    *file = nullptr;
    std::uint32_t off = 0;
    VexlStatus st = FindValue(type, name, length, &off);
    if (st != VEXL_SUCCESS) return st;
    for (FsNode* o = openFiles_; o != nullptr; o = o->Next()) {
        if (static_cast<RegValueFile*>(o)->GetId() == off) {
            *file = static_cast<RegValueFile*>(o);
            return VEXL_SUCCESS;
        }
    }
    RegValueFile* f = new (memory_) RegValueFile(Vol());
    if (f == nullptr) return REG_FAIL(VEXL_ERR_NO_MEMORY);
    st = f->OpenValue(this, off);
    if (st != VEXL_SUCCESS) {
        delete f;
        return st;
    }
    LinkOpenChild(f);
    *file = f;
    return VEXL_SUCCESS;
}

VexlStatus RegKeyDir::CloseAllChildren() noexcept {
    VexlStatus result = VEXL_SUCCESS;
    while (openSubdirs_ != nullptr || openFiles_ != nullptr) {
        if (openSubdirs_ != nullptr) result = CloseSubdir(static_cast<FsDir*>(openSubdirs_));
        if (openFiles_ != nullptr) result = CloseFile(static_cast<FsFile*>(openFiles_));
    }
    return result;
}

VexlStatus RegKeyDir::CloseSubdir(FsDir* dir) noexcept {
    if (dir == nullptr) return REG_FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (dir->Parent() != this || !IsOpenChild(dir)) return REG_FAIL(VEXL_ERR_NO_MORE);
    auto d = static_cast<RegKeyDir*>(dir);
    VexlStatus result = d->CloseAllChildren();
    d->Close();
    delete d;
    return result;
}

VexlStatus RegKeyDir::CloseFile(FsFile* file) noexcept {
    if (file == nullptr) return REG_FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (file->Parent() != this || !IsOpenChild(file)) return REG_FAIL(VEXL_ERR_NO_MORE);
    file->Close();
    delete file;
    return VEXL_SUCCESS;
}

VexlStatus RegKeyDir::FindFirst(NameType type, const void* pattern, std::uint32_t length, FsFind** find) noexcept {
    if (find == nullptr || pattern == nullptr) return REG_FAIL(VEXL_ERR_INVALID_PARAMETER);
    *find = nullptr;
    RegKeyFind* f = new (memory_) RegKeyFind(this);
    if (f == nullptr) return REG_FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus st = f->SetPattern(memory_, type, pattern, length);
    if (st != VEXL_SUCCESS) {
        delete f;
        return REG_FAIL(st);
    }
    *find = f;
    return VEXL_SUCCESS;
}

VexlStatus RegKeyDir::FindNext(FsFind* find, FsEntryInfo* info) noexcept {
    if (find == nullptr || info == nullptr) return REG_FAIL(VEXL_ERR_INVALID_PARAMETER);
    auto f = static_cast<RegKeyFind*>(find);
    const std::uint32_t p = f->GetPosition();
    const std::uint32_t subkeys = SubkeyCount();
    const std::uint64_t total = std::uint64_t{subkeys} + ValueCount();
    const std::uint64_t keyTime = LastWriteTime();
    for (std::uint64_t pos = p >= 2 ? p - 1 : 0; pos < total; ++pos) {
        std::uint32_t off = 0;
        VexlStatus st;
        if (pos < subkeys) {
            st = SubkeyAt(static_cast<std::uint32_t>(pos), &off);
            if (st == VEXL_SUCCESS) st = RegKeyInfo(Vol(), off, info);
        } else {
            st = ValueAt(static_cast<std::uint32_t>(pos - subkeys), &off);
            if (st == VEXL_SUCCESS) st = RegValueInfo(Vol(), off, keyTime, info);
        }
        if (st != VEXL_SUCCESS) return st == VEXL_ERR_NOT_FOUND ? REG_FAIL(VEXL_ERR_CORRUPT) : st;
        bool match = f->MatchAll();
        if (!match) {
            // The pattern in the entry name's own form, both terminated.
            alignas(char16_t) std::uint8_t pattern[4 * 513 + 2];
            const void* pat = f->Pattern();
            if (f->Type() != info->longNameType) {
                std::uint32_t out = 0;
                const std::uint32_t cap = info->longNameType == VEXL_NAME_UTF16 ? 513 : 4 * 513;
                st = strings_->Convert(f->Type(), f->Pattern(), f->Length(), pattern, cap, &out);
                if (st != VEXL_SUCCESS) return REG_FAIL(st);
                if (info->longNameType == VEXL_NAME_UTF16) {
                    reinterpret_cast<char16_t*>(pattern)[out] = 0;
                } else {
                    pattern[out] = 0;
                }
                pat = pattern;
            }
            match = strings_->NameCompare(info->longNameType, &info->longName, pat, 0) == VEXL_SUCCESS;
        }
        if (match) {
            f->SetPosition(static_cast<std::uint32_t>(pos + 2));
            return VEXL_SUCCESS;
        }
    }
    f->SetPosition(static_cast<std::uint32_t>(total + 1));
    return VEXL_ERR_NOT_FOUND;
}

VexlStatus RegKeyDir::LookupEntry(NameType type, const void* name, std::uint32_t length, FsEntryInfo* info) noexcept {
    if (info == nullptr) return REG_FAIL(VEXL_ERR_INVALID_PARAMETER);
    std::uint32_t off = 0;
    VexlStatus st = FindSubkey(type, name, length, &off);
    if (st == VEXL_SUCCESS) return RegKeyInfo(Vol(), off, info);
    if (st != VEXL_ERR_NOT_FOUND) return st;
    st = FindValue(type, name, length, &off);
    if (st != VEXL_SUCCESS) return st;
    return RegValueInfo(Vol(), off, LastWriteTime(), info);
}

VexlStatus RegKeyDir::GetEntryId(NameType type, const void* name, std::uint32_t length,
                                 std::uint32_t* identity) noexcept {
    if (identity == nullptr) return REG_FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus st = FindSubkey(type, name, length, identity);
    if (st == VEXL_ERR_NOT_FOUND) st = FindValue(type, name, length, identity);
    return st;
}

VexlStatus RegKeyDir::CountEntries(bool* isEmpty, std::uint32_t* subdirs, std::uint32_t* files) noexcept {
    const std::uint32_t s = SubkeyCount(), v = ValueCount();
    if (subdirs != nullptr) *subdirs = s;
    if (files != nullptr) *files = v;
    if (isEmpty != nullptr) *isEmpty = s == 0 && v == 0;
    return VEXL_SUCCESS;
}
