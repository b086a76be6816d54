// qev serve against hostile HTTP clients, each on raw sockets: endless
// request lines and headers, bodies past the limit chunked or encoded,
// lengths that lie or conflict, clients that drip, pipelined requests, a
// stop while clients drip.  The server is a real qev serve (a child process)
// following a scripted node; its memory is read from /proc/PID/status
// around each case, and a well-behaved client counts throughout, always
// answered at once and always right.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_node.hpp"
#include "processes.hpp"
#include "qev_cli_test_util.hpp"
#include "raw_connection.hpp"
#include "sync_util.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

// How far the server's peak may rise over the whole table of cases.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kPeakGrowthKib = 48 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr long kPeakGrowthKib = 48 * 1024;
#else
constexpr long kPeakGrowthKib = 16 * 1024;
#endif
#else
constexpr long kPeakGrowthKib = 16 * 1024;
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qevtest::Background;
using qevtest::HttpNode;
using qevtest::RawAnswer;
using qevtest::RawConnection;
using qevtest::Reply;
using qevtest::RpcRequest;
using qevtest::TempDir;

constexpr uint64_t kBlocks = 300;
constexpr size_t kMaxBody = 64 * 1024;  // --max-body
constexpr int kMaxConnections = 16;     // --max-connections
constexpr auto kTimeout = 2s;           // --timeout
constexpr size_t kMiB = 1 << 20;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Sets the peak resident size of `pid` (VmHWM) back to its present size.
void reset_peak(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
}

// Kibibytes on a line of /proc/PID/status ("VmRSS", "VmHWM"), or -1.
long status_kib(pid_t pid, const std::string &name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size() + 1, name + ":") == 0) return std::atol(line.c_str() + name.size() + 1);
    }
    return -1;
}

// The count call of the well-behaved client: every log of the chain.
std::string count_call(int id) {
    const std::string body = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                             R"(,"method":"qev_countLogs","params":[{"fromBlock":"0x0","toBlock":"latest"}]})";
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

// The qev binary: the build's, or QEV_SERVE_QEV (to run the suite against
// another build).
std::string qev_program() {
    const char *other = std::getenv("QEV_SERVE_QEV");
    return other != nullptr && *other != '\0' ? other : qevtest::qev_binary();
}

// A qev serve with tight bounds, following a node of kBlocks blocks.
class Server {
public:
    Server(const std::string &dir, const std::string &rpc, const std::string &work)
        : err_(work + "/serve.err"),
          process_(qev_program(),
                   {"serve", dir, "--rpc", rpc, "--listen", "127.0.0.1:0", "--interval", "0.2", "--confirmations", "0",
                    "--max-body", std::to_string(kMaxBody), "--max-connections", std::to_string(kMaxConnections),
                    "--timeout", std::to_string(kTimeout.count())},
                   work + "/serve.out", err_) {
        qevtest::wait_until(
            [&] {
                const std::string text = qevtest::read_file(err_);
                const std::string mark = "serving on http://127.0.0.1:";
                const size_t at = text.find(mark);
                if (at != std::string::npos) port_ = std::atoi(text.c_str() + at + mark.size());
                return port_ != 0;
            },
            30s);
    }
    int port() const { return port_; }
    pid_t pid() const { return process_.pid(); }
    std::string err() const { return qevtest::read_file(err_); }
    Background &process() { return process_; }

private:
    std::string err_;
    Background process_;
    int port_ = 0;
};

// Counts every 50 ms on a fresh connection: each try must be answered at
// once, 200 with the right count or 503 (every connection taken).
class GoodClient {
public:
    GoodClient(int port, uint64_t logs) : port_(port), expected_("\"count\":\"" + hex(logs) + "\"") {
        thread_ = std::thread([this] { run(); });
    }
    ~GoodClient() {
        stop_.store(true);
        thread_.join();
    }
    struct Tally {
        uint64_t right = 0, busy = 0, wrong = 0, unanswered = 0;
        double slowest_ms = 0;
    };
    Tally tally() {
        std::lock_guard<std::mutex> lock(mu_);
        return tally_;
    }

private:
    void run() {
        for (int id = 1; !stop_.load(); id++) {
            const auto start = Clock::now();
            RawConnection c(port_);
            c.send(count_call(id));
            const RawAnswer a = c.read(2s);
            const double ms = ms_since(start);
            {
                std::lock_guard<std::mutex> lock(mu_);
                tally_.slowest_ms = std::max(tally_.slowest_ms, ms);
                if (a.status == 200 && a.body.find(expected_) != std::string::npos) {
                    tally_.right++;
                } else if (a.status == 503) {
                    tally_.busy++;
                } else if (a.status == 0) {
                    tally_.unanswered++;
                } else {
                    tally_.wrong++;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    const int port_;
    const std::string expected_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    Tally tally_;
    std::thread thread_;
};

// The scripted node, one qev serve that has indexed its whole chain, and
// the good client.
class HostileClients : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        chain_ = new qevtest::Chain(kBlocks);
        node_ = new HttpNode([](const RpcRequest &r) {
            if (r.method == "eth_blockNumber")
                return Reply::json("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(r.id) + ",\"result\":\"" +
                                   hex(kBlocks - 1) + "\"}");
            return chain_->reply(r);
        });
        node_->keep_requests(false);
        tmp_ = new TempDir();
        server_ = new Server(tmp_->file("store"), node_->url(), tmp_->path());
        if (server_->port() != 0) synced_ = wait_synced(server_->port());
    }
    static void TearDownTestSuite() {
        delete server_;
        delete tmp_;
        delete node_;
        delete chain_;
    }
    void SetUp() override {
        ASSERT_NE(server_->port(), 0) << server_->err();
        ASSERT_TRUE(synced_) << server_->err();
    }

    // Until a count covers the whole chain.
    static bool wait_synced(int port) {
        const std::string expected = "\"count\":\"" + hex(chain_->total_logs()) + "\"";
        return qevtest::wait_until(
            [&] {
                RawConnection c(port);
                c.send(count_call(1));
                return c.read(2s).body.find(expected) != std::string::npos;
            },
            60s);
    }

    static qevtest::Chain *chain_;
    static HttpNode *node_;
    static TempDir *tmp_;
    static Server *server_;
    static bool synced_;
};
qevtest::Chain *HostileClients::chain_ = nullptr;
HttpNode *HostileClients::node_ = nullptr;
TempDir *HostileClients::tmp_ = nullptr;
Server *HostileClients::server_ = nullptr;
bool HostileClients::synced_ = false;

std::string post_head(const std::string &extra) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra + "\r\n";
}

// One hostile request: what is sent (a head, then a fill repeated up to a
// total, stopped as soon as the server answers), and the answer it must get.
struct HostileCase {
    std::string name;
    std::string head;
    std::string fill;
    size_t total;
    int status;
    std::string message;  // part of the answer's body
    bool closes;          // the server closes the connection after it
};

TEST_F(HostileClients, EachBoundAnswersAtOnceWithItsStatusAndMemoryStaysFlat) {
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    std::string ranges = "bytes=";
    for (int i = 0; i < 800; i++) ranges += std::to_string(i) + "-" + std::to_string(i) + ",";
    ranges.pop_back();
    const std::string status_call = R"({"jsonrpc":"2.0","id":5,"method":"qev_status"})";
    char chunked_call[128];
    std::snprintf(chunked_call, sizeof chunked_call, "%zx\r\n%s\r\n0\r\n\r\n", status_call.size(), status_call.c_str());
    const std::vector<HostileCase> cases = {
        {"a header line that never ends", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Long: ", std::string(65536, 'a'),
         64 * kMiB, 431, "header fields are over the limit of 100 lines and 8192 bytes", true},
        {"a request line that never ends", "GET /", std::string(65536, 'a'), 64 * kMiB, 414,
         "the request line is too long", true},
        {"header lines without end", "GET /healthz HTTP/1.1\r\n",
         [] {
             std::string s;
             for (int i = 0; i < 8192; i++) s += "X-n: v\r\n";
             return s;
         }(),
         64 * kMiB, 431, "header fields are over the limit", true},
        {"101 short header lines",
         "GET /healthz HTTP/1.1\r\n" +
             [] {
                 std::string s;
                 for (int i = 0; i < 101; i++) s += "X-n: v\r\n";
                 return s + "\r\n";
             }(),
         "", 0, 431, "over the limit of 100 lines", true},
        {"a chunked body past --max-body", post_head("Transfer-Encoding: chunked\r\n"), chunk, 64 * kMiB, 413,
         "over the limit of 65536 bytes", true},
        {"a gzip body", post_head("Content-Encoding: gzip\r\nContent-Length: 4096\r\n") + std::string(4096, 'z'), "", 0,
         415, "Content-Encoding 'gzip' is not accepted", true},
        {"a POST with neither Content-Length nor chunking", post_head(""), std::string(65536, '{'), 64 * kMiB, 411,
         "a POST needs a Content-Length", true},
        {"a Content-Length past --max-body", post_head("Content-Length: 1000000000000\r\n"), std::string(65536, ' '),
         64 * kMiB, 413, "over the limit of 65536 bytes", true},
        {"two different Content-Lengths", post_head("Content-Length: 5\r\nContent-Length: 6\r\n") + "123456", "", 0,
         400, "two different Content-Length headers", true},
        {"Content-Length with chunking",
         post_head("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + "5\r\n12345\r\n0\r\n\r\n", "", 0, 400,
         "Transfer-Encoding", true},
        {"chunking with Content-Length",
         post_head("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") + "5\r\n12345\r\n0\r\n\r\n", "", 0, 400,
         "Content-Length", true},
        {"Content-Length: -1", post_head("Content-Length: -1\r\n"), "", 0, 400, "not a length", true},
        {"a Content-Length beyond 64 bits", post_head("Content-Length: 99999999999999999999999\r\n"), "", 0, 400,
         "not a length", true},
        {"a transfer coding other than chunked", post_head("Transfer-Encoding: gzip\r\n") + "abc", "", 0, 501,
         "Transfer-Encoding 'gzip' is not supported", true},
        {"800 ranges on /metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\nRange: " + ranges + "\r\n\r\n", "", 0, 200,
         "# TYPE qev_logs gauge", false},
        {"a chunked call within --max-body", post_head("Transfer-Encoding: chunked\r\n") + chunked_call, "", 0, 200,
         "\"indexedBlock\":\"" + hex(kBlocks - 1) + "\"", false},
        {"a request line of 8 KiB and more", "GET /v1/count?" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", "", 0,
         414, "the request line is too long", true},
        {"a request of HTTP/1.0", "GET /healthz HTTP/1.0\r\n\r\n", "", 0, 200, "{\"status\":\"ok\"}", false},
        {"a path that is not served", "GET /../../etc/passwd HTTP/1.1\r\n\r\n", "", 0, 404, "no such path", false},
        {"a GET of the JSON-RPC path: the page", "GET / HTTP/1.1\r\n\r\n", "", 0, 200, "<!doctype html>", false},
        {"a DELETE of the page", "DELETE / HTTP/1.1\r\n\r\n", "", 0, 405, "method not allowed", false},
    };
    const pid_t pid = server_->pid();
    GoodClient good(server_->port(), chain_->total_logs());
    reset_peak(pid);
    const long rss_start = status_kib(pid, "VmRSS");
    std::printf("%-48s %6s %10s %9s %9s %9s %7s\n", "case", "status", "sent", "ms", "RSS kB", "HWM kB", "good ms");
    for (const HostileCase &c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn(server_->port());
        ASSERT_TRUE(conn.ok());
        const auto start = Clock::now();
        const size_t sent = conn.send(c.head, c.fill, c.total);
        const RawAnswer a = conn.read(5s);
        const double ms = ms_since(start);
        EXPECT_EQ(a.status, c.status) << a.head << a.body;
        EXPECT_NE(a.body.find(c.message), std::string::npos) << a.body;
        EXPECT_LT(ms, 1500) << "answered only after " << ms << " ms";
        if (c.closes) {
            EXPECT_NE(a.header("Connection").find("close"), std::string::npos) << a.head;
            EXPECT_TRUE(conn.closed(3s));
        }
        if (c.fill.size() > 0 && c.total > 0) {
            EXPECT_LT(sent, c.total) << "the server read the whole flood";
        }
        if (c.status == 200 && c.head.find("Range:") != std::string::npos) {
            EXPECT_EQ(a.head.find("multipart"), std::string::npos) << a.head;
            EXPECT_LT(a.body.size(), 20000u);
        }
        // A good count right after each case, on a connection of its own.
        const auto good_start = Clock::now();
        RawConnection next(server_->port());
        next.send(count_call(9));
        const RawAnswer counted = next.read(2s);
        const double good_ms = ms_since(good_start);
        EXPECT_EQ(counted.status, 200);
        EXPECT_NE(counted.body.find("\"count\":\"" + hex(chain_->total_logs()) + "\""), std::string::npos)
            << counted.body;
        const long rss = status_kib(pid, "VmRSS"), hwm = status_kib(pid, "VmHWM");
        std::printf("%-48s %6d %10zu %9.1f %9ld %9ld %7.1f\n", c.name.c_str(), a.status, sent, ms, rss, hwm, good_ms);
    }
    // Each flood offered 64 MiB; the server's peak stays within a few MiB
    // of where it began.  A sanitized server (the test is built with the
    // same flags) keeps freed blocks in quarantine and grows by about 1 MiB
    // a case whatever it reads, so its bound is looser, still far below
    // one flood read whole.
    const long hwm = status_kib(pid, "VmHWM");
    EXPECT_LT(hwm - rss_start, kPeakGrowthKib) << "peak " << hwm << " kB from " << rss_start << " kB";
    // The cases may all pass before the good client's first try ends.
    EXPECT_TRUE(qevtest::wait_until([&] { return good.tally().right > 0; }, 5s));
    const GoodClient::Tally t = good.tally();
    std::printf("good client: %" PRIu64 " right, %" PRIu64 " busy, %" PRIu64 " wrong, %" PRIu64
                " unanswered, slowest %.1f ms\n",
                t.right, t.busy, t.wrong, t.unanswered, t.slowest_ms);
    EXPECT_GT(t.right, 0u);
    EXPECT_EQ(t.wrong, 0u);
    EXPECT_EQ(t.unanswered, 0u);
}

// A request that expects 100 Continue gets it, then its answer; one
// refused by its header gets the refusal instead.
TEST_F(HostileClients, ExpectContinueIsAnsweredBeforeTheBody) {
    const std::string body = R"({"jsonrpc":"2.0","id":3,"method":"eth_chainId"})";
    RawConnection conn(server_->port());
    conn.send(post_head("Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
    EXPECT_EQ(conn.read(5s).status, 100);
    conn.send(body);
    const RawAnswer a = conn.read(5s);
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("\"result\":\"0x7a69\""), std::string::npos) << a.body;
    RawConnection big(server_->port());
    big.send(post_head("Expect: 100-continue\r\nContent-Length: 100000\r\n"));
    EXPECT_EQ(big.read(5s).status, 413);
}

// Requests written in one go are answered in order on the connection;
// after a refused one nothing more is read.
TEST_F(HostileClients, PipelinedRequestsAreAnsweredInOrder) {
    RawConnection conn(server_->port());
    std::string three;
    for (int id = 1; id <= 3; id++) three += count_call(id);
    three += "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    conn.send(three);
    const std::string expected = "\"count\":\"" + hex(chain_->total_logs()) + "\"";
    for (int id = 1; id <= 3; id++) {
        const RawAnswer a = conn.read(5s);
        EXPECT_EQ(a.status, 200);
        EXPECT_NE(a.body.find("\"id\":" + std::to_string(id) + ","), std::string::npos) << a.body;
        EXPECT_NE(a.body.find(expected), std::string::npos) << a.body;
    }
    EXPECT_EQ(conn.read(5s).body, "{\"status\":\"ok\"}\n");
    // A HEAD gets the GET's head without its body, and the connection goes on.
    conn.send("HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    const RawAnswer head = conn.read(5s, true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "16");
    EXPECT_EQ(conn.read(5s).body, "{\"status\":\"ok\"}\n");
    EXPECT_FALSE(conn.closed(200ms));

    RawConnection refused(server_->port());
    refused.send(post_head("Content-Length: 999999\r\n") + count_call(4));
    EXPECT_EQ(refused.read(5s).status, 413);
    EXPECT_EQ(refused.read(1s).status, 0);
    EXPECT_TRUE(refused.closed(3s));
}

// Connections that drip a request take every connection; each is cut when
// its whole request has taken --timeout, not when one read has; those over
// the limit are answered 503 at once; the good client is answered at once
// throughout and served again once the drippers are cut.  An idle
// keep-alive connection is closed after --timeout.
TEST_F(HostileClients, DrippingClientsAreCutAtTheRequestsTimeAndTheRestServed) {
    const pid_t pid = server_->pid();
    const long rss_before = status_kib(pid, "VmRSS");
    RawConnection idle(server_->port());
    idle.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(idle.read(5s).status, 200);
    const auto idle_from = Clock::now();

    constexpr int kDrippers = 3 * kMaxConnections;
    const std::string request = post_head("Content-Length: 100\r\n");
    std::vector<std::unique_ptr<RawConnection>> drippers;
    std::vector<double> closed_ms(kDrippers, -1);
    const auto start = Clock::now();
    for (int i = 0; i < kDrippers; i++) drippers.push_back(std::make_unique<RawConnection>(server_->port()));
    GoodClient good(server_->port(), chain_->total_logs());
    // One byte per 200 ms on each, until the server closes it.
    for (size_t at = 0; ms_since(start) < 6000; at++) {
        int open = 0;
        for (int i = 0; i < kDrippers; i++) {
            if (closed_ms[static_cast<size_t>(i)] >= 0) continue;
            if (drippers[static_cast<size_t>(i)]->send(request.substr(at % request.size(), 1)) == 0 ||
                drippers[static_cast<size_t>(i)]->closed(0ms)) {
                closed_ms[static_cast<size_t>(i)] = ms_since(start);
            } else {
                open++;
            }
        }
        if (open == 0) break;
        std::this_thread::sleep_for(200ms);
    }
    int cut = 0;
    for (double ms : closed_ms) {
        EXPECT_GE(ms, 0) << "a dripping connection is still open after 6 s";
        EXPECT_LT(ms, 2000 + 2500) << "cut only after " << ms << " ms";
        if (ms >= 1500) cut++;  // within the limit: cut by the request's time, not before
    }
    EXPECT_GT(cut, 0);
    EXPECT_LE(cut, kMaxConnections);
    // The good client is served again once the drippers are gone.
    const uint64_t right_before = good.tally().right;
    EXPECT_TRUE(qevtest::wait_until([&] { return good.tally().right > right_before; }, 5s));
    const GoodClient::Tally t = good.tally();
    std::printf("drippers: %d of %d cut by the request's time; good client: %" PRIu64 " right, %" PRIu64
                " busy, %" PRIu64 " unanswered, slowest %.1f ms; RSS %ld -> %ld kB\n",
                cut, kDrippers, t.right, t.busy, t.unanswered, t.slowest_ms, rss_before, status_kib(pid, "VmRSS"));
    EXPECT_EQ(t.wrong, 0u);
    EXPECT_EQ(t.unanswered, 0u);
    EXPECT_LT(t.slowest_ms, 1000);
    EXPECT_TRUE(idle.closed(5s));
    EXPECT_GT(ms_since(idle_from), 1500);
}

// SIGTERM while clients drip: the process ends within a second or two,
// with every connection closed.
TEST(HostileClientsStop, TerminationWhileClientsDripEndsAtOnce) {
    qevtest::Chain chain(kBlocks);
    HttpNode node([&](const RpcRequest &r) {
        if (r.method == "eth_blockNumber")
            return Reply::json("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(r.id) + ",\"result\":\"" +
                               hex(kBlocks - 1) + "\"}");
        return chain.reply(r);
    });
    TempDir tmp;
    Server server(tmp.file("store"), node.url(), tmp.path());
    ASSERT_NE(server.port(), 0) << server.err();
    std::vector<std::unique_ptr<RawConnection>> drippers;
    for (int i = 0; i < 5; i++) {
        drippers.push_back(std::make_unique<RawConnection>(server.port()));
        drippers.back()->send(post_head("Content-Length: 100\r\n") + "{");
    }
    RawConnection idle(server.port());
    idle.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(idle.read(5s).status, 200);
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    server.process().signal(SIGTERM);
    EXPECT_EQ(server.process().wait(std::chrono::seconds(10)), 0) << server.err();
    const double ms = ms_since(start);
    std::printf("SIGTERM with 5 dripping clients: exit after %.0f ms\n", ms);
    EXPECT_LT(ms, 3000);
    EXPECT_NE(server.err().find("qev serve: stopped (Terminated)"), std::string::npos) << server.err();
    for (auto &d : drippers) EXPECT_TRUE(d->closed(1s));
    EXPECT_TRUE(idle.closed(1s));
}

}  // namespace
