// Quoting outside text (a node's answer, a field of it) in a diagnostic
// line.  An answer may be hundreds of megabytes of anything; a line quotes at
// most its first kQuoteMax bytes, and then tells how long the whole text
// was, so one failure never floods a terminal or a log file, on every retry.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qev {

inline constexpr size_t kQuoteMax = 256;

// The text itself when it has at most kQuoteMax bytes; else its first
// kQuoteMax bytes, "..." and "(N bytes)".  A NUL inside ends the quote there,
// as it ends a "%s".
class Quoted {
public:
    Quoted(const char *text, uint64_t len) noexcept {
        if (text == nullptr) text = "";
        const void *nul = std::memchr(text, '\0', len < kQuoteMax + 1 ? len : kQuoteMax + 1);
        const uint64_t shown = nul != nullptr ? static_cast<uint64_t>(static_cast<const char *>(nul) - text) : len;
        if (shown <= kQuoteMax) {
            std::snprintf(buf_, sizeof buf_, "%.*s", static_cast<int>(shown), text);
        } else {
            std::snprintf(buf_, sizeof buf_, "%.*s... (%" PRIu64 " bytes)", static_cast<int>(kQuoteMax), text, len);
        }
    }
    explicit Quoted(const char *text) noexcept : Quoted(text, text != nullptr ? std::strlen(text) : 0) {}
    const char *c_str() const noexcept { return buf_; }

private:
    char buf_[kQuoteMax + 40];
};

}  // namespace qev
