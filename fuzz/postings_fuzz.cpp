// Fuzz target: value index segment files, over any bytes.  The input's
// header fields and checksums are first made to agree with the input (page,
// range, size as written, chunk table and header checksum recomputed), so
// that the fuzzer reaches the structure behind them.  Whatever the load
// accepts (header and layout only) is then looked up everywhere: no lookup
// may crash, read out of bounds or hand out a posting outside the range.  A
// file that the whole check accepts must also answer consistently: every
// value's postings ascending and inside the range, its ranks agreeing with
// them, and the counts adding up to the logs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "postings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An 8-byte aligned copy, as a mapping or the heap gives.
    std::vector<uint64_t> words((size + 7) / 8);
    auto *b = reinterpret_cast<uint8_t *>(words.data());
    if (size > 0) std::memcpy(b, data, size);
    uint64_t page = 0, first = 0, end = 0;
    if (size >= 64) {
        std::memcpy(&page, b + 24, 8);
        std::memcpy(&first, b + 32, 8);
        std::memcpy(&end, b + 40, 8);
        qev::Segment::reseal(b, size);
    }
    const char *why = "";
    if (const auto v = qev::Segment::view(b, size, page, first, end, &why)) {
        const uint64_t logs = end - first;
        for (uint32_t c = 0; c < qev::kColumns; c++)
            for (uint64_t i = 0; i < v->distinct(c) && i < 4096; i++) {
                uint64_t fp;
                qev::PostingList l;
                if (!v->value(c, i, &fp, &l)) std::abort();
                v->find(c, fp, &l);
                v->each(l, 0, l.size(), [&](uint64_t r) {
                    if (r >= logs) std::abort();
                });
                (void)v->rank(l, logs / 2);
            }
    }
    const auto s = qev::Segment::copy(b, size, page, first, end, &why);
    if (s == nullptr) return 0;
    const uint64_t logs = end - first;
    for (uint32_t c = 0; c < qev::kColumns; c++) {
        uint64_t total = 0;
        for (uint64_t i = 0; i < s->distinct(c); i++) {
            uint64_t fp;
            qev::PostingList l;
            if (!s->value(c, i, &fp, &l)) std::abort();
            qev::PostingList again;
            if (!s->find(c, fp, &again) || again.size() != l.size()) std::abort();
            uint64_t k = 0, prev = 0;
            s->each(l, 0, l.size(), [&](uint64_t r) {
                if (r >= logs || (k > 0 && r <= prev) || s->rank(l, r) != k || s->rank(l, r + 1) != k + 1) std::abort();
                prev = r;
                k++;
            });
            if (k != l.size()) std::abort();
            total += k;
        }
        if (total != logs) std::abort();
    }
    return 0;
}
