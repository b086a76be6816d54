// Helpers of the qev tool's suite: running the tool as a child process, a
// small HTTP/1.1 server on 127.0.0.1 whose answers a test scripts (or passes
// on to another node), a JSON-RPC client, and an anvil node with a contract
// that emits the logs a test asks for.
#pragma once

#include <arpa/inet.h>
#include <cJSON.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_util.hpp"

extern char **environ;

namespace qevclitest {

struct JsonDeleter {
    void operator()(cJSON *j) const noexcept { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

inline std::string qev_binary() { return QEV_BINARY; }
inline std::string fixture(const std::string &name) { return std::string(QEV_FIXTURES) + "/" + name; }

// ---------------------------------------------------------------------------
// Child processes.

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline int exit_status(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

inline std::vector<char *> argv_of(const std::string &program, const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Runs qev with `args`, feeding `input` to its standard input, and collects
// both output streams.
inline Result run_qev(const std::vector<std::string> &args, const std::string &input = "") {
    Result r;
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    const std::string program = qev_binary();
    std::vector<char *> argv = argv_of(program, args);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return r;
    }
    // Feed the input and drain both outputs together, so that no pipe fills.
    size_t fed = 0;
    if (input.empty()) {
        ::close(in[1]);
        in[1] = -1;
    } else {
        fcntl(in[1], F_SETFL, O_NONBLOCK);
    }
    bool open_out = true, open_err = true;
    char buf[65536];
    while (open_out || open_err || in[1] >= 0) {
        pollfd fds[3];
        int n = 0;
        if (open_out) fds[n++] = {out[0], POLLIN, 0};
        if (open_err) fds[n++] = {err[0], POLLIN, 0};
        if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; i++) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in[1]) {
                ssize_t w = ::write(in[1], input.data() + fed, input.size() - fed);
                if (w > 0) fed += static_cast<size_t>(w);
                if (w < 0 || fed == input.size()) {
                    ::close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                (fds[i].fd == out[0] ? open_out : open_err) = false;
                continue;
            }
            (fds[i].fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(got));
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
    r.status = exit_status(wstatus);
    return r;
}

// A program running in the background with its output in two files.
class Background {
public:
    Background(const std::string &program, const std::vector<std::string> &args, const std::string &out_path,
               const std::string &err_path) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char *> argv = argv_of(program, args);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    bool running() const { return pid_ > 0; }
    void signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }
    // Waits for the end; the exit status, or -1 after `timeout`.
    int wait(std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
        if (pid_ <= 0) return status_;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int wstatus = 0;
            pid_t got = waitpid(pid_, &wstatus, WNOHANG);
            if (got == pid_) {
                pid_ = -1;
                status_ = exit_status(wstatus);
                return status_;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

inline bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// ---------------------------------------------------------------------------
// JSON-RPC over HTTP.

inline size_t collect_body(char *data, size_t size, size_t items, void *sink) {
    static_cast<std::string *>(sink)->append(data, size * items);
    return size * items;
}

// POSTs `body` to `url`; the answer's body, or nothing when the transfer
// fails or the status is not 200.
inline std::optional<std::string> http_post(const std::string &url, const std::string &body, long timeout_s = 30) {
    CURL *curl = curl_easy_init();
    if (curl == nullptr) return std::nullopt;
    std::string answer;
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK || status != 200) return std::nullopt;
    return answer;
}

// ---------------------------------------------------------------------------
// A small HTTP/1.1 server on 127.0.0.1.  Each connection has a thread and
// may carry many requests; the handler maps a request body to a status and
// an answer body and may block (it is told when the server stops).

class HttpServer {
public:
    using Handler = std::function<std::pair<int, std::string>(const std::string &body)>;

    explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            std::perror("HttpServer");
            return;
        }
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~HttpServer() { stop(); }
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    int port() const { return port_; }
    bool stopping() const { return stopping_.load(); }
    void stop() {
        if (stopping_.exchange(true)) return;
        shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        }
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread &t : threads_) t.join();
    }

private:
    void accept_loop() {
        for (;;) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_.load()) return;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_.load()) {
                ::close(fd);
                return;
            }
            fds_.insert(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        std::string in;
        char buf[65536];
        for (;;) {
            size_t head_end;
            while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
                ssize_t got = ::recv(fd, buf, sizeof buf, 0);
                if (got <= 0) return finish(fd);
                in.append(buf, static_cast<size_t>(got));
            }
            size_t length = 0;
            std::string head = in.substr(0, head_end);
            for (auto &c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t at = head.find("content-length:");
            if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
            while (in.size() < head_end + 4 + length) {
                ssize_t got = ::recv(fd, buf, sizeof buf, 0);
                if (got <= 0) return finish(fd);
                in.append(buf, static_cast<size_t>(got));
            }
            std::string body = in.substr(head_end + 4, length);
            in.erase(0, head_end + 4 + length);
            auto [status, answer] = handler_(body);
            std::string reply =
                "HTTP/1.1 " + std::to_string(status) +
                " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.size()) +
                "\r\n\r\n" + answer;
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
                return finish(fd);
            }
        }
    }
    void finish(int fd) {
        std::lock_guard<std::mutex> lock(mu_);
        fds_.erase(fd);
        ::close(fd);
    }

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};  // raised once by stop(); read by the connection threads
    std::mutex mu_;                      // guards fds_ and threads_
    std::set<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// ---------------------------------------------------------------------------
// anvil and the log-emitting contract.

// Runtime code of a contract that reads its call data as records, each one
// word k (0 to 4) followed by k words, and emits for each record a log with
// those k topics and no data (LOG0 to LOG4).  Branch k starts at 0x13 + 32k.
//   00 PUSH1 0               ptr
//   02 JUMPDEST              loop: stop at the end of the call data
//   03 CALLDATASIZE DUP2 LT ISZERO PUSH1 end JUMPI
//   0a DUP1 CALLDATALOAD PUSH1 5 SHL PUSH1 0x13 ADD JUMP     to branch k
//   branch k: JUMPDEST, k times (DUPm PUSH1 32(j+1) ADD CALLDATALOAD) for
//   j = k-1 down to 0, PUSH1 0 PUSH1 0 LOGk, PUSH1 32(k+1) ADD, PUSH1 2 JUMP
//   b3 JUMPDEST STOP         end
inline const char *kEmitterRuntime =
    "60005b3681101560b357803560051b601301565b60006000a060200160025600000000000000000000000000000000000000"
    "005b806020013560006000a16040016002560000000000000000000000000000005b8060400135816020013560006000a260"
    "6001600256000000000000000000005b80606001358160400135826020013560006000a360800160025600000000005b8060"
    "80013581606001358260400135836020013560006000a460a0016002565b00";

// Creation code: copies the runtime (0xb5 bytes, after these 11) and returns it.
inline std::string emitter_init_code() { return std::string("60b580600b6000396000f3") + kEmitterRuntime; }

inline std::string word_hex(uint64_t v) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(v));
    return buf;
}

inline std::string default_anvil() {
    const char *env = std::getenv("QEV_ANVIL");
    return env != nullptr && *env != '\0' ? env : "/tmp/anv/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil";
}

// A port on 127.0.0.1 that refuses connections for the object's lifetime:
// bound but never listening, so that no other server can take it meanwhile.
class RefusingPort {
public:
    RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    ~RefusingPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

class Anvil {
public:
    // Starts anvil on 127.0.0.1; ok() is false when it is not installed or
    // does not answer.
    Anvil(const std::string &log_dir, const std::vector<std::string> &extra = {}) {
        const std::string program = default_anvil();
        if (access(program.c_str(), X_OK) != 0) return;
        // Port 0: anvil takes a free port itself and names it in its output.
        std::vector<std::string> args = {"--host", "127.0.0.1", "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string out = log_dir + "/anvil.out";
        process_ = std::make_unique<Background>(program, args, out, log_dir + "/anvil.err");
        ok_ = wait_until([&] { return (port_ = qevtest::listening_port(qevtest::read_file(out))) != 0; },
                         std::chrono::seconds(60)) &&
              wait_until([this] { return call("eth_blockNumber", "[]").has_value(); }, std::chrono::seconds(20));
        if (ok_) {
            std::optional<JsonPtr> accounts = call("eth_accounts", "[]");
            ok_ = accounts && cJSON_GetArraySize(accounts->get()) > 0;
            if (ok_) account_ = cJSON_GetArrayItem(accounts->get(), 0)->valuestring;
        }
    }
    ~Anvil() {
        if (process_) {
            process_->signal(SIGTERM);
            process_->wait(std::chrono::seconds(10));
        }
    }
    bool ok() const { return ok_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    // The "result" of a call (a detached copy), or nothing on any failure.
    std::optional<JsonPtr> call(const std::string &method, const std::string &params) const {
        std::optional<std::string> answer =
            http_post(url(), R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}", 5);
        if (!answer) return std::nullopt;
        JsonPtr root(cJSON_Parse(answer->c_str()));
        cJSON *result = root ? cJSON_DetachItemFromObjectCaseSensitive(root.get(), "result") : nullptr;
        if (result == nullptr) return std::nullopt;
        return JsonPtr(result);
    }
    uint64_t block_number() const {
        auto r = call("eth_blockNumber", "[]");
        return r && cJSON_IsString(r->get()) ? std::strtoull((*r)->valuestring, nullptr, 16) : 0;
    }
    // Sends a transaction from the first account and returns its receipt.
    std::optional<JsonPtr> transact(const std::string &to, const std::string &data) const {
        std::string tx = R"({"from":")" + account_ + R"(")" + (to.empty() ? "" : R"(,"to":")" + to + R"(")") +
                         R"(,"gas":"0x989680","data":"0x)" + data + R"("})";
        auto hash = call("eth_sendTransaction", "[" + tx + "]");
        if (!hash || !cJSON_IsString(hash->get())) return std::nullopt;
        const std::string params = std::string("[\"") + (*hash)->valuestring + "\"]";
        std::optional<JsonPtr> receipt;
        wait_until(
            [&] {
                receipt = call("eth_getTransactionReceipt", params);
                return receipt && cJSON_IsObject(receipt->get());
            },
            std::chrono::seconds(10));
        if (!receipt || !cJSON_IsObject(receipt->get())) return std::nullopt;
        return receipt;
    }
    // Deploys the log-emitting contract; its address, or an empty text.
    std::string deploy_emitter() const {
        auto receipt = transact("", emitter_init_code());
        if (!receipt) return "";
        const cJSON *address = cJSON_GetObjectItemCaseSensitive(receipt->get(), "contractAddress");
        return cJSON_IsString(address) ? address->valuestring : "";
    }
    // Mines `n` empty blocks.
    bool mine(uint64_t n) const { return call("anvil_mine", "[\"0x" + to_hex(n) + "\"]").has_value(); }

    static std::string to_hex(uint64_t v) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
        return buf;
    }

private:
    int port_ = 0;
    bool ok_ = false;
    std::string account_;
    std::unique_ptr<Background> process_;
};

}  // namespace qevclitest
