// The memory-mapped file.
//
// file_open maps a whole file shared and read-write; the other three lock,
// unlock and close the mapping.  Space for a file's length is reserved on the
// disk when the file is created or extended, so that a full file system makes
// file_open fail instead of raising SIGBUS on a later store through the map.
#include <cassert>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "err.hpp"
#include "logsvandrel.h"

namespace {

void file_reset(file_t *file) noexcept {
    file->fd = -1;
    file->locked = 0;
    file->len = 0;
    file->addr = nullptr;
}

// Reserves [from, len) of the file and sets its size to at least len.
// posix_fallocate falls back to writing the range out where the file system
// has no native reservation.  0, or the error number.
int file_reserve(int fd, uint64_t from, uint64_t len) noexcept {
    if (len <= from) return 0;
    int rc = posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(len - from));
    if (rc == EINTR) rc = posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(len - from));
    return rc;
}

}  // namespace

extern "C" QEV_API int file_open(file_t *file, const char *path, uint64_t len) noexcept {
    assert(file != nullptr && path != nullptr);
    bool existed = access(path, F_OK) == 0;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        QEV_PERROR("open file_t");
        file_reset(file);
        return -1;
    }
    // A new file gets its full length; an existing one shorter than asked for
    // (a damaged directory, or a file created and then not sized) is extended
    // keeping its contents.  Nothing is ever shrunk.
    uint64_t have = 0;
    if (existed) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            QEV_PERROR("fstat file_t");
            close(fd);
            file_reset(file);
            return -1;
        }
        have = static_cast<uint64_t>(st.st_size);
    }
    if (have < len) {
        int rc = file_reserve(fd, have, len);
        if (rc != 0) {
            errno = rc;
            QEV_PERROR("ftruncate file_t");
            // Leave a new file empty rather than partly reserved, so that a
            // later opening reserves it again from the start.
            if (!existed && ftruncate(fd, 0) != 0) { /* nothing more to do */
            }
            close(fd);
            file_reset(file);
            return -1;
        }
    }
    file->fd = fd;
    file->len = len;
    file->locked = 0;
    void *addr = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        QEV_PERROR("mmap file_t");
        close(fd);
        file_reset(file);
        return -1;
    }
    file->addr = addr;
    return 0;
}

extern "C" QEV_API int file_lock(file_t *file) noexcept {
    assert(file != nullptr);
    if (file->locked) return 0;
    file->locked = 1;
    return mlock(file->addr, file->len) == 0 ? 0 : -1;
}

extern "C" QEV_API int file_unlock(file_t *file) noexcept {
    assert(file != nullptr);
    if (!file->locked) return 0;
    return munlock(file->addr, file->len) == 0 ? 0 : -1;
}

extern "C" QEV_API int file_close(file_t *file) noexcept {
    assert(file != nullptr);
    if (file->addr != nullptr) munmap(file->addr, file->len);
    return close(file->fd);
}
