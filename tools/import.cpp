// `qev import`: index eth_getLogs answers saved in files, with no node.
//
// Every input is read and every log checked before the store is opened, so
// a bad file changes nothing.  An input holds one or more JSON texts one
// after another, each a JSON-RPC response whose "result" is the array of
// logs, or a bare array of logs.  The logs of all inputs are then taken in
// block order, stably, so that the logs of one block keep the order of the
// files and of their answers, and are inserted in batches.
// Logs marked "removed" are left out, and so is every repeat of a block and
// log index after its first (overlapping answers, a node that repeats).
// --skip-stored leaves out the logs of blocks the store holds instead of
// refusing the input.
//
// Memory stays bounded whatever the input's size: inputs are read in
// chunks and parsed as they come (import_reader), the checked logs wait in
// a temporary file that gives them back in block order (import_spool), and
// the store gets them kBatchLogs at a time.  The spool is walked twice: once
// to count what will be imported, for the refusals and the space check that
// come before any insert, then to insert.
//
// The store only appends: a block it holds already cannot be completed or
// replaced.  Its newest block may hold only part of that block's logs as far
// as the store can tell, so an import must start after it; accepting more
// logs for it would count twice any log that was imported before.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <set>
#include <tuple>
#include <unordered_set>

#include "commands.hpp"
#include "exit_status.hpp"
#include "import_reader.hpp"
#include "import_spool.hpp"
#include "library_output.hpp"
#include "log_object.hpp"
#include "store.hpp"
#include "values.hpp"

namespace qevcli {
namespace {

constexpr uint64_t kBlocksPageBytes = uint64_t{QEV_BLOCKS_PER_PAGE} * sizeof(qev_block_t);
constexpr uint64_t kDataPageBytes = uint64_t{QEV_LOGS_PER_PAGE} * 40;  // 8-byte address and 4 topic fingerprints
constexpr size_t kChunkBytes = 1 << 20;                                // read at once from an input
constexpr size_t kBatchLogs = 65536;  // logs of one qev_insert call, rounded up to a whole block
// A batch's most logs: a block of more spans inserts, so that the batch's
// memory (160 bytes a log) stays bounded whatever the largest block.
constexpr size_t kBatchMaxLogs = 2 * kBatchLogs;

// Reads input `name` ("-": standard input) in chunks into `reader`.
bool read_input(const std::string &name, ImportReader *reader, std::vector<char> *chunk, std::string *why) {
    const bool in = name == "-";
    const int fd = in ? 0 : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = name + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, chunk->data(), chunk->size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = in ? "standard input: read error" : name + ": read error";
            ok = false;
            break;
        }
        if (n == 0) {
            ok = reader->finish();
            break;
        }
        if (!reader->feed(chunk->data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    if (!ok && why->empty()) *why = reader->why();
    if (!in) ::close(fd);
    return ok;
}

uint64_t pages_for(uint64_t items, uint64_t per_page) {
    return std::max<uint64_t>(1, (items + per_page - 1) / per_page);
}

// Bytes of new page files an insert of `count` logs up to block `top`
// needs; the page files are reserved on disk in whole when they are created.
uint64_t space_needed(uint64_t blocks, uint64_t logs_count, uint64_t count, uint64_t top) {
    uint64_t blocks_pages = pages_for(top + 1, QEV_BLOCKS_PER_PAGE) - pages_for(blocks, QEV_BLOCKS_PER_PAGE);
    uint64_t data_pages = pages_for(logs_count + count, QEV_LOGS_PER_PAGE) - pages_for(logs_count, QEV_LOGS_PER_PAGE);
    return blocks_pages * kBlocksPageBytes + data_pages * kDataPageBytes;
}

// What was left out of the inputs, and why.
struct LeftOut {
    uint64_t removed = 0;     // marked "removed": true
    uint64_t duplicates = 0;  // the same block and log index again
    uint64_t stored = 0;      // of blocks the store holds (--skip-stored)
};

// Which of the logs, walked in block order, are imported: repeats of a
// block and log index left out (the first of each kept), and with
// --skip-stored the logs of blocks below `blocks`.  Removed logs never reach
// it: they are counted as they are read.
class Keep {
public:
    Keep(bool skip_stored, uint64_t blocks) : skip_below_(skip_stored ? blocks : 0) {}

    bool operator()(const ImportLog &e, LeftOut *out) {
        if (!started_ || e.log.block_number != block_) {
            started_ = true;
            block_ = e.log.block_number;
            ascending_.clear();
            if (ascending_.capacity() > kKeptCapacity) ascending_ = {};
            if (!others_.empty()) others_ = {};  // its buckets would make every later clear slow
        }
        if (e.has_index && !first_time(e.index)) {
            out->duplicates++;
            return false;
        }
        if (e.log.block_number < skip_below_) {
            out->stored++;
            return false;
        }
        return true;
    }

private:
    static constexpr size_t kKeptCapacity = 1 << 16;

    // Whether the block's log index comes for the first time.  Indexes
    // above every one before (a node's order) are kept as ranges of
    // consecutive indexes, sorted, so that a block numbered 0, 1, 2, ...
    // keeps one range however many logs it has; only the others go to a
    // hash set.
    bool first_time(uint64_t index) {
        if (ascending_.empty() || index > ascending_.back().last) {
            if (!ascending_.empty() && index == ascending_.back().last + 1)
                ascending_.back().last = index;
            else
                ascending_.push_back({index, index});
            return true;
        }
        const auto r =
            std::partition_point(ascending_.begin(), ascending_.end(), [&](const Range &x) { return x.last < index; });
        if (r != ascending_.end() && r->first <= index) return false;
        return others_.insert(index).second;
    }

    struct Range {
        uint64_t first, last;
    };
    uint64_t skip_below_;
    bool started_ = false;
    uint64_t block_ = 0;
    std::vector<Range> ascending_;
    std::unordered_set<uint64_t> others_;
};

// What the logs to import come to.
struct Plan {
    uint64_t logs = 0;
    uint64_t blocks = 0;  // blocks with logs among them
    uint64_t first = 0, top = 0;
};

// Reads every input into the spool; the removed logs are only counted.
// *unordered tells whether some answer holds a block's logs out of logIndex
// order.
bool read_inputs(const std::vector<std::string> &inputs, ImportSpool *spool, LeftOut *left, bool *unordered,
                 std::string *why) {
    if (!spool->open(why)) return false;
    std::vector<char> chunk(kChunkBytes);
    auto keep = [&](const ImportLog &log, std::string *problem) {
        if (log.removed) {
            left->removed++;
            return true;
        }
        return spool->add(log, problem);
    };
    *unordered = false;
    for (uint32_t i = 0; i < inputs.size(); i++) {
        ImportReader reader(inputs[i], i, keep);
        if (!read_input(inputs[i], &reader, &chunk, why)) return false;
        *unordered = *unordered || reader.unordered();
    }
    return spool->finish(why);
}

// An answer that holds a block's log index twice is refused, as the fetcher
// refuses it; the same log in two answers is a repeat that is left out.
// Walked in block order, the lowest such block and index is named.
bool refuse_repeats(const ImportSpool &spool, const std::vector<std::string> &inputs, std::string *why) {
    bool started = false, found = false;
    uint64_t block = 0, index = 0;
    ImportLog repeated{};
    std::set<std::tuple<uint64_t, uint32_t, uint32_t>> seen;  // logIndex, input and answer in this block
    auto visit = [&](const ImportLog &e) {
        if (!started || e.log.block_number != block) {
            if (found) return false;
            started = true;
            block = e.log.block_number;
            seen.clear();
        }
        if (e.has_index && !seen.insert({e.index, e.input, e.answer}).second && (!found || e.index < index)) {
            found = true;
            index = e.index;
            repeated = e;
        }
        return true;
    };
    if (!spool.walk(visit, why)) return false;
    if (!found) return true;
    char line[qev::LogObject::kLineMax];
    qev::LogObject::repeat_line(index, block, line);
    const std::string &name = inputs[repeated.input];
    *why = (name == "-" ? std::string("standard input") : name) + ": answer " + std::to_string(repeated.answer) + ", " +
           std::string(line, std::strlen(line) - 1);
    return false;
}

// The first walk: what will be imported, and what is left out.
bool plan_import(ImportSpool &spool, bool skip, uint64_t blocks, LeftOut *left, Plan *plan, std::string *why) {
    Keep keep(skip, blocks);
    auto count = [&](const ImportLog &e) {
        if (!keep(e, left)) return true;
        if (plan->logs == 0) plan->first = e.log.block_number;
        plan->blocks += plan->logs == 0 || e.log.block_number != plan->top;
        plan->top = e.log.block_number;
        plan->logs++;
        return true;
    };
    return spool.walk(count, why);
}

void tell_left_out(FILE *out, const LeftOut &left) {
    if (left.removed + left.duplicates + left.stored == 0) return;
    std::fprintf(out,
                 "left out %" PRIu64 " removed logs, %" PRIu64 " repeated logs and %" PRIu64
                 " logs of blocks the store holds\n",
                 left.removed, left.duplicates, left.stored);
}

// Whether the store can take the plan: every block newer than its newest,
// and the space for the new page files.  If not, says why on `err`.
bool store_takes(const std::string &datadir, const Plan &plan, uint64_t blocks, uint64_t logs_before, FILE *err) {
    if (blocks > 0 && plan.first < blocks) {
        if (plan.first == blocks - 1) {
            std::fprintf(err,
                         "qev import: block %" PRIu64
                         " is the store's newest block, which cannot be added to; nothing imported\n",
                         plan.first);
        } else {
            std::fprintf(err,
                         "qev import: block %" PRIu64 " is older than the store's newest block %" PRIu64
                         "; nothing imported\n",
                         plan.first, blocks - 1);
        }
        return false;
    }
    struct statvfs fs;
    const uint64_t needed = space_needed(blocks, logs_before, plan.logs, plan.top);
    if (statvfs(datadir.c_str(), &fs) != 0 || needed / fs.f_frsize <= static_cast<uint64_t>(fs.f_bavail)) return true;
    std::fprintf(err,
                 "qev import: blocks up to %" PRIu64
                 " need %s of new page files, more than the %s free in %s; "
                 "nothing imported\n",
                 plan.top, human_bytes(needed).c_str(),
                 human_bytes(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize).c_str(), datadir.c_str());
    return false;
}

// The second walk: the batches, in block order.  A batch goes once it
// holds kBatchLogs logs and the next log starts a block, or once it holds
// kBatchMaxLogs; the rest of a block cut so goes in a batch of its own.  An
// insert that fails leaves the store's newest block with all of its logs,
// so that importing again with --skip-stored misses none, unless that block
// was cut: *part is then that block (else UINT64_MAX).  QEV_OK, or the
// failed insert's status; false when the spool cannot be read (*why).
bool insert_all(ImportSpool &spool, qev_t *store, bool skip, uint64_t blocks, qev_status_t *status, uint64_t *part,
                std::string *why) {
    std::vector<qev_log_t> batch;
    batch.reserve(kBatchLogs);
    LeftOut again;  // counted in the first walk already
    Keep keep(skip, blocks);
    *status = QEV_OK;
    *part = UINT64_MAX;  // the block cut, part of whose logs the store holds
    // The blocks' timestamps the batch's logs give, once a block; the store
    // holds them until the insert stores their blocks.  A timestamp the
    // store refuses (one that decreases) is named in the library's line and
    // left out; the logs go in all the same.
    std::vector<qev_block_time_t> times;
    auto flush = [&](bool cut) {
        if (!times.empty()) (void)qev_set_timestamps(store, times.size(), times.data());
        times.clear();
        *status = qev_insert(store, batch.size(), batch.data());
        if (*status != QEV_OK) return false;
        *part = cut ? batch.back().block_number : UINT64_MAX;
        batch.clear();
        return true;
    };
    auto insert = [&](const ImportLog &e) {
        if (!keep(e, &again)) return true;
        const bool next_block = !batch.empty() && e.log.block_number != batch.back().block_number;
        if (next_block && (batch.size() >= kBatchLogs || *part != UINT64_MAX)) {
            if (!flush(false)) return false;
        } else if (batch.size() >= kBatchMaxLogs) {
            if (!flush(true)) return false;
        }
        batch.push_back(e.log);
        if (e.has_time && (times.empty() || times.back().block != e.log.block_number))
            times.push_back({e.log.block_number, e.time});
        return true;
    };
    if (!spool.walk(insert, why)) return false;
    if (*status == QEV_OK && !batch.empty()) flush(false);
    return true;
}

int refuse(const std::string &why) {
    std::fprintf(stderr, "qev import: %s; nothing imported\n", why.c_str());
    return kExitFailure;
}

}  // namespace

int run_import(const ImportOptions &o) {
    std::vector<std::string> inputs = o.files;
    if (inputs.empty()) inputs.push_back("-");
    LeftOut left;
    ImportSpool spool;
    std::string why;
    bool unordered = false;
    if (!read_inputs(inputs, &spool, &left, &unordered, &why)) return refuse(why);
    if (unordered && !refuse_repeats(spool, inputs, &why)) return refuse(why);

    LibraryOutput lib;
    Store store;
    if (!open_store("import", o.datadir, true, lib, &store)) return kExitFailure;
    const uint64_t blocks = store.blocks();
    const uint64_t logs_before = store.logs();
    if (o.index_threads > 0) qev_set_index_threads(store.get(), o.index_threads);
    // The store's newest block counts as held: more logs for it could count
    // twice one imported before.
    const bool skip = o.skip_stored && blocks > 0;
    Plan plan;
    if (!plan_import(spool, skip, blocks, &left, &plan, &why)) return refuse(why);
    if (plan.logs == 0) {
        tell_left_out(lib.out(), left);
        std::fprintf(lib.out(), "nothing to import; the store holds %" PRIu64 " blocks and %" PRIu64 " logs\n", blocks,
                     logs_before);
        return kExitOk;
    }
    if (!store_takes(o.datadir, plan, blocks, logs_before, lib.err())) return kExitFailure;

    qev_status_t status = QEV_OK;
    uint64_t part = UINT64_MAX;
    const bool walked = insert_all(spool, store.get(), skip, blocks, &status, &part, &why);
    if (!walked || status != QEV_OK) {
        std::vector<std::string> errors = lib.recent_errors();
        const std::string detail = errors.empty() ? "" : " (" + errors.back() + ")";
        const std::string fault = walked ? "insert failed: " + std::string(qev_strerror(status)) + detail : why;
        const std::string partial =
            part == UINT64_MAX ? "" : "; its newest block " + std::to_string(part) + " holds only part of its logs";
        std::fprintf(lib.err(),
                     "qev import: %s; %" PRIu64 " of %" PRIu64 " logs were stored, the store holds %" PRIu64
                     " blocks%s\n",
                     fault.c_str(), store.logs() - logs_before, plan.logs, store.blocks(), partial.c_str());
        return kExitFailure;
    }
    std::fprintf(lib.out(),
                 "imported %" PRIu64 " logs of %" PRIu64 " blocks (%" PRIu64 " to %" PRIu64
                 "); the store holds %" PRIu64 " blocks and %" PRIu64 " logs\n",
                 plan.logs, plan.blocks, plan.first, plan.top, store.blocks(), store.logs());
    tell_left_out(lib.out(), left);
    // The index files of the pages the import sealed are made before the
    // store closes, so that the next process finds them.  Its progress is
    // shown on stderr, as sync's is: stdout keeps the import's result alone.
    finish_index(
        store.get(),
        [&](const qev_index_state_t &s, bool done) {
            std::fprintf(lib.err(), "qev import: %s%s\n",
                         done ? "index complete: " : "finishing the index: ", index_coverage_text(s).c_str());
            std::fflush(lib.err());
        },
        [] { return false; });
    return kExitOk;
}

}  // namespace qevcli
