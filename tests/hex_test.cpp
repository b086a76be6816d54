// The hex readers every parser of the library uses: prefixes, lengths and
// digits accepted and refused, and a hash's text read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "hex.hpp"

namespace {

struct NumberCase {
    const char *text;
    bool ok;
    uint64_t value;
};

TEST(HexNumber, DigitsOfEitherCaseWithinSixtyFourBits) {
    const std::string zeros64(64, '0');
    const std::string one65 = zeros64 + "1", max80 = zeros64 + "ffffffffffffffff", bad65 = zeros64 + "g";
    const NumberCase cases[] = {
        {"0", true, 0},
        {"f", true, 15},
        {"Ab", true, 0xab},
        {"00000000000000ff", true, 0xff},
        {one65.c_str(), true, 1},  // leading zeros change no value, however many
        {max80.c_str(), true, UINT64_MAX},
        {zeros64.c_str(), true, 0},
        {bad65.c_str(), false, 0},
        {"010000000000000000", false, 0},        // seventeen significant digits after a zero
        {"ffffffffffffffff", true, UINT64_MAX},  // the largest, no wrap
        {"123456789abcdef0", true, 0x123456789abcdef0ull},
        {"", false, 0},                   // no digit
        {"10000000000000000", false, 0},  // seventeen digits
        {"12g4", false, 0},               // a letter past f
        {"-1", false, 0},                 // no sign
        {" 1", false, 0},                 // no space
        {"0x1", false, 0},                // the prefix is the caller's
    };
    for (const NumberCase &c : cases) {
        uint64_t v = 7;
        EXPECT_EQ(qev::hex_number(c.text, std::strlen(c.text), &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 7u) << c.text << ": written only when read";
    }
}

TEST(HexQuantity, TakesOnlyTheLowercasePrefix) {
    const NumberCase cases[] = {
        {"0x0", true, 0},
        {"0x1f", true, 0x1f},
        {"0xffffffffffffffff", true, UINT64_MAX},
        {"0X1f", false, 0},
        {"0x", false, 0},
        {"1f", false, 0},
        {"x1f", false, 0},
        {"0x1f ", false, 0},
        {"0x10000000000000000", false, 0},
        {"0x00000000000000000001", true, 1},
    };
    for (const NumberCase &c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(qev::hex_quantity(c.text, std::strlen(c.text), &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // The length given is what is read: a NUL inside is a character like any other.
    uint64_t v = 0;
    EXPECT_FALSE(
        qev::hex_quantity("0x1\0"
                          "2",
                          5, &v));
    EXPECT_TRUE(qev::hex_quantity("0x12", 3, &v));
    EXPECT_EQ(v, 1u);
}

TEST(HexBytes, PairsOfDigitsHighHalfFirst) {
    uint8_t out[4] = {};
    ASSERT_TRUE(qev::hex_bytes("00Ff10a5", 4, out));
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(out[2], 0x10);
    EXPECT_EQ(out[3], 0xa5);
    // Any character that is not a digit, in either half of any byte.
    for (const char *bad : {"0g000000", "g0000000", "000000 0", "0000000z",
                            "00\x80"
                            "00000"})
        EXPECT_FALSE(qev::hex_bytes(bad, 4, out)) << bad;
    EXPECT_TRUE(qev::hex_bytes("zz", 0, out)) << "no byte asked, no character read";
}

TEST(HexDigits, EveryByteIsADigitOrNot) {
    int digits = 0;
    for (int c = 0; c < 256; c++) {
        const char ch = static_cast<char>(c);
        const bool is = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        EXPECT_EQ(qev::hex_digits(&ch, 1), is) << c;
        EXPECT_EQ(qev::hex_digit(ch) >= 0, is) << c;
        digits += is ? 1 : 0;
    }
    EXPECT_EQ(digits, 22);
    EXPECT_EQ(qev::hex_digit('7'), 7);
    EXPECT_EQ(qev::hex_digit('c'), 12);
    EXPECT_EQ(qev::hex_digit('C'), 12);
    EXPECT_TRUE(qev::hex_digits("", 0));
    EXPECT_FALSE(qev::hex_digits("abcdefg", 7));
}

TEST(HashText, ReadsBackWhatItWritesAndRefusesEveryOtherShape) {
    uint8_t hash[32];
    for (int i = 0; i < 32; i++) hash[i] = static_cast<uint8_t>(i * 37 + 5);
    char text[67];
    qev::hash_text(hash, text);
    EXPECT_EQ(std::strlen(text), 66u);
    EXPECT_EQ(std::string(text, 8), "0x052a4f");
    uint8_t back[32] = {};
    ASSERT_TRUE(qev::hash_from_text(text, 66, back));
    EXPECT_EQ(std::memcmp(back, hash, 32), 0);

    const std::string good(text);
    std::string upper_prefix = good;
    upper_prefix[1] = 'X';
    EXPECT_TRUE(qev::hash_from_text(upper_prefix.data(), 66, back)) << "a hash's prefix may be \"0X\"";
    const std::string bad[] = {
        good.substr(0, 65),     // a digit short
        good + "0",             // a digit more
        "1x" + good.substr(2),  // not a prefix
        good.substr(0, 40) + "g" + good.substr(41),
        good.substr(2) + "00",  // no prefix, 66 digits
    };
    for (const std::string &b : bad) EXPECT_FALSE(qev::hash_from_text(b.data(), b.size(), back)) << b;
}

}  // namespace
