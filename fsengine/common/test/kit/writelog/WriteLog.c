// A preload library that logs the writes a peer program makes to one image file, so that a power-cut
// campaign can replay them like the engine's own (vexlkit::Campaign::RunPeer). Set in the program's
// environment:
//   LD_PRELOAD=<this library>  VEXLKIT_WRITELOG=<log file>  VEXLKIT_WRITELOG_IMAGE=<image file>
// Each write, pwrite or pwritev to a descriptor of the image (same device and inode) appends a record
// "W" <offset u64> <length u64> <bytes> to the log, in the order the calls return; fsync and fdatasync
// of the image append "F". Numbers are little-endian (this host's order; the log never leaves it).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int logFd = -2;  // -2: not opened yet, -1: logging off
static dev_t imageDev;
static ino_t imageIno;

static ssize_t (*realWrite)(int, const void*, size_t);
static ssize_t (*realPwrite)(int, const void*, size_t, off_t);
static ssize_t (*realPwritev)(int, const struct iovec*, int, off_t);
static int (*realFsync)(int);
static int (*realFdatasync)(int);

static void Setup(void) {
    if (logFd != -2) return;
    realWrite = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    realPwrite = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
    realPwritev = (ssize_t(*)(int, const struct iovec*, int, off_t))dlsym(RTLD_NEXT, "pwritev64");
    realFsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    realFdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    logFd = -1;
    const char* log = getenv("VEXLKIT_WRITELOG");
    const char* image = getenv("VEXLKIT_WRITELOG_IMAGE");
    struct stat st;
    if (log == NULL || image == NULL || stat(image, &st) != 0) return;
    imageDev = st.st_dev;
    imageIno = st.st_ino;
    logFd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

static int IsImage(int fd) {
    struct stat st;
    return logFd >= 0 && fd != logFd && fstat(fd, &st) == 0 && st.st_dev == imageDev && st.st_ino == imageIno;
}

static void Put(const void* p, size_t n) {
    const char* c = (const char*)p;
    while (n > 0) {
        const ssize_t w = realWrite(logFd, c, n);
        if (w <= 0) return;
        c += w;
        n -= (size_t)w;
    }
}

static void Record(uint64_t offset, const struct iovec* parts, int count, size_t done) {
    uint64_t length = done;
    Put("W", 1);
    Put(&offset, 8);
    Put(&length, 8);
    for (int i = 0; i < count && done > 0; ++i) {
        const size_t n = parts[i].iov_len < done ? parts[i].iov_len : done;
        Put(parts[i].iov_base, n);
        done -= n;
    }
}

ssize_t write(int fd, const void* buffer, size_t n) {
    pthread_mutex_lock(&lock);
    Setup();
    if (!IsImage(fd)) {
        pthread_mutex_unlock(&lock);
        return realWrite(fd, buffer, n);
    }
    const off_t at = lseek(fd, 0, SEEK_CUR);
    const ssize_t done = realWrite(fd, buffer, n);
    if (done > 0 && at >= 0) {
        struct iovec part = {(void*)buffer, (size_t)done};
        Record((uint64_t)at, &part, 1, (size_t)done);
    }
    pthread_mutex_unlock(&lock);
    return done;
}

ssize_t pwrite64(int fd, const void* buffer, size_t n, off_t at) {
    pthread_mutex_lock(&lock);
    Setup();
    const ssize_t done = realPwrite(fd, buffer, n, at);
    if (done > 0 && IsImage(fd)) {
        struct iovec part = {(void*)buffer, (size_t)done};
        Record((uint64_t)at, &part, 1, (size_t)done);
    }
    pthread_mutex_unlock(&lock);
    return done;
}

ssize_t pwrite(int fd, const void* buffer, size_t n, off_t at) { return pwrite64(fd, buffer, n, at); }

ssize_t pwritev64(int fd, const struct iovec* parts, int count, off_t at) {
    pthread_mutex_lock(&lock);
    Setup();
    const ssize_t done = realPwritev(fd, parts, count, at);
    if (done > 0 && IsImage(fd)) Record((uint64_t)at, parts, count, (size_t)done);
    pthread_mutex_unlock(&lock);
    return done;
}

ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t at) { return pwritev64(fd, parts, count, at); }

static int Synced(int fd, int result) {
    if (result == 0 && IsImage(fd)) Put("F", 1);
    return result;
}

int fsync(int fd) {
    pthread_mutex_lock(&lock);
    Setup();
    const int r = Synced(fd, realFsync(fd));
    pthread_mutex_unlock(&lock);
    return r;
}

int fdatasync(int fd) {
    pthread_mutex_lock(&lock);
    Setup();
    const int r = Synced(fd, realFdatasync(fd));
    pthread_mutex_unlock(&lock);
    return r;
}
