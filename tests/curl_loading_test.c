/*
 * A host linked with the shared library alone: opening a store and counting
 * loads no libcurl (the process maps none of it), and the first request of
 * the fetcher loads it.  Exits 0 when every check holds.
 */
#define _DEFAULT_SOURCE /* mkdtemp, usleep */

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "c_host.h"
#include "logsvandrel.h"

/* Whether libcurl is mapped into this process. */
static bool curl_mapped(void) {
    FILE *f = fopen("/proc/self/maps", "r");
    if (f == NULL) return false;
    char line[4096];
    bool found = false;
    while (!found && fgets(line, sizeof line, f) != NULL) found = strstr(line, "/libcurl.so") != NULL;
    fclose(f);
    return found;
}

int main(void) {
    char dir[4096];
    if (!make_store_dir(dir, sizeof dir, "qevcurltest")) return 1;
    CHECK(!curl_mapped());

    qev_t *store = NULL;
    CHECK(qev_open(dir, 0, &store) == QEV_OK);
    if (store != NULL) {
        static const uint8_t address[20] = {0xab};
        qev_log_t log;
        memset(&log, 0, sizeof log);
        log.block_number = 0;
        memcpy(log.address, address, sizeof address);
        CHECK(qev_insert(store, 1, &log) == QEV_OK);
        uint64_t zero[4] = {0, 0, 0, 0};
        qev_query_t *q = NULL;
        CHECK(qev_query_alloc(&q, 0, zero) == QEV_OK);
        if (q != NULL) {
            q->from_block = 0;
            q->to_block = UINT64_MAX;
            int64_t total = -1;
            CHECK(qev_query(store, q, &total) == QEV_OK);
            CHECK(total == 1);
            qev_query_free(q);
        }
        CHECK(!curl_mapped());

        /* The fetcher's first request: nothing listens on port 9 of this
         * host, and the request fails, after libcurl has been loaded. */
        CHECK(qev_update_height(store, 5) == QEV_OK);
        CHECK(qev_set_upstream(store, "http://127.0.0.1:9/") == QEV_OK);
        bool loaded = false;
        for (int i = 0; i < 500 && !loaded; i++) {
            loaded = curl_mapped();
            if (!loaded) usleep(10000);
        }
        CHECK(loaded);
        qev_free(store);
    }
    remove_store(dir);
    return checks_result();
}
