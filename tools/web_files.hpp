// The files of qev serve's page (web/), built into the binary by
// cmake/embed_files.cmake: each one's path under web/, its bytes and its
// entity tag (a digest of the bytes, quoted as HTTP writes it).
#pragma once

#include <cstddef>

namespace qevcli {

struct WebFile {
    const char *path;  // "index.html", "vendor/uplot-1.6.32/uPlot.iife.min.js"
    const unsigned char *data;
    size_t size;
    const char *etag;  // "\"0123456789abcdef\""
};

extern const WebFile kWebFiles[];
extern const size_t kWebFileCount;

}  // namespace qevcli
