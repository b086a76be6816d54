// qev serve run as a child process for the suites that query it over HTTP:
// the server on a port of its own choosing (named in its first line), and
// plain requests to it with libcurl.
#pragma once

#include <curl/curl.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json_value.hpp"
#include "processes.hpp"
#include "qev_cli_test_util.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

namespace qevtest {

inline size_t collect_body(char *data, size_t size, size_t items, void *sink) {
    static_cast<std::string *>(sink)->append(data, size * items);
    return size * items;
}

struct Http {
    long status = 0;  // 0: the transfer failed
    std::string body;
    std::string headers;
};

inline size_t collect_headers(char *data, size_t size, size_t items, void *sink) {
    static_cast<std::string *>(sink)->append(data, size * items);
    return size * items;
}

// One request; `body` null for a GET; `extra` header lines sent as well.
inline Http http(const std::string &url, const std::string *body, const std::string &type = "application/json",
                 const std::vector<std::string> &extra = {}) {
    Http h;
    CURL *curl = curl_easy_init();
    if (curl == nullptr) return h;
    curl_slist *headers = curl_slist_append(nullptr, ("Content-Type: " + type).c_str());
    for (const std::string &line : extra) headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (!extra.empty()) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (body != nullptr) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &h.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_headers);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &h.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &h.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return h;
}

inline uint64_t hex_value(const JsonNode *item) {
    return json_is_string(item) ? std::strtoull(json_str(item), nullptr, 16) : UINT64_MAX;
}

// A running qev serve on a port of its own choosing.
class Serve {
public:
    Serve(const std::string &dir, const std::string &rpc, const std::string &work,
          const std::vector<std::string> &extra = {})
        : err_(work + "/serve.err") {
        // No node: a read-only server of a store another process keeps.
        std::vector<std::string> args = {"serve", dir, "--listen", "127.0.0.1:0"};
        if (rpc.empty())
            args.push_back("--read-only");
        else
            args.insert(args.end(), {"--rpc", rpc, "--interval", "0.2"});
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = std::make_unique<Background>(qev_binary(), args, work + "/serve.out", err_);
        wait_until(
            [&] {
                const std::string text = read_file(err_);
                const std::string mark = "serving on http://127.0.0.1:";
                const size_t at = text.find(mark);
                if (at != std::string::npos) port_ = std::atoi(text.c_str() + at + mark.size());
                return port_ != 0;
            },
            std::chrono::seconds(30));
    }
    ~Serve() {
        process_->signal(SIGTERM);
        process_->wait(std::chrono::seconds(20));
    }
    bool ok() const { return port_ != 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string err() const { return read_file(err_); }
    Background &process() { return *process_; }

    Http post(const std::string &body) const { return http(url() + "/", &body); }
    Http get(const std::string &path, const std::vector<std::string> &extra = {}) const {
        return http(url() + path, nullptr, "application/json", extra);
    }
    // The same once the server has a connection free: the connections of
    // the requests before are given back by the server's threads a moment
    // after their answers arrive, so under a connection limit a quick next
    // request may still be turned away.
    Http when_free(const std::function<Http()> &request) const {
        Http h = request();
        for (int i = 0; i < 200 && h.status == 503 && h.body.find("too many connections") != std::string::npos; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            h = request();
        }
        return h;
    }
    // The parsed answer of one call.
    Json call(const std::string &method, const std::string &params) const {
        return parse_json(
            post(R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":)" + params + "}").body);
    }
    // Waits until the store holds every block up to `block`.
    bool wait_indexed(uint64_t block) const {
        return wait_until(
            [&] {
                Json status = call("qev_status", "[]");
                const JsonNode *result = json_get(status.get(), "result");
                return hex_value(json_get(result, "indexedBlock")) == block;
            },
            std::chrono::seconds(60));
    }

private:
    std::string err_;
    int port_ = 0;
    std::unique_ptr<Background> process_;
};

}  // namespace qevtest
