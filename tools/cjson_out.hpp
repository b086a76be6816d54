// Writing JSON with cJSON: the output of qev count --json and qev stats
// --json (and of GET /v1/stats, which is the same text).
#pragma once

#include <cJSON.h>

#include <cstdint>
#include <memory>
#include <string>

namespace qevcli {

struct JsonDeleter {
    void operator()(cJSON *j) const noexcept { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Numbers beyond 2^53 lose digits in a JSON double; block numbers and counts
// of any real store stay far below.
inline cJSON *json_u64(uint64_t v) { return cJSON_CreateNumber(static_cast<double>(v)); }

// The object on one line; empty when cJSON cannot print it.
inline std::string json_text(const cJSON *object) {
    char *text = cJSON_PrintUnformatted(object);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    return out;
}

}  // namespace qevcli
