// The reader of `qev import`'s inputs, fed in chunks of any size as they are
// read: one or more JSON texts one after another, each a JSON-RPC response
// whose "result" is the array of logs, or a bare array of logs.  Each log is
// checked and converted the moment its object ends, by the library's own
// rules of a log object (src/log_object), the fetcher's: a log the fetcher
// refuses is refused here with the same line.  What the reader holds is
// bounded by the fields of one log, whatever the input's size.
//
// A refusal names the first fault, in the order a reader of the whole text
// would find it: a text that is not valid JSON, then a JSON-RPC error, then
// a text with no array of logs, then its first bad log.  So a text's logs
// reach the sink while the rest of the text is still to come, and a refusal
// makes every log handed out from the input worthless: the caller holds them
// back until the whole input has been read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "logsvandrel.h"

namespace qevcli {

// A log as read, with what decides whether it is imported.
struct ImportLog {
    qev_log_t log;
    uint64_t index;   // its logIndex, when it has one
    bool has_index;   // it has a logIndex
    bool removed;     // "removed": true: a log of a block the chain no longer holds
    uint32_t input;   // the reader's input number (ImportReader's `input`)
    uint32_t answer;  // the number of its answer in that input, from 1
    bool has_time;    // it gives its block's "blockTimestamp"
    uint64_t time;
};

class ImportReader {
public:
    // Receives each log of the input in order; false (with a line in *why)
    // stops the reading.
    using Sink = std::function<bool(const ImportLog &log, std::string *why)>;

    // `name` is how refusals name the input ("-" for standard input);
    // `input` numbers it in the logs handed out.
    ImportReader(const std::string &name, uint32_t input, Sink sink);
    ~ImportReader();
    ImportReader(const ImportReader &) = delete;
    ImportReader &operator=(const ImportReader &) = delete;

    // The next bytes of the input.  False once the input is refused.
    bool feed(const char *data, size_t len);
    // The end of the input.  False when it is refused.
    bool finish();
    // Why the input was refused: "NAME: ..." in one line, without a line end.
    const std::string &why() const;
    // Whether some answer of the input holds a block's logs out of logIndex
    // order, so that a log index may repeat within it (which the caller
    // looks for once all is read).
    bool unordered() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qevcli
