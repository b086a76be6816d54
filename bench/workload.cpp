// The mainnet-shaped generator: a xoshiro256** stream, power-law ranks by
// inversion of the continuous density, and values derived from ids with
// splitmix64 so that no table of values is ever kept.
#include "workload.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qevbench {

namespace {

// An add and two xor-multiply rounds, each of which can be undone, so two different inputs never
// give the same output.
uint64_t splitmix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// k must stay between 1 and 63, since a shift by 64 is undefined; next() passes 7 and 45.
inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Fills n bytes from a keyed stream: value bytes of one id of one kind.
void derive(uint64_t seed, uint64_t kind, uint64_t id, uint8_t *out, int n) {
    // The kind sits in the top byte, so ids must stay below 2^56 or they would run into another
    // kind's keys.
    uint64_t k = splitmix(seed ^ (kind << 56) ^ id);
    for (int i = 0; i < n; i += 8) {
        k = splitmix(k);
        // The last step copies only what is left: 20 bytes are written as 8, 8 and 4.
        std::memcpy(out + i, &k, n - i < 8 ? n - i : 8);
    }
}

// The ERC-20 Transfer(address,address,uint256) signature, as on mainnet.
constexpr uint8_t kTransferSig[32] = {0xdd, 0xf2, 0x52, 0xad, 0x1b, 0xe2, 0xc8, 0x9b, 0x69, 0xc2, 0xb0,
                                      0x68, 0xfc, 0x37, 0x8d, 0xaa, 0x95, 0x2b, 0xa7, 0xf1, 0x63, 0xc4,
                                      0xa1, 0x16, 0x28, 0xf5, 0x5a, 0x4d, 0xf5, 0x23, 0xb3, 0xef};

constexpr double kSigma = 0.6;       // log-normal spread of ordinary blocks
constexpr double kEmpty = 0.02;      // share of empty blocks
constexpr double kHeavy = 0.005;     // share of blocks with thousands of logs
constexpr double kHeavyMean = 3250;  // uniform 1500..5000

// xoshiro256** seeded per block.
class Rng {
public:
    // Each state word is the splitmix of the one before it. The four can't all be zero, because
    // splitmix(0) is not zero; an all-zero state would yield zeros forever.
    explicit Rng(uint64_t key) {
        for (auto &s : s_) s = key = splitmix(key);
    }
    uint64_t next() {
        // The result and t are taken from s_[1] before the xors below change it, so these two
        // lines must come first.
        const uint64_t r = rotl(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return r;
    }
    // The top 53 bits fill a double's mantissa exactly, giving values from 0 up to but not
    // including 1.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Box-Muller, using two draws per value and dropping the sine half. As uniform() never reaches
    // 1, the logarithm stays finite.
    double normal() {
        const double u = uniform();
        const double v = uniform();
        return std::sqrt(-2.0 * std::log1p(-u)) * std::cos(6.283185307179586 * v);
    }
    // Inversion of the density x^-s on [1, n + 1): the integer part is a
    // rank whose frequency falls off as k^-s.
    uint32_t power_law(uint32_t n, double s) {
        const double u = uniform();
        double x;
        if (s == 1.0) {
            // At s = 1 the integral is a logarithm, and the general formula would divide by zero.
            // This is (n + 1)^u: n = 1000 and u = 0.5 give 31.6, so rank 31.
            x = std::exp(u * std::log(n + 1.0));
        } else {
            const double a = 1.0 - s;
            // With s = 0.9, n = 1023 and u = 0.5, a is 0.1, 1024^0.1 is 2, and 1.5^10 is 57.7, so
            // rank 57.
            x = std::pow(u * (std::pow(n + 1.0, a) - 1.0) + 1.0, 1.0 / a);
        }
        const uint32_t k = static_cast<uint32_t>(x);
        // Rounding in exp or pow can land just below 1 or on n + 1, so the rank is clamped to
        // 1..n.
        return k < 1 ? 1 : (k > n ? n : k);
    }

private:
    uint64_t s_[4];
};

}  // namespace

Workload::Workload(uint64_t seed, double mean) : seed_(seed) {
    // Ordinary blocks carry what the empty and heavy ones leave of the mean.
    double body = (mean - kHeavy * kHeavyMean) / (1.0 - kEmpty - kHeavy);
    // Heavy blocks alone add 16.25 to the mean, so a requested mean under about 17.2 ends up here;
    // the floor keeps the logarithm below defined.
    if (body < 1) body = 1;
    // A log-normal has mean exp(mu + sigma^2 / 2), so half the variance is taken off to make the
    // mean come out at body.
    mu_ = std::log(body) - kSigma * kSigma / 2;
}

// A block depends only on the seed and its number, so blocks can be generated in any order and
// repeated. Within a block the draws are sequential: adding, dropping or reordering one changes
// what follows it.
void Workload::block_logs(uint64_t b, std::vector<Log> *out) const {
    Rng rng(splitmix(seed_) ^ splitmix(b ^ 0x5bd1e995ull));
    out->clear();
    // One draw picks the class: below 0.02 empty, below 0.025 heavy, otherwise ordinary.
    const double u = rng.uniform();
    uint32_t n;
    if (u < kEmpty)
        n = 0;
    else if (u < kEmpty + kHeavy)
        n = 1500 + static_cast<uint32_t>(rng.uniform() * 3501);
    else
        n = static_cast<uint32_t>(std::exp(mu_ + kSigma * rng.normal()));
    out->resize(n);
    for (uint32_t i = 0; i < n; i++) {
        Log &l = (*out)[i];
        l.address = contract_id(rng.power_law(kContracts, 1.0));
        // Topic id 0 means the topic is absent. Present topics are filled from the front without
        // gaps, which get_logs_answer relies on.
        l.topics[1] = l.topics[2] = l.topics[3] = 0;
        if (rng.uniform() < 0.5) {
            l.topics[0] = kTransfer;
            l.topics[1] = account_id(rng.power_law(kAccounts, 0.9));
            l.topics[2] = account_id(rng.power_law(kAccounts, 0.9));
            if (rng.uniform() < 0.1) l.topics[3] = kFirstPool + static_cast<uint32_t>(rng.next() % kPool);
            // A transfer with a fourth topic carries no data; the others carry one word.
            l.data_words = l.topics[3] == 0 ? 1 : 0;
        } else {
            // Signature rank 1 is the transfer: the tail starts at rank 2.
            l.topics[0] = signature_id(1 + rng.power_law(kSignatures - 1, 1.0));
            const double v = rng.uniform();
            // Shares of one to four topics are 15, 20, 45 and 20 percent.
            const int ntopics = v < 0.15 ? 1 : v < 0.35 ? 2 : v < 0.8 ? 3 : 4;
            for (int k = 1; k < ntopics; k++)
                l.topics[k] = rng.uniform() < 0.5 ? account_id(rng.power_law(kAccounts, 0.9))
                                                  : kFirstPool + static_cast<uint32_t>(rng.next() % kPool);
            l.data_words = static_cast<uint8_t>(rng.next() % 5);
        }
    }
}

void Workload::address_bytes(uint32_t id, uint8_t out[20]) const { derive(seed_, 1, id, out, 20); }

// The tests run in ascending id order, so kTransfer must stay below kFirstAccount, and that below
// kFirstPool. Absent topics and the transfer signature are the same for every seed.
void Workload::topic_bytes(uint32_t id, uint8_t out[32]) const {
    if (id == 0) {
        std::memset(out, 0, 32);
    } else if (id == kTransfer) {
        std::memcpy(out, kTransferSig, 32);
    } else if (id < kFirstAccount) {
        derive(seed_, 2, id, out, 32);
    } else if (id < kFirstPool) {
        // An account address in a topic: twelve zero bytes, then 20 bytes.
        std::memset(out, 0, 12);
        derive(seed_, 3, id, out + 12, 20);
    } else {
        derive(seed_, 4, id, out, 32);
    }
}

// Only the block number, address and topics are written; data_words is not carried over.
void Workload::to_qev(uint64_t block, const Log &log, qev_log_t *out) const {
    out->block_number = block;
    address_bytes(log.address, out->address);
    for (int k = 0; k < 4; k++) topic_bytes(log.topics[k], out->topics[k]);
}

std::vector<QueryCase> query_list() {
    std::vector<QueryCase> q;
    q.push_back({"no_filter", {}, {}});
    q.push_back({"popular_address", {contract_id(1)}, {}});
    q.push_back({"rare_address", {contract_id(kContracts / 2)}, {}});
    QueryCase t{"transfer_to_rare", {}, {}};
    t.topics[0] = {kTransfer};
    t.topics[2] = {account_id(20000)};
    q.push_back(t);
    q.push_back({"3_addresses", {contract_id(2), contract_id(10), contract_id(1000)}, {}});
    QueryCase e{"transfer_events", {}, {}};
    e.topics[0] = {kTransfer};
    q.push_back(e);
    QueryCase h{"100_addresses", {}, {}};
    // Adding i keeps the ranks strictly increasing where the rounded powers repeat: i = 0, 1, 2
    // give 1, 2, 3, and i = 99 gives 12528 + 99 = 12627.
    for (int i = 0; i < 100; i++)
        h.addresses.push_back(contract_id(static_cast<uint32_t>(std::lround(std::pow(1.1, i))) + i));
    q.push_back(h);
    return q;
}

// Returns a copy, as the list lives only for the loop. An unknown name ends the process.
QueryCase query_named(const std::string &name) {
    for (QueryCase &q : query_list())
        if (q.name == name) return q;
    std::fprintf(stderr, "no query named %s\n", name.c_str());
    std::exit(1);
}

// Works on sorted copies, because the call operator uses binary search.
QueryMatcher::QueryMatcher(const QueryCase &qcase) : addresses_(qcase.addresses) {
    std::sort(addresses_.begin(), addresses_.end());
    for (int k = 0; k < 4; k++) {
        topics_[k] = qcase.topics[k];
        std::sort(topics_[k].begin(), topics_[k].end());
    }
}

// Ids within a list are alternatives, while the address and the four positions must all match. An
// empty list accepts anything; a non-empty one rejects a log lacking that topic, whose id is 0,
// unless 0 is listed.
bool QueryMatcher::operator()(const Log &log) const {
    if (!addresses_.empty() && !std::binary_search(addresses_.begin(), addresses_.end(), log.address)) return false;
    for (int k = 0; k < 4; k++)
        if (!topics_[k].empty() && !std::binary_search(topics_[k].begin(), topics_[k].end(), log.topics[k]))
            return false;
    return true;
}

QueryRecord::QueryRecord(const Workload &w, const QueryCase &qcase) {
    uint8_t v[32];
    char text[67];
    for (uint32_t id : qcase.addresses) {
        w.address_bytes(id, v);
        to_hex(v, 20, text);
        addresses_.emplace_back(text);
    }
    uint64_t lens[4];
    for (int k = 0; k < 4; k++) {
        for (uint32_t id : qcase.topics[k]) {
            w.topic_bytes(id, v);
            to_hex(v, 32, text);
            topics_[k].emplace_back(text);
        }
        lens[k] = topics_[k].size();
    }
    // The list lengths must be known before this call, hence the strings are built first. On
    // failure q_ is null.
    if (qev_query_alloc(&q_, addresses_.size(), lens) != QEV_OK) {
        q_ = nullptr;
        return;
    }
    // The query borrows these pointers, so they are taken only once the vectors have stopped
    // growing, and the strings must stay unchanged while q_ is in use.
    for (size_t a = 0; a < addresses_.size(); a++) q_->addresses[a].encoded = addresses_[a].c_str();
    for (int k = 0; k < 4; k++)
        for (size_t e = 0; e < topics_[k].size(); e++) q_->topics[k][e].encoded = topics_[k][e].c_str();
    q_->limit = 0;
}

// out needs 2n + 3 bytes: 43 for an address, 67 for a topic.
void to_hex(const uint8_t *bytes, int n, char *out) {
    static const char digits[] = "0123456789abcdef";
    out[0] = '0';
    out[1] = 'x';
    for (int i = 0; i < n; i++) {
        out[2 + 2 * i] = digits[bytes[i] >> 4];
        out[3 + 2 * i] = digits[bytes[i] & 15];
    }
    out[2 + 2 * n] = '\0';
}

namespace {

// Writes no leading zeros, and zero as "0x0". The longest value takes 21 bytes with quotes and
// terminator.
void append_quantity(std::string *out, uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "\"0x%" PRIx64 "\"", v);
    out->append(buf);
}

void append_bytes(std::string *out, const uint8_t *bytes, int n) {
    char buf[2 * 32 + 3];
    out->push_back('"');
    to_hex(bytes, n, buf);
    out->append(buf);
    out->push_back('"');
}

}  // namespace

// Appends to out without clearing it and returns the number of logs written. Both ends of the
// range are included; from above to gives an empty result array.
uint64_t get_logs_answer(const Workload &w, uint64_t from, uint64_t to, int64_t id, std::string *out) {
    std::vector<Log> logs;
    uint64_t total = 0;
    char head[64];
    std::snprintf(head, sizeof head, "{\"jsonrpc\":\"2.0\",\"id\":%" PRId64 ",\"result\":[", id);
    out->append(head);
    bool first = true;
    for (uint64_t b = from; b <= to; b++) {
        w.block_logs(b, &logs);
        uint8_t bhash[32];
        derive(w.seed(), 5, b, bhash, 32);
        for (size_t i = 0; i < logs.size(); i++) {
            const Log &l = logs[i];
            uint8_t v[32];
            if (!first) out->push_back(',');
            first = false;
            out->append("{\"address\":");
            w.address_bytes(l.address, v);
            append_bytes(out, v, 20);
            out->append(",\"topics\":[");
            for (int k = 0; k < 4 && l.topics[k] != 0; k++) {
                if (k > 0) out->push_back(',');
                w.topic_bytes(l.topics[k], v);
                append_bytes(out, v, 32);
            }
            out->append("],\"data\":\"0x");
            for (int d = 0; d < l.data_words; d++) {
                // The word number takes the low 3 bits and the log index the bits above, so
                // indexes below 8192 stay clear of the block number at bit 16.
                derive(w.seed(), 6, (b << 16) ^ (i << 3) ^ d, v, 32);
                char buf[67];
                to_hex(v, 32, buf);
                // Skips the "0x" already written; a log with no data words is left with just "0x".
                out->append(buf + 2);
            }
            out->append("\",\"blockNumber\":");
            append_quantity(out, b);
            out->append(",\"transactionHash\":");
            derive(w.seed(), 7, (b << 16) ^ (i / 3), v, 32);  // about three logs per transaction
            append_bytes(out, v, 32);
            out->append(",\"transactionIndex\":");
            append_quantity(out, i / 3);
            out->append(",\"blockHash\":");
            append_bytes(out, bhash, 32);
            out->append(",\"logIndex\":");
            append_quantity(out, i);
            out->append(",\"removed\":false}");
            total++;
        }
    }
    out->append("]}");
    return total;
}

// The environment is applied first, so a flag overrides it, and the last of repeated flags wins.
// Matched flags are removed from argv, leaving the rest in order for another parser.
void parse_options(int *argc, char **argv, const std::vector<Option> &options) {
    for (const Option &o : options)
        if (const char *e = std::getenv(o.env)) o.set(e);
    int kept = 1;
    for (int i = 1; i < *argc; i++) {
        const Option *taken = nullptr;
        for (const Option &o : options) {
            // The closing "=" keeps a name from matching a longer flag that starts with it.
            const std::string flag = std::string("--qev_") + o.name + "=";
            if (std::strncmp(argv[i], flag.c_str(), flag.size()) == 0) {
                o.set(argv[i] + flag.size());
                taken = &o;
                break;
            }
        }
        if (taken == nullptr) argv[kept++] = argv[i];
    }
    *argc = kept;
}

// Text that doesn't start with a number gives 0, and too large a number gives the largest value.
uint64_t to_u64(const char *text) { return std::strtoull(text, nullptr, 10); }

void parse_store_options(int *argc, char **argv, StoreOptions *o) {
    parse_options(
        argc, argv,
        {{"blocks", "QEV_BENCH_BLOCKS", [o](const char *v) { o->blocks = to_u64(v); }},
         {"logs_per_block", "QEV_BENCH_LOGS_PER_BLOCK", [o](const char *v) { o->logs_per_block = to_u64(v); }},
         {"seed", "QEV_BENCH_SEED", [o](const char *v) { o->seed = to_u64(v); }},
         {"dir", "QEV_BENCH_DIR", [o](const char *v) { o->dir = v; }}});
}

std::vector<qev_log_t> prepared_logs(const Workload &w, uint64_t want, std::vector<uint64_t> *answer_ends) {
    std::vector<qev_log_t> out;
    // The last block starts below want and is kept whole, so the result can overshoot; 5000 extra
    // covers the largest heavy block.
    out.reserve(want + 5000);
    std::vector<Log> logs;
    for (uint64_t b = 0; out.size() < want; b++) {
        w.block_logs(b, &logs);
        for (const Log &l : logs) {
            out.emplace_back();
            w.to_qev(b, l, &out.back());
        }
        // Records the running total after each 129 blocks, that is after blocks 128, 257 and so
        // on.
        if (b % 129 == 128) answer_ends->push_back(out.size());
    }
    // Closes the last, possibly partial, answer. It may repeat the previous end, and
    // insert_answers skips that empty range.
    answer_ends->push_back(out.size());
    return out;
}

// Each end closes the range that starts at the previous one, so the ends must ascend. A failure
// stops the loop with the earlier answers already inserted.
bool insert_answers(qev_t *store, const std::vector<qev_log_t> &logs, const std::vector<uint64_t> &answer_ends) {
    uint64_t at = 0;
    for (uint64_t end : answer_ends) {
        if (end > at && qev_insert(store, end - at, logs.data() + at) != QEV_OK) return false;
        at = end;
    }
    return true;
}

// Deletes everything under dir before opening. Returns null if the open fails; otherwise the
// caller holds the open store.
qev_t *open_new_store(const std::string &dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    qev_t *store = nullptr;
    return qev_open(dir.c_str(), 0, &store) == QEV_OK ? store : nullptr;
}

}  // namespace qevbench
