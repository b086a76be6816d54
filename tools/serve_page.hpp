// The page of qev serve: GET / and the files under /web/, served from the
// binary (web_files.hpp) with their media type, an entity tag for
// revalidation and the headers that keep the page to this server: a
// Content-Security-Policy that lets it load and fetch from its own origin
// only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "serve_service.hpp"

namespace qevcli {

// The answer for `path` ("/" for the page itself, "/web/..." for the
// others), or nothing when no such file is built in.  `if_none_match` is
// the request's If-None-Match: the file's own tag among it answers 304
// without the body.
std::optional<ServeAnswer> page_file(const std::string &path, std::string_view if_none_match);

}  // namespace qevcli
