// The NTFS fuzz targets' memory: plain heap memory with a cap, so that a size read from a damaged
// image fails its allocation instead of exhausting the fuzzer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vexl/Host.h"

namespace ntfsfuzz {

using namespace Vexl;

class Memory : public MemoryOps {
public:
    void Fill(void* b, int v, std::size_t n) noexcept override { std::memset(b, v, n); }
    void Copy(void* d, const void* s, std::size_t n) noexcept override { std::memcpy(d, s, n); }
    void Move(void* d, const void* s, std::size_t n) noexcept override { std::memmove(d, s, n); }
    int Compare(const void* a, const void* b, std::size_t n) noexcept override { return std::memcmp(a, b, n); }
    void* Alloc(std::size_t n) noexcept override { return n > (64u << 20) ? nullptr : std::malloc(n ? n : 1); }
    void Free(void* p) noexcept override { std::free(p); }
};
}  // namespace ntfsfuzz
