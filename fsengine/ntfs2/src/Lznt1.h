// LZNT1: the chunked LZ77 coder of NTFS compressed attributes.
//
// The codec holds no global state: everything it needs lives in the caller's workspace, so one
// workspace per volume serves every compression unit of a flush interval.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Vexl {

class Lznt1 {
public:
    static constexpr std::uint32_t kHashed = 1;      // two candidates per position, default
    static constexpr std::uint32_t kExhaustive = 2;  // whole chunk searched (mount option 0x10)

    static constexpr int kOk = 0;
    static constexpr int kAllZero = 1;
    static constexpr int kBadEngine = -1;
    static constexpr int kNoRoom = -2;
    static constexpr int kMalformed = -3;

    // 0, or -1 for an unknown engine or a missing out pointer.
    static int WorkspaceSize(std::uint32_t engine, std::uint32_t* size) noexcept;

    // 0 success, 1 success with every literal zero, -1 unknown engine, -2 output too small for a
    // stored chunk. A 0x0000 terminator follows when two bytes remain; it is not counted.
    static int Compress(std::uint32_t engine, const std::uint8_t* in, std::uint32_t inLen,
                        std::uint8_t* out, std::uint32_t outCap, std::uint32_t* outLen,
                        void* workspace) noexcept;

    // 0 success, -3 malformed. Short chunks are padded with zeros up to 4096 before the next one.
    static int Decompress(std::uint8_t* out, std::uint32_t outCap, const std::uint8_t* in,
                          std::uint32_t inLen, std::uint32_t* outLen) noexcept;
};

}  // namespace Vexl
