// Name services shared by the drivers: a UTF-16 name holder, 8.3 short names with their numeric
// tails, and the two built-in Unicode upper-case mappings (the one of Windows NT/2000/XP and the one
// of Windows Vista) with the case-insensitive comparison and the $UpCase table fill built on them.
#pragma once

#include <cstdint>

#include "vexl/driver/FsObject.h"
#include "vexl/Host.h"

// Holds a name as UTF-16. Names of up to 12 units live in the holder itself; longer ones in a
// MemoryOps buffer it owns; a UTF-16 name given without the copy flag is only referenced (its owner
// keeps it alive). Held names are terminated except referenced ones.
class NameString : public FsObject {
public:
    static constexpr std::uint32_t kInlineUnits = 13;  // 12 units and a terminator

    explicit NameString(MemoryOps* memory = nullptr) noexcept;
    ~NameString() override;

    // Releases the name and takes buffers from memory from now on.
    void Init(MemoryOps* memory) noexcept;

    // Takes a name of either NameType. A negative length is measured with StringOps::Length. A null
    // name, a length of 0, another NameType or a missing StringOps where one is needed give
    // VEXL_ERR_INVALID_PARAMETER. UTF-16 names are referenced (copied with the copy flag); 8-bit
    // names are converted with StringOps::Convert, whose failure is answered. VEXL_ERR_NO_MEMORY when
    // a buffer cannot be had. On failure the holder is empty.
    VexlStatus Set(NameType type, const void* name, std::int32_t length, StringOps* strings, bool copy) noexcept;
    // Takes a copy of a UTF-16 name (a null name with a length above 0: VEXL_ERR_INVALID_PARAMETER).
    VexlStatus SetUtf16(const char16_t* name, std::uint32_t length) noexcept;
    // Exchanges the two holders' names, whatever their storage.
    void Swap(NameString& other) noexcept;
    // Frees an owned buffer; the holder is empty.
    void Release() noexcept;

    const char16_t* Data() const noexcept { return name_; }
    std::uint32_t Length() const noexcept { return length_; }
    bool Owned() const noexcept { return owned_ != 0; }
    bool IsInline() const noexcept { return name_ == inline_; }

private:
    MemoryOps* memory_;
    const char16_t* name_ = nullptr;
    std::uint32_t length_ = 0;
    std::uint8_t owned_ = 0;
    char16_t inline_[kInlineUnits] = {};
};

// The caller's name (type and pointer, at most length units, ending early at a zero unit) in the
// 8-bit (UTF-8) form a driver keeps: an 8-bit name is copied, a UTF-16 name converted with
// StringOps::Convert. Written terminated to out, which holds capacity bytes besides the terminator;
// *outLength is its byte count. A null name, out or outLength, another NameType or a missing StringOps
// for a UTF-16 name give VEXL_ERR_INVALID_PARAMETER; a name longer than capacity bytes gives
// VEXL_ERR_NAME_TOO_LONG; a failed conversion answers its status.
VexlStatus NarrowName(StringOps* strings, NameType type, const void* name, std::uint32_t length, char* out,
                      std::uint32_t capacity, std::uint32_t* outLength) noexcept;

// Units of a caller's name before its terminating zero, looking at no more than max units: 16-bit
// units for VEXL_NAME_UTF16, bytes for VEXL_NAME_8BIT. A null name or another NameType gives 0.
std::uint32_t NameUnits(NameType type, const void* name, std::uint32_t max) noexcept;

// A name that may not be given to a new entry because Windows could not open it: empty, holding one of
// the characters "*/:<>?\| or a control character (below 0x20), ending in a dot or a space (so "."
// and ".." too), or a reserved device name (CON PRN AUX NUL COM1-9 LPT1-9, in any case, alone or
// before an extension). Drivers check it on creates and renames only: existing names stay readable.
bool IsRefusedNewName(const char16_t* name, std::uint32_t length) noexcept;

// Whether an 8-bit name read from a volume can stand as one component of a path: not empty, not "."
// or "..", and holding no "/" and no zero byte. Read-only drivers of formats whose names come from any
// writer (ISO 9660, ZIP) pass over entries that fail it, as unzip does, so that no listing or copy
// made from their names leads out of the directory it was given.
bool IsSafeComponent(const char* name, std::uint32_t length) noexcept;

// The seven characters that may not appear in a short name's base or extension ('+', ',', '.', ';',
// '=', '[', ']'); MakeShortName writes '_' for them.
bool IsShortNameBadChar(std::uint32_t ch) noexcept;

// Makes the 8.3 form of a long name of either NameType into out (same NameType, capacity in
// characters, at least 13). Leading and trailing dots, blanks and all dots but the last are dropped;
// the base keeps 8 characters, the extension 3. A name of dots alone gives an empty short name. With
// upcase every character goes through StringOps::UpcaseChar (8-bit names: only ASCII characters, so
// UTF-8 sequences stay intact). Other characters are not checked: the callers do. A length of
// 0xFFFFFFFF is measured. A null StringOps, name or buffer, a length of 0 or a capacity of 12 or less
// give VEXL_ERR_INVALID_PARAMETER.
VexlStatus MakeShortName(StringOps* strings, NameType type, const void* longName, std::uint32_t length,
                         void* out, std::uint32_t capacity, bool upcase, std::uint32_t* outLength) noexcept;

// Inserts the tail ~1 into a terminated short name in place (room for 13 characters): the base keeps
// at most 6 characters before it. ABCDEFGH.TXT gives ABCDEF~1.TXT, AB.C gives AB~1.C, ABC gives ABC~1.
VexlStatus AddShortNameTail(NameType type, void* shortName, std::uint32_t* outLength) noexcept;

// Raises the number of a short name's tail by one in place: ABCDEF~9.TXT gives ABCDE~10.TXT, AB~9.C
// gives AB~10.C. No tail, a tail that is not a number, or one that would pass ~999999 give
// VEXL_ERR_EMPTY_NAME. Callers try ~1, ~2 and so on until the name is free.
VexlStatus BumpShortNameTail(NameType type, void* shortName, std::uint32_t* outLength) noexcept;

// The NT mapping (values above 0xFFFF come back unchanged) and the Vista mapping of one unit.
std::uint32_t UnicodeUpcase(std::uint32_t unit) noexcept;
std::uint32_t UnicodeUpcaseVista(std::uint32_t unit) noexcept;
// The NT mapping as a 16-bit value.
std::uint16_t UnicodeUpcaseChar(std::uint16_t unit) noexcept;
// Maps each unit in place with the NT mapping.
void UnicodeUpcaseString(char16_t* units, std::uint32_t count) noexcept;
// 0 when equal; else the first differing units subtracted (their NT upper-case forms unless exact),
// or, when one name is a prefix of the other, length a minus length b.
int UnicodeNameCompare(const char16_t* a, std::uint32_t lengthA, const char16_t* b, std::uint32_t lengthB,
                       bool exact) noexcept;

// Upcase table variants of BuildUpcaseTable (and of the NTFS formatter's boot-code variant).
inline constexpr std::uint32_t VEXL_UPCASE_NT = 1;
inline constexpr std::uint32_t VEXL_UPCASE_VISTA = 2;
// Fills a 65536-entry table (when not null) with the mapping of every unit: mode 2 the Vista
// mapping, any other the NT mapping. Answers the table's size in bytes, 0x20000.
std::uint32_t BuildUpcaseTable(std::uint32_t mode, char16_t* table) noexcept;
