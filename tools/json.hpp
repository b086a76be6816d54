// The tool's JSON reader and the writing of JSON texts.
//
// The reader is Boost.JSON's parser, the library's own: it keeps no state
// outside the call, so the height poller of sync and every connection of
// serve parse at the same time (cJSON, which the tool still uses to write
// its JSON output, keeps a failed parse's position in one process-wide
// record).  The texts it writes are built as strings.
#pragma once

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

// Parses the whole text as one value, nested at most 64 deep; false on any
// syntax error.
bool parse_json(const char *text, size_t len, Json *out);

// Appends `s` as a JSON string, quoted and escaped.
void append_json_string(std::string *out, const std::string &s);
// Appends a value read by parse_json as JSON text (a request id goes back
// as it came).
void append_json(std::string *out, const Json &value);

}  // namespace qevcli
