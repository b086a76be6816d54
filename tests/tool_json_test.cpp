// The JSON the qev tool writes: Boost.JSON's serializer with the numbers in
// the tool's own form, so that qev count --json, qev stats --json and the
// answers of qev serve keep their bytes; and a read value written back as
// it came (a JSON-RPC id).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "json.hpp"

namespace {

namespace bj = boost::json;
using qevcli::Json;
using qevcli::json_text;
using qevcli::parse_json;

TEST(ToolJson, NumbersKeepTheToolsForm) {
    struct Case {
        bj::value value;
        int decimals;
        const char *text;
    };
    const Case cases[] = {
        {0.123, -1, "0.123"},
        {2.0, -1, "2"},  // an integral double as an integer
        {12.5, -1, "12.5"},
        {0.001, -1, "0.001"},
        {0.1 + 0.2, -1, "0.30000000000000004"},  // as few digits as give the same double back
        {3e9, -1, "3000000000"},
        {0.1, 3, "0.100"},
        {2.0, 3, "2.000"},
        {uint64_t{18446744073709551615u}, -1, "18446744073709551615"},  // integers exact
        {int64_t{-5}, 3, "-5"},
        {nullptr, -1, "null"},
        {true, -1, "true"},
    };
    for (const Case &c : cases) EXPECT_EQ(json_text(c.value, c.decimals), c.text);
}

TEST(ToolJson, ObjectsKeepTheirOrderAndStringsAreEscaped) {
    const bj::object o{{"b", 1}, {"a", bj::array{1.5, "x\"\\\n\x01", nullptr}}, {"q\"", bj::object{}}};
    EXPECT_EQ(json_text(o), R"({"b":1,"a":[1.5,"x\"\\\n\u0001",null],"q\"":{}})");
}

TEST(ToolJson, ReadValuesGoBackAsTheyCame) {
    const char *texts[] = {"12345678901234567890123", "1.0",  "-0",   "1e3",
                           "\"q\\u00e9\\\"\"",        "null", "true", "[1.50,{\"a\":\"b\"}]"};
    const char *back[] = {"12345678901234567890123", "1.0",  "-0",   "1e3",
                          "\"q\xc3\xa9\\\"\"",       "null", "true", "[1.50,{\"a\":\"b\"}]"};
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; i++) {
        Json v;
        ASSERT_TRUE(parse_json(texts[i], std::strlen(texts[i]), &v)) << texts[i];
        EXPECT_EQ(json_text(v), back[i]);
    }
}

}  // namespace
