/*
 * A host written in plain C11: it compiles against the public header alone,
 * links the shared library, and drives a store through open, insert, the
 * counters, a query and free.  Exits 0 when every check holds.
 */
#define _POSIX_C_SOURCE 200809L /* mkdtemp, opendir, rmdir, unlink */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "c_host.h"
#include "logsvandrel.h"

#if UINTPTR_MAX == 0xffffffffffffffffu
/* These sizes depend on the pointer width, so they are pinned only where pointers take 8 bytes;
   the asserts below the guard must hold on every platform. */
_Static_assert(sizeof(qev_query_t) == 112, "query record layout");
_Static_assert(sizeof(qev_query_address_t) == 40, "address entry layout");
_Static_assert(sizeof(qev_query_topic_t) == 48, "topic entry layout");
#endif
_Static_assert(sizeof(qev_block_t) == 272, "block record layout");
/* The block number takes 8 bytes and the address 20, so the topics start at byte 28 with no
   padding between. */
_Static_assert(offsetof(qev_log_t, topics) == 8 + 20, "log layout");
/* With 8-byte pointers from_block sits at byte 40. */
_Static_assert(offsetof(qev_query_t, from_block) == 5 * sizeof(void *), "fields in order");

/* Counts the ERR lines it receives and keeps the first. */
struct lines_seen {
    int errors;
    char first[512];
};

/* Filters by level itself, because main registers it for QEV_LOG_ALL. The first line is copied,
   cut to 511 chars, so that main can inspect it after the call. */
static void take_line(int level, const char *line, void *data) {
    struct lines_seen *seen = data;
    if (level != QEV_LOG_ERR) return;
    if (seen->errors++ == 0) snprintf(seen->first, sizeof seen->first, "%s", line);
}

int main(void) {
    char dir[4096];
    if (!make_store_dir(dir, sizeof dir, "qevctest")) return 1;

    CHECK(strcmp(qev_strerror(QEV_OK), "ok") == 0);
    CHECK(strcmp(qev_strerror(QEV_ERR_LIMIT), "there are more logs in the request than the limit") == 0);
    CHECK(strcmp(qev_strerror(QEV_ERR_UNKNOWN), "unknown") == 0);
    CHECK(QEV_ERR_BUSY == 10 && QEV_ERR_REFUSED == 11);
    CHECK(strcmp(qev_strerror(QEV_ERR_BUSY), "refused: the store has another writer") == 0);
    CHECK(strcmp(qev_strerror(QEV_ERR_REFUSED), "refused: the store cannot make this change") == 0);
    CHECK(strcmp(qev_strerror(42), "ok") == 0);

    /* A failure's line reaches the host's function, and nothing else does. */
    struct lines_seen seen = {0, ""};
    char missing[4200];
    snprintf(missing, sizeof missing, "%s/absent", dir);
    qev_t *store = NULL;
    qev_set_log(take_line, &seen, QEV_LOG_ALL);
    CHECK(qev_open(missing, 0, &store) == QEV_ERR_DATADIR);
    qev_set_log(NULL, NULL, QEV_LOG_ALL);
    CHECK(seen.errors == 1);
    CHECK(strncmp(seen.first, "ERR [src/", 9) == 0);
    CHECK(strstr(seen.first, "datadir's realpath: ") != NULL);

    qev_status_t rc = qev_open(dir, 0, &store);
    CHECK(rc == QEV_OK);
    if (rc != QEV_OK || store == NULL) {
        remove_store(dir);
        return 1;
    }

    /* Blocks 3 and 5: three logs of one contract with topic 10 (two in
     * block 3), one of another contract with topic 11. */
    qev_log_t logs[4];
    memset(logs, 0, sizeof logs);
    for (int i = 0; i < 4; i++) {
        logs[i].block_number = i < 2 ? 3 : 5;
        memset(logs[i].address, i == 3 ? 0xbb : 0xaa, sizeof logs[i].address);
        memset(logs[i].topics[0], i == 3 ? 0x11 : 0x10, sizeof logs[i].topics[0]);
    }
    CHECK(qev_insert(store, 4, logs) == QEV_OK);
    CHECK(qev_insert(store, 0, NULL) == QEV_OK);

    uint64_t blocks = 0, nlogs = 0;
    CHECK(qev_blocks_count(store, &blocks) == QEV_OK);
    CHECK(qev_logs_count(store, &nlogs) == QEV_OK);
    CHECK(blocks == 6);
    CHECK(nlogs == 4);

    char address[43], topic[67];
    hex(address, logs[0].address, 20);
    hex(topic, logs[0].topics[0], 32);
    const uint64_t topics_len[4] = {1, 0, 0, 0};
    qev_query_t *query = NULL;
    CHECK(qev_query_alloc(&query, 1, topics_len) == QEV_OK);
    if (query != NULL) {
        CHECK(query->topics[1] == NULL);
        query->from_block = 0;
        query->to_block = UINT64_MAX;
        query->limit = 0;
        query->addresses[0].encoded = address;
        query->topics[0][0].encoded = topic;
        int64_t total = -1;
        CHECK(qev_query(store, query, &total) == QEV_OK);
        CHECK(total == 3);
        CHECK(query->has_addresses && query->has_topics);

        /* Block 3 takes the total over the limit: the scan stops there. */
        query->limit = 1;
        CHECK(qev_query(store, query, &total) == QEV_ERR_LIMIT);
        CHECK(total == 2);

        query->addresses[0].encoded = "0x12";
        CHECK(qev_query(store, query, &total) == QEV_ERR_UNKNOWN);
        CHECK(total == 0);
        qev_query_free(query);
    }
    qev_query_free(NULL);

    const uint64_t none[4] = {0, 0, 0, 0};
    CHECK(qev_query_alloc(&query, UINT64_MAX, none) == QEV_ERR_QUERY_TOO_LARGE);

    qev_free(store);

    /* The counters survive a reopen. */
    store = NULL;
    CHECK(qev_open(dir, 0, &store) == QEV_OK);
    if (store != NULL) {
        CHECK(qev_logs_count(store, &nlogs) == QEV_OK && nlogs == 4);
        qev_free(store);
    }
    remove_store(dir);

    return checks_result();
}
