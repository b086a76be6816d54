// The body of a libcurl transfer, collected into a string.  An answer over
// kBodyMax ends the transfer with an error: no answer the tool asks for is
// anywhere near that large.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace qevcli {

constexpr size_t kBodyMax = 1 << 20;

// Makes the transfer of `curl` append its body to *body.
void collect_body(CURL *curl, std::string *body);

}  // namespace qevcli
