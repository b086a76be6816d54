/*
 * Serves HTTP/1.1 on a loopback port, answering eth_getLogs from a Chain and spoiling some of
 * those answers on purpose. The constructor binds and starts accept_loop, which gives each
 * connection a detached thread running serve. That thread parses requests, asks draw whether and
 * how to spoil, and sends text built by logs_answer. Settings and counters are atomics, while mu_
 * guards the fault kinds, the random generator and fds_. The destructor sets stopping_, wakes
 * blocked threads by shutting sockets down, and waits for fds_ to empty, because the detached
 * threads use this object.
 */
#include "reliability_node.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace rel {

namespace {

// Indexed by the value of Fault, so the order must follow the enum; the assertion below checks the
// count only.
const char *const kNames[] = {"http500",    "http429",  "reset",    "reset-mid-body", "stall",     "stall-mid-body",
                              "short-body", "cut-json", "oversize", "out-of-range",   "far-block", "rpc-error"};
static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(Fault::kCount), "one name per fault");

bool send_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a hang-up by the
        // client into an error return instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The length is only announced, not checked against what follows: the short and cut-off faults
// announce a full body and send half.
std::string headers(int status, const char *reason, uint64_t length) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %" PRIu64
                  "\r\nConnection: keep-alive\r\n\r\n",
                  status, reason, length);
    return buf;
}

// The value of a JSON member "name":"0x..." or "name":123 in a request body.
bool member_u64(const std::string &body, const char *name, uint64_t *out) {
    std::string key = std::string("\"") + name + "\":";
    size_t at = body.find(key);
    // *out is left alone when the member is absent, so the caller's initial value stands. The
    // match is textual and allows no space before the colon.
    if (at == std::string::npos) return false;
    at += key.size();
    // Quoted values are read as hex and bare ones as decimal: "0x1f" gives 31, 123 gives 123.
    if (at < body.size() && body[at] == '"') {
        *out = std::strtoull(body.c_str() + at + 1, nullptr, 16);
        return true;
    }
    *out = std::strtoull(body.c_str() + at, nullptr, 10);
    return true;
}

void append_log(std::string &out, const std::string &address, const std::vector<const std::string *> &topics,
                uint64_t block, uint32_t index) {
    char num[64];
    // out must already end inside the array: after '[' this is the first log, otherwise a comma is
    // due.
    if (out.back() != '[') out += ',';
    out += "{\"address\":\"";
    out += address;
    out += "\",\"topics\":[";
    for (size_t k = 0; k < topics.size(); k++) {
        if (k) out += ',';
        out += '"';
        out += *topics[k];
        out += '"';
    }
    std::snprintf(num, sizeof num, "],\"data\":\"0x\",\"blockNumber\":\"0x%" PRIx64 "\",\"logIndex\":\"0x%x\"", block,
                  index);
    out += num;
    out += ",\"removed\":false}";
}

}  // namespace

const char *fault_name(Fault f) { return kNames[static_cast<int>(f)]; }

// Bounds are inclusive; blocks past the chain's height add nothing, and from > to gives an empty
// result array.
std::string logs_answer(const Chain &chain, long long id, uint64_t from, uint64_t to) {
    std::vector<std::string> addr(chain.addresses), top(chain.topics);
    for (uint32_t i = 0; i < chain.addresses; i++) addr[i] = address_hex(i);
    for (uint32_t i = 0; i < chain.topics; i++) top[i] = topic_hex(i);
    std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":[";
    std::vector<const std::string *> ts;
    // The last condition ends the loop should b wrap round to 0.
    for (uint64_t b = from; b <= to && b <= chain.height && b >= from; b++) {
        uint32_t n = chain.logs_in(b);
        for (uint32_t j = 0; j < n; j++) {
            LogIds l = chain.ids(b, j);
            ts.clear();
            for (int k = 0; k < l.ntopics; k++) ts.push_back(&top[static_cast<size_t>(l.topics[k])]);
            append_log(out, addr[static_cast<size_t>(l.address)], ts, b, j);
        }
    }
    out += "]}";
    return out;
}

// On failure port_ stays 0, which makes ok() false, and no thread is started.
FaultNode::FaultNode(const Chain &chain, uint64_t seed) : chain_(chain), rng_(seed) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return;
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which.
    a.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listen_fd_, 128) != 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FaultNode::~FaultNode() {
    stopping_.store(true);
    // Wakes the acceptor from accept4, which then fails and ends the loop.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::unique_lock<std::mutex> lock(mu_);
    // Shut down rather than closed: this wakes a thread blocked in recv, and serve closes the
    // descriptor itself.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    idle_.wait(lock, [this] { return fds_.empty(); });
    lock.unlock();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

// The rate is kept in parts per million: 0.25 becomes 250000. The turn counter is not reset, so a
// new list may start partway through.
void FaultNode::set_faults(double rate, std::vector<Fault> kinds) {
    std::lock_guard<std::mutex> lock(mu_);
    kinds_ = std::move(kinds);
    rate_ppm_.store(static_cast<uint32_t>(rate * 1e6));
}

uint64_t FaultNode::injected_total() const {
    uint64_t n = 0;
    for (auto &c : counts_) n += c.load();
    return n;
}

std::string FaultNode::fault_summary() const {
    std::string s;
    for (int i = 0; i < static_cast<int>(Fault::kCount); i++) {
        uint64_t n = counts_[i].load();
        if (n == 0) continue;
        if (!s.empty()) s += ", ";
        s += std::string(kNames[i]) + " " + std::to_string(n);
    }
    return s.empty() ? "none" : s;
}

// Returns kCount with *spoil false for a normal answer; callers must test *spoil before using the
// result as an index.
Fault FaultNode::draw(bool *spoil) {
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t ppm = rate_ppm_.load();
    *spoil = ppm > 0 && !kinds_.empty() && rng_() % 1000000 < ppm;
    if (!*spoil) return Fault::kCount;
    // Which answers are spoiled is random; the kinds take turns, so that a
    // run of n faults covers every kind about n / kinds times.
    return kinds_[next_kind_++ % kinds_.size()];
}

void FaultNode::accept_loop() {
    while (!stopping_.load()) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors concern one call or one lost connection; any other ends the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_.load()) {
            ::close(fd);
            return;
        }
        // Registered before the thread starts. Otherwise a short-lived thread could erase fd
        // first, and the late entry would keep the destructor waiting.
        fds_.insert(fd);
        // Detached: the destructor waits until every connection is gone.
        std::thread([this, fd] { serve(fd); }).detach();
    }
}

bool FaultNode::wait_ms(int fd, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping_.load()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of at most 50 ms, so that stopping_ is noticed soon even during a long
        // stall.
        int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
        if (r > 0) {
            // Whatever the client sends now is a hang-up or a new request
            // that a stalled connection never answers.
            char c;
            if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
        }
    }
    return false;
}

// buf lives across requests, so bytes of a following request that arrive early are kept for the
// next round.
void FaultNode::serve(int fd) {
    std::string buf;
    char chunk[8192];
    bool reset = false;
    while (!stopping_.load()) {
        size_t end = buf.find("\r\n\r\n");
        if (end == std::string::npos) {
            // The 100 ms limit lets an idle keep-alive connection notice stopping_.
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, 100);
            if (r == 0) continue;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
            continue;
        }
        uint64_t length = 0;
        size_t cl = buf.find("Content-Length:");
        if (cl == std::string::npos) cl = buf.find("content-length:");
        // 15 is the length of "Content-Length:". A match beyond the headers is ignored, and
        // without the header the body counts as empty.
        if (cl != std::string::npos && cl < end) length = std::strtoull(buf.c_str() + cl + 15, nullptr, 10);
        // The 4 covers the blank line: headers ending at 120 with a length of 80 need 204 bytes.
        while (buf.size() < end + 4 + length && !stopping_.load()) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) goto done;
            buf.append(chunk, static_cast<size_t>(n));
        }
        {
            std::string body = buf.substr(end + 4, length);
            buf.erase(0, end + 4 + length);
            requests_.fetch_add(1);
            int delay = delay_us_.load();
            if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));

            uint64_t id = 0, from = 0, to = 0;
            member_u64(body, "id", &id);
            bool logs = body.find("eth_getLogs") != std::string::npos && member_u64(body, "fromBlock", &from) &&
                        member_u64(body, "toBlock", &to);
            // Other methods, and log requests lacking either bound, get the chain height and are
            // never spoiled.
            if (!logs) {
                char text[128];
                std::snprintf(text, sizeof text,
                              "{\"jsonrpc\":\"2.0\",\"id\":%" PRIu64 ",\"result\":\"0x%" PRIx64 "\"}", id,
                              chain_.height);
                std::string h = headers(200, "OK", std::strlen(text));
                if (!send_all(fd, h.data(), h.size()) || !send_all(fd, text, std::strlen(text))) break;
                continue;
            }
            bool spoil = false;
            Fault f = draw(&spoil);
            long long lid = static_cast<long long>(id);
            if (!spoil) {
                std::string text = logs_answer(chain_, lid, from, to);
                std::string h = headers(200, "OK", text.size());
                if (!send_all(fd, h.data(), h.size()) || !send_all(fd, text.data(), text.size())) break;
                answered_.fetch_add(1);
                continue;
            }
            // Counted when drawn, before sending, so a client that hangs up early does not lower
            // the count.
            counts_[static_cast<int>(f)].fetch_add(1);
            std::string text;
            switch (f) {
            case Fault::kHttp500:
            case Fault::kHttp429: {
                text = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(lid) + ",\"error\":\"busy\"}";
                std::string h = f == Fault::kHttp500 ? headers(500, "Internal Server Error", text.size())
                                                     : headers(429, "Too Many Requests", text.size());
                // break would leave only the switch, so a failed send jumps to done.
                if (!send_all(fd, h.data(), h.size()) || !send_all(fd, text.data(), text.size())) goto done;
                continue;
            }
            case Fault::kResetBeforeAnswer: reset = true; goto done;
            case Fault::kStall: wait_ms(fd, stall_ms_.load()); goto done;
            case Fault::kResetMidBody:
            case Fault::kStallMidBody:
            case Fault::kShortBody: {
                text = logs_answer(chain_, lid, from, to);
                std::string h = headers(200, "OK", text.size());
                // The headers promise the whole text but half is sent: 500 bytes of 1001.
                size_t part = text.size() / 2;
                if (!send_all(fd, h.data(), h.size()) || !send_all(fd, text.data(), part)) goto done;
                if (f == Fault::kResetMidBody) reset = true;
                if (f == Fault::kStallMidBody) wait_ms(fd, stall_ms_.load());
                goto done;  // kShortBody: the connection closes with bytes missing
            }
            case Fault::kCutJson: {
                text = logs_answer(chain_, lid, from, to);
                // Cut before the headers are made, so Content-Length matches and only the JSON is
                // broken.
                text.resize(text.size() * 2 / 3);
                break;
            }
            case Fault::kOversize: {
                std::string inner = logs_answer(chain_, lid, from, to);
                uint64_t pad = oversize_.load();
                // substr(1) drops the opening brace, so the padding becomes a first member and the
                // JSON stays valid. The body ends up somewhat longer than oversize_.
                text = "{\"pad\":\"" + std::string(pad, 'x') + "\"," + inner.substr(1);
                break;
            }
            case Fault::kOutOfRange:
            case Fault::kFarBlock: {
                text = logs_answer(chain_, lid, from, to);
                // Reopens the result array so that one more log can be appended.
                text.resize(text.size() - 2);  // "]}"
                // An odd upper bound puts the stray log below the range, unless from is 0: 10..19
                // gives 9, 10..20 gives 21, 0..19 gives 20.
                uint64_t b = f == Fault::kFarBlock ? to + 1000000000ull : (from > 0 && (to & 1) ? from - 1 : to + 1);
                append_log(text, address_hex(0), {}, b, 0);
                text += "]}";
                break;
            }
            case Fault::kRpcError:
                text = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(lid) +
                       ",\"error\":{\"code\":-32005,\"message\":\"query timeout exceeded\"}}";
                break;
            case Fault::kCount: break;
            }
            // Faults that break out of the switch are sent as complete HTTP answers, and the
            // connection stays open.
            std::string h = headers(200, "OK", text.size());
            if (!send_all(fd, h.data(), h.size()) || !send_all(fd, text.data(), text.size())) break;
        }
    }
done:
    if (reset) {
        // Lingering for zero seconds makes close send a reset instead of an orderly end.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    fds_.erase(fd);
    // Notified with mu_ held, so a waiting destructor cannot go on to destroy idle_ during the
    // call.
    idle_.notify_all();
}

}  // namespace rel
