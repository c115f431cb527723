/*
 * Puts one portable layer over POSIX calls and answers failures with Win32 error numbers. Files,
 * events, semaphores and threads share one tagged object behind a handle; the create and open
 * calls allocate it and OsWrap_CloseHandle releases it. Logging, the debug sink and the clock are
 * process-wide atomics, so they can be swapped while other threads run. Log text goes first to the
 * sink and then to the callback that OsWrap_Init installed, and sleeping and time reading pass
 * through the current clock. Allocation goes through malloc and answers null on failure, which the
 * creators turn into status 8.
 */
#include "OsWrap.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

// ---- System objects ----

enum class OsWrap_Kind { File, Event, Semaphore, Thread };

// One struct serves all four kinds, and kind decides which of the other fields mean anything. The
// functions check kind before they touch those fields, so a handle of the wrong sort gets status
// 6. The mutex and condition variable guard signalled and count.
struct OsWrap_Object : OsWrap_Allocated {
    explicit OsWrap_Object(OsWrap_Kind k) : kind(k) {}
    OsWrap_Kind kind;
    // Set for files only; -1 means no descriptor.
    int fd = -1;
    std::mutex mutex;
    std::condition_variable cond;
    bool signalled = false;  // event
    uint32_t count = 0;      // semaphore
    pthread_t thread{};
    // True from a successful start until a successful join. While it is true the thread still has
    // to be joined or detached, which OsWrap_CloseHandle relies on.
    bool joinable = false;
    // Filled in by OsWrap_JoinThread; 0 until then.
    uint32_t exitCode = 0;
};

namespace {

std::atomic<bool> g_initialized{false};
std::atomic<ORV_LOG_CALLBACK> g_logCallback{nullptr};

void DefaultDebugSink(const char* text) {
    // The environment is read once, at the first text logged through this sink. Changing
    // ORV_DEBUG_OUTPUT later in the process has no effect.
    static const bool enabled = [] {
        const char* v = std::getenv("ORV_DEBUG_OUTPUT");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    if (enabled) std::fputs(text, stderr);
}
std::atomic<OsWrap_DebugSink> g_debugSink{DefaultDebugSink};

class RealClock : public OsWrap_Clock {
public:
    uint64_t NowMs() override {
        // The steady clock has an arbitrary start but does not jump when the system time is set.
        // Use the values for differences, not as a date.
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    void SleepMs(uint32_t ms) override {
        // Split into whole seconds and nanoseconds, because nanosleep refuses a nanosecond part of
        // a full second or more: 2500 ms gives 2 s and 500000000 ns.
        timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        // nanosleep writes the time left back into ts when a signal interrupts it, so the loop
        // sleeps just the remainder and not the whole time again.
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
};
RealClock g_realClock;
// Not owned: a clock installed here must outlive its use by every thread that sleeps or reads the
// time.
std::atomic<OsWrap_Clock*> g_clock{&g_realClock};

// Win32 error numbers for the errno values the wrapper can meet.
ORV_STATUS ErrnoToStatus(int e) {
    // Also fed with the return codes of pthread calls, which are errno values although errno
    // itself is not set. Several errno values share one status, so the mapping cannot be reversed.
    switch (e) {
        case 0: return 0;
        case ENOENT: return 2;        // file not found
        case ENOTDIR: return 3;       // path not found
        case EMFILE: case ENFILE: return 4;
        case EACCES: case EPERM: case EROFS: return 5;
        case EBADF: return 6;         // invalid handle
        case ENOMEM: return 8;
        case EEXIST: return 80;
        case ENOSPC: return 112;
        case ENAMETOOLONG: return 206;
        case EINVAL: return 87;
        case EBUSY: return 170;
        case EAGAIN: return 170;
        case EISDIR: return 5;
        case ENXIO: case ENODEV: return 21;  // device not ready
        default: return 1117;                // I/O device error
    }
}

// Accepts null, so callers need no separate check for the invalid handle.
bool IsKind(OsWrap_Handle h, OsWrap_Kind k) { return h != nullptr && h->kind == k; }

}  // namespace

// ---- Library state and log ----

ORV_STATUS OsWrap_Init(ORV_LOG_CALLBACK callback) {
    // The callback is stored before the flag, so a thread that sees the library as initialized
    // also sees the callback. A second call simply replaces the callback.
    g_logCallback = callback;
    g_initialized = true;
    return 0;
}

ORV_STATUS OsWrap_Done() {
    // A log call on another thread may have loaded the callback just before this, so one more text
    // can still reach it after the function returns.
    g_logCallback = nullptr;
    g_initialized = false;
    return 0;
}

bool OsWrap_IsInitialized() { return g_initialized.load(); }

// Only the old Windows family set the flag; never on this host.
bool OsWrap_IsWindows9x() { return false; }

// Null restores the default sink, so the stored pointer can be called without a check.
void OsWrap_SetDebugSink(OsWrap_DebugSink sink) { g_debugSink = sink ? sink : DefaultDebugSink; }

// This is the kernel's thread number, not the pthread_t kept in a thread object; the two cannot be
// compared.
uint32_t OsWrap_GetCurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// Consumes args, so the caller must not read from the list afterwards.
void OsWrap_LogV(const char* format, va_list args) {
    char buffer[1024];
    std::memset(buffer, 0, sizeof buffer);
    std::vsnprintf(buffer, sizeof buffer, format, args);  // cuts at 1023 characters
    g_debugSink.load()(buffer);
    // The pointer is loaded once and then tested and called, so OsWrap_Done on another thread
    // cannot turn it null in between. The text lives on this stack frame: a callback that wants to
    // keep it must copy it.
    if (ORV_LOG_CALLBACK cb = g_logCallback.load()) cb(buffer);
}

void OsWrap_Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    OsWrap_LogV(format, args);
    va_end(args);
}

// Sends the prefix as a text of its own. ORV_LOG therefore reaches the sink and the callback in
// two calls, and output of another thread can fall between them.
void OsWrap_LogPrefix() { OsWrap_Log("ERROR(%u): ", OsWrap_GetCurrentThreadId()); }

void OsWrap_LogSourcePrefix(const char* module, int line) {
    OsWrap_Log("ERROR(%u): %s:%d %s() ", OsWrap_GetCurrentThreadId(), module, line, "F()");
}

// ---- Memory ----

void* OsWrap_AllocateMemory(size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

void OsWrap_FreeMemory(void* p) { std::free(p); }

ORV_STATUS OsWrap_ZeroMemory(void* buffer, size_t bytes) {
    // The size test allows a null buffer with 0 bytes, which memset itself does not permit.
    if (bytes != 0) std::memset(buffer, 0, bytes);
    return 0;
}

void OsWrap_CopyMemory(void* destination, const void* source, size_t bytes) {
    // memmove, so source and destination may overlap.
    if (bytes != 0) std::memmove(destination, source, bytes);
}

void OsWrap_FillMemory(void* buffer, size_t bytes, uint8_t value) {
    if (bytes != 0) std::memset(buffer, value, bytes);
}

// ---- Files ----

ORV_STATUS OsWrap_OpenFile(OsWrap_Handle* handle, const char* path, uint32_t creationMode, uint32_t read,
                           uint32_t write) {
    if (handle == nullptr) return 87;
    *handle = OSWRAP_INVALID_HANDLE;
    if (path == nullptr) return 87;
    // The descriptor is not inherited by programs the process starts with exec.
    int flags = O_CLOEXEC;
    if (read == 1 && write == 1) {
        flags |= O_RDWR;
    } else if (write == 1) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    // Creating also truncates, so an existing file loses its content at the open.
    if (creationMode != 1) flags |= O_CREAT | O_TRUNC;
    // Refused before open is called, so a read-only request cannot empty an existing file.
    if (creationMode != 1 && write != 1) return 87;  // creating needs write access
    int fd = ::open(path, flags, 0644);
    if (fd < 0) return ErrnoToStatus(errno);
    struct stat st;
    // POSIX lets a directory be opened for reading, so it has to be sorted out here. It gets 5,
    // the same status as EISDIR from a write open.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return 5;
    }
    // OsWrap_Allocated has a noexcept operator new, so a failed allocation yields null and skips
    // the constructor. That is what makes the null test below work.
    auto* obj = new OsWrap_Object(OsWrap_Kind::File);
    if (obj == nullptr) {
        ::close(fd);
        return 8;
    }
    obj->fd = fd;
    *handle = obj;
    return 0;
}

namespace {
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
bool WideToUtf8(const char16_t* s, std::string& out) {
    try {
        for (size_t i = 0; s[i] != 0; ++i) {
            uint32_t c = s[i];
            // Looking at s[i + 1] stays inside the string: s[i] is not 0, so the next unit is at
            // worst the terminator, which fails the range test.
            if (c >= 0xD800 && c <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
                // Each surrogate carries 10 bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600, which the last branch below writes as F0 9F 98 80.
                c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
                // Skips the low surrogate, which would otherwise be taken as unpaired in the next
                // round.
                ++i;
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                c = 0xFFFD;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (c < 0x800) {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                out += static_cast<char>(0xE0 | (c >> 12));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (c >> 18));
                out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        // std::string throws when memory runs out; caught here, it becomes status 8 like other
        // allocation failures.
        return false;
    }
}
}  // namespace

ORV_STATUS OsWrap_OpenFileW(OsWrap_Handle* handle, const char16_t* path, uint32_t creationMode,
                            uint32_t read, uint32_t write) {
    if (handle == nullptr) return 87;
    *handle = OSWRAP_INVALID_HANDLE;
    if (path == nullptr) return 87;
    std::string utf8;
    if (!WideToUtf8(path, utf8)) return 8;
    return OsWrap_OpenFile(handle, utf8.c_str(), creationMode, read, write);
}

ORV_STATUS OsWrap_OpenFileForRead(OsWrap_Handle* handle, const char* path, uint32_t creationMode) {
    return OsWrap_OpenFile(handle, path, creationMode, 1, 0);
}

ORV_STATUS OsWrap_OpenFileForReadW(OsWrap_Handle* handle, const char16_t* path, uint32_t creationMode) {
    return OsWrap_OpenFileW(handle, path, creationMode, 1, 0);
}

// Frees the object whatever the kind, even when close reports an error, so the handle must not be
// used again after any result. No other thread may still be waiting on an event or semaphore
// passed here.
ORV_STATUS OsWrap_CloseHandle(OsWrap_Handle handle) {
    if (handle == nullptr) return 6;
    ORV_STATUS status = 0;
    switch (handle->kind) {
        case OsWrap_Kind::File:
            if (::close(handle->fd) != 0) status = ErrnoToStatus(errno);
            break;
        case OsWrap_Kind::Thread:
            // A thread that was not joined is detached and keeps running; its resources go when it
            // ends and its exit code is lost. After a join there is nothing left to detach.
            if (handle->joinable) pthread_detach(handle->thread);
            break;
        default:
            break;
    }
    delete handle;
    return status;
}

ORV_STATUS OsWrap_SetFilePointer(OsWrap_Handle handle, uint32_t low, uint32_t* high) {
    if (!IsKind(handle, OsWrap_Kind::File)) return 6;
    // A null high counts as 0. With high 1 and low 0x1000 the position is 0x100001000.
    uint64_t pos = (static_cast<uint64_t>(high ? *high : 0) << 32) | low;
    // off_t is signed, so a position with the top bit set would turn negative in the cast below.
    if (pos > static_cast<uint64_t>(INT64_MAX)) return 131;  // negative seek
    off_t r = ::lseek(handle->fd, static_cast<off_t>(pos), SEEK_SET);
    if (r < 0) return ErrnoToStatus(errno);
    // high is both input and output: it comes back holding the upper half of the new position.
    if (high) *high = static_cast<uint32_t>(static_cast<uint64_t>(r) >> 32);
    return 0;
}

ORV_STATUS OsWrap_GetFileSize(OsWrap_Handle handle, uint32_t unit, uint32_t* high, uint32_t* low,
                              uint64_t* units) {
    if (!IsKind(handle, OsWrap_Kind::File)) return 6;
    // Guards the division below, and applies even when the caller passes no units pointer.
    if (unit == 0) return 87;
    struct stat st;
    if (::fstat(handle->fd, &st) != 0) return ErrnoToStatus(errno);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (high) *high = static_cast<uint32_t>(size >> 32);
    if (low) *low = static_cast<uint32_t>(size);
    // Whole units only, rounded down: 5000 bytes in units of 2048 give 2.
    if (units) *units = size / unit;
    return 0;
}

ORV_STATUS OsWrap_ReadFile(OsWrap_Handle handle, void* buffer, uint32_t bytes) {
    if (!IsKind(handle, OsWrap_Kind::File)) return 6;
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    // read may deliver less than asked without being at the end, so the loop goes on until the
    // buffer is full, the file ends or an error occurs. Bytes read before an error stay in the
    // buffer.
    while (done < bytes) {
        ssize_t r = ::read(handle->fd, p + done, bytes - done);
        if (r < 0) {
            // A signal arrived before any data was transferred; the same read is simply repeated.
            if (errno == EINTR) continue;
            return ErrnoToStatus(errno);
        }
        // End of file. The bytes beyond done are left as the caller had them, and the result is
        // 299.
        if (r == 0) break;
        done += static_cast<uint32_t>(r);
    }
    return done < bytes ? 299 : 0;
}

ORV_STATUS OsWrap_WriteFile(OsWrap_Handle handle, const void* buffer, uint32_t bytes) {
    if (!IsKind(handle, OsWrap_Kind::File)) return 6;
    auto* p = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    // write may take only part of the data, so the rest is offered again from where it stopped.
    // After an error, part of the data may already be in the file.
    while (done < bytes) {
        ssize_t r = ::write(handle->fd, p + done, bytes - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return ErrnoToStatus(errno);
        }
        done += static_cast<uint32_t>(r);
    }
    return 0;
}

// ---- Locks ----

namespace {
struct LockImpl : OsWrap_Allocated {
    // Recursive, so a thread that holds the lock can enter again; it must leave as often as it
    // entered.
    std::recursive_mutex mutex;
};
}  // namespace

ORV_STATUS OsWrap_InitializeLock(OsWrap_Lock* lock) {
    if (lock == nullptr) return 87;
    lock->impl = new LockImpl;
    return lock->impl ? 0 : 8;
}

// Clearing impl makes a second delete harmless and turns later enter and leave calls into no-ops.
// No thread may hold the lock or wait for it at this point.
void OsWrap_DeleteLock(OsWrap_Lock* lock) {
    if (lock == nullptr || lock->impl == nullptr) return;
    delete static_cast<LockImpl*>(lock->impl);
    lock->impl = nullptr;
}

void OsWrap_EnterLock(OsWrap_Lock* lock) {
    // Without impl nothing is locked and nothing is reported, so OsWrap_InitializeLock must have
    // succeeded before the lock protects anything.
    if (lock && lock->impl) static_cast<LockImpl*>(lock->impl)->mutex.lock();
}

void OsWrap_LeaveLock(OsWrap_Lock* lock) {
    if (lock && lock->impl) static_cast<LockImpl*>(lock->impl)->mutex.unlock();
}

// ---- Events, semaphores, threads ----

ORV_STATUS OsWrap_CreateEvent(OsWrap_Handle* handle) {
    if (handle == nullptr) return 87;
    *handle = new OsWrap_Object(OsWrap_Kind::Event);
    return *handle ? 0 : 8;
}

ORV_STATUS OsWrap_SetEvent(OsWrap_Handle handle) {
    if (!IsKind(handle, OsWrap_Kind::Event)) return 6;
    {
        // The flag changes under the mutex, so a waiter cannot test it, find it false and then
        // miss the notification before it sleeps.
        std::lock_guard<std::mutex> g(handle->mutex);
        handle->signalled = true;
    }
    // All waiters are woken, because an event stays set until OsWrap_ResetEvent and so lets each
    // of them through.
    handle->cond.notify_all();
    return 0;
}

ORV_STATUS OsWrap_ResetEvent(OsWrap_Handle handle) {
    if (!IsKind(handle, OsWrap_Kind::Event)) return 6;
    std::lock_guard<std::mutex> g(handle->mutex);
    handle->signalled = false;
    return 0;
}

// Chooses by kind, which is why the semaphore wait can share it. Files and threads get status 6
// without waiting; a thread's end is awaited with OsWrap_JoinThread.
ORV_STATUS OsWrap_WaitEvent(OsWrap_Handle handle) {
    if (handle == nullptr) return 6;
    std::unique_lock<std::mutex> g(handle->mutex);
    if (handle->kind == OsWrap_Kind::Event) {
        // The predicate is tested before sleeping and after each wake-up, so an event already set
        // returns at once and spurious wake-ups do no harm.
        handle->cond.wait(g, [&] { return handle->signalled; });
        return 0;
    }
    if (handle->kind == OsWrap_Kind::Semaphore) {
        handle->cond.wait(g, [&] { return handle->count > 0; });
        // Taken while the mutex is still held, so two waiters cannot both consume the same count.
        handle->count--;
        return 0;
    }
    return 6;
}

ORV_STATUS OsWrap_CreateSemaphore(OsWrap_Handle* handle) {
    if (handle == nullptr) return 87;
    *handle = new OsWrap_Object(OsWrap_Kind::Semaphore);
    return *handle ? 0 : 8;
}

ORV_STATUS OsWrap_SignalSemaphore(OsWrap_Handle handle) {
    if (!IsKind(handle, OsWrap_Kind::Semaphore)) return 6;
    {
        std::lock_guard<std::mutex> g(handle->mutex);
        if (handle->count >= 0x7fffffffu) return 298;  // too many posts
        handle->count++;
    }
    // One post adds one count, so waking a single waiter is enough.
    handle->cond.notify_one();
    return 0;
}

namespace {
// Lives on the heap because OsWrap_CreateThread may return before the new thread has read it. The
// new thread owns it once pthread_create succeeds.
struct ThreadStartBlock : OsWrap_Allocated {
    OsWrap_ThreadStart start;
    void* parameter;
};
void* ThreadTrampoline(void* p) {
    auto* block = static_cast<ThreadStartBlock*>(p);
    OsWrap_ThreadStart start = block->start;
    void* parameter = block->parameter;
    // Freed before the start function runs, so the block does not stay allocated for the life of
    // the thread.
    delete block;
    uint32_t code = start(parameter);
    // The 32-bit code travels in the pointer value itself; OsWrap_JoinThread undoes the cast.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(code));
}
}  // namespace

ORV_STATUS OsWrap_CreateThread(OsWrap_ThreadStart start, void* parameter, OsWrap_Handle* thread) {
    if (thread) *thread = OSWRAP_INVALID_HANDLE;
    if (start == nullptr) return 87;
    auto* block = new ThreadStartBlock;
    if (block == nullptr) return 8;
    block->start = start;
    block->parameter = parameter;
    OsWrap_Object* obj = nullptr;
    // The handle object is allocated before the thread starts, so running out of memory cannot
    // leave a running thread that the caller has no handle for.
    if (thread) {
        obj = new OsWrap_Object(OsWrap_Kind::Thread);
        if (obj == nullptr) {
            delete block;
            return 8;
        }
    }
    pthread_t t;
    int rc = pthread_create(&t, nullptr, ThreadTrampoline, block);
    if (rc != 0) {
        // The trampoline did not run, so the block still belongs to this function. obj may be null
        // here, which delete accepts.
        delete block;
        delete obj;
        return ErrnoToStatus(rc);
    }
    if (obj) {
        // The new thread may already be running by now, so its start function must not count on
        // the caller's handle variable being filled in.
        obj->thread = t;
        obj->joinable = true;
        *thread = obj;
    } else {
        pthread_detach(t);
    }
    return 0;
}

// Can be called again after success: joinable is then false and the stored exit code is returned
// without another pthread_join, which would be undefined. Two threads must not join the same
// handle at once.
ORV_STATUS OsWrap_JoinThread(OsWrap_Handle thread, uint32_t* exitCode) {
    if (!IsKind(thread, OsWrap_Kind::Thread)) return 6;
    if (thread->joinable) {
        void* result = nullptr;
        int rc = pthread_join(thread->thread, &result);
        if (rc != 0) return ErrnoToStatus(rc);
        thread->joinable = false;
        thread->exitCode = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
    }
    if (exitCode) *exitCode = thread->exitCode;
    return 0;
}

// ---- Time ----

void OsWrap_SetClock(OsWrap_Clock* clock) { g_clock = clock ? clock : &g_realClock; }
OsWrap_Clock* OsWrap_GetClock() { return g_clock.load(); }

ORV_STATUS OsWrap_Sleep(uint32_t ms) {
    g_clock.load()->SleepMs(ms);
    return 0;
}

uint64_t OsWrap_NowMs() { return g_clock.load()->NowMs(); }

// ---- Strings ----

const char* OsWrap_FindString(const char* haystack, const char* needle) {
    if (haystack == nullptr || needle == nullptr) return nullptr;
    return std::strstr(haystack, needle);
}

char* OsWrap_CopyString(char* destination, const char* source) { return std::strcpy(destination, source); }

char* OsWrap_CopyStringN(char* destination, const char* source, size_t bound) {
    return std::strncpy(destination, source, bound);
}

// Changes ASCII letters in place and leaves other bytes alone, whatever the locale. Null is
// returned as it came.
char* OsWrap_UpperString(char* text) {
    for (char* p = text; p && *p; ++p) {
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    }
    return text;
}

size_t OsWrap_StringLength(const char* text) { return text ? std::strlen(text) : 0; }

int OsWrap_CompareStrings(const char* a, const char* b) {
    int r = std::strcmp(a, b);
    // strcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

char16_t* OsWrap_CopyWide(char16_t* destination, const char16_t* source) {
    if (destination == nullptr || source == nullptr) return destination;
    size_t i = 0;
    for (; source[i] != 0; ++i) destination[i] = source[i];
    destination[i] = 0;
    return destination;
}

size_t OsWrap_WideLength(const char16_t* text) {
    size_t n = 0;
    while (text && text[n] != 0) ++n;
    return n;
}

namespace {
// Lower-case letters pass as well and are not converted to upper case.
bool IsDChar(unsigned c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == ';' ||
           c == '_';
}
}  // namespace

void OsWrap_WideToDChars(char* destination, const char16_t* source) {
    size_t i = 0;
    for (; source[i] != 0; ++i) {
        unsigned c = source[i];
        // The whole 16-bit unit was tested, so U+0141 becomes '_' although its low byte is 'A'. A
        // surrogate pair becomes two underscores, which keeps the length in units unchanged.
        destination[i] = IsDChar(c) ? static_cast<char>(c & 0xFF) : '_';
    }
    destination[i] = 0;
}

void OsWrap_DCharsToWide(char16_t* destination, const char* source) {
    size_t i = 0;
    for (; source[i] != 0; ++i) {
        unsigned c = static_cast<unsigned char>(source[i]);
        destination[i] = IsDChar(c) ? static_cast<char16_t>(c) : u'_';
    }
    destination[i] = 0;
}

size_t OsWrap_WideToBigEndian(char16_t* destination, const char16_t* source, size_t limit) {
    size_t n = 0;
    while (n < limit && source[n] != 0) {
        uint16_t u = static_cast<uint16_t>(source[n]);
        // Swaps the two bytes: 0x0041 becomes 0x4100.
        destination[n] = static_cast<char16_t>(static_cast<uint16_t>((u >> 8) | (u << 8)));
        ++n;
    }
    destination[n] = 0;
    // source[n] is read only after limit units were copied without meeting the end. With limit 3,
    // "ABCD" stores three units and a 0 and answers 4. The 0 is written before this test, so
    // source and destination must be separate buffers.
    if (n == limit && source[n] != 0) return limit + 1;
    return n;
}
