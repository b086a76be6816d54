// The incremental reader of import inputs: Boost.JSON's push parser, one
// document after another, with a handler that keeps only what the checks
// need.  The members of each log object go to the library's LogObject, which
// decides on it as the fetcher does.  The definitions the parser needs from
// Boost.JSON's sources are compiled once, in json.cpp.
#include "import_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cinttypes>
#include <cstring>

#include "log_object.hpp"

namespace qevcli {
namespace {

namespace bj = boost::json;
using qev::JsonKind;
using qev::LogObject;

// Nesting accepted: the fetcher's bound.
constexpr size_t kMaxDepth = 1000;
// Containers whose role is tracked; deeper ones hold nothing looked at.
constexpr unsigned kRoleDepth = 8;
// Bytes kept of a JSON-RPC error's message.
constexpr size_t kMessageMax = 1024;

// Where a value stands, as far as the checks go.
enum class Slot : uint8_t {
    kIgnore,
    kRoot,
    kError,       // the root object's first "error"
    kResult,      // its first "result"
    kErrMessage,  // the first "message" of the error object
    kItem,        // an element of the array of logs
    kField,       // a member of a log that its rules read
    kTopic,       // an element of a log's topics
};
// The role of an open container.
enum class Box : uint8_t { kIgnore, kRoot, kError, kList, kItem, kTopics };
// The kind of a value; `none` for a member that is absent.
enum class Kind : uint8_t { kNone, kObject, kArray, kString, kNumber, kTrue, kOther };

JsonKind json_kind(Kind k) {
    switch (k) {
    case Kind::kObject: return JsonKind::kObject;
    case Kind::kArray: return JsonKind::kArray;
    case Kind::kString: return JsonKind::kString;
    case Kind::kNumber: return JsonKind::kNumber;
    case Kind::kTrue: return JsonKind::kTrue;
    default: return JsonKind::kOther;
    }
}

// A string as it came, its first `max` bytes.
struct Text {
    std::string text;
    size_t max = 0;

    void reset(size_t cap) {
        text.clear();
        max = cap;
    }
    void append(bj::string_view s) {
        if (text.size() < max) text.append(s.data(), std::min(s.size(), max - text.size()));
    }
    // The text as a C string sees it: up to a NUL (from a \u0000 escape).
    std::string c_text() const { return text.substr(0, text.find('\0')); }
};

struct Handler {
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    ImportReader::Sink *sink = nullptr;
    uint32_t input = 0;
    uint32_t answer = 0;  // the text being read, from 1

    // Containers.
    unsigned depth = 0;
    Box roles[kRoleDepth + 1] = {};
    uint32_t seen[kRoleDepth + 1] = {};  // names met in each open object: the first of a name counts
    Slot pending = Slot::kIgnore;        // the slot of the value after the key just read
    char key[16] = {};
    size_t key_len = 0;
    bool key_long = false;
    // The string being read in pieces.
    bool str_open = false;
    Slot str_slot = Slot::kIgnore;
    Text str;

    // The text.
    Kind root = Kind::kNone;
    Kind error = Kind::kNone;  // the "error" member
    std::string error_text;    // the error, when a string
    Kind message = Kind::kNone;
    std::string message_text;
    Kind result = Kind::kNone;
    uint64_t logs = 0;    // elements of the array of logs so far
    std::string fault;    // the first bad log: "log N: ..."
    std::string stopped;  // the sink's refusal
    LogObject item;
    // Whether every block's logs came in rising logIndex order so far.
    bool have_last = false;
    uint64_t last_block = 0;
    bool last_has_index = false;
    uint64_t last_index = 0;
    bool unordered = false;  // of any text of the input

    void begin_text() {
        depth = 0;
        pending = Slot::kIgnore;
        key_len = 0;
        key_long = str_open = false;
        root = error = message = result = Kind::kNone;
        error_text.clear();
        message_text.clear();
        logs = 0;
        fault.clear();
        have_last = false;
        answer++;
    }

    Box top() const { return depth == 0 || depth > kRoleDepth ? Box::kIgnore : roles[depth]; }

    // The slot of the value that starts now.
    Slot next_slot() {
        if (depth == 0) return Slot::kRoot;
        switch (top()) {
        case Box::kRoot:
        case Box::kError:
        case Box::kItem: {
            const Slot s = pending;
            pending = Slot::kIgnore;
            return s;
        }
        case Box::kList: return Slot::kItem;
        case Box::kTopics: return Slot::kTopic;
        case Box::kIgnore: break;
        }
        return Slot::kIgnore;
    }

    void name_read(const char *k, size_t n) {
        pending = Slot::kIgnore;
        if (depth == 0 || depth > kRoleDepth) return;
        const Box box = roles[depth];
        if (box == Box::kItem) {
            if (item.member(k, n)) pending = Slot::kField;
            return;
        }
        struct Name {
            Box box;
            const char *text;
            Slot slot;
        };
        static constexpr Name kNames[] = {
            {Box::kRoot, "error", Slot::kError},
            {Box::kRoot, "result", Slot::kResult},
            {Box::kError, "message", Slot::kErrMessage},
        };
        for (uint32_t i = 0; i < sizeof kNames / sizeof kNames[0]; i++) {
            const Name &name = kNames[i];
            if (name.box != box || std::strlen(name.text) != n || std::memcmp(name.text, k, n) != 0) continue;
            if ((seen[depth] & (1u << i)) == 0) {
                seen[depth] |= 1u << i;
                pending = name.slot;
            }
            return;
        }
    }

    void push(Box box) {
        depth++;
        if (depth <= kRoleDepth) {
            roles[depth] = box;
            seen[depth] = 0;
        }
    }

    // A value of `kind` in slot `s` (a string with its text); the role of
    // the container it opens, if it is one.
    Box value(Slot s, Kind kind, const Text *text = nullptr) {
        const char *p = text != nullptr ? text->text.data() : nullptr;
        const size_t n = text != nullptr ? text->text.size() : 0;
        switch (s) {
        case Slot::kIgnore: break;
        case Slot::kRoot:
            root = kind;
            return kind == Kind::kObject ? Box::kRoot : kind == Kind::kArray ? Box::kList : Box::kIgnore;
        case Slot::kError:
            error = kind;
            if (kind == Kind::kString) error_text = text->c_text();
            return kind == Kind::kObject ? Box::kError : Box::kIgnore;
        case Slot::kErrMessage:
            message = kind;
            if (kind == Kind::kString) message_text = text->c_text();
            break;
        case Slot::kResult: result = kind; return kind == Kind::kArray ? Box::kList : Box::kIgnore;
        case Slot::kItem:
            logs++;
            if (!fault.empty()) break;  // the text is refused already: later logs are not read
            if (kind != Kind::kObject) {
                fault = "log " + std::to_string(logs) + ": logs item is not object";
                break;
            }
            item.begin();
            return Box::kItem;
        case Slot::kField: return item.value(json_kind(kind), p, n) ? Box::kTopics : Box::kIgnore;
        case Slot::kTopic: item.topic(json_kind(kind), p, n); break;
        }
        return Box::kIgnore;
    }

    // Whether the logs of each block come in rising logIndex order: if not,
    // an index may repeat within the answer, which is looked for later.
    void follow_order(const LogObject &log) {
        const uint64_t block = log.log().block_number;
        if (have_last && block < last_block) unordered = true;
        if (!have_last || block != last_block) last_has_index = false;
        if (log.has_index()) {
            if (last_has_index && log.index() <= last_index) unordered = true;
            last_has_index = true;
            last_index = log.index();
        }
        have_last = true;
        last_block = block;
    }

    // The end of a log object: the library's verdict, then the log to the
    // sink.
    void item_read() {
        if (!fault.empty()) return;
        if (item.end(0, UINT64_MAX) != QEV_OK) {
            std::string line = item.line();
            if (!line.empty() && line.back() == '\n') line.pop_back();
            fault = "log " + std::to_string(logs) + ": " + line;
            return;
        }
        ImportLog out{item.log(), item.index(), item.has_index(), item.removed(),
                      input,      answer,       item.has_time(),  item.time()};
        if (!out.has_index) out.index = 0;
        if (!out.removed) follow_order(item);
        if (!(*sink)(out, &stopped) && stopped.empty()) stopped = "the log could not be kept";
    }

    // Bytes kept of a string in slot `s`.
    size_t wanted(Slot s) const {
        switch (s) {
        case Slot::kError:
        case Slot::kErrMessage: return kMessageMax;
        case Slot::kField:
        case Slot::kTopic: return LogObject::kFieldMax + 1;  // one more than kept: too long shows
        default: return 0;
        }
    }
    // A refusal of the sink stops the parser at once.
    bool go_on(bj::error_code &ec) {
        if (stopped.empty()) return true;
        ec = bj::error::exception;
        return false;
    }

    bool on_document_begin(bj::error_code &) { return true; }
    bool on_document_end(bj::error_code &) { return true; }
    bool on_object_begin(bj::error_code &) { return push(value(next_slot(), Kind::kObject)), true; }
    bool on_object_end(std::size_t, bj::error_code &ec) {
        if (top() == Box::kItem) item_read();
        depth--;
        return go_on(ec);
    }
    bool on_array_begin(bj::error_code &) { return push(value(next_slot(), Kind::kArray)), true; }
    bool on_array_end(std::size_t, bj::error_code &) { return depth--, true; }
    void key_piece(bj::string_view s) {
        if (key_long || key_len + s.size() > sizeof key) {
            key_long = true;
            return;
        }
        std::memcpy(key + key_len, s.data(), s.size());
        key_len += s.size();
    }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code &) { return key_piece(s), true; }
    bool on_key(bj::string_view s, std::size_t, bj::error_code &) {
        key_piece(s);
        if (key_long) {
            pending = Slot::kIgnore;
        } else {
            name_read(key, key_len);
        }
        key_len = 0;
        key_long = false;
        return true;
    }
    void string_begins() {
        str_slot = next_slot();
        str.reset(wanted(str_slot));
    }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code &) {
        if (!str_open) {
            str_open = true;
            string_begins();
        }
        str.append(s);
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code &) {
        if (!str_open) string_begins();
        str_open = false;
        str.append(s);
        (void)value(str_slot, Kind::kString, &str);
        return true;
    }
    bool on_number_part(bj::string_view, bj::error_code &) { return true; }
    bool on_int64(int64_t, bj::string_view, bj::error_code &) { return value(next_slot(), Kind::kNumber), true; }
    bool on_uint64(uint64_t, bj::string_view, bj::error_code &) { return value(next_slot(), Kind::kNumber), true; }
    bool on_double(double, bj::string_view, bj::error_code &) { return value(next_slot(), Kind::kNumber), true; }
    bool on_bool(bool b, bj::error_code &) { return value(next_slot(), b ? Kind::kTrue : Kind::kOther), true; }
    bool on_null(bj::error_code &) { return value(next_slot(), Kind::kOther), true; }
    bool on_comment_part(bj::string_view, bj::error_code &) { return true; }
    bool on_comment(bj::string_view, bj::error_code &) { return true; }
};

bj::parse_options reader_options() {
    bj::parse_options o;
    o.max_depth = kMaxDepth;
    o.allow_invalid_utf8 = true;  // as the fetcher reads answers: log fields are checked by the hex rules anyway
    return o;
}

}  // namespace

struct ImportReader::Impl {
    std::string shown;
    Sink sink;
    bj::basic_parser<Handler> parser{reader_options()};
    bool in_text = false;  // a text has begun and not yet ended
    std::string why;
    // The input's position: bytes fed before the current chunk, and the
    // line and column (from 1) they end at.
    uint64_t line = 1, column = 1;

    Impl(const std::string &name, uint32_t input, Sink s)
        : shown(name == "-" ? "standard input" : name), sink(std::move(s)) {
        parser.handler().sink = &sink;
        parser.handler().input = input;
    }

    void advance(const char *p, size_t n) {
        for (const char *end = p + n; p < end;) {
            const void *nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
            if (nl == nullptr) {
                column += static_cast<uint64_t>(end - p);
                return;
            }
            line++;
            column = 1;
            p = static_cast<const char *>(nl) + 1;
        }
    }

    bool syntax_error(const char *chunk, size_t at, bool too_deep = false) {
        advance(chunk, at);
        const std::string where = " at line " + std::to_string(line) + ", column " + std::to_string(column);
        why = too_deep ? shown + ": nests arrays and objects more than " + std::to_string(kMaxDepth) + " deep" + where
                       : shown + ": not valid JSON" + where;
        return false;
    }

    // The end of a text: what it says, in the order of the checks.
    bool text_read() {
        in_text = false;
        Handler &h = parser.handler();
        const std::string where = shown + ": answer " + std::to_string(h.answer);
        if (h.root == Kind::kObject && h.error != Kind::kNone) {
            why = where + " is a JSON-RPC error" +
                  (h.message == Kind::kString ? ": " + h.message_text
                   : h.error == Kind::kString ? ": " + h.error_text
                                              : std::string());
            return false;
        }
        if (h.root != Kind::kArray && (h.root != Kind::kObject || h.result != Kind::kArray)) {
            why = where + " is neither an eth_getLogs answer nor an array of logs";
            return false;
        }
        if (!h.fault.empty()) {
            why = where + ", " + h.fault;
            return false;
        }
        return true;
    }

    // One call of the parser on [p, p + n); *used is what it took.
    bool write(bool more, const char *chunk, const char *p, size_t n, size_t *used) {
        bj::error_code ec;
        try {
            *used = parser.write_some(more, p, n, ec);
        } catch (...) {  // the parser's stack could not grow
            why = shown + ": out of memory";
            return false;
        }
        if (!parser.handler().stopped.empty()) {
            why = parser.handler().stopped;
            return false;
        }
        if (ec) return syntax_error(chunk, static_cast<size_t>(p - chunk) + *used, ec == bj::error::too_deep);
        if (parser.done()) return text_read();
        return true;
    }

    bool feed(const char *data, size_t len) {
        if (!why.empty()) return false;
        const char *p = data;
        const char *end = data + len;
        while (p < end) {
            if (!in_text) {
                while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) p++;
                if (p == end) break;
                parser.reset();
                parser.handler().begin_text();
                in_text = true;
            }
            size_t used = 0;
            if (!write(true, data, p, static_cast<size_t>(end - p), &used)) return false;
            p += used;
            if (in_text) break;  // the text goes on in the next chunk
        }
        advance(data, len);
        return true;
    }

    bool finish() {
        if (!why.empty()) return false;
        if (!in_text) return true;
        size_t used = 0;
        if (!write(false, "", "", 0, &used)) return false;
        if (in_text) return syntax_error("", 0);  // cannot happen: an unfinished text is an error
        return true;
    }
};

ImportReader::ImportReader(const std::string &name, uint32_t input, Sink sink)
    : impl_(new Impl(name, input, std::move(sink))) {}
ImportReader::~ImportReader() = default;
bool ImportReader::feed(const char *data, size_t len) { return impl_->feed(data, len); }
bool ImportReader::finish() { return impl_->finish(); }
const std::string &ImportReader::why() const { return impl_->why; }
bool ImportReader::unordered() const { return impl_->parser.handler().unordered; }

}  // namespace qevcli
