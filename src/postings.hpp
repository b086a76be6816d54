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
//   header, 352 bytes:
//     0   char[8] magic "QEVPOSTS"
//     8   uint32  format version (3)
//     12  uint32  zero
//     16  uint64  hash seed of the fingerprints (QEV_HASH_SEED)
//     24  uint64  page (the sealed blocks page, or the builder's tag)
//     32  uint64  global index of the first log
//     40  uint64  global index one past the last log
//     48  uint64  total size in bytes
//     56  uint64  checksum of the header (this field read as 0) and of the
//                 chunk table
//     64  5 column descriptors of 48 bytes (column 0 address, 1 + k topic k):
//           0  uint64 distinct fingerprints n
//           8  uint32 directory bits b (at most 30)
//           12 uint32 payload bits p (1 to 40)
//           16 uint64 offset of the directory: 2^b + 1 uint32
//           24 uint64 offset of the entries: n records of 65 - b + p bits
//           32 uint64 offset of the postings area
//           40 uint64 length of the postings area in bytes, a
//     304 uint64  offset T of the chunk table (the end of the columns' parts)
//     312 uint32  chunk bits s (12 to 30; built with 12): the parts [352, T) are checksummed in
//                 chunks of 2^s bytes, the last one shorter
//     316 uint32  zero
//     320 uint64  binding: a digest of samples of the data the segment was
//                 built from (0: none; see value_index.cpp)
//     328 uint64  binding: a digest of all that data (0: none)
//     336 uint64  binding: a digest of samples of a sealed page's block
//                 records alone (0: none)
//     344 uint64  checksum of the header alone (this field and the one at 56
//                 read as 0; 0 in files made before it)
//   per column, at those offsets and in this order: the directory padded to
//   8 bytes, the entries and the area, each padded to 8 bytes and followed
//   by 16 zero bytes (decoders read whole 8-byte words);
//   at T the chunk table, one uint64 checksum per chunk; it ends the file.
//
// Checks.  Loading reads the header and checks it against its own
// checksum, and the layout of the parts against the file's size: a cost
// that does not grow with the file (a file without the header's own
// checksum: the header and the chunk table against the checksum at 56, 1/512
// of the file).  A damaged chunk table makes the chunks it describes fail
// their checks; verify_chunks() and valid() check it whole against the
// checksum at 56.  The parts themselves are
// checked a chunk at a time when a lookup first reads them (the chunk's
// checksum, once per chunk and process), and every lookup bounds what it
// reads by the part it reads, whatever the bytes say, so that no file can
// make it read outside the mapping or hand out a log outside the range.
// A lookup that meets a chunk whose checksum differs, or a structure no
// build makes, marks the segment damaged (damaged()): what it answered
// since is not to be used.  verify_chunks() checks every chunk; valid()
// checks the whole structure too (qev verify, the fuzz target).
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

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace qev {

constexpr uint32_t kColumns = 5;  // 0 address, 1 + k topic position k
constexpr unsigned kMaxMergeRanges = 64;

// Where a build reads fingerprints: the columns of data page d (null when the
// page is missing: the build then fails).
struct ColumnSource {
    const void *ctx;
    const uint64_t *(*addresses)(const void *ctx, uint64_t dpage);
    const uint64_t *(*topics)(const void *ctx, uint64_t dpage);
    // Optional: true once the build is to be given up (it then fails soon,
    // within a few milliseconds of work).
    bool (*stopped)(const void *ctx) = nullptr;
    // Threads the build may use for its sort (the caller's among them), or
    // a merge for its columns' value ranges.
    unsigned threads = 1;
    // The value ranges a merge splits each column into (rounded up to a
    // power of two, at most kMaxMergeRanges); 0: chosen from the threads
    // and the logs.
    unsigned merge_ranges = 0;

    bool cut() const noexcept { return stopped != nullptr && stopped(ctx); }
};

// The checksum of index files: four MurmurHash64A lanes over the 8-byte
// words of [p, p + len) (len a multiple of 8), from `seed`.
uint64_t words_sum(const void *p, uint64_t len, uint64_t seed) noexcept;

// Postings per block of a long list.
constexpr uint64_t kPostingBlock = 128;

// One value's postings in a segment (cheap handle, valid while the segment
// lives).
struct PostingList {
    const uint8_t *p = nullptr;  // the list after its count; null when n <= 1
    uint64_t n = 0;              // postings
    uint32_t one = 0;            // the posting when n == 1
    uint64_t lim = 0;            // bytes of the area from p on: every read of the list stays below
    uint64_t size() const noexcept { return n; }
};

// What ties a segment to the data it was built from (value_index.cpp makes
// both); 0 for none.
struct Binding {
    uint64_t sample = 0;   // checked at every load of a file without `records`
    uint64_t digest = 0;   // checked by qev verify
    uint64_t records = 0;  // a sealed page's: checked at every load instead of `sample`
};

// Bytes of a segment's header; the checked chunks follow it.
inline constexpr uint64_t kSegmentHeaderBytes = 352;

class Segment;

// A part of a merge: the postings seg holds of global logs [lo, hi).
struct MergePart {
    const Segment *seg;
    uint64_t lo, hi;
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
    // Records the binding in the header of a built segment (before write).
    void bind(const Binding &b) noexcept;
    Binding binding() const noexcept;
    // About the most memory build_file holds at once for that many logs.
    static uint64_t build_bytes(uint64_t logs) noexcept;
    // build(), bind(binding) and write(path, dir) in one, a column at a
    // time: the segment's bytes are never all in memory.  0; -1 after one
    // ERR line when a file operation failed; -2 (no line) when the build did
    // (memory, a missing data page, a stop).  No file is left on failure.
    static int build_file(const ColumnSource &src, uint64_t first, uint64_t end, uint64_t page, const Binding &binding,
                          const char *path, const char *dir) noexcept;
    // build() into a file of directory `dir` that no name reaches (gone
    // once the segment is), mapped read-only: a part of a merge whose bytes
    // stay out of the process's memory.  Null on failure, after one ERR line
    // when a file operation failed.
    static std::unique_ptr<Segment> build_temp(const ColumnSource &src, uint64_t first, uint64_t end,
                                               const char *dir) noexcept;
    // The segment of logs [first, end) made of the postings of parts (in
    // ascending order, each [lo, hi) inside its segment's range, together
    // [first, end) without gap or overlap), written as build_file writes one
    // and byte for byte the file build_file makes of the same logs.  It
    // reads the parts twice (once to size each column, once to write it),
    // each column split into ranges of values merged on up to stop.threads
    // threads, and holds about a MiB a thread whatever the logs
    // (merge_bytes).  0; -1 after one ERR
    // line when a file operation failed; -2 (no line) when a part is damaged
    // or does not add up, memory ran out, or stop->cut() asked to stop.
    static int merge_file(const MergePart *parts, size_t n, uint64_t first, uint64_t end, uint64_t page,
                          const Binding &binding, const char *path, const char *dir, const ColumnSource &stop) noexcept;
    static uint64_t merge_bytes(unsigned threads) noexcept;
    // Durable write: path.tmp, fsync, rename, fsync of directory `dir`.
    // False with one ERR line naming the cause.
    bool write(const char *path, const char *dir) const noexcept;
    // Maps `path` read-only (it needs no write access) and checks its header,
    // chunk table and layout against what the caller knows; the parts are
    // checked as lookups first read them (see the top).  Null when absent
    // (errno ENOENT, *why empty) or refused (*why = a short reason for the
    // caller's one ERR line).
    static std::unique_ptr<Segment> load(const char *path, uint64_t page, uint64_t first, uint64_t end,
                                         std::string *why) noexcept;
    // Checks bytes whole: what load checks, every chunk's checksum, the
    // sorted dictionary, and every list decoded (ascending, inside the range,
    // counts adding up to the logs).  A damaged input never makes it read out
    // of bounds.
    static bool valid(const uint8_t *bytes, uint64_t len, uint64_t page, uint64_t first, uint64_t end,
                      const char **why) noexcept;
    // Checks bytes as load does and maps them as a segment over caller-owned
    // memory that outlives it (lookups check chunks as a loaded file's do);
    // null with *why when refused.
    static std::unique_ptr<Segment> view(const uint8_t *bytes, uint64_t len, uint64_t page, uint64_t first,
                                         uint64_t end, const char **why) noexcept;

    // Validates bytes as valid() does and copies them into a new segment;
    // null with *why when invalid, or when memory runs out ("no memory").
    static std::unique_ptr<Segment> copy(const uint8_t *bytes, uint64_t len, uint64_t page, uint64_t first,
                                         uint64_t end, const char **why) noexcept;
    // Rewrites the size, the chunk table and the header's checksum of bytes
    // whose header names a chunk table that fits (tests and the fuzz target
    // make damage behind matching checksums with it).
    static void reseal(uint8_t *bytes, uint64_t len) noexcept;

    // Checks every chunk not checked yet, stopping early once *stop is set.
    // False once the segment is damaged.
    bool verify_chunks(const std::atomic<bool> *stop = nullptr) const noexcept;
    // Whether every chunk has been checked (or the bytes are the builder's).
    bool checked() const noexcept { return checked_ == nullptr || all_checked_.load(std::memory_order_relaxed); }
    // Whether a lookup (or verify_chunks) met damage, and a short reason.
    bool damaged() const noexcept { return damage_.load(std::memory_order_acquire) != nullptr; }
    const char *damage() const noexcept {
        const char *d = damage_.load(std::memory_order_acquire);
        return d != nullptr ? d : "";
    }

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
    bool mapped() const noexcept { return mapped_; }
    uint64_t distinct(uint32_t column) const noexcept { return column < kColumns ? col_[column].n : 0; }
    const uint8_t *data() const noexcept { return base_; }  // the serialized form
    // Bytes of the column's directory, entries and area (slack included).
    uint64_t column_bytes(uint32_t column) const noexcept;

    // Decodes block b of a list of more than one posting into out (at most
    // kPostingBlock values); the number of its postings.
    uint64_t decode(const PostingList &l, uint64_t b, uint32_t *out) const noexcept;

private:
    friend class Merger;
    struct Column {
        uint64_t n = 0;
        uint64_t dir_off = 0, ent_off = 0, area_off = 0;  // byte offsets in the segment
        uint64_t area_len = 0;                            // a
        uint32_t bits = 0;                                // directory bits b
        uint32_t rem = 64;                                // fingerprint bits in a record, 64 - b
        uint32_t payload = 1;                             // payload bits p
        uint32_t width = 66;                              // record bits, 65 - b + p
        const uint32_t *dir = nullptr;
        const uint8_t *entries = nullptr;
        const uint8_t *area = nullptr;
        uint64_t span = 0;  // bytes from the directory to the area's end
    };
    Segment() noexcept = default;
    void attach(const uint8_t *bytes, uint64_t len) noexcept;  // reads a checked header
    bool lazy() noexcept;                                      // chunks checked on first read; false: no memory
    void list_at(const Column &c, uint64_t i, PostingList *out) const noexcept;
    // Checks the chunks of bytes [at, at + n) of the segment not checked yet;
    // nothing once every chunk has been (the bytes never change).
    // Inline for bytes within one chunk already found good, the common case.
    void touch(uint64_t at, uint64_t n) const noexcept {
        if (checked_ == nullptr || all_checked_.load(std::memory_order_relaxed)) return;
        if (n != 0 && at >= kSegmentHeaderBytes && at < table_ && n <= table_ - at) {
            const uint64_t k = (at - kSegmentHeaderBytes) >> shift_;
            if (k == (at + n - 1 - kSegmentHeaderBytes) >> shift_ && k < chunks_ &&
                state(k).load(std::memory_order_relaxed) == 1)
                return;
        }
        touch_slow(at, n);
    }
    void touch_slow(uint64_t at, uint64_t n) const noexcept;
    bool check_chunk(uint64_t k) const noexcept;
    void fail(const char *why) const noexcept;

    const uint8_t *base_ = nullptr;
    uint64_t len_ = 0;
    bool mapped_ = false;  // munmap, else free (unless borrowed)
    bool anon_ = false;    // built: pages of its own, munmap too
    bool borrowed_ = false;
    uint64_t logs_ = 0;
    // Chunk checks: null when every chunk is known good (built or copied
    // whole); else 0 unchecked, 1 good, 2 damaged per chunk.  Relaxed bytes:
    // a check only ever moves 0 to 1 or 2, and repeating one is harmless.
    struct Free {
        void operator()(uint8_t *p) const noexcept { std::free(p); }
    };
    std::unique_ptr<uint8_t[], Free> checked_;
    std::atomic_ref<uint8_t> state(uint64_t k) const noexcept { return std::atomic_ref<uint8_t>(checked_[k]); }
    uint64_t chunks_ = 0, table_ = 0;  // chunk count; offset of the table
    uint32_t shift_ = 15;
    mutable std::atomic<const char *> damage_{nullptr};
    mutable std::atomic<bool> all_checked_{false};  // set once verify_chunks went through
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
        if (got == 0) return;  // damaged
        const uint64_t s = r0 > base ? r0 - base : 0;
        const uint64_t e = r1 - base < got ? r1 - base : got;
        for (uint64_t i = s; i < e; i++) f(static_cast<uint64_t>(buf[i]));
    }
}

}  // namespace qev
