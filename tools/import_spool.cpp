// The spool of qev import: runs of logs sorted by block in a temporary file,
// merged with a heap of the runs' next logs.
#include "import_spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qevcli {

// Logs gather in memory through add, and each full batch is sorted by block and appended to one
// temporary file as a run, or joined to the last run. finish writes the remainder and merges
// groups of runs into new ones at the file's end until few enough remain to be read together. walk
// then merges those towards a visitor without writing, so it can be repeated. The calls must come
// in the order open, add, finish, walk: logs still held in memory are not seen by walk. Runs stay
// in the order their logs were added, which the stable order rests on.
ImportSpool::ImportSpool(size_t run_logs, size_t fan_in, size_t read_logs)
    : run_logs_(std::max<size_t>(run_logs, 1)),
      fan_in_(std::max<size_t>(fan_in, 2)),
      read_logs_(std::max<size_t>(read_logs, 1)) {}

ImportSpool::~ImportSpool() {
    if (fd_ >= 0) ::close(fd_);
}

// Reads errno, so it has to be called before another call can change it; a caller whose failure
// left no errno sets one first.
std::string ImportSpool::failed(const char *what) const {
    return "temporary file in " + dir_ + ": " + what + ": " + std::strerror(errno);
}

bool ImportSpool::open(std::string *why) {
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    dir_ = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string path = dir_ + "/qev-import-XXXXXX";
    // mkstemp replaces the X's in place, so path holds the real name for the unlink below.
    fd_ = ::mkstemp(path.data());
    if (fd_ < 0) {
        *why = failed("create");
        return false;
    }
    // Unlinked at once: it goes with the process, however that ends.
    ::unlink(path.c_str());
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    held_.reserve(run_logs_);
    return true;
}

// Positions count logs, not bytes. Logs are written as their raw memory, which is enough because
// the same process reads them back. The loop continues after a short write and retries an
// interrupted one.
bool ImportSpool::write_at(uint64_t index, const ImportLog *logs, size_t count, std::string *why) {
    const char *p = reinterpret_cast<const char *>(logs);
    size_t left = count * sizeof(ImportLog);
    off_t at = static_cast<off_t>(index * sizeof(ImportLog));
    while (left > 0) {
        const ssize_t w = ::pwrite(fd_, p, left, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            *why = failed("write");
            return false;
        }
        p += w;
        left -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

// pread leaves the file offset alone, so the cursors of a merge can read from different places in
// turn without disturbing each other.
bool ImportSpool::read_at(uint64_t index, ImportLog *logs, size_t count, std::string *why) const {
    char *p = reinterpret_cast<char *>(logs);
    size_t left = count * sizeof(ImportLog);
    off_t at = static_cast<off_t>(index * sizeof(ImportLog));
    while (left > 0) {
        const ssize_t r = ::pread(fd_, p, left, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = EIO;  // shorter than written
            *why = failed("read");
            return false;
        }
        p += r;
        left -= static_cast<size_t>(r);
        at += r;
    }
    return true;
}

bool ImportSpool::add(const ImportLog &log, std::string *why) {
    held_.push_back(log);
    logs_++;
    // The log is already held and counted when the write is tried, so false means the spool has
    // failed, not that this one log was turned away.
    return held_.size() < run_logs_ || write_held(why);
}

// The logs held, sorted, become a run, or the end of the last one when
// they all follow it.
bool ImportSpool::write_held(std::string *why) {
    if (held_.empty()) return true;
    auto by_block = [](const ImportLog &a, const ImportLog &b) { return a.log.block_number < b.log.block_number; };
    // Input already in order skips the sort. Otherwise the sort must be stable, or logs of one
    // block would lose the order they were added in.
    if (!std::is_sorted(held_.begin(), held_.end(), by_block)) std::stable_sort(held_.begin(), held_.end(), by_block);
    if (!write_at(end_, held_.data(), held_.size(), why)) return false;
    const uint64_t first = held_.front().log.block_number, last = held_.back().log.block_number;
    // A run is one unbroken range of the file, so it can grow only if it ends at end_. If its last
    // block is 120, a batch starting at 120 or later extends it, while one starting at 119 opens a
    // new run.
    if (!runs_.empty() && runs_.back().first + runs_.back().count == end_ && first >= runs_.back().last_block) {
        runs_.back().count += held_.size();
        runs_.back().last_block = last;
    } else {
        runs_.push_back(Run{end_, held_.size(), last});
    }
    end_ += held_.size();
    held_.clear();
    return true;
}

// Returns true when `out` stops the merge and false only when reading fails, so a caller whose
// `out` can fail must remember that itself.
bool ImportSpool::merge(const Run *runs, size_t count, const Out &out, std::string *why) const {
    struct Cursor {
        uint64_t next;  // next log of the run to read, in the file
        uint64_t left;  // logs of the run not yet read
        std::vector<ImportLog> buf;
        size_t at = 0;
    };
    std::vector<Cursor> cursors(count);
    auto refill = [&](Cursor &c) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(c.left, read_logs_));
        c.buf.resize(n);
        c.at = 0;
        if (n == 0) return true;
        if (!read_at(c.next, c.buf.data(), n, why)) return false;
        c.next += n;
        c.left -= n;
        return true;
    };
    // A min-heap of cursor numbers by their next block; among equal blocks
    // the earlier run first, which keeps the order stable.
    std::vector<size_t> heap;
    // The standard heap functions put the greatest element on top, so the comparison is reversed
    // to bring the lowest block there.
    auto after = [&](size_t a, size_t b) {
        const uint64_t x = cursors[a].buf[cursors[a].at].log.block_number;
        const uint64_t y = cursors[b].buf[cursors[b].at].log.block_number;
        return x != y ? x > y : a > b;
    };
    for (size_t i = 0; i < count; i++) {
        cursors[i].next = runs[i].first;
        cursors[i].left = runs[i].count;
        if (!refill(cursors[i])) return false;
        if (!cursors[i].buf.empty()) heap.push_back(i);
    }
    std::make_heap(heap.begin(), heap.end(), after);
    while (!heap.empty()) {
        // pop_heap only moves the chosen cursor to the back of the vector; the front is then the
        // best of the others, which the bound below relies on.
        std::pop_heap(heap.begin(), heap.end(), after);
        const size_t i = heap.back();
        Cursor &c = cursors[i];
        // Take the run's logs while they stay at or below every other run's
        // next block: the whole walk when there is one run.
        const uint64_t bound =
            heap.size() > 1 ? cursors[heap.front()].buf[cursors[heap.front()].at].log.block_number : UINT64_MAX;
        const bool earlier = heap.size() > 1 && i < heap.front();  // wins ties with the heap's top
        for (;;) {
            const ImportLog &log = c.buf[c.at];
            // On a tie only the earlier run goes on. If run 2 passes from block 49 to 50 while run
            // 0 waits at 50, run 2 stops and run 0 hands out its logs of block 50 first.
            if (heap.size() > 1 && (log.log.block_number > bound || (log.log.block_number == bound && !earlier))) break;
            if (!out(log)) return true;
            // A refill overwrites the buffer that `log` refers to, so it has to come after `out`
            // is done with the log.
            if (++c.at == c.buf.size() && !refill(c)) return false;
            if (c.buf.empty()) break;
        }
        if (c.buf.empty()) {
            heap.pop_back();
        } else {
            // The cursor has moved on, so its number, still at the back, is sifted in by its new
            // next block.
            std::push_heap(heap.begin(), heap.end(), after);
        }
    }
    return true;
}

bool ImportSpool::finish(std::string *why) {
    if (!write_held(why)) return false;
    std::vector<ImportLog> pending;
    pending.reserve(read_logs_);
    while (runs_.size() > fan_in_) {
        std::vector<Run> merged;
        // Neighbouring runs are merged and the results kept in sequence, so a lower run number
        // still means logs added earlier. With a fan-in of 64, 130 runs become 3, from groups of
        // 64, 64 and 2; of 65 runs, the last is carried over without being copied.
        for (size_t i = 0; i < runs_.size(); i += fan_in_) {
            const size_t n = std::min(fan_in_, runs_.size() - i);
            if (n == 1) {
                merged.push_back(runs_[i]);
                continue;
            }
            // The merged run starts at the present end of the file, and the flushes of this group
            // are the only writes until it is complete, so it stays unbroken.
            Run run{end_, 0, 0};
            bool ok = true;
            auto flush = [&] {
                ok = write_at(end_, pending.data(), pending.size(), why);
                end_ += pending.size();
                pending.clear();
                return ok;
            };
            auto out = [&](const ImportLog &log) {
                pending.push_back(log);
                run.count++;
                run.last_block = std::max(run.last_block, log.log.block_number);
                return pending.size() < read_logs_ || flush();
            };
            // `ok` is checked as well because merge reports true when a failed flush stopped it.
            // The last flush writes the logs that did not fill a buffer.
            if (!merge(&runs_[i], n, out, why) || !ok || !flush()) return false;
            merged.push_back(run);
        }
        runs_ = std::move(merged);
    }
    return true;
}

bool ImportSpool::walk(const Visit &visit, std::string *why) const {
    return merge(runs_.data(), runs_.size(), visit, why);
}

}  // namespace qevcli
