// The hex readers of hex.hpp that are not inline, and the one writer of a
// hash's text.
#include "hex.hpp"

namespace qev {

bool hex_digits(const char *text, size_t len) noexcept {
    for (size_t i = 0; i < len; i++)
        if (detail::kHexDigits.v[static_cast<unsigned char>(text[i])] == 0xff) return false;
    return true;
}

bool hex_quantity(const char *text, size_t len, uint64_t *out) noexcept {
    return len >= 3 && text[0] == '0' && text[1] == 'x' && hex_number(text + 2, len - 2, out);
}

bool hash_from_text(const char *text, size_t len, uint8_t out[32]) noexcept {
    return len == 66 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && hex_bytes(text + 2, 32, out);
}

void hash_text(const uint8_t hash[32], char out[67]) noexcept {
    static const char digits[] = "0123456789abcdef";
    out[0] = '0';
    out[1] = 'x';
    for (int i = 0; i < 32; i++) {
        out[2 + 2 * i] = digits[hash[i] >> 4];
        out[3 + 2 * i] = digits[hash[i] & 15];
    }
    out[66] = '\0';
}

}  // namespace qev
