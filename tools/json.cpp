// The tool's JSON reader: a recursive descent over the text, strict about
// the grammar (RFC 8259), with a bound on nesting so that a hostile text
// cannot exhaust the stack.
#include "json.hpp"

#include <cctype>
#include <cstdio>

namespace qevcli {
namespace {

class JsonReader {
public:
    JsonReader(const char *p, const char *end) : p_(p), end_(end) {}
    // The whole text as one value; false on any syntax error.
    bool read(Json *out) {
        if (!value(out, 0)) return false;
        skip();
        return p_ == end_;
    }

private:
    static constexpr int kMaxDepth = 64;

    void skip() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) p_++;
    }
    bool literal(const char *word) {
        for (const char *w = word; *w != '\0'; w++, p_++) {
            if (p_ == end_ || *p_ != *w) return false;
        }
        return true;
    }
    bool string(std::string *out) {
        if (p_ == end_ || *p_ != '"') return false;
        for (p_++; p_ < end_; p_++) {
            char c = *p_;
            if (c == '"') {
                p_++;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (++p_ == end_) return false;
            switch (*p_) {
            case '"': out->push_back('"'); break;
            case '\\': out->push_back('\\'); break;
            case '/': out->push_back('/'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'n': out->push_back('\n'); break;
            case 'r': out->push_back('\r'); break;
            case 't': out->push_back('\t'); break;
            case 'u': {
                uint32_t code = 0;
                if (!unit(&code)) return false;
                if (code >= 0xd800 && code < 0xdc00) {
                    // A high surrogate must be followed by its low half.
                    uint32_t low = 0;
                    if (end_ - p_ < 3 || p_[1] != '\\' || p_[2] != 'u') return false;
                    p_ += 2;
                    if (!unit(&low) || low < 0xdc00 || low >= 0xe000) return false;
                    code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                } else if (code >= 0xdc00 && code < 0xe000) {
                    return false;
                }
                append_utf8(out, code);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    // Four hex digits after "\u"; p_ is left on the last one.
    bool unit(uint32_t *code) {
        for (int i = 0; i < 4; i++) {
            if (++p_ == end_ || !std::isxdigit(static_cast<unsigned char>(*p_))) return false;
            const char c = *p_;
            *code = *code * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return true;
    }
    static void append_utf8(std::string *out, uint32_t code) {
        if (code < 0x80) {
            out->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out->push_back(static_cast<char>(0xc0 | (code >> 6)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else if (code < 0x10000) {
            out->push_back(static_cast<char>(0xe0 | (code >> 12)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else {
            out->push_back(static_cast<char>(0xf0 | (code >> 18)));
            out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        }
    }
    // The grammar of a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(std::string *out) {
        const char *start = p_;
        auto digits = [this] {
            const char *from = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
            return p_ > from;
        };
        if (p_ < end_ && *p_ == '-') p_++;
        if (p_ < end_ && *p_ == '0') {
            p_++;
        } else if (!digits()) {
            return false;
        }
        if (p_ < end_ && *p_ == '.') {
            p_++;
            if (!digits()) return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            p_++;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) p_++;
            if (!digits()) return false;
        }
        out->assign(start, p_);
        return true;
    }
    // The items of an object or an array, from its opening bracket to
    // `close`, separated by commas; `item` reads one.
    template <typename Item>
    bool items(char close, Item item) {
        p_++;
        skip();
        if (p_ < end_ && *p_ == close) return ++p_, true;
        for (;;) {
            if (!item()) return false;
            skip();
            if (p_ == end_) return false;
            if (*p_ == close) return ++p_, true;
            if (*p_++ != ',') return false;
        }
    }
    bool value(Json *out, int depth) {
        if (depth > kMaxDepth) return false;
        skip();
        if (p_ == end_) return false;
        switch (*p_) {
        case '{':
            out->kind = Json::kObject;
            return items('}', [&] {
                skip();
                std::string name;
                if (!string(&name)) return false;
                skip();
                if (p_ == end_ || *p_++ != ':') return false;
                Json member;
                if (!value(&member, depth + 1)) return false;
                out->names.push_back(std::move(name));
                out->values.push_back(std::move(member));
                return true;
            });
        case '[':
            out->kind = Json::kArray;
            return items(']', [&] {
                Json item;
                if (!value(&item, depth + 1)) return false;
                out->values.push_back(std::move(item));
                return true;
            });
        case '"': out->kind = Json::kString; return string(&out->text);
        case 't': out->kind = Json::kBool; return out->boolean = true, literal("true");
        case 'f': out->kind = Json::kBool; return literal("false");
        case 'n': out->kind = Json::kNull; return literal("null");
        default: out->kind = Json::kNumber; return number(&out->text);
        }
    }

    const char *p_;
    const char *end_;
};

}  // namespace

bool parse_json(const char *text, size_t len, Json *out) {
    *out = Json{};
    return JsonReader(text, text + len).read(out);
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
