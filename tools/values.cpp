// Strict parsers of the values people type or nodes send (block numbers, hex
// texts, URLs) and the formatting of sizes and durations for people.
//
// The library's public hex2bin decodes hex texts permissively (it skips the
// first two characters and never checks digits); the tool checks every
// character with the library's internal hex reader, so that a mistyped
// filter is an error instead of a silent zero count.
#include <curl/curl.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>

#include "hex.hpp"
#include "values.hpp"

namespace qevcli {
namespace {

// The decimal digits of `text`, at least one, the value within 64 bits.
std::optional<uint64_t> parse_decimal(const std::string &text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// The hex digits of `text` from `start`, at least one, the value within 64
// bits: leading zeros beyond 16 digits change nothing.
std::optional<uint64_t> parse_hex(const std::string &text, size_t start) {
    uint64_t value = 0;
    if (!qev::hex_number(text.data() + start, text.size() - start, &value)) return std::nullopt;
    return value;
}

struct UrlDeleter {
    void operator()(CURLU *u) const noexcept { curl_url_cleanup(u); }
};

// A part of a parsed URL, or an empty text when it is absent.
std::string url_part(CURLU *url, CURLUPart what) {
    char *part = nullptr;
    if (curl_url_get(url, what, &part, 0) != CURLUE_OK || part == nullptr) return "";
    std::string text = part;
    curl_free(part);
    return text;
}

}  // namespace

std::optional<uint64_t> parse_block(const std::string &text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return parse_hex(text, 2);
    return parse_decimal(text);
}

bool is_hex_value(const std::string &text, size_t digits) {
    return text.size() == 2 + digits && text[0] == '0' && text[1] == 'x' && qev::hex_digits(text.data() + 2, digits);
}

std::optional<uint64_t> parse_quantity(const std::string &text) {
    uint64_t value = 0;
    if (!qev::hex_quantity(text.data(), text.size(), &value)) return std::nullopt;
    return value;
}

std::string redact_url(const std::string &text) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return "";
    std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
    std::string host = url_part(url.get(), CURLUPART_HOST);
    if (scheme.empty() || host.empty()) return "";
    std::string port = url_part(url.get(), CURLUPART_PORT);
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

bool http_url_option(const char *command, const char *option, const std::string &url) {
    const std::string shown = redact_url(url);
    if (shown.rfind("http://", 0) == 0 || shown.rfind("https://", 0) == 0) return true;
    std::fprintf(stderr, "qev %s: %s: not an http:// or https:// URL\n", command, option);
    return false;
}

std::string local_time(const char *format) {
    char buf[64];
    const std::time_t t = std::time(nullptr);
    std::tm tm;
    localtime_r(&t, &tm);
    if (std::strftime(buf, sizeof buf, format, &tm) == 0) return "";
    return buf;
}

std::string number(uint64_t v) {
    std::string digits = std::to_string(v);
    std::string out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string human_bytes(uint64_t bytes) {
    static const char *const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(bytes);
    size_t unit = 0;
    while (v >= 1024.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        v /= 1024.0;
        unit++;
    }
    char buf[32];
    if (unit == 0) {
        std::snprintf(buf, sizeof buf, "%" PRIu64 " B", bytes);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
    }
    return buf;
}

std::string human_duration(double seconds) {
    if (!(seconds >= 0) || seconds > 359999999.0) return "--";
    char buf[32];
    if (seconds < 9.95) {
        std::snprintf(buf, sizeof buf, "%.1fs", seconds);
        return buf;
    }
    uint64_t s = static_cast<uint64_t>(seconds + 0.5);
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%" PRIu64 "h%02" PRIu64 "m%02" PRIu64 "s", s / 3600, s / 60 % 60, s % 60);
    } else if (s >= 60) {
        std::snprintf(buf, sizeof buf, "%" PRIu64 "m%02" PRIu64 "s", s / 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%" PRIu64 "s", s);
    }
    return buf;
}

}  // namespace qevcli
