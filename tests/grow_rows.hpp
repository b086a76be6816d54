// A store that only grows, for the suites that kill its writer: block b
// holds 20 to 39 logs (the same for every seed: stores of one shape), their
// values a function of the seed and b, so that a process that only knows
// how many blocks a store holds can tell every log in it.
// Addresses: id 0 in about half the logs, ids 1..99 in most others, and
// ids 1000 + b for one log in 64 (rare ones); topic 0: id 0 in half the
// logs, else 1..9.  No test framework here (the helper host uses it too).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "log_values.hpp"
#include "logsvandrel.h"

namespace qevtest::grow {

inline uint64_t logs_in(uint64_t b) { return 20 + mix64(b * 0x9e37ull) % 20; }

struct Ids {
    uint64_t address, topic0, topic1;
};

inline Ids ids(uint64_t seed, uint64_t b, uint64_t j) {
    const uint64_t v = mix64((seed << 40) ^ (b << 8) ^ j);
    Ids id;
    id.address = v % 64 == 0 ? 1000 + b : v % 2 == 0 ? 0 : 1 + (v >> 8) % 99;
    id.topic0 = (v >> 20) % 2 == 0 ? 0 : 1 + (v >> 24) % 9;
    id.topic1 = (v >> 32) % 16;
    return id;
}

// The logs of blocks [from, to), sorted by block.
inline std::vector<qev_log_t> logs(uint64_t seed, uint64_t from, uint64_t to) {
    std::vector<qev_log_t> out;
    for (uint64_t b = from; b < to; b++)
        for (uint64_t j = 0, n = logs_in(b); j < n; j++) {
            const Ids id = ids(seed, b, j);
            qev_log_t l;
            std::memset(&l, 0, sizeof l);
            l.block_number = b;
            fill_value(l.address, id.address + 1);  // as make_log and address_hex number them
            fill_value(l.topics[0], id.topic0 + 1);
            fill_value(l.topics[1], 101 + id.topic1);
            out.push_back(l);
        }
    return out;
}

// A filter on ids (address and topic 0; UINT64_MAX for none) and its count
// over blocks [0, blocks) by brute force.
struct Pick {
    uint64_t address, topic0;
};
inline int64_t count(uint64_t seed, uint64_t blocks, const Pick &p) {
    int64_t c = 0;
    for (uint64_t b = 0; b < blocks; b++)
        for (uint64_t j = 0, n = logs_in(b); j < n; j++) {
            const Ids id = ids(seed, b, j);
            c += (p.address == UINT64_MAX || id.address == p.address) &&
                 (p.topic0 == UINT64_MAX || id.topic0 == p.topic0);
        }
    return c;
}

}  // namespace qevtest::grow
