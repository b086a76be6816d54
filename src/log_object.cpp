// The rules of one log object of an eth_getLogs answer (log_object.hpp).
#include "log_object.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hex.hpp"
#include "quote.hpp"

namespace qev {

namespace {

// The fields, one bit each in `seen_`.
struct Name {
    const char *text;
    size_t len;
};
constexpr Name kNames[] = {{"", 0},       {"blockNumber", 11}, {"address", 7},
                           {"topics", 6}, {"logIndex", 8},     {"removed", 7}};

}  // namespace

void LogObject::begin() noexcept {
    pending_ = Field::kNone;
    seen_ = 0;
    repeated_ = 0;
    block_string_ = block_cut_ = address_string_ = topics_array_ = false;
    index_seen_ = index_string_ = index_ok_ = removed_ = false;
    time_seen_ = time_repeated_ = time_ok_ = false;
    topics_ = 0;
    topic_fault_ = -1;
    std::memset(log_.topics, 0, sizeof log_.topics);
    line_[0] = '\0';
}

bool LogObject::member(const char *name, size_t len) noexcept {
    pending_ = Field::kNone;
    if (len == 14 && std::memcmp(name, "blockTimestamp", 14) == 0) {
        time_repeated_ = time_seen_;
        time_seen_ = true;
        pending_ = Field::kTime;
        return true;
    }
    for (uint32_t f = 1; f < sizeof kNames / sizeof kNames[0]; f++) {
        if (kNames[f].len != len || std::memcmp(kNames[f].text, name, len) != 0) continue;
        if ((seen_ & (1u << f)) != 0) {
            if (repeated_ == 0) repeated_ = f;
            return false;
        }
        seen_ |= 1u << f;
        pending_ = static_cast<Field>(f);
        return true;
    }
    return false;
}

// "0x" and exactly 2n hex digits into `out`.  A NUL (from a \u0000 escape)
// ends the text, as it always has.
LogObject::Hex LogObject::read_value(const char *p, size_t len, uint8_t *out, size_t n) noexcept {
    const size_t need = 2 + 2 * n;
    const void *nul = std::memchr(p, '\0', len);
    if (nul != nullptr) len = static_cast<size_t>(static_cast<const char *>(nul) - p);
    if (len < need) return Hex::kShort;
    if (len != need || p[0] != '0' || (p[1] | 0x20) != 'x') return Hex::kBad;  // "0X" has always been read too
    return hex_bytes(p + 2, n, out) ? Hex::kOk : Hex::kBad;
}

bool LogObject::value(JsonKind kind, const char *text, size_t len) noexcept {
    const Field field = pending_;
    pending_ = Field::kNone;
    const bool string = kind == JsonKind::kString;
    switch (field) {
    case Field::kNone: break;
    case Field::kBlock:
        block_string_ = string;
        if (string) {
            block_len_ = len < kFieldMax ? len : kFieldMax;
            block_cut_ = len > kFieldMax;
            std::memcpy(block_, text, block_len_);
            block_[block_len_] = '\0';
        }
        break;
    case Field::kAddress:
        address_string_ = string;
        if (string) address_ = read_value(text, len, log_.address, 20);
        break;
    case Field::kTopics: topics_array_ = kind == JsonKind::kArray; return topics_array_;
    case Field::kLogIndex:
        index_seen_ = true;
        index_string_ = string;
        if (string) {
            const size_t n = len < kFieldMax ? len : kFieldMax;
            std::memcpy(index_text_, text, n);
            index_text_[n] = '\0';
            index_ok_ = len <= kFieldMax && hex_quantity(text, len, &index_);
        }
        break;
    case Field::kRemoved: removed_ = kind == JsonKind::kTrue; break;
    case Field::kTime: time_ok_ = string && len <= kFieldMax && hex_quantity(text, len, &time_); break;
    }
    return false;
}

void LogObject::topic(JsonKind kind, const char *text, size_t len) noexcept {
    const uint32_t i = topics_++;
    if (topic_fault_ >= 0 || i >= 4) return;
    if (kind != JsonKind::kString) {
        topic_fault_ = static_cast<int>(i);
        topic_fault_string_ = true;
        return;
    }
    const Hex h = read_value(text, len, log_.topics[i], 32);
    if (h != Hex::kOk) {
        topic_fault_ = static_cast<int>(i);
        topic_fault_string_ = false;
        topic_fault_hex_ = h;
    }
}

qev_status_t LogObject::refuse(const char *format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line_, sizeof line_, format, ap);
    va_end(ap);
    return QEV_ERR_NODE;
}

// The block number: read leniently first and checked against the range, as
// the fetcher always has, then held to the strict form.
qev_status_t LogObject::check_block(uint64_t from, uint64_t to) noexcept {
    if (!block_string_) return refuse("logs item, block_number is not a string\n");
    errno = 0;
    const long long parsed = std::strtoll(block_, nullptr, 16);
    if (errno == ERANGE) return refuse("logs item, block_number range error\n");
    const auto block = static_cast<uint64_t>(parsed);
    // The store creates a record for every block up to the highest it is
    // given: a log outside the requested range is the node's fault and must
    // not reach it.
    if (block < from || block > to) {
        return refuse("logs item, block_number %s is outside the requested blocks %zu to %zu\n", Quoted(block_).c_str(),
                      static_cast<size_t>(from), static_cast<size_t>(to));
    }
    uint64_t strict = 0;
    if (block_cut_ || !hex_quantity(block_, block_len_, &strict) || std::strlen(block_) != block_len_)
        return refuse("logs item, block_number \"%s\" is not \"0x\" and 1 to 16 hex digits\n", block_);
    log_.block_number = block;
    return QEV_OK;
}

// A field given twice first, then the checks in the order the fetcher has
// always made them, then the newer ones.
qev_status_t LogObject::end(uint64_t from, uint64_t to) noexcept {
    // A field given twice has no one value to take.
    if (repeated_ != 0) return refuse("logs item, %s: given twice\n", kNames[repeated_].text);
    if (check_block(from, to) != QEV_OK) return QEV_ERR_NODE;
    if (!address_string_) return refuse("logs item, address is not a string\n");
    if (address_ == Hex::kShort) return refuse("logs item, address is too short\n");
    if (address_ == Hex::kBad) return refuse("logs item, address is not \"0x\" and 40 hex digits\n");
    if (!topics_array_) return refuse("item, topics is not an array\n");
    if (topics_ >= 5) return refuse("logs item, too many topics\n");
    if (topic_fault_ >= 0) {
        const auto i = static_cast<size_t>(topic_fault_);
        if (topic_fault_string_) return refuse("item, %zu topic is not a string\n", i);
        if (topic_fault_hex_ == Hex::kShort) return refuse("item, %zu topic is too short\n", i);
        return refuse("item, %zu topic is not \"0x\" and 64 hex digits\n", i);
    }
    if (index_seen_ && !index_string_) return refuse("logs item, logIndex is not a string\n");
    if (index_seen_ && !index_ok_)
        return refuse("logs item, logIndex \"%s\" is not \"0x\" and 1 to 16 hex digits\n", index_text_);
    return QEV_OK;
}

void LogObject::repeat_line(uint64_t index, uint64_t block, char (&out)[kLineMax]) noexcept {
    std::snprintf(out, sizeof out, "logs item, logIndex 0x%" PRIx64 " repeats in block %" PRIu64 "\n", index, block);
}

}  // namespace qev
