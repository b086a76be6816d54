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
//     8   uint32  format version (2)
//     12  uint32  zero
//     16  uint64  hash seed of the fingerprints (QEV_HASH_SEED)
//     24  uint64  page (the sealed blocks page, or the builder's tag)
//     32  uint64  global index of the first log
//     40  uint64  global index one past the last log
//     48  uint64  total size in bytes
//     56  uint64  checksum of the whole file, computed with this field 0
//     64  5 column descriptors of 48 bytes (column 0 address, 1 + k topic k):
//           0  uint64 distinct fingerprints n
//           8  uint32 directory bits b (at most 30)
//           12 uint32 payload bits p (1 to 40)
//           16 uint64 offset of the directory: 2^b + 1 uint32
//           24 uint64 offset of the entries: n records of 65 - b + p bits
//           32 uint64 offset of the postings area
//           40 uint64 length of the postings area in bytes, a
//   per column, at those offsets and in this order: the directory padded to
//   8 bytes, the entries and the area, each padded to 8 bytes and followed
//   by 16 zero bytes (decoders read whole 8-byte words).
//
// Bit fields are packed from the lowest bit of byte 0 up.
//
// Entries are the column's fingerprints in ascending order, record i at bit
// i * (65 - b + p): the fingerprint's low 64 - b bits (the top b bits are
// the bucket), one flag bit, and a p-bit payload: with the flag 0 the only
// log of the value, with the flag 1 the byte offset of its list in the area.
// directory[i] is the index of the first entry whose top b bits are at least
// i (directory[2^b] = n); b is chosen for 4 to 8 entries per bucket, so a
// lookup reads one directory word and one or two cache lines of entries.
//
// A list (a value with c >= 2 logs, ascending segment-relative numbers
// v[0] < v[1] < ...) is a LEB128 count c, then, with q = the bits of
// end - first - 1 (at least 1):
//   c <= 128: a bit field of 6 bits width w, q bits v[0], and c - 1 fields
//     of w bits v[i] - v[i - 1] - 1;
//   c > 128, in kPostingBlock = 128 postings per block, nb = ceil(c / 128)
//     blocks, from the next 4-byte boundary: nb uint32 first values, nb
//     uint32 word offsets of the blocks' data (from the data start), nb bytes
//     of widths padded to 4 bytes, then per block at its offset the
//     (postings - 1) fields of w bits v[i] - v[i - 1] - 1 of the block.
// A rank is a binary search over the first values and one block decode.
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
    // Optional: true once the build is to be given up (it then fails soon,
    // within a few milliseconds of work).
    bool (*stopped)(const void *ctx) = nullptr;

    bool cut() const noexcept { return stopped != nullptr && stopped(ctx); }
};

// Postings per block of a long list.
constexpr uint64_t kPostingBlock = 128;

// One value's postings in a segment (cheap handle, valid while the segment
// lives).
struct PostingList {
    const uint8_t *p = nullptr;  // the list after its count; null when n <= 1
    uint64_t n = 0;              // postings
    uint32_t one = 0;            // the posting when n == 1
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
    // Validates bytes as load does: magic, version, hash seed, page and
    // range, sizes and offsets, checksum, sorted dictionary, and every list
    // decoded (ascending, inside the range, counts adding up to the logs).
    // A damaged input never makes it read out of bounds.
    static bool valid(const uint8_t *bytes, uint64_t len, uint64_t page, uint64_t first, uint64_t end,
                      const char **why) noexcept;

    // Validates bytes as load does and copies them into a new segment; null
    // with *why when invalid, or when memory runs out ("no memory").
    static std::unique_ptr<Segment> copy(const uint8_t *bytes, uint64_t len, uint64_t page, uint64_t first,
                                         uint64_t end, const char **why) noexcept;
    // The checksum of bytes as the header keeps it (its own field read as 0).
    static uint64_t checksum(const uint8_t *bytes, uint64_t len) noexcept;

    // The postings of fingerprint fp of the column; false when no log of the
    // segment holds it.
    bool find(uint32_t column, uint64_t fp, PostingList *out) const noexcept;
    // The number of postings below rel.
    uint64_t rank(const PostingList &l, uint64_t rel) const noexcept;
    // f(rel) for the postings of rank [r0, r1), ascending.
    template <class F>
    void each(const PostingList &l, uint64_t r0, uint64_t r1, F &&f) const;
    // The column's value number i (0 to distinct - 1) in ascending order of
    // fingerprints; false when there is none.
    bool value(uint32_t column, uint64_t i, uint64_t *fp, PostingList *out) const noexcept;

    uint64_t first() const noexcept { return first_; }
    uint64_t end() const noexcept { return end_; }
    uint64_t page() const noexcept { return page_; }
    uint64_t bytes() const noexcept { return len_; }  // size of the serialized form
    uint64_t distinct(uint32_t column) const noexcept { return column < kColumns ? col_[column].n : 0; }
    const uint8_t *data() const noexcept { return base_; }  // the serialized form
    // Bytes of the column's directory, entries and area (slack included).
    uint64_t column_bytes(uint32_t column) const noexcept;

    // Decodes block b of a list of more than one posting into out (at most
    // kPostingBlock values); the number of its postings.
    uint64_t decode(const PostingList &l, uint64_t b, uint32_t *out) const noexcept;

private:
    struct Column {
        uint64_t n = 0;
        uint32_t bits = 0;     // directory bits b
        uint32_t rem = 64;     // fingerprint bits in a record, 64 - b
        uint32_t payload = 1;  // payload bits p
        uint32_t width = 66;   // record bits, 65 - b + p
        const uint32_t *dir = nullptr;
        const uint8_t *entries = nullptr;
        const uint8_t *area = nullptr;
        uint64_t span = 0;  // bytes from the directory to the area's end
    };
    Segment() noexcept = default;
    void attach(const uint8_t *bytes, uint64_t len) noexcept;  // reads a valid header
    void list_at(const Column &c, uint64_t i, PostingList *out) const noexcept;

    const uint8_t *base_ = nullptr;
    uint64_t len_ = 0;
    bool mapped_ = false;  // munmap, else free
    uint64_t first_ = 0, end_ = 0, page_ = 0;
    uint32_t q_ = 1;  // bits of a first posting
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
    uint32_t buf[kPostingBlock];
    for (uint64_t b = r0 / kPostingBlock; b * kPostingBlock < r1; b++) {
        const uint64_t base = b * kPostingBlock;
        const uint64_t got = decode(l, b, buf);
        const uint64_t s = r0 > base ? r0 - base : 0;
        const uint64_t e = r1 - base < got ? r1 - base : got;
        for (uint64_t i = s; i < e; i++) f(static_cast<uint64_t>(buf[i]));
    }
}

}  // namespace qev
