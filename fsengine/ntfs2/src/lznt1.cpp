// LZNT1 codec: 4096-byte chunks of literals and back-reference tokens.
#include "Lznt1.h"

#include <cstring>

#include "base/ByteOrder.h"

namespace Vexl {
namespace {

constexpr std::uint32_t kChunk = 4096;
constexpr std::uint32_t kSlots = 4096;

// Displacement bits of a token produced after q bytes of its chunk.
inline std::uint32_t DisplacementBits(std::uint32_t q) {
    // The width grows with the position in the chunk, because a token can only point back as far
    // as bytes exist. Up to q = 16 it is 4 bits, q = 17 gives 5, and above 2048 it stays at 12,
    // which leaves 4 bits for the length. Decompress relies on this matching the width step in
    // Compress.
    std::uint32_t bits = 4;
    while (bits < 12 && q > (1u << bits)) ++bits;
    return bits;
}

// Scratch state for one Compress call. The four leading fields take 16 bytes, and that is the
// whole block WorkspaceSize grants the exhaustive engine, so code on that path must not touch
// slots.
struct Workspace {
    std::uint32_t chunkStart;
    std::uint32_t chunkEnd;
    std::uint32_t maxLength;
    std::uint32_t match;
    std::uint32_t slots[kSlots][2];  // positions + 1; 0 = empty
};
static_assert(sizeof(Workspace) == 0x8010);

inline std::uint32_t MatchLength(const std::uint8_t* in, std::uint32_t cand, std::uint32_t p,
                                 std::uint32_t limit) {
    std::uint32_t n = 0;
    while (n < limit && in[cand + n] == in[p + n]) ++n;
    return n;
}

// Hashed finder: the two most recent positions with the same 3-byte hash.
std::uint32_t FindHashed(Workspace* ws, const std::uint8_t* in, std::uint32_t p, std::uint32_t limit) {
    // Reads three bytes at p, so the caller must have at least three left in the piece. The same
    // holds for limit - 3 below, which would wrap for a smaller limit.
    std::uint32_t h = ((static_cast<std::uint32_t>(in[p]) * 16u) ^ in[p + 1]) * 16u ^ in[p + 2];
    h = ((h * 0xFFFF9E5Fu) >> 4) & 0xFFFu;
    std::uint32_t c1 = ws->slots[h][0];
    std::uint32_t c2 = ws->slots[h][1];
    std::uint32_t best = 0;
    std::uint32_t bestPos = 0;
    for (int i = 0; i < 2; ++i) {
        std::uint32_t c = i == 0 ? c1 : c2;
        if (c == 0) continue;
        --c;
        // The table is not cleared between chunks, so a slot may still hold a position from an
        // earlier one. A back-reference cannot leave its chunk, hence such candidates are dropped.
        if (c < ws->chunkStart || c >= p) continue;
        if (in[c] != in[p] || in[c + 1] != in[p + 1] || in[c + 2] != in[p + 2]) continue;
        std::uint32_t len = 3 + MatchLength(in, c + 3, p + 3, limit - 3);
        if (len > best) {  // c1 first, so c2 wins only when strictly longer
            best = len;
            bestPos = c;
        }
    }
    // The newer position moves to the second slot and p takes the first. Positions inside a match
    // are not entered, because Compress calls the finder just where an item starts.
    ws->slots[h][1] = c1;
    ws->slots[h][0] = p + 1;
    ws->match = bestPos;
    return best;
}

// Exhaustive finder: every earlier position of the chunk, the closest of the longest.
std::uint32_t FindExhaustive(Workspace* ws, const std::uint8_t* in, std::uint32_t p,
                             std::uint32_t limit) {
    std::uint32_t best = 0;
    std::uint32_t bestPos = 0;
    // Walks from p - 1 down to the chunk start, and does nothing when p is the first byte. With
    // the strict comparison below, the nearest of equally long matches is kept.
    for (std::uint32_t c = p; c-- > ws->chunkStart;) {
        if (in[c] != in[p]) continue;
        std::uint32_t len = MatchLength(in, c, p, limit);
        if (len > best) {
            best = len;
            bestPos = c;
            if (best == limit) break;
        }
    }
    ws->match = bestPos;
    // A token stores its length minus 3, so shorter matches cannot be expressed and are reported
    // as none.
    return best >= 3 ? best : 0;
}

}  // namespace

int Lznt1::WorkspaceSize(std::uint32_t engine, std::uint32_t* size) noexcept {
    // A null size pointer gets the same answer as an unknown engine.
    if (size == nullptr) return kBadEngine;
    if (engine == kHashed) {
        *size = sizeof(Workspace);
        return kOk;
    }
    if (engine == kExhaustive) {
        *size = 16;
        return kOk;
    }
    return kBadEngine;
}

int Lznt1::Compress(std::uint32_t engine, const std::uint8_t* in, std::uint32_t inLen,
                    std::uint8_t* out, std::uint32_t outCap, std::uint32_t* outLen,
                    void* workspace) noexcept {
    if (engine != kHashed && engine != kExhaustive) return kBadEngine;
    auto* ws = static_cast<Workspace*>(workspace);
    // Skipped for the exhaustive engine, whose 16-byte workspace ends before the slots.
    if (engine == kHashed) std::memset(ws->slots, 0, sizeof(ws->slots));
    bool allZero = true;
    std::uint32_t o = 0;
    for (std::uint32_t start = 0; start < inLen; start += kChunk) {
        const std::uint32_t pieceLen = inLen - start < kChunk ? inLen - start : kChunk;
        const std::uint32_t pieceEnd = start + pieceLen;
        // A chunk may take at most 4098 bytes, its stored form with header. Reaching that limit or
        // the end of the output switches the chunk to stored. The sum is 64-bit so that it cannot
        // wrap.
        const std::uint64_t limit64 = static_cast<std::uint64_t>(o) + kChunk + 2;
        const std::uint32_t limit = limit64 < outCap ? static_cast<std::uint32_t>(limit64) : outCap;
        ws->chunkStart = start;
        ws->chunkEnd = pieceEnd;
        ws->maxLength = kChunk + 2;
        bool stored = false;
        bool chunkZero = true;
        std::uint64_t flagPos = static_cast<std::uint64_t>(o) + 2;
        std::uint64_t item = flagPos + 1;
        std::uint32_t flags = 0;
        std::uint32_t nItems = 0;
        std::uint32_t bits = 4;
        for (std::uint32_t p = start; p < pieceEnd;) {
            const std::uint32_t q = p - start;
            // Same rule as DisplacementBits, advanced step by step. At q = 17 the width becomes 5
            // and the longest match drops from 4098 to 2050 bytes.
            while (bits < 12 && q > (1u << bits)) {
                ++bits;
                ws->maxLength = (1u << (16 - bits)) + 2;
            }
            std::uint32_t len = 0;
            if (pieceEnd - p >= 3) {
                std::uint32_t lim = pieceEnd - p < ws->maxLength ? pieceEnd - p : ws->maxLength;
                len = engine == kHashed ? FindHashed(ws, in, p, lim) : FindExhaustive(ws, in, p, lim);
            }
            if (len >= 3) {
                if (item + 2 > limit) {
                    stored = true;
                    break;
                }
                // Length minus 3 sits in the low bits, distance minus 1 above it. At q = 100 the
                // width is 7, so length 10 at distance 20 gives 7 | 19 << 9 = 0x2607. The zero
                // test needs no update here, since a match repeats bytes that were already seen as
                // literals.
                std::uint32_t token = ((len - 3) & ((1u << (16 - bits)) - 1)) |
                                      ((p - ws->match - 1) << (16 - bits));
                Vexl::StoreLe16(out + item, token);
                item += 2;
                flags |= 1u << nItems;
                p += len;
            } else {
                if (item + 1 > limit) {
                    stored = true;
                    break;
                }
                out[item++] = in[p];
                if (in[p] != 0) chunkZero = false;
                ++p;
            }
            // Eight items complete a group. The next byte is reserved for the following group's
            // flags, which are known only after its items are written.
            if (++nItems == 8) {
                out[flagPos] = static_cast<std::uint8_t>(flags);
                flagPos = item;
                item = flagPos + 1;
                flags = 0;
                nItems = 0;
            }
        }
        std::uint64_t end;
        if (!stored) {
            if (flagPos < limit) {
                out[flagPos] = static_cast<std::uint8_t>(flags);
                end = item;
            } else {
                end = flagPos;  // the reserved byte holds no items
            }
            // The low 12 bits hold the chunk's size, header included, minus 3. A chunk of 100
            // bytes gets 0xB061.
            Vexl::StoreLe16(out + o, 0xB000u | static_cast<std::uint32_t>(end - o - 3));
            if (!chunkZero) allZero = false;
        } else {
            if (static_cast<std::uint64_t>(o) + kChunk + 2 > outCap) return kNoRoom;
            Vexl::StoreLe16(out + o, 0x3FFF);
            std::memcpy(out + o + 2, in + start, pieceLen);
            // A short final piece is padded: the reader always takes 4096 bytes from a stored chunk.
            if (pieceLen < kChunk) std::memset(out + o + 2 + pieceLen, 0, kChunk - pieceLen);
            end = static_cast<std::uint64_t>(o) + kChunk + 2;
            allZero = false;
        }
        o = static_cast<std::uint32_t>(end);
    }
    // The end marker is written if two bytes are left, and it is not counted in outLen. Empty
    // input therefore yields length 0 and kAllZero.
    if (outCap - o >= 2) Vexl::StoreLe16(out + o, 0);
    *outLen = o;
    return allZero ? kAllZero : kOk;
}

int Lznt1::Decompress(std::uint8_t* out, std::uint32_t outCap, const std::uint8_t* in,
                      std::uint32_t inLen, std::uint32_t* outLen) noexcept {
    *outLen = 0;
    if (in == nullptr || inLen < 2) return kMalformed;
    std::uint32_t ip = 0;
    std::uint32_t op = 0;
    for (;;) {
        const std::uint32_t header = LoadLe16(in + ip);
        if (header == 0) break;
        // The stored size covers the two header bytes: 0xB061 means 0x61 + 3 = 100 bytes from ip
        // to the next chunk.
        const std::uint64_t chunkEnd = static_cast<std::uint64_t>(ip) + (header & 0xFFF) + 3;
        if (chunkEnd > inLen) return kMalformed;
        const std::uint32_t cs = op;
        // A chunk never describes more than 4096 bytes.
        const std::uint32_t chunkCap = outCap - cs < kChunk ? outCap : cs + kChunk;
        std::uint32_t pos = ip + 2;
        if (header & 0x8000) {
            while (pos < chunkEnd && op < chunkCap) {
                const std::uint32_t flag = in[pos++];
                for (int i = 0; i < 8 && pos < chunkEnd && op < chunkCap; ++i) {
                    if (flag & (1u << i)) {
                        if (pos + 1 >= chunkEnd) return kMalformed;
                        const std::uint32_t token = LoadLe16(in + pos);
                        pos += 2;
                        const std::uint32_t bits = DisplacementBits(op - cs);
                        const std::uint32_t disp = (token >> (16 - bits)) + 1;
                        std::uint32_t len = (token & ((1u << (16 - bits)) - 1)) + 3;
                        // Rejects references before the chunk's first output byte. A chunk that
                        // opens with a token fails here, because op - cs is still 0.
                        if (disp > op - cs) return kMalformed;
                        // A match crossing the 4096-byte chunk limit is an error, while one that
                        // merely meets the end of a smaller output buffer is cut to fit.
                        if (op + len > chunkCap) {
                            if (chunkCap - cs == kChunk) return kMalformed;  // runs past its chunk
                            len = chunkCap - op;
                        }
                        // Copied byte by byte because source and target may overlap: distance 1
                        // repeats the last byte len times. A block copy would break such runs.
                        for (std::uint32_t k = 0; k < len; ++k, ++op) out[op] = out[op - disp];
                    } else {
                        out[op++] = in[pos++];
                    }
                }
            }
        } else {
            const std::uint32_t n = outCap - op < kChunk ? outCap - op : kChunk;
            if (static_cast<std::uint64_t>(pos) + n > chunkEnd) return kMalformed;
            std::memcpy(out + op, in + pos, n);
            op += n;
        }
        ip = static_cast<std::uint32_t>(chunkEnd);
        if (op >= outCap || inLen - ip < 2) break;
        // The end marker is tested before the padding below, so a short last chunk keeps its real
        // length.
        if ((in[ip] | in[ip + 1]) == 0) break;
        // A short chunk followed by another is filled with zeros to 4096 bytes, so the next one
        // starts on its own boundary. After a chunk of 100 bytes, 3996 zeros follow.
        if (op - cs < kChunk) {
            if (outCap - cs < kChunk) break;
            std::memset(out + op, 0, cs + kChunk - op);
            op = cs + kChunk;
        }
    }
    *outLen = op;
    return kOk;
}

}  // namespace Vexl
