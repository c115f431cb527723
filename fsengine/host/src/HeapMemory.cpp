/*
 * Passes each memory operation to the C library and handles lengths of 0 itself.
 */
#include "vexl/host/HeapMemory.h"

#include <cstdlib>
#include <cstring>

namespace vexlhost {

void HeapMemory::Fill(void* buffer, int value, std::size_t length) noexcept {
    // The C functions require valid pointers even for length 0, so a null buffer is allowed only
    // through this test.
    if (length != 0) std::memset(buffer, value, length);
}
void HeapMemory::Copy(void* dst, const void* src, std::size_t length) noexcept {
    if (length != 0) std::memcpy(dst, src, length);
}
void HeapMemory::Move(void* dst, const void* src, std::size_t length) noexcept {
    if (length != 0) std::memmove(dst, src, length);
}
int HeapMemory::Compare(const void* a, const void* b, std::size_t length) noexcept {
    return length == 0 ? 0 : std::memcmp(a, b, length);
}
// malloc(0) may return null, which would look like exhausted memory.
void* HeapMemory::Alloc(std::size_t bytes) noexcept { return std::malloc(bytes == 0 ? 1 : bytes); }
void HeapMemory::Free(void* p) noexcept { std::free(p); }

}  // namespace vexlhost
