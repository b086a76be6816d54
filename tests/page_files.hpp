// A store's page files read and written from outside the store: records,
// fingerprints, and a closed store moved forward to a page boundary.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "logsvandrel.h"
#include "temp_files.hpp"

namespace qevtest {

inline std::string page_name(uint64_t page, char kind) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02llx.%c.qev", static_cast<unsigned long long>(page), kind);
    return buf;
}

inline std::string page_file(const std::string &dir, uint64_t page, char kind) {
    return dir + "/" + page_name(page, kind);
}

// Readers of a store's page files, as another process would see them.
inline qev_block_t read_record(const std::string &dir, uint64_t block) {
    qev_block_t rec;
    std::memset(&rec, 0xee, sizeof rec);
    std::vector<uint8_t> b = read_bytes(dir + "/" + page_name(block / QEV_BLOCKS_PER_PAGE, 'b'),
                                        (block % QEV_BLOCKS_PER_PAGE) * sizeof(qev_block_t), sizeof(qev_block_t));
    if (b.size() == sizeof rec) std::memcpy(&rec, b.data(), sizeof rec);
    return rec;
}

inline void write_record(const std::string &dir, uint64_t block, const qev_block_t &rec) {
    std::string path = dir + "/" + page_name(block / QEV_BLOCKS_PER_PAGE, 'b');
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t put = ::pwrite(fd, &rec, sizeof rec, static_cast<off_t>((block % QEV_BLOCKS_PER_PAGE) * sizeof rec));
    (void)put;
    ::close(fd);
}

inline uint64_t address_fp(const std::string &dir, uint64_t n) {
    return read_u64(dir + "/" + page_name(n / QEV_LOGS_PER_PAGE, 'a'), (n % QEV_LOGS_PER_PAGE) * 8);
}

inline uint64_t topic_fp(const std::string &dir, uint64_t n, int k) {
    return read_u64(dir + "/" + page_name(n / QEV_LOGS_PER_PAGE, 't'), (n % QEV_LOGS_PER_PAGE) * 32 + 8 * k);
}

// Prepares the closed store in `dir` as if `blocks` blocks and `logs` logs
// were stored, the newest block holding the last `newest` of them and block
// 0 the rest (blocks between are empty).  Page boundaries can then be
// reached without writing a million logs; the logs before are never
// inserted, so their fingerprints are zero and match no filter.
inline void fast_forward(const std::string &dir, uint64_t blocks, uint64_t logs, uint64_t newest) {
    // All records of blocks page 00 that are written, in one write.
    const uint64_t n = blocks < QEV_BLOCKS_PER_PAGE ? blocks : QEV_BLOCKS_PER_PAGE;
    std::vector<qev_block_t> recs(n);
    std::memset(recs.data(), 0, n * sizeof(qev_block_t));
    for (uint64_t b = 1; b < n; b++) recs[b].offset = logs - newest;
    if (blocks > 1) recs[0].count = logs - newest;
    int fd = ::open((dir + "/" + page_name(0, 'b')).c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t put = ::pwrite(fd, recs.data(), n * sizeof(qev_block_t), 0);
        (void)put;
        ::close(fd);
    }
    qev_block_t rec = {};
    if (blocks > QEV_BLOCKS_PER_PAGE) {  // the blocks between on later pages
        rec.offset = logs - newest;
        for (uint64_t b = QEV_BLOCKS_PER_PAGE; b + 1 < blocks; b++) write_record(dir, b, rec);
    }
    rec.count = newest;
    rec.offset = logs - newest;
    write_record(dir, blocks - 1, rec);
    write_file(dir + "/toc.txt", std::to_string(blocks) + " " + std::to_string(logs));
}

// The same on a directory that holds no store yet: a store is created and
// closed first.  0, or the status of the first opening.
inline int fast_forward_new(const std::string &dir, uint64_t blocks, uint64_t logs, uint64_t newest) {
    qev_t *s = nullptr;
    qev_status_t rc = qev_open(dir.c_str(), 0, &s);
    if (rc != QEV_OK) return rc;
    qev_free(s);
    fast_forward(dir, blocks, logs, newest);
    return 0;
}

}  // namespace qevtest
