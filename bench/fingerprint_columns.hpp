// Fingerprint columns of a mainnet-shaped log stream, laid out in data pages
// as the store keeps them (address page a[slot], topic page t[4 * slot + k]),
// for builds of value index segments in benchmarks and tests.  The logs come
// from the workload generator in block order; absent topics are 32 zero
// bytes, as the store fingerprints them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common.hpp"
#include "logsvandrel.h"
#include "postings.hpp"
#include "workload.hpp"

namespace qevbench {

class FingerprintColumns {
public:
    // The first `logs` logs of the workload's stream.
    FingerprintColumns(const Workload &w, uint64_t logs) : logs_(logs) {
        std::vector<Log> block;
        qev_log_t l;
        uint64_t n = 0;
        for (uint64_t b = 0; n < logs; b++) {
            w.block_logs(b, &block);
            for (const Log &x : block) {
                if (n == logs) break;
                w.to_qev(b, x, &l);
                const uint64_t d = n / QEV_LOGS_PER_PAGE, s = n % QEV_LOGS_PER_PAGE;
                if (s == 0) {
                    addr_.emplace_back(new uint64_t[QEV_LOGS_PER_PAGE]());
                    topic_.emplace_back(new uint64_t[4 * QEV_LOGS_PER_PAGE]());
                }
                addr_[d][s] = qev::fingerprint20(l.address);
                for (int k = 0; k < 4; k++) topic_[d][4 * s + k] = qev::fingerprint32(l.topics[k]);
                n++;
            }
        }
    }

    uint64_t logs() const { return logs_; }
    // The fingerprint of column c (0 address, 1 + k topic k) of log n.
    uint64_t at(uint32_t c, uint64_t n) const {
        const uint64_t d = n / QEV_LOGS_PER_PAGE, s = n % QEV_LOGS_PER_PAGE;
        return c == 0 ? addr_[d][s] : topic_[d][4 * s + c - 1];
    }
    qev::ColumnSource source() const { return {this, &addresses, &topics}; }

private:
    static const uint64_t *addresses(const void *ctx, uint64_t d) {
        const auto *self = static_cast<const FingerprintColumns *>(ctx);
        return d < self->addr_.size() ? self->addr_[d].get() : nullptr;
    }
    static const uint64_t *topics(const void *ctx, uint64_t d) {
        const auto *self = static_cast<const FingerprintColumns *>(ctx);
        return d < self->topic_.size() ? self->topic_[d].get() : nullptr;
    }

    uint64_t logs_;
    std::vector<std::unique_ptr<uint64_t[]>> addr_, topic_;
};

}  // namespace qevbench
