// Fingerprints, hex decoding and the block bloom filter.
//
// murmur64A is MurmurHash64A with a 32-bit seed; the store keeps its values
// in the data pages, so the function and QEV_HASH_SEED are part of the data
// directory's format.  The bloom filter takes its three bit numbers straight
// from a value's first six bytes, without hashing.
#include <cassert>
#include <cstring>

#include "common.hpp"
#include "logsvandrel.h"

extern "C" QEV_API uint64_t murmur64A(const void *data, uint64_t len, uint32_t seed) noexcept {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint64_t h = static_cast<uint64_t>(seed) ^ (len * qev::kMurmurM);
    const uint64_t blocks = len / 8;
    for (uint64_t i = 0; i < blocks; i++) h = qev::murmur_block(h, p + 8 * i);
    const unsigned char *tail = p + 8 * blocks;
    const uint64_t t = len & 7;
    if (t > 0) {
        for (uint64_t j = 0; j < t; j++) h ^= static_cast<uint64_t>(tail[j]) << (8 * j);
        h *= qev::kMurmurM;
    }
    return qev::murmur_final(h);
}

namespace {

// Digit values of every byte: 0-9, then a-z and A-Z as 10 to 35, 0 otherwise.
struct DigitTable {
    unsigned char v[256];
    constexpr DigitTable() : v() {
        for (int c = '0'; c <= '9'; c++) v[c] = static_cast<unsigned char>(c - '0');
        for (int c = 'a'; c <= 'z'; c++) v[c] = static_cast<unsigned char>(c - 'a' + 10);
        for (int c = 'A'; c <= 'Z'; c++) v[c] = static_cast<unsigned char>(c - 'A' + 10);
    }
};
constexpr DigitTable kDigits;

}  // namespace

extern "C" QEV_API int hex2bin(uint8_t *out, const char *text, int32_t n) noexcept {
    if (n <= 0) return 0;
    assert(text != nullptr);
    // Make sure none of the first 2 + 2n characters is the terminator before
    // decoding, without reading beyond it.
    const size_t need = 2 + 2 * static_cast<size_t>(n);
    if (strnlen(text, need) < need) return 1;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text) + 2;
    for (int32_t i = 0; i < n; i++) {
        out[i] = static_cast<uint8_t>(kDigits.v[s[2 * i]] * 16 + kDigits.v[s[2 * i + 1]]);
    }
    return 0;
}

extern "C" QEV_API void bloom_add(uint8_t *bloom, const uint8_t *value) noexcept {
    for (int k = 0; k < 3; k++) {
        unsigned x = qev::bloom_bit(value, k);
        bloom[255 - x / 8] |= static_cast<uint8_t>(1u << (x % 8));
    }
}

extern "C" QEV_API bool bloom_check(const uint8_t *bloom, const uint8_t *value) noexcept {
    for (int k = 0; k < 3; k++) {
        unsigned x = qev::bloom_bit(value, k);
        if ((bloom[255 - x / 8] & (1u << (x % 8))) == 0) return false;
    }
    return true;
}
