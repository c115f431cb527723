// vexlhost: MemoryOps over the C library heap.
#pragma once

#include <cstddef>

#include "vexl/Host.h"

namespace vexlhost {

// Plain heap memory without bookkeeping (programs, tools and benchmarks).
class HeapMemory : public MemoryOps {
public:
    void Fill(void* buffer, int value, std::size_t length) noexcept override;
    void Copy(void* dst, const void* src, std::size_t length) noexcept override;
    void Move(void* dst, const void* src, std::size_t length) noexcept override;
    int Compare(const void* a, const void* b, std::size_t length) noexcept override;
    void* Alloc(std::size_t bytes) noexcept override;
    void Free(void* p) noexcept override;
};

}  // namespace vexlhost
