// `qev import`: index eth_getLogs answers saved in files, with no node.
//
// Every input is read and every log checked before the store is opened, so
// a bad file changes nothing.  An input holds one or more JSON texts one
// after another, each a JSON-RPC response whose "result" is the array of
// logs, or a bare array of logs.  The logs of all inputs are then sorted by
// block number, stably, so that the logs of one block keep the order of the
// files and of their answers, and are inserted with one qev_insert call.
// Logs marked "removed" are left out, and so is every repeat of a block and
// log index after its first (overlapping answers, a node that repeats).
// --skip-stored leaves out the logs of blocks the store holds instead of
// refusing the input.
//
// The store only appends: a block it holds already cannot be completed or
// replaced.  Its newest block may hold only part of that block's logs as far
// as the store can tell, so an import must start after it; accepting more
// logs for it would count twice any log that was imported before.
#include <cJSON.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "qev.hpp"

namespace qevcli {
namespace {

struct JsonDeleter {
    void operator()(cJSON *j) const noexcept { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

constexpr uint64_t kBlocksPageBytes = uint64_t{QEV_BLOCKS_PER_PAGE} * sizeof(qev_block_t);
constexpr uint64_t kDataPageBytes = uint64_t{QEV_LOGS_PER_PAGE} * 40;  // 8-byte address and 4 topic fingerprints

bool read_input(const std::string &name, std::string *text, std::string *why) {
    if (name == "-") {
        text->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad()) {
            *why = "standard input: read error";
            return false;
        }
        return true;
    }
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        *why = name + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        *why = name + ": read error";
        return false;
    }
    *text = buf.str();
    return true;
}

// Line and column (from 1) of byte `offset` of `text`.
std::string position_of(const std::string &text, size_t offset) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text.size(); i++) {
        if (text[i] == '\n') {
            line++;
            column = 1;
        } else {
            column++;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// A log as read, with what decides whether it is imported.
struct Entry {
    qev_log_t log;
    bool has_index = false;
    uint64_t index = 0;    // its logIndex, when it has one
    bool removed = false;  // "removed": true: a log of a block the chain no longer holds
};

// One log object into a record; the checks the fetcher makes of a node's
// answer, with every hex digit checked as well.  The first failure is
// described in *why.
bool convert_log(const cJSON *item, Entry *entry, std::string *why) {
    if (!cJSON_IsObject(item)) {
        *why = "is not an object";
        return false;
    }
    qev_log_t *log = &entry->log;
    const cJSON *number = cJSON_GetObjectItemCaseSensitive(item, "blockNumber");
    if (!cJSON_IsString(number)) {
        *why = "blockNumber is missing or not a string";
        return false;
    }
    std::optional<uint64_t> block = parse_quantity(number->valuestring);
    if (!block) {
        *why = std::string("blockNumber \"") + number->valuestring + "\" is not \"0x\" and 1 to 16 hex digits";
        return false;
    }
    if (*block > static_cast<uint64_t>(INT64_MAX)) {
        *why = std::string("blockNumber ") + number->valuestring + " is beyond 0x7fffffffffffffff";
        return false;
    }
    log->block_number = *block;
    const cJSON *address = cJSON_GetObjectItemCaseSensitive(item, "address");
    if (!cJSON_IsString(address) || !is_hex_value(address->valuestring, 40)) {
        *why = "address is not \"0x\" and 40 hex digits";
        return false;
    }
    hex2bin(log->address, address->valuestring, 20);
    const cJSON *topics = cJSON_GetObjectItemCaseSensitive(item, "topics");
    if (!cJSON_IsArray(topics)) {
        *why = "topics is missing or not an array";
        return false;
    }
    if (cJSON_GetArraySize(topics) > 4) {
        *why = "has more than 4 topics";
        return false;
    }
    std::memset(log->topics, 0, sizeof log->topics);
    int i = 0;
    const cJSON *topic;
    cJSON_ArrayForEach(topic, topics) {
        if (!cJSON_IsString(topic) || !is_hex_value(topic->valuestring, 64)) {
            *why = "topic " + std::to_string(i) + " is not \"0x\" and 64 hex digits";
            return false;
        }
        hex2bin(log->topics[i], topic->valuestring, 32);
        i++;
    }
    const cJSON *index = cJSON_GetObjectItemCaseSensitive(item, "logIndex");
    entry->has_index = index != nullptr;
    if (index != nullptr) {
        std::optional<uint64_t> value = cJSON_IsString(index) ? parse_quantity(index->valuestring) : std::nullopt;
        if (!value) {
            *why = "logIndex is not \"0x\" and 1 to 16 hex digits";
            return false;
        }
        entry->index = *value;
    }
    entry->removed = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "removed"));
    return true;
}

// Appends the logs of every JSON text in `text` to `logs`.
bool parse_input(const std::string &name, const std::string &text, std::vector<Entry> *logs, std::string *why) {
    const std::string shown = name == "-" ? "standard input" : name;
    size_t at = 0;
    for (int answer = 1;; answer++) {
        at = text.find_first_not_of(" \t\r\n", at);
        if (at == std::string::npos) break;
        const char *end = nullptr;
        JsonPtr root(cJSON_ParseWithLengthOpts(text.data() + at, text.size() - at, &end, false));
        if (!root) {
            size_t offset = end != nullptr ? static_cast<size_t>(end - text.data()) : at;
            *why = shown + ": not valid JSON at " + position_of(text, offset);
            return false;
        }
        at = static_cast<size_t>(end - text.data());
        const std::string where = shown + ": answer " + std::to_string(answer);
        const cJSON *list = root.get();
        if (cJSON_IsObject(root.get())) {
            const cJSON *error = cJSON_GetObjectItemCaseSensitive(root.get(), "error");
            if (error != nullptr) {
                const cJSON *message = cJSON_GetObjectItemCaseSensitive(error, "message");
                *why = where + " is a JSON-RPC error" +
                       (cJSON_IsString(message) ? std::string(": ") + message->valuestring
                        : cJSON_IsString(error) ? std::string(": ") + error->valuestring
                                                : std::string());
                return false;
            }
            list = cJSON_GetObjectItemCaseSensitive(root.get(), "result");
        }
        if (!cJSON_IsArray(list)) {
            *why = where + " is neither an eth_getLogs answer nor an array of logs";
            return false;
        }
        int index = 1;
        const cJSON *item;
        cJSON_ArrayForEach(item, list) {
            Entry log;
            std::string problem;
            if (!convert_log(item, &log, &problem)) {
                *why = where + ", log " + std::to_string(index) + ": " + problem;
                return false;
            }
            logs->push_back(log);
            index++;
        }
    }
    return true;
}

uint64_t pages_for(uint64_t items, uint64_t per_page) {
    return std::max<uint64_t>(1, (items + per_page - 1) / per_page);
}

// Bytes of new page files an insert of `logs` (sorted) needs; the page
// files are reserved on disk in whole when they are created.
uint64_t space_needed(uint64_t blocks, uint64_t logs_count, const std::vector<qev_log_t> &logs) {
    const uint64_t top = logs.back().block_number;
    uint64_t blocks_pages = pages_for(top + 1, QEV_BLOCKS_PER_PAGE) - pages_for(blocks, QEV_BLOCKS_PER_PAGE);
    uint64_t data_pages =
        pages_for(logs_count + logs.size(), QEV_LOGS_PER_PAGE) - pages_for(logs_count, QEV_LOGS_PER_PAGE);
    return blocks_pages * kBlocksPageBytes + data_pages * kDataPageBytes;
}

// What was left out of the inputs, and why.
struct LeftOut {
    uint64_t removed = 0;     // marked "removed": true
    uint64_t duplicates = 0;  // the same block and log index again
    uint64_t stored = 0;      // of blocks the store holds (--skip-stored)
};

// The logs to insert, in block order (stably: the logs of one block keep the
// order of the inputs): removed ones and repeats of a block and log index
// left out, the first of each kept.
std::vector<qev_log_t> keep_once(std::vector<Entry> entries, LeftOut *out) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry &a, const Entry &b) { return a.log.block_number < b.log.block_number; });
    std::vector<qev_log_t> logs;
    logs.reserve(entries.size());
    std::vector<uint64_t> seen;  // log indexes of the block at hand
    for (size_t i = 0; i < entries.size(); i++) {
        const Entry &e = entries[i];
        if (i == 0 || e.log.block_number != entries[i - 1].log.block_number) seen.clear();
        if (e.removed) {
            out->removed++;
            continue;
        }
        if (e.has_index) {
            if (std::find(seen.begin(), seen.end(), e.index) != seen.end()) {
                out->duplicates++;
                continue;
            }
            seen.push_back(e.index);
        }
        logs.push_back(e.log);
    }
    return logs;
}

}  // namespace

int run_import(const ImportOptions &o) {
    std::vector<std::string> inputs = o.files;
    if (inputs.empty()) inputs.push_back("-");
    std::vector<Entry> entries;
    std::string why;
    for (const std::string &name : inputs) {
        std::string text;
        if (!read_input(name, &text, &why) || !parse_input(name, text, &entries, &why)) {
            std::fprintf(stderr, "qev import: %s; nothing imported\n", why.c_str());
            return kExitFailure;
        }
    }
    LeftOut left;
    std::vector<qev_log_t> logs = keep_once(std::move(entries), &left);

    LibraryOutput lib;
    Store store;
    if (!open_store("import", o.datadir, true, lib, &store)) return kExitFailure;
    const uint64_t blocks = store.blocks();
    const uint64_t logs_before = store.logs();
    if (o.skip_stored && blocks > 0) {
        // The store's newest block counts as held: more logs for it could
        // count twice one imported before.
        const auto above = std::partition_point(logs.begin(), logs.end(),
                                                [blocks](const qev_log_t &l) { return l.block_number < blocks; });
        left.stored = static_cast<uint64_t>(above - logs.begin());
        logs.erase(logs.begin(), above);
    }
    auto tell_left_out = [&] {
        if (left.removed + left.duplicates + left.stored == 0) return;
        std::fprintf(lib.out(),
                     "left out %" PRIu64 " removed logs, %" PRIu64 " repeated logs and %" PRIu64
                     " logs of blocks the store holds\n",
                     left.removed, left.duplicates, left.stored);
    };
    if (logs.empty()) {
        tell_left_out();
        std::fprintf(lib.out(), "nothing to import; the store holds %" PRIu64 " blocks and %" PRIu64 " logs\n", blocks,
                     logs_before);
        return kExitOk;
    }
    const uint64_t first = logs.front().block_number;
    const uint64_t top = logs.back().block_number;
    if (blocks > 0 && first < blocks) {
        if (first == blocks - 1) {
            std::fprintf(lib.err(),
                         "qev import: block %" PRIu64
                         " is the store's newest block, which cannot be added to; nothing imported\n",
                         first);
        } else {
            std::fprintf(lib.err(),
                         "qev import: block %" PRIu64 " is older than the store's newest block %" PRIu64
                         "; nothing imported\n",
                         first, blocks - 1);
        }
        return kExitFailure;
    }
    struct statvfs fs;
    const uint64_t needed = space_needed(blocks, logs_before, logs);
    if (statvfs(o.datadir.c_str(), &fs) == 0 && needed / fs.f_frsize > static_cast<uint64_t>(fs.f_bavail)) {
        std::fprintf(lib.err(),
                     "qev import: blocks up to %" PRIu64
                     " need %s of new page files, more than the %s free in %s; "
                     "nothing imported\n",
                     top, human_bytes(needed).c_str(),
                     human_bytes(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize).c_str(), o.datadir.c_str());
        return kExitFailure;
    }

    qev_status_t status = qev_insert(store.get(), logs.size(), logs.data());
    if (status != QEV_OK) {
        std::vector<std::string> errors = lib.recent_errors();
        std::string detail = errors.empty() ? "" : " (" + errors.back() + ")";
        std::fprintf(lib.err(),
                     "qev import: insert failed: %s%s; %" PRIu64 " of %zu logs were stored, the store holds %" PRIu64
                     " blocks\n",
                     qev_strerror(status), detail.c_str(), store.logs() - logs_before, logs.size(), store.blocks());
        return kExitFailure;
    }
    uint64_t groups = 0;
    for (size_t i = 0; i < logs.size(); i++) groups += i == 0 || logs[i].block_number != logs[i - 1].block_number;
    std::fprintf(lib.out(),
                 "imported %zu logs of %" PRIu64 " blocks (%" PRIu64 " to %" PRIu64 "); the store holds %" PRIu64
                 " blocks and %" PRIu64 " logs\n",
                 logs.size(), groups, first, top, store.blocks(), store.logs());
    tell_left_out();
    return kExitOk;
}

}  // namespace qevcli
