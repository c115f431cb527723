// LZNT1 on outside bytes: decompression of any input stays inside its buffers, and whatever it
// produced compresses with both match finders and comes back unchanged.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Lznt1.h"

using Vexl::Lznt1;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    static std::vector<std::uint8_t> out(65536), packed(65536 + 65536 / 4096 * 2 + 4100), back(65536);
    static std::vector<std::uint8_t> ws1, ws2;
    if (ws1.empty()) {
        std::uint32_t n = 0;
        Lznt1::WorkspaceSize(Lznt1::kHashed, &n);
        ws1.resize(n);
        Lznt1::WorkspaceSize(Lznt1::kExhaustive, &n);
        ws2.resize(n);
    }
    std::uint32_t got = 0;
    if (Lznt1::Decompress(out.data(), static_cast<std::uint32_t>(out.size()), data, static_cast<std::uint32_t>(size),
                          &got) != 0)
        return 0;
    if (got > out.size()) __builtin_trap();
    // the exhaustive finder is quadratic: keep its share small
    for (std::uint32_t engine : {Lznt1::kHashed, Lznt1::kExhaustive}) {
        const std::uint32_t n = engine == Lznt1::kExhaustive && got > 8192 ? 8192 : got;
        std::uint32_t plen = 0, blen = 0;
        int rc = Lznt1::Compress(engine, out.data(), n, packed.data(), static_cast<std::uint32_t>(packed.size()), &plen,
                                 engine == Lznt1::kHashed ? ws1.data() : ws2.data());
        if (rc < 0) __builtin_trap();
        if (n == 0) continue;
        if (Lznt1::Decompress(back.data(), n, packed.data(), plen, &blen) != 0 || blen != n ||
            std::memcmp(back.data(), out.data(), n) != 0)
            __builtin_trap();
    }
    return 0;
}
