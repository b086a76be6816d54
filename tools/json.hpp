// The tool's own JSON reader and the writing of JSON texts.
//
// cJSON keeps the position of every parse in one process-wide record, which
// the library's fetcher thread writes while it parses a node's answers; the
// tool parses on other threads at the same time (the height poller of sync,
// every connection of serve), so it reads JSON with this reader, which keeps
// no state outside the call.  The texts it writes are built as strings.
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
