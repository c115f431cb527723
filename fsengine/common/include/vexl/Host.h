// Host interfaces: the services a host hands to the engine.
//
// The engine makes no operating-system call of its own. A host derives from these classes and keeps
// each object alive while any engine object that received it exists; the engine never deletes a host
// object. Every operation is noexcept: a host service must not let an exception escape into the
// engine. The virtual operations are declared in their fixed slot order (drivers and the shell call by
// position in the original design); the destructors come last so they do not shift the slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexl/Status.h"

// How a name travels: (NameType, pointer, length in characters).
using NameType = std::uint32_t;
inline constexpr NameType VEXL_NAME_8BIT = 1;   // 8-bit characters (UTF-8 on this platform)
inline constexpr NameType VEXL_NAME_UTF16 = 2;  // char16_t units

// A name length of all ones given to the name setters: the name is terminated, measure it.
inline constexpr std::uint32_t VEXL_LENGTH_MEASURE = 0xFFFFFFFFu;

namespace Vexl {

// The block device. Block numbers are unsigned 64-bit and passed by pointer; counts are blocks of
// the current block size.
class CRWBlock {
public:
    virtual VexlStatus Read(const std::uint64_t* first, void* buffer, std::uint32_t count) noexcept = 0;
    virtual VexlStatus Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept = 0;
    virtual std::uint32_t GetBlockSize() noexcept = 0;
    // Every later Read, Write, GetSizeInBlocks and Verify counts in blocks of this size.
    virtual void SetBlockSize(std::uint32_t bytes) noexcept = 0;
    virtual std::uint64_t GetSizeInBlocks() noexcept = 0;
    // Never called by the engine; kept for its place in the order.
    virtual void Reserved1(std::uint32_t) noexcept {}
    // Never called by the core; hosts answer success.
    virtual VexlStatus Reserved2(std::uint32_t) noexcept { return VEXL_SUCCESS; }
    // Write back device caches (drivers call it after a volume flush and boot-sector writes).
    virtual VexlStatus Flush() noexcept = 0;
    // True makes every writing driver operation answer VEXL_ERR_READ_ONLY.
    virtual bool IsReadOnly() noexcept = 0;
    // Physical sector size in bytes; the engine uses the low 16 bits.
    virtual std::uint32_t GetSectorSize() noexcept = 0;
    // 0 when every block of the range can be read, non-zero otherwise. A device that cannot test
    // answers 0.
    virtual std::uint32_t Verify(const std::uint64_t* first, std::uint32_t count) noexcept = 0;

    virtual ~CRWBlock() = default;
};

}  // namespace Vexl

// Memory services. Every engine object and buffer comes from a MemoryOps and goes back to the same one.
class MemoryOps {
public:
    virtual void Fill(void* buffer, int value, std::size_t length) noexcept = 0;
    virtual void Copy(void* dst, const void* src, std::size_t length) noexcept = 0;  // no overlap
    virtual void Move(void* dst, const void* src, std::size_t length) noexcept = 0;  // overlap allowed
    virtual int Compare(const void* a, const void* b, std::size_t length) noexcept = 0;  // 0 when equal
    virtual void* Alloc(std::size_t bytes) noexcept = 0;  // null when out of memory
    virtual void Free(void* p) noexcept = 0;              // null is allowed

    virtual ~MemoryOps() = default;
};

// String services for the two name encodings. Strings given without a length are terminated (a 0
// byte or a 0 char16_t unit). For a NameType other than 1 or 2 a host answers 0 / null or does
// nothing.
//
// CopyN copies as the C library's strncpy does: at most count characters, the rest of count filled
// with terminators. Conversions (Convert, ConvertArchiveName, ConvertToArchiveName): the source is
// srcLength characters of srcType (all ones: up to its terminator); the destination is of the other type and holds dstCapacity characters of that type
// (bytes for 8-bit, char16_t units for UTF-16). The result is terminated when room remains after it;
// *outLength receives its length in characters without terminator. A result that does not fit gives
// VEXL_ERR_BUFFER_TOO_SMALL; a source that cannot be converted gives VEXL_ERR_BAD_NAME. A host may
// answer VEXL_ERR_NOT_IMPLEMENTED for the conversions and for NameCompare / NameCompareN; the engine
// then works with names unchanged and exact-case matching.
class StringOps {
public:
    virtual void* Copy(NameType type, void* dst, const void* src) noexcept = 0;
    virtual void* CopyN(NameType type, void* dst, const void* src, std::uint32_t count) noexcept = 0;
    // Upper-cased UTF-16 unit; values above 0xFFFF come back unchanged.
    virtual std::uint32_t UpcaseChar(std::uint32_t ch) noexcept = 0;
    virtual int Compare(NameType type, const void* a, const void* b) noexcept = 0;
    virtual int CompareNoCase(NameType type, const void* a, const void* b) noexcept = 0;
    virtual int CompareNNoCase(NameType type, const void* a, const void* b, std::uint32_t count) noexcept = 0;
    virtual int CompareN(NameType type, const void* a, const void* b, std::uint32_t count) noexcept = 0;
    virtual void* Concat(NameType type, void* dst, const void* src) noexcept = 0;
    virtual const void* FindSubstring(NameType type, const void* str, const void* sub) noexcept = 0;
    virtual const void* FindChar(NameType type, const void* str, std::uint32_t ch) noexcept = 0;
    virtual const void* FindLastChar(NameType type, const void* str, std::uint32_t ch) noexcept = 0;
    virtual VexlStatus Convert(NameType srcType, const void* src, std::uint32_t srcLength, void* dst,
                               std::uint32_t dstCapacity, std::uint32_t* outLength) noexcept = 0;
    // ZIP entry names: 8-bit archive name to UTF-16 ...
    virtual VexlStatus ConvertArchiveName(NameType srcType, const void* src, std::uint32_t srcLength, void* dst,
                                          std::uint32_t dstCapacity, std::uint32_t* outLength) noexcept = 0;
    // ... and a name to 8-bit archive characters.
    virtual VexlStatus ConvertToArchiveName(NameType srcType, const void* src, std::uint32_t srcLength,
                                            void* dst, std::uint32_t dstCapacity,
                                            std::uint32_t* outLength) noexcept = 0;
    virtual std::uint32_t Length(NameType type, const void* str) noexcept = 0;
    // File-name match of two terminated names: 0 when they match, VEXL_ERR_NOT_FOUND when they do
    // not (or VEXL_ERR_NOT_IMPLEMENTED). Flag 1: b is a name sought (the core passes 1); flag 0: b
    // is an enumeration pattern. Wildcards and case rules are the host's.
    virtual VexlStatus NameCompare(NameType type, const void* a, const void* b, std::uint32_t flag) noexcept = 0;
    // The same over length characters (NTFS probes "a" against "A", length 1, flag 1 at mount).
    virtual VexlStatus NameCompareN(NameType type, const void* a, const void* b, std::uint32_t length,
                                    std::uint32_t flag) noexcept = 0;

    virtual ~StringOps() = default;
};

// Clock and time zone.
class TimeSource {
public:
    // 100-ns units since 1601-01-01 00:00 UTC.
    virtual std::uint64_t Now() noexcept = 0;
    // UTC minus local time in minutes, daylight saving included, for the present moment.
    virtual std::int32_t TimeZoneBias() noexcept = 0;
    // UTC minus local time in minutes at the given moment (100-ns units since 1601 UTC). Times are
    // converted with the bias that held when they were made, not with today's; a host that cannot
    // tell answers its present bias.
    virtual std::int32_t TimeZoneBiasAt(std::uint64_t /*utcTime*/) noexcept { return TimeZoneBias(); }

    virtual ~TimeSource() = default;
};

// Progress and dialogue of long operations. It may be null wherever one is taken; the engine then
// skips every call. Texts are fixed printf-style literals that the host translates before showing.
class ProgressSink {
public:
    // Three operations the engine never calls (hosts answer 1).
    virtual int Reserved0() noexcept { return 1; }
    virtual int Reserved1() noexcept { return 1; }
    virtual int Reserved2() noexcept { return 1; }
    // Start of a phase; the title may be null.
    virtual void Begin(const char* titleFormat, ...) noexcept = 0;
    virtual void End() noexcept = 0;
    virtual void SetTotal(const std::uint64_t* total) noexcept = 0;
    virtual std::uint64_t GetTotal() noexcept = 0;
    virtual void SetDone(const std::uint64_t* done) noexcept = 0;
    virtual std::uint64_t GetDone() noexcept = 0;
    virtual void Advance(const std::uint64_t* amount) noexcept = 0;
    virtual std::uint32_t Percent() noexcept = 0;  // 0 .. 100
    // Level 0 a phase text, 1 information, 2 an error.
    virtual void Message(std::uint32_t level, const char* format, ...) noexcept = 0;
    // Style 0 shows a notice, style 4 asks yes or no; only the answer 6 means yes.
    virtual int Ask(std::uint32_t style, const char* format, ...) noexcept = 0;
    // Never called by the engine (hosts answer 0).
    virtual int Reserved3(std::uint32_t, std::uint32_t) noexcept { return 0; }
    // True when the user asked to stop; the engine then ends with VEXL_ERR_CANCELLED. The surface
    // scan passes 0, the FAT volume extension 1.
    virtual bool IsCancelled(std::uint32_t origin) noexcept = 0;

    virtual ~ProgressSink() = default;
};

inline constexpr int VEXL_ASK_NOTICE = 0;
inline constexpr int VEXL_ASK_YESNO = 4;
inline constexpr int VEXL_ANSWER_YES = 6;

// The trace hook. Drivers call TraceError on every failure path just before returning the failure,
// with the status, the module text (folder and file that trace, "fatfs\fatext" for fatext.cpp)
// and the source line. It returns nothing and never fails. By default it does nothing; a host that
// wants to log installs a hook (the previous hook is answered). The core itself never calls it.
using TraceErrorHook = void (*)(VexlStatus status, const char* module, std::uint32_t line) noexcept;
void TraceError(VexlStatus status, const char* module, std::uint32_t line) noexcept;
TraceErrorHook SetTraceErrorHook(TraceErrorHook hook) noexcept;

// Reports a failure of a driver's module to TraceError and answers it, so a failure path reads
// `return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);`. The status is evaluated once.
inline VexlStatus TraceFailure(VexlStatus status, const char* module, std::uint32_t line) noexcept {
    TraceError(status, module, line);
    return status;
}
#define VEXL_FAIL(module, status) ::TraceFailure((status), (module), __LINE__)
