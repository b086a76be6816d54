// One HTTP transfer to a node, as every request of the library makes it:
// web schemes only, JSON in and out, and the bounds that keep a node that
// never answers, drips or never ends from holding the caller.  The fetcher's
// ring (fetcher.cpp) and the single node calls (node_call.cpp) both set their
// handles up through here.
#pragma once

#include <curl/curl.h>

#include <cstdint>

#include "err.hpp"
#include "logsvandrel.h"

namespace qev {

// Bounds of one transfer and of the response bodies.  The defaults are the
// library's; tests shorten them through upstream_set_limits.  A node that
// drips its answer, or streams one without end, fails the transfer (and so
// the fetcher's cycle, whose ranges are asked again) instead of holding it:
// the rate bound catches the first, the time ceiling and the body bounds the
// second.  A real node sends far above 1 KiB/s once it answers; the ceiling
// leaves a 512 MiB answer 1.7 MiB/s.
struct UpstreamLimits {
    long connect_timeout_s;          // CURLOPT_CONNECTTIMEOUT
    long stall_time_s;               // the window of the rate bound, seconds
    uint64_t response_max;           // bytes of a body plus its NUL, after decompression
    long min_rate = 1024;            // bytes/s a transfer must average over each window
    long transfer_max_s = 300;       // ceiling on a whole transfer, seconds; 0: none
    uint64_t held_max = 1ull << 30;  // bytes of all the fetcher's slots' bodies together
};
inline constexpr UpstreamLimits kUpstreamLimits{15, 30, 0x20000000};
// The largest piece of an answer libcurl hands the fetcher's write callback
// (CURLOPT_BUFFERSIZE): at a local node's rate, 16 KiB pieces cost a
// receive call and a hand-over each.
inline constexpr long kPieceBytes = 128L << 10;
// The bounds in force, and their change; from any thread (relaxed: each
// value stands alone, and tests set them before the transfers they concern).
UpstreamLimits upstream_limits() noexcept;
void upstream_set_limits(const UpstreamLimits &limits) noexcept;

// Sets `url` on a URL handle, refusing any scheme but http and https.
CURLUcode set_web_url(CURLU *handle, const char *url) noexcept;
// The two header lines of a JSON-RPC request ("Accept: application/json",
// "Content-Type: application/json"), or null when memory runs out.  The
// caller frees the list with curl_slist_free_all.
curl_slist *json_headers() noexcept;
// Sets the transfer bounds above and the allowed schemes on a handle; lines
// name `func`.  QEV_OK, or QEV_ERR_CURL after an ERR line.
qev_status_t transfer_bounds(CURL *easy, const char *func) noexcept;

}  // namespace qev

// Sets option `opt` of easy handle `easy`; when libcurl refuses it, writes
// the ERR line of `func` formatted from the remaining arguments followed by
// libcurl's text of the refusal (the last %s), and returns QEV_ERR_CURL from
// the calling function.
#define QEV_SETOPT(easy, opt, value, func, ...)                                                             \
    do {                                                                                                    \
        if (const CURLcode qev_setopt_rc = curl_easy_setopt(easy, opt, value); qev_setopt_rc != CURLE_OK) { \
            QEV_ERR_AT(func, __VA_ARGS__, curl_easy_strerror(qev_setopt_rc));                               \
            return QEV_ERR_CURL;                                                                            \
        }                                                                                                   \
    } while (0)
