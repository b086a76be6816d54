// The tool's JSON texts.  Reading goes through Boost.JSON's incremental
// parser (the library's answer parser uses it too), which builds the tool's
// plain Json tree: strict about the grammar (RFC 8259, valid UTF-8), no state
// outside the call, nesting bounded so that a hostile text cannot exhaust the
// stack, numbers kept as written.  Writing builds strings.
#include <boost/json/basic_parser_impl.hpp>
// The definitions the parser needs from Boost.JSON's sources, compiled here
// (header-only use: no Boost library is linked).
#include <boost/json/detail/impl/default_resource.ipp>
#include <boost/json/detail/impl/except.ipp>
#include <boost/json/detail/impl/shared_resource.ipp>
#include <boost/json/detail/impl/stack.ipp>
#include <boost/json/impl/error.ipp>
#include <vector>

#include "json.hpp"

namespace qevcli {
namespace {

namespace bj = boost::json;

constexpr int kMaxDepth = 64;

// The parser's events, building the tree: `open` holds the containers being
// filled, innermost last; a finished value goes into the innermost one (under
// the key read last, for an object) or becomes the root.
struct TreeBuilder {
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    Json *root = nullptr;
    std::vector<Json *> open;
    std::string part;  // the string, key or number read so far
    std::string key;   // the key of the value to come

    // A new value in its place; the caller fills it.
    Json *place() {
        if (open.empty()) return root;
        Json *c = open.back();
        if (c->kind == Json::kObject) c->names.push_back(std::move(key));
        c->values.emplace_back();
        return &c->values.back();
    }
    bool begin(Json::Kind kind) {
        Json *v = place();
        v->kind = kind;
        open.push_back(v);
        return true;
    }
    bool scalar(Json::Kind kind, std::string text = {}, bool b = false) {
        Json *v = place();
        v->kind = kind;
        v->text = std::move(text);
        v->boolean = b;
        return true;
    }
    std::string take(bj::string_view s) {
        part.append(s.data(), s.size());
        std::string out = std::move(part);
        part.clear();
        return out;
    }

    bool on_document_begin(bj::error_code &) { return true; }
    bool on_document_end(bj::error_code &) { return true; }
    bool on_array_begin(bj::error_code &) { return begin(Json::kArray); }
    bool on_array_end(std::size_t, bj::error_code &) { return open.pop_back(), true; }
    bool on_object_begin(bj::error_code &) { return begin(Json::kObject); }
    bool on_object_end(std::size_t, bj::error_code &) { return open.pop_back(), true; }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code &) {
        return part.append(s.data(), s.size()), true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code &) { return scalar(Json::kString, take(s)); }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code &) { return part.append(s.data(), s.size()), true; }
    bool on_key(bj::string_view s, std::size_t, bj::error_code &) { return key = take(s), true; }
    bool on_number_part(bj::string_view s, bj::error_code &) { return part.append(s.data(), s.size()), true; }
    bool on_int64(int64_t, bj::string_view s, bj::error_code &) { return scalar(Json::kNumber, take(s)); }
    bool on_uint64(uint64_t, bj::string_view s, bj::error_code &) { return scalar(Json::kNumber, take(s)); }
    bool on_double(double, bj::string_view s, bj::error_code &) { return scalar(Json::kNumber, take(s)); }
    bool on_bool(bool b, bj::error_code &) { return scalar(Json::kBool, {}, b); }
    bool on_null(bj::error_code &) { return scalar(Json::kNull); }
    bool on_comment_part(bj::string_view, bj::error_code &) { return true; }
    bool on_comment(bj::string_view, bj::error_code &) { return true; }
};

}  // namespace

bool parse_json(const char *text, size_t len, Json *out) {
    *out = Json{};
    bj::parse_options options;
    options.max_depth = kMaxDepth;
    try {
        bj::basic_parser<TreeBuilder> parser(options);
        parser.handler().root = out;
        bj::error_code ec;
        const size_t used = parser.write_some(false, text, len, ec);
        return !ec && used == len && parser.done();
    } catch (...) {  // memory
        *out = Json{};
        return false;
    }
}

void append_json_string(std::string *out, const std::string &s) {
    out->push_back('"');
    for (unsigned char c : s) {
        switch (c) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                *out += buf;
            } else {
                out->push_back(static_cast<char>(c));
            }
        }
    }
    out->push_back('"');
}

void append_json(std::string *out, const Json &value) {
    switch (value.kind) {
    case Json::kNull: *out += "null"; break;
    case Json::kBool: *out += value.boolean ? "true" : "false"; break;
    case Json::kNumber: *out += value.text; break;
    case Json::kString: append_json_string(out, value.text); break;
    case Json::kArray:
    case Json::kObject:
        out->push_back(value.kind == Json::kArray ? '[' : '{');
        for (size_t i = 0; i < value.values.size(); i++) {
            if (i > 0) out->push_back(',');
            if (value.kind == Json::kObject) {
                append_json_string(out, value.names[i]);
                out->push_back(':');
            }
            append_json(out, value.values[i]);
        }
        out->push_back(value.kind == Json::kArray ? ']' : '}');
        break;
    }
}

}  // namespace qevcli
