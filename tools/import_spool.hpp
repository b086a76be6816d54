// Where `qev import` keeps the logs it has read until every input has been
// checked, and how it hands them back in block order: a temporary file of
// sorted runs, merged as they are walked (an external merge sort), so that
// memory stays bounded whatever the number of logs.
//
// The order is stable: logs of one block come back in the order they were
// added.  Input that comes in block order (the usual case: a node's answers
// one after another) makes a single run, walked straight through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "import_reader.hpp"

namespace qevcli {

class ImportSpool {
public:
    // Logs sorted in memory before they are written as a run.
    static constexpr size_t kRunLogs = 65536;
    // Runs merged at once, each through a buffer of kReadLogs logs.
    static constexpr size_t kFanIn = 64;
    static constexpr size_t kReadLogs = 1024;

    explicit ImportSpool(size_t run_logs = kRunLogs, size_t fan_in = kFanIn, size_t read_logs = kReadLogs);
    ~ImportSpool();
    ImportSpool(const ImportSpool &) = delete;
    ImportSpool &operator=(const ImportSpool &) = delete;

    // Creates the (already unlinked) file in $TMPDIR, or /tmp.  False with
    // a line in *why.
    bool open(std::string *why);
    // Appends a log.  False with a line in *why (the file cannot be written).
    bool add(const ImportLog &log, std::string *why);
    // After the last add: writes what is held and merges runs until at most
    // the fan-in remain.
    bool finish(std::string *why);
    // Hands every log to `visit` in block order; stops early, true, when
    // `visit` returns false.  May be walked any number of times.
    using Visit = std::function<bool(const ImportLog &)>;
    bool walk(const Visit &visit, std::string *why) const;

    uint64_t logs() const { return logs_; }
    size_t runs() const { return runs_.size(); }

private:
    struct Run {
        uint64_t first;  // index of its first log in the file
        uint64_t count;
        uint64_t last_block;
    };
    // Where merged logs go: to the end of the file, or to a visitor.
    using Out = std::function<bool(const ImportLog &)>;

    bool write_held(std::string *why);
    bool write_at(uint64_t index, const ImportLog *logs, size_t count, std::string *why);
    bool read_at(uint64_t index, ImportLog *logs, size_t count, std::string *why) const;
    bool merge(const Run *runs, size_t count, const Out &out, std::string *why) const;
    std::string failed(const char *what) const;

    const size_t run_logs_, fan_in_, read_logs_;
    int fd_ = -1;
    std::string dir_;
    std::vector<ImportLog> held_;  // the run being gathered
    std::vector<Run> runs_;
    uint64_t logs_ = 0;  // logs in the file and held
    uint64_t end_ = 0;   // logs written to the file
};

}  // namespace qevcli
