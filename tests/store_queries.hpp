// An open store owned by a test, and count queries on it in plain values.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "log_values.hpp"
#include "logsvandrel.h"

namespace qevtest {

// Owns an open store; frees it when it goes away.
struct StoreHandle {
    qev_t *store = nullptr;
    StoreHandle() = default;
    ~StoreHandle() { close(); }
    StoreHandle(const StoreHandle &) = delete;
    StoreHandle &operator=(const StoreHandle &) = delete;
    qev_status_t open(const std::string &dir, uint64_t ram_limit = 0) {
        close();
        return qev_open(dir.c_str(), ram_limit, &store);
    }
    void close() {
        if (store != nullptr) qev_free(store);
        store = nullptr;
    }
    uint64_t blocks() const {
        uint64_t n = ~0ull;
        qev_blocks_count(store, &n);
        return n;
    }
    uint64_t logs() const {
        uint64_t n = ~0ull;
        qev_logs_count(store, &n);
        return n;
    }
    qev_status_t insert(const std::vector<qev_log_t> &logs) { return qev_insert(store, logs.size(), logs.data()); }
};

// A count query in plain values: any address in `addresses` (all when
// empty) and at each position k a topic in topics[k] (any when empty), as
// hex texts.
struct Filter {
    std::string name;  // for messages
    uint64_t from = 0;
    uint64_t to = ~0ull;
    std::vector<std::string> addresses;
    std::vector<std::string> topics[4];
    int64_t limit = 0;
};

// The same with addresses and topics given by the ids of address_hex and
// topic_hex.
struct LogFilter {
    std::string name;  // for messages
    uint64_t from = 0;
    uint64_t to = ~0ull;
    std::vector<uint64_t> addresses;
    std::vector<uint64_t> topics[4];
};

struct Count {
    qev_status_t status;
    int64_t total;
    bool operator==(const Count &o) const { return status == o.status && total == o.total; }
};

inline std::ostream &operator<<(std::ostream &os, const Count &c) {
    return os << "{status " << c.status << ", total " << c.total << "}";
}

// Fills a record allocated for the filter's list sizes.
inline void fill_query(qev_query_t *q, const Filter &f) {
    q->from_block = f.from;
    q->to_block = f.to;
    q->limit = f.limit;
    for (size_t i = 0; i < f.addresses.size(); i++) q->addresses[i].encoded = f.addresses[i].c_str();
    for (int k = 0; k < 4; k++)
        for (size_t i = 0; i < f.topics[k].size(); i++) q->topics[k][i].encoded = f.topics[k][i].c_str();
}

inline Count run_query(qev_t *store, const Filter &f) {
    uint64_t tl[4];
    for (int k = 0; k < 4; k++) tl[k] = f.topics[k].size();
    qev_query_t *q = nullptr;
    qev_status_t rc = qev_query_alloc(&q, f.addresses.size(), tl);
    if (rc != QEV_OK) return {rc, -1};
    fill_query(q, f);
    int64_t total = -1;
    rc = qev_query(store, q, &total);
    qev_query_free(q);
    return {rc, total};
}

// A series in plain values: the status, *buckets and all n counts.
struct Series {
    qev_status_t status;
    uint64_t buckets;
    std::vector<int64_t> counts;
};

inline Series run_series(qev_t *store, const Filter &f, uint64_t every, uint64_t n) {
    uint64_t tl[4];
    for (int k = 0; k < 4; k++) tl[k] = f.topics[k].size();
    qev_query_t *q = nullptr;
    Series s{qev_query_alloc(&q, f.addresses.size(), tl), ~0ull, std::vector<int64_t>(n, -7)};
    if (s.status != QEV_OK) return s;
    fill_query(q, f);
    s.status = qev_query_series(store, q, every, s.counts.data(), n, &s.buckets);
    qev_query_free(q);
    return s;
}

inline Filter texts_of(const LogFilter &f) {
    Filter t{f.name, f.from, f.to, {}, {}};
    for (uint64_t a : f.addresses) t.addresses.push_back(address_hex(a));
    for (int k = 0; k < 4; k++)
        for (uint64_t v : f.topics[k]) t.topics[k].push_back(topic_hex(v));
    return t;
}

// The count the store gives for a filter; -1 when the query fails.
inline int64_t store_count(qev_t *store, const Filter &f) {
    const Count c = run_query(store, f);
    return c.status == QEV_OK ? c.total : -1;
}
inline int64_t store_count(qev_t *store, const LogFilter &f) { return store_count(store, texts_of(f)); }

inline uint64_t logs_of(qev_t *store) {
    uint64_t n = 0;
    qev_logs_count(store, &n);
    return n;
}
inline uint64_t blocks_of(qev_t *store) {
    uint64_t n = 0;
    qev_blocks_count(store, &n);
    return n;
}

}  // namespace qevtest
