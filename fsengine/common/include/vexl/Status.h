// Engine status codes.
//
// Every engine operation answers a VexlStatus: 0 is success, engine errors live in 0xA0000101 ..
// 0xA000012A (the gaps in that range stay unassigned), and the plain Windows code 206 stands for a
// name or record that is longer than its limit.
#pragma once

#include <cstdint>

using VexlStatus = std::uint32_t;

// Being 0, this is the one value that tests false, so a caller can compare against it or test the
// status for nonzero. Any other value means the call did not simply succeed, including codes that
// only mark an end, such as VEXL_ERR_NOT_FOUND from VexlVolume::FindNext.
inline constexpr VexlStatus VEXL_SUCCESS = 0;

// The block starts with bits 31 and 29 set. Bit 29 is the one Windows keeps for
// application-defined codes, so no system error shares these values. Bit 31 makes them negative
// when held in a signed 32-bit integer, so keep a status in VexlStatus and never test it with "<
// 0".
inline constexpr VexlStatus VEXL_ERR_INVALID_PARAMETER = 0xA0000101;
inline constexpr VexlStatus VEXL_ERR_NOT_INITIALIZED = 0xA0000102;
inline constexpr VexlStatus VEXL_ERR_BAD_DEVICE = 0xA0000103;
// The value jumps from 0xA0000103 to here because 0xA0000104 and 0xA0000105 are gaps. The numbers
// are written out rather than counted, so inserting or removing a line shifts no other code.
inline constexpr VexlStatus VEXL_ERR_UNRECOGNIZED_FS = 0xA0000106;
inline constexpr VexlStatus VEXL_ERR_NO_MEMORY = 0xA0000107;
inline constexpr VexlStatus VEXL_ERR_INVALID_HANDLE = 0xA0000108;
inline constexpr VexlStatus VEXL_ERR_BAD_ARCHIVE = 0xA0000109;
inline constexpr VexlStatus VEXL_ERR_BAD_ENTRY = 0xA000010A;
inline constexpr VexlStatus VEXL_ERR_BAD_NAME = 0xA000010B;
inline constexpr VexlStatus VEXL_ERR_READ_FAILED = 0xA000010C;
inline constexpr VexlStatus VEXL_ERR_UNSUPPORTED = 0xA000010D;
// Also ends an enumeration: a VexlVolume::FindNext loop stops normally on this code and should
// treat other nonzero codes as failures.
inline constexpr VexlStatus VEXL_ERR_NOT_FOUND = 0xA000010E;
// Used where either kind of object blocks the call, as in CreateDirectory or OpenFile with
// VEXL_OPEN_NEW. The two codes further down that name a kind report a mismatch instead.
inline constexpr VexlStatus VEXL_ERR_EXISTS = 0xA000010F;
inline constexpr VexlStatus VEXL_ERR_NO_ROOT = 0xA0000110;
inline constexpr VexlStatus VEXL_ERR_NOT_MOUNTED = 0xA0000111;
inline constexpr VexlStatus VEXL_ERR_NO_CURRENT_DIR = 0xA0000112;
inline constexpr VexlStatus VEXL_ERR_EMPTY_NAME = 0xA0000113;
inline constexpr VexlStatus VEXL_ERR_BAD_NAME_TYPE = 0xA0000114;
inline constexpr VexlStatus VEXL_ERR_BUSY = 0xA0000116;
inline constexpr VexlStatus VEXL_ERR_NO_MORE = 0xA0000117;
inline constexpr VexlStatus VEXL_ERR_BAD_NODE_KIND = 0xA0000119;
inline constexpr VexlStatus VEXL_ERR_DIR_FULL = 0xA000011B;
inline constexpr VexlStatus VEXL_ERR_CORRUPT = 0xA000011C;
// RemoveDirectory answers this when the path names a file: the object is there but is of the wrong
// kind.
inline constexpr VexlStatus VEXL_ERR_FILE_EXISTS = 0xA000011D;
// The mirror case, answered by DeleteFile when the path names a directory.
inline constexpr VexlStatus VEXL_ERR_DIR_EXISTS = 0xA000011E;
inline constexpr VexlStatus VEXL_ERR_READ_ONLY = 0xA0000120;
inline constexpr VexlStatus VEXL_ERR_CHILDREN_OPEN = 0xA0000121;
inline constexpr VexlStatus VEXL_ERR_NO_ATTRIBUTE = 0xA0000122;
inline constexpr VexlStatus VEXL_ERR_NO_SPACE = 0xA0000123;
inline constexpr VexlStatus VEXL_ERR_NOT_IMPLEMENTED = 0xA0000124;
inline constexpr VexlStatus VEXL_ERR_BUFFER_TOO_SMALL = 0xA0000125;
inline constexpr VexlStatus VEXL_ERR_MORE_DATA = 0xA0000126;
inline constexpr VexlStatus VEXL_ERR_CANCELLED = 0xA0000128;
inline constexpr VexlStatus VEXL_ERR_BAD_ZIP = 0xA0000129;
inline constexpr VexlStatus VEXL_ERR_DATA_ERROR = 0xA000012A;

// Windows' ERROR_FILENAME_EXCED_RANGE: a path component of 512 bytes or more, a long name over 256
// characters, an output name buffer too small.
inline constexpr VexlStatus VEXL_ERR_NAME_TOO_LONG = 206;

// The symbolic name of a status ("VEXL_ERR_NO_MEMORY"), "VEXL_SUCCESS" for 0, or null for a value
// that is not assigned.
constexpr const char* VexlStatusName(VexlStatus s) noexcept {
    // Two constants with the same value would be duplicate case labels and fail to compile, so
    // this switch also guards uniqueness. A new code needs its own case here, or it falls through
    // to null.
    switch (s) {
    case VEXL_SUCCESS: return "VEXL_SUCCESS";
    case VEXL_ERR_INVALID_PARAMETER: return "VEXL_ERR_INVALID_PARAMETER";
    case VEXL_ERR_NOT_INITIALIZED: return "VEXL_ERR_NOT_INITIALIZED";
    case VEXL_ERR_BAD_DEVICE: return "VEXL_ERR_BAD_DEVICE";
    case VEXL_ERR_UNRECOGNIZED_FS: return "VEXL_ERR_UNRECOGNIZED_FS";
    case VEXL_ERR_NO_MEMORY: return "VEXL_ERR_NO_MEMORY";
    case VEXL_ERR_INVALID_HANDLE: return "VEXL_ERR_INVALID_HANDLE";
    case VEXL_ERR_BAD_ARCHIVE: return "VEXL_ERR_BAD_ARCHIVE";
    case VEXL_ERR_BAD_ENTRY: return "VEXL_ERR_BAD_ENTRY";
    case VEXL_ERR_BAD_NAME: return "VEXL_ERR_BAD_NAME";
    case VEXL_ERR_READ_FAILED: return "VEXL_ERR_READ_FAILED";
    case VEXL_ERR_UNSUPPORTED: return "VEXL_ERR_UNSUPPORTED";
    case VEXL_ERR_NOT_FOUND: return "VEXL_ERR_NOT_FOUND";
    case VEXL_ERR_EXISTS: return "VEXL_ERR_EXISTS";
    case VEXL_ERR_NO_ROOT: return "VEXL_ERR_NO_ROOT";
    case VEXL_ERR_NOT_MOUNTED: return "VEXL_ERR_NOT_MOUNTED";
    case VEXL_ERR_NO_CURRENT_DIR: return "VEXL_ERR_NO_CURRENT_DIR";
    case VEXL_ERR_EMPTY_NAME: return "VEXL_ERR_EMPTY_NAME";
    case VEXL_ERR_BAD_NAME_TYPE: return "VEXL_ERR_BAD_NAME_TYPE";
    case VEXL_ERR_BUSY: return "VEXL_ERR_BUSY";
    case VEXL_ERR_NO_MORE: return "VEXL_ERR_NO_MORE";
    case VEXL_ERR_BAD_NODE_KIND: return "VEXL_ERR_BAD_NODE_KIND";
    case VEXL_ERR_DIR_FULL: return "VEXL_ERR_DIR_FULL";
    case VEXL_ERR_CORRUPT: return "VEXL_ERR_CORRUPT";
    case VEXL_ERR_FILE_EXISTS: return "VEXL_ERR_FILE_EXISTS";
    case VEXL_ERR_DIR_EXISTS: return "VEXL_ERR_DIR_EXISTS";
    case VEXL_ERR_READ_ONLY: return "VEXL_ERR_READ_ONLY";
    case VEXL_ERR_CHILDREN_OPEN: return "VEXL_ERR_CHILDREN_OPEN";
    case VEXL_ERR_NO_ATTRIBUTE: return "VEXL_ERR_NO_ATTRIBUTE";
    case VEXL_ERR_NO_SPACE: return "VEXL_ERR_NO_SPACE";
    case VEXL_ERR_NOT_IMPLEMENTED: return "VEXL_ERR_NOT_IMPLEMENTED";
    case VEXL_ERR_BUFFER_TOO_SMALL: return "VEXL_ERR_BUFFER_TOO_SMALL";
    case VEXL_ERR_MORE_DATA: return "VEXL_ERR_MORE_DATA";
    case VEXL_ERR_CANCELLED: return "VEXL_ERR_CANCELLED";
    case VEXL_ERR_BAD_ZIP: return "VEXL_ERR_BAD_ZIP";
    case VEXL_ERR_DATA_ERROR: return "VEXL_ERR_DATA_ERROR";
    // 206 lies outside the engine's block, so a range check on 0xA0000101 and up would miss it.
    case VEXL_ERR_NAME_TOO_LONG: return "VEXL_ERR_NAME_TOO_LONG";
    // A gap such as 0xA0000104, or a foreign Windows code such as 5, lands here. Check for null
    // before printing the result.
    default: return nullptr;
    }
}
