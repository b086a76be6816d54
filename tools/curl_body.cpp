/*
 * Makes a libcurl transfer append its body to a string; collect returns 0 for a chunk it cannot
 * take, which libcurl treats as a write error.
 */
#include "curl_body.hpp"

namespace qevcli {
namespace {

size_t collect(char *data, size_t size, size_t items, void *sink) noexcept {
    auto *text = static_cast<std::string *>(sink);
    const size_t n = size * items;
    if (text->size() + n > kBodyMax) return 0;
    // An exception must not pass through libcurl's C code, so a failed allocation becomes a 0 too.
    try {
        text->append(data, n);
    } catch (...) {
        return 0;
    }
    return n;
}

}  // namespace

void collect_body(CURL *curl, std::string *body) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
}

}  // namespace qevcli
