// The page's files and their headers (serve_page.hpp).
//
// Caching: files under vendor/ carry their version in their path and never
// change under it, so a browser keeps them for a year without asking; the
// page and its own script and style change with the binary, so they are
// revalidated on each load (no-cache with the tag: a 304 when unchanged).
#include "serve_page.hpp"

#include <cstring>

#include "web_files.hpp"

namespace qevcli {
namespace {

// Scripts, styles, images and requests from this origin only; no inline
// script or style, no frames, no plugins, forms only to this server.
constexpr const char *kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

const char *media_type(std::string_view path) {
    auto ends = [&](std::string_view suffix) {
        return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

// Whether an If-None-Match value names `etag` (or is "*"); weak tags
// (W/"...") compare by their opaque part, as the header's rule has it.
bool tag_matches(std::string_view header, std::string_view etag) {
    while (!header.empty()) {
        const size_t comma = header.find(',');
        std::string_view tag = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
        while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
        if (tag == "*") return true;
        if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
        if (tag == etag) return true;
    }
    return false;
}

}  // namespace

std::optional<ServeAnswer> page_file(const std::string &path, std::string_view if_none_match) {
    std::string_view name;
    if (path == "/") {
        name = "index.html";
    } else if (path.rfind("/web/", 0) == 0) {
        name = std::string_view(path).substr(5);
    } else {
        return std::nullopt;
    }
    for (size_t i = 0; i < kWebFileCount; i++) {
        const WebFile &f = kWebFiles[i];
        if (name != f.path) continue;
        ServeAnswer answer;
        answer.type = media_type(name);
        const bool versioned = name.rfind("vendor/", 0) == 0;
        answer.headers = {
            {"Cache-Control", versioned ? "public, max-age=31536000, immutable" : "no-cache"},
            {"ETag", f.etag},
            {"X-Content-Type-Options", "nosniff"},
            {"Content-Security-Policy", kPolicy},
            {"Referrer-Policy", "no-referrer"},
        };
        if (tag_matches(if_none_match, f.etag)) {
            answer.status = 304;
            return answer;
        }
        answer.body.assign(reinterpret_cast<const char *>(f.data), f.size);
        return answer;
    }
    return std::nullopt;
}

}  // namespace qevcli
