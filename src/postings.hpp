// Value index segments: for the logs of a contiguous global range, per
// column, the distinct fingerprints and, per fingerprint, the ascending list
// of the logs that hold it (segment-relative numbers, the range's first log
// is 0).  A count of a value over part of the range is two ranks; the logs
// of a rare value are enumerated instead of scanning the column.
//
// A segment is immutable.  Built in memory its bytes are the file's bytes,
// so a built and a loaded segment answer through the same code; only the
// owner of the bytes differs (heap or read-only mapping).
//
// File (and memory) layout, little-endian, every part 8-byte aligned:
//
//   header, 304 bytes:
//     0   char[8] magic "QEVPOSTS"
//     8   uint32  format version (1)
//     12  uint32  zero
//     16  uint64  hash seed of the fingerprints (QEV_HASH_SEED)
//     24  uint64  page (the sealed blocks page, or the builder's tag)
//     32  uint64  global index of the first log
//     40  uint64  global index one past the last log
//     48  uint64  total size in bytes
//     56  uint64  checksum of the whole file, computed with this field 0
//     64  5 column descriptors of 48 bytes (column 0 address, 1 + k topic k):
//           0  uint64 distinct fingerprints n
//           8  uint32 directory bits b
//           12 uint32 zero
//           16 uint64 offset of the directory: 2^b + 1 uint32
//           24 uint64 offset of the entries: n of 16 bytes
//           32 uint64 offset of the postings area
//           40 uint64 length of the postings area in uint32 words
//   per column, at those offsets: the directory, the entries, the area;
//   each zero-padded to 8 bytes.
//
// Entries are sorted by fingerprint: uint64 fingerprint, uint32 count of
// logs, uint32 reference.  A value with one log keeps it in the reference;
// otherwise the reference is the word offset of its list in the area.
// directory[i] is the index of the first entry whose top b bits are at
// least i (directory[2^b] = n), so a lookup reads one directory word and a
// bucket of a few entries.
//
// A list of count postings is count ascending uint32.
//
// Threads.  Every member is const and the bytes never change: any number of
// threads may read a segment at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qev {

constexpr uint32_t kColumns = 5;  // 0 address, 1 + k topic position k

// Where a build reads fingerprints: the columns of data page d (null when the
// page is missing: the build then fails).
struct ColumnSource {
    const void *ctx;
    const uint64_t *(*addresses)(const void *ctx, uint64_t dpage);
    const uint64_t *(*topics)(const void *ctx, uint64_t dpage);
};

// One value's postings in a segment (cheap handle, valid while the segment
// lives).
struct PostingList {
    const uint32_t *words = nullptr;  // the list in the area; null when n <= 1
    uint64_t n = 0;                   // postings
    uint32_t one = 0;                 // the posting when n == 1
    uint64_t size() const noexcept { return n; }
};

class Segment {
public:
    Segment(const Segment &) = delete;
    Segment &operator=(const Segment &) = delete;
    ~Segment();

    // Postings of global logs [first, end), numbered first..end-1 -> 0..end-first-1
    // (end - first < 2^32).  `page` is recorded in the header.  Null on
    // failure (allocation, missing data page, range too large); never throws.
    static std::unique_ptr<Segment> build(const ColumnSource &src, uint64_t first, uint64_t end,
                                          uint64_t page) noexcept;
    // Durable write: path.tmp, fsync, rename, fsync of directory `dir`.
    // False with one ERR line naming the cause.
    bool write(const char *path, const char *dir) const noexcept;
    // Maps `path` read-only and validates it against what the caller knows.
    // Null when absent (errno ENOENT, *why empty) or invalid (*why = a short
    // reason for the caller's one ERR line).
    static std::unique_ptr<Segment> load(const char *path, uint64_t page, uint64_t first, uint64_t end,
                                         std::string *why) noexcept;
    // Validates bytes as load does; a damaged input never makes it read out
    // of bounds.  The reason in *why when invalid.
    static bool valid(const uint8_t *bytes, uint64_t len, uint64_t page, uint64_t first, uint64_t end,
                      const char **why) noexcept;

    // The postings of fingerprint fp of the column; false when no log of the
    // segment holds it.
    bool find(uint32_t column, uint64_t fp, PostingList *out) const noexcept;
    // The number of postings below rel.
    uint64_t rank(const PostingList &l, uint64_t rel) const noexcept;
    // f(rel) for the postings of rank [r0, r1), ascending.
    template <class F>
    void each(const PostingList &l, uint64_t r0, uint64_t r1, F &&f) const;

    uint64_t first() const noexcept { return first_; }
    uint64_t end() const noexcept { return end_; }
    uint64_t page() const noexcept { return page_; }
    uint64_t bytes() const noexcept { return len_; }  // size of the serialized form
    uint64_t distinct(uint32_t column) const noexcept { return column < kColumns ? col_[column].n : 0; }
    const uint8_t *data() const noexcept { return base_; }  // the serialized form

private:
    struct Column {
        uint64_t n = 0;
        uint32_t bits = 0;
        const uint32_t *dir = nullptr;
        const uint8_t *entries = nullptr;
        const uint32_t *area = nullptr;
    };
    Segment() noexcept = default;
    void attach(const uint8_t *bytes, uint64_t len) noexcept;  // reads a valid header

    const uint8_t *base_ = nullptr;
    uint64_t len_ = 0;
    bool mapped_ = false;  // munmap, else delete[] as uint64_t
    uint64_t first_ = 0, end_ = 0, page_ = 0;
    Column col_[kColumns];
};

template <class F>
void Segment::each(const PostingList &l, uint64_t r0, uint64_t r1, F &&f) const {
    if (r1 > l.n) r1 = l.n;
    if (r0 >= r1) return;
    if (l.n == 1) {
        f(static_cast<uint64_t>(l.one));
        return;
    }
    for (uint64_t i = r0; i < r1; i++) f(static_cast<uint64_t>(l.words[i]));
}

}  // namespace qev
