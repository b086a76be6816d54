// Reading JSON in the tests with Boost.JSON: the answers of anvil, the
// requests the scripted node receives and what qev serve answers.  Every
// accessor takes a value that may be null (absent, or of another kind) and
// gives a neutral result for it, so that a test reads a deep member in one
// expression and fails on the result.  Boost.JSON's definitions come from
// boost_json.cpp.
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace qevtest {

using JsonNode = boost::json::value;
// A parsed text; null when the text is not JSON.
using Json = std::unique_ptr<JsonNode>;

inline Json parse_json(const std::string &text) {
    boost::json::error_code ec;
    JsonNode v = boost::json::parse(text, ec);
    return ec ? nullptr : std::make_unique<JsonNode>(std::move(v));
}

// Member `name` of an object, or null.
inline const JsonNode *json_get(const JsonNode *v, const char *name) {
    const boost::json::object *o = v != nullptr ? v->if_object() : nullptr;
    return o != nullptr ? o->if_contains(name) : nullptr;
}
// Element `i` of an array, or null.
inline const JsonNode *json_at(const JsonNode *v, size_t i) {
    const boost::json::array *a = v != nullptr ? v->if_array() : nullptr;
    return a != nullptr && i < a->size() ? &(*a)[i] : nullptr;
}
// The elements of an array, none for anything else.
inline const boost::json::array &json_items(const JsonNode *v) {
    static const boost::json::array none;
    return v != nullptr && v->is_array() ? v->get_array() : none;
}
inline int json_size(const JsonNode *v) { return static_cast<int>(json_items(v).size()); }

inline bool json_is_string(const JsonNode *v) { return v != nullptr && v->is_string(); }
inline bool json_is_array(const JsonNode *v) { return v != nullptr && v->is_array(); }
inline bool json_is_object(const JsonNode *v) { return v != nullptr && v->is_object(); }
inline bool json_is_number(const JsonNode *v) { return v != nullptr && v->is_number(); }
inline bool json_is_null(const JsonNode *v) { return v != nullptr && v->is_null(); }
inline bool json_is_true(const JsonNode *v) { return v != nullptr && v->is_bool() && v->get_bool(); }
inline bool json_is_false(const JsonNode *v) { return v != nullptr && v->is_bool() && !v->get_bool(); }

// A string's text ("" for anything else).
inline const char *json_str(const JsonNode *v) { return json_is_string(v) ? v->get_string().c_str() : ""; }
// A number's value (0 for anything else).
inline double json_double(const JsonNode *v) { return json_is_number(v) ? v->to_number<double>() : 0; }
inline int json_int(const JsonNode *v) { return static_cast<int>(json_double(v)); }
// The value as JSON text on one line.
inline std::string json_print(const JsonNode *v) { return v != nullptr ? boost::json::serialize(*v) : "(none)"; }

}  // namespace qevtest
