// The tool's JSON, read and written with Boost.JSON.
//
// The reader is Boost.JSON's parser, the library's own: it keeps no state
// outside the call, so the height poller of sync and every connection of
// serve parse at the same time.  What the tool writes is a boost::json value
// serialized on one line; numbers with a fraction are written the way the
// tool has always written them (Boost.JSON's own form is 1.5E0).
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qevcli {

// A parsed JSON value.  Numbers keep their text as written, so that an
// integer beyond a double's precision is never rounded on its way through.
struct Json {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    bool boolean = false;            // a bool's value
    std::string text;                // a string's value (UTF-8), or a number's text
    std::vector<std::string> names;  // an object's member names, in order
    std::vector<Json> values;        // its members' values, or an array's items

    // The first member of that name, or null.
    const Json *member(const char *name) const {
        for (size_t i = 0; i < names.size(); i++) {
            if (names[i] == name) return &values[i];
        }
        return nullptr;
    }
};

// The deepest nesting of arrays and objects that parse_json reads.
constexpr int kJsonMaxDepth = 64;

// Parses the whole text as one value, nested at most kJsonMaxDepth deep;
// false on any syntax error, with *too_deep (when given) telling a text
// that nests deeper from one that is not JSON.
bool parse_json(const char *text, size_t len, Json *out, bool *too_deep = nullptr);

// `value` as JSON text on one line.  A number with a fraction is written
// with `decimals` digits after the point, or, when `decimals` is negative,
// with as few as give back the same double (an integral one as an integer).
std::string json_text(const boost::json::value &value, int decimals = -1);
// A value read by parse_json back as JSON text, its numbers as they were
// written: a request id goes back as it came.
std::string json_text(const Json &value);

}  // namespace qevcli
