// Rounds of a store that is cut back and grows again, for the rollback
// suite and the helper host program alike (no test framework here): round 0
// holds blocks [0, kBase); every later round r first cuts the store back to
// block kCut, then adds blocks (kCut, kCut + tail(r)] with logs of its own.
// Everything follows from the seed and the round, so that a process that
// only knows the round can tell what the store may hold.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "logsvandrel.h"

namespace qevtest::rounds {

constexpr uint64_t kBase = 3000;           // round 0: blocks [0, kBase)
constexpr uint64_t kCut = kBase - 200;     // every later round cuts back to this block
constexpr uint64_t kMaxTail = 250;         // and adds at most this many blocks after it
constexpr uint64_t kAddresses = 6;         // address ids 0..5
constexpr uint64_t kTopics = 8;            // topic ids 0..7 (the first two positions)
constexpr uint64_t kBlocksPerInsert = 40;  // a round's blocks go in inserts of this many

inline uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The bytes of value `id` of a kind (distinct ids, distinct bytes).
inline void value_bytes(uint8_t *out, size_t n, uint64_t id, uint8_t kind) {
    for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(mix(id * 131 + kind) >> (8 * (i % 8))) ^ kind;
    std::memcpy(out, &id, 4);
}

// The last block of round r (kBase - 1 for round 0).
inline uint64_t newest(uint64_t seed, uint64_t r) {
    return r == 0 ? kBase - 1 : kCut + 1 + mix(seed ^ (r << 20)) % kMaxTail;
}

// The logs of round r's blocks [first, newest(r)] (round 0: from block 0),
// sorted by block; its newest block always holds logs.
inline std::vector<qev_log_t> logs(uint64_t seed, uint64_t r) {
    const uint64_t first = r == 0 ? 0 : kCut + 1, last = newest(seed, r);
    std::vector<qev_log_t> out;
    for (uint64_t b = first; b <= last; b++) {
        const uint64_t h = mix(seed * 0x100000001b3ull ^ (r << 32) ^ b);
        const uint64_t n = b == last ? 1 + h % 4 : h % 10 < 4 ? 1 + (h >> 8) % 4 : 0;
        for (uint64_t j = 0; j < n; j++) {
            const uint64_t v = mix(h + j);
            qev_log_t l;
            std::memset(&l, 0, sizeof l);
            l.block_number = b;
            value_bytes(l.address, 20, v % kAddresses, 1);
            value_bytes(l.topics[0], 32, (v >> 8) % kTopics, 2);
            if ((v >> 16) % 2) value_bytes(l.topics[1], 32, (v >> 24) % kTopics, 2);
            out.push_back(l);
        }
    }
    return out;
}

// The timestamp of block b in round r: the blocks above kCut get times of
// their round's own, so that one kept from another round shows.
inline uint64_t time_of(uint64_t r, uint64_t b) { return 1700000000 + 12 * b + (b > kCut ? 7 * r : 0); }

// The timestamps of round r's blocks, empty ones too, given before its
// inserts (the store holds them until it makes the blocks).
inline std::vector<qev_block_time_t> times(uint64_t seed, uint64_t r) {
    std::vector<qev_block_time_t> out;
    for (uint64_t b = r == 0 ? 0 : kCut + 1; b <= newest(seed, r); b++) out.push_back({b, time_of(r, b)});
    return out;
}

// The logs a store holds after round r is done (what round 0 leaves at and
// below kCut, then round r's).
inline std::vector<qev_log_t> state(uint64_t seed, uint64_t r) {
    std::vector<qev_log_t> out = logs(seed, 0);
    if (r == 0) return out;
    while (!out.empty() && out.back().block_number > kCut) out.pop_back();
    const std::vector<qev_log_t> tail = logs(seed, r);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

}  // namespace qevtest::rounds
