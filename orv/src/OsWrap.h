// The library's one layer over the operating system: state and log, memory, files, locks, events,
// semaphores, threads, sleeping, string helpers and the SCSI transport. Every other part of the library
// calls these instead of the system directly, so that it runs the same on any host and its waits can be
// driven by a test clock.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <thread>

#include "orv_clock.h"
#include "orv_types.h"

// One system object (file, event, semaphore or thread); null is the invalid handle.
struct OsWrap_Object;
using OsWrap_Handle = OsWrap_Object*;
inline constexpr OsWrap_Handle OSWRAP_INVALID_HANDLE = nullptr;

// ---- Library state and log ----
ORV_STATUS OsWrap_Init(ORV_LOG_CALLBACK callback);
ORV_STATUS OsWrap_Done();
bool OsWrap_IsInitialized();
bool OsWrap_IsWindows9x();
// printf-style; cut at 1023 characters; sent to the debug sink and the log callback. No line end added.
void OsWrap_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void OsWrap_LogV(const char* format, va_list args);
// The "debugger output": by default stderr when ORV_DEBUG_OUTPUT=1, else nowhere. Tests may replace it.
using OsWrap_DebugSink = void (*)(const char* text);
void OsWrap_SetDebugSink(OsWrap_DebugSink sink);
uint32_t OsWrap_GetCurrentThreadId();

// The two report forms of the library: "ERROR(%u): " and "ERROR(%u): %s:%d %s() ".
void OsWrap_LogPrefix();
void OsWrap_LogSourcePrefix(const char* module, int line);
#define ORV_LOG(...) (OsWrap_LogPrefix(), OsWrap_Log(__VA_ARGS__))

// ---- Memory ----
void* OsWrap_AllocateMemory(size_t bytes);
void OsWrap_FreeMemory(void* p);
ORV_STATUS OsWrap_ZeroMemory(void* buffer, size_t bytes);
void OsWrap_CopyMemory(void* destination, const void* source, size_t bytes);
void OsWrap_FillMemory(void* buffer, size_t bytes, uint8_t value);

// Library objects live in OsWrap memory: a class derives from this to get operator new/delete over it.
// Allocation failure answers null (no exception), as the creators expect.
struct OsWrap_Allocated {
    static void* operator new(size_t bytes) noexcept { return OsWrap_AllocateMemory(bytes); }
    static void operator delete(void* p) noexcept { OsWrap_FreeMemory(p); }
};

// ---- Files ----
// creationMode 1 opens an existing file; anything else creates or truncates.
ORV_STATUS OsWrap_OpenFile(OsWrap_Handle* handle, const char* path, uint32_t creationMode, uint32_t read,
                           uint32_t write);
ORV_STATUS OsWrap_OpenFileW(OsWrap_Handle* handle, const char16_t* path, uint32_t creationMode,
                            uint32_t read, uint32_t write);
ORV_STATUS OsWrap_OpenFileForRead(OsWrap_Handle* handle, const char* path, uint32_t creationMode);
ORV_STATUS OsWrap_OpenFileForReadW(OsWrap_Handle* handle, const char16_t* path, uint32_t creationMode);
ORV_STATUS OsWrap_CloseHandle(OsWrap_Handle handle);
ORV_STATUS OsWrap_SetFilePointer(OsWrap_Handle handle, uint32_t low, uint32_t* high);
ORV_STATUS OsWrap_GetFileSize(OsWrap_Handle handle, uint32_t unit, uint32_t* high, uint32_t* low,
                              uint64_t* units);
// 299 when fewer bytes than asked were read.
ORV_STATUS OsWrap_ReadFile(OsWrap_Handle handle, void* buffer, uint32_t bytes);
ORV_STATUS OsWrap_WriteFile(OsWrap_Handle handle, const void* buffer, uint32_t bytes);

// ---- Locks (re-entrant, like critical sections) ----
struct OsWrap_Lock {
    void* impl = nullptr;
};
ORV_STATUS OsWrap_InitializeLock(OsWrap_Lock* lock);
void OsWrap_DeleteLock(OsWrap_Lock* lock);
void OsWrap_EnterLock(OsWrap_Lock* lock);
void OsWrap_LeaveLock(OsWrap_Lock* lock);

// ---- Events, semaphores, threads ----
ORV_STATUS OsWrap_CreateEvent(OsWrap_Handle* handle);  // manual reset, not signalled
ORV_STATUS OsWrap_SetEvent(OsWrap_Handle handle);
ORV_STATUS OsWrap_ResetEvent(OsWrap_Handle handle);
// Waits without limit for an event to be set or a semaphore count above 0 (which it takes).
ORV_STATUS OsWrap_WaitEvent(OsWrap_Handle handle);
ORV_STATUS OsWrap_CreateSemaphore(OsWrap_Handle* handle);  // count 0, maximum 0x7fffffff
ORV_STATUS OsWrap_SignalSemaphore(OsWrap_Handle handle);
inline ORV_STATUS OsWrap_WaitSemaphore(OsWrap_Handle handle) { return OsWrap_WaitEvent(handle); }
inline ORV_STATUS OsWrap_DestroySemaphore(OsWrap_Handle handle) { return OsWrap_CloseHandle(handle); }
using OsWrap_ThreadStart = uint32_t (*)(void* parameter);
// Starts a thread at once. With a handle pointer the caller keeps the thread and can join it
// (OsWrap_JoinThread); without one the thread runs detached.
ORV_STATUS OsWrap_CreateThread(OsWrap_ThreadStart start, void* parameter, OsWrap_Handle* thread = nullptr);
// Waits for the thread's end and stores its exit code; the handle still needs OsWrap_CloseHandle.
ORV_STATUS OsWrap_JoinThread(OsWrap_Handle thread, uint32_t* exitCode);

// ---- Time ----
// The clock classes are in orv_clock.h.
ORV_STATUS OsWrap_Sleep(uint32_t ms);
uint64_t OsWrap_NowMs();

// ---- Strings ----
const char* OsWrap_FindString(const char* haystack, const char* needle);
char* OsWrap_CopyString(char* destination, const char* source);
char* OsWrap_CopyStringN(char* destination, const char* source, size_t bound);
char* OsWrap_UpperString(char* text);
size_t OsWrap_StringLength(const char* text);
int OsWrap_CompareStrings(const char* a, const char* b);
char16_t* OsWrap_CopyWide(char16_t* destination, const char16_t* source);
size_t OsWrap_WideLength(const char16_t* text);
void OsWrap_WideToDChars(char* destination, const char16_t* source);
void OsWrap_DCharsToWide(char16_t* destination, const char* source);
// Copies at most limit units byte-swapped, then a 0 unit; answers the units copied, or limit + 1 when
// the source is longer than the limit. The destination holds limit + 1 units.
size_t OsWrap_WideToBigEndian(char16_t* destination, const char16_t* source, size_t limit);

// ---- SCSI transport ----
namespace kit::aspi {
class Unit;
}
// One unit on the bus: host adapter index / 8, target index % 8, LUN 0.
struct OsWrap_AspiAddress {
    std::shared_ptr<kit::aspi::Unit> unit;  // null while closed
    uint8_t hostAdapter = 0;
    uint8_t target = 0;
};
// 0 for a CD/DVD unit; 15 for another device type; 1117 for an empty address.
ORV_STATUS OsWrap_OpenDevice(OsWrap_AspiAddress* address, uint32_t index);
ORV_STATUS OsWrap_CloseDevice(OsWrap_AspiAddress* address);
// direction 1 = data out, else data in. Sense buffer at least 32 bytes (87 otherwise); on failure the
// first 14 sense bytes, host adapter and target status are stored and 1117 is returned.
ORV_STATUS OsWrap_ExecuteSRB(OsWrap_AspiAddress* address, const uint8_t* cdb, uint32_t cdbLength, uint8_t* sense,
                             uint32_t senseSize, void* data, uint32_t dataLength, uint8_t* hostStatus,
                             uint8_t* targetStatus, uint32_t direction);
