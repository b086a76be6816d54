// Strict parsers of the values people type or nodes send (block numbers, hex
// texts, URLs) and the formatting of numbers, sizes and durations for people.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qevcli {

// A block number: decimal digits, or "0x" and hex digits, within 64 bits.
std::optional<uint64_t> parse_block(const std::string &text);
// "0x" followed by exactly `digits` hex digits (either case).
bool is_hex_value(const std::string &text, size_t digits);
// A hex quantity as JSON-RPC writes it: "0x" and 1 to 16 hex digits.
std::optional<uint64_t> parse_quantity(const std::string &text);
// scheme://host[:port] of a URL, without user info, path or query; empty
// when the text is not a URL libcurl can parse.
std::string redact_url(const std::string &url);
// Whether the value of a URL option is an http:// or https:// URL that
// libcurl can parse; if not, says so on stderr under the command's name.
bool http_url_option(const char *command, const char *option, const std::string &url);
// A count with thousands separators: 20,000,310.
std::string number(uint64_t v);
// "12.3 MB" style size and "1h02m03s" style durations for people.
std::string human_bytes(uint64_t bytes);
std::string human_duration(double seconds);
// The local time now, in strftime's `format` (at most 63 characters out).
std::string local_time(const char *format);

}  // namespace qevcli
