// One log object of an eth_getLogs answer, as a streaming JSON reader meets
// it: its members' names and values go in as they come, and at the object's
// end the rules of a log decide, in a fixed order, between a log record and
// the one line that refuses it.
//
// The fetcher's answer reader (answer.cpp) and the reader of `qev import`
// both read their log objects here, so that a log one of them refuses the
// other refuses with the same line.  Nothing here parses JSON, writes a
// diagnostic line or keeps state outside the object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logsvandrel.h"

namespace qev {

// The kind of a JSON value, as far as the rules look at it.
enum class JsonKind : uint8_t { kObject, kArray, kString, kNumber, kTrue, kOther };

class LogObject {
public:
    // Bytes of a field's text that are kept and shown in a refusal; a
    // reader passes at least one more, so that a longer text shows.
    static constexpr size_t kFieldMax = 80;
    // Bytes of a refusal's line, with its line end.
    static constexpr size_t kLineMax = 512;

    // A new object begins.
    void begin() noexcept;
    // A member name of the object.  True when its value is one of a log's
    // fields named for the first time; the next value() is then that
    // member's.  A field named again makes end() refuse the object.
    bool member(const char *name, size_t len) noexcept;
    // Whether the value of the member just named is read as text: a reader
    // then passes a string's first kFieldMax + 1 bytes at least.
    bool wants_text() const noexcept { return pending_ != Field::kNone; }
    // The value of the member just named (a string with its text).  True
    // when it opens the "topics" array, whose elements go to topic().
    bool value(JsonKind kind, const char *text = nullptr, size_t len = 0) noexcept;
    // An element of the "topics" array.
    void topic(JsonKind kind, const char *text = nullptr, size_t len = 0) noexcept;
    // The object's end: the log, when its block lies within [from, to] and
    // every field is right (QEV_OK); else QEV_ERR_NODE and line().
    qev_status_t end(uint64_t from, uint64_t to) noexcept;

    // What end() read.
    const qev_log_t &log() const noexcept { return log_; }
    bool has_index() const noexcept { return index_seen_; }
    uint64_t index() const noexcept { return index_; }
    bool removed() const noexcept { return removed_; }  // "removed": true
    // "blockTimestamp", when given once as a hex quantity (a node that sends
    // none, or a text of another form, leaves the block's timestamp to its
    // header: nothing is refused for it).
    bool has_time() const noexcept { return time_ok_ && !time_repeated_; }
    uint64_t time() const noexcept { return time_; }
    // Why end() refused the object: one line, ending in "\n".
    const char *line() const noexcept { return line_; }

    // The line of an answer that holds log index `index` of block `block`
    // twice.
    static void repeat_line(uint64_t index, uint64_t block, char (&out)[kLineMax]) noexcept;

private:
    // A value's verdict: read, shorter than the record needs, or not "0x"
    // (or "0X") and exactly 2n hex digits.
    enum class Hex : uint8_t { kOk, kShort, kBad };
    enum class Field : uint8_t { kNone, kBlock, kAddress, kTopics, kLogIndex, kRemoved, kTime };

    static Hex read_value(const char *p, size_t len, uint8_t *out, size_t n) noexcept;
    qev_status_t refuse(const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));
    qev_status_t check_block(uint64_t from, uint64_t to) noexcept;

    Field pending_ = Field::kNone;
    uint32_t seen_ = 0;      // fields named so far, one bit each
    uint32_t repeated_ = 0;  // the first field named twice, or 0
    bool block_string_ = false;
    char block_[kFieldMax + 1] = {};  // NUL-terminated, cut at kFieldMax
    size_t block_len_ = 0;
    bool block_cut_ = false;  // longer than kFieldMax: refused, whatever its digits
    bool address_string_ = false;
    Hex address_ = Hex::kShort;
    bool topics_array_ = false;
    uint32_t topics_ = 0;              // elements of "topics"
    int topic_fault_ = -1;             // first topic refused, or -1
    bool topic_fault_string_ = false;  // it is not a string (else its hex is refused)
    Hex topic_fault_hex_ = Hex::kOk;
    bool index_seen_ = false;
    bool index_string_ = false;
    bool index_ok_ = false;
    uint64_t index_ = 0;
    char index_text_[kFieldMax + 1] = {};
    bool removed_ = false;
    bool time_seen_ = false, time_repeated_ = false, time_ok_ = false;
    uint64_t time_ = 0;
    qev_log_t log_{};
    char line_[kLineMax] = {};
};

}  // namespace qev
