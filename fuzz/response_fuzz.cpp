// Fuzz target: the parser of eth_getLogs answers, over any bytes a node may
// send.  Every input is parsed against a narrow and a wide block range; an
// accepted answer must hold only logs inside the range, and sorting it must
// order them.  Nothing may crash, leak or read past the body.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "answer.hpp"
#include "logsvandrel.h"

namespace {

void check(const std::string &body, uint64_t from, uint64_t to) {
    vector_t logs;
    if (!vector_init(&logs, 16, sizeof(qev_log_t))) std::abort();
    // The body's own buffer ends in a NUL, as the response buffer does.
    if (qev::req_parse(body.c_str(), body.size(), from, to, &logs) == QEV_OK) {
        auto *p = static_cast<qev_log_t *>(logs.data);
        for (uint64_t i = 0; i < logs.len; i++)
            if (p[i].block_number < from || p[i].block_number > to) std::abort();
        if (logs.len > 1) std::qsort(p, logs.len, sizeof(qev_log_t), qev::logscomp);
        for (uint64_t i = 1; i < logs.len; i++)
            if (p[i - 1].block_number > p[i].block_number) std::abort();
    }
    vector_destroy(&logs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string body(reinterpret_cast<const char *>(data), size);
    check(body, 0x10, 0x90);
    check(body, 0, UINT64_MAX);
    return 0;
}
