// Number spaces, field access in every byte order (ByteOrder.h) and the engine's owning buffer.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "base/ByteOrder.h"
#include "vexl/Host.h"

namespace Vexl {

// A number of one space (virtual cluster, volume cluster, sector, FILE record, inode). Construction
// from a plain integer is explicit and two spaces never convert into each other, so passing a VCN
// where an LCN is wanted does not compile. Offsets within a space are plain integers:
// Lcn + 3 is an Lcn, Lcn - Lcn is a plain count.
template <class Tag, class Rep>
class Number {
public:
    using rep = Rep;
    constexpr Number() noexcept = default;
    constexpr explicit Number(Rep v) noexcept : v_(v) {}
    constexpr Rep value() const noexcept { return v_; }
    constexpr explicit operator Rep() const noexcept { return v_; }

    friend constexpr bool operator==(Number a, Number b) noexcept { return a.v_ == b.v_; }
    friend constexpr auto operator<=>(Number a, Number b) noexcept { return a.v_ <=> b.v_; }

    template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
    friend constexpr Number operator+(Number a, I n) noexcept { return Number(static_cast<Rep>(a.v_ + n)); }
    template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
    friend constexpr Number operator-(Number a, I n) noexcept { return Number(static_cast<Rep>(a.v_ - n)); }
    friend constexpr Rep operator-(Number a, Number b) noexcept { return static_cast<Rep>(a.v_ - b.v_); }
    template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
    constexpr Number& operator+=(I n) noexcept { v_ = static_cast<Rep>(v_ + n); return *this; }
    template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
    constexpr Number& operator-=(I n) noexcept { v_ = static_cast<Rep>(v_ - n); return *this; }
    constexpr Number& operator++() noexcept { ++v_; return *this; }
    constexpr Number& operator--() noexcept { --v_; return *this; }

private:
    Rep v_ = 0;
};

struct VcnTag {};
struct LcnTag {};
struct SectorTag {};
struct RecordTag {};
struct InodeTag {};

using Vcn = Number<VcnTag, std::uint32_t>;       // virtual cluster within a file (32-bit)
using Lcn = Number<LcnTag, std::uint32_t>;       // volume cluster (32-bit; all ones = sparse)
using SectorNo = Number<SectorTag, std::uint64_t>;  // device sector (64-bit, as block numbers)
using RecordNo = Number<RecordTag, std::uint32_t>;  // NTFS FILE record number (32-bit in the driver)
using InodeNo = Number<InodeTag, std::uint32_t>;    // inode number (32-bit)

inline constexpr Lcn kSparseLcn{0xFFFFFFFFu};

// An owning array of T allocated through a MemoryOps and freed through the same one. Move-only.
// T must be trivially copyable: the storage is raw memory (zero-filled by Allocate).
//
//   Vexl::MemBuffer<std::uint8_t> buf;
//   if (!buf.Allocate(memory, 4096)) return VEXL_ERR_NO_MEMORY;
//   device->Read(&block, buf.data(), 8);
template <class T>
class MemBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "MemBuffer holds raw memory");

public:
    MemBuffer() noexcept = default;
    MemBuffer(const MemBuffer&) = delete;
    MemBuffer& operator=(const MemBuffer&) = delete;
    MemBuffer(MemBuffer&& o) noexcept : ops_(o.ops_), p_(o.p_), n_(o.n_) { o.ops_ = nullptr; o.p_ = nullptr; o.n_ = 0; }
    MemBuffer& operator=(MemBuffer&& o) noexcept {
        if (this != &o) {
            Reset();
            ops_ = o.ops_; p_ = o.p_; n_ = o.n_;
            o.ops_ = nullptr; o.p_ = nullptr; o.n_ = 0;
        }
        return *this;
    }
    ~MemBuffer() { Reset(); }

    // Frees what is held, then allocates count zero-filled elements. False (and empty) when ops is
    // null, the size overflows or the allocation fails. A count of 0 gives an empty buffer and true.
    bool Allocate(MemoryOps* ops, std::size_t count) noexcept {
        if (!AllocateUnfilled(ops, count)) return false;
        if (p_ != nullptr) ops->Fill(p_, 0, count * sizeof(T));
        return true;
    }
    // The same without the zero fill, for a buffer whose every element is written before it is read
    // (the fill would touch every page twice).
    bool AllocateUnfilled(MemoryOps* ops, std::size_t count) noexcept {
        Reset();
        if (ops == nullptr) return false;
        if (count == 0) return true;
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) return false;
        void* p = ops->Alloc(count * sizeof(T));
        if (p == nullptr) return false;
        ops_ = ops;
        p_ = static_cast<T*>(p);
        n_ = count;
        return true;
    }
    // Grows or shrinks to count elements keeping the common prefix (new elements are zero).
    bool Resize(MemoryOps* ops, std::size_t count) noexcept {
        if (ops_ != nullptr && ops != ops_) return false;
        MemBuffer n;
        if (!n.Allocate(ops, count)) return count == 0 ? (Reset(), true) : false;
        if (p_ != nullptr) ops->Copy(n.p_, p_, (n_ < count ? n_ : count) * sizeof(T));
        *this = std::move(n);
        return true;
    }
    void Reset() noexcept {
        if (p_ != nullptr) ops_->Free(p_);
        ops_ = nullptr; p_ = nullptr; n_ = 0;
    }
    // Gives up ownership; the caller frees through memory().
    T* Release() noexcept { T* p = p_; p_ = nullptr; n_ = 0; ops_ = nullptr; return p; }

    T* data() noexcept { return p_; }
    const T* data() const noexcept { return p_; }
    std::size_t size() const noexcept { return n_; }
    std::size_t bytes() const noexcept { return n_ * sizeof(T); }
    bool empty() const noexcept { return n_ == 0; }
    MemoryOps* memory() const noexcept { return ops_; }
    T& operator[](std::size_t i) noexcept { return p_[i]; }
    const T& operator[](std::size_t i) const noexcept { return p_[i]; }

private:
    MemoryOps* ops_ = nullptr;
    T* p_ = nullptr;
    std::size_t n_ = 0;
};

}  // namespace Vexl
