// Hex text as nodes and people write it, read by one set of rules for every
// parser of the library and the tool: a node's answers, the chain's identity
// file, the values typed on a command line.  Each reader says which prefix
// it takes ("0x", or also "0X") and checks it; the digits are read here.
// The public hex2bin keeps its own, permissive form (common.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qev {

namespace detail {
// Value of every byte as a hex digit, 0xff for any other byte.
struct HexDigits {
    uint8_t v[256];
    constexpr HexDigits() : v() {
        for (int c = 0; c < 256; c++) v[c] = 0xff;
        for (int c = '0'; c <= '9'; c++) v[c] = static_cast<uint8_t>(c - '0');
        for (int c = 'a'; c <= 'f'; c++) v[c] = static_cast<uint8_t>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; c++) v[c] = static_cast<uint8_t>(c - 'A' + 10);
    }
};
inline constexpr HexDigits kHexDigits;
}  // namespace detail

// The value of hex digit `c` (0-9, a-f, A-F), or -1.
inline int hex_digit(char c) noexcept {
    const uint8_t d = detail::kHexDigits.v[static_cast<unsigned char>(c)];
    return d == 0xff ? -1 : d;
}

// Whether all `len` characters at `text` are hex digits.
bool hex_digits(const char *text, size_t len) noexcept;

// The number written by the `len` hex digits at `digits`: false unless there
// is at least one, all are hex digits and the value fits in 64 bits (leading
// zeros change no value).
inline bool hex_number(const char *digits, size_t len, uint64_t *out) noexcept {
    for (; len > 16 && *digits == '0'; len--) digits++;
    if (len < 1 || len > 16) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < len; i++) {
        const uint8_t d = detail::kHexDigits.v[static_cast<unsigned char>(digits[i])];
        if (d == 0xff) return false;
        v = v << 4 | d;
    }
    *out = v;
    return true;
}

// The 2n hex digits at `digits` as n bytes, the first digit the high half of
// the first byte: false at a character that is not a hex digit (`out` is then
// partly written).  Inline: the answer reader calls it for every address and
// topic of every log.
inline bool hex_bytes(const char *digits, size_t n, uint8_t *out) noexcept {
    const auto *s = reinterpret_cast<const unsigned char *>(digits);
    for (size_t i = 0; i < n; i++) {
        const uint8_t hi = detail::kHexDigits.v[s[2 * i]], lo = detail::kHexDigits.v[s[2 * i + 1]];
        if ((hi | lo) == 0xff) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// "0x" and 1 to 16 hex digits, as JSON-RPC writes a quantity ("0X" is not
// one).
bool hex_quantity(const char *text, size_t len, uint64_t *out) noexcept;

// "0x" or "0X" and exactly 64 hex digits (`len` bytes at `text`): a 32-byte
// hash.
bool hash_from_text(const char *text, size_t len, uint8_t out[32]) noexcept;
// "0x" and 64 lowercase hex digits of a 32-byte hash, NUL-terminated
// (67 bytes).
void hash_text(const uint8_t hash[32], char out[67]) noexcept;

}  // namespace qev
