// Host services shared by the NTFS fuzz targets: plain heap memory with a cap, and a block device
// over an image held in memory.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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

class Device : public Vexl::CRWBlock {
public:
    std::vector<std::uint8_t> bytes;
    std::uint32_t block = 512;
    VexlStatus Io(const std::uint64_t* first, void* buf, const void* src, std::uint32_t count) noexcept {
        const std::uint64_t off = *first * block, len = static_cast<std::uint64_t>(count) * block;
        if (*first > bytes.size() / block || off + len > bytes.size()) return VEXL_ERR_READ_FAILED;
        if (buf != nullptr) std::memcpy(buf, bytes.data() + off, len);
        else std::memcpy(bytes.data() + off, src, len);
        return VEXL_SUCCESS;
    }
    VexlStatus Read(const std::uint64_t* f, void* b, std::uint32_t c) noexcept override { return Io(f, b, nullptr, c); }
    VexlStatus Write(const std::uint64_t* f, const void* b, std::uint32_t c) noexcept override {
        return Io(f, nullptr, b, c);
    }
    std::uint32_t GetBlockSize() noexcept override { return block; }
    void SetBlockSize(std::uint32_t b) noexcept override { block = b ? b : 512; }
    std::uint64_t GetSizeInBlocks() noexcept override { return bytes.size() / block; }
    VexlStatus Flush() noexcept override { return VEXL_SUCCESS; }
    bool IsReadOnly() noexcept override { return false; }
    std::uint32_t GetSectorSize() noexcept override { return 512; }
    std::uint32_t Verify(const std::uint64_t*, std::uint32_t) noexcept override { return 0; }
};


}  // namespace ntfsfuzz
