// Inline pieces of the bloom filter that the store uses on shared records.
//
// The inserting thread sets bits of the newest block's filter while query
// threads test it, so the store goes through these variants, which touch each
// byte as a relaxed atomic: a bit being set may or may not be seen, which only
// decides whether the block is a candidate; the exact test decides the count.
#pragma once

#include <atomic>
#include <cstdint>

namespace qev {

// Bit number k (0 to 2) of a value: the low 11 bits of the little-endian
// 16-bit word at bytes 2k and 2k + 1.
inline unsigned bloom_bit(const uint8_t *value, int k) noexcept {
    return static_cast<unsigned>(value[2 * k]) + 256u * (value[2 * k + 1] & 7u);
}

inline void bloom_add_shared(uint8_t *bloom, const uint8_t *value) noexcept {
    for (int k = 0; k < 3; k++) {
        unsigned x = bloom_bit(value, k);
        std::atomic_ref<uint8_t> byte(bloom[255 - x / 8]);
        byte.store(static_cast<uint8_t>(byte.load(std::memory_order_relaxed) | (1u << (x % 8))),
                   std::memory_order_relaxed);
    }
}

inline bool bloom_check_shared(const uint8_t *bloom, const uint8_t *value) noexcept {
    for (int k = 0; k < 3; k++) {
        unsigned x = bloom_bit(value, k);
        std::atomic_ref<uint8_t> byte(const_cast<uint8_t &>(bloom[255 - x / 8]));
        if ((byte.load(std::memory_order_relaxed) & (1u << (x % 8))) == 0) return false;
    }
    return true;
}

}  // namespace qev
