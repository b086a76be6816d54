/* A host program of the installed library: opens a store in a fresh
 * directory, inserts two blocks of logs and counts them back. */
#define _POSIX_C_SOURCE 200809L /* mkdtemp */
#include <logsvandrel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Exits with 0 only if every count matches. Setup failures return at once, while later ones travel
   in rc, so both handles and the directory are still released before the verdict. */
int main(void) {
    char dir[] = "/tmp/logsvandrel-consumer-XXXXXX";
    if (mkdtemp(dir) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    qev_t *store = NULL;
    qev_status_t rc = qev_open(dir, 0, &store);
    if (rc != QEV_OK) {
        fprintf(stderr, "qev_open: %s\n", qev_strerror(rc));
        return 1;
    }
    qev_log_t logs[3];
    memset(logs, 0, sizeof logs);
    /* Two logs share block 4 and the third is in block 9. The store counts blocks from 0 up to the
       highest one, gaps included, so 9 + 1 = 10 blocks are expected for 3 logs. */
    logs[0].block_number = 4;
    logs[1].block_number = 4;
    logs[2].block_number = 9;
    /* Sets the last address byte, which makes this the only log that matches the query's address
       ending in 01. The other two keep the zero address. */
    logs[2].address[19] = 1;
    rc = qev_insert(store, 3, logs);
    uint64_t blocks = 0, count = 0;
    qev_blocks_count(store, &blocks);
    qev_logs_count(store, &count);

    const uint64_t no_topics[4] = {0, 0, 0, 0};
    qev_query_t *query = NULL;
    /* No count can be -1, so a query that never ran cannot pass for a result. */
    int64_t total = -1;
    if (rc == QEV_OK) rc = qev_query_alloc(&query, 1, no_topics);
    if (rc == QEV_OK) {
        query->from_block = 0;
        query->to_block = 100;
        query->limit = 0;
        query->addresses[0].encoded = "0x0000000000000000000000000000000000000001";
        rc = qev_query(store, query, &total);
    }
    qev_query_free(query);
    qev_free(store);

    char cmd[sizeof dir + 16];
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
    if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", dir);

    if (rc != QEV_OK || blocks != 10 || count != 3 || total != 1) {
        fprintf(stderr, "consumer: status %d, blocks %llu, logs %llu, matches %lld\n", rc, (unsigned long long)blocks,
                (unsigned long long)count, (long long)total);
        return 1;
    }
    printf("consumer: blocks %llu, logs %llu, matches %lld\n", (unsigned long long)blocks, (unsigned long long)count,
           (long long)total);
    return 0;
}
