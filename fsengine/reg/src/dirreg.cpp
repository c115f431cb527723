// Keys as directories: the subkey lists ("lf", "lh", "li" and "ri" over them), the value list,
// lookups, enumeration and the entry records of keys and values.
#include "reg.h"
#include "vexl/driver/Names.h"

using namespace Vexl::reg;

namespace {
constexpr char kModule[] = "reg\\dirreg";

// Checks a caller's name before its content is used and gives its length in units of its own type:
// bytes for 8-bit names, 16-bit units for UTF-16. The upper limit of 0xFFFF units keeps later sums
// such as 2 * n far from overflowing 32 bits.
VexlStatus CheckName(NameType type, const void* name, std::uint32_t length, std::uint32_t* chars) noexcept {
    if (name == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16) return VEXL_ERR_BAD_NAME_TYPE;
    *chars = NameUnits(type, name, length);
    if (*chars > 0xFFFF) return VEXL_ERR_NAME_TOO_LONG;
    return VEXL_SUCCESS;
}

// Puts a stored name into an entry record in one of two forms: bytes as they are when the name can
// be shown narrow, UTF-16 units otherwise. Longer names are cut, at 513 bytes or 256 units, and
// the recorded length is that of the cut name: 300 wide units come out as 256 with the terminator
// at index 256.
void FillName(const RegName& name, FsEntryInfo* info) noexcept {
    if (name.ShownNarrow()) {
        const std::uint32_t n = name.byteLength < 513 ? name.byteLength : 513;
        for (std::uint32_t i = 0; i < n; ++i) info->longName.narrow[i] = static_cast<char>(name.bytes[i]);
        info->longName.narrow[n] = '\0';
        info->longNameType = VEXL_NAME_8BIT;
        info->longNameLength = static_cast<std::uint16_t>(n);
    } else {
        const std::uint32_t chars = name.Chars();
        const std::uint32_t n = chars < 256 ? chars : 256;
        for (std::uint32_t i = 0; i < n; ++i) info->longName.wide[i] = name.ShownAt(i);
        info->longName.wide[n] = u'\0';
        info->longNameType = VEXL_NAME_UTF16;
        info->longNameLength = static_cast<std::uint16_t>(n);
    }
}

}  // namespace

// Opens a node under a name that still lies in its cell. A narrow name is handed over where it is;
// any other goes through an aligned array on the stack, and its length is checked first because
// the array has VEXL_MAX_LONG_NAME units plus one.
VexlStatus RegOpenNode(FsNode* node, FsDir* parent, const RegName& name, NodeKind kind) noexcept {
    const std::uint32_t length = name.Chars();
    if (name.ShownNarrow()) return node->Open(parent, VEXL_NAME_8BIT, name.bytes, kind, length, 0, nullptr, 0);
    if (length > VEXL_MAX_LONG_NAME) return VEXL_ERR_NAME_TOO_LONG;
    // Stored UTF-16 need not be aligned in the cell.
    char16_t wide[VEXL_MAX_LONG_NAME + 1];
    for (std::uint32_t i = 0; i < length; ++i) wide[i] = name.ShownAt(i);
    return node->Open(parent, VEXL_NAME_UTF16, wide, kind, length, 0, nullptr, 0);
}

VexlStatus RegCheckName(NameType type, const void* name, std::uint32_t length, std::uint32_t* chars) noexcept {
    return CheckName(type, name, length, chars);
}

// Finds the name inside an "nk" cell without copying it: name->bytes points into the cell, so the
// result must not be used after the cell has been moved or freed. The first size test also keeps
// size - kNkName from wrapping below zero, which the length test after it relies on.
bool RegKeyName(const std::uint8_t* cell, std::uint32_t size, RegName* name) noexcept {
    if (size < kNkName) return false;
    const std::uint32_t n = LoadLe16(cell + kNkNameLength);
    if (n > size - kNkName) return false;
    name->bytes = cell + kNkName;
    name->byteLength = n;
    name->compressed = (LoadLe16(cell + kNkFlags) & kNkCompressed) != 0;
    return true;
}

// The counterpart of RegKeyName for "vk" cells, with the same borrowed pointer. Bit 0 of the
// value's flags says that the name is stored with one byte per character. A length of 0 is valid
// here and marks the unnamed value.
bool RegValueName(const std::uint8_t* cell, std::uint32_t size, RegName* name) noexcept {
    if (size < kVkName) return false;
    const std::uint32_t n = LoadLe16(cell + kVkNameLength);
    if (n > size - kVkName) return false;
    name->bytes = cell + kVkName;
    name->byteLength = n;
    name->compressed = (LoadLe16(cell + kVkFlags) & 1) != 0;
    return true;
}

// Builds the entry record of a key from its cell alone, so no node has to be opened. The record is
// cleared first, which leaves 0 in the fields not set here. The identity is the cell's offset, the
// same number that GetEntryId returns and IsOpen compares.
VexlStatus RegKeyInfo(const RegVolume* volume, std::uint32_t offset, FsEntryInfo* info) noexcept {
    std::uint32_t size = 0;
    const std::uint8_t* c = volume->SignedCellAt(offset, "nk", kNkName, &size);
    RegName name;
    if (c == nullptr || !RegKeyName(c, size, &name)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    volume->Memory()->Fill(info, 0, sizeof *info);
    // A key stores a single time, so it stands for all three.
    info->creationTime = info->accessTime = info->writeTime = LoadLe64(c + kNkTime);
    info->attributes = VEXL_ATTR_DIRECTORY;
    info->identity = offset;
    info->links = 1;
    FillName(name, info);
    return VEXL_SUCCESS;
}

// Builds the entry record of a value. The caller passes the time of the key that holds the value,
// and it is used for all three times.
VexlStatus RegValueInfo(const RegVolume* volume, std::uint32_t offset, std::uint64_t keyTime,
                        FsEntryInfo* info) noexcept {
    std::uint32_t size = 0;
    const std::uint8_t* c = volume->SignedCellAt(offset, "vk", kVkName, &size);
    RegName name;
    if (c == nullptr || !RegValueName(c, size, &name)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    volume->Memory()->Fill(info, 0, sizeof *info);
    info->creationTime = info->accessTime = info->writeTime = keyTime;
    // kInlineBit shares the field with the length, and without the mask it would be counted as
    // part of the size.
    info->size = LoadLe32(c + kVkDataLength) & ~kInlineBit;
    info->identity = offset;
    info->links = 1;
    // The unnamed value is listed as "(default)", which FindValue accepts through
    // RegIsDefaultName, so a listed name can be looked up again. The 9 leaves out the terminator
    // of the literal.
    if (name.byteLength == 0) {
        static const std::uint8_t kDefault[] = "(default)";
        FillName(RegName{kDefault, 9, true}, info);
    } else {
        FillName(name, info);
    }
    return VEXL_SUCCESS;
}

// Prepares the pattern that FindNext compares entries with. A lone "*" sets a flag and copies
// nothing, so a plain listing needs no allocation and no name comparison. Any other pattern is
// copied, because the search goes on after this call returns, and its type and length are kept for
// the conversion that FindNext may need.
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

RegKeyDir::~RegKeyDir() { CloseChildren(); }

// Looks the key's cell up from its offset at each call instead of keeping a pointer. A caller
// therefore gets the current bytes after cells have been allocated, moved or freed, and null when
// the offset does not hold an "nk" cell.
const std::uint8_t* RegKeyDir::Cell() const noexcept { return Vol()->SignedCellAt(offset_, "nk", kNkName, nullptr); }

std::uint64_t RegKeyDir::LastWriteTime() const noexcept {
    const std::uint8_t* c = Cell();
    return c != nullptr ? LoadLe64(c + kNkTime) : 0;
}

// An unreadable cell gives 0, the same answer as a key without subkeys. Callers that must tell the
// two apart test Cell() themselves, as FindSubkey does.
std::uint32_t RegKeyDir::SubkeyCount() const noexcept {
    const std::uint8_t* c = Cell();
    return c != nullptr ? LoadLe32(c + kNkSubkeyCount) : 0;
}

std::uint32_t RegKeyDir::ValueCount() const noexcept {
    const std::uint8_t* c = Cell();
    return c != nullptr ? LoadLe32(c + kNkValueCount) : 0;
}

// Attaches this object to the key at offset. The name and the list references are tested before
// offset_ is set, so a key with a broken cell is refused when it is opened. Only the heads of the
// lists are looked at here; their entries are tested when SubkeyAt, ValueAt or a search reads
// them.
VexlStatus RegKeyDir::OpenKey(RegKeyDir* parent, std::uint32_t offset) noexcept {
    std::uint32_t size = 0;
    const std::uint8_t* c = Vol()->SignedCellAt(offset, "nk", kNkName, &size);
    RegName name;
    if (c == nullptr || !RegKeyName(c, size, &name)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    // A key that counts subkeys must have a list with at least a full header (size, tag and count,
    // 8 bytes together) and a count other than 0. A key with a count of 0 may have anything in the
    // list field, since it is not followed.
    if (LoadLe32(c + kNkSubkeyCount) != 0) {
        std::uint32_t lsize = 0;
        const std::uint8_t* l = Vol()->CellAt(LoadLe32(c + kNkSubkeyList), &lsize);
        if (l == nullptr || lsize < 8 || LoadLe16(l + 6) == 0) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    if (LoadLe32(c + kNkValueCount) != 0 && Vol()->CellAt(LoadLe32(c + kNkValueList), nullptr) == nullptr) {
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    offset_ = offset;
    // A key without a parent is the root. It opens as "/" whatever name its cell holds, and for
    // that reason NameEquals leaves the root to FsNode instead of reading the cell.
    if (parent == nullptr) name = RegName{reinterpret_cast<const std::uint8_t*>("/"), 1, true};
    const VexlStatus st = RegOpenNode(this, parent, name, VEXL_NODE_DIR);
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

VexlStatus RegKeyDir::NameEquals(NameType type, const void* name, std::uint32_t length) noexcept {
    RegVolume::Operation op(Vol());
    RegArgName arg;
    // Take receives the addresses of type, name and length and may replace all three, so the
    // checks come after it, and arg must stay in scope for as long as name is used.
    arg.Take(strings_, &type, &name, &length);
    std::uint32_t n = 0;
    VexlStatus st = CheckName(type, name, length, &n);
    if (st != VEXL_SUCCESS) return st;
    if (parent_ == nullptr) return FsNode::NameEquals(type, name, length);
    std::uint32_t size = 0;
    const std::uint8_t* c = Vol()->SignedCellAt(offset_, "nk", kNkName, &size);
    RegName stored;
    if (c == nullptr || !RegKeyName(c, size, &stored)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    // The two lengths are in different units: n counts characters of the caller's name, while
    // stored.byteLength counts bytes in the cell. The flag before each length tells whether that
    // name is wide.
    return RegCompareNames(name, type == VEXL_NAME_UTF16, n, stored.bytes, !stored.compressed, stored.byteLength) == 0
               ? VEXL_SUCCESS
               : VEXL_ERR_NOT_FOUND;
}

VexlStatus RegKeyDir::GetInfo(FsEntryInfo* info) noexcept {
    RegVolume::Operation op(Vol());
    if (info == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    return RegKeyInfo(Vol(), offset_, info);
}

// Turns a position among the subkeys into the offset of a key cell. With a single leaf the
// position is the entry number. With an "ri" index the leaves are walked and their counts added up
// until the one that holds the position is reached. A position at or past the key's count gives
// VEXL_ERR_NOT_FOUND, while a list that cannot supply a counted entry is corrupt.
VexlStatus RegKeyDir::SubkeyAt(std::uint32_t index, std::uint32_t* offset) noexcept {
    const std::uint8_t* c = Cell();
    if (c == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    if (index >= LoadLe32(c + kNkSubkeyCount)) return VEXL_ERR_NOT_FOUND;
    std::uint32_t size = 0;
    const std::uint8_t* list = Vol()->CellAt(LoadLe32(c + kNkSubkeyList), &size);
    if (list == nullptr || size < 8) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    // Reads entry i of a leaf. An "li" entry is a 4-byte offset; "lf" and "lh" entries take 8
    // bytes, the offset followed by a name hint or a hash. The whole table must fit in the cell,
    // not just entry i, so a leaf with an excessive count is refused at its first use.
    auto leafEntry = [&](const std::uint8_t* leaf, std::uint32_t leafSize, std::uint32_t i, std::uint32_t* out) {
        const std::uint32_t step = leaf[4] == 'l' && leaf[5] == 'i' ? 4 : 8;
        if (!(leaf[4] == 'l' && (leaf[5] == 'f' || leaf[5] == 'h' || leaf[5] == 'i'))) return false;
        const std::uint32_t count = LoadLe16(leaf + 6);
        if (i >= count || 8 + std::uint64_t{count} * step > leafSize) return false;
        *out = LoadLe32(leaf + 8 + i * step);
        return true;
    };
    if (list[4] == 'r' && list[5] == 'i') {
        const std::uint32_t listOffset = LoadLe32(c + kNkSubkeyList);
        const std::uint32_t leaves = LoadLe16(list + 6);
        if (8 + std::uint64_t{leaves} * 4 > size) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        std::uint32_t k = 0, first = 0;
        // A listing asks for positions one after another, and the hint saves walking the earlier
        // leaves each time. With leaves of 500 and 300 entries, position 620 is entry 120 of leaf
        // 1, and the hint keeps leaf 1 with first = 500. Position 621 then starts at leaf 1, but
        // position 10 starts over at leaf 0. Any change to the volume or another list makes the
        // hint void.
        if (hint_.changes == Vol()->Changes() && hint_.list == listOffset && hint_.leaf < leaves &&
            index >= hint_.first) {
            k = hint_.leaf;
            first = hint_.first;
        }
        for (; k < leaves; ++k) {
            std::uint32_t lsize = 0;
            const std::uint8_t* leaf = Vol()->CellAt(LoadLe32(list + 8 + 4 * k), &lsize);
            if (leaf == nullptr || lsize < 8 || leaf[4] != 'l') return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            const std::uint32_t count = LoadLe16(leaf + 6);
            // The subtraction cannot wrap: first starts at 0 or at a hint no greater than index,
            // and a leaf's count is added only after index - first was found to be at least that
            // count.
            if (index - first < count) {
                if (!leafEntry(leaf, lsize, index - first, offset)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
                hint_ = LeafHint{Vol()->Changes(), listOffset, k, first};
                return VEXL_SUCCESS;
            }
            first += count;
        }
        // The key counted this position, but the leaves together hold fewer entries.
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    if (!leafEntry(list, size, index, offset)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    return VEXL_SUCCESS;
}

// Turns a position in the value list into the offset of a value cell. FindNext passes the key cell
// it has already looked up to save a second lookup; such a pointer must be this key's own cell and
// still current. With null the cell is looked up here.
VexlStatus RegKeyDir::ValueAt(std::uint32_t index, std::uint32_t* offset, const std::uint8_t* cell) noexcept {
    const std::uint8_t* c = cell != nullptr ? cell : Cell();
    if (c == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const std::uint32_t count = LoadLe32(c + kNkValueCount);
    if (index >= count) return VEXL_ERR_NOT_FOUND;
    std::uint32_t size = 0;
    const std::uint8_t* list = Vol()->CellAt(LoadLe32(c + kNkValueList), &size);
    // The count is a full 32-bit number from the cell, so the product is formed in 64 bits. In 32
    // bits a count of 0x40000000 would give 0 bytes and pass the test.
    if (list == nullptr || 4 + std::uint64_t{count} * 4 > size) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    *offset = LoadLe32(list + 4 + 4 * index);
    return VEXL_SUCCESS;
}

namespace {

// Compares a caller's name with the key at offset: <0, 0, >0 as RegCompareNames; false when the
// offset names no key.
bool CompareKey(const RegVolume* v, std::uint32_t offset, const void* name, bool wide, std::uint32_t chars,
                int* result) noexcept {
    std::uint32_t size = 0;
    const std::uint8_t* c = v->SignedCellAt(offset, "nk", kNkName, &size);
    RegName stored;
    if (c == nullptr || !RegKeyName(c, size, &stored)) return false;
    *result = RegCompareNames(name, wide, chars, stored.bytes, !stored.compressed, stored.byteLength);
    return true;
}

// Looks a name up in one leaf: "lh" entries by their hash first, "lf" and "li" by a binary
// search of their name order.
VexlStatus SearchLeaf(const RegVolume* v, std::uint32_t leaf, const void* name, bool wide, std::uint32_t chars,
                      std::uint32_t hash, std::uint32_t* offset) noexcept {
    std::uint32_t size = 0;
    const std::uint8_t* l = v->CellAt(leaf, &size);
    if (l == nullptr || size < 8 || l[4] != 'l' || !(l[5] == 'f' || l[5] == 'h' || l[5] == 'i')) {
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    const std::uint32_t step = l[5] == 'i' ? 4 : 8;
    const std::uint32_t count = LoadLe16(l + 6);
    // Tested once for the whole leaf, so the loops below can read entries up to count without
    // further checks.
    if (8 + std::uint64_t{count} * step > size) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    int r = 0;
    if (l[5] == 'h') {
        // Tools differ on how they upper-case characters beyond ASCII before hashing: a name with
        // such characters is compared with every entry.
        bool ascii = true;
        for (std::uint32_t i = 0; i < chars && ascii; ++i) {
            ascii = (wide ? LoadLe16(static_cast<const std::uint8_t*>(name) + 2 * i)
                          : static_cast<const std::uint8_t*>(name)[i]) < 0x80;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            // The hash stands in the second half of the entry, 4 bytes after the offset. It only
            // rules entries out: different names can share a hash, so a match is still settled by
            // CompareKey.
            if (ascii && LoadLe32(l + 12 + 8 * i) != hash) continue;
            const std::uint32_t off = LoadLe32(l + 8 + 8 * i);
            if (!CompareKey(v, off, name, wide, chars, &r)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            if (r == 0) {
                *offset = off;
                return VEXL_SUCCESS;
            }
        }
        return VEXL_ERR_NOT_FOUND;
    }
    // The range lo to hi holds the entries not yet ruled out, and this needs the order that
    // InsertSubkey keeps. With 5 entries and the name in slot 3, mid is 2 and lo becomes 3, then
    // mid is 4 and hi becomes 4, then mid is 3 and the name is found. The hints of "lf" entries
    // are not used.
    std::uint32_t lo = 0, hi = count;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        const std::uint32_t off = LoadLe32(l + 8 + step * mid);
        if (!CompareKey(v, off, name, wide, chars, &r)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        if (r == 0) {
            *offset = off;
            return VEXL_SUCCESS;
        }
        if (r < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return VEXL_ERR_NOT_FOUND;
}

}  // namespace

// Resolves a subkey name to its cell offset; opening, lookup, deletion and renaming go through
// here. The volume is first asked for a remembered answer, and only after that are the lists
// searched. A key that counts no subkeys answers before either step.
VexlStatus RegKeyDir::FindSubkey(NameType type, const void* name, std::uint32_t length,
                                 std::uint32_t* offset) noexcept {
    RegVolume::Operation op(Vol());
    RegArgName arg;
    arg.Take(strings_, &type, &name, &length);
    std::uint32_t n = 0;
    VexlStatus st = CheckName(type, name, length, &n);
    if (st != VEXL_SUCCESS) return st;
    const std::uint8_t* c = Cell();
    if (c == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    if (LoadLe32(c + kNkSubkeyCount) == 0) return VEXL_ERR_NOT_FOUND;
    const bool wide = type == VEXL_NAME_UTF16;
    const std::uint32_t bytes = wide ? 2 * n : n;
    // Remembered answers are looked up by the key's offset, the name's width and its raw bytes.
    // The same text in 8-bit and in UTF-16 form is therefore asked for separately.
    if (Vol()->RecalledSubkey(offset_, wide, name, bytes, offset)) return VEXL_SUCCESS;
    st = SearchSubkeys(c, name, wide, n, offset);
    // Failures are not remembered, so a missing name is searched for again at the next call.
    if (st == VEXL_SUCCESS) Vol()->RememberSubkey(offset_, wide, name, bytes, *offset);
    return st;
}

// Searches the lists of a key whose cell the caller has fetched and whose subkey count is not 0.
// The hash is computed once and serves all leaves of an index.
VexlStatus RegKeyDir::SearchSubkeys(const std::uint8_t* c, const void* name, bool wide, std::uint32_t n,
                                    std::uint32_t* offset) noexcept {
    VexlStatus st = VEXL_SUCCESS;
    const std::uint32_t hash = RegNameHash(name, wide, n);
    const std::uint32_t list = LoadLe32(c + kNkSubkeyList);
    std::uint32_t size = 0;
    const std::uint8_t* l = Vol()->CellAt(list, &size);
    if (l == nullptr || size < 8) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    if (!(l[4] == 'r' && l[5] == 'i')) return SearchLeaf(Vol(), list, name, wide, n, hash, offset);
    // Every leaf of an index is searched: a name missing from one leaf may sit in the next.
    const std::uint32_t leaves = LoadLe16(l + 6);
    if (8 + std::uint64_t{leaves} * 4 > size) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    for (std::uint32_t k = 0; k < leaves; ++k) {
        st = SearchLeaf(Vol(), LoadLe32(Vol()->CellAt(list, nullptr) + 8 + 4 * k), name, wide, n, hash, offset);
        // The loop goes on only after a plain miss. A hit ends it, and so does a damaged leaf,
        // even if a later leaf might hold the name.
        if (st != VEXL_ERR_NOT_FOUND) return st;
    }
    return VEXL_ERR_NOT_FOUND;
}

// Resolves a value name to its cell offset. The value list has no name order to search by, so it
// is scanned from the start and the first match wins. A damaged value cell met before the match
// ends the scan with an error.
VexlStatus RegKeyDir::FindValue(NameType type, const void* name, std::uint32_t length,
                                std::uint32_t* offset) noexcept {
    RegVolume::Operation op(Vol());
    RegArgName arg;
    arg.Take(strings_, &type, &name, &length);
    std::uint32_t n = 0;
    VexlStatus st = CheckName(type, name, length, &n);
    if (st != VEXL_SUCCESS) return st;
    const bool wide = type == VEXL_NAME_UTF16;
    const bool isDefault = RegIsDefaultName(name, wide, n);
    const std::uint32_t count = ValueCount();
    if (count == 0) return VEXL_ERR_NOT_FOUND;
    // The list is found once: a key's values are opened one after another, each by a scan.
    std::uint32_t listSize = 0;
    // Cell() is not null at this point: ValueCount gives a number other than 0 only when the cell
    // could be read.
    const std::uint8_t* list = Vol()->CellAt(LoadLe32(Cell() + kNkValueList), &listSize);
    if (list == nullptr || 4 + std::uint64_t{count} * 4 > listSize) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t off = LoadLe32(list + 4 + 4 * i);
        std::uint32_t size = 0;
        const std::uint8_t* c = Vol()->SignedCellAt(off, "vk", kVkName, &size);
        RegName stored;
        if (c == nullptr || !RegValueName(c, size, &stored)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        // Names of another length cannot be equal: most of a long value list is passed over so.
        if ((stored.byteLength == 0 && isDefault) ||
            (stored.Chars() == n &&
             RegCompareNames(name, wide, n, stored.bytes, !stored.compressed, stored.byteLength) == 0)) {
            *offset = off;
            return VEXL_SUCCESS;
        }
    }
    return VEXL_ERR_NOT_FOUND;
}

// Opens whatever the name stands for, trying subkeys before values. A subkey therefore hides a
// value of the same name. Only a plain miss leads on to the values; another error from the subkey
// search is returned as it is.
VexlStatus RegKeyDir::OpenEntry(NameType type, const void* name, std::uint32_t length, FsNode** node,
                                FsEntryInfo* info) noexcept {
    RegVolume::Operation op(Vol());
    if (node == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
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
    RegVolume::Operation op(Vol());
    if (dir == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    *dir = nullptr;
    std::uint32_t off = 0;
    VexlStatus st = FindSubkey(type, name, length, &off);
    if (st != VEXL_SUCCESS) return st;
    // A child that is already open is recognised by its cell offset, not by the name given, so two
    // spellings that lead to the same cell meet in the same node. The second function opens a new
    // node when there is none.
    st = OpenChildOrReuse<RegKeyDir>(
        dir, [off](RegKeyDir& d) noexcept { return d.offset_ == off; },
        [this, off](RegKeyDir* d) noexcept { return d->OpenKey(this, off); }, Vol());
    // OpenKey passes its own errors through VEXL_FAIL, which leaves out of memory to be reported
    // here.
    return st == VEXL_ERR_NO_MEMORY ? VEXL_FAIL(kModule, st) : st;
}

VexlStatus RegKeyDir::OpenFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept {
    RegVolume::Operation op(Vol());
    if (file == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    *file = nullptr;
    std::uint32_t off = 0;
    VexlStatus st = FindValue(type, name, length, &off);
    if (st != VEXL_SUCCESS) return st;
    // The same scheme as in OpenSubdir, with the value cell's offset as the identity of the open
    // file.
    st = OpenChildOrReuse<RegValueFile>(
        file, [off](RegValueFile& f) noexcept { return f.GetId() == off; },
        [this, off](RegValueFile* f) noexcept { return f->OpenValue(this, off); }, Vol());
    return st == VEXL_ERR_NO_MEMORY ? VEXL_FAIL(kModule, st) : st;
}

// Closes a child key and everything open below it. The order matters: its children go first, then
// the node itself, and Flush(1) comes last because it writes the volume's changes and deletes the
// object, so d must not be touched afterwards. An error from the children takes precedence over
// one from the flush, but the object is gone in either case.
VexlStatus RegKeyDir::CloseSubdir(FsDir* dir) noexcept {
    RegVolume::Operation op(Vol());
    VexlStatus st = CheckOpenChild(dir);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    auto d = static_cast<RegKeyDir*>(dir);
    st = d->CloseChildren();
    d->Close();
    VexlStatus flushed = d->Flush(1);
    return st != VEXL_SUCCESS ? st : flushed;
}

VexlStatus RegKeyDir::CloseFile(FsFile* file) noexcept {
    RegVolume::Operation op(Vol());
    VexlStatus st = CheckOpenChild(file);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    file->Close();
    return file->Flush(1);
}

// Sets up a search without looking at any entry, so even an empty key gives a valid find object.
// The owner holds the object until the pattern has been accepted; after release() it belongs to
// the caller, and on failure *find stays null.
VexlStatus RegKeyDir::FindFirst(NameType type, const void* pattern, std::uint32_t length, FsFind** find) noexcept {
    if (find == nullptr || pattern == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    *find = nullptr;
    FsOwner<RegKeyFind> f(new (memory_) RegKeyFind(this));
    if (!f) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    VexlStatus st = f->SetPattern(memory_, type, pattern, length);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    *find = f.release();
    return VEXL_SUCCESS;
}

// Returns the next entry that fits the pattern, subkeys first and values after them, numbered as
// one sequence. With 2 subkeys and 1 value, positions 0 and 1 are subkeys and position 2 is value
// 0. Entries that do not fit are skipped within the call, and info is overwritten by each one
// tried, so its content counts only on success.
VexlStatus RegKeyDir::FindNext(FsFind* find, FsEntryInfo* info) noexcept {
    RegVolume::Operation op(Vol());
    if (find == nullptr || info == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    auto f = static_cast<RegKeyFind*>(find);
    const std::uint32_t p = f->GetPosition();
    // The key's cell once a call: its counts and time, and the value list it leads to.
    const std::uint8_t* c = Cell();
    const std::uint32_t subkeys = c != nullptr ? LoadLe32(c + kNkSubkeyCount) : 0;
    const std::uint64_t total = std::uint64_t{subkeys} + (c != nullptr ? LoadLe32(c + kNkValueCount) : 0);
    const std::uint64_t keyTime = c != nullptr ? LoadLe64(c + kNkTime) : 0;
    // The stored position is the returned entry's number plus 2, and the next call starts at that
    // value minus 1. After entry 0 the position is 2 and the search resumes at 1. Stored values 0
    // and 1 both mean the start.
    for (std::uint64_t pos = p >= 2 ? p - 1 : 0; pos < total; ++pos) {
        std::uint32_t off = 0;
        VexlStatus st;
        if (pos < subkeys) {
            st = SubkeyAt(static_cast<std::uint32_t>(pos), &off);
            if (st == VEXL_SUCCESS) st = RegKeyInfo(Vol(), off, info);
        } else {
            st = ValueAt(static_cast<std::uint32_t>(pos - subkeys), &off, c);
            if (st == VEXL_SUCCESS) st = RegValueInfo(Vol(), off, keyTime, info);
        }
        // Within total an entry has to exist, so a miss means that the counts and lists disagree.
        // Passed on unchanged, VEXL_ERR_NOT_FOUND would look like the normal end of the listing.
        if (st != VEXL_SUCCESS) return st == VEXL_ERR_NOT_FOUND ? VEXL_FAIL(kModule, VEXL_ERR_CORRUPT) : st;
        bool match = f->MatchAll();
        if (!match) {
            // The pattern in the entry name's own form, both terminated.
            alignas(char16_t) std::uint8_t pattern[4 * 513 + 2];
            const void* pat = f->Pattern();
            // Each entry is shown as 8-bit or UTF-16 according to its own name, so the form can
            // change from one entry to the next and the conversion is decided per entry. The
            // capacity given to Convert leaves room for the terminator: 513 wide units take 1026
            // of the 2054 bytes, and 4 * 513 narrow ones take 2052.
            if (f->Type() != info->longNameType) {
                std::uint32_t out = 0;
                const std::uint32_t cap = info->longNameType == VEXL_NAME_UTF16 ? 513 : 4 * 513;
                st = strings_->Convert(f->Type(), f->Pattern(), f->Length(), pattern, cap, &out);
                if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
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
    // One past the last entry: the next call starts at total and finds nothing again while the
    // counts stay the same.
    f->SetPosition(static_cast<std::uint32_t>(total + 1));
    return VEXL_ERR_NOT_FOUND;
}

// Gives the record of a name without opening a node, with the same precedence as OpenEntry: subkey
// first, then value. A value's times come from this key.
VexlStatus RegKeyDir::LookupEntry(NameType type, const void* name, std::uint32_t length, FsEntryInfo* info) noexcept {
    RegVolume::Operation op(Vol());
    if (info == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    std::uint32_t off = 0;
    VexlStatus st = FindSubkey(type, name, length, &off);
    if (st == VEXL_SUCCESS) return RegKeyInfo(Vol(), off, info);
    if (st != VEXL_ERR_NOT_FOUND) return st;
    st = FindValue(type, name, length, &off);
    if (st != VEXL_SUCCESS) return st;
    return RegValueInfo(Vol(), off, LastWriteTime(), info);
}

// Gives the cell offset, the number that entry records carry as identity. Nothing beyond the
// search itself is read.
VexlStatus RegKeyDir::GetEntryId(NameType type, const void* name, std::uint32_t length,
                                 std::uint32_t* identity) noexcept {
    RegVolume::Operation op(Vol());
    if (identity == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    VexlStatus st = FindSubkey(type, name, length, identity);
    if (st == VEXL_ERR_NOT_FOUND) st = FindValue(type, name, length, identity);
    return st;
}

// Reads both counts from the key's cell without walking the lists. Each result is optional and
// skipped when its pointer is null.
VexlStatus RegKeyDir::CountEntries(bool* isEmpty, std::uint32_t* subdirs, std::uint32_t* files) noexcept {
    RegVolume::Operation op(Vol());
    const std::uint32_t s = SubkeyCount(), v = ValueCount();
    if (subdirs != nullptr) *subdirs = s;
    if (files != nullptr) *files = v;
    if (isEmpty != nullptr) *isEmpty = s == 0 && v == 0;
    return VEXL_SUCCESS;
}

// Writes a name as it is stored in a cell and returns the number of bytes. UTF-16 shrinks to one
// byte per character only if all units are below 256: 0x52 0x75 0x6E becomes 3 bytes, while 0x41
// 0x0416 becomes 41 00 16 04. One large unit makes the whole name wide, so out needs room for 2 *
// chars bytes. An empty name gives 0 bytes and counts as compressed.
std::uint32_t RegCompressName(std::uint8_t* out, NameType type, const void* name, std::uint32_t chars,
                              bool* compressed) noexcept {
    if (type != VEXL_NAME_UTF16) {
        for (std::uint32_t i = 0; i < chars; ++i) out[i] = static_cast<const std::uint8_t*>(name)[i];
        *compressed = true;
        return chars;
    }
    auto w = static_cast<const char16_t*>(name);
    bool narrow = true;
    for (std::uint32_t i = 0; i < chars; ++i) narrow = narrow && w[i] < 256;
    *compressed = narrow;
    for (std::uint32_t i = 0; i < chars; ++i) {
        if (narrow) {
            out[i] = static_cast<std::uint8_t>(w[i]);
        } else {
            Vexl::StoreLe16(out + 2 * i, w[i]);
        }
    }
    return narrow ? chars : 2 * chars;
}

// Tells whether a direct child of this node is open on the cell at offset. Delete and Rename ask
// before they free a cell, because an open node finds its data through that offset.
bool RegKeyDir::IsOpen(std::uint32_t offset) const noexcept {
    for (FsNode* o = openSubdirs_; o != nullptr; o = o->Next()) {
        if (static_cast<RegKeyDir*>(o)->offset_ == offset) return true;
    }
    for (FsNode* o = openFiles_; o != nullptr; o = o->Next()) {
        if (static_cast<RegValueFile*>(o)->GetId() == offset) return true;
    }
    return false;
}

// Writes the changes of the whole volume, not just of this key. A release value with a nonzero low
// byte also deletes the object, so st is held in a local variable and no member may be used after
// that. The object goes even when writing failed.
VexlStatus RegKeyDir::Flush(std::uint32_t release) noexcept {
    RegVolume::Operation op(Vol());
    VexlStatus st = Vol()->WriteChanged();
    if ((release & 0xFF) != 0) delete this;
    return st;
}

// The write time is the only property that is stored, since a key has a single time field. Other
// flags are accepted and have no effect.
VexlStatus RegKeyDir::SetInfo(const FsEntryInfo* info, std::uint32_t flags) noexcept {
    RegVolume::Operation op(Vol());
    if (Vol()->ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    if (info == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    if (flags & VEXL_SET_WRITE_TIME) {
        std::uint8_t* c = Vol()->ChangeCell(offset_);
        if (c == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        Vexl::StoreLe64(c + kNkTime, info->writeTime);
    }
    return VEXL_SUCCESS;
}

// Keeps the field at 68 at least as large as the biggest value data of this key. It is only ever
// raised here; RemoveValue sets it back to 0 when the last value goes. The cell is marked as
// changed only if the number really grows.
void RegKeyDir::RaiseMaxValueData(std::uint32_t size) noexcept {
    const std::uint8_t* c = Cell();
    if (c != nullptr && LoadLe32(c + 68) < size) StoreLe32(Vol()->ChangeCell(offset_) + 68, size);
}

// Puts a new subkey into this key's list in name order: a first list is "lf" below minor version
// 5, else "lh"; an "lf" that grows past 506 entries becomes "li"; a leaf that reaches 1013 entries
// is split in two under an "ri" index.
VexlStatus RegKeyDir::InsertSubkey(std::uint32_t key, const std::uint8_t* name, bool wide, std::uint32_t chars) noexcept {
    RegVolume* v = Vol();
    const std::uint8_t* c = Cell();
    if (c == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const std::uint32_t count = LoadLe32(c + kNkSubkeyCount);
    std::uint32_t list = LoadLe32(c + kNkSubkeyList);
    VexlStatus st;
    if (count == 0) {
        // 12 bytes hold the tag and count (4) and one 8-byte entry. Sizes given to AllocCell and
        // ReallocCell leave out the cell's own 4-byte size field, whereas the sizes that CellAt
        // reports include it.
        st = v->AllocCell(12, &list);
        if (st != VEXL_SUCCESS) return st;
        std::uint8_t* l = v->ChangeCell(list);
        l[4] = 'l';
        l[5] = v->MinorVersion() < 5 ? 'f' : 'h';
        StoreLe32(v->ChangeCell(offset_) + kNkSubkeyList, list);
    }
    // The leaf that takes the name, and its slot in an index.
    std::uint32_t ri = kNone, riSlot = 0, leaf = list;
    std::uint32_t size = 0;
    const std::uint8_t* l = v->CellAt(list, &size);
    if (l == nullptr || size < 8) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    if (l[4] == 'r' && l[5] == 'i') {
        ri = list;
        const std::uint32_t leaves = LoadLe16(l + 6);
        if (leaves == 0 || 8 + std::uint64_t{leaves} * 4 > size) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        // The last leaf is the default and takes names that sort after everything present.
        // Otherwise the first leaf whose last entry sorts after the name is taken. With leaves
        // ending in "f", "m" and "t", the name "k" goes to the second and "z" to the third.
        riSlot = leaves - 1;
        for (std::uint32_t k = 0; k < leaves; ++k) {
            std::uint32_t lsize = 0;
            const std::uint32_t off = LoadLe32(l + 8 + 4 * k);
            const std::uint8_t* lf = v->CellAt(off, &lsize);
            if (lf == nullptr || lsize < 8 || LoadLe16(lf + 6) == 0) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            const std::uint32_t n = LoadLe16(lf + 6);
            const std::uint32_t step = lf[5] == 'i' ? 4 : 8;
            if (8 + std::uint64_t{n} * step > lsize) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            std::uint32_t nsize = 0;
            const std::uint8_t* last = v->SignedCellAt(LoadLe32(lf + 8 + (n - 1) * step), "nk", kNkName, &nsize);
            RegName stored;
            if (last == nullptr || !RegKeyName(last, nsize, &stored)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            if (RegCompareNames(name, wide, chars, stored.bytes, !stored.compressed, stored.byteLength) < 0) {
                riSlot = k;
                break;
            }
        }
        leaf = LoadLe32(l + 8 + 4 * riSlot);
    }
    std::uint32_t lsize = 0;
    l = v->CellAt(leaf, &lsize);
    if (l == nullptr || lsize < 8 || l[4] != 'l' || !(l[5] == 'f' || l[5] == 'h' || l[5] == 'i')) {
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    std::uint32_t n = LoadLe16(l + 6);
    if (l[5] == 'f' && n >= 507) {
        // Rewritten in place as offsets only.
        std::uint8_t* w = v->ChangeCell(leaf);
        // Going upwards makes this work in place: entry i is read at 8 + 8 * i and written at 8 +
        // 4 * i, so no offset is overwritten before it has been read. The hints are dropped. For
        // 507 entries the table shrinks from 4056 to 2028 bytes, which leaves room for the new
        // one.
        for (std::uint32_t i = 0; i < n; ++i) StoreLe32(w + 8 + 4 * i, LoadLe32(w + 8 + 8 * i));
        w[5] = 'i';
    }
    // The tag may just have changed to "li", so the entry size is worked out from the cell again.
    l = v->CellAt(leaf, &lsize);
    std::uint32_t step = l[5] == 'i' ? 4 : 8;
    if (8 + std::uint64_t{n} * step > lsize) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    // Position: after every entry that sorts before the name.
    std::uint32_t at = 0;
    // A linear scan that stops at the first entry sorting after the name. The searches in
    // SearchLeaf depend on the order kept here.
    for (; at < n; ++at) {
        std::uint32_t nsize = 0;
        const std::uint8_t* e = v->SignedCellAt(LoadLe32(l + 8 + at * step), "nk", kNkName, &nsize);
        RegName stored;
        if (e == nullptr || !RegKeyName(e, nsize, &stored)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        if (RegCompareNames(name, wide, chars, stored.bytes, !stored.compressed, stored.byteLength) < 0) break;
    }
    // Growing may give the leaf a new offset. From here on moved is the leaf's offset, and it has
    // to reach the index slot or the key's list field below, or the list would still lead to the
    // old cell.
    std::uint32_t moved = leaf;
    if (lsize - 4 < 8 + (n + 1) * step) {
        // Grows by half, or by one entry if that is more, so that a long row of insertions does
        // not reallocate each time. A cell of 800 bytes goes to 1200, and one of 16 bytes with
        // 8-byte entries goes to 24.
        const std::uint32_t grown = lsize + lsize / 2 > lsize + step ? lsize + lsize / 2 : lsize + step;
        st = v->ReallocCell(leaf, grown - 4, &moved);
        if (st != VEXL_SUCCESS) return st;
    }
    std::uint8_t* w = v->ChangeCell(moved);
    // Opens a gap at the insertion point. Source and target overlap, which calls for Move and not
    // Copy.
    memory_->Move(w + 8 + (at + 1) * step, w + 8 + at * step, std::size_t{n - at} * step);
    StoreLe32(w + 8 + at * step, key);
    if (step == 8) {
        std::uint32_t hint = 0;
        if (w[5] == 'h') {
            hint = RegNameHash(name, wide, chars);
        } else {
            // The hint of an "lf" entry packs up to four leading characters, the first in the
            // lowest byte, and ends before a character that does not fit in a byte. "Run" (0x52,
            // 0x75, 0x6E) gives 0x006E7552.
            for (std::uint32_t i = 0; i < 4 && i < chars; ++i) {
                const std::uint32_t ch = wide ? LoadLe16(name + 2 * i) : name[i];
                if (ch >= 256) break;
                hint |= ch << (8 * i);
            }
        }
        StoreLe32(w + 12 + at * step, hint);
    }
    Vexl::StoreLe16(w + 6, static_cast<std::uint16_t>(n + 1));
    ++n;
    // A full leaf is split in two; a key without an index gets one.
    std::uint32_t second = kNone;
    if (n >= 1013) {
        // At 1013 entries the first leaf keeps 506 and the second takes 507. The upper half moves
        // as a block, so both leaves stay sorted and every name in the first sorts before those in
        // the second.
        const std::uint32_t keep = n / 2;
        st = v->AllocCell(4 + (n - keep) * step, &second);
        if (st != VEXL_SUCCESS) return st;
        std::uint8_t* a = v->ChangeCell(moved);
        std::uint8_t* b = v->ChangeCell(second);
        b[4] = a[4];
        b[5] = a[5];
        Vexl::StoreLe16(b + 6, static_cast<std::uint16_t>(n - keep));
        memory_->Copy(b + 8, a + 8 + keep * step, std::size_t{n - keep} * step);
        Vexl::StoreLe16(a + 6, static_cast<std::uint16_t>(keep));
        if (ri == kNone) {
            // 12 bytes are the tag and count and two 4-byte offsets. Only the first half is
            // entered here; the second is added below by the same steps as for an index that
            // already existed.
            st = v->AllocCell(12, &ri);
            if (st != VEXL_SUCCESS) return st;
            std::uint8_t* r = v->ChangeCell(ri);
            r[4] = 'r';
            r[5] = 'i';
            Vexl::StoreLe16(r + 6, 1);
            StoreLe32(r + 8, moved);
            riSlot = 0;
            StoreLe32(v->ChangeCell(offset_) + kNkSubkeyList, ri);
        }
    }
    if (ri != kNone) {
        std::uint32_t rsize = 0;
        v->CellAt(ri, &rsize);
        std::uint32_t leaves = LoadLe16(v->CellAt(ri, nullptr) + 6);
        std::uint32_t riNow = ri;
        // Only a split needs another slot in the index. If the cell is too small it is
        // reallocated, and the key must then be pointed at the index's new offset.
        if (second != kNone && rsize - 4 < 4 + 4 * (leaves + 1)) {
            st = v->ReallocCell(ri, 4 + 4 * (leaves + 1), &riNow);
            if (st != VEXL_SUCCESS) return st;
            StoreLe32(v->ChangeCell(offset_) + kNkSubkeyList, riNow);
        }
        std::uint8_t* r = v->ChangeCell(riNow);
        StoreLe32(r + 8 + 4 * riSlot, moved);
        if (second != kNone) {
            // The second half has to follow its first half directly, so the later slots move up by
            // one. With 4 leaves and riSlot 1, slots 2 and 3 move to 3 and 4, and the new leaf
            // goes into slot 2.
            memory_->Move(r + 8 + 4 * (riSlot + 2), r + 8 + 4 * (riSlot + 1), std::size_t{leaves - riSlot - 1} * 4);
            StoreLe32(r + 8 + 4 * (riSlot + 1), second);
            Vexl::StoreLe16(r + 6, static_cast<std::uint16_t>(leaves + 1));
        }
    } else {
        StoreLe32(v->ChangeCell(offset_) + kNkSubkeyList, moved);
    }
    // The count goes up last, after the entry and the references to it are in place. The cell is
    // looked up afresh because cells may have been allocated or moved since the start.
    std::uint8_t* k = v->ChangeCell(offset_);
    StoreLe32(k + kNkSubkeyCount, count + 1);
    return VEXL_SUCCESS;
}

// The tests that creating a key and creating a value have in common. Keys and values share one
// name space when seen as directory entries, so a new name must clash with neither. The length
// limit also protects callers, whose name buffers hold VEXL_MAX_LONG_NAME characters.
VexlStatus RegKeyDir::CheckNewName(NameType type, const void* name, std::uint32_t length, bool subkey,
                                   std::uint32_t* chars) noexcept {
    if (Vol()->ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    VexlStatus st = CheckName(type, name, length, chars);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    // Only a key needs a name; an empty value name stands for the unnamed value.
    if (subkey && *chars == 0) return VEXL_FAIL(kModule, VEXL_ERR_EMPTY_NAME);
    if (*chars > VEXL_MAX_LONG_NAME) return VEXL_FAIL(kModule, VEXL_ERR_NAME_TOO_LONG);
    // The unnamed value has no subkey to clash with.
    std::uint32_t existing = 0;
    if (FindValue(type, name, *chars, &existing) == VEXL_SUCCESS ||
        (*chars != 0 && FindSubkey(type, name, *chars, &existing) == VEXL_SUCCESS)) {
        return VEXL_FAIL(kModule, VEXL_ERR_EXISTS);
    }
    return VEXL_SUCCESS;
}

// Makes an empty key: its cell is filled in completely before InsertSubkey enters it in the list.
// The new key has no subkeys, values or class of its own and shares this key's security cell. With
// dir null the key is created but not opened, which is how Rename uses it.
VexlStatus RegKeyDir::CreateSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept {
    RegVolume::Operation op(Vol());
    RegArgName arg;
    arg.Take(strings_, &type, &name, &length);
    if (dir != nullptr) *dir = nullptr;
    RegVolume* v = Vol();
    std::uint32_t chars = 0;
    VexlStatus st = CheckNewName(type, name, length, true, &chars);
    if (st != VEXL_SUCCESS) return st;
    std::uint8_t stored[2 * VEXL_MAX_LONG_NAME];
    bool compressed = true;
    const std::uint32_t bytes = RegCompressName(stored, type, name, chars, &compressed);
    std::uint32_t key = 0;
    // 76 bytes are the fixed part of an "nk" cell without its 4-byte size field; the name follows
    // directly.
    st = v->AllocCell(76 + bytes, &key);
    if (st != VEXL_SUCCESS) return st;
    std::uint8_t* k = v->ChangeCell(key);
    // Fetched after the allocation, so the pointer refers to the cell as it is now.
    const std::uint8_t* self = Cell();
    if (self == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const std::uint32_t security = LoadLe32(self + 48);
    k[4] = 'n';
    k[5] = 'k';
    Vexl::StoreLe16(k + kNkFlags, compressed ? kNkCompressed : 0);
    Vexl::StoreLe64(k + kNkTime, v->Time() != nullptr ? v->Time()->Now() : 0);
    // The field at 20 is the parent's offset. Rename has to rewrite it in the subkeys of a key
    // that gets another cell.
    StoreLe32(k + 20, offset_);
    StoreLe32(k + kNkSubkeyList, kNone);
    StoreLe32(k + 36, kNone);
    StoreLe32(k + kNkValueList, kNone);
    StoreLe32(k + 48, security);
    StoreLe32(k + 52, kNone);
    Vexl::StoreLe16(k + kNkNameLength, static_cast<std::uint16_t>(bytes));
    memory_->Copy(k + kNkName, stored, bytes);
    // The new key is one more user of the security cell, so the reference count at 16 goes up.
    // DeleteTree takes it down again and frees the cell with its last user. A reference that does
    // not lead to an "sk" cell is passed over.
    if (std::uint8_t* sk = v->ChangeCell(security); sk != nullptr && sk[4] == 's' && sk[5] == 'k') {
        std::uint32_t sksize = 0;
        v->CellAt(security, &sksize);
        if (sksize >= 20) StoreLe32(sk + 16, LoadLe32(sk + 16) + 1);
    }
    std::uint8_t* me = v->ChangeCell(offset_);
    if (LoadLe32(me + 56) < bytes) StoreLe32(me + 56, bytes);
    st = InsertSubkey(key, stored, !compressed, chars);
    if (st != VEXL_SUCCESS) {
        v->FreeCell(key);
        return st;
    }
    // The key is in the list by now, so it opens through the normal search by name.
    if (dir != nullptr) return OpenSubdir(type, name, chars, dir);
    return VEXL_SUCCESS;
}

// Makes an empty value and appends it to the value list, which needs no order because FindValue
// scans it. The list cell is created with the first value and grows as needed. With file null the
// value is created but not opened.
VexlStatus RegKeyDir::CreateFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept {
    RegVolume::Operation op(Vol());
    RegArgName arg;
    arg.Take(strings_, &type, &name, &length);
    if (file != nullptr) *file = nullptr;
    RegVolume* v = Vol();
    std::uint32_t chars = 0;
    VexlStatus st = CheckNewName(type, name, length, false, &chars);
    if (st != VEXL_SUCCESS) return st;
    std::uint8_t stored[2 * VEXL_MAX_LONG_NAME];
    bool compressed = true;
    // "(default)" names the unnamed value.
    std::uint32_t bytes = RegIsDefaultName(name, type == VEXL_NAME_UTF16, chars)
                              ? 0
                              : RegCompressName(stored, type, name, chars, &compressed);
    std::uint32_t value = 0;
    st = v->AllocCell(20 + bytes, &value);
    if (st != VEXL_SUCCESS) return st;
    std::uint8_t* c = v->ChangeCell(value);
    c[4] = 'v';
    c[5] = 'k';
    Vexl::StoreLe16(c + kVkNameLength, static_cast<std::uint16_t>(bytes));
    // A length of 0 with the inline bit set: the new value has no data cell to allocate or to
    // free.
    StoreLe32(c + kVkDataLength, kInlineBit);
    StoreLe32(c + kVkType, 3);
    Vexl::StoreLe16(c + kVkFlags, compressed ? 1 : 0);
    memory_->Copy(c + kVkName, stored, bytes);
    const std::uint8_t* k = Cell();
    if (k == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const std::uint32_t count = LoadLe32(k + kNkValueCount);
    std::uint32_t list = LoadLe32(k + kNkValueList);
    std::uint32_t lsize = 0;
    // The list needs 4 bytes for its size field and 4 for each offset including the new one. A
    // list cell with spare room is used as it is.
    if (count == 0 || v->CellAt(list, &lsize) == nullptr || lsize < 4 * (count + 1) + 4) {
        std::uint32_t want = 4 * (count + 1);
        // With 200 values present, 4 * 201 = 804 bytes are needed and 4 * 50 = 200 more are asked
        // for, 1004 in all.
        if (count > 128) want += 4 * (count / 4);  // room to grow without moving every time
        st = count == 0 ? v->AllocCell(want, &list) : v->ReallocCell(list, want, &list);
        if (st != VEXL_SUCCESS) {
            // The value is not in any list yet, so its cell would stay allocated with nothing
            // leading to it.
            v->FreeCell(value);
            return st;
        }
    }
    StoreLe32(v->ChangeCell(list) + 4 + 4 * count, value);
    std::uint8_t* me = v->ChangeCell(offset_);
    // Stored even when the list was there before, since growing may have given it another offset.
    StoreLe32(me + kNkValueList, list);
    StoreLe32(me + kNkValueCount, count + 1);
    if (LoadLe32(me + 64) < bytes) StoreLe32(me + 64, bytes);
    if (file != nullptr) return OpenFile(type, name, chars, file);
    return VEXL_SUCCESS;
}

// Takes a subkey's entry out of this key's list, dropping emptied leaves and an emptied index.
VexlStatus RegKeyDir::RemoveSubkey(std::uint32_t key) noexcept {
    RegVolume* v = Vol();
    const std::uint8_t* c = Cell();
    if (c == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const std::uint32_t count = LoadLe32(c + kNkSubkeyCount);
    const std::uint32_t list = LoadLe32(c + kNkSubkeyList);
    std::uint32_t size = 0;
    const std::uint8_t* l = v->CellAt(list, &size);
    if (l == nullptr || size < 8) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const bool isRi = l[4] == 'r' && l[5] == 'i';
    const std::uint32_t leaves = isRi ? LoadLe16(l + 6) : 1;
    if (isRi && 8 + std::uint64_t{leaves} * 4 > size) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    for (std::uint32_t k = 0; k < leaves; ++k) {
        const std::uint32_t leaf = isRi ? LoadLe32(l + 8 + 4 * k) : list;
        std::uint32_t lsize = 0;
        const std::uint8_t* lf = v->CellAt(leaf, &lsize);
        if (lf == nullptr || lsize < 8 || lf[4] != 'l') return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        const std::uint32_t step = lf[5] == 'i' ? 4 : 8;
        const std::uint32_t n = LoadLe16(lf + 6);
        if (8 + std::uint64_t{n} * step > lsize) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        for (std::uint32_t i = 0; i < n; ++i) {
            if (LoadLe32(lf + 8 + i * step) != key) continue;
            std::uint8_t* w = v->ChangeCell(leaf);
            // Closes the gap by moving the later entries down, which keeps the leaf sorted. A
            // removed last entry moves 0 bytes.
            memory_->Move(w + 8 + i * step, w + 8 + (i + 1) * step, std::size_t{n - i - 1} * step);
            Vexl::StoreLe16(w + 6, static_cast<std::uint16_t>(n - 1));
            std::uint8_t* me = v->ChangeCell(offset_);
            StoreLe32(me + kNkSubkeyCount, count - 1);
            // An emptied leaf must not stay in an index: InsertSubkey treats a leaf with a count
            // of 0 as corrupt. Its slot is closed up, and an index without slots is freed as well.
            if (n - 1 == 0) {
                v->FreeCell(leaf);
                if (isRi) {
                    std::uint8_t* r = v->ChangeCell(list);
                    memory_->Move(r + 8 + 4 * k, r + 8 + 4 * (k + 1), std::size_t{leaves - k - 1} * 4);
                    Vexl::StoreLe16(r + 6, static_cast<std::uint16_t>(leaves - 1));
                    if (leaves - 1 == 0) v->FreeCell(list);
                }
                if (!isRi || leaves - 1 == 0) {
                    // With no leaf left the key has no list at all. Count 0 and kNone go together,
                    // and InsertSubkey then starts with a new list.
                    me = v->ChangeCell(offset_);
                    StoreLe32(me + kNkSubkeyCount, 0);
                    StoreLe32(me + kNkSubkeyList, kNone);
                }
            }
            me = v->ChangeCell(offset_);
            // The fields at 56 and 60 are maxima over the subkeys. CreateSubdir only raises the
            // one at 56, so without this reset it would outlive the last subkey.
            if (LoadLe32(me + kNkSubkeyCount) == 0) {
                StoreLe32(me + 56, 0);
                StoreLe32(me + 60, 0);
            }
            return VEXL_SUCCESS;
        }
    }
    return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
}

// Frees a key with everything below it: subkeys, values, its share of the security cell, its
// class name and its own cell. Keys marked not deletable are refused.
VexlStatus RegKeyDir::DeleteTree(std::uint32_t key, std::uint32_t depth) noexcept {
    RegVolume* v = Vol();
    if (depth > 512) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);  // a loop in the tree
    // A temporary object on the stack that was never opened as a node. Setting its offset is
    // enough to use SubkeyAt, RemoveSubkey and the other methods on the key being deleted.
    RegKeyDir tmp(v);
    tmp.offset_ = key;
    const std::uint8_t* c = v->SignedCellAt(key, "nk", kNkName, nullptr);
    if (c == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    // Tested for each key as the recursion reaches it. Subkeys handled before a protected one are
    // already gone when the refusal comes back.
    if (LoadLe16(c + kNkFlags) & 0x08) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    while (tmp.SubkeyCount() != 0) {
        std::uint32_t sub = 0;
        // Entry 0 each time: RemoveSubkey moves the others down, so the next subkey is again at 0.
        // A rising index would skip every second one.
        VexlStatus st = tmp.SubkeyAt(0, &sub);
        if (st == VEXL_SUCCESS) st = tmp.DeleteTree(sub, depth + 1);
        if (st == VEXL_SUCCESS) st = tmp.RemoveSubkey(sub);
        if (st != VEXL_SUCCESS) return st;
    }
    while (tmp.ValueCount() != 0) {
        std::uint32_t val = 0;
        VexlStatus st = tmp.ValueAt(0, &val);
        if (st == VEXL_SUCCESS) st = tmp.RemoveValue(key, val);
        if (st != VEXL_SUCCESS) return st;
    }
    // Looked up again, since the loops above changed and freed cells.
    c = v->SignedCellAt(key, "nk", kNkName, nullptr);
    const std::uint16_t flags = LoadLe16(c + kNkFlags);
    const std::uint32_t security = LoadLe32(c + 48);
    if (!(flags & 0x02) && security != kNone) {
        std::uint32_t sksize = 0;
        const std::uint8_t* sk = v->SignedCellAt(security, "sk", 20, &sksize);
        if (sk == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        const std::uint32_t refs = LoadLe32(sk + 16);
        // The last user frees the security cell. These cells form a ring, with the next one's
        // offset at 8 and the previous one's at 12, so the neighbours are joined first: removing B
        // from A, B, C makes A point on to C and C point back to A. A cell that is its own next is
        // alone in the ring and has no neighbours to join.
        if (refs <= 1) {
            const std::uint32_t next = LoadLe32(sk + 8), prev = LoadLe32(sk + 12);
            if (next != security) {
                if (std::uint8_t* n = v->ChangeCell(next); n != nullptr && v->SignedCellAt(next, "sk", 20, nullptr)) StoreLe32(n + 12, prev);
                if (std::uint8_t* p = v->ChangeCell(prev); p != nullptr && v->SignedCellAt(prev, "sk", 20, nullptr)) StoreLe32(p + 8, next);
            }
            v->FreeCell(security);
        } else {
            StoreLe32(v->ChangeCell(security) + 16, refs - 1);
        }
    }
    c = v->SignedCellAt(key, "nk", kNkName, nullptr);
    // The class name has its length at 78 and its cell's offset at 52. A length of 0 means there
    // is no cell to free.
    if (!(flags & 0x02) && LoadLe16(c + 78) != 0 && v->CellAt(LoadLe32(c + 52), nullptr) != nullptr) {
        v->FreeCell(LoadLe32(c + 52));
    }
    // The key's cell is about to go, so tmp must no longer refer to it when its destructor runs.
    tmp.offset_ = kNone;
    return v->FreeCell(key);
}

// Frees a value of key (its data and its cell) and takes it out of the value list.
VexlStatus RegKeyDir::RemoveValue(std::uint32_t key, std::uint32_t value) noexcept {
    RegVolume* v = Vol();
    // The data goes first, because only the value's cell tells where it is. Once that cell is
    // freed, value serves merely as a number to look for in the list.
    VexlStatus st = RegFreeValueData(v, value);
    if (st != VEXL_SUCCESS) return st;
    st = v->FreeCell(value);
    if (st != VEXL_SUCCESS) return st;
    std::uint8_t* k = v->ChangeCell(key);
    if (k == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const std::uint32_t count = LoadLe32(k + kNkValueCount);
    const std::uint32_t list = LoadLe32(k + kNkValueList);
    std::uint32_t lsize = 0;
    std::uint8_t* l = v->ChangeCell(list, &lsize);
    if (l == nullptr || 4 + std::uint64_t{count} * 4 > lsize) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    std::uint32_t i = 0;
    while (i < count && LoadLe32(l + 4 + 4 * i) != value) ++i;
    if (i == count) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    // The offsets behind the removed one move down, so the other values keep their order.
    memory_->Move(l + 4 + 4 * i, l + 4 + 4 * (i + 1), std::size_t{count - i - 1} * 4);
    StoreLe32(k + kNkValueCount, count - 1);
    // An empty list is not kept: its cell is freed and the field set to kNone, and CreateFile
    // allocates a new one when the count is 0. The maxima at 64 and 68 are otherwise only raised,
    // so this is where they start over.
    if (count - 1 == 0) {
        v->FreeCell(list);
        k = v->ChangeCell(key);
        StoreLe32(k + kNkValueList, kNone);
        StoreLe32(k + 64, 0);
        StoreLe32(k + 68, 0);
    }
    return VEXL_SUCCESS;
}

// Deletes a subkey with all its content, or a value if no subkey has the name. An open entry gives
// VEXL_ERR_BUSY before anything is changed. Looking at direct children is enough for a key: nodes
// further down hang off an open child, and CloseSubdir closes them together with it.
VexlStatus RegKeyDir::Delete(NameType type, const void* name, std::uint32_t length) noexcept {
    RegVolume::Operation op(Vol());
    if (Vol()->ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    std::uint32_t off = 0;
    VexlStatus st = FindSubkey(type, name, length, &off);
    if (st == VEXL_SUCCESS) {
        if (IsOpen(off)) return VEXL_FAIL(kModule, VEXL_ERR_BUSY);
        // The content goes before the list entry. If DeleteTree refuses the key, its entry is
        // still in the list and the key can still be found.
        st = DeleteTree(off, 0);
        if (st != VEXL_SUCCESS) return st;
        return RemoveSubkey(off);
    }
    if (st != VEXL_ERR_NOT_FOUND) return st;
    st = FindValue(type, name, length, &off);
    if (st != VEXL_SUCCESS) return st;
    if (IsOpen(off)) return VEXL_FAIL(kModule, VEXL_ERR_BUSY);
    return RemoveValue(offset_, off);
}

// Keys and values move by making the new entry in the target, handing it the old one's contents
// and deleting the emptied old entry; a value that keeps its key and fits its new name is renamed
// in place.
VexlStatus RegKeyDir::Rename(NameType type, const void* name, std::uint32_t length, NameType newType, FsDir* target,
                             const void* newName, std::uint32_t newLength) noexcept {
    RegVolume::Operation op(Vol());
    RegArgName arg;
    arg.Take(strings_, &type, &name, &length);
    RegArgName newArg;
    newArg.Take(strings_, &newType, &newName, &newLength);
    RegVolume* v = Vol();
    if (v->ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    // The target must be a directory of the same volume, because cell offsets mean nothing in
    // another hive. The cast below relies on this test.
    if (name == nullptr || newName == nullptr || target == nullptr || target->Volume() != volume_ ||
        !target->IsDir()) {
        return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    }
    auto to = static_cast<RegKeyDir*>(target);
    std::uint32_t chars = 0, newChars = 0;
    VexlStatus st = CheckName(type, name, length, &chars);
    if (st == VEXL_SUCCESS) st = CheckName(newType, newName, newLength, &newChars);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    if (newChars == 0) return VEXL_FAIL(kModule, VEXL_ERR_EMPTY_NAME);
    if (newChars > VEXL_MAX_LONG_NAME) return VEXL_FAIL(kModule, VEXL_ERR_NAME_TOO_LONG);
    std::uint32_t off = 0;
    bool isKey = true;
    st = FindSubkey(type, name, chars, &off);
    if (st == VEXL_ERR_NOT_FOUND) {
        isKey = false;
        st = FindValue(type, name, chars, &off);
    }
    if (st != VEXL_SUCCESS) return st;
    // An open node would be left with the offset of a cell that the move frees.
    if (IsOpen(off)) return VEXL_FAIL(kModule, VEXL_ERR_BUSY);
    // Source and target are the same entry, which the clash test below would otherwise report as
    // already existing. The old name takes the place of a stored name in this call, so its length
    // is given in bytes.
    if (to == this && chars == newChars &&
        RegCompareNames(newName, newType == VEXL_NAME_UTF16, newChars, name, type == VEXL_NAME_UTF16,
                        type == VEXL_NAME_UTF16 ? 2 * chars : chars) == 0) {
        return VEXL_SUCCESS;
    }
    std::uint32_t clash = 0;
    if (to->FindSubkey(newType, newName, newChars, &clash) == VEXL_SUCCESS ||
        to->FindValue(newType, newName, newChars, &clash) == VEXL_SUCCESS) {
        return VEXL_FAIL(kModule, VEXL_ERR_EXISTS);
    }
    if (isKey) {
        // Never into itself or below itself.
        for (FsNode* p = to; p != nullptr; p = p->Parent()) {
            if (p->GetId() == off) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        }
        // The new key gets a cell of its own, in the right place of the target's sorted list.
        // CreateSubdir returns no offset, so the key is looked up by its name.
        st = to->CreateSubdir(newType, newName, newChars, nullptr);
        if (st != VEXL_SUCCESS) return st;
        std::uint32_t fresh = 0;
        st = to->FindSubkey(newType, newName, newChars, &fresh);
        if (st != VEXL_SUCCESS) return st;
        std::uint8_t* a = v->ChangeCell(off);
        std::uint8_t* b = v->ChangeCell(fresh);
        if (a == nullptr || b == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        // Contents, times, access bits, class and security go with the key; each cell keeps the
        // compression bit of its own name.
        const std::uint16_t fa = LoadLe16(a + kNkFlags), fb = LoadLe16(b + kNkFlags);
        Vexl::StoreLe16(b + kNkFlags, static_cast<std::uint16_t>((fa & ~kNkCompressed) | (fb & kNkCompressed)));
        // The old cell takes the flags of the new, empty key. A mark against deletion goes with
        // the moved key, so DeleteTree below does not refuse the old cell because of it.
        Vexl::StoreLe16(a + kNkFlags, static_cast<std::uint16_t>((fb & ~kNkCompressed) | (fa & kNkCompressed)));
        auto swap = [&](std::uint32_t at, std::uint32_t n) {
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint8_t t = a[at + i];
                a[at + i] = b[at + i];
                b[at + i] = t;
            }
        };
        // Exchanged rather than copied: the old cell ends up as an empty key, so deleting it frees
        // none of the moved content. It also takes over the share of the security cell that
        // CreateSubdir counted, and DeleteTree gives that share back. The parent offset at 20 and
        // the name length at 76 are left out, since they belong to each cell's own place and name.
        swap(kNkTime, 8);
        swap(16, 4);
        swap(kNkSubkeyCount, 76 - kNkSubkeyCount);
        swap(78, 2);
        RegKeyDir moved(v);
        moved.offset_ = fresh;
        // The direct subkeys still name the old cell as their parent. Deeper keys need no change,
        // because their parents' cells stay where they are.
        const std::uint32_t subs = moved.SubkeyCount();
        for (std::uint32_t i = 0; i < subs; ++i) {
            std::uint32_t sub = 0;
            st = moved.SubkeyAt(i, &sub);
            if (st != VEXL_SUCCESS) return st;
            std::uint8_t* c = v->ChangeCell(sub);
            if (c == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            StoreLe32(c + 20, fresh);
        }
        moved.offset_ = kNone;
        st = DeleteTree(off, 0);
        if (st != VEXL_SUCCESS) return st;
        // DeleteTree has freed the old cell; its entry in this key's list goes last.
        return RemoveSubkey(off);
    }
    std::uint8_t stored[2 * VEXL_MAX_LONG_NAME];
    bool compressed = true;
    const std::uint32_t bytes = RegIsDefaultName(newName, newType == VEXL_NAME_UTF16, newChars)
                                    ? 0
                                    : RegCompressName(stored, newType, newName, newChars, &compressed);
    std::uint32_t vsize = 0;
    // In place only if the value stays in its key and the new name fits the cell it has. The list
    // needs no change, because values are not kept in name order. Keys cannot take this path:
    // their entries are sorted, and some carry a hash or hint of the name.
    if (to == this && v->CellAt(off, &vsize) != nullptr && vsize >= kVkName + bytes) {
        std::uint8_t* c = v->ChangeCell(off);
        memory_->Copy(c + kVkName, stored, bytes);
        Vexl::StoreLe16(c + kVkNameLength, static_cast<std::uint16_t>(bytes));
        Vexl::StoreLe16(c + kVkFlags, static_cast<std::uint16_t>((LoadLe16(c + kVkFlags) & ~1u) | (compressed ? 1u : 0u)));
        std::uint8_t* me = v->ChangeCell(offset_);
        if (LoadLe32(me + 64) < bytes) StoreLe32(me + 64, bytes);
        return VEXL_SUCCESS;
    }
    st = to->CreateFile(newType, newName, newChars, nullptr);
    if (st != VEXL_SUCCESS) return st;
    std::uint32_t fresh = 0;
    st = to->FindValue(newType, newName, newChars, &fresh);
    if (st != VEXL_SUCCESS) return st;
    std::uint8_t* a = v->ChangeCell(off);
    std::uint8_t* b = v->ChangeCell(fresh);
    if (a == nullptr || b == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    // Exchanges the fields from the data length up to the flags. The new value receives the data,
    // and the old one becomes an empty inline value, so RemoveValue below does not free the data
    // that was just moved.
    for (std::uint32_t i = kVkDataLength; i < kVkFlags; ++i) {
        const std::uint8_t t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
    const std::uint16_t fa = LoadLe16(a + kVkFlags), fb = LoadLe16(b + kVkFlags);
    // Bit 0 describes how each cell's own name is stored and stays with it; the remaining flags
    // come from the old value.
    Vexl::StoreLe16(b + kVkFlags, static_cast<std::uint16_t>((fa & ~1u) | (fb & 1u)));
    // CreateFile made the value empty, so the target key has not yet taken its data size into
    // account.
    to->RaiseMaxValueData(LoadLe32(b + kVkDataLength) & ~kInlineBit);
    return RemoveValue(offset_, off);
}

// Opens the entry for the length of the call, so keys and values each apply their own SetInfo. The
// entry is closed whether or not that succeeded, and an error from SetInfo is reported in
// preference to one from closing.
VexlStatus RegKeyDir::SetEntryInfo(NameType type, const void* name, std::uint32_t length, const FsEntryInfo* info,
                                   std::uint32_t flags) noexcept {
    RegVolume::Operation op(Vol());
    if (Vol()->ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    FsNode* node = nullptr;
    VexlStatus st = OpenEntry(type, name, length, &node, nullptr);
    if (st != VEXL_SUCCESS) return st;
    st = node->SetInfo(info, flags);
    VexlStatus c = CloseChild(node);
    return st != VEXL_SUCCESS ? st : c;
}
