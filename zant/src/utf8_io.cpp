/*
 * Wraps the POSIX file calls for the rest of the program, adding a check of the name on opening
 * and complete reads.
 */
#include "utf8_io.h"

#include <cerrno>
#include <fcntl.h>
#include <base/conv.h>
#include <unistd.h>

int Utf8Open(const char* path, int flags, int mode) {
    // The system takes UTF-8 names as they are; what the conversions refuse is refused here too.
    if (!path || kitconv::utf8ToUtf16(nullptr, path, 0) < 0) {
        errno = EINVAL;
        return -1;
    }
    // The mode counts only when a file is created, and O_CLOEXEC keeps the descriptor from
    // programs started later.
    return ::open(path, flags | O_CLOEXEC, (flags & O_CREAT) ? mode : 0);
}

int64_t Utf8LSeek64(int fd, int64_t offset, int origin) { return ::lseek(fd, offset, origin); }

// Short reads are continued: 60 bytes and then the end of the file answer 60 for a count of 100.
long Utf8Read(int fd, void* buffer, unsigned count) {
    unsigned got = 0;
    while (got < count) {
        ssize_t n = ::read(fd, static_cast<char*>(buffer) + got, count - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<unsigned>(n);
    }
    return static_cast<long>(got);
}

int Utf8FStat64(int fd, struct stat* st) { return ::fstat(fd, st); }
