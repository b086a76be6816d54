// The tool's JSON texts.  Reading goes through Boost.JSON's incremental
// parser (the library's answer parser uses it too), which builds the tool's
// plain Json tree: strict about the grammar (RFC 8259, valid UTF-8), no state
// outside the call, nesting bounded so that a hostile text cannot exhaust the
// stack, numbers kept as written.  Writing is Boost.JSON's serializer, with
// the tool's own form for numbers with a fraction.
#include <boost/json/basic_parser_impl.hpp>
// Boost.JSON's sources, compiled here once for the whole tool (header-only
// use: no Boost library is linked).
#include <boost/json/src.hpp>
#include <climits>
#include <cstdio>
#include <vector>

#include "json.hpp"

namespace qevcli {
namespace {

namespace bj = boost::json;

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

bool parse_json(const char *text, size_t len, Json *out, bool *too_deep) {
    *out = Json{};
    if (too_deep != nullptr) *too_deep = false;
    bj::parse_options options;
    options.max_depth = kJsonMaxDepth;
    try {
        bj::basic_parser<TreeBuilder> parser(options);
        parser.handler().root = out;
        bj::error_code ec;
        const size_t used = parser.write_some(false, text, len, ec);
        if (ec == bj::error::too_deep && too_deep != nullptr) *too_deep = true;
        return !ec && used == len && parser.done();
    } catch (...) {  // memory
        *out = Json{};
        return false;
    }
}

namespace {

// A double as the tool writes it: see json_text.
std::string number_text(double d, int decimals) {
    char buf[64];
    if (decimals >= 0) {
        std::snprintf(buf, sizeof buf, "%.*f", decimals, d);
    } else if (d == static_cast<double>(static_cast<int>(d < INT_MIN ? INT_MIN : d > INT_MAX ? INT_MAX : d))) {
        std::snprintf(buf, sizeof buf, "%d", static_cast<int>(d));
    } else {
        std::snprintf(buf, sizeof buf, "%1.15g", d);
        double back = 0;
        if (std::sscanf(buf, "%lg", &back) != 1 || back != d) std::snprintf(buf, sizeof buf, "%1.17g", d);
    }
    return buf;
}

void write(std::string *out, const bj::value &v, int decimals) {
    switch (v.kind()) {
    case bj::kind::double_: *out += number_text(v.get_double(), decimals); break;
    case bj::kind::array: {
        out->push_back('[');
        for (const bj::value &item : v.get_array()) {
            if (out->back() != '[') out->push_back(',');
            write(out, item, decimals);
        }
        out->push_back(']');
        break;
    }
    case bj::kind::object: {
        out->push_back('{');
        for (const bj::key_value_pair &member : v.get_object()) {
            if (out->back() != '{') out->push_back(',');
            *out += bj::serialize(bj::string_view(member.key()));
            out->push_back(':');
            write(out, member.value(), decimals);
        }
        out->push_back('}');
        break;
    }
    default: *out += bj::serialize(v);
    }
}

}  // namespace

std::string json_text(const bj::value &value, int decimals) {
    std::string out;
    write(&out, value, decimals);
    return out;
}

std::string json_text(const Json &value) {
    switch (value.kind) {
    case Json::kNull: return "null";
    case Json::kBool: return value.boolean ? "true" : "false";
    case Json::kNumber: return value.text;
    case Json::kString: return bj::serialize(bj::string_view(value.text));
    case Json::kArray:
    case Json::kObject: break;
    }
    const bool object = value.kind == Json::kObject;
    std::string out(1, object ? '{' : '[');
    for (size_t i = 0; i < value.values.size(); i++) {
        if (i > 0) out.push_back(',');
        if (object) out += bj::serialize(bj::string_view(value.names[i])) + ":";
        out += json_text(value.values[i]);
    }
    out.push_back(object ? '}' : ']');
    return out;
}

}  // namespace qevcli
