// Fuzz target: the parser of eth_getLogs answers, over any bytes a node may
// send, in any pieces.  Every input is parsed whole against a narrow and a
// wide block range, and again in pieces whose sizes a hash of the input
// chooses: the pieces must give the very records and status of the whole.
// An accepted answer holds only logs inside the range, and sorting it must
// order them.  Nothing may crash, leak or read past a piece.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "answer.hpp"
#include "logsvandrel.h"

namespace {

qev_status_t parse(qev::Answer *a, const std::string &body, const std::vector<size_t> &pieces, uint64_t from,
                   uint64_t to, vector_t *logs) {
    qev::answer_begin(a, from, to, logs);
    size_t at = 0;
    for (size_t n : pieces) {
        if (at >= body.size()) break;
        if (n > body.size() - at) n = body.size() - at;
        // Each piece in a buffer of its own, so that a read past it shows.
        std::vector<char> piece(body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + n));
        qev::answer_feed(a, piece.data(), piece.size());
        at += n;
    }
    if (at < body.size()) qev::answer_feed(a, body.data() + at, body.size() - at);
    return qev::answer_end(a, nullptr);
}

void check(qev::Answer *a, const std::string &body, const std::vector<size_t> &pieces, uint64_t from, uint64_t to) {
    vector_t whole, cut;
    if (!vector_init(&whole, 16, sizeof(qev_log_t)) || !vector_init(&cut, 16, sizeof(qev_log_t))) std::abort();
    const qev_status_t s = parse(a, body, {}, from, to, &whole);
    if (parse(a, body, pieces, from, to, &cut) != s) std::abort();
    if (whole.len != cut.len || (whole.len > 0 && std::memcmp(whole.data, cut.data, whole.len * sizeof(qev_log_t))))
        std::abort();
    if (s == QEV_OK) {
        auto *p = static_cast<qev_log_t *>(whole.data);
        for (uint64_t i = 0; i < whole.len; i++)
            if (p[i].block_number < from || p[i].block_number > to) std::abort();
        if (whole.len > 1) std::qsort(p, whole.len, sizeof(qev_log_t), qev::compare_logs);
        for (uint64_t i = 1; i < whole.len; i++)
            if (p[i - 1].block_number > p[i].block_number) std::abort();
    }
    vector_destroy(&whole);
    vector_destroy(&cut);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string body(reinterpret_cast<const char *>(data), size);
    // Piece sizes of 1 to 16 bytes, drawn from a hash of the input so that
    // every input (the seed answers too) stays a whole answer.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 0x100000001b3ULL;
    std::vector<size_t> pieces;
    for (size_t at = 0, i = 0; at < size; i++) {
        pieces.push_back(1 + ((h >> (4 * (i % 16))) & 15));
        at += pieces.back();
    }
    qev::Answer *a = qev::answer_create();
    if (a == nullptr) std::abort();
    check(a, body, pieces, 0x10, 0x90);
    check(a, body, pieces, 0, UINT64_MAX);
    qev::answer_free(a);
    return 0;
}
