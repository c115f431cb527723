// vexlkit: a MemoryOps for tests that counts, checks and fails allocations on request.
//
//   vexlkit::CheckedMemory mem;
//   mem.FailNth(3);             // the third Alloc from now answers null
//   ... run the engine ...
//   EXPECT_TRUE(mem.AllFreed()) << mem.Report();
//
// Every block is tracked: freeing a pointer it did not hand out (or freeing twice) is counted in
// BadFrees() and the pointer is left alone. Blocks are filled with 0xCD on allocation so that code
// relying on zero-filled memory it did not zero shows up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "vexl/Host.h"
#include "vexl/host/HeapMemory.h"

namespace vexlkit {

class CheckedMemory : public vexlhost::HeapMemory {
public:
    CheckedMemory() = default;
    ~CheckedMemory() override;

    void* Alloc(std::size_t bytes) noexcept override;
    void Free(void* p) noexcept override;

    // The n-th allocation from now (1 = the next) answers null; 0 disarms.
    void FailNth(std::uint64_t n) noexcept;
    // Every allocation from the n-th on (1 = the next) answers null; 0 disarms.
    void FailFrom(std::uint64_t n) noexcept;
    // Blocks larger than this many bytes answer null (0 = no limit).
    void SetMaxBlock(std::size_t bytes) noexcept { maxBlock_ = bytes; }

    std::uint64_t Allocations() const noexcept { return allocs_; }  // answered, successful
    std::uint64_t FailedAllocations() const noexcept { return failed_; }
    std::uint64_t Frees() const noexcept { return frees_; }
    std::uint64_t BadFrees() const noexcept { return badFrees_; }
    std::size_t LiveBlocks() const noexcept { return live_.size(); }
    std::size_t LiveBytes() const noexcept;
    // No live block and no bad free.
    bool AllFreed() const noexcept { return live_.empty() && badFrees_ == 0; }
    std::string Report() const;

private:
    std::unordered_map<void*, std::size_t> live_;
    std::uint64_t allocs_ = 0;
    std::uint64_t calls_ = 0;
    std::uint64_t failed_ = 0;
    std::uint64_t frees_ = 0;
    std::uint64_t badFrees_ = 0;
    std::uint64_t failNth_ = 0;   // call index that fails (absolute), 0 none
    std::uint64_t failFrom_ = 0;  // first failing call index (absolute), 0 none
    std::size_t maxBlock_ = 0;
};

}  // namespace vexlkit
