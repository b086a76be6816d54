// The transfer bounds in force, libcurl's process-wide set-up, the web URL
// rule, the JSON header lines and the options every node transfer carries.
#include "transfer.hpp"

#include <atomic>

namespace qev {
namespace {

// Read at every transfer set-up and by the fetcher's body bounds.
std::atomic<long> g_connect_timeout_s{kUpstreamLimits.connect_timeout_s};
std::atomic<long> g_stall_time_s{kUpstreamLimits.stall_time_s};
std::atomic<uint64_t> g_response_max{kUpstreamLimits.response_max};
std::atomic<long> g_min_rate{kUpstreamLimits.min_rate};
std::atomic<long> g_transfer_max_s{kUpstreamLimits.transfer_max_s};
std::atomic<uint64_t> g_held_max{kUpstreamLimits.held_max};

// Only a web node is asked: a URL of any other scheme libcurl speaks
// (file, dict, gopher, ...) is refused like a malformed one.  Transfers are
// restricted the same way, redirects included (transfer_bounds).
CURLUcode web_scheme(CURLU *url) noexcept {
    char *scheme = nullptr;
    CURLUcode rc = curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
    if (rc != CURLUE_OK) return rc;
    const bool web = curl_strequal(scheme, "http") || curl_strequal(scheme, "https");
    curl_free(scheme);
    return web ? CURLUE_OK : CURLUE_UNSUPPORTED_SCHEME;
}

}  // namespace

UpstreamLimits upstream_limits() noexcept {
    return {g_connect_timeout_s.load(std::memory_order_relaxed), g_stall_time_s.load(std::memory_order_relaxed),
            g_response_max.load(std::memory_order_relaxed),      g_min_rate.load(std::memory_order_relaxed),
            g_transfer_max_s.load(std::memory_order_relaxed),    g_held_max.load(std::memory_order_relaxed)};
}

void upstream_set_limits(const UpstreamLimits &limits) noexcept {
    g_connect_timeout_s.store(limits.connect_timeout_s, std::memory_order_relaxed);
    g_stall_time_s.store(limits.stall_time_s, std::memory_order_relaxed);
    g_response_max.store(limits.response_max, std::memory_order_relaxed);
    g_min_rate.store(limits.min_rate, std::memory_order_relaxed);
    g_transfer_max_s.store(limits.transfer_max_s, std::memory_order_relaxed);
    g_held_max.store(limits.held_max, std::memory_order_relaxed);
}

CURLUcode set_web_url(CURLU *handle, const char *url) noexcept {
    const CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url, 0);
    return rc != CURLUE_OK ? rc : web_scheme(handle);
}

curl_slist *json_headers() noexcept {
    curl_slist *h = curl_slist_append(nullptr, "Accept: application/json");
    if (h == nullptr) return nullptr;
    curl_slist *both = curl_slist_append(h, "Content-Type: application/json");
    if (both == nullptr) curl_slist_free_all(h);
    return both;
}

// A node that never answers, drips or never ends must fail its request
// instead of holding it: bound the connect, abort a transfer that averages
// under the minimum rate over a window, and bound the whole transfer.  Timers
// without signals, as a library inside a threaded host needs.  Web schemes
// only, for the request and for any redirect, whatever the URL's text became.
qev_status_t transfer_bounds(CURL *easy, const char *func) noexcept {
    const UpstreamLimits limits = upstream_limits();
    QEV_SETOPT(easy, CURLOPT_NOSIGNAL, 1L, func, "set no signal: %s\n");
    QEV_SETOPT(easy, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_s, func, "set connect timeout: %s\n");
    QEV_SETOPT(easy, CURLOPT_LOW_SPEED_LIMIT, limits.min_rate > 0 ? limits.min_rate : 1L, func,
               "set stall limit: %s\n");
    QEV_SETOPT(easy, CURLOPT_LOW_SPEED_TIME, limits.stall_time_s, func, "set stall time: %s\n");
    QEV_SETOPT(easy, CURLOPT_TIMEOUT, limits.transfer_max_s > 0 ? limits.transfer_max_s : 0L, func,
               "set transfer time: %s\n");
#if LIBCURL_VERSION_NUM >= 0x075500
    QEV_SETOPT(easy, CURLOPT_PROTOCOLS_STR, "http,https", func, "set protocols: %s\n");
    QEV_SETOPT(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https", func, "set redirect protocols: %s\n");
#else
    QEV_SETOPT(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS), func,
               "set protocols: %s\n");
    QEV_SETOPT(easy, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS), func,
               "set redirect protocols: %s\n");
#endif
    return QEV_OK;
}

}  // namespace qev
