// The parser of eth_getLogs answers, fed as the bytes arrive, and the
// reading of the refusals nodes write when a request is more than they serve.
#include "answer.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/detail/impl/default_resource.ipp>
#include <boost/json/detail/impl/except.ipp>
#include <boost/json/detail/impl/shared_resource.ipp>
#include <boost/json/detail/impl/stack.ipp>
#include <boost/json/impl/error.ipp>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "err.hpp"
#include "hex.hpp"
#include "log_object.hpp"
#include "quote.hpp"
#include "records.hpp"

namespace qev {

int compare_logs(const void *a, const void *b) noexcept {
    const uint64_t x = static_cast<const qev_log_t *>(a)->block_number;
    const uint64_t y = static_cast<const qev_log_t *>(b)->block_number;
    return x < y ? -1 : x > y ? 1 : 0;
}

namespace {

// Reads a block number at `p`: "0x" and 1 to 16 hex digits, or 1 to 19
// decimal digits.  Returns the end of the number, or null.
const char *read_block(const char *p, uint64_t *out) noexcept {
    uint64_t v = 0;
    int digits = 0;
    if (p[0] == '0' && p[1] == 'x' && hex_digit(p[2]) >= 0) {
        size_t n = 2;
        while (hex_digit(p[n]) >= 0) n++;
        if (!hex_number(p + 2, n - 2, &v)) return nullptr;  // over 16 digits
        p += n;
    } else if (std::isdigit(static_cast<unsigned char>(*p))) {
        for (; std::isdigit(static_cast<unsigned char>(*p)); p++, digits++)
            v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (digits > 19) return nullptr;
    } else {
        return nullptr;
    }
    *out = v;
    return p;
}

const char *skip_blanks(const char *p) noexcept {
    while (*p == ' ') p++;
    return p;
}

// A range the node names in its message, in one of the two forms nodes
// write: "[0x10, 0x20]", or "range 16-32" / "range 0x10-0x20".  `m` is lower
// case.
bool suggested_range(const char *m, uint64_t *from, uint64_t *to) noexcept {
    for (const char *p = std::strchr(m, '['); p != nullptr; p = std::strchr(p + 1, '[')) {
        const char *q = read_block(skip_blanks(p + 1), from);
        if (q == nullptr || *(q = skip_blanks(q)) != ',') continue;
        q = read_block(skip_blanks(q + 1), to);
        if (q != nullptr && *skip_blanks(q) == ']') return true;
    }
    for (const char *p = std::strstr(m, "range "); p != nullptr; p = std::strstr(p + 1, "range ")) {
        const char *q = read_block(skip_blanks(p + 6), from);
        if (q == nullptr || *(q = skip_blanks(q)) != '-') continue;
        if (read_block(skip_blanks(q + 1), to) != nullptr) return true;
    }
    return false;
}

bool has_any(const char *text, std::initializer_list<const char *> needles) noexcept {
    for (const char *n : needles)
        if (std::strstr(text, n) != nullptr) return true;
    return false;
}

}  // namespace

Refusal size_refusal(bool has_code, long code, const char *message) noexcept {
    Refusal out;
    // Matching is on a lower-case copy; the longest messages nodes write
    // (with advice and a suggested range) fit well within it.
    char m[2048];
    size_t n = 0;
    if (message != nullptr) {
        for (; message[n] != '\0' && n + 1 < sizeof m; n++)
            m[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[n])));
    }
    m[n] = '\0';
    // Providers also use -32005 for request quotas; those are no matter of
    // size, and a smaller range would only mean more requests.
    const bool rate = has_any(m, {"rate limit", "request rate", "rate exceeded", "requests per", "too many requests",
                                  "request count", "daily request", "capacity"});
    const bool subject = has_any(m, {"result", "range", "response size", "response is too", "response too"});
    const bool qualifier =
        has_any(m, {"exceed", "too ", "more than", "greater than", "max", "limit", "wide", "large", "big"});
    out.too_large = (has_code && code == -32005 && !rate) ||
                    (!rate && ((subject && qualifier) || has_any(m, {"too many logs", "max logs"})));
    if (out.too_large && suggested_range(m, &out.suggest_from, &out.suggest_to))
        out.suggested = out.suggest_from <= out.suggest_to;
    return out;
}

// ---------------------------------------------------------------------------
// The incremental reader

namespace {

namespace json = boost::json;

constexpr size_t kMessageMax = 4096;  // bytes kept of a node's error message
constexpr size_t kFaultMax = 512;     // the line of a refused log
constexpr unsigned kRoleDepth = 8;    // containers whose role is tracked; deeper ones are never looked into
// cJSON's nesting limit, which the fetcher has always applied.
constexpr size_t kMaxDepth = 1000;

// Where a value stands in the answer, as far as the records go.
enum class Slot : uint8_t {
    kIgnore,
    kRoot,
    kError,       // the root's "error"
    kId,          // the root's "id"
    kResult,      // the root's "result"
    kErrMessage,  // "message" of an error object
    kErrCode,     // "code" of an error object
    kItem,        // an element of the result
    kField,       // a member of a log that its rules read (LogObject)
    kTopic,       // an element of a log's topics
};
// The role of an open container.
enum class Box : uint8_t { kIgnore, kRoot, kError, kResult, kItem, kTopics };
using Kind = JsonKind;

// Members seen in the open object of each kind: the first of a name counts,
// as cJSON's look-up by name always found the first.
enum : uint32_t {
    kSeenError = 1u << 0,
    kSeenId = 1u << 1,
    kSeenResult = 1u << 2,
    kSeenMessage = 1u << 3,
    kSeenCode = 1u << 4,
};

// The handler of boost::json::basic_parser: every member below is one of the
// parser's events.  Never throws.
struct Reader {
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    // The answer's frame.
    uint64_t from = 0, to = 0;
    vector_t *logs = nullptr;
    bool map_records = false;   // `logs` grows by records_add
    vector_t *times = nullptr;  // qev_block_time_t of the blocks whose logs give a blockTimestamp, when kept

    // Containers.
    unsigned depth = 0;
    Box roles[kRoleDepth + 1] = {};
    uint32_t seen[kRoleDepth + 1] = {};
    Slot pending = Slot::kIgnore;  // the slot of the value after the key just read

    // The key and the string being read.
    char key[16] = {};
    size_t key_len = 0;
    bool key_long = false;
    bool str_open = false;
    Slot str_slot = Slot::kIgnore;
    char str[kMessageMax + 1] = {};
    size_t str_len = 0;

    // The JSON-RPC answer.
    bool root_object = false;
    bool has_error = false;
    Kind error_kind = Kind::kOther;
    char message[kMessageMax + 1] = {};
    uint64_t message_len = 0;  // the whole message's, of which the first kMessageMax bytes are kept
    bool message_string = false;
    bool code_number = false;
    int code = 0;
    bool id_number = false;
    bool result_array = false;

    // The logs.
    LogObject item;      // the log being read
    bool sorted = true;  // blocks never went down
    bool plain = true;   // nor log indexes within a block: no log can repeat
    bool have_last = false;
    uint64_t last_block = 0;
    bool last_has_index = false;
    uint64_t last_index = 0;
    vector_t indexes{};  // uint64_t logIndex of each kept log, UINT64_MAX when absent

    // The first refused log: its status and line.
    qev_status_t fault = QEV_OK;
    char fault_line[kFaultMax] = {};

    Reader() noexcept { (void)vector_init(&indexes, 0, sizeof(uint64_t)); }
    ~Reader() { vector_destroy(&indexes); }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    void begin(uint64_t f, uint64_t t, vector_t *l) noexcept {
        from = f;
        to = t;
        logs = l;
        logs->len = 0;
        if (times != nullptr) times->len = 0;
        indexes.len = 0;
        depth = 0;
        pending = Slot::kIgnore;
        key_len = 0;
        key_long = false;
        str_open = false;
        str_len = 0;
        root_object = has_error = message_string = code_number = id_number = result_array = false;
        error_kind = Kind::kOther;
        message[0] = '\0';
        message_len = 0;
        code = 0;
        sorted = plain = true;
        have_last = last_has_index = false;
        fault = QEV_OK;
        fault_line[0] = '\0';
    }

    __attribute__((format(printf, 3, 4))) void refuse(qev_status_t status, const char *format, ...) noexcept {
        if (fault != QEV_OK) return;
        fault = status;
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(fault_line, sizeof fault_line, format, ap);
        va_end(ap);
    }

    Box top() const noexcept { return depth == 0 || depth > kRoleDepth ? Box::kIgnore : roles[depth]; }

    // The slot of the value that starts now.
    Slot next_slot() noexcept {
        if (depth == 0) return Slot::kRoot;
        switch (top()) {
        case Box::kRoot:
        case Box::kError:
        case Box::kItem: {
            const Slot s = pending;
            pending = Slot::kIgnore;
            return s;
        }
        case Box::kResult: return Slot::kItem;
        case Box::kTopics: return Slot::kTopic;
        case Box::kIgnore: break;
        }
        return Slot::kIgnore;
    }

    // A member name: the slot of its value, when the first of its name in
    // an object whose members matter.
    void name_read(const char *k, size_t n) noexcept {
        pending = Slot::kIgnore;
        if (depth == 0 || depth > kRoleDepth) return;
        struct Name {
            Box box;
            const char *text;
            size_t len;
            uint32_t bit;
            Slot slot;
        };
        static constexpr Name kNames[] = {
            {Box::kRoot, "error", 5, kSeenError, Slot::kError},
            {Box::kRoot, "id", 2, kSeenId, Slot::kId},
            {Box::kRoot, "result", 6, kSeenResult, Slot::kResult},
            {Box::kError, "message", 7, kSeenMessage, Slot::kErrMessage},
            {Box::kError, "code", 4, kSeenCode, Slot::kErrCode},
        };
        const Box box = roles[depth];
        if (box == Box::kItem) {
            if (item.member(k, n)) pending = Slot::kField;
            return;
        }
        for (const Name &name : kNames) {
            if (name.box != box || name.len != n || std::memcmp(name.text, k, n) != 0) continue;
            if ((seen[depth] & name.bit) != 0) return;
            seen[depth] |= name.bit;
            pending = name.slot;
            return;
        }
    }

    void push(Box box) noexcept {
        depth++;
        if (depth <= kRoleDepth) {
            roles[depth] = box;
            seen[depth] = 0;
        }
    }

    // What a value of `kind` in slot `s` says; strings come with their text.
    Box value(Slot s, Kind kind, const char *text = nullptr, size_t len = 0) noexcept {
        switch (s) {
        case Slot::kIgnore: break;
        case Slot::kRoot: root_object = kind == Kind::kObject; return root_object ? Box::kRoot : Box::kIgnore;
        case Slot::kError:
            has_error = true;
            error_kind = kind;
            if (kind == Kind::kString) copy_message(text, len);
            return kind == Kind::kObject ? Box::kError : Box::kIgnore;
        case Slot::kId: id_number = kind == Kind::kNumber; break;
        case Slot::kResult: result_array = kind == Kind::kArray; return result_array ? Box::kResult : Box::kIgnore;
        case Slot::kErrMessage:
            message_string = kind == Kind::kString;
            if (message_string) copy_message(text, len);
            break;
        case Slot::kErrCode: code_number = kind == Kind::kNumber; break;
        case Slot::kItem:
            if (fault != QEV_OK) break;  // the answer is refused already: later logs are not read
            if (kind != Kind::kObject) {
                refuse(QEV_ERR_NODE, "logs item is not object\n");
                break;
            }
            item.begin();
            return Box::kItem;
        case Slot::kField: return item.value(kind, text, len) ? Box::kTopics : Box::kIgnore;
        case Slot::kTopic: item.topic(kind, text, len); break;
        }
        return Box::kIgnore;
    }

    void copy_message(const char *text, size_t len) noexcept {
        message_len = len;
        const size_t n = len < kMessageMax ? len : kMessageMax;
        std::memcpy(message, text, n);
        message[n] = '\0';
    }

    // The end of a log object: the checks in the order the fetcher has
    // always made them, then the new ones; a log marked removed is dropped.
    void item_read() noexcept {
        if (fault != QEV_OK) return;
        LogObject &it = item;
        if (it.end(from, to) != QEV_OK) return refuse(QEV_ERR_NODE, "%s", it.line());
        const uint64_t block = it.log().block_number;
        const bool has_index = it.has_index();
        if (it.removed()) return;  // a log of a block the chain no longer holds
        if (have_last && block < last_block) sorted = plain = false;
        if (!have_last || block != last_block) last_has_index = false;  // the last index seen in this block
        if (has_index) {
            if (last_has_index && it.index() <= last_index) plain = false;
            last_has_index = true;
            last_index = it.index();
        }
        auto *log = static_cast<qev_log_t *>(map_records ? records_add(logs) : vector_add(logs));
        auto *index = static_cast<uint64_t *>(vector_add(&indexes));
        if (log == nullptr || index == nullptr) return refuse(QEV_ERR_ALLOC, "grow logs of a response");
        std::memcpy(log, &it.log(), sizeof *log);
        *index = has_index ? it.index() : UINT64_MAX;
        if (times != nullptr && it.has_time()) keep_time(block, it.time());
        have_last = true;
        last_block = block;
    }

    // A block's timestamp, once per run of its logs.  Logs of one block that
    // disagree leave it without one (UINT64_MAX, which no store keeps): its
    // header decides.
    void keep_time(uint64_t block, uint64_t time) noexcept {
        auto *last = times->len > 0 ? static_cast<qev_block_time_t *>(times->data) + times->len - 1 : nullptr;
        if (last != nullptr && last->block == block) {
            if (last->time != time) last->time = UINT64_MAX;
            return;
        }
        if (auto *t = static_cast<qev_block_time_t *>(vector_add(times)); t != nullptr) *t = {block, time};
    }

    // Logs of an answer that is not in (block, logIndex) order: no log
    // index may come twice within a block.  Nodes answer in order, but an
    // answer in any other order has always been accepted.
    void check_repeats() noexcept {
        if (fault != QEV_OK || plain || logs->len < 2) return;
        const auto *l = static_cast<const qev_log_t *>(logs->data);
        const auto *ix = static_cast<const uint64_t *>(indexes.data);
        const uint64_t n = logs->len;
        struct Key {
            uint64_t block, index;
        };
        auto *keys = static_cast<Key *>(std::malloc(n * sizeof(Key)));
        if (keys == nullptr) return refuse(QEV_ERR_ALLOC, "grow logs of a response");
        uint64_t k = 0;
        for (uint64_t i = 0; i < n; i++)
            if (ix[i] != UINT64_MAX) keys[k++] = {l[i].block_number, ix[i]};
        std::qsort(keys, k, sizeof(Key), [](const void *a, const void *b) {
            const Key &x = *static_cast<const Key *>(a), &y = *static_cast<const Key *>(b);
            if (x.block != y.block) return x.block < y.block ? -1 : 1;
            return x.index < y.index ? -1 : x.index > y.index ? 1 : 0;
        });
        for (uint64_t i = 1; i < k; i++) {
            if (keys[i].block == keys[i - 1].block && keys[i].index == keys[i - 1].index) {
                char line[LogObject::kLineMax];
                LogObject::repeat_line(keys[i].index, keys[i].block, line);
                refuse(QEV_ERR_NODE, "%s", line);
                break;
            }
        }
        std::free(keys);
    }

    // Strings and keys in pieces.
    void append(const char *p, size_t n, size_t cap) noexcept {
        const size_t room = cap - str_len;
        const size_t k = n < room ? n : room;
        std::memcpy(str + str_len, p, k);
        str_len += k;
    }
    static size_t cap_of(Slot s) noexcept {
        switch (s) {
        case Slot::kError:
        case Slot::kErrMessage: return kMessageMax;
        case Slot::kField:
        case Slot::kTopic: return LogObject::kFieldMax + 1;  // one more than kept: too long shows
        default: return 0;
        }
    }
    void string_end(Slot s, const char *p, size_t n) noexcept {
        const Box b = value(s, Kind::kString, p, n);
        (void)b;
    }

    // The events.
    bool on_document_begin(json::error_code &) noexcept { return true; }
    bool on_document_end(json::error_code &) noexcept { return true; }
    bool on_object_begin(json::error_code &) noexcept {
        push(value(next_slot(), Kind::kObject));
        return true;
    }
    bool on_object_end(std::size_t, json::error_code &) noexcept {
        if (top() == Box::kItem) item_read();
        depth--;
        return true;
    }
    bool on_array_begin(json::error_code &) noexcept {
        push(value(next_slot(), Kind::kArray));
        return true;
    }
    bool on_array_end(std::size_t, json::error_code &) noexcept {
        depth--;
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code &) noexcept {
        key_piece(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code &) noexcept {
        if (key_len == 0 && !key_long) {
            name_read(s.data(), s.size());
        } else {
            key_piece(s);
            if (key_long) {
                pending = Slot::kIgnore;
            } else {
                name_read(key, key_len);
            }
        }
        key_len = 0;
        key_long = false;
        return true;
    }
    void key_piece(json::string_view s) noexcept {
        if (key_long || key_len + s.size() > sizeof key) {
            key_long = true;
            return;
        }
        std::memcpy(key + key_len, s.data(), s.size());
        key_len += s.size();
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code &) noexcept {
        if (!str_open) {
            str_open = true;
            str_slot = next_slot();
            str_len = 0;
        }
        if (const size_t cap = cap_of(str_slot)) append(s.data(), s.size(), cap);
        return true;
    }
    bool on_string(json::string_view s, std::size_t total, json::error_code &) noexcept {
        if (!str_open) {
            // The common case: the whole string in one piece, read in place.
            string_end(next_slot(), s.data(), s.size());
            return true;
        }
        str_open = false;
        if (const size_t cap = cap_of(str_slot)) {
            append(s.data(), s.size(), cap);
            string_end(str_slot, str, str_len);
            if (str_slot == Slot::kError || str_slot == Slot::kErrMessage) message_len = total;
        } else {
            string_end(str_slot, "", 0);
        }
        return true;
    }
    bool on_number_part(json::string_view, json::error_code &) noexcept { return true; }
    void number(int as_int) noexcept {
        const Slot s = next_slot();
        if (s == Slot::kErrCode) code = as_int;
        push_scalar(s, Kind::kNumber);
    }
    void push_scalar(Slot s, Kind k) noexcept { (void)value(s, k); }
    bool on_int64(int64_t i, json::string_view, json::error_code &) noexcept {
        number(i >= INT_MAX ? INT_MAX : i <= INT_MIN ? INT_MIN : static_cast<int>(i));
        return true;
    }
    bool on_uint64(uint64_t u, json::string_view, json::error_code &) noexcept {
        number(u >= static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(u));
        return true;
    }
    bool on_double(double d, json::string_view, json::error_code &) noexcept {
        // The integer cJSON gave a number: saturated, then truncated.
        if (d != d) d = 0;  // no NaN reaches the conversion
        number(d >= INT_MAX ? INT_MAX : d <= static_cast<double>(INT_MIN) ? INT_MIN : static_cast<int>(d));
        return true;
    }
    bool on_bool(bool b, json::error_code &) noexcept {
        push_scalar(next_slot(), b ? Kind::kTrue : Kind::kOther);
        return true;
    }
    bool on_null(json::error_code &) noexcept {
        push_scalar(next_slot(), Kind::kOther);
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code &) noexcept { return true; }
    bool on_comment(json::string_view, json::error_code &) noexcept { return true; }
};

json::parse_options reader_options() noexcept {
    json::parse_options o;
    o.max_depth = kMaxDepth;
    o.allow_invalid_utf8 = true;  // log data is no text; cJSON never looked at it either
    return o;
}

}  // namespace

struct Answer {
    json::basic_parser<Reader> parser{reader_options()};
    bool done = false;    // the JSON text is complete: what follows is ignored
    bool failed = false;  // a syntax error, quoted below
    bool no_memory = false;
    uint64_t seen_bytes = 0;
    // One byte more than a line quotes of each, so that the quote tells a
    // longer text from one of its size.
    char head[kQuoteMax + 1] = {};  // the answer's first bytes
    size_t head_len = 0;
    char at_error[kQuoteMax + 1] = {};  // the text from the error on (that of its chunk)
    uint64_t error_at = 0;              // the error's offset in the answer
};

Answer *answer_create() noexcept {
    try {
        return new (std::nothrow) Answer;
    } catch (...) {
        return nullptr;
    }
}

void answer_free(Answer *a) noexcept { delete a; }

void answer_map_records(Answer *a) noexcept { a->parser.handler().map_records = true; }
void answer_times(Answer *a, vector_t *times) noexcept { a->parser.handler().times = times; }

void answer_begin(Answer *a, uint64_t from_block, uint64_t to_block, vector_t *logs) noexcept {
    a->parser.reset();
    a->parser.handler().begin(from_block, to_block, logs);
    a->done = a->failed = a->no_memory = false;
    a->seen_bytes = 0;
    a->head_len = 0;
    a->head[0] = a->at_error[0] = '\0';
}

namespace {

// The error lies at `data`, `len` bytes before the end of what was fed.
void quote_error(Answer *a, const char *data, size_t len) noexcept {
    const size_t n = len < sizeof a->at_error ? len : sizeof a->at_error;
    std::memset(a->at_error, 0, sizeof a->at_error);  // a shorter chunk's quote ends at its end
    std::memcpy(a->at_error, data, n);
    a->error_at = a->seen_bytes - len;
    a->failed = true;
}

// One call of the parser; false once the answer is decided.
void parse_some(Answer *a, bool more, const char *data, size_t len) noexcept {
    json::error_code ec;
    size_t used = 0;
    try {
        used = a->parser.write_some(more, data, len, ec);
    } catch (...) {
        a->no_memory = true;  // the parser's own stack could not grow
        return;
    }
    if (ec) {
        quote_error(a, data + used, len - used);
        return;
    }
    if (a->parser.done()) a->done = true;
}

}  // namespace

void answer_feed(Answer *a, const char *data, size_t len) noexcept {
    if (len == 0) return;
    if (a->head_len < sizeof a->head) {
        const size_t n = len < sizeof a->head - a->head_len ? len : sizeof a->head - a->head_len;
        std::memcpy(a->head + a->head_len, data, n);
        a->head_len += n;
    }
    a->seen_bytes += len;
    if (a->done || a->failed || a->no_memory) return;
    parse_some(a, true, data, len);
}

namespace {

// The verdict of the answer, with its one ERR line when `report`.
qev_status_t verdict(Answer *a, Refusal *refusal, bool report) noexcept {
    if (refusal != nullptr) *refusal = Refusal{};
    if (!a->done && !a->failed && !a->no_memory) {
        parse_some(a, false, "", 0);
        if (!a->done && !a->failed && !a->no_memory) quote_error(a, "", 0);
    }
    if (a->no_memory) {
        return report ? QEV_ALLOC_FAILED_AT("req_parse", "parse an answer") : QEV_ERR_ALLOC;
    }
    if (a->failed) {
        // Both bounded: the text from the error on is the rest of the
        // answer, and the answer may be anything of any size.  What follows
        // the error's chunk is not kept, but its length is known.
        if (!report) return QEV_ERR_NODE;
        const Quoted at(a->at_error, a->seen_bytes - a->error_at);
        QEV_ERR_AT("req_parse", "couldn't parse requset, error: %s, req: %s\n", at.c_str(),
                   Quoted(a->head, a->seen_bytes).c_str());
        return QEV_ERR_NODE;
    }
    Reader &r = a->parser.handler();
    if (!r.root_object) {
        if (report) QEV_ERR_AT("req_parse", "root is not an object\n");
        return QEV_ERR_NODE;
    }
    if (r.has_error) {
        if (!report) return QEV_ERR_NODE;
        if (r.error_kind == Kind::kString) {
            QEV_ERR_AT("req_parse", "RPC error: %s\n", Quoted(r.message, r.message_len).c_str());
            if (refusal != nullptr) *refusal = size_refusal(false, 0, r.message);
        } else if (r.error_kind == Kind::kObject) {
            QEV_ERR_AT("req_parse", "RPC error: [message] %s, [code] %i\n",
                       (r.message_string ? Quoted(r.message, r.message_len) : Quoted("unrecognized")).c_str(),
                       r.code_number ? r.code : -1);
            if (refusal != nullptr) {
                *refusal =
                    size_refusal(r.code_number, r.code_number ? r.code : 0, r.message_string ? r.message : nullptr);
            }
        } else {
            QEV_ERR_AT("req_parse", "RPC error: unrecognized\n");
        }
        return QEV_ERR_NODE;
    }
    if (!r.id_number) {
        if (report) QEV_ERR_AT("req_parse", "'id' is not an integer\n");
        return QEV_ERR_NODE;
    }
    if (!r.result_array) {
        if (report) QEV_ERR_AT("req_parse", "result is not an array\n");
        return QEV_ERR_NODE;
    }
    r.check_repeats();
    if (r.fault == QEV_ERR_ALLOC) {
        return report ? QEV_ALLOC_FAILED_AT("req_parse", r.fault_line) : QEV_ERR_ALLOC;
    }
    if (r.fault != QEV_OK) {
        if (report) QEV_ERR_AT("req_parse", "%s", r.fault_line);
        return r.fault;
    }
    return QEV_OK;
}

}  // namespace

qev_status_t answer_end(Answer *a, Refusal *refusal) noexcept { return verdict(a, refusal, true); }

qev_status_t answer_end_quietly(Answer *a) noexcept { return verdict(a, nullptr, false); }

bool answer_sorted(const Answer *a) noexcept { return a->parser.handler().sorted; }

qev_status_t req_parse(const char *body, uint64_t len, uint64_t from_block, uint64_t to_block,
                       vector_t *logs) noexcept {
    return req_parse(body, len, from_block, to_block, logs, nullptr);
}

qev_status_t req_parse(const char *body, uint64_t len, uint64_t from_block, uint64_t to_block, vector_t *logs,
                       Refusal *refusal) noexcept {
    Answer *a = answer_create();
    if (a == nullptr) {
        if (refusal != nullptr) *refusal = Refusal{};
        logs->len = 0;
        return QEV_ALLOC_FAILED_AT("req_parse", "alloc an answer parser");
    }
    answer_begin(a, from_block, to_block, logs);
    answer_feed(a, body, static_cast<size_t>(len));
    const qev_status_t status = answer_end(a, refusal);
    answer_free(a);
    return status;
}

}  // namespace qev
