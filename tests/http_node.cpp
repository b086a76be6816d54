#include "http_node.hpp"

#include <arpa/inet.h>
#include <cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fetcher.hpp"
#include "test_util.hpp"

namespace qevtest {

// ---------------------------------------------------------------------------
// HttpNode

HttpNode::HttpNode(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
        std::perror("scripted node bind/listen");
        std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpNode::~HttpNode() {
    stopping_.store(true);
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        threads.swap(threads_);
    }
    for (auto &t : threads) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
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

void HttpNode::set_handler(Handler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(handler);
}

void HttpNode::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (stopping_.load() || (fds[1].revents & POLLIN)) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        open_fds_.insert(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

bool HttpNode::pause(int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
    return !stopping_.load();
}

namespace {

bool send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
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
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

void parse_rpc(RpcRequest &r) {
    cJSON *root = cJSON_ParseWithLength(r.body.data(), r.body.size());
    if (root == nullptr) return;
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(root, "id");
    const cJSON *params = cJSON_GetObjectItemCaseSensitive(root, "params");
    const cJSON *filter = cJSON_IsArray(params) ? cJSON_GetArrayItem(params, 0) : nullptr;
    const cJSON *from = filter ? cJSON_GetObjectItemCaseSensitive(filter, "fromBlock") : nullptr;
    const cJSON *to = filter ? cJSON_GetObjectItemCaseSensitive(filter, "toBlock") : nullptr;
    if (cJSON_IsNumber(id) && cJSON_IsString(from) && cJSON_IsString(to)) {
        r.parsed = true;
        r.id = static_cast<long long>(id->valuedouble);
        r.from = std::strtoull(from->valuestring, nullptr, 16);
        r.to = std::strtoull(to->valuestring, nullptr, 16);
    }
    cJSON_Delete(root);
}

}  // namespace

void HttpNode::serve(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
        // Read one request: the head up to the blank line, then the body.
        size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0 || stopping_.load()) goto done;
            buf.append(chunk, static_cast<size_t>(n));
        }
        RpcRequest req;
        req.at = std::chrono::steady_clock::now();
        size_t content_length = 0;
        {
            std::string head = buf.substr(0, head_end);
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
                    if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
                        content_length = std::strtoull(line.c_str() + 15, nullptr, 10);
                }
                if (eol == std::string::npos) break;
                pos = eol + 2;
            }
        }
        buf.erase(0, head_end + 4);
        while (buf.size() < content_length) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0 || stopping_.load()) goto done;
            buf.append(chunk, static_cast<size_t>(n));
        }
        req.body = buf.substr(0, content_length);
        buf.erase(0, content_length);
        parse_rpc(req);

        Handler handler;
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(req);
            handler = handler_;
        }
        Reply reply = handler(req);
        if (reply.delay_ms > 0 && !pause(reply.delay_ms)) goto done;
        if (reply.kind == Reply::kReset) {
            linger lg{1, 0};  // close with a reset instead of an orderly shutdown
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            goto done;
        }
        if (reply.kind == Reply::kHang) {
            pause(24 * 3600 * 1000);
            goto done;
        }
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        if (reply.status != 204) {
            head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
        }
        for (const std::string &h : reply.extra_headers) head += h + "\r\n";
        head += "\r\n";
        // One write for head and body: two small writes would wait for the
        // client's delayed acknowledgement of the first (Nagle), some 40 ms
        // per answer.
        if (reply.status != 204) head += reply.body;
        if (!send_all(fd, head.data(), head.size())) goto done;
    }
done : {
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.erase(fd);
}
    ::close(fd);
}

// ---------------------------------------------------------------------------
// Chain

namespace {

uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

int Chain::logs_in(uint64_t h) const {
    return min_logs_ + static_cast<int>(h % static_cast<uint64_t>(max_logs_ - min_logs_ + 1));
}

uint64_t Chain::log_count(uint64_t from, uint64_t to) const {
    uint64_t n = 0;
    for (uint64_t b = from; b <= to && b < blocks_; b++)
        n += static_cast<uint64_t>(logs_in(mix(b ^ (salt_ * 0x2545f4914f6cdd1dULL))));
    return n;
}

std::vector<Chain::Entry> Chain::entries(uint64_t block) const {
    std::vector<Entry> out;
    if (block >= blocks_) return out;
    uint64_t h = mix(block ^ (salt_ * 0x2545f4914f6cdd1dULL));
    int n = logs_in(h);
    for (int i = 0; i < n; i++) {
        uint64_t v = mix(h + static_cast<uint64_t>(i) + 1);
        Entry e{};
        e.address = static_cast<int>(v % 5);
        e.ntopics = static_cast<int>((v >> 8) % 5);
        for (int k = 0; k < e.ntopics; k++) e.topics[k] = static_cast<int>((v >> (16 + 8 * k)) % 7);
        out.push_back(e);
    }
    return out;
}

std::vector<qev_log_t> Chain::logs(uint64_t from, uint64_t to) const {
    std::vector<qev_log_t> out;
    for (uint64_t b = from; b <= to && b < blocks_; b++) {
        for (const Entry &e : entries(b)) {
            qev_log_t log = make_log(b, static_cast<uint64_t>(e.address));
            for (int k = 0; k < e.ntopics; k++) {
                qev_log_t t = make_log(0, 0, {static_cast<uint64_t>(e.topics[k])});
                std::memcpy(log.topics[k], t.topics[0], 32);
            }
            out.push_back(log);
        }
    }
    return out;
}

uint64_t Chain::blocks_count() const {
    for (uint64_t b = blocks_; b > 0; b--)
        if (!entries(b - 1).empty()) return b;
    return 0;
}

std::string log_json(const qev_log_t &log, int ntopics, int index) {
    char number[32];
    std::snprintf(number, sizeof number, "0x%llx", static_cast<unsigned long long>(log.block_number));
    std::string s = "{\"address\":\"" + to_hex(log.address, 20) + "\",\"topics\":[";
    for (int k = 0; k < ntopics; k++) {
        if (k) s += ",";
        s += "\"" + to_hex(log.topics[k], 32) + "\"";
    }
    s += "],\"data\":\"0x\",\"blockNumber\":\"" + std::string(number) + "\",\"transactionHash\":\"0x" +
         std::string(64, 'a') + "\",\"transactionIndex\":\"0x0\",\"blockHash\":\"0x" + std::string(64, 'b') +
         "\",\"logIndex\":\"0x" + std::to_string(index) + "\",\"removed\":false}";
    return s;
}

std::string Chain::answer(long long id, uint64_t from, uint64_t to, bool descending) const {
    std::vector<std::string> items;
    int index = 0;
    for (uint64_t b = from; b <= to && b < blocks_; b++) {
        std::vector<Entry> es = entries(b);
        std::vector<qev_log_t> ls = logs(b, b);
        for (size_t i = 0; i < es.size(); i++) items.push_back(log_json(ls[i], es[i].ntopics, index++));
    }
    if (descending) std::reverse(items.begin(), items.end());
    std::string s = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":[";
    for (size_t i = 0; i < items.size(); i++) s += (i ? "," : "") + items[i];
    return s + "]}";
}

int64_t Chain::count(uint64_t from, uint64_t to, const std::vector<uint64_t> &addresses,
                     const std::vector<uint64_t> (&topics)[4]) const {
    int64_t n = 0;
    for (uint64_t b = from; b <= to && b < blocks_; b++) {
        for (const Entry &e : entries(b)) {
            bool ok = addresses.empty();
            for (uint64_t a : addresses) ok = ok || a == static_cast<uint64_t>(e.address);
            for (int k = 0; k < 4 && ok; k++) {
                if (topics[k].empty()) continue;
                bool hit = false;
                for (uint64_t t : topics[k]) hit = hit || (k < e.ntopics && t == static_cast<uint64_t>(e.topics[k]));
                ok = hit;
            }
            n += ok ? 1 : 0;
        }
    }
    return n;
}

// ---------------------------------------------------------------------------
// LiveCapture

LiveCapture::LiveCapture() {
    std::fflush(stdout);
    std::fflush(stderr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd_ = fds[0];
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    reader_ = std::thread([this] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(read_fd_, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mu_);
            text_.append(buf, static_cast<size_t>(n));
            reads_.emplace_back(text_.size(), std::chrono::steady_clock::now());
            cv_.notify_all();
        }
    });
}

void LiveCapture::stop() {
    if (stopped_) return;
    stopped_ = true;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    reader_.join();  // every write end is closed now: the reader sees the end
    ::close(read_fd_);
}

LiveCapture::~LiveCapture() {
    stop();
    if (::testing::Test::HasFailure()) {
        std::fprintf(stderr, "---- captured output ----\n%s---- end of captured output ----\n", text_.c_str());
    }
}

std::string LiveCapture::text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
}

std::vector<std::string> LiveCapture::lines() const {
    std::string t = text();
    std::vector<std::string> out;
    size_t start = 0;
    while (start < t.size()) {
        size_t nl = t.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(t.substr(start));
            break;
        }
        out.push_back(t.substr(start, nl - start + 1));
        start = nl + 1;
    }
    return out;
}

std::vector<LiveCapture::TimedLine> LiveCapture::timed_lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<TimedLine> out;
    size_t start = 0, read = 0;
    for (size_t nl = text_.find('\n'); nl != std::string::npos; nl = text_.find('\n', start)) {
        // The line arrived with the first read that reached its end.
        while (reads_[read].first <= nl) read++;
        out.push_back({text_.substr(start, nl - start + 1), reads_[read].second});
        start = nl + 1;
    }
    return out;
}

namespace {
size_t count_in(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) n++;
    return n;
}
}  // namespace

size_t LiveCapture::occurrences(const std::string &needle) const { return count_in(text(), needle); }

bool LiveCapture::wait_for(const std::string &needle, std::chrono::milliseconds timeout, size_t times) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_in(text_, needle) >= times; });
}

bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Recorder

qev_status_t Recorder::callback(vector_t *logs, void *data) {
    auto *rec = static_cast<Recorder *>(data);
    if (rec->refuse.load() != QEV_OK) return rec->refuse.load();
    const auto *p = static_cast<const qev_log_t *>(logs->data);
    std::lock_guard<std::mutex> lock(rec->mu);
    rec->calls.emplace_back(p, p + logs->len);
    if (rec->upstream != nullptr) {
        for (int i = 0; i < qev::kSlots; i++) {
            req_t *r = qev::upstream_slot(rec->upstream, i);
            if (&r->logs == logs) rec->ranges.emplace_back(r->from_block, r->to_block);
        }
    }
    return QEV_OK;
}

std::vector<qev_log_t> Recorder::all() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<qev_log_t> out;
    for (auto &c : calls) out.insert(out.end(), c.begin(), c.end());
    return out;
}

size_t Recorder::call_count() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size();
}

// ---------------------------------------------------------------------------
// Cycles and counts

qev_status_t poll_cycle(qev_upstream_t *u, std::chrono::seconds limit) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, cut = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_for(lock, limit, [&] { return done; })) {
            cut = true;
            u->stop = true;
        }
    });
    qev_status_t status = qev::qev_upstream_poll(u);
    {
        std::lock_guard<std::mutex> lock(mu);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_FALSE(cut) << "the cycle stalled";
    return status;
}

int64_t store_count(qev_t *store, const LogFilter &f) {
    uint64_t lens[4];
    size_t n = f.addresses.size();
    for (int k = 0; k < 4; k++) n += (lens[k] = f.topics[k].size());
    qev_query_t *q = nullptr;
    if (qev_query_alloc(&q, f.addresses.size(), lens) != QEV_OK) return -1;
    std::vector<std::string> texts;
    texts.reserve(n);  // the entries point into these strings
    for (size_t i = 0; i < f.addresses.size(); i++) {
        texts.push_back(address_hex(f.addresses[i]));
        q->addresses[i].encoded = texts.back().c_str();
    }
    for (int k = 0; k < 4; k++) {
        for (size_t i = 0; i < f.topics[k].size(); i++) {
            texts.push_back(topic_hex(f.topics[k][i]));
            q->topics[k][i].encoded = texts.back().c_str();
        }
    }
    q->from_block = f.from;
    q->to_block = f.to;
    q->limit = 0;
    int64_t total = 0;
    qev_status_t status = qev_query(store, q, &total);
    qev_query_free(q);
    return status == QEV_OK ? total : -1;
}

uint64_t logs_of(qev_t *store) {
    uint64_t n = 0;
    qev_logs_count(store, &n);
    return n;
}

uint64_t blocks_of(qev_t *store) {
    uint64_t n = 0;
    qev_blocks_count(store, &n);
    return n;
}

}  // namespace qevtest
