// HFS+ names: the case-insensitive and binary orders, decomposition into the stored form, composition
// back, and the text-encoding hint. The tables are generated at build time from the Unicode data.
#include <cstddef>
#include <cstdint>

#include "hfs.h"

#include "HfsUnicodeTables.inc"

namespace {

// Converts names between composed text and the volume's decomposed form, orders them, and guesses
// an encoding number from their characters. The two Needs functions look for characters that the
// matching conversion would act on. HfsDecomposeName splits by table or by Hangul arithmetic;
// HfsComposeName goes back, joining through JoinPair and sorting leftover marks through
// ReorderMarks. The comparisons work on UTF-16 code units and normalise nothing, so both names
// must already be in the same form. No state is kept here: HfsPickTextEncoding remembers its last
// clear answer in the caller's lastUnique.
constexpr char16_t kHangulBase = 0xAC00;
constexpr char16_t kHangulLast = 0xD7A3;
constexpr char16_t kLBase = 0x1100;
constexpr char16_t kVBase = 0x1161;
// One below the first final consonant, so that index 0 can mean a syllable without one.
constexpr char16_t kTBase = 0x11A7;
constexpr std::uint32_t kVCount = 21;
constexpr std::uint32_t kTCount = 28;
// Each leading consonant starts 21 * 28 = 588 syllables; 19 of them make 11172, which ends exactly
// at kHangulLast.
constexpr std::uint32_t kNCount = kVCount * kTCount;

// The entry of a sorted table whose key (key(entry)) is k, or null.
template <class T, std::size_t N, class Key, class K>
const T* Search(const T (&table)[N], K k, Key key) noexcept {
    // Binary search over the half-open range [lo, hi). The table must ascend by key, or present
    // entries are missed without any sign.
    std::size_t lo = 0;
    std::size_t hi = N;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (key(table[mid]) == k) return &table[mid];
        if (key(table[mid]) < k) lo = mid + 1; else hi = mid;
    }
    return nullptr;
}

const DecompEntry* FindDecomp(char16_t c) noexcept {
    return Search(kDecomp, c, [](const DecompEntry& e) noexcept { return e.ch; });
}

bool Decomposes(char16_t c) noexcept {
    // A shortcut for ASCII and low Latin-1. HfsDecomposeName skips the table below the same bound,
    // and the two must agree.
    if (c < 0xC0) return false;
    if (c >= kHangulBase && c <= kHangulLast) return true;
    return FindDecomp(c) != nullptr;
}

std::uint8_t CombiningClassOf(char16_t c) noexcept {
    const CombiningClass* e = Search(kCombining, c, [](const CombiningClass& x) noexcept { return x.ch; });
    // Class 0 covers both a base character and one absent from the table.
    return e != nullptr ? e->cls : 0;
}

bool IsComposeMark(char16_t c) noexcept {
    return Search(kComposeMarks, c, [](std::uint16_t m) noexcept { return m; }) != nullptr;
}

// A character that may join the one before it: a mark with pairs, a Hangul vowel or final consonant,
// or any other character of a non-zero combining class (reordered, never joined).
bool Combines(char16_t c) noexcept {
    if (c <= 0x2FF) return false;
    if ((c >= kVBase && c < kVBase + kVCount) || (c > kTBase && c < kTBase + kTCount)) return true;
    return IsComposeMark(c) || CombiningClassOf(c) != 0;
}

// Answers 0 when the two do not join. The Hangul cases are computed; the rest come from the table.
char16_t JoinPair(char16_t base, char16_t mark) noexcept {
    if (base >= kLBase && base < kLBase + 19 && mark >= kVBase && mark < kVBase + kVCount) {
        // 0x1112 with 0x1161 gives (18 * 21 + 0) * 28 = 10584, so 0xAC00 + 0x2958 = 0xD558.
        return static_cast<char16_t>(kHangulBase + ((base - kLBase) * kVCount + (mark - kVBase)) * kTCount);
    }
    // Only a syllable with remainder 0 still lacks a final consonant. Without that test a second
    // final would turn the syllable into an unrelated one. 0xD558 with 0x11AB gives 0xD55C.
    if (base >= kHangulBase && base <= kHangulLast && (base - kHangulBase) % kTCount == 0 && mark > kTBase &&
        mark < kTBase + kTCount) {
        return static_cast<char16_t>(base + (mark - kTBase));
    }
    // The base fills the high half and the mark the low half: U+0065 with U+0301 searches for
    // 0x00650301.
    const std::uint32_t key = (static_cast<std::uint32_t>(base) << 16) | mark;
    const ComposePair* p = Search(kCompose, key, [](const ComposePair& x) noexcept { return x.key; });
    return p != nullptr ? p->composed : 0;
}

// Puts the marks of out[from, to) into combining-class order (a stable sort).
void ReorderMarks(char16_t* out, std::uint32_t from, std::uint32_t to) noexcept {
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (std::uint32_t i = from; i + 1 < to; ++i) {
            // The strict comparison leaves marks of equal class in their order, which carries
            // meaning, and lets the loop end.
            if (CombiningClassOf(out[i]) > CombiningClassOf(out[i + 1])) {
                const char16_t t = out[i];
                out[i] = out[i + 1];
                out[i + 1] = t;
                swapped = true;
            }
        }
    }
}

}  // namespace

namespace Vexl::hfs {

char16_t HfsFoldChar(char16_t c) noexcept {
    if (c < 0x100) {
        if (c == 0) return 0xFFFF;  // sorts after every other character
        // The listed capitals lie 0x20 below their small letters, as 0xC6 does below 0xE6. Other
        // accented capitals such as U+00C0 come back unchanged.
        if ((c >= u'A' && c <= u'Z') || c == 0xC6 || c == 0xD0 || c == 0xD8 || c == 0xDE) return c + 0x20;
        return c;
    }
    const std::uint8_t page = kFoldPageIndex[c >> 8];
    if (page == 0) return c;
    // Page numbers start at 1 because 0 means that nothing folds under this high byte. Page 2 with
    // low byte 0x10 reads entry 256 + 16 = 272.
    return kFoldPages[(page - 1) * 256 + (c & 0xFF)];
}

int HfsFoldCompare(const char16_t* a, std::uint32_t la, const char16_t* b, std::uint32_t lb) noexcept {
    std::uint32_t i = 0;
    std::uint32_t j = 0;
    for (;;) {
        char16_t ca = 0;
        char16_t cb = 0;
        // A character that folds to 0 is ignored, so names differing only in such characters are
        // equal. U+0000 folds to 0xFFFF and is never skipped here.
        while (i < la && (ca = HfsFoldChar(a[i++])) == 0) {
        }
        while (j < lb && (cb = HfsFoldChar(b[j++])) == 0) {
        }
        if (ca != cb) return ca < cb ? -1 : 1;
        // Both are 0 only when both names have run out together; a name that ends first has 0
        // against a non-zero character and sorts first.
        if (ca == 0) return 0;
    }
}

int HfsBinaryCompare(const char16_t* a, std::uint32_t la, const char16_t* b, std::uint32_t lb) noexcept {
    const std::uint32_t n = la < lb ? la : lb;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
    }
    // With an equal common part the shorter name sorts first: lengths 2 and 3 give -1.
    return static_cast<int>(la) - static_cast<int>(lb);
}

int HfsCompareNames(const char16_t* a, std::uint32_t la, const char16_t* b, std::uint32_t lb,
                    bool caseSensitive) noexcept {
    return caseSensitive ? HfsBinaryCompare(a, la, b, lb) : HfsFoldCompare(a, la, b, lb);
}

bool HfsNeedsDecomposition(const char16_t* name, std::uint32_t length) noexcept {
    for (std::uint32_t i = 0; i < length; ++i) {
        const char16_t c = name[i];
        if (c == 0 || c == u'/' || Decomposes(c)) return true;
    }
    return false;
}

bool HfsNeedsComposition(const char16_t* name, std::uint32_t length) noexcept {
    for (std::uint32_t i = 0; i < length; ++i) {
        const char16_t c = name[i];
        // A mark counts even if it turns out to join nothing, so true does not promise a changed
        // name.
        if (c == u':' || c == 0x2400 || Combines(c)) return true;
    }
    return false;
}

bool HfsDecomposeName(const char16_t* src, std::uint32_t length, char16_t* dst, std::uint32_t* out,
                      std::uint32_t capacity) noexcept {
    std::uint32_t n = 0;
    auto put = [&](char16_t c) noexcept {
        if (c == 0) c = 0x2400;
        else if (c == u'/') c = u':';
        // Counting goes on past the capacity, so that *out reports the full length needed even
        // when the call fails.
        if (n < capacity) dst[n] = c;
        ++n;
    };
    for (std::uint32_t i = 0; i < length; ++i) {
        const char16_t c = src[i];
        if (c >= kHangulBase && c <= kHangulLast) {
            const std::uint32_t s = c - kHangulBase;
            put(static_cast<char16_t>(kLBase + s / kNCount));
            // 0xD55C has s = 10588: 10588 / 588 = 18 gives 0x1112, the remainder 4 / 28 = 0 gives
            // 0x1161, and 10588 % 28 = 4 gives 0x11AB.
            put(static_cast<char16_t>(kVBase + (s % kNCount) / kTCount));
            if (s % kTCount != 0) put(static_cast<char16_t>(kTBase + s % kTCount));
            continue;
        }
        const DecompEntry* d = c >= 0xC0 ? FindDecomp(c) : nullptr;
        if (d == nullptr) {
            put(c);
            continue;
        }
        for (std::uint32_t k = 0; k < d->count; ++k) put(kDecompPool[d->at + k]);
    }
    // A name of exactly capacity units succeeds but gets no terminator, so callers must go by
    // *out.
    if (n < capacity) dst[n] = 0;
    *out = n;
    return n <= capacity;
}

bool HfsComposeName(const char16_t* src, std::uint32_t length, char16_t* dst, std::uint32_t* out,
                    std::uint32_t capacity) noexcept {
    std::uint32_t n = 0;
    bool fits = true;
    std::uint32_t runStart = 0;  // first mark of the current run of marks in dst
    bool inRun = false;
    auto endRun = [&]() noexcept {
        // Past the capacity some marks were never written to dst, so sorting them would read
        // beyond the buffer.
        if (inRun && n - runStart >= 2 && n <= capacity) ReorderMarks(dst, runStart, n);
        inRun = false;
    };
    for (std::uint32_t i = 0; i < length && src[i] != 0; ++i) {
        char16_t c = src[i];
        // The capacity test ensures that dst[n - 1] was really written. A mark at the very start
        // has no base and is stored like an ordinary character.
        if (n > 0 && n <= capacity && Combines(c)) {
            // The neighbour is tried first. This also builds Hangul in two steps, leading
            // consonant with vowel and then the final.
            char16_t joined = JoinPair(dst[n - 1], c);
            if (joined != 0) {
                dst[n - 1] = joined;
                continue;
            }
            const std::uint8_t cls = CombiningClassOf(c);
            if (inRun && runStart > 0 && cls != 0) {
                // The mark reaches the base over marks of a lower class only.
                bool blocked = false;
                for (std::uint32_t k = runStart; k < n; ++k) {
                    const std::uint8_t between = CombiningClassOf(dst[k]);
                    if (between == 0 || between >= cls) blocked = true;
                }
                // runStart - 1 is the base before the run. A mark of class 230 may pass one of
                // class 220 to reach it, but not another of class 230.
                joined = blocked ? 0 : JoinPair(dst[runStart - 1], c);
                if (joined != 0) {
                    dst[runStart - 1] = joined;
                    continue;
                }
            }
            if (cls != 0) {
                if (!inRun) {
                    inRun = true;
                    runStart = n;
                }
            } else {
                endRun();
            }
        } else {
            endRun();
            if (c == u':') c = u'/';
            else if (c == 0x2400) break;  // the stored form of U+0000, which ends an engine name
        }
        if (n < capacity) dst[n] = c;
        else fits = false;
        ++n;
    }
    // A name that ends in marks has no following character to close its run.
    endRun();
    if (n < capacity) dst[n] = 0;
    *out = n < capacity ? n : capacity;
    return fits;
}

std::uint32_t HfsPickTextEncoding(const char16_t* name, std::uint32_t length, std::uint32_t preferred,
                                  std::uint32_t* lastUnique, bool latinBias) noexcept {
    // Without a table of ideographs per script the state comes from kana, bopomofo and full-width forms.
    static constexpr std::uint32_t kByState[16] = {126, 1, 3, 1, 2, 1, 3, 1, 25, 1, 3, 1, 2, 1, 3, 1};
    // A set of bits for the encodings still possible: 0x1 stands for 1, 0x2 for 3, 0x4 for 2 and
    // 0x8 for 25. It outranks guess at the end.
    std::uint32_t state = 0;
    std::uint32_t guess = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        const char16_t c = name[i];
        if (c < 0x80) continue;
        if (c >= 0x3041 && c <= 0x30FE) {
            state = (state == 0 || (state & 0x1) != 0) ? 0x1 : state;
        } else if ((c >= 0x1100 && c <= 0x11F9) || (c >= 0x3131 && c <= 0x318E) || (c >= 0xF900 && c <= 0xFA0B)) {
            *lastUnique = 0x2;
            return 3;
        } else if (c >= 0x3105 && c <= 0x3129) {
            // Narrows the set to 0x4 and 0x8 if either is still possible: 0xF becomes 0xC, while
            // 0x1 stays.
            state = state == 0 ? 0xC : ((state & 0xC) != 0 ? state & 0xC : state);
        } else if (c >= 0xFF01 && c <= 0xFFE6) {
            if (state == 0) state = 0xF;
        } else if (c >= 0x4E00 && c <= 0x9FAF) {
            // Ideographs fit all four encodings, so they only open the set and never widen one
            // already narrowed.
            if (state == 0) state = 0xF;
        } else if (latinBias && c >= 0x300 && c <= 0x329) {
            guess = preferred;
        } else if (c >= 0x384 && c <= 0x3CE) {
            guess = 6;
        } else if (c >= 0x401 && c <= 0x491) {
            guess = 7;
        } else if (c >= 0x5B0 && c <= 0x5EA) {
            return 5;
        } else if (c >= 0x60C && c <= 0x6D5) {
            return 4;
        } else if (c >= 0xE00 && c <= 0xE5B) {
            return 21;
        } else if (guess == 0 || guess == 126) {
            if (c == 0x2010 || c == 0x2014 || c == 0x2015 || c == 0x2016) {
                guess = 1;
                state = (state == 0 || (state & 0x1) != 0) ? 0x1 : (state | 0x1);
                continue;
            }
            if (preferred == 1 && (c == 0xA2 || c == 0xA3 || c == 0xAC)) guess = 1;
            if (c == 0x2122 && (preferred == 1 || preferred == 2 || preferred == 3 || preferred == 6 ||
                                preferred == 21 || preferred == 25)) {
                guess = preferred;
            }
            if (guess == 0 && c > 0x2122) guess = 126;
        }
    }
    if (state == 0) return guess;
    // A single bit left means a clear answer, which is remembered for later ambiguous names.
    if ((state & (state - 1)) == 0) {
        *lastUnique = state;
        return kByState[state];
    }
    // Several bits are left, so the caller's preference decides if its bit is among them; 2 and 25
    // stand in for each other.
    if (preferred == 1 && (state & 0x1) != 0) return 1;
    if (preferred == 2 && (state & 0x4) != 0) return 2;
    if (preferred == 2 && (state & 0x8) != 0) return 25;
    if (preferred == 3 && (state & 0x2) != 0) return 3;
    if (preferred == 25 && (state & 0x8) != 0) return 25;
    if (preferred == 25 && (state & 0x4) != 0) return 2;
    // After a Hangul name stored 0x2, a name of ideographs alone (0xF) with preferred 0 gives
    // kByState[2] = 3. The value is used as an index, so callers must pass back only what was
    // stored here, or 0.
    if (*lastUnique != 0 && (*lastUnique & state) != 0) return kByState[*lastUnique];
    *lastUnique = 0;
    return kByState[state & 0xF];
}

}  // namespace Vexl::hfs
