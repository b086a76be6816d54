// Side-by-side measurements of the store against what a user would
// otherwise run, on the same machine, the same data and in the same run:
//
// - query/<store>/<query>/<range>/ours    qev_query on the store, its
//   indexes in use
// - query/<store>/<query>/<range>/ours_scan  the same with every index off:
//   the scan of block records and fingerprint columns alone
// - query/<store>/<query>/<range>/sqlite  SELECT count(*) on a SQLite table
//   of the same logs, with the indexes a careful user creates for them
// - query/<store>/<query>/<range>/readloop  a plain loop that reads the same
//   bytes as the scan (the block records of the range and the fingerprint
//   columns of the blocks the filter cannot exclude): the machine's own
//   speed over them
// - series/<store>/<query>/<buckets>/{ours,counts,sqlite}  1,000 buckets
//   over the whole store: qev_query_series, one qev_query per bucket, and
//   SQLite's GROUP BY
// - index_build/<store>  the value index of a copy of the store without its
//   index files, from opening until the indexer is idle
// - insert/<files>/<where>  qev_insert of prepared logs, the indexer running
//   beside it; .../indexed  the same until the indexer has caught up
// - sync/...    parsing eth_getLogs answers, and parse + sort + insert
//
// Ranges: the newest N blocks (newest_N, in the store's unsealed blocks
// page when the store is large enough), the N blocks that end the first,
// sealed, blocks page (sealed_N), and the whole store (all).
//
// Stores are generated once from a seed into a cache directory and reused.
// Before any timing the value index of each store is waited for, and every
// query's count is computed with the indexes, without them and by SQLite;
// the program exits with status 1 if the three do not agree.
//
// Flags (before the Google Benchmark ones), or the environment:
//   --qev_dir=DIR        QEV_BENCH_DIR     cache of stores (/tmp/qev-bench)
//   --qev_stores=LIST    QEV_BENCH_STORES  name:blocks[:logs per block],...
//                        (small:2000,unsealed:20000:250,large:200000; 260
//                        logs per block when not given)
//   --qev_seed=N         QEV_BENCH_SEED    workload seed (1)
//   --qev_insert_logs=N  QEV_BENCH_INSERT_LOGS  prepared logs per insert run (2000000)
//   --qev_sync_ranges=N  QEV_BENCH_SYNC_RANGES  129-block answers for sync (8)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fetcher.hpp"
#include "logsvandrel.h"
#include "store_indexes.hpp"
#include "workload.hpp"

namespace fs = std::filesystem;
using qevbench::Log;
using qevbench::query_list;
using qevbench::QueryCase;
using qevbench::Workload;

namespace {

// ---------------------------------------------------------------------------
// Configuration

// One store of the comparison: its name, its blocks and the mean logs of a
// block of its workload.
struct StoreShape {
    std::string name;
    uint64_t blocks;
    double logs_per_block = qevbench::kMeanLogsPerBlock;
};

struct Config {
    std::string dir = "/tmp/qev-bench";
    // A store of one page's first blocks, one wholly in its unsealed blocks
    // page (20,000 blocks, about 5 million logs), and one of a sealed page and
    // a full unsealed one.
    std::vector<StoreShape> stores = {{"small", 2000}, {"unsealed", 20000, 250}, {"large", 200000}};
    uint64_t seed = 1;
    uint64_t insert_logs = 2000000;
    uint64_t sync_ranges = 8;
};

std::vector<StoreShape> parse_stores(const std::string &list) {
    std::vector<StoreShape> out;
    size_t at = 0;
    while (at < list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(at, comma - at);
        size_t colon = item.find(':');
        if (colon != std::string::npos) {
            StoreShape s{item.substr(0, colon), std::strtoull(item.c_str() + colon + 1, nullptr, 10)};
            const size_t second = item.find(':', colon + 1);
            if (second != std::string::npos) s.logs_per_block = std::strtod(item.c_str() + second + 1, nullptr);
            if (!(s.logs_per_block > 0)) s.logs_per_block = qevbench::kMeanLogsPerBlock;
            out.push_back(s);
        }
        at = comma + 1;
    }
    return out;
}

Config parse_config(int *argc, char **argv) {
    using qevbench::to_u64;
    Config c;
    qevbench::parse_options(
        argc, argv,
        {{"dir", "QEV_BENCH_DIR", [&](const char *v) { c.dir = v; }},
         {"stores", "QEV_BENCH_STORES", [&](const char *v) { c.stores = parse_stores(v); }},
         {"seed", "QEV_BENCH_SEED", [&](const char *v) { c.seed = to_u64(v); }},
         {"insert_logs", "QEV_BENCH_INSERT_LOGS", [&](const char *v) { c.insert_logs = to_u64(v); }},
         {"sync_ranges", "QEV_BENCH_SYNC_RANGES", [&](const char *v) { c.sync_ranges = to_u64(v); }}});
    return c;
}

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "compare_bench: %s\n", what.c_str());
    std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of every thread of the process: the store's writer and its
// indexer together.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// ---------------------------------------------------------------------------
// Building the stores: one pass over the workload feeds the store, the SQL
// table, or both.

void sql_exec(sqlite3 *db, const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(std::string(sql) + ": " + (err ? err : "?"));
}

struct Dataset {
    std::string name;
    std::string store_dir;
    std::string sqlite_path;
    uint64_t blocks = 0;  // blocks_count of the store
    uint64_t logs = 0;
};

bool read_marker(const std::string &path, uint64_t *blocks, uint64_t *logs) {
    std::ifstream in(path);
    return static_cast<bool>(in >> *blocks >> *logs);
}

void write_marker(const std::string &path, uint64_t blocks, uint64_t logs) {
    std::ofstream out(path);
    out << blocks << " " << logs << "\n";
}

void build(const Workload &w, const StoreShape &shape, bool want_store, bool want_sql, Dataset *d) {
    qev_t *store = nullptr;
    if (want_store) {
        fs::remove_all(d->store_dir);
        fs::create_directories(d->store_dir);
        if (qev_open(d->store_dir.c_str(), 0, &store) != QEV_OK) die("cannot create store " + d->store_dir);
    }
    sqlite3 *db = nullptr;
    sqlite3_stmt *ins = nullptr;
    if (want_sql) {
        fs::remove(d->sqlite_path);
        if (sqlite3_open(d->sqlite_path.c_str(), &db) != SQLITE_OK) die("cannot create " + d->sqlite_path);
        sql_exec(db,
                 "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE;"
                 "PRAGMA cache_size=-1000000; PRAGMA temp_store=FILE;"
                 "CREATE TABLE addresses(id INTEGER PRIMARY KEY, value BLOB NOT NULL);"
                 "CREATE TABLE topics(id INTEGER PRIMARY KEY, value BLOB NOT NULL);"
                 "CREATE TABLE logs(block INTEGER NOT NULL, address INTEGER NOT NULL,"
                 " topic0 INTEGER, topic1 INTEGER, topic2 INTEGER, topic3 INTEGER);"
                 "BEGIN;");
        if (sqlite3_prepare_v2(db, "INSERT INTO logs VALUES(?,?,?,?,?,?)", -1, &ins, nullptr) != SQLITE_OK)
            die("prepare insert");
    }
    std::vector<bool> seen_address(qevbench::kContracts), seen_topic(qevbench::kTopicIds);
    std::vector<Log> logs;
    std::vector<qev_log_t> batch;
    batch.reserve(1 << 20);
    uint64_t total = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t b = 0; b < shape.blocks; b++) {
        w.block_logs(b, &logs);
        total += logs.size();
        for (const Log &l : logs) {
            if (want_store) {
                batch.emplace_back();
                w.to_qev(b, l, &batch.back());
            }
            if (want_sql) {
                sqlite3_bind_int64(ins, 1, static_cast<int64_t>(b));
                sqlite3_bind_int64(ins, 2, l.address);
                seen_address[l.address] = true;
                for (int k = 0; k < 4; k++) {
                    if (l.topics[k] == 0) {
                        sqlite3_bind_null(ins, 3 + k);
                    } else {
                        sqlite3_bind_int64(ins, 3 + k, l.topics[k]);
                        seen_topic[l.topics[k]] = true;
                    }
                }
                if (sqlite3_step(ins) != SQLITE_DONE) die("insert row");
                sqlite3_reset(ins);
            }
        }
        if (want_store && (batch.size() >= (1u << 20) || b + 1 == shape.blocks)) {
            if (qev_insert(store, batch.size(), batch.data()) != QEV_OK) die("qev_insert while building");
            batch.clear();
        }
        if (b % 20000 == 19999)
            std::fprintf(stderr, "  %s: %" PRIu64 " blocks, %" PRIu64 " logs, %.0f s\n", shape.name.c_str(), b + 1,
                         total, seconds_since(t0));
    }
    if (want_store) {
        qev_blocks_count(store, &d->blocks);
        qev_logs_count(store, &d->logs);
        qev_free(store);
        write_marker(d->store_dir + "/complete", d->blocks, d->logs);
    }
    if (want_sql) {
        sqlite3_finalize(ins);
        sqlite3_stmt *a = nullptr, *t = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO addresses VALUES(?,?)", -1, &a, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO topics VALUES(?,?)", -1, &t, nullptr);
        uint8_t v[32];
        for (uint32_t id = 0; id < qevbench::kContracts; id++) {
            if (!seen_address[id]) continue;
            w.address_bytes(id, v);
            sqlite3_bind_int64(a, 1, id);
            sqlite3_bind_blob(a, 2, v, 20, SQLITE_TRANSIENT);
            if (sqlite3_step(a) != SQLITE_DONE) die("insert address");
            sqlite3_reset(a);
        }
        for (uint32_t id = 1; id < qevbench::kTopicIds; id++) {
            if (!seen_topic[id]) continue;
            w.topic_bytes(id, v);
            sqlite3_bind_int64(t, 1, id);
            sqlite3_bind_blob(t, 2, v, 32, SQLITE_TRANSIENT);
            if (sqlite3_step(t) != SQLITE_DONE) die("insert topic");
            sqlite3_reset(t);
        }
        sqlite3_finalize(a);
        sqlite3_finalize(t);
        sql_exec(db, "COMMIT;");
        std::fprintf(stderr, "  %s: sqlite rows in, %.0f s; indexing\n", shape.name.c_str(), seconds_since(t0));
        // The indexes these queries call for: values first, then the block,
        // so that a value's logs in a range are one contiguous index run.
        sql_exec(db,
                 "CREATE UNIQUE INDEX addresses_value ON addresses(value);"
                 "CREATE UNIQUE INDEX topics_value ON topics(value);"
                 "CREATE INDEX logs_block ON logs(block);"
                 "CREATE INDEX logs_address ON logs(address, block);"
                 "CREATE INDEX logs_topic0 ON logs(topic0, block);"
                 "CREATE INDEX logs_topic2 ON logs(topic2, block);"
                 "ANALYZE;");
        sqlite3_close(db);
        write_marker(d->sqlite_path + ".complete", shape.blocks, total);
    }
    std::fprintf(stderr, "  %s: built in %.0f s\n", shape.name.c_str(), seconds_since(t0));
}

Dataset prepare(const Config &c, const Workload &w, const StoreShape &shape) {
    Dataset d;
    d.name = shape.name;
    // Stores of the default density keep the cache names they always had.
    std::string base = c.dir + "/" + std::to_string(shape.blocks) + "-" + std::to_string(c.seed);
    if (shape.logs_per_block != qevbench::kMeanLogsPerBlock) {
        char mean[32];
        std::snprintf(mean, sizeof mean, "-%g", shape.logs_per_block);
        base += mean;
    }
    d.store_dir = base + "/store";
    d.sqlite_path = base + "/logs.sqlite";
    fs::create_directories(base);
    uint64_t sb = 0, sl = 0;
    const bool have_store = read_marker(d.store_dir + "/complete", &d.blocks, &d.logs);
    const bool have_sql = read_marker(d.sqlite_path + ".complete", &sb, &sl);
    if (!have_store || !have_sql) {
        std::fprintf(stderr, "building %s (%" PRIu64 " blocks) in %s\n", shape.name.c_str(), shape.blocks,
                     base.c_str());
        build(w, shape, !have_store, !have_sql, &d);
    }
    return d;
}

// ---------------------------------------------------------------------------
// The queries of the comparison.

// A query record of the store with its texts.
class OurQuery {
public:
    OurQuery(const Workload &w, const QueryCase &qcase) : rec_(w, qcase), q_(rec_.get()) {
        if (q_ == nullptr) die("qev_query_alloc");
    }
    OurQuery(const OurQuery &) = delete;
    OurQuery &operator=(const OurQuery &) = delete;

    int64_t run(qev_t *store, uint64_t from, uint64_t to, int64_t limit = 0, qev_status_t *status = nullptr) {
        q_->from_block = from;
        q_->to_block = to;
        q_->limit = limit;
        int64_t total = -1;
        qev_status_t rc = qev_query(store, q_, &total);
        if (status != nullptr)
            *status = rc;
        else if (rc != QEV_OK)
            die("qev_query failed");
        return total;
    }
    const qev_query_t *record() const { return q_; }

private:
    qevbench::QueryRecord rec_;
    qev_query_t *q_;
};

class SqlQuery {
public:
    // every > 0: the counts per bucket of `every` blocks from the range's
    // first, GROUP BY (block - first) / every.
    SqlQuery(sqlite3 *db, const Workload &w, const QueryCase &qcase, uint64_t every = 0) {
        std::string sql = every == 0 ? "SELECT count(*) FROM logs WHERE block BETWEEN ?1 AND ?2"
                                     : "SELECT (block - ?1) / " + std::to_string(every) +
                                           ", count(*) FROM logs WHERE block BETWEEN ?1 AND ?2";
        auto list = [&](const char *column, const char *table, size_t n) {
            sql += std::string(" AND ") + column + (n == 1 ? " = (SELECT id FROM " : " IN (SELECT id FROM ") + table +
                   (n == 1 ? " WHERE value = ?)" : " WHERE value IN (");
            if (n > 1) {
                for (size_t i = 0; i < n; i++) sql += i ? ",?" : "?";
                sql += "))";
            }
        };
        if (!qcase.addresses.empty()) list("address", "addresses", qcase.addresses.size());
        for (int k = 0; k < 4; k++)
            if (!qcase.topics[k].empty()) list(("topic" + std::to_string(k)).c_str(), "topics", qcase.topics[k].size());
        if (every > 0) sql += " GROUP BY 1";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK)
            die("prepare " + sql + ": " + sqlite3_errmsg(db));
        int p = 3;
        uint8_t v[32];
        for (uint32_t id : qcase.addresses) {
            w.address_bytes(id, v);
            sqlite3_bind_blob(stmt_, p++, v, 20, SQLITE_TRANSIENT);
        }
        for (int k = 0; k < 4; k++)
            for (uint32_t id : qcase.topics[k]) {
                w.topic_bytes(id, v);
                sqlite3_bind_blob(stmt_, p++, v, 32, SQLITE_TRANSIENT);
            }
        sql_ = sql;
    }
    ~SqlQuery() { sqlite3_finalize(stmt_); }
    SqlQuery(const SqlQuery &) = delete;
    SqlQuery &operator=(const SqlQuery &) = delete;

    int64_t run(uint64_t from, uint64_t to) {
        sqlite3_bind_int64(stmt_, 1, static_cast<int64_t>(from));
        sqlite3_bind_int64(stmt_, 2, static_cast<int64_t>(to));
        if (sqlite3_step(stmt_) != SQLITE_ROW) die("step " + sql_);
        int64_t n = sqlite3_column_int64(stmt_, 0);
        sqlite3_reset(stmt_);
        return n;
    }

    // The GROUP BY form: counts[bucket] for every bucket with a match.
    void run_series(uint64_t from, uint64_t to, std::vector<int64_t> *counts) {
        sqlite3_bind_int64(stmt_, 1, static_cast<int64_t>(from));
        sqlite3_bind_int64(stmt_, 2, static_cast<int64_t>(to));
        std::fill(counts->begin(), counts->end(), 0);
        int rc;
        while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
            const uint64_t bucket = static_cast<uint64_t>(sqlite3_column_int64(stmt_, 0));
            if (bucket < counts->size()) (*counts)[bucket] = sqlite3_column_int64(stmt_, 1);
        }
        if (rc != SQLITE_DONE) die("step " + sql_);
        sqlite3_reset(stmt_);
    }

private:
    sqlite3_stmt *stmt_ = nullptr;
    std::string sql_;
};

// ---------------------------------------------------------------------------
// The store's page files, mapped read-only by the benchmark itself: the read
// loop and the byte accounting see exactly the bytes the store keeps.

class Mapped {
public:
    Mapped(const std::string &path, size_t len) : len_(len) {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) die("open " + path);
        void *p = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED) die("mmap " + path);
        addr_ = p;
    }
    ~Mapped() { munmap(addr_, len_); }
    Mapped(const Mapped &) = delete;
    Mapped &operator=(const Mapped &) = delete;
    const void *addr() const { return addr_; }
    // Share of the mapping resident in memory.
    double resident() const {
        std::vector<unsigned char> v((len_ + 4095) / 4096);
        if (mincore(addr_, len_, v.data()) != 0) return -1;
        size_t n = 0;
        for (unsigned char c : v) n += c & 1;
        return static_cast<double>(n) / v.size();
    }

private:
    void *addr_ = nullptr;
    size_t len_;
};

std::string page_path(const std::string &dir, uint64_t page, char kind) {
    char name[64];
    std::snprintf(name, sizeof name, "/%02" PRIx64 ".%c.qev", page, kind);
    return dir + name;
}

struct Pages {
    std::vector<std::unique_ptr<Mapped>> blocks, addresses, topics;

    explicit Pages(const Dataset &d) {
        for (uint64_t p = 0; p * QEV_BLOCKS_PER_PAGE < d.blocks; p++)
            blocks.push_back(
                std::make_unique<Mapped>(page_path(d.store_dir, p, 'b'), QEV_BLOCKS_PER_PAGE * sizeof(qev_block_t)));
        for (uint64_t p = 0; p * QEV_LOGS_PER_PAGE < d.logs; p++) {
            addresses.push_back(std::make_unique<Mapped>(page_path(d.store_dir, p, 'a'), QEV_LOGS_PER_PAGE * 8));
            topics.push_back(std::make_unique<Mapped>(page_path(d.store_dir, p, 't'), QEV_LOGS_PER_PAGE * 32));
        }
    }
    const qev_block_t *record(uint64_t b) const {
        return static_cast<const qev_block_t *>(blocks[b / QEV_BLOCKS_PER_PAGE]->addr()) + b % QEV_BLOCKS_PER_PAGE;
    }
    const uint64_t *address_column(uint64_t page) const {
        return static_cast<const uint64_t *>(addresses[page]->addr());
    }
    const uint64_t *topic_column(uint64_t page) const { return static_cast<const uint64_t *>(topics[page]->addr()); }
    double resident() const {
        double sum = 0;
        size_t n = 0;
        for (auto *v : {&blocks, &addresses, &topics})
            for (auto &m : *v) sum += m->resident(), n++;
        return n ? sum / n : 0;
    }
};

// What a filtered scan of a range has to read: the range's block records,
// and the fingerprint columns of the blocks that the bloom filters let
// through, merged into runs of consecutive log indices.
struct ScanFootprint {
    uint64_t from = 0, last = 0;
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // [first log, end)
    uint64_t candidate_blocks = 0;
    uint64_t candidate_logs = 0;
    uint64_t range_logs = 0;
    bool addresses = false;  // reads the address column
    bool topics = false;     // reads the topic column
    uint64_t bytes() const {
        return (last - from + 1) * sizeof(qev_block_t) + candidate_logs * ((addresses ? 8 : 0) + (topics ? 32 : 0));
    }
};

ScanFootprint footprint(const Pages &pages, const OurQuery &q, uint64_t from, uint64_t last) {
    const qev_query_t *r = q.record();  // decoded values are in place after a first run
    ScanFootprint f;
    f.from = from;
    f.last = last;
    f.addresses = r->addresses_len > 0;
    for (int k = 0; k < 4; k++) f.topics |= r->topics_len[k] > 0;
    for (uint64_t b = from; b <= last; b++) {
        const qev_block_t *rec = pages.record(b);
        f.range_logs += rec->count;
        if (rec->count == 0) continue;
        auto any = [&](auto *entries, uint64_t n) {
            for (uint64_t i = 0; i < n; i++)
                if (bloom_check(rec->bloom, entries[i].decoded)) return true;
            return false;
        };
        bool pass = r->addresses_len == 0 || any(r->addresses, r->addresses_len);
        for (int k = 0; k < 4 && pass; k++)
            if (r->topics_len[k] > 0) pass = any(r->topics[k], r->topics_len[k]);
        if (!pass) continue;
        f.candidate_blocks++;
        f.candidate_logs += rec->count;
        if (!f.runs.empty() && f.runs.back().second == rec->offset)
            f.runs.back().second += rec->count;
        else
            f.runs.emplace_back(rec->offset, rec->offset + rec->count);
    }
    return f;
}

// Sums 64-bit words with four independent accumulators: a loop that only
// reads, at the speed the memory system gives one core.
inline uint64_t sum_words(const uint64_t *p, uint64_t n) {
    uint64_t a = 0, b = 0, c = 0, d = 0, i = 0;
    for (; i + 4 <= n; i += 4) {
        a += p[i];
        b += p[i + 1];
        c += p[i + 2];
        d += p[i + 3];
    }
    for (; i < n; i++) a += p[i];
    return a + b + c + d;
}

uint64_t read_loop(const Pages &pages, const ScanFootprint &f) {
    uint64_t sum = 0;
    for (uint64_t b = f.from; b <= f.last;) {
        const uint64_t page_end = std::min(f.last + 1, (b / QEV_BLOCKS_PER_PAGE + 1) * QEV_BLOCKS_PER_PAGE);
        sum += sum_words(reinterpret_cast<const uint64_t *>(pages.record(b)), (page_end - b) * sizeof(qev_block_t) / 8);
        b = page_end;
    }
    for (auto [n, end] : f.runs) {
        while (n < end) {
            const uint64_t page = n / QEV_LOGS_PER_PAGE;
            const uint64_t seg = std::min(end, (page + 1) * QEV_LOGS_PER_PAGE) - n;
            const uint64_t s = n % QEV_LOGS_PER_PAGE;
            if (f.addresses) sum += sum_words(pages.address_column(page) + s, seg);
            if (f.topics) sum += sum_words(pages.topic_column(page) + 4 * s, 4 * seg);
            n += seg;
        }
    }
    return sum;
}

// The per-block limit rule applied to the records themselves: the reference
// for the unfiltered count with a limit.
int64_t reference_limited(const Pages &pages, uint64_t from, uint64_t last, int64_t limit, qev_status_t *status) {
    int64_t total = 0;
    for (uint64_t b = from; b <= last; b++) {
        if (limit > 0 && total > limit) {
            *status = QEV_ERR_LIMIT;
            return total;
        }
        total += static_cast<int64_t>(pages.record(b)->count);
    }
    *status = QEV_OK;
    return total;
}

// ---------------------------------------------------------------------------
// Registration

struct Opened {
    Dataset data;
    qev_t *store = nullptr;
    sqlite3 *db = nullptr;
    std::unique_ptr<Pages> pages;
};

void set_rates(benchmark::State &st, double blocks, double logs, double bytes) {
    using C = benchmark::Counter;
    st.counters["blocks/s"] = C(blocks, C::kIsIterationInvariantRate);
    st.counters["logs/s"] = C(logs, C::kIsIterationInvariantRate);
    st.counters["bytes/s"] = C(bytes, C::kIsIterationInvariantRate);
}

// The ranges of a store's queries, in three kinds: the newest r blocks
// ("newest_100" ...), which the value index covers with in-memory runs
// while they lie in the unsealed blocks page; where the first blocks page is
// sealed, the r blocks that end it ("sealed_100" ... "sealed_100000"),
// covered by its index file; and the whole store ("all").
struct QueryRange {
    uint64_t size, from, last;
    std::string label;
};

std::vector<QueryRange> query_ranges(uint64_t blocks) {
    std::vector<QueryRange> out;
    for (uint64_t r : {100ull, 1000ull, 10000ull})
        if (r < blocks) out.push_back({r, blocks - r, blocks - 1, "newest_" + std::to_string(r)});
    if (blocks > QEV_BLOCKS_PER_PAGE)
        for (uint64_t r : {100ull, 1000ull, 10000ull, 100000ull})
            out.push_back({r, QEV_BLOCKS_PER_PAGE - r, QEV_BLOCKS_PER_PAGE - 1, "sealed_" + std::to_string(r)});
    out.push_back({blocks, 0, blocks - 1, "all"});
    return out;
}

void register_queries(Opened *o, const Workload &w) {
    for (const QueryCase &qcase : query_list()) {
        auto ours = std::make_shared<OurQuery>(w, qcase);
        auto sql = std::make_shared<SqlQuery>(o->db, w, qcase);
        for (const QueryRange &qr : query_ranges(o->data.blocks)) {
            const uint64_t r = qr.size, from = qr.from, last = qr.last;
            const int64_t n_ours = ours->run(o->store, from, last);
            const int64_t n_sql = sql->run(from, last);
            qevbench::set_indexes(o->store, false);
            const int64_t n_scan = ours->run(o->store, from, last);
            qevbench::set_indexes(o->store, true);
            if (n_ours != n_sql || n_scan != n_sql)
                die("count mismatch on " + o->data.name + "/" + qcase.name + "/" + qr.label + ": ours " +
                    std::to_string(n_ours) + ", scan " + std::to_string(n_scan) + ", sqlite " + std::to_string(n_sql));
            auto f = std::make_shared<ScanFootprint>(footprint(*o->pages, *ours, from, last));
            const std::string range = qr.label;
            const std::string base = "query/" + o->data.name + "/" + qcase.name + "/" + range;
            const double bytes = qcase.filtered() ? static_cast<double>(f->bytes()) : r * 16.0;
            auto common = [=](benchmark::State &st, int64_t count) {
                set_rates(st, static_cast<double>(r), static_cast<double>(f->range_logs), bytes);
                st.counters["count"] = static_cast<double>(count);
                st.counters["blocks"] = static_cast<double>(r);
                st.counters["candidates"] = static_cast<double>(f->candidate_blocks);
            };
            qev_t *store = o->store;
            benchmark::RegisterBenchmark((base + "/ours").c_str(), [=](benchmark::State &st) {
                int64_t n = 0;
                for (auto _ : st) benchmark::DoNotOptimize(n = ours->run(store, from, last));
                common(st, n);
            });
            // The same query with every index turned off: the scan alone, in
            // the same run.
            if (qcase.filtered())
                benchmark::RegisterBenchmark((base + "/ours_scan").c_str(), [=](benchmark::State &st) {
                    int64_t n = 0;
                    qevbench::set_indexes(store, false);
                    for (auto _ : st) benchmark::DoNotOptimize(n = ours->run(store, from, last));
                    qevbench::set_indexes(store, true);
                    common(st, n);
                });
            benchmark::RegisterBenchmark((base + "/sqlite").c_str(), [=](benchmark::State &st) {
                int64_t n = 0;
                for (auto _ : st) benchmark::DoNotOptimize(n = sql->run(from, last));
                common(st, n);
            });
            if (qcase.filtered()) {
                const Pages *pages = o->pages.get();
                benchmark::RegisterBenchmark((base + "/readloop").c_str(), [=](benchmark::State &st) {
                    for (auto _ : st) benchmark::DoNotOptimize(read_loop(*pages, *f));
                    common(st, n_ours);
                });
            }
        }
    }
    // The limit on unfiltered counts: a limit that stops the scan halfway,
    // checked against the per-block rule before it is timed.
    auto all = std::make_shared<OurQuery>(w, query_list()[0]);
    const uint64_t last = o->data.blocks - 1;
    for (int64_t limit : {int64_t(1), static_cast<int64_t>(o->data.logs / 2), static_cast<int64_t>(o->data.logs)}) {
        qev_status_t want_rc, got_rc;
        const int64_t want = reference_limited(*o->pages, 0, last, limit, &want_rc);
        const int64_t got = all->run(o->store, 0, last, limit, &got_rc);
        if (want != got || want_rc != got_rc)
            die("limit mismatch on " + o->data.name + " with limit " + std::to_string(limit));
    }
    qev_t *store = o->store;
    const int64_t half = static_cast<int64_t>(o->data.logs / 2);
    benchmark::RegisterBenchmark(("query/" + o->data.name + "/no_filter_limit_half/all/ours").c_str(),
                                 [=](benchmark::State &st) {
                                     qev_status_t rc;
                                     for (auto _ : st) benchmark::DoNotOptimize(all->run(store, 0, last, half, &rc));
                                 });
}

// Series of 1,000 buckets over the whole store: one qev_query_series call
// (series/.../ours), 1,000 qev_query calls of one bucket each (.../counts),
// and SQLite's GROUP BY (block - first) / N (.../sqlite), for a rare, a
// popular and a two-position filter; the three are checked to agree bucket
// for bucket before they are timed.
void register_series(Opened *o, const Workload &w) {
    const uint64_t blocks = o->data.blocks, n = 1000;
    const uint64_t every = (blocks + n - 1) / n, buckets = (blocks - 1) / every + 1;
    for (const QueryCase &qcase : query_list()) {
        if (qcase.name != "rare_address" && qcase.name != "popular_address" && qcase.name != "transfer_to_rare")
            continue;
        auto ours = std::make_shared<OurQuery>(w, qcase);
        auto sql = std::make_shared<SqlQuery>(o->db, w, qcase, every);
        qev_t *store = o->store;
        qev_query_t *q = const_cast<qev_query_t *>(ours->record());
        auto series = [=](std::vector<int64_t> *counts) {
            q->from_block = 0;
            q->to_block = blocks - 1;
            q->limit = 0;
            uint64_t got = 0;
            if (qev_query_series(store, q, every, counts->data(), counts->size(), &got) != QEV_OK || got != buckets)
                die("qev_query_series failed");
        };
        auto separate = [=](std::vector<int64_t> *counts) {
            for (uint64_t i = 0; i < buckets; i++)
                (*counts)[i] = ours->run(store, i * every, std::min(blocks - 1, (i + 1) * every - 1));
        };
        std::vector<int64_t> a(buckets), b(buckets), c(buckets);
        series(&a);
        separate(&b);
        sql->run_series(0, blocks - 1, &c);
        if (a != b || a != c) die("series mismatch on " + o->data.name + "/" + qcase.name);
        const std::string base = "series/" + o->data.name + "/" + qcase.name + "/" + std::to_string(buckets);
        auto common = [=](benchmark::State &st) {
            st.counters["buckets"] = static_cast<double>(buckets);
            st.counters["every"] = static_cast<double>(every);
        };
        benchmark::RegisterBenchmark((base + "/ours").c_str(), [=](benchmark::State &st) {
            std::vector<int64_t> counts(buckets);
            for (auto _ : st) {
                series(&counts);
                benchmark::DoNotOptimize(counts.data());
            }
            common(st);
        });
        benchmark::RegisterBenchmark((base + "/counts").c_str(), [=](benchmark::State &st) {
            std::vector<int64_t> counts(buckets);
            for (auto _ : st) {
                separate(&counts);
                benchmark::DoNotOptimize(counts.data());
            }
            common(st);
        });
        benchmark::RegisterBenchmark((base + "/sqlite").c_str(), [=](benchmark::State &st) {
            std::vector<int64_t> counts(buckets);
            for (auto _ : st) {
                sql->run_series(0, blocks - 1, &counts);
                benchmark::DoNotOptimize(counts.data());
            }
            common(st);
        });
    }
}

// ---------------------------------------------------------------------------
// Insertion and sync

void register_insert(const Config &c) {
    auto ends = std::make_shared<std::vector<uint64_t>>();
    auto logs = std::make_shared<std::vector<qev_log_t>>(
        qevbench::prepared_logs(Workload(c.seed + 1), c.insert_logs, ends.get()));
    const double n = static_cast<double>(logs->size());
    const double blocks = static_cast<double>(logs->back().block_number + 1);
    // On the cache directory's file system, and on a memory file system,
    // where no disk block allocation or writeback of earlier runs competes:
    // the latter is the cost of the store's own work.
    std::vector<std::pair<std::string, std::string>> places = {{"disk", c.dir + "/insert"}};
    if (fs::is_directory("/dev/shm")) places.emplace_back("tmpfs", "/dev/shm/qev-bench-insert");
    // new_files: a new store, whose page files are created and every page of
    // them written for the first time.  existing_files: page files that exist
    // already (a store whose manifest was reset), so hashing and writing
    // without creating pages.
    const std::pair<const char *, bool> kinds[] = {{"new_files", true}, {"existing_files", false}};
    // The store's indexer runs beside the inserting thread from the opening
    // on.  Without a suffix the clock stops when the last insert returns (the
    // indexer's pending work is then dropped by qev_free, off the clock);
    // "/indexed" also waits until the indexer has indexed every log, so that
    // its whole work is inside the figure.  logs/cpu_s divides by the CPU
    // time of both threads over the same timed part.
    for (const auto &[where, dir] : places)
        for (const auto &[kind, fresh] : kinds)
            for (const bool until_indexed : {false, true})
                benchmark::RegisterBenchmark(
                    ("insert/" + std::string(kind) + "/" + where + (until_indexed ? "/indexed" : "")).c_str(),
                    [=](benchmark::State &st) {
                        double cpu = 0;
                        for (auto _ : st) {
                            st.PauseTiming();
                            qev_t *store = nullptr;
                            if (fresh) {
                                store = qevbench::open_new_store(dir);
                            } else {
                                fs::create_directories(dir);
                                { std::ofstream(dir + "/toc.txt") << "0 0"; }
                                if (qev_open(dir.c_str(), 0, &store) != QEV_OK) store = nullptr;
                            }
                            if (store == nullptr) die("qev_open " + dir);
                            // The opening's own indexer pass (an empty store) is not
                            // the insert's work.
                            qevbench::wait_indexed(store);
                            const double c0 = cpu_seconds();
                            st.ResumeTiming();
                            if (!qevbench::insert_answers(store, *logs, *ends)) die("qev_insert");
                            if (until_indexed) qevbench::wait_indexed(store);
                            st.PauseTiming();
                            cpu += cpu_seconds() - c0;
                            qev_free(store);
                            st.ResumeTiming();
                        }
                        set_rates(st, blocks, n, n * sizeof(qev_log_t));
                        st.counters["logs/cpu_s"] = n * static_cast<double>(st.iterations()) / cpu;
                        st.counters["logs"] = n;
                    })
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
}

// ---------------------------------------------------------------------------
// The value index's own costs

// Bytes of the store's value index files (NN.v.qev).
uint64_t index_file_bytes(const std::string &dir) {
    uint64_t sum = 0;
    for (const auto &e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".v.qev") == 0) sum += e.file_size();
    }
    return sum;
}

// Copies the store's files into an emptied `to`, leaving out its value
// index files.
void copy_without_index(const std::string &from, const std::string &to) {
    fs::remove_all(to);
    fs::create_directories(to);
    for (const auto &e : fs::directory_iterator(from)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".v.qev") == 0) continue;
        fs::copy_file(e.path(), to + "/" + name);
    }
}

// The indexer on a store it has never seen: the clock runs from qev_open
// (which starts the indexer) until it is idle with every log indexed.  Once:
// the copy of a large store takes longer than the build.
void register_index_build(const Config &c, const Dataset &d) {
    const std::string copy = c.dir + "/index_build";
    benchmark::RegisterBenchmark(("index_build/" + d.name).c_str(),
                                 [=](benchmark::State &st) {
                                     qevbench::IndexFigures f;
                                     double cpu = 0;
                                     for (auto _ : st) {
                                         copy_without_index(d.store_dir, copy);
                                         const double c0 = cpu_seconds();
                                         const auto t0 = std::chrono::steady_clock::now();
                                         qev_t *store = nullptr;
                                         if (qev_open(copy.c_str(), 0, &store) != QEV_OK) die("qev_open " + copy);
                                         qevbench::wait_indexed(store);
                                         st.SetIterationTime(seconds_since(t0));
                                         cpu += cpu_seconds() - c0;
                                         f = qevbench::index_figures(store);
                                         qev_free(store);
                                     }
                                     fs::remove_all(copy);
                                     st.counters["logs"] = static_cast<double>(d.logs);
                                     st.counters["blocks_pages"] = static_cast<double>(
                                         (d.blocks + QEV_BLOCKS_PER_PAGE - 1) / QEV_BLOCKS_PER_PAGE);
                                     st.counters["files"] = static_cast<double>(f.files);
                                     st.counters["file_bytes"] = static_cast<double>(f.file_bytes);
                                     st.counters["run_bytes"] = static_cast<double>(f.run_bytes);
                                     st.counters["run_logs"] = static_cast<double>(f.run_logs);
                                     st.counters["built_logs"] = static_cast<double>(f.built_logs);
                                     st.counters["cpu_s"] = cpu / static_cast<double>(st.iterations());
                                 })
        ->Iterations(1)
        ->Repetitions(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

void register_sync(const Config &c) {
    const Workload w(c.seed + 2);
    struct Answer {
        std::string body;
        uint64_t from, to, logs;
    };
    auto answers = std::make_shared<std::vector<Answer>>();
    double logs = 0, bytes = 0;
    for (uint64_t i = 0; i < c.sync_ranges; i++) {
        Answer a;
        a.from = i * 129;
        a.to = a.from + 128;
        a.logs = qevbench::get_logs_answer(w, a.from, a.to, static_cast<int64_t>(i + 1), &a.body);
        logs += static_cast<double>(a.logs);
        bytes += static_cast<double>(a.body.size());
        answers->push_back(std::move(a));
    }
    const double blocks = static_cast<double>(c.sync_ranges * 129);
    // The parse step of the receive path, alone: JSON to qev_log_t records.
    benchmark::RegisterBenchmark("sync/parse", [=](benchmark::State &st) {
        vector_t v;
        if (!vector_init(&v, 0, sizeof(qev_log_t))) die("vector_init");
        for (auto _ : st)
            for (const Answer &a : *answers) {
                if (qev::req_parse(a.body.data(), a.body.size(), a.from, a.to, &v) != QEV_OK) die("req_parse");
                if (v.len != a.logs) die("req_parse lost logs");
            }
        vector_destroy(&v);
        set_rates(st, blocks, logs, bytes);
    })->Unit(benchmark::kMillisecond);
    // What the fetcher does per answer once it has the body: parse, sort by
    // block, insert (into a new store).
    const std::string dir = c.dir + "/sync";
    benchmark::RegisterBenchmark("sync/parse_sort_insert", [=](benchmark::State &st) {
        vector_t v;
        if (!vector_init(&v, 0, sizeof(qev_log_t))) die("vector_init");
        for (auto _ : st) {
            st.PauseTiming();
            qev_t *store = qevbench::open_new_store(dir);
            if (store == nullptr) die("qev_open " + dir);
            st.ResumeTiming();
            for (const Answer &a : *answers) {
                if (qev::req_parse(a.body.data(), a.body.size(), a.from, a.to, &v) != QEV_OK) die("req_parse");
                std::qsort(v.data, v.len, sizeof(qev_log_t), qev::compare_logs);
                if (qev_insert(store, v.len, static_cast<const qev_log_t *>(v.data)) != QEV_OK) die("qev_insert");
            }
            st.PauseTiming();
            qev_free(store);
            st.ResumeTiming();
        }
        vector_destroy(&v);
        set_rates(st, blocks, logs, bytes);
    })->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv) {
    const Config c = parse_config(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::vector<std::unique_ptr<Opened>> opened;
    for (const StoreShape &shape : c.stores) {
        // The density shapes the blocks; the values of an id are the seed's
        // alone, so the queries name the same values in every store.
        const Workload w(c.seed, shape.logs_per_block);
        auto o = std::make_unique<Opened>();
        o->data = prepare(c, w, shape);
        if (qev_open(o->data.store_dir.c_str(), 0, &o->store) != QEV_OK) die("qev_open " + o->data.store_dir);
        // The value index loads or builds in the background; timing starts
        // once it covers the whole store.
        const auto h0 = std::chrono::steady_clock::now();
        qevbench::wait_indexed(o->store);
        const qevbench::IndexFigures fig = qevbench::index_figures(o->store);
        const uint64_t disk = index_file_bytes(o->data.store_dir);
        std::fprintf(stderr,
                     "%s: value index ready in %.2f s: %" PRIu64 " sealed pages with index files (%" PRIu64
                     " bytes on disk), %" PRIu64 " runs over %" PRIu64 " logs (%" PRIu64 " bytes)\n",
                     o->data.name.c_str(), seconds_since(h0), fig.files, disk, fig.runs, fig.run_logs, fig.run_bytes);
        if (sqlite3_open_v2(o->data.sqlite_path.c_str(), &o->db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            die("open " + o->data.sqlite_path);
        // Give SQLite every advantage of memory: a mapped file and a large
        // page cache, as for the store's mapped pages.
        sql_exec(o->db, "PRAGMA mmap_size=68719476736; PRAGMA cache_size=-2000000;");
        o->pages = std::make_unique<Pages>(o->data);
        // The index's figures for the report: sealed_logs are the logs of
        // the sealed pages, which the files cover.
        const uint64_t sealed = o->data.blocks == 0 ? 0 : (o->data.blocks - 1) / QEV_BLOCKS_PER_PAGE;
        const uint64_t sealed_logs = sealed == 0 ? 0 : o->pages->record(sealed * QEV_BLOCKS_PER_PAGE)->offset;
        char figures[320];
        std::snprintf(figures, sizeof figures,
                      "files=%" PRIu64 " file_bytes=%" PRIu64 " disk_bytes=%" PRIu64 " runs=%" PRIu64
                      " run_bytes=%" PRIu64 " run_logs=%" PRIu64 " logs=%" PRIu64 " sealed_logs=%" PRIu64
                      " blocks=%" PRIu64,
                      fig.files, fig.file_bytes, disk, fig.runs, fig.run_bytes, fig.run_logs, o->data.logs, sealed_logs,
                      o->data.blocks);
        benchmark::AddCustomContext("index." + o->data.name, figures);
        std::fprintf(stderr, "%s: %" PRIu64 " blocks, %" PRIu64 " logs\n", o->data.name.c_str(), o->data.blocks,
                     o->data.logs);
        register_queries(o.get(), w);
        register_series(o.get(), w);
        benchmark::AddCustomContext("store." + o->data.name, std::to_string(o->data.blocks) + " blocks, " +
                                                                 std::to_string(o->data.logs) + " logs");
        std::fprintf(stderr, "%s: %.0f%% of the store's pages resident after the count checks\n", o->data.name.c_str(),
                     100 * o->pages->resident());
        opened.push_back(std::move(o));
    }
    for (const auto &o : opened) register_index_build(c, o->data);
    register_insert(c);
    register_sync(c);
    benchmark::AddCustomContext("seed", std::to_string(c.seed));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto &o : opened) {
        qev_free(o->store);
        sqlite3_close(o->db);
    }
    return 0;
}
