// Files by UTF-8 names: the C run-time calls of the wizard, over the shared path conversions.
#pragma once
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

// open(2) of a UTF-8 path; -1 with errno EINVAL for a name that is no valid UTF-8.
int Utf8Open(const char* path, int flags, int mode = 0);
int64_t Utf8LSeek64(int fd, int64_t offset, int origin);
// Reads until count bytes are read, the end of the file, or an error; -1 on error.
long Utf8Read(int fd, void* buffer, unsigned count);
int Utf8FStat64(int fd, struct stat* st);
