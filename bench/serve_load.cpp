// Load run of qev serve: selective counts per second and their latency with
// many concurrent clients, while the server's fetcher syncs, every answer
// checked against a brute force.
//
// The program plays every other part itself.  A node on 127.0.0.1 (this
// process) answers eth_blockNumber, eth_chainId, eth_getBlockByNumber (a chain
// of made-up hashes) and eth_getLogs, by range or by block hash,
// from the mainnet-shaped workload of workload.hpp; a fresh qev serve (a
// child process) follows it from block 0; then `clients` threads, each with
// its own keep-alive libcurl handle, send qev_countLogs calls as fast as the
// answers come back.  Each call is one selective filter (a contract that
// emitted between 50 and 5,000 logs of the chain, alone or with its
// commonest topic 0) over a random range, up to a random block or "latest".
// The answer names the range it counted; its count must equal the brute
// force, the filter's logs in that range by prefix sums over the workload
// itself.  Any wrong count, refused call or failed transfer is reported and
// makes the exit status 1.
//
// It is not a unit test: it measures, and asserts only correctness.
//
// Flags (or the environment):
//   --qev_serve_qev=PATH       QEV_SERVE_QEV          the qev binary (the build's)
//   --qev_dir=DIR              QEV_BENCH_DIR          scratch store (/tmp/qev-bench)
//   --qev_blocks=N             QEV_BENCH_BLOCKS       blocks of the chain (100000)
//   --qev_logs_per_block=N     QEV_BENCH_LOGS_PER_BLOCK  mean logs per block (100)
//   --qev_clients=N            QEV_SERVE_CLIENTS      concurrent clients (64)
//   --qev_seconds=S            QEV_SERVE_SECONDS      length of the run (10)
//   --qev_batch=N              QEV_SERVE_BATCH        calls per request, 1 for single calls (1)
//   --qev_wait_synced=0|1      QEV_SERVE_WAIT_SYNCED  start once the store holds the whole chain (0)
// Other arguments (a benchmark runner's) are ignored.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "workload.hpp"

// Handed to posix_spawn so that the server child runs with this process's environment; POSIX
// leaves the declaration to the program.
extern char **environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Defaults of a run, overwritten in main by flags or the environment. The seed has no option here,
// so runs with the same block and log settings replay the same chain.
struct Config {
    std::string qev = QEV_BINARY;
    std::string dir = "/tmp/qev-bench";
    uint64_t blocks = 100000;
    uint64_t logs_per_block = 100;
    uint64_t clients = 64;
    double seconds = 10;
    uint64_t batch = 1;
    bool wait_synced = false;
    uint64_t seed = 1;
};

// One selective filter and its brute force: prefix[b] logs match in blocks
// below b.
struct Filter {
    // Kept as hex text because client() pastes it unchanged between the quotes of a request.
    std::string address;
    std::string topic0;  // empty: any
    // Holds blocks + 1 entries with prefix[0] = 0, so the logs of blocks from..to are prefix[to +
    // 1] - prefix[from]. With 2, 0 and 3 matching logs in blocks 0 to 2 it reads 0, 2, 2, 5, and
    // blocks 1..2 give 5 - 2 = 3. A chosen contract has at most 5,000 logs, so 32 bits are ample.
    std::vector<uint32_t> prefix;
};

// Generates the whole chain twice: first to count logs per contract and per (contract, topic 0)
// pair, then to fill the prefix sums of the chosen filters. This relies on block_logs giving the
// same logs for the same block number each time, as do the node's answers. The result is empty if
// no contract falls in the 50 to 5,000 window.
std::vector<Filter> make_filters(const qevbench::Workload &w, uint64_t blocks) {
    std::unordered_map<uint32_t, uint64_t> per_address;
    std::unordered_map<uint64_t, uint64_t> per_pair;  // address << 32 | topic0
    std::vector<qevbench::Log> logs;
    for (uint64_t b = 0; b < blocks; b++) {
        w.block_logs(b, &logs);
        for (const qevbench::Log &l : logs) {
            per_address[l.address]++;
            per_pair[(static_cast<uint64_t>(l.address) << 32) | l.topics[0]]++;
        }
    }
    std::vector<uint32_t> chosen;
    for (const auto &[address, n] : per_address) {
        if (n >= 50 && n <= 5000) chosen.push_back(address);
    }
    // The hash map yields its keys in no specified order; sorting first makes the fixed-seed
    // shuffle below depend only on which contracts qualified.
    std::sort(chosen.begin(), chosen.end());
    std::mt19937_64 rng(7);
    std::shuffle(chosen.begin(), chosen.end(), rng);
    // At most 32 contracts, hence at most 64 filters, since each contract gives one or two.
    chosen.resize(std::min<size_t>(chosen.size(), 32));

    // The commonest topic 0 of each chosen contract, in one pass.
    std::unordered_map<uint32_t, std::pair<uint32_t, uint64_t>> best;  // address -> (topic0, logs)
    // Seeding an entry for each chosen contract lets the loop below skip the pairs of other
    // contracts with one lookup. A topic left at 0 means that none was found.
    for (uint32_t address : chosen) best[address] = {0, 0};
    for (const auto &[pair, n] : per_pair) {
        auto it = best.find(static_cast<uint32_t>(pair >> 32));
        // The low half of the key is the topic 0 id, the high half the contract. Id 0 is passed
        // over because topic_of uses 0 for "any", so it could not be told from an unrestricted
        // filter.
        if (it != best.end() && static_cast<uint32_t>(pair) != 0 && n > it->second.second)
            it->second = {static_cast<uint32_t>(pair), n};
    }
    std::vector<Filter> filters;
    std::vector<uint32_t> topic_of;  // of each filter: its topic 0 id, 0 for any
    // Indexes into filters, one or two per contract, so the second pass does one lookup per log
    // instead of testing it against each filter.
    std::unordered_map<uint32_t, std::vector<size_t>> by_address;
    char hex[67];
    uint8_t v[32];
    for (uint32_t address : chosen) {
        // Alone, and with its commonest topic 0.
        w.address_bytes(address, v);
        qevbench::to_hex(v, 20, hex);
        by_address[address].push_back(filters.size());
        filters.push_back(Filter{hex, "", {}});
        topic_of.push_back(0);
        const uint32_t t0 = best[address].first;
        // A contract whose logs carry no nonzero topic 0 id keeps only its address filter.
        if (t0 == 0) continue;
        w.topic_bytes(t0, v);
        char topic_hex[67];
        qevbench::to_hex(v, 32, topic_hex);
        by_address[address].push_back(filters.size());
        filters.push_back(Filter{hex, topic_hex, {}});
        topic_of.push_back(t0);
    }
    // Sized before the pass because block b writes entry b + 1; the last entry, index blocks, is
    // what a range ending at the newest block reads.
    for (Filter &f : filters) f.prefix.assign(blocks + 1, 0);
    std::vector<uint32_t> here(filters.size());
    for (uint64_t b = 0; b < blocks; b++) {
        w.block_logs(b, &logs);
        std::fill(here.begin(), here.end(), 0);
        for (const qevbench::Log &l : logs) {
            auto it = by_address.find(l.address);
            if (it == by_address.end()) continue;
            for (size_t f : it->second) {
                // One log can count twice, once for the contract alone and once for the contract
                // with its topic, because these are separate filters.
                if (topic_of[f] == 0 || topic_of[f] == l.topics[0]) here[f]++;
            }
        }
        for (size_t f = 0; f < filters.size(); f++) filters[f].prefix[b + 1] = filters[f].prefix[b] + here[f];
    }
    return filters;
}

// Reads a hex quantity by text search rather than by parsing: the first 0x after the key, up to
// the first character that is no hex digit. For example "count":"0x1f" gives 31. A missing key
// gives 0, the same as a real zero, and a null value would make it pick up the next quantity in
// the text, so callers that can meet null test for it first.
uint64_t json_quantity(const std::string &body, const char *key) {
    size_t at = body.find(key);
    if (at == std::string::npos) return 0;
    at = body.find("0x", at);
    return at == std::string::npos ? 0 : std::strtoull(body.c_str() + at + 2, nullptr, 16);
}

// The chain's node: every block of the workload up to `blocks` - 1 exists.
// A plain HTTP/1.1 loop, a thread per connection: cpp-httplib would
// compress the large eth_getLogs answers for a client that accepts it, as
// the fetcher does, and take longer over it than the fetcher waits.
class Node {
public:
    Node(const qevbench::Workload &w, uint64_t blocks) : w_(w), blocks_(blocks) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t al = sizeof a;
        // The port in the zeroed address is 0, so the kernel picks a free one; getsockname then
        // tells which, for url().
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_fd_, 256) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &al) != 0) {
            std::perror("serve_load: node");
            return;
        }
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                // Close-on-exec keeps the server child, spawned while this thread may be
                // accepting, from inheriting the node's sockets.
                const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;  // the listening socket was shut down
                std::lock_guard<std::mutex> lock(mu_);
                fds_.push_back(fd);
                threads_.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    // The order matters. Shutting down the listening socket ends accept4, and once the acceptor is
    // joined no descriptor or thread can be added. Shutting down the connections then makes each
    // blocked recv return, so the threads can be joined. Descriptors are closed last, so their
    // numbers cannot be reused while a thread still holds one.
    ~Node() {
        shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        }
        for (std::thread &t : threads_) t.join();
        for (int fd : fds_) ::close(fd);
        ::close(listen_fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // The node's chain: block n's hash ends in n's 16 hex digits.
    static std::string block_hash(uint64_t n) {
        char buf[80];
        // The fixed widths, 48 digits and then 16, let answer() recover the block number by
        // position. Block 255 ends in 00000000000000ff.
        std::snprintf(buf, sizeof buf, "0x%048x%016" PRIx64, 0xbe7cu, n);
        return buf;
    }
    // Without 0x and without leading zeros, so callers add the prefix; zero gives "0".
    static std::string hex(uint64_t v) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "%" PRIx64, v);
        return buf;
    }

private:
    // Picks the answer by looking for a method name anywhere in the body, which is taken as one
    // call; the request's own id is not read. A body that names none of the other methods gets the
    // chain's height, which is how eth_blockNumber is served.
    std::string answer(const std::string &b) const {
        std::string out;
        // The newest block is fixed for the whole run: the chain does not grow while the server
        // syncs.
        const std::string height = "\"0x" + hex(blocks_ - 1) + "\"";
        if (b.find("eth_getLogs") != std::string::npos) {
            // A block named by its hash (the server's fetcher near the head)
            // or a range.
            const size_t at = b.find("\"blockHash\":\"0x");
            // 15 is the length of the searched text up to and including 0x; 48 more digits are
            // skipped, and the last 16 are the block number that block_hash() put there.
            const uint64_t from = at != std::string::npos
                                      ? std::strtoull(b.substr(at + 15 + 48, 16).c_str(), nullptr, 16)
                                      : json_quantity(b, "fromBlock");
            // A hash names a single block; a range is cut at the newest block, since the workload
            // could generate logs past the end of this chain.
            const uint64_t to = at != std::string::npos ? from : std::min(json_quantity(b, "toBlock"), blocks_ - 1);
            qevbench::get_logs_answer(w_, from, to, 1, &out);
        } else if (b.find("eth_getBlockByNumber") != std::string::npos) {
            // A numbered block, or a tag: the newest.
            const size_t at = b.find("\"params\":[\"0x");
            // 13 is the length of the searched text including 0x. A tag such as "latest" has no 0x
            // there, so the search fails and the newest block is used.
            const uint64_t n = at != std::string::npos ? std::strtoull(b.c_str() + at + 13, nullptr, 16) : blocks_ - 1;
            // Each parent hash equals block_hash of the block before, so a client that checks the
            // links sees one unbroken chain; block 0 has an all-zero parent.
            out = R"({"jsonrpc":"2.0","id":1,"result":{"number":"0x)" + hex(n) + R"(","hash":")" + block_hash(n) +
                  R"(","parentHash":")" + (n == 0 ? "0x" + std::string(64, '0') : block_hash(n - 1)) + "\"}}";
        } else if (b.find("eth_chainId") != std::string::npos) {
            out = R"({"jsonrpc":"2.0","id":1,"result":"0x1"})";
        } else {
            out = R"({"jsonrpc":"2.0","id":1,"result":)" + height + "}";
        }
        return out;
    }
    // Serves one keep-alive connection until the peer closes it or ~Node shuts it down. Bytes
    // received beyond the current request stay in `in` for the next round. The descriptor is left
    // open on return, because ~Node closes it.
    void serve(int fd) const {
        std::string in;
        char buf[65536];
        for (;;) {
            size_t head_end;
            while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                in.append(buf, static_cast<size_t>(n));
            }
            std::string head = in.substr(0, head_end);
            // Header names are case-insensitive, so the head is searched in lower case. The cast
            // to unsigned char matters because tolower is undefined for negative values other than
            // EOF.
            for (char &ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            const size_t cl = head.find("content-length:");
            const size_t len = cl == std::string::npos ? 0 : std::strtoull(head.c_str() + cl + 15, nullptr, 10);
            // The body starts 4 bytes after head_end, past the blank line. With a head of 120
            // bytes and a length of 80, the loop reads until 204 bytes are there.
            while (in.size() < head_end + 4 + len) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                in.append(buf, static_cast<size_t>(n));
            }
            const std::string body = answer(in.substr(head_end + 4, len));
            in.erase(0, head_end + 4 + len);
            const std::string out =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
            // send may take only part of a large answer, so the rest is offered again.
            // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of
            // SIGPIPE.
            for (size_t done = 0; done < out.size();) {
                const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
                if (n <= 0) return;
                done += static_cast<size_t>(n);
            }
        }
    }

    // Held by reference, so the workload must outlive the node; main declares it first. The
    // connection threads share it without a lock, reading through const calls.
    const qevbench::Workload &w_;
    const uint64_t blocks_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;  // guards fds_ and threads_
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
};

// The libcurl write callback. It may run several times for one answer, so it appends, and the
// caller has to empty the text between requests. Returning anything but the number of bytes
// offered would make libcurl abort the transfer.
size_t collect(char *data, size_t size, size_t items, void *sink) {
    static_cast<std::string *>(sink)->append(data, size * items);
    return size * items;
}

// Each client thread writes only its own entry and main reads it after joining the thread, so no
// lock is needed. calls counts the answers that were checked, wrong ones included.
struct ClientStats {
    std::vector<float> latency_us;  // of each request
    uint64_t calls = 0;
    uint64_t wrong = 0;
    uint64_t failed = 0;
    std::string first_problem;
};

// One client: requests until `stop`, each answer checked.
void client(const std::string &url, const std::vector<Filter> &filters, uint64_t blocks, uint64_t batch, uint64_t seed,
            const std::atomic<bool> &stop, ClientStats *stats) {
    // One handle for the thread's whole life, so that libcurl can reuse its connection; setting up
    // a new one each time would weigh on the latencies.
    CURL *curl = curl_easy_init();
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string body, answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // Without this, libcurl may use signals for timeouts, which does not work in a program with
    // many threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    std::mt19937_64 rng(seed);
    struct Asked {
        size_t filter;
        uint64_t from;
    };
    // What was asked at each position of the current batch, overwritten by the next one; the check
    // below pairs answers with it by position.
    std::vector<Asked> asked(batch);
    // Room for 1,048,576 latencies, so that the vector seldom or never has to move during the
    // measurement.
    stats->latency_us.reserve(1 << 20);
    auto problem = [stats](const std::string &what) {
        if (stats->first_problem.empty()) stats->first_problem = what;
    };
    // The flag is looked at only between requests, so a request in flight at the end is still
    // finished and checked. Relaxed order is enough because the flag publishes no other data.
    while (!stop.load(std::memory_order_relaxed)) {
        body.clear();
        if (batch > 1) body.push_back('[');
        for (uint64_t i = 0; i < batch; i++) {
            const size_t f = rng() % filters.size();
            const uint64_t from = rng() % blocks;
            std::string to = "latest";
            // Half of the calls name an end up to half a chain after the start, cut at the newest
            // block. With 100 blocks, a start of 80 and a draw of 40 give 120, cut to 99.
            if (rng() % 2 == 0) to = "0x" + Node::hex(std::min(blocks - 1, from + rng() % (blocks / 2 + 1)));
            asked[i] = {f, from};
            if (i > 0) body.push_back(',');
            body += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                    R"(,"method":"qev_countLogs","params":[{"fromBlock":"0x)" + Node::hex(from) + R"(","toBlock":")" +
                    to + R"(","address":")" + filters[f].address + "\"";
            if (!filters[f].topic0.empty()) body += R"(,"topics":[")" + filters[f].topic0 + "\"]";
            body += "}]}";
        }
        if (batch > 1) body.push_back(']');
        answer.clear();
        // libcurl keeps this pointer without copying, so body must stay unchanged until the
        // transfer is over, and the pointer is set anew each round because body may have been
        // reallocated.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        const auto started = Clock::now();
        const CURLcode code = curl_easy_perform(curl);
        const auto took = std::chrono::duration<float, std::micro>(Clock::now() - started).count();
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // A failed transfer counts all calls of its batch as failed and leaves no latency sample.
        if (code != CURLE_OK || status != 200) {
            stats->failed += batch;
            problem("transfer: " + std::string(curl_easy_strerror(code)) + ", status " + std::to_string(status));
            continue;
        }
        stats->latency_us.push_back(took);
        // The answers, in the order of the calls (this server keeps it).
        size_t at = 0;
        for (uint64_t i = 0; i < batch; i++) {
            // Answers are cut out by text: each starts at {"jsonrpc" and ends at the first }},
            // where the result object and the answer close together. This holds as long as the
            // result contains no nested object that ends in }} earlier.
            const size_t start = answer.find("{\"jsonrpc\"", at);
            const size_t end = start == std::string::npos ? std::string::npos : answer.find('}', start);
            const size_t close = end == std::string::npos ? std::string::npos : answer.find("}}", start);
            // An error or truncated answer adds one failure and ends the check of this batch, the
            // later calls staying uncounted; a single failure already makes the exit status 1.
            if (close == std::string::npos || answer.find("\"error\"", start) < close) {
                stats->failed++;
                problem("answer: " + answer.substr(0, 300));
                break;
            }
            const std::string one = answer.substr(start, close + 2 - start);
            at = close + 2;
            stats->calls++;
            const Filter &f = filters[asked[i].filter];
            uint64_t expected = 0;
            // A null fromBlock means that the server counted no block of the range, for instance
            // one it has not reached yet; the count must then be 0.
            const bool counted = one.find("\"fromBlock\":null") == std::string::npos;
            const uint64_t count = json_quantity(one, "\"count\"");
            if (counted) {
                const uint64_t from = json_quantity(one, "\"fromBlock\"");
                const uint64_t to = json_quantity(one, "\"toBlock\"");
                // The start must come back as asked. The bound on the end also keeps prefix[to +
                // 1] within its blocks + 1 entries.
                if (from != asked[i].from || to >= blocks) {
                    stats->wrong++;
                    problem("range: asked from " + std::to_string(asked[i].from) + ", answer " + one);
                    continue;
                }
                // Uses the end named in the answer, not the one asked for, because the server may
                // have indexed only part of the range while it syncs.
                expected = f.prefix[to + 1] - f.prefix[from];
            }
            if (count != expected) {
                stats->wrong++;
                problem("count " + std::to_string(count) + ", brute force " + std::to_string(expected) + ": " + one);
            }
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

// A file that cannot be opened gives an empty text, so main can poll for the server's output
// without a separate check.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The JSON-RPC result of one call to the server, or an empty text.
std::string call(const std::string &url, const std::string &method) {
    // A handle of its own for each call, apart from those of the clients. A failed transfer leaves
    // the answer empty, which json_quantity then reads as 0.
    CURL *curl = curl_easy_init();
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":[]})", answer;
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

// Gives 0 when nothing is indexed, when only block 0 is, and when the call fails alike, so the
// waiting loops in main simply poll again. The null test comes first because json_quantity would
// otherwise run on to a later quantity.
uint64_t indexed_block(const std::string &url) {
    const std::string status = call(url, "qev_status");
    if (status.find("\"indexedBlock\":null") != std::string::npos) return 0;
    return json_quantity(status, "\"indexedBlock\"");
}

// Makes its own status request, so while the server syncs this figure may be slightly newer than a
// block number read just before.
uint64_t logs_indexed(const std::string &url) { return json_quantity(call(url, "qev_status"), "\"logs\""); }

}  // namespace

// Computes the brute force first, then starts the node, the server and the clients, in that order,
// since each needs the one before it. Exit status 2 means unusable options; 1 means a failed start
// or a run that did not check out.
int main(int argc, char **argv) {
    Config c;
    qevbench::parse_options(
        &argc, argv,
        {{"serve_qev", "QEV_SERVE_QEV", [&](const char *v) { c.qev = v; }},
         {"dir", "QEV_BENCH_DIR", [&](const char *v) { c.dir = v; }},
         {"blocks", "QEV_BENCH_BLOCKS", [&](const char *v) { c.blocks = qevbench::to_u64(v); }},
         {"logs_per_block", "QEV_BENCH_LOGS_PER_BLOCK", [&](const char *v) { c.logs_per_block = qevbench::to_u64(v); }},
         {"clients", "QEV_SERVE_CLIENTS", [&](const char *v) { c.clients = qevbench::to_u64(v); }},
         {"seconds", "QEV_SERVE_SECONDS", [&](const char *v) { c.seconds = std::strtod(v, nullptr); }},
         {"batch", "QEV_SERVE_BATCH", [&](const char *v) { c.batch = std::max<uint64_t>(1, qevbench::to_u64(v)); }},
         {"wait_synced", "QEV_SERVE_WAIT_SYNCED", [&](const char *v) { c.wait_synced = std::strcmp(v, "0") != 0; }}});
    if (c.blocks < 2 || c.clients == 0) {
        std::fprintf(stderr, "serve_load: needs at least 2 blocks and 1 client\n");
        return 2;
    }
    // Clients run libcurl with its signal handling off, so a write to a connection the server has
    // closed could otherwise kill the process.
    signal(SIGPIPE, SIG_IGN);
    // Done while the process still has a single thread, before the node and the clients start
    // theirs.
    curl_global_init(CURL_GLOBAL_ALL);

    const qevbench::Workload w(c.seed, static_cast<double>(c.logs_per_block));
    auto t0 = Clock::now();
    const std::vector<Filter> filters = make_filters(w, c.blocks);
    if (filters.empty()) {
        std::fprintf(stderr, "serve_load: the chain has no selective contract; use more blocks\n");
        return 1;
    }
    uint64_t logs_total = 0;
    {
        std::vector<qevbench::Log> logs;
        for (uint64_t b = 0; b < c.blocks; b++) {
            w.block_logs(b, &logs);
            logs_total += logs.size();
        }
    }
    std::printf("chain: %" PRIu64 " blocks, %" PRIu64 " logs; %zu selective filters (brute force in %.1f s)\n",
                c.blocks, logs_total, filters.size(), std::chrono::duration<double>(Clock::now() - t0).count());

    Node node(w, c.blocks);
    const std::string store = c.dir + "/serve-load";
    std::error_code ec;
    // Removes the store of an earlier run, so that the server syncs from block 0.
    fs::remove_all(store, ec);
    fs::create_directories(c.dir, ec);
    const std::string err_path = c.dir + "/serve-load.err";
    std::vector<std::string> args = {c.qev,      "serve",       store,        "--rpc", node.url(),
                                     "--listen", "127.0.0.1:0", "--interval", "0.5"};
    // These pointers refer into the strings of args, which must not change before the spawn; the
    // list ends with a null pointer, as the exec family requires.
    std::vector<char *> argv_c;
    for (std::string &a : args) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The server's stderr goes to a file that main polls for the port. Truncating it keeps the
    // "serving on" line of an earlier run from being taken for this one's.
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, c.qev.c_str(), &fa, nullptr, argv_c.data(), environ) != 0) {
        std::fprintf(stderr, "serve_load: cannot start %s\n", c.qev.c_str());
        return 1;
    }
    posix_spawn_file_actions_destroy(&fa);
    int port = 0;
    // Up to 3,000 tries 10 ms apart, about 30 s. The server was told to listen on port 0, so the
    // real port is known only from this line; atoi gives 0 while the digits are not yet written,
    // and the loop goes on.
    for (int i = 0; i < 3000 && port == 0; i++) {
        const std::string err = read_file(err_path);
        const std::string mark = "serving on http://127.0.0.1:";
        const size_t at = err.find(mark);
        if (at != std::string::npos) port = std::atoi(err.c_str() + at + mark.size());
        if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int status = 0;
    if (port == 0) {
        std::fprintf(stderr, "serve_load: qev serve did not start: %s\n", read_file(err_path).c_str());
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    // Synced means that the newest block, number blocks - 1, is indexed: with 100,000 blocks the
    // loop ends at 99,999.
    if (c.wait_synced) {
        while (indexed_block(url) + 1 < c.blocks) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
        // Some blocks first, so that most ranges are partly indexed.
        while (indexed_block(url) < std::min<uint64_t>(c.blocks - 1, 1000))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    const uint64_t head_before = indexed_block(url), logs_before = logs_indexed(url);
    std::atomic<bool> stop{false};
    std::vector<ClientStats> stats(c.clients);
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (uint64_t i = 0; i < c.clients; i++) {
        // stats has its full size before the first thread starts, so the pointers into it stay
        // valid. Each client gets its own seed and so its own sequence of filters and ranges.
        threads.emplace_back(client, url, std::cref(filters), c.blocks, c.batch, 1000 + i, std::cref(stop), &stats[i]);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(c.seconds));
    stop.store(true);
    for (std::thread &t : threads) t.join();
    // Taken after the joins, because calls that finish after the stop are counted too; dividing by
    // the configured seconds would overstate the rates.
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const uint64_t head_after = indexed_block(url), logs_after = logs_indexed(url);

    // The server is asked to stop and waited for before its store is removed, so that it no longer
    // writes there.
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    fs::remove_all(store, ec);

    std::vector<float> all;
    uint64_t calls = 0, wrong = 0, failed = 0;
    std::string problem;
    for (ClientStats &s : stats) {
        all.insert(all.end(), s.latency_us.begin(), s.latency_us.end());
        calls += s.calls;
        wrong += s.wrong;
        failed += s.failed;
        if (problem.empty()) problem = s.first_problem;
    }
    std::sort(all.begin(), all.end());
    // Takes the sorted sample at index p * n, rounded down and held to the last one: of 200
    // samples, p50 is index 100 and p99.9 is index 199. Without samples it gives 0.
    auto pct = [&](double p) {
        return all.empty() ? 0.0
                           : static_cast<double>(all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]);
    };
    std::printf("run: %" PRIu64 " clients, %.1f s, %" PRIu64 " call%s per request\n", c.clients, elapsed, c.batch,
                c.batch == 1 ? "" : "s");
    std::printf(
        "sync meanwhile: indexed block %" PRIu64 " -> %" PRIu64 ", logs %" PRIu64 " -> %" PRIu64 " (%.0f logs/s)\n",
        head_before, head_after, logs_before, logs_after, static_cast<double>(logs_after - logs_before) / elapsed);
    std::printf("counts: %" PRIu64 " checked (%.0f counts/s, %.0f requests/s); wrong %" PRIu64 ", failed %" PRIu64 "\n",
                calls, static_cast<double>(calls) / elapsed, static_cast<double>(all.size()) / elapsed, wrong, failed);
    std::printf("request latency (us): p50 %.0f  p90 %.0f  p99 %.0f  p99.9 %.0f  max %.0f\n", pct(0.50), pct(0.90),
                pct(0.99), pct(0.999), all.empty() ? 0.0 : static_cast<double>(all.back()));
    if (!problem.empty()) std::printf("first problem: %s\n", problem.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        std::printf("qev serve exited with status %d: %s\n", WEXITSTATUS(status), read_file(err_path).c_str());
    curl_global_cleanup();
    // calls > 0 is required so that a run in which no answer was checked does not pass.
    return wrong == 0 && failed == 0 && calls > 0 ? 0 : 1;
}
