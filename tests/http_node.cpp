/*
 * Runs a small HTTP server on a loopback port that answers JSON-RPC requests for tests and can
 * spoil its answers on purpose. One thread accepts connections and starts a thread for each; that
 * thread reads a request, parses the call, takes a reply from the built-in chain or the handler,
 * may hand it to the fault code, and sends it whole or in chunks. The mutex guards the handler,
 * the request log, the fault choice and the tables of descriptors and threads, while the stop flag
 * and tunable numbers are atomics. Shutdown depends on order: raise the flag, shut the sockets
 * down, wake and join the acceptor, then join the connection threads.
 */
#include "http_node.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json_value.hpp"

namespace qevtest {

namespace {

// Indexed by the numeric value of Fault, so the order here must follow the enumerators. The
// assertion below checks the count, not the order.
const char *const kFaultNames[] = {"http500",  "http429",        "reset",      "reset-mid-body",
                                   "stall",    "stall-mid-body", "short-body", "cut-json",
                                   "oversize", "out-of-range",   "far-block",  "rpc-error"};
static_assert(sizeof kFaultNames / sizeof kFaultNames[0] == static_cast<size_t>(HttpNode::Fault::kCount),
              "one name per fault");

// A send may take only part of the bytes, so this loops until all are gone. MSG_NOSIGNAL turns a
// write to a closed peer into an error return; without it SIGPIPE could end the whole test
// process.
bool send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

const char *reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// The block and fork a synthetic hash names, if it is one.
bool chain_number(const char *hash, uint64_t *n, uint32_t *variant) {
    const std::string h = hash;
    // A synthetic hash is 66 characters: "0x" and 40 fixed digits (the first 42), 8 digits of
    // variant, then 16 digits of block number.
    if (h.size() != 66 || h.compare(0, 42, chain_hash(0).substr(0, 42)) != 0) return false;
    *variant = static_cast<uint32_t>(std::strtoul(h.substr(42, 8).c_str(), nullptr, 16));
    *n = std::strtoull(h.c_str() + 50, nullptr, 16);
    // Rebuilding the hash and comparing rejects text that strtoul and strtoull tolerate, such as
    // uppercase digits, signs or trailing non-hex characters.
    return chain_hash(*n, *variant) == h;
}

// Fills the request from its JSON body and recognises three shapes: a block range, a single block
// named by hash, and a header lookup by number. A body that does not parse leaves the fields as
// they were.
void parse_rpc(RpcRequest &r) {
    const Json parsed = parse_json(r.body);
    const JsonNode *root = parsed.get();
    if (root == nullptr) return;
    const JsonNode *method = json_get(root, "method");
    if (json_is_string(method)) r.method = json_str(method);
    const JsonNode *id = json_get(root, "id");
    const JsonNode *params = json_get(root, "params");
    const JsonNode *filter = json_is_array(params) ? json_at(params, 0) : nullptr;
    const JsonNode *from = filter ? json_get(filter, "fromBlock") : nullptr;
    const JsonNode *to = filter ? json_get(filter, "toBlock") : nullptr;
    if (json_is_number(id)) r.id = static_cast<long long>(json_double(id));
    // A range counts only with a numeric id and both bounds given as strings. Base 16 accepts the
    // "0x" prefix, so "0x10" becomes 16.
    if (json_is_number(id) && json_is_string(from) && json_is_string(to)) {
        r.parsed = true;
        r.from = std::strtoull(json_str(from), nullptr, 16);
        r.to = std::strtoull(json_str(to), nullptr, 16);
    }
    const JsonNode *hash = filter ? json_get(filter, "blockHash") : nullptr;
    uint64_t n = 0;
    // A hash this node made is turned into a range of one block, so code that looks at from and to
    // needs no separate case.
    if (json_is_number(id) && json_is_string(hash) && chain_number(json_str(hash), &n, &r.variant)) {
        r.parsed = r.by_hash = true;
        r.from = r.to = n;
    }
    // Here the first parameter is the string itself, not a filter object. The prefix test leaves
    // out tags such as "latest", which are then not marked as header lookups.
    if (r.method == "eth_getBlockByNumber" && json_is_string(filter) && std::strncmp(json_str(filter), "0x", 2) == 0) {
        r.header = true;
        r.number = std::strtoull(json_str(filter), nullptr, 16);
    }
}

// Reads one request (the head up to the blank line, then the body) from the
// front of `buf`, receiving more as needed; false when the connection ends.
bool read_request(int fd, std::string &buf, RpcRequest &req) {
    char chunk[65536];
    size_t head_end;
    // The buffer may already hold the start or the whole of this request, left over from the
    // previous read on the same connection, so it is searched before receiving.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
    }
    // Stamped once the head is complete, before any wait for the rest of the body.
    req.at = std::chrono::steady_clock::now();
    size_t content_length = 0;
    const std::string head = buf.substr(0, head_end);
    size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
        size_t eol = head.find("\r\n", pos);
        std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        if (first) {
            req.method_line = line;
            first = false;
        } else if (!line.empty()) {
            req.headers.push_back(line);
            // Header names are case-insensitive. Without this header the length stays 0 and the
            // body is taken as empty.
            if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
                content_length = std::strtoull(line.c_str() + 15, nullptr, 10);
        }
        if (eol == std::string::npos) break;
        pos = eol + 2;
    }
    buf.erase(0, head_end + 4);
    while (buf.size() < content_length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
    }
    req.body = buf.substr(0, content_length);
    // Bytes past the body belong to the next request and stay in the buffer for the next call.
    buf.erase(0, content_length);
    parse_rpc(req);
    return true;
}

// The head and the part of the body the reply sends, in one text: two small
// writes would wait for the client's delayed acknowledgement of the first
// (Nagle), some 40 ms per answer.
std::string answer_text(const Reply &reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    // The length announced is that of the full body, even when less of it is sent below. That
    // mismatch is what lets a client notice a body cut short.
    if (reply.status != 204)
        out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (const std::string &h : reply.extra_headers) out += h + "\r\n";
    out += "\r\n";
    if (reply.status != 204) out.append(reply.body, 0, std::min(reply.body_sent, reply.body.size()));
    return out;
}

// A log of `block` with no topics, put at the end of a log answer's result.
void append_log(std::string &answer, uint64_t block) {
    // The last "]}" is taken as the end of the result array and of the enclosing object. An answer
    // without it is left unchanged.
    const size_t end = answer.rfind("]}");
    if (end == std::string::npos) return;
    char text[256];
    // The comma depends on what precedes the insertion: after "[" the array is empty and none is
    // needed, otherwise the new log follows an existing one.
    std::snprintf(text, sizeof text,
                  "%s{\"address\":\"0x%s\",\"topics\":[],\"data\":\"0x\",\"blockNumber\":\"0x%" PRIx64
                  "\",\"logIndex\":\"0x0\",\"removed\":false}",
                  end > 0 && answer[end - 1] == '[' ? "" : ",", std::string(40, '1').c_str(), block);
    answer.insert(end, text);
}

}  // namespace

// Builds a hash from which chain_number can recover both inputs. The same height on another
// variant gets a different hash, which is how forks are told apart: block 5 of variant 1 ends in
// 00000001 0000000000000005, without the space. The buffer holds 66 characters and the terminator.
std::string chain_hash(uint64_t n, uint32_t variant) {
    char text[67];
    std::snprintf(text, sizeof text, "0x%040x%08x%016llx", 0xc4a1u, variant, static_cast<unsigned long long>(n));
    return text;
}

// The node's own answer to a request of its chain, or none.
bool HttpNode::chain_answer(const RpcRequest &r, Reply *out) const {
    const std::string id = std::to_string(r.id);
    if (r.method == "eth_chainId") {
        char text[24];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(chain_id_.load()));
        *out = Reply::json("{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":\"" + text + "\"}");
        return true;
    }
    // Beyond the chain id, only header lookups are answered here; false sends the request on to
    // the handler.
    if (!r.header) return false;
    if (r.number > chain_top_.load()) {
        *out = Reply::json("{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":null}");
        return true;
    }
    char number[24];
    std::snprintf(number, sizeof number, "0x%llx", static_cast<unsigned long long>(r.number));
    // The parent hash is built with the parent's own variant, exactly as that block's header
    // reports it, so headers still link up where the variant changes between two heights. Block 0
    // has a parent of zeros.
    const std::string parent =
        r.number == 0 ? "0x" + std::string(64, '0') : chain_hash(r.number - 1, variant_of(r.number - 1));
    *out = Reply::json("{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{\"number\":\"" + number + "\",\"hash\":\"" +
                       chain_hash(r.number, variant_of(r.number)) + "\",\"parentHash\":\"" + parent + "\"}}");
    return true;
}

const char *HttpNode::fault_name(Fault f) { return kFaultNames[static_cast<int>(f)]; }

HttpNode::HttpNode(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below, so several
    // nodes can run at once.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // On failure the constructor reports and returns without starting the acceptor; the destructor
    // allows for that by testing joinable.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 128) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        std::perror("scripted node");
        return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpNode::~HttpNode() {
    stopping_.store(true);
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Shutdown makes a blocked recv in a connection thread return. The descriptor is not
        // closed here, because serve closes it itself.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    if (acceptor_.joinable()) {
        // The acceptor polls without a timeout, so a byte in the pipe is needed to wake it. Once
        // it is joined, no new connection threads can appear.
        char c = 1;
        (void)!::write(wake_[1], &c, 1);
        acceptor_.join();
    }
    // The threads are moved out and joined without the lock, since serve takes the same mutex
    // before it ends and would deadlock otherwise.
    std::map<uint64_t, std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        threads.swap(threads_);
    }
    for (auto &[number, t] : threads) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

// Takes effect from the next request that copies the handler; a call already running keeps its own
// copy.
void HttpNode::set_handler(Handler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(handler);
}

void HttpNode::keep_requests(bool keep) {
    std::lock_guard<std::mutex> lock(mu_);
    keep_requests_ = keep;
    // Switching recording off also drops what was recorded.
    if (!keep) requests_.clear();
}

std::vector<RpcRequest> HttpNode::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

size_t HttpNode::requests_from(uint64_t from) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (auto &r : requests_) n += r.parsed && r.from == from ? 1 : 0;
    return n;
}

size_t HttpNode::open_connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return open_fds_.size();
}

// The rate is a fraction stored as parts per million, so 0.25 becomes 250000. Reseeding and
// restarting the rotation make the sequence of draws repeatable, though which connection gets
// which draw still depends on thread timing.
void HttpNode::set_faults(double rate, std::vector<Fault> kinds, uint64_t seed) {
    std::lock_guard<std::mutex> lock(mu_);
    fault_kinds_ = std::move(kinds);
    fault_rng_.seed(seed);
    next_fault_ = 0;
    fault_ppm_.store(static_cast<uint32_t>(rate * 1e6));
}

// The counters are read one after another, so the sum is not a single snapshot while requests are
// being served.
uint64_t HttpNode::injected_total() const {
    uint64_t n = 0;
    for (auto &c : injected_) n += c.load();
    return n;
}

std::string HttpNode::fault_summary() const {
    std::string s;
    for (int i = 0; i < static_cast<int>(Fault::kCount); i++) {
        uint64_t n = injected_[i].load();
        // Kinds that never fired are left out, giving text such as "http500 2, reset 1".
        if (n == 0) continue;
        if (!s.empty()) s += ", ";
        s += std::string(kFaultNames[i]) + " " + std::to_string(n);
    }
    return s.empty() ? "none" : s;
}

void HttpNode::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (stopping_.load() || (fds[1].revents & POLLIN)) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::vector<std::thread> ended;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Checked under the lock the destructor shuts connections down
            // under, so that no connection escapes it.
            if (stopping_.load()) {
                ::close(fd);
                return;
            }
            // The thread is started and registered while the lock is held. A very short connection
            // therefore cannot report itself finished before its entry exists for the lookup
            // below.
            open_fds_.insert(fd);
            const uint64_t number = connections_++;
            threads_.emplace(number, std::thread([this, fd, number] { serve(fd, number); }));
            // Threads of connections that ended are joined as new ones come,
            // so that a long run with many connections does not keep them all.
            for (uint64_t n : finished_) {
                ended.push_back(std::move(threads_.at(n)));
                threads_.erase(n);
            }
            finished_.clear();
        }
        // Joined after the lock is released, so other connections are not held up meanwhile.
        for (auto &t : ended) t.join();
    }
}

// Returns true when the time has passed, false when the peer hangs up or the node is stopping. It
// waits in slices of at most 50 ms to notice the stop flag, so 120 ms takes about 50, 50 and 20.
bool HttpNode::wait(int fd, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping_.load()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return true;
        const int slice = static_cast<int>(std::min<long long>(left, 50));
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, slice) > 0) {
            // Readable: a hang-up (or a shutdown by the destructor) reads as
            // the end; bytes of a next request wait their turn.
            char c;
            // Peeking leaves the byte in the socket for read_request to receive later.
            if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
            // With unread bytes pending, poll returns at once; the sleep keeps this loop from
            // spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        }
    }
    return false;
}

bool HttpNode::draw_fault(Fault *f) {
    const uint32_t ppm = fault_ppm_.load();
    // Skips the lock when faults are off.
    if (ppm == 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    // The remainder lies between 0 and 999999, so 250000 ppm hits about one draw in four and a
    // rate of 1 hits each time. The empty check also protects the modulo below.
    if (fault_kinds_.empty() || fault_rng_() % 1000000 >= ppm) return false;
    // Which answers are spoiled is random; the kinds take turns, so that a
    // run of n faults covers every kind about n / kinds times.
    *f = fault_kinds_[next_fault_++ % fault_kinds_.size()];
    return true;
}

// Counts the fault, then changes the reply in place or replaces it. Nothing is sent here; serve
// acts on the altered reply.
void HttpNode::spoil(Fault f, const RpcRequest &r, Reply &reply) {
    injected_[static_cast<int>(f)].fetch_add(1);
    const std::string id = std::to_string(r.id);
    switch (f) {
    case Fault::kHttp500:
    case Fault::kHttp429:
        reply =
            Reply::code(f == Fault::kHttp500 ? 500 : 429, "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":\"busy\"}");
        break;
    case Fault::kResetBeforeAnswer: reply = Reply::reset(); break;
    case Fault::kStall:
        reply = Reply::hang();
        reply.stall_ms = stall_ms_.load();
        break;
    case Fault::kResetMidBody:
    case Fault::kStallMidBody:
    case Fault::kShortBody:
        // Half the body goes out under a header announcing all of it: of 1000 bytes, 500 are sent.
        // The three kinds differ in what follows: a reset, a silent open connection or an orderly
        // close.
        reply.body_sent = reply.body.size() / 2;
        reply.after = f == Fault::kResetMidBody   ? Reply::kReset
                      : f == Fault::kStallMidBody ? Reply::kStall
                                                  : Reply::kClose;
        reply.stall_ms = stall_ms_.load();
        break;
    // Shortening the body itself means the length header is computed from the cut text. A 300-byte
    // body arrives as a complete 200-byte HTTP answer whose JSON is broken off.
    case Fault::kCutJson: reply.body.resize(reply.body.size() * 2 / 3); break;
    case Fault::kOversize:
        // The padding becomes the first member of the object: the opening brace is dropped from
        // the old body and supplied again in front.
        reply.body = "{\"pad\":\"" + std::string(oversize_.load(), 'x') + "\"," + reply.body.substr(1);
        break;
    // Picks a block just outside the range, with the parity of its end choosing the side: 100 to
    // 199 gives 99, 100 to 198 gives 199. A range from 0 has nothing below it and uses the upper
    // side.
    case Fault::kOutOfRange: append_log(reply.body, r.from > 0 && (r.to & 1) ? r.from - 1 : r.to + 1); break;
    case Fault::kFarBlock: append_log(reply.body, r.to + 1000000000ull); break;
    case Fault::kRpcError:
        // The HTTP status remains a success; the failure shows only in the JSON.
        reply = Reply::json("{\"jsonrpc\":\"2.0\",\"id\":" + id +
                            ",\"error\":{\"code\":-32005,\"message\":\"query timeout exceeded\"}}");
        break;
    case Fault::kCount: break;
    }
}

// Sends the body in chunked encoding, each piece preceded by its size in hex. Ten bytes with a
// chunk of 4 go out as 4, 4 and 2. The chunk size must be above zero for the loop to advance,
// which serve checks before calling.
bool HttpNode::stream(int fd, const Reply &reply) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n";
    for (const std::string &h : reply.extra_headers) head += h + "\r\n";
    head += "\r\n";
    if (!send_all(fd, head.data(), head.size())) return false;
    for (size_t at = 0; at < reply.body.size();) {
        const size_t n = std::min(reply.chunk, reply.body.size() - at);
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        const std::string piece = size_line + reply.body.substr(at, n) + "\r\n";
        if (!send_all(fd, piece.data(), piece.size())) return false;
        at += n;
        // An endless reply starts over before the loop condition can end it, so it stops only when
        // a send fails, the node stops or a paced wait sees the peer leave.
        if (reply.endless && at == reply.body.size()) at = 0;
        if (stopping_.load() || (reply.every_ms > 0 && !wait(fd, reply.every_ms))) return false;
    }
    // The zero-sized chunk tells the client that the body is complete.
    return send_all(fd, "0\r\n\r\n", 5);
}

void HttpNode::serve(int fd, uint64_t number) {
    std::string buf;
    bool reset = false;
    for (;;) {
        // A new object for each request, because parsing sets only the fields it finds and old
        // values would otherwise carry over.
        RpcRequest req;
        if (!read_request(fd, buf, req) || stopping_.load()) break;
        request_count_.fetch_add(1);
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (keep_requests_) requests_.push_back(req);
            // The handler is copied so that it runs without the lock. A slow one does not block
            // other connections, and one that calls back into the node's locking methods does not
            // deadlock.
            handler = handler_;
        }
        Reply reply;
        if (!chain_.load() || !chain_answer(req, &reply)) reply = handler(req);
        Fault fault;
        // Only parsed range or hash requests with a sendable 200 reply are candidates. The draw
        // comes last, so other requests do not use up random numbers or turns.
        if (req.parsed && reply.send && reply.status == 200 && draw_fault(&fault)) spoil(fault, req, reply);
        if (reply.delay_ms > 0 && !wait(fd, reply.delay_ms)) break;
        if (reply.send && reply.chunk > 0) {
            if (!stream(fd, reply)) break;
        } else if (reply.send) {
            const std::string text = answer_text(reply);
            if (!send_all(fd, text.data(), text.size())) break;
        }
        if (reply.after == Reply::kNext) continue;
        // Keeps the connection open and silent until the stall time passes, the client leaves or
        // the node stops.
        if (reply.after == Reply::kStall) wait(fd, reply.stall_ms);
        reset = reply.after == Reply::kReset;
        break;
    }
    if (reset) {
        linger lg{1, 0};  // close with a reset instead of an orderly shutdown
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Erased and closed under one lock. The kernel may reuse the number as soon as it is closed,
    // and the destructor must not shut down, nor this line remove, a newer connection with the
    // same descriptor.
    open_fds_.erase(fd);
    ::close(fd);
    // A thread cannot join itself, so it leaves its number for the acceptor to collect at a later
    // connection, or for the destructor to join.
    finished_.push_back(number);
}

}  // namespace qevtest
