// The memory-mapped file.
//
// file_open maps a whole file shared and read-write; the other three lock,
// unlock and close the mapping.  Every byte of the mapped length is reserved
// on the disk at each opening, not only what a file lacks: a copy made with
// holes (cp --sparse, rsync -S, tar -S) has its full length but no blocks
// behind the holes, and the first store into one on a full file system would
// raise SIGBUS.  With the reservation a full disk makes file_open fail.  A
// file stored whole already (its blocks cover the length, no hole below
// it) is left as it is.
//
// The final component of the path is never followed when it is a symbolic
// link: a link placed in a data directory would otherwise have the store
// stretch and overwrite whatever file it points to.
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

// Whether [0, len) of the file is all stored already: the file is that
// long, its allocated blocks cover the length, and the file system reports
// no hole below len.  Such a file needs no reservation, and making none
// spares each opening a change of the file's times (a journal write).
bool fully_stored(int fd, uint64_t len) noexcept {
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < len ||
        static_cast<uint64_t>(st.st_blocks) * 512 < len)
        return false;
    const off_t hole = lseek(fd, 0, SEEK_HOLE);
    return hole >= 0 && static_cast<uint64_t>(hole) >= len;
}

// Reserves [0, len) of the file and sets its size to at least len; holes
// inside the file get their blocks, allocated ranges are left as they are.
// posix_fallocate falls back to writing the range out where the file system
// has no native reservation (writing zeros only where none are stored).  0,
// or the error number.
int file_reserve(int fd, uint64_t len) noexcept {
    if (len == 0 || fully_stored(fd, len)) return 0;
    int rc = posix_fallocate(fd, 0, static_cast<off_t>(len));
    if (rc == EINTR) rc = posix_fallocate(fd, 0, static_cast<off_t>(len));
    return rc;
}

// Opens the file read-write without following a link, creating it when it
// is absent.  *created tells whether this call made it.
int open_nofollow(const char *path, bool *created) noexcept {
    *created = false;
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        *created = true;
        return fd;
    }
    // Made by someone else in between: open what is there now.
    if (errno == EEXIST) fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

}  // namespace

extern "C" QEV_API int file_open(file_t *file, const char *path, uint64_t len) noexcept {
    assert(file != nullptr && path != nullptr);
    bool created = false;
    int fd = open_nofollow(path, &created);
    if (fd < 0) {
        QEV_OPEN_FAILED(path, "open file_t");
        file_reset(file);
        return -1;
    }
    // The whole length is reserved, whatever the file already holds: a new
    // file gets its full length, a short one is extended keeping its
    // contents, holes of a full-length one get their blocks.  Nothing is ever
    // shrunk.
    int rc = file_reserve(fd, len);
    if (rc != 0) {
        errno = rc;
        QEV_PERROR("posix_fallocate file_t");
        // Leave a new file empty rather than partly reserved, so that a
        // later opening reserves it again from the start.
        if (created && ftruncate(fd, 0) != 0) { /* nothing more to do */
        }
        close(fd);
        file_reset(file);
        return -1;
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
