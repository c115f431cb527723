/*
 * Stores file names as UTF-16, checks names for new entries, derives short 8.3 names and folds
 * case through tables. NameString either borrows the caller's text or holds its own, inline or in
 * memory from its MemoryOps, and owned_ records whether there is a buffer to free. The short-name
 * routines work on one caller buffer in sequence: MakeShortName writes the first candidate,
 * AddShortNameTail puts "~1" into it, and BumpShortNameTail counts that tail up. The case routines
 * share one table lookup and differ in its first-level table.
 */
#include "vexl/driver/Names.h"

// Tables in UpCaseTables.cpp.
extern const std::uint8_t kNtUpcaseLevel1[256];
extern const std::uint8_t kVistaUpcaseLevel1[256];
extern const std::uint16_t kUpcaseLevel2[];
extern const std::int16_t kUpcaseLevel3[];

namespace {

// Upcases one UTF-16 unit. Units up to 0x7A are settled by the two tests, so 0x61 becomes 0x41
// without a table; the rest go through three levels, of which the caller chooses the first.
inline std::uint16_t Map(std::uint16_t u, const std::uint8_t* level1) noexcept {
    if (u < 0x61) return u;
    if (u <= 0x7A) return static_cast<std::uint16_t>(u - 0x20);
    // The high byte picks a level-2 row of 16 entries and the next nibble an entry in it. For
    // 0x00E9 the index is level1[0x00] * 16 + 14, and the low nibble 9 is then added to the block
    // offset found there.
    const std::uint16_t block = kUpcaseLevel2[level1[u >> 8] * 16u + ((u >> 4) & 0xF)];
    // Level 3 holds signed differences rather than characters; the cast brings the sum back to 16
    // bits.
    return static_cast<std::uint16_t>(u + kUpcaseLevel3[block + (u & 0xF)]);
}

inline std::uint16_t MapNt(std::uint16_t u) noexcept { return Map(u, kNtUpcaseLevel1); }

// Unit access to a short name of either NameType.
struct Units {
    NameType type;
    void* p;
    // 8-bit units are read as unsigned char, so UTF-8 bytes come back as 0x80 to 0xFF and not as
    // huge values from sign extension.
    std::uint32_t Get(std::uint32_t i) const noexcept {
        return type == VEXL_NAME_UTF16 ? static_cast<const char16_t*>(p)[i]
                                       : static_cast<const unsigned char*>(p)[i];
    }
    void Put(std::uint32_t i, std::uint32_t ch) const noexcept {
        if (type == VEXL_NAME_UTF16) static_cast<char16_t*>(p)[i] = static_cast<char16_t>(ch);
        else static_cast<unsigned char*>(p)[i] = static_cast<unsigned char>(ch);
    }
    // Length of a terminated short name, looking at no more than 13 units.
    std::uint32_t Length() const noexcept { return NameUnits(type, p, NameString::kInlineUnits); }
    // Moves units [from, end] (end included: the terminator) by delta places.
    void Shift(std::uint32_t from, std::uint32_t end, int delta) const noexcept {
        // Source and target overlap: a move to the right has to start at the end and a move to the
        // left at the front, or units would be overwritten before they are read.
        if (delta > 0) {
            for (std::uint32_t i = end + 1; i-- > from;) Put(i + delta, Get(i));
        } else {
            for (std::uint32_t i = from; i <= end; ++i) Put(i + delta, Get(i));
        }
    }
};

}  // namespace

// ---- NameString ----

NameString::NameString(MemoryOps* memory) noexcept : memory_(memory) {}

NameString::~NameString() { Release(); }

void NameString::Init(MemoryOps* memory) noexcept {
    // Must come before memory_ changes, because an owned buffer has to go back to the allocator
    // that gave it.
    Release();
    memory_ = memory;
}

// A borrowed or inline name has owned_ == 0 and is just forgotten. memory_ stays, so the holder
// can take a new name.
void NameString::Release() noexcept {
    if (owned_ != 0 && name_ != nullptr && memory_ != nullptr) memory_->Free(const_cast<char16_t*>(name_));
    name_ = nullptr;
    length_ = 0;
    owned_ = 0;
}

// A UTF-16 name with copy == false is borrowed: the caller must keep it alive while the holder
// refers to it. An 8-bit name is converted into the holder's own storage whatever copy says. A
// negative length means the name is measured through strings, and an empty name is refused.
VexlStatus NameString::Set(NameType type, const void* name, std::int32_t length, StringOps* strings,
                           bool copy) noexcept {
    if (name == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    std::uint32_t len;
    if (length < 0) {
        if (strings == nullptr) return VEXL_ERR_INVALID_PARAMETER;
        len = strings->Length(type, name);
    } else {
        len = static_cast<std::uint32_t>(length);
    }
    if (len == 0) return VEXL_ERR_INVALID_PARAMETER;
    // The errors above leave the old name in place; a failure from here on leaves the holder
    // empty.
    Release();
    if (type == VEXL_NAME_UTF16) {
        if (copy) return SetUtf16(static_cast<const char16_t*>(name), len);
        name_ = static_cast<const char16_t*>(name);
        length_ = len;
        return VEXL_SUCCESS;
    }
    if (type != VEXL_NAME_8BIT || strings == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    // UTF-8 never gives more UTF-16 units than it has bytes.
    char16_t* buf = inline_;
    // The terminator needs a unit too, so a name of exactly kInlineUnits units no longer fits
    // inline.
    const bool big = len >= kInlineUnits;
    if (big) {
        // At this limit 2 * len + 2 is 0xFFFFFFFE, which still fits in 32 bits.
        if (memory_ == nullptr || len > 0x7FFFFFFEu) return VEXL_ERR_NO_MEMORY;
        buf = static_cast<char16_t*>(memory_->Alloc(2 * std::size_t{len} + 2));
        if (buf == nullptr) return VEXL_ERR_NO_MEMORY;
    }
    std::uint32_t out = 0;
    const VexlStatus st = strings->Convert(VEXL_NAME_8BIT, name, len, buf, len + 1, &out);
    // The buffer has len + 1 units, so out == len is the largest result that leaves room for the
    // terminator.
    if (st != VEXL_SUCCESS || out > len) {
        if (big) memory_->Free(buf);
        return st != VEXL_SUCCESS ? st : VEXL_ERR_INVALID_PARAMETER;
    }
    buf[out] = 0;
    // The buffer was chosen by byte count, but the result may be shorter: 20 bytes of two-byte
    // characters give 10 units, which fit inline, so the allocation is returned at once.
    if (big && out < kInlineUnits) {
        for (std::uint32_t i = 0; i <= out; ++i) inline_[i] = buf[i];
        memory_->Free(buf);
        buf = inline_;
    } else if (big) {
        owned_ = 1;
    }
    name_ = buf;
    length_ = out;
    return VEXL_SUCCESS;
}

// Copies the text, and unlike Set accepts length 0, even with a null pointer, which gives an empty
// terminated name.
VexlStatus NameString::SetUtf16(const char16_t* name, std::uint32_t length) noexcept {
    if (name == nullptr && length > 0) return VEXL_ERR_INVALID_PARAMETER;
    char16_t* dst;
    // A borrowed name fails this test, so the caller's text is not written to. The current length
    // stands in for the capacity: a buffer is reused if the new name is no longer than the present
    // one.
    if ((owned_ != 0 || name_ == inline_) && name_ != nullptr && length_ >= length) {
        dst = const_cast<char16_t*>(name_);  // fits where the name is now
    } else {
        Release();
        if (length < kInlineUnits) {
            dst = inline_;
        } else {
            if (memory_ == nullptr || length > 0x7FFFFFFEu) return VEXL_ERR_NO_MEMORY;
            dst = static_cast<char16_t*>(memory_->Alloc(2 * std::size_t{length} + 2));
            if (dst == nullptr) return VEXL_ERR_NO_MEMORY;
            owned_ = 1;
        }
    }
    // The source may lie inside the holder's own buffer.
    if (length > 0 && dst != name) {
        if (dst < name) {
            for (std::uint32_t i = 0; i < length; ++i) dst[i] = name[i];
        } else {
            for (std::uint32_t i = length; i-- > 0;) dst[i] = name[i];
        }
    }
    dst[length] = 0;
    name_ = dst;
    length_ = length;
    return VEXL_SUCCESS;
}

// An inline name points into its own holder, so exchanging the pointers alone would leave each
// object referring to the other's array. The array contents are swapped instead, and such a name_
// is set to the inline_ of its new holder.
void NameString::Swap(NameString& other) noexcept {
    if (&other == this) return;
    const bool aInline = name_ == inline_;
    const bool bInline = other.name_ == other.inline_;
    for (std::uint32_t i = 0; i < kInlineUnits; ++i) {
        const char16_t t = inline_[i];
        inline_[i] = other.inline_[i];
        other.inline_[i] = t;
    }
    const char16_t* aName = name_;
    name_ = bInline ? inline_ : other.name_;
    other.name_ = aInline ? other.inline_ : aName;
    const std::uint32_t len = length_;
    length_ = other.length_;
    other.length_ = len;
    const std::uint8_t own = owned_;
    owned_ = other.owned_;
    other.owned_ = own;
    // An owned buffer goes back to the MemoryOps that made it.
    MemoryOps* m = memory_;
    memory_ = other.memory_;
    other.memory_ = m;
}

// ---- names of new entries ----

namespace {

bool IsRefusedChar(char16_t c) noexcept {
    switch (c) {
    case u'"': case u'*': case u'/': case u':': case u'<': case u'>': case u'?': case u'\\': case u'|':
        return true;
    default:
        return c < 0x20;
    }
}

char16_t AsciiUpper(char16_t c) noexcept { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9 as the first `length` units of a name.
bool IsDeviceName(const char16_t* name, std::uint32_t length) noexcept {
    // This test also keeps the loop below within the four units of u.
    if (length != 3 && length != 4) return false;
    char16_t u[4] = {};
    for (std::uint32_t i = 0; i < length; ++i) u[i] = AsciiUpper(name[i]);
    auto is = [&](const char16_t* w) noexcept { return u[0] == w[0] && u[1] == w[1] && u[2] == w[2]; };
    if (length == 3) return is(u"CON") || is(u"PRN") || is(u"AUX") || is(u"NUL");
    // COM0 and LPT0 are not in the range and count as ordinary names.
    return (is(u"COM") || is(u"LPT")) && u[3] >= u'1' && u[3] <= u'9';
}

}  // namespace

// True means refused, which includes a null or empty name.
bool IsRefusedNewName(const char16_t* name, std::uint32_t length) noexcept {
    if (name == nullptr || length == 0) return true;
    for (std::uint32_t i = 0; i < length; ++i)
        if (IsRefusedChar(name[i])) return true;
    // Catches "." and ".." as well, since both end in a dot.
    if (name[length - 1] == u'.' || name[length - 1] == u' ') return true;
    std::uint32_t base = 0;
    while (base < length && name[base] != u'.') ++base;
    // What precedes the first dot decides: "nul.tar.gz" has base 3 and is refused, while
    // "null.txt" has base 4 and passes.
    return IsDeviceName(name, base);
}

// Accepts a single path component: "." and ".." are refused, as is a name with a slash or a zero
// byte inside its length, while "..a" passes.
bool IsSafeComponent(const char* name, std::uint32_t length) noexcept {
    if (name == nullptr || length == 0) return false;
    if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.'))) return false;
    for (std::uint32_t i = 0; i < length; ++i)
        if (name[i] == '/' || name[i] == 0) return false;
    return true;
}

// ---- short names ----

bool IsShortNameBadChar(std::uint32_t ch) noexcept {
    switch (ch) {
    case '+': case ',': case '.': case ';': case '=': case '[': case ']':
        return true;
    default:
        return false;
    }
}

// Stops at the terminator or at max, so an unterminated name is fine as long as max units can be
// read. A null name or an unknown type counts as 0.
std::uint32_t NameUnits(NameType type, const void* name, std::uint32_t max) noexcept {
    if (name == nullptr) return 0;
    std::uint32_t n = 0;
    if (type == VEXL_NAME_UTF16) {
        auto s = static_cast<const char16_t*>(name);
        while (n < max && s[n] != 0) ++n;
    } else if (type == VEXL_NAME_8BIT) {
        auto s = static_cast<const char*>(name);
        while (n < max && s[n] != 0) ++n;
    }
    return n;
}

// capacity does not include the terminator: a name of exactly capacity bytes is accepted and its
// zero goes to out[capacity], so out needs capacity + 1 bytes.
VexlStatus NarrowName(StringOps* strings, NameType type, const void* name, std::uint32_t length, char* out,
                      std::uint32_t capacity, std::uint32_t* outLength) noexcept {
    if (name == nullptr || out == nullptr || outLength == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16) return VEXL_ERR_INVALID_PARAMETER;
    if (type == VEXL_NAME_UTF16 && strings == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    // One unit past the room is enough to know the name is too long; every UTF-16 unit gives at
    // least one byte, so a name of more units than bytes of room cannot fit either.
    const std::uint32_t units = NameUnits(type, name, capacity < length ? capacity + 1 : length);
    // With capacity 255 and length 300 the count stops at 256, which is enough to refuse the name.
    if (units > capacity) return VEXL_ERR_NAME_TOO_LONG;
    std::uint32_t n = 0;
    if (type == VEXL_NAME_8BIT) {
        auto s = static_cast<const char*>(name);
        for (; n < units; ++n) out[n] = s[n];
    } else if (units != 0) {
        VexlStatus st = strings->Convert(VEXL_NAME_UTF16, name, units, out, capacity, &n);
        if (st != VEXL_SUCCESS) return st;
        // The unit check above does not settle this, as one UTF-16 unit can take three bytes in
        // UTF-8.
        if (n > capacity) return VEXL_ERR_NAME_TOO_LONG;
    }
    out[n] = '\0';
    *outLength = n;
    return VEXL_SUCCESS;
}

// Builds base (up to 8), dot and extension (up to 3) in one pass, dropping spaces and the dots
// before the last one. "My.long.file.text" gives "Mylongfi.tex", or "MYLONGFI.TEX" with upcase.
// Uniqueness is left to the tail functions.
VexlStatus MakeShortName(StringOps* strings, NameType type, const void* longName, std::uint32_t length,
                         void* out, std::uint32_t capacity, bool upcase, std::uint32_t* outLength) noexcept {
    if (strings == nullptr || longName == nullptr || out == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16) return VEXL_ERR_INVALID_PARAMETER;
    if (length == VEXL_LENGTH_MEASURE) length = strings->Length(type, longName);
    // 8 + 1 + 3 units and the terminator need 13.
    if (length == 0 || capacity <= 12) return VEXL_ERR_INVALID_PARAMETER;
    const Units in{type, const_cast<void*>(longName)};
    const Units dst{type, out};

    // Outer dots are cut first so that they do not count as the extension dot: ".gitignore"
    // becomes "gitignor". A name of dots alone succeeds with an empty result.
    std::uint32_t begin = 0;
    std::uint32_t end = length;
    while (begin < end && in.Get(begin) == '.') ++begin;
    while (end > begin && in.Get(end - 1) == '.') --end;
    std::uint32_t lastDot = end;  // none
    for (std::uint32_t i = begin; i < end; ++i) {
        if (in.Get(i) == '.') lastDot = i;
    }

    std::uint32_t n = 0;
    std::uint32_t base = 0;
    std::uint32_t ext = 0;
    bool inExt = false;
    for (std::uint32_t i = begin; i < end && n < 12; ++i) {
        std::uint32_t ch = in.Get(i);
        if (ch == '.') {
            if (i == lastDot) {
                dst.Put(n++, '.');
                inExt = true;
            }
            continue;
        }
        if (ch == ' ') continue;
        // An 8-bit name is UTF-8: a multi-byte character is written whole or not at all.
        std::uint32_t units = 1;
        if (type == VEXL_NAME_8BIT && ch >= 0xC0) {
            while (i + units < end && units < 4 && (in.Get(i + units) & 0xC0) == 0x80) ++units;
        }
        const std::uint32_t room = inExt ? 3 - ext : 8 - base;
        // A character that does not fit is skipped without ending the loop: with 7 base bytes
        // used, a two-byte character is dropped, yet a following ASCII letter still takes the
        // eighth place.
        if (units > room || n + units > 12) {
            i += units - 1;
            continue;
        }
        if (IsShortNameBadChar(ch)) ch = '_';
        // In UTF-8 a byte from 0x80 up is just part of a character, so upcasing it by itself would
        // damage the text.
        if (upcase && (type == VEXL_NAME_UTF16 || ch < 0x80)) ch = strings->UpcaseChar(ch);
        dst.Put(n++, ch);
        for (std::uint32_t k = 1; k < units; ++k) dst.Put(n++, in.Get(i + k));
        i += units - 1;
        if (inExt) ext += units;
        else base += units;
    }
    // Happens for "abc. ", where the space after the dot is dropped, and gives "abc".
    if (n > 0 && dst.Get(n - 1) == '.') --n;  // empty extension
    dst.Put(n, 0);
    if (outLength != nullptr) *outLength = n;
    return VEXL_SUCCESS;
}

// Works in place: "AB.TXT" becomes "AB~1.TXT" and "LONGNAME.TXT" becomes "LONGNA~1.TXT". The
// buffer must have room for up to two more units.
VexlStatus AddShortNameTail(NameType type, void* shortName, std::uint32_t* outLength) noexcept {
    if (shortName == nullptr || (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16)) {
        return VEXL_ERR_INVALID_PARAMETER;
    }
    const Units s{type, shortName};
    const std::uint32_t len = s.Length();
    std::uint32_t dot = 0;
    for (std::uint32_t p = 1; p <= 7 && p < len; ++p) {
        if (s.Get(p) == '.') {
            dot = p;
            break;
        }
    }
    // The name is base + rest (the dot and extension); a base of 8 without a dot in positions 1 to 7
    // keeps what follows it. The tail goes after at most 6 base characters, so the base stays within
    // 8 (a base of 7 does not grow to 9).
    const std::uint32_t base = dot != 0 ? dot : (len < 8 ? len : 8);
    std::uint32_t at = base < 6 ? base : 6;
    if (type == VEXL_NAME_8BIT) {
        while (at > 0 && at < base && (s.Get(at) & 0xC0) == 0x80) --at;  // never split a UTF-8 character
    }
    // Has to precede the writes below: in "AB.TXT" the tail lands on the dot and the "T" that are
    // still to be moved.
    s.Shift(base, len, static_cast<int>(at + 2) - static_cast<int>(base));  // rest and terminator
    s.Put(at, '~');
    s.Put(at + 1, '1');
    if (outLength != nullptr) *outLength = len - base + at + 2;
    return VEXL_SUCCESS;
}

// Raises the number after '~' by one, in place. Without a '~' followed by digits alone, or once
// the number would reach 1000000, it returns VEXL_ERR_EMPTY_NAME and leaves the name untouched.
VexlStatus BumpShortNameTail(NameType type, void* shortName, std::uint32_t* outLength) noexcept {
    if (shortName == nullptr || (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16)) {
        return VEXL_ERR_INVALID_PARAMETER;
    }
    const Units s{type, shortName};
    const std::uint32_t len = s.Length();
    std::uint32_t tilde = 0;
    // Position 6 is the last one that leaves room for a digit within 8 units. Position 0 is not
    // searched, so 0 can stand for "not found".
    for (std::uint32_t p = (len > 7 ? 6 : (len == 0 ? 0 : len - 1)); p >= 1; --p) {
        if (s.Get(p) == '~') {
            tilde = p;
            break;
        }
    }
    if (tilde == 0) return VEXL_ERR_EMPTY_NAME;
    std::uint32_t end = tilde + 1;
    std::uint32_t number = 0;
    while (end < len && s.Get(end) != '.') {
        const std::uint32_t ch = s.Get(end);
        if (ch < '0' || ch > '9') return VEXL_ERR_EMPTY_NAME;
        number = number * 10 + (ch - '0');
        // Also keeps the multiplication from overflowing on the next digit.
        if (number >= 1000000) return VEXL_ERR_EMPTY_NAME;
        ++end;
    }
    const std::uint32_t digits = end - tilde - 1;
    if (digits == 0) return VEXL_ERR_EMPTY_NAME;
    ++number;
    if (number >= 1000000) return VEXL_ERR_EMPTY_NAME;
    std::uint32_t newDigits = 0;
    for (std::uint32_t v = number; v != 0; v /= 10) ++newDigits;
    std::uint32_t newLen = len;
    if (newDigits > digits) {
        // "LONGNA~9.TXT" has end == 8: the tail moves one place left and the result is
        // "LONGN~10.TXT", of the same length. "AB~9.TXT" has end == 4 and grows to "AB~10.TXT"
        // instead.
        if (end >= 8) {
            // The base is full: '~' and the digits move left over the base's last character (all of
            // its bytes for a UTF-8 character, the extension then following them).
            std::uint32_t k = 1;
            if (type == VEXL_NAME_8BIT) {
                std::uint32_t j = tilde - 1;
                while (j > 0 && (s.Get(j) & 0xC0) == 0x80) --j;
                k = tilde - j;
            }
            s.Shift(tilde, end - 1, -static_cast<int>(k));
            tilde -= k;
            // The number gained one digit but k bytes were freed, so k - 1 places are left to
            // close.
            if (k > 1) {
                s.Shift(end, len, -static_cast<int>(k - 1));
                newLen = len - (k - 1);
            }
        } else {
            s.Shift(end, len, 1);  // dot, extension and terminator move right
            ++newLen;
        }
    }
    // Written from the last digit back, over the old digits.
    for (std::uint32_t i = newDigits, v = number; i > 0; --i, v /= 10) s.Put(tilde + i, '0' + v % 10);
    if (outLength != nullptr) *outLength = newLen;
    return VEXL_SUCCESS;
}

// ---- upcase ----

std::uint32_t UnicodeUpcase(std::uint32_t unit) noexcept {
    // The tables cover 16-bit units, so larger values pass unchanged.
    if (unit > 0xFFFF) return unit;
    return MapNt(static_cast<std::uint16_t>(unit));
}

std::uint32_t UnicodeUpcaseVista(std::uint32_t unit) noexcept {
    if (unit > 0xFFFF) return unit;
    return Map(static_cast<std::uint16_t>(unit), kVistaUpcaseLevel1);
}

std::uint16_t UnicodeUpcaseChar(std::uint16_t unit) noexcept { return MapNt(unit); }

// One unit maps to one unit, so the string keeps its length and can be changed in place.
void UnicodeUpcaseString(char16_t* units, std::uint32_t count) noexcept {
    if (units == nullptr) return;
    for (std::uint32_t i = 0; i < count; ++i) units[i] = static_cast<char16_t>(MapNt(units[i]));
}

// Orders by unit value, after NT upcasing unless exact is set. If one name is a prefix of the
// other, the shorter comes first: "ab" against "abc" gives -1.
int UnicodeNameCompare(const char16_t* a, std::uint32_t lengthA, const char16_t* b, std::uint32_t lengthB,
                       bool exact) noexcept {
    const std::uint32_t n = lengthA < lengthB ? lengthA : lengthB;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint16_t ua = a[i];
        std::uint16_t ub = b[i];
        if (!exact) {
            ua = MapNt(ua);
            ub = MapNt(ub);
        }
        if (ua != ub) return static_cast<int>(ua) - static_cast<int>(ub);
    }
    return static_cast<int>(static_cast<std::int64_t>(lengthA) - static_cast<std::int64_t>(lengthB));
}

// Returns the table size in bytes, 0x10000 entries of 2 bytes, also for a null table, so a caller
// can ask for the size first. A mode other than VEXL_UPCASE_VISTA gives the NT mapping.
std::uint32_t BuildUpcaseTable(std::uint32_t mode, char16_t* table) noexcept {
    if (table != nullptr) {
        for (std::uint32_t u = 0; u < 0x10000; ++u) {
            table[u] = static_cast<char16_t>(mode == VEXL_UPCASE_VISTA ? UnicodeUpcaseVista(u) : UnicodeUpcase(u));
        }
    }
    return 0x20000;
}
