// Logs, addresses and topics made from small numbers, their hex texts and
// their fingerprints.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "logsvandrel.h"

namespace qevtest {

// A well-mixed 64-bit function of x (splitmix64's finaliser), from which
// the synthetic chains draw their logs.
inline uint64_t mix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A 20-byte address or 32-byte topic derived from a small number, so that
// distinct numbers give distinct first six bytes (distinct bloom bits are not
// promised: only the exact test decides).
template <size_t N>
inline void fill_value(uint8_t (&out)[N], uint64_t id) {
    for (size_t i = 0; i < N; i++) out[i] = static_cast<uint8_t>((id * 0x9e3779b97f4a7c15ULL >> (8 * (i % 8))) + i);
    std::memcpy(out, &id, 4);  // the low bytes name the value
}

inline qev_log_t make_log(uint64_t block, uint64_t address, std::initializer_list<uint64_t> topics = {}) {
    qev_log_t log;
    std::memset(&log, 0, sizeof log);
    log.block_number = block;
    fill_value(log.address, address + 1);
    size_t k = 0;
    for (uint64_t t : topics) {
        if (k == 4) break;
        fill_value(log.topics[k], t + 1);
        k++;
    }
    return log;
}

inline std::string to_hex(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s(2 + 2 * n, '0');
    char *p = s.data();
    p[1] = 'x';
    for (size_t i = 0; i < n; i++) {
        p[2 + 2 * i] = digits[bytes[i] >> 4];
        p[3 + 2 * i] = digits[bytes[i] & 15];
    }
    return s;
}

inline std::string address_hex(uint64_t address) {
    qev_log_t l = make_log(0, address);
    return to_hex(l.address, 20);
}

inline std::string topic_hex(uint64_t topic) {
    qev_log_t l = make_log(0, 0, {topic});
    return to_hex(l.topics[0], 32);
}

inline std::string zero_topic_hex() { return "0x" + std::string(64, '0'); }

inline uint64_t fp_address(const qev_log_t &l) { return murmur64A(l.address, 20, QEV_HASH_SEED); }
inline uint64_t fp_topic(const qev_log_t &l, int k) { return murmur64A(l.topics[k], 32, QEV_HASH_SEED); }

}  // namespace qevtest
