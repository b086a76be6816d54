// A deterministic generator of stores shaped like Ethereum mainnet.
//
// The stream is a function of the seed and of nothing else: blocks come out
// one at a time, in ascending order, each as a list of compact logs whose
// address and topics are small integer ids; the ids become the 20- and
// 32-byte values of qev_log_t through fixed functions of the seed.  The same
// stream therefore fills the store and a SQL table of the same logs, and a
// query's values can be named by id.
//
// Shape (averages over a long stream):
// - logs per block: a log-normal body around the chosen mean, about 2% empty
//   blocks and 0.5% blocks with 1500 to 5000 logs;
// - topic 0: the ERC-20 transfer signature for half of the logs, the rest a
//   power law over 50,000 signatures;
// - transfers carry two account topics (sender, receiver: an account
//   address padded to 32 bytes with twelve leading zero bytes, as on
//   mainnet), a tenth of them a fourth topic (a token id);
// - other logs carry 1 to 4 topics, half of the later ones account topics,
//   the rest 32-byte values drawn from a uniform pool;
// - emitting addresses: a power law over 200,000 contracts, so that a few
//   emit most logs and most emit few.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "logsvandrel.h"

namespace qevbench {

// Topic ids: 0 is an absent topic (32 zero bytes); then the event signatures,
// the account topics and the uniform pool, in this order.
inline constexpr uint32_t kSignatures = 50000;
inline constexpr uint32_t kAccounts = 5000000;
inline constexpr uint32_t kPool = 1u << 24;
inline constexpr uint32_t kContracts = 200000;
inline constexpr uint32_t kFirstSignature = 1;
inline constexpr uint32_t kFirstAccount = kFirstSignature + kSignatures;
inline constexpr uint32_t kFirstPool = kFirstAccount + kAccounts;
inline constexpr uint32_t kTopicIds = kFirstPool + kPool;
inline constexpr uint32_t kTransfer = kFirstSignature;  // signature rank 1
// Average logs of a block (mainnet's recent density) unless a store asks for
// another.
inline constexpr double kMeanLogsPerBlock = 260.0;

// Ids by popularity rank (1 is the most frequent).
inline constexpr uint32_t signature_id(uint32_t rank) { return kFirstSignature + rank - 1; }
inline constexpr uint32_t account_id(uint32_t rank) { return kFirstAccount + rank - 1; }
inline constexpr uint32_t contract_id(uint32_t rank) { return rank - 1; }

struct Log {
    uint32_t address;    // contract id, 0 to kContracts - 1
    uint32_t topics[4];  // topic ids, 0 for absent
    uint8_t data_words;  // 32-byte words of the log's data field (for JSON answers)
};

class Workload {
public:
    Workload(uint64_t seed, double mean_logs_per_block = kMeanLogsPerBlock);

    // The logs of block b, a function of the seed and b alone, so that any
    // range can be produced on its own (a node answering eth_getLogs).
    void block_logs(uint64_t b, std::vector<Log> *out) const;

    uint64_t seed() const { return seed_; }

    // The values behind the ids.
    void address_bytes(uint32_t id, uint8_t out[20]) const;
    void topic_bytes(uint32_t id, uint8_t out[32]) const;
    void to_qev(uint64_t block, const Log &log, qev_log_t *out) const;

private:
    uint64_t seed_;
    double mu_;  // log-normal location of ordinary blocks
};

// A count of the comparisons, by ids: any of the addresses (none: every
// address) and, per topic position, any of the topics (none: any topic).
struct QueryCase {
    std::string name;
    std::vector<uint32_t> addresses;  // contract ids
    std::vector<uint32_t> topics[4];  // topic ids per position
    bool filtered() const {
        return !addresses.empty() || !topics[0].empty() || !topics[1].empty() || !topics[2].empty() ||
               !topics[3].empty();
    }
};

// The queries the benchmarks compare: no_filter, popular_address (the most
// frequent contract), rare_address (contract of rank 100,000),
// transfer_to_rare (the transfer signature and topic 2 the account of rank
// 20,000), 3_addresses, transfer_events (the transfer signature) and
// 100_addresses (100 contracts of ranks 1 to about 12,600).
std::vector<QueryCase> query_list();
// The one of query_list() of that name; the program stops when there is none.
QueryCase query_named(const std::string &name);

// The brute force of a query: whether one generated log matches it.  Built
// once per query, then called for every log.
class QueryMatcher {
public:
    explicit QueryMatcher(const QueryCase &qcase);
    bool operator()(const Log &log) const;

private:
    std::vector<uint32_t> addresses_;  // sorted
    std::vector<uint32_t> topics_[4];  // sorted
};

// The store's query record of a query case, with the hex texts it points to (the
// same texts a command line gives).  get() is null when the record could
// not be allocated.
class QueryRecord {
public:
    QueryRecord(const Workload &w, const QueryCase &qcase);
    ~QueryRecord() { qev_query_free(q_); }
    QueryRecord(const QueryRecord &) = delete;
    QueryRecord &operator=(const QueryRecord &) = delete;
    qev_query_t *get() const { return q_; }
    const std::vector<std::string> &address_texts() const { return addresses_; }
    const std::vector<std::string> &topic_texts(int k) const { return topics_[k]; }

private:
    qev_query_t *q_ = nullptr;
    std::vector<std::string> addresses_;
    std::vector<std::string> topics_[4];
};

// Lower-case "0x"-prefixed hex text of n bytes, NUL-terminated (2n + 3
// characters of room).
void to_hex(const uint8_t *bytes, int n, char *out);

// The body of a node's answer to eth_getLogs for blocks from..to, with the
// JSON-RPC id given, fields as a node writes them (data, hashes and indices
// included); appends to *out and returns the number of logs.
uint64_t get_logs_answer(const Workload &w, uint64_t from, uint64_t to, int64_t id, std::string *out);

// A benchmark program's own option: "--qev_NAME=VALUE" on the command line,
// or the environment variable `env`; the command line wins.
struct Option {
    const char *name;
    const char *env;
    std::function<void(const char *value)> set;
};
// Applies the options from the environment, then from argv, and takes
// their arguments out of argv; the others (Google Benchmark's) stay in order.
void parse_options(int *argc, char **argv, const std::vector<Option> &options);
uint64_t to_u64(const char *text);

// The options of the programs that make their own store or columns from
// the workload: --qev_blocks (QEV_BENCH_BLOCKS), --qev_logs_per_block
// (QEV_BENCH_LOGS_PER_BLOCK), --qev_seed (QEV_BENCH_SEED), --qev_dir
// (QEV_BENCH_DIR); `blocks` holds the program's default on the way in.
struct StoreOptions {
    uint64_t blocks;
    uint64_t logs_per_block = static_cast<uint64_t>(kMeanLogsPerBlock);
    uint64_t seed = 1;
    std::string dir = "/tmp/qev-bench";
};
void parse_store_options(int *argc, char **argv, StoreOptions *o);

// The workload's first blocks, until they hold at least `want` logs, as the
// store's records; `answer_ends` gets the end of each answer of 129 blocks
// (the fetcher inserts one answer a call), the last, shorter one included.
std::vector<qev_log_t> prepared_logs(const Workload &w, uint64_t want, std::vector<uint64_t> *answer_ends);
// Inserts `logs` one answer a call, as prepared_logs cut them; false when an
// insert fails.
bool insert_answers(qev_t *store, const std::vector<qev_log_t> &logs, const std::vector<uint64_t> &answer_ends);

// Empties `dir` (creating it when needed) and opens a new store there; null
// when the store cannot be opened.
qev_t *open_new_store(const std::string &dir);

}  // namespace qevbench
