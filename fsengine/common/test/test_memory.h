// A small MemoryOps for the helper-object tests: counts live blocks and can fail an allocation.
#pragma once

#include <cstdlib>
#include <cstring>

#include "vexl/Host.h"

class TestMemory : public MemoryOps {
public:
    int live = 0;        // blocks not yet freed
    int allocs = 0;      // allocations answered
    int failAfter = -1;  // >= 0: this many more allocations succeed, then every one fails

    void Fill(void* b, int v, std::size_t n) noexcept override { std::memset(b, v, n); }
    void Copy(void* d, const void* s, std::size_t n) noexcept override { std::memcpy(d, s, n); }
    void Move(void* d, const void* s, std::size_t n) noexcept override { std::memmove(d, s, n); }
    int Compare(const void* a, const void* b, std::size_t n) noexcept override { return std::memcmp(a, b, n); }
    void* Alloc(std::size_t n) noexcept override {
        if (failAfter == 0) return nullptr;
        if (failAfter > 0) --failAfter;
        void* p = std::malloc(n == 0 ? 1 : n);
        if (p != nullptr) {
            ++live;
            ++allocs;
        }
        return p;
    }
    void Free(void* p) noexcept override {
        if (p == nullptr) return;
        --live;
        std::free(p);
    }
};
