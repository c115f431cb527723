// The directory-name hashes of the ReiserFS format. Every one reads the name's bytes as signed
// values, as the format's own code does: names with bytes above 0x7F hash the way the format wants.
#include "reiser.h"

namespace Vexl::reiser {

namespace {

// Added to the sum in each round, so that every round mixes with a different value.
constexpr std::uint32_t kDelta = 0x9E3779B9u;

// Widens one byte with its sign: 0xE9 becomes 0xFFFFFFE9, and later arithmetic on it wraps modulo
// 2^32.
std::uint32_t Signed(const char* name, std::uint32_t i) noexcept {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(name[i])));
}

// The first byte is the lowest. The OR keeps the sign bits, so a byte above 0x7F sets every bit
// above its own: 41 80 42 43 gives 0xFFFF8041. The name must reach to i + 3.
std::uint32_t Word(const char* name, std::uint32_t i) noexcept {
    return Signed(name, i) | Signed(name, i + 1) << 8 | Signed(name, i + 2) << 16 | Signed(name, i + 3) << 24;
}

void TeaCore(std::uint32_t rounds, std::uint32_t& h0, std::uint32_t& h1, std::uint32_t a, std::uint32_t b,
             std::uint32_t c, std::uint32_t d) noexcept {
    std::uint32_t sum = 0;
    std::uint32_t b0 = h0;
    std::uint32_t b1 = h1;
    for (std::uint32_t n = 0; n < rounds; ++n) {
        sum += kDelta;
        b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
        b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
    }
    // The mixed halves are added to the old state, so each block's result depends on all the
    // blocks before it.
    h0 += b0;
    h1 += b1;
}

}  // namespace

std::uint32_t HashTea(const char* name, std::uint32_t length) noexcept {
    std::uint32_t h0 = 0x9464a485u;
    std::uint32_t h1 = 0x542e1a94u;
    std::uint32_t pad = length | (length << 8);
    pad |= pad << 16;
    std::uint32_t len = length;
    const char* msg = name;
    while (len >= 16) {
        TeaCore(6, h0, h1, Word(msg, 0), Word(msg, 4), Word(msg, 8), Word(msg, 12));
        len -= 16;
        msg += 16;
    }
    // For the name "abcde" pad is 0x05050505: a takes "abcd", b becomes 0x05050565, c and d stay
    // padding. With no bytes left all four words are padding, and the last TeaCore still runs.
    std::uint32_t a = pad, b = pad, c = pad, d = pad;
    // The last words are the bytes left, shifted in over the padding.
    std::uint32_t* tail = &a;
    std::uint32_t from = 0;
    if (len >= 12) {
        a = Word(msg, 0);
        b = Word(msg, 4);
        c = Word(msg, 8);
        tail = &d;
        from = 12;
    } else if (len >= 8) {
        a = Word(msg, 0);
        b = Word(msg, 4);
        tail = &c;
        from = 8;
    } else if (len >= 4) {
        a = Word(msg, 0);
        tail = &b;
        from = 4;
    }
    for (std::uint32_t i = from; i < len; ++i) {
        *tail <<= 8;
        *tail |= Signed(msg, i);
    }
    TeaCore(10, h0, h1, a, b, c, d);
    return h0 ^ h1;
}

// Reads the name as a decimal number: "123" gives 123, positions 40 to 255 add 31860, and the
// shift turns 31983 into 4093824.
std::uint32_t HashYura(const char* name, std::uint32_t length) noexcept {
    if (length == 0) return 0;
    std::uint32_t pow = 1;
    for (std::uint32_t i = 1; i < length; ++i) pow *= 10;
    std::uint32_t a = length == 1 ? Signed(name, 0) - 48 : (Signed(name, 0) - 48) * pow;
    std::uint32_t i = 1;
    for (; i < length; ++i) {
        const std::uint32_t c = Signed(name, i) - 48;
        pow = 1;
        for (std::uint32_t j = i; j + 1 < length; ++j) pow *= 10;
        a += c * pow;
    }
    // Positions 40 and on add their own index (the digits in between add 0).
    if (i < 40) i = 40;
    // From here i is at least length, so the inner loop does not run and pow stays 1.
    for (; i < 256; ++i) {
        pow = 1;
        for (std::uint32_t j = i; j + 1 < length; ++j) pow *= 10;
        a += i * pow;
    }
    return a << 7;
}

// Stops at a zero byte even before length. For "a" the sum is 97 * 16 + 6 = 1558, and times 11 it
// is 17138.
std::uint32_t HashR5(const char* name, std::uint32_t length) noexcept {
    std::uint32_t a = 0;
    for (std::uint32_t i = 0; i < length && name[i] != '\0'; ++i) {
        const std::uint32_t c = Signed(name, i);
        a += c << 4;
        // The shift keeps the sign: a byte of 0x80 adds -8, not 8.
        a += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(name[i])) >> 4);
        a *= 11;
    }
    return a;
}

// The empty name, "." and ".." get fixed offsets without hashing. Other names whose masked hashes
// agree get the same offset, so an offset alone does not identify a name.
std::uint32_t NameOffset(HashFunction hash, const char* name, std::uint32_t length) noexcept {
    if (length == 0 || (length == 1 && name[0] == '.')) return kDotOffset;
    if (length == 2 && name[0] == '.' && name[1] == '.') return kDotDotOffset;
    std::uint32_t h = hash(name, length) & kHashMask;
    if (h == 0) h = 0x80;
    return h + kGenerationMask;
}

}  // namespace Vexl::reiser
