/*
 * Hands out malloc blocks for tests, keeps the live ones with their sizes so that leaks and bad
 * frees can be counted, and fails chosen allocations on demand.
 */
#include "vexlkit/Memory.h"

#include <cstdlib>
#include <cstring>

namespace vexlkit {

CheckedMemory::~CheckedMemory() {
    // Leaked blocks are released here so a failing test does not also leak into the sanitizer report.
    for (auto& kv : live_) std::free(kv.first);
}

void* CheckedMemory::Alloc(std::size_t bytes) noexcept {
    ++calls_;
    if ((failNth_ != 0 && calls_ == failNth_) || (failFrom_ != 0 && calls_ >= failFrom_) ||
        (maxBlock_ != 0 && bytes > maxBlock_)) {
        ++failed_;
        return nullptr;
    }
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) {
        ++failed_;
        return nullptr;
    }
    // Fresh blocks are filled with 0xCD, so code that counts on zeroed memory shows itself.
    std::memset(p, 0xCD, bytes);
    try {
        live_.emplace(p, bytes);
    } catch (...) {
        std::free(p);
        ++failed_;
        return nullptr;
    }
    ++allocs_;
    return p;
}

void CheckedMemory::Free(void* p) noexcept {
    if (p == nullptr) return;
    auto it = live_.find(p);
    // A pointer that is not live, such as one freed twice, is counted and left alone.
    if (it == live_.end()) {
        ++badFrees_;
        return;
    }
    live_.erase(it);
    std::free(p);
    ++frees_;
}

// Counts from now: after 5 calls, n = 2 fails call 7 alone, and 0 switches it off.
void CheckedMemory::FailNth(std::uint64_t n) noexcept { failNth_ = n == 0 ? 0 : calls_ + n; }
void CheckedMemory::FailFrom(std::uint64_t n) noexcept { failFrom_ = n == 0 ? 0 : calls_ + n; }

std::size_t CheckedMemory::LiveBytes() const noexcept {
    std::size_t total = 0;
    for (auto& kv : live_) total += kv.second;
    return total;
}

std::string CheckedMemory::Report() const {
    return "live blocks " + std::to_string(live_.size()) + " (" + std::to_string(LiveBytes()) + " bytes), bad frees " +
           std::to_string(badFrees_) + ", allocations " + std::to_string(allocs_) + ", failed " +
           std::to_string(failed_);
}

}  // namespace vexlkit
