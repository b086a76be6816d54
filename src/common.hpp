// Inline pieces of the fingerprint hash and of the bloom filter.
//
// murmur64A is built from the two MurmurHash64A steps below; the store's
// insert loop uses the fixed-length forms, so that it can inline and overlap
// the five hashes of a log.
//
// The inserting thread sets bits of the newest block's filter while query
// threads test it, so the store goes through these variants, which touch each
// byte as a relaxed atomic: a bit being set may or may not be seen, which only
// decides whether the block is a candidate; the exact test decides the count.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "logsvandrel.h"

namespace qev {

constexpr uint64_t kMurmurM = 0xc6a4a7935bd1e995ULL;

// Mixes one 8-byte block into the hash.
inline uint64_t murmur_block(uint64_t h, const uint8_t *p) noexcept {
    uint64_t k;
    std::memcpy(&k, p, 8);  // little-endian on every target
    k *= kMurmurM;
    k ^= k >> 47;
    k *= kMurmurM;
    h ^= k;
    return h * kMurmurM;
}

inline uint64_t murmur_final(uint64_t h) noexcept {
    h ^= h >> 47;
    h *= kMurmurM;
    return h ^ (h >> 47);
}

// murmur64A(v, 20, QEV_HASH_SEED): an address's fingerprint.
inline uint64_t fingerprint20(const uint8_t *v) noexcept {
    uint64_t h = static_cast<uint64_t>(QEV_HASH_SEED) ^ (20 * kMurmurM);
    h = murmur_block(h, v);
    h = murmur_block(h, v + 8);
    uint32_t tail;
    std::memcpy(&tail, v + 16, 4);  // the four tail bytes, first one lowest
    h ^= tail;
    h *= kMurmurM;
    return murmur_final(h);
}

// murmur64A(v, 32, QEV_HASH_SEED): a topic's fingerprint.
inline uint64_t fingerprint32(const uint8_t *v) noexcept {
    uint64_t h = static_cast<uint64_t>(QEV_HASH_SEED) ^ (32 * kMurmurM);
    h = murmur_block(h, v);
    h = murmur_block(h, v + 8);
    h = murmur_block(h, v + 16);
    h = murmur_block(h, v + 24);
    return murmur_final(h);
}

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
