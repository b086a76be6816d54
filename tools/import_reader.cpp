// The incremental reader of import inputs: Boost.JSON's push parser, one
// document after another, with a handler that keeps only what the checks of
// a log need.  The definitions the parser needs from Boost.JSON's sources
// are compiled once, in json.cpp.
#include "import_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cinttypes>
#include <cstring>

#include "values.hpp"

namespace qevcli {
namespace {

namespace bj = boost::json;

// Nesting accepted, as the tool's earlier reader (cJSON) accepted it.
constexpr size_t kMaxDepth = 1000;
// Containers whose role is tracked; deeper ones hold nothing looked at.
constexpr unsigned kRoleDepth = 8;
// Bytes kept of a string that matters: every valid field is far shorter,
// and a longer one is shown cut in its refusal.
constexpr size_t kTextMax = 1024;

// Where a value stands, as far as the checks go.
enum class Slot : uint8_t {
    ignore,
    root,
    error,        // the root object's first "error"
    result,       // its first "result"
    err_message,  // the first "message" of the error object
    item,         // an element of the array of logs
    block,        // the first "blockNumber" of a log, and so on
    address,
    topics,
    log_index,
    removed,
    topic,  // an element of a log's topics
};
// The role of an open container.
enum class Box : uint8_t { ignore, root, error, list, item, topics };
enum class Kind : uint8_t { none, object, array, string, number, true_, other };

// A string field as it came: its text cut at a NUL (a C string, as the
// checks have always seen it) and at kTextMax bytes.
struct Text {
    Kind kind = Kind::none;  // none: absent
    std::string text;
    bool cut = false;    // longer than kept
    bool ended = false;  // a NUL came: nothing after it counts

    // Emptied for the next value, keeping the storage.
    void reset() {
        kind = Kind::none;
        text.clear();
        cut = ended = false;
    }
};

// The fields of the log being read.
struct Item {
    Text block, address, log_index;
    Kind topics = Kind::none;
    uint32_t topic_count = 0;
    int bad_topic = -1;  // first topic that is not "0x" and 64 hex digits
    bool removed = false;
    ImportLog out{};
};

struct Handler {
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    ImportReader::Sink *sink = nullptr;

    // Containers.
    unsigned depth = 0;
    Box roles[kRoleDepth + 1] = {};
    uint32_t seen[kRoleDepth + 1] = {};  // names met in each open object: the first of a name counts
    Slot pending = Slot::ignore;         // the slot of the value after the key just read
    char key[16] = {};
    size_t key_len = 0;
    bool key_long = false;
    // The string being read in pieces.
    bool str_open = false;
    Slot str_slot = Slot::ignore;
    Text str;

    // The text.
    Kind root = Kind::none;
    Kind error = Kind::none;  // the "error" member
    std::string error_text;   // the error, when a string
    Kind message = Kind::none;
    std::string message_text;
    Kind result = Kind::none;
    uint64_t logs = 0;    // elements of the array of logs so far
    std::string fault;    // the first bad log: "log N: ..."
    std::string stopped;  // the sink's refusal
    Item item;
    int topic_at = -1;

    void begin_text() {
        depth = 0;
        pending = Slot::ignore;
        key_len = 0;
        key_long = str_open = false;
        root = error = message = result = Kind::none;
        error_text.clear();
        message_text.clear();
        logs = 0;
        fault.clear();
    }

    Box top() const { return depth == 0 || depth > kRoleDepth ? Box::ignore : roles[depth]; }

    // The slot of the value that starts now.
    Slot next_slot() {
        if (depth == 0) return Slot::root;
        switch (top()) {
        case Box::root:
        case Box::error:
        case Box::item: {
            const Slot s = pending;
            pending = Slot::ignore;
            return s;
        }
        case Box::list: return Slot::item;
        case Box::topics: return Slot::topic;
        case Box::ignore: break;
        }
        return Slot::ignore;
    }

    void name_read(const char *k, size_t n) {
        pending = Slot::ignore;
        if (depth == 0 || depth > kRoleDepth) return;
        struct Name {
            Box box;
            const char *text;
            Slot slot;
        };
        static constexpr Name kNames[] = {
            {Box::root, "error", Slot::error},          {Box::root, "result", Slot::result},
            {Box::error, "message", Slot::err_message}, {Box::item, "blockNumber", Slot::block},
            {Box::item, "address", Slot::address},      {Box::item, "topics", Slot::topics},
            {Box::item, "logIndex", Slot::log_index},   {Box::item, "removed", Slot::removed},
        };
        const Box box = roles[depth];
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
        switch (s) {
        case Slot::ignore: break;
        case Slot::root:
            root = kind;
            return kind == Kind::object ? Box::root : kind == Kind::array ? Box::list : Box::ignore;
        case Slot::error:
            error = kind;
            if (kind == Kind::string) error_text = text->text;
            return kind == Kind::object ? Box::error : Box::ignore;
        case Slot::err_message:
            message = kind;
            if (kind == Kind::string) message_text = text->text;
            break;
        case Slot::result: result = kind; return kind == Kind::array ? Box::list : Box::ignore;
        case Slot::item:
            logs++;
            if (!fault.empty()) break;  // the text is refused already: later logs are not read
            if (kind != Kind::object) {
                refuse("is not an object");
                break;
            }
            item.block.reset();
            item.address.reset();
            item.log_index.reset();
            item.topics = Kind::none;
            item.topic_count = 0;
            item.bad_topic = -1;
            item.removed = false;
            std::memset(item.out.log.topics, 0, sizeof item.out.log.topics);
            return Box::item;
        case Slot::block: keep(&item.block, kind, text); break;
        case Slot::address: keep(&item.address, kind, text); break;
        case Slot::log_index: keep(&item.log_index, kind, text); break;
        case Slot::topics: item.topics = kind; return kind == Kind::array ? Box::topics : Box::ignore;
        case Slot::topic: {
            const uint32_t i = item.topic_count++;
            if (i >= 4 || item.bad_topic >= 0) break;
            if (kind != Kind::string || text->cut || !is_hex_value(text->text, 64)) {
                item.bad_topic = static_cast<int>(i);
                break;
            }
            hex2bin(item.out.log.topics[i], text->text.c_str(), 32);
            break;
        }
        case Slot::removed: item.removed = kind == Kind::true_; break;
        }
        return Box::ignore;
    }

    static void keep(Text *field, Kind kind, const Text *text) {
        if (kind == Kind::string) {
            *field = *text;
        } else {
            field->kind = kind;
        }
    }

    void refuse(const std::string &problem) { fault = "log " + std::to_string(logs) + ": " + problem; }

    // The end of a log object: its checks in their order, then the log to
    // the sink.
    void item_read() {
        if (!fault.empty()) return;
        Item &it = item;
        if (it.block.kind != Kind::string) return refuse("blockNumber is missing or not a string");
        const std::string shown = it.block.text + (it.block.cut ? "..." : "");
        std::optional<uint64_t> block = it.block.cut ? std::nullopt : parse_quantity(it.block.text);
        if (!block) return refuse("blockNumber \"" + shown + "\" is not \"0x\" and 1 to 16 hex digits");
        if (*block > static_cast<uint64_t>(INT64_MAX))
            return refuse("blockNumber " + shown + " is beyond 0x7fffffffffffffff");
        if (it.address.kind != Kind::string || it.address.cut || !is_hex_value(it.address.text, 40))
            return refuse("address is not \"0x\" and 40 hex digits");
        if (it.topics != Kind::array) return refuse("topics is missing or not an array");
        if (it.topic_count > 4) return refuse("has more than 4 topics");
        if (it.bad_topic >= 0)
            return refuse("topic " + std::to_string(it.bad_topic) + " is not \"0x\" and 64 hex digits");
        ImportLog &out = it.out;
        out.has_index = it.log_index.kind != Kind::none;
        if (out.has_index) {
            std::optional<uint64_t> index = it.log_index.kind == Kind::string && !it.log_index.cut
                                                ? parse_quantity(it.log_index.text)
                                                : std::nullopt;
            if (!index) return refuse("logIndex is not \"0x\" and 1 to 16 hex digits");
            out.index = *index;
        } else {
            out.index = 0;
        }
        out.log.block_number = *block;
        hex2bin(out.log.address, it.address.text.c_str(), 20);
        out.removed = it.removed;
        if (!(*sink)(out, &stopped) && stopped.empty()) stopped = "the log could not be kept";
    }

    static size_t wanted(Slot s) {
        switch (s) {
        case Slot::error:
        case Slot::err_message:
        case Slot::block:
        case Slot::address:
        case Slot::log_index:
        case Slot::topic: return kTextMax;
        default: return 0;
        }
    }
    static void append(Text *t, bj::string_view s) {
        if (t->cut || t->ended) return;
        const char *p = s.data();
        size_t n = s.size();
        if (const void *nul = std::memchr(p, '\0', n)) {
            n = static_cast<size_t>(static_cast<const char *>(nul) - p);
            t->ended = true;
        }
        const size_t room = kTextMax - t->text.size();
        if (n > room) {
            n = room;
            t->cut = true;
            t->ended = false;
        }
        t->text.append(p, n);
    }
    void string_read(Slot s, Text *t) {
        t->kind = Kind::string;
        (void)value(s, Kind::string, t);
    }
    // A refusal of the sink stops the parser at once.
    bool go_on(bj::error_code &ec) {
        if (stopped.empty()) return true;
        ec = bj::error::exception;
        return false;
    }

    bool on_document_begin(bj::error_code &) { return true; }
    bool on_document_end(bj::error_code &) { return true; }
    bool on_object_begin(bj::error_code &) { return push(value(next_slot(), Kind::object)), true; }
    bool on_object_end(std::size_t, bj::error_code &ec) {
        if (top() == Box::item) item_read();
        depth--;
        return go_on(ec);
    }
    bool on_array_begin(bj::error_code &) { return push(value(next_slot(), Kind::array)), true; }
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
            pending = Slot::ignore;
        } else {
            name_read(key, key_len);
        }
        key_len = 0;
        key_long = false;
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code &) {
        if (!str_open) {
            str_open = true;
            str_slot = next_slot();
            str.reset();
        }
        if (wanted(str_slot) > 0) append(&str, s);
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code &) {
        if (!str_open) {
            str_slot = next_slot();
            str.reset();
        }
        str_open = false;
        if (wanted(str_slot) > 0) append(&str, s);
        string_read(str_slot, &str);
        return true;
    }
    bool on_number_part(bj::string_view, bj::error_code &) { return true; }
    bool on_int64(int64_t, bj::string_view, bj::error_code &) { return value(next_slot(), Kind::number), true; }
    bool on_uint64(uint64_t, bj::string_view, bj::error_code &) { return value(next_slot(), Kind::number), true; }
    bool on_double(double, bj::string_view, bj::error_code &) { return value(next_slot(), Kind::number), true; }
    bool on_bool(bool b, bj::error_code &) { return value(next_slot(), b ? Kind::true_ : Kind::other), true; }
    bool on_null(bj::error_code &) { return value(next_slot(), Kind::other), true; }
    bool on_comment_part(bj::string_view, bj::error_code &) { return true; }
    bool on_comment(bj::string_view, bj::error_code &) { return true; }
};

bj::parse_options reader_options() {
    bj::parse_options o;
    o.max_depth = kMaxDepth;
    o.allow_invalid_utf8 = true;  // as cJSON read them: log fields are checked by the hex rules anyway
    return o;
}

}  // namespace

struct ImportReader::Impl {
    std::string shown;
    Sink sink;
    bj::basic_parser<Handler> parser{reader_options()};
    bool in_text = false;  // a text has begun and not yet ended
    int answer = 0;        // texts begun
    std::string why;
    // The input's position: bytes fed before the current chunk, and the
    // line and column (from 1) they end at.
    uint64_t line = 1, column = 1;

    Impl(const std::string &name, Sink s) : shown(name == "-" ? "standard input" : name), sink(std::move(s)) {
        parser.handler().sink = &sink;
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

    bool syntax_error(const char *chunk, size_t at) {
        advance(chunk, at);
        why = shown + ": not valid JSON at line " + std::to_string(line) + ", column " + std::to_string(column);
        return false;
    }

    // The end of a text: what it says, in the order of the checks.
    bool text_read() {
        in_text = false;
        Handler &h = parser.handler();
        const std::string where = shown + ": answer " + std::to_string(answer);
        if (h.root == Kind::object && h.error != Kind::none) {
            why = where + " is a JSON-RPC error" +
                  (h.message == Kind::string ? ": " + h.message_text
                   : h.error == Kind::string ? ": " + h.error_text
                                             : std::string());
            return false;
        }
        if (h.root != Kind::array && (h.root != Kind::object || h.result != Kind::array)) {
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
        if (ec) return syntax_error(chunk, static_cast<size_t>(p - chunk) + *used);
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
                answer++;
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

ImportReader::ImportReader(const std::string &name, Sink sink) : impl_(new Impl(name, std::move(sink))) {}
ImportReader::~ImportReader() = default;
bool ImportReader::feed(const char *data, size_t len) { return impl_->feed(data, len); }
bool ImportReader::finish() { return impl_->finish(); }
const std::string &ImportReader::why() const { return impl_->why; }

}  // namespace qevcli
