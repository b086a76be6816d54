/*
 * index_and_count: a small host program of liblogsvandrel.
 *
 * It opens a store in the directory given as its argument (or in a fresh
 * temporary directory, removed again at the end), indexes a few thousand
 * synthetic logs from a handful of contracts and event kinds, some blocks
 * left empty, and prints a few counts.  Each count is checked against the
 * same count taken over the generated logs, so the program exits with 1 if
 * the store ever disagrees.
 *
 * In a directory that already holds a store the new blocks are appended
 * after its newest block, and the counts cover the new blocks only.
 *
 *   index_and_count [DATADIR]
 */
#define _POSIX_C_SOURCE 200809L /* mkdtemp */
#include <dirent.h>
#include <logsvandrel.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { BLOCKS = 1000, ADDRESSES = 4, KINDS = 3, MAX_PER_BLOCK = 7 };

/* A fixed pseudo-random sequence, so that every run indexes the same logs. */
static uint64_t rng_state = 0x2545f4914f6cdd1dULL;
static uint32_t rng(void) {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return (uint32_t)(rng_state >> 32);
}

/* Contract i: 20 bytes derived from i.  Event kind i: 32 bytes from i. */
static void make_address(uint8_t out[20], int i) {
    for (int k = 0; k < 20; k++) out[k] = (uint8_t)(0x11 * (i + 1) + 7 * k);
}
static void make_kind(uint8_t out[32], int i) {
    for (int k = 0; k < 32; k++) out[k] = (uint8_t)(0xa0 + 0x13 * i + 3 * k);
}

/* "0x" and two lower-case hex digits per byte, into out (2 + 2n + 1 chars). */
static void to_hex(char *out, const uint8_t *bytes, int n) {
    static const char digits[] = "0123456789abcdef";
    out[0] = '0';
    out[1] = 'x';
    for (int k = 0; k < n; k++) {
        out[2 + 2 * k] = digits[bytes[k] >> 4];
        out[3 + 2 * k] = digits[bytes[k] & 15];
    }
    out[2 + 2 * n] = '\0';
}

/* Removes a directory the program made, with the page files in it. */
static void remove_dir(const char *path) {
    DIR *dir = opendir(path);
    if (dir != NULL) {
        struct dirent *e;
        char name[4096];
        while ((e = readdir(dir)) != NULL) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            snprintf(name, sizeof name, "%s/%s", path, e->d_name);
            unlink(name);
        }
        closedir(dir);
    }
    rmdir(path);
}

/* One count: runs the query, prints it beside the expected value. */
static int check(qev_t *store, qev_query_t *query, const char *what, int64_t expected) {
    int64_t total = 0;
    qev_status_t rc = qev_query(store, query, &total);
    if (rc != QEV_OK) {
        fprintf(stderr, "%-34s query failed: %s\n", what, qev_strerror(rc));
        return 1;
    }
    printf("%-34s %8lld%s\n", what, (long long)total, total == expected ? "" : "  MISMATCH");
    if (total != expected) {
        fprintf(stderr, "%s: the store counted %lld, the generated logs hold %lld\n", what, (long long)total,
                (long long)expected);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    char tmpdir[] = "/tmp/logsvandrel-example-XXXXXX";
    const char *datadir = argc > 1 ? argv[1] : NULL;
    if (datadir == NULL) {
        if (mkdtemp(tmpdir) == NULL) {
            perror("mkdtemp");
            return 1;
        }
        datadir = tmpdir;
    }

    qev_t *store = NULL;
    qev_status_t rc = qev_open(datadir, 0, &store);
    if (rc != QEV_OK) {
        fprintf(stderr, "cannot open a store in %s: %s\n", datadir, qev_strerror(rc));
        if (datadir == tmpdir) remove_dir(tmpdir);
        return 1;
    }
    uint64_t first = 0;
    qev_blocks_count(store, &first);

    /* The logs: per block 0 to MAX_PER_BLOCK - 1 of them, so about one block
     * in seven is empty; contract 0 emits half of all logs and event kind 0
     * is the most common one. */
    qev_log_t *logs = calloc((size_t)BLOCKS * MAX_PER_BLOCK, sizeof *logs);
    if (logs == NULL) {
        fprintf(stderr, "out of memory\n");
        qev_free(store);
        return 1;
    }
    uint8_t addresses[ADDRESSES][20], kinds[KINDS][32];
    for (int i = 0; i < ADDRESSES; i++) make_address(addresses[i], i);
    for (int i = 0; i < KINDS; i++) make_kind(kinds[i], i);

    const uint64_t range_from = first + 200, range_to = first + 499;
    int64_t all = 0, of_address = 0, of_address_kind = 0, in_range = 0;
    uint64_t n = 0;
    for (uint64_t b = first; b < first + BLOCKS; b++) {
        int per_block = (int)(rng() % MAX_PER_BLOCK);
        for (int j = 0; j < per_block; j++) {
            qev_log_t *log = &logs[n++];
            int a = rng() % 2 == 0 ? 0 : 1 + (int)(rng() % (ADDRESSES - 1));
            int k = rng() % 3 != 0 ? 0 : 1 + (int)(rng() % (KINDS - 1));
            log->block_number = b;
            memcpy(log->address, addresses[a], 20);
            memcpy(log->topics[0], kinds[k], 32);
            log->topics[1][31] = (uint8_t)(rng() % 16); /* an indexed argument; topics 2, 3 absent */
            all++;
            if (a == 0) of_address++;
            if (a == 0 && k == 0) of_address_kind++;
            if (b >= range_from && b <= range_to) in_range++;
        }
    }
    /* Two inserts, to show that a store grows across calls. */
    uint64_t half = n / 2;
    while (half > 0 && half < n && logs[half].block_number == logs[half - 1].block_number) half++;
    rc = qev_insert(store, half, logs);
    if (rc == QEV_OK) rc = qev_insert(store, n - half, logs + half);
    free(logs);
    if (rc != QEV_OK) {
        fprintf(stderr, "qev_insert: %s\n", qev_strerror(rc));
        qev_free(store);
        if (datadir == tmpdir) remove_dir(tmpdir);
        return 1;
    }

    uint64_t blocks = 0, count = 0;
    qev_blocks_count(store, &blocks);
    qev_logs_count(store, &count);
    printf("store %s: %llu blocks, %llu logs\n", datadir, (unsigned long long)blocks, (unsigned long long)count);

    char address_hex[2 + 40 + 1], kind_hex[2 + 64 + 1];
    to_hex(address_hex, addresses[0], 20);
    to_hex(kind_hex, kinds[0], 32);

    int failed = 0;
    const uint64_t no_topics[4] = {0, 0, 0, 0};
    const uint64_t topic0[4] = {1, 0, 0, 0};
    qev_query_t *query = NULL;

    rc = qev_query_alloc(&query, 0, no_topics);
    if (rc == QEV_OK) {
        query->from_block = first;
        query->to_block = UINT64_MAX; /* up to the newest block */
        query->limit = 0;
        failed |= check(store, query, "all logs", all);
        query->from_block = range_from;
        query->to_block = range_to;
        char what[64];
        snprintf(what, sizeof what, "blocks %llu to %llu", (unsigned long long)range_from,
                 (unsigned long long)range_to);
        failed |= check(store, query, what, in_range);
        qev_query_free(query);
    }
    if (rc == QEV_OK) rc = qev_query_alloc(&query, 1, no_topics);
    if (rc == QEV_OK) {
        query->from_block = first;
        query->to_block = UINT64_MAX;
        query->limit = 0;
        query->addresses[0].encoded = address_hex;
        failed |= check(store, query, "contract 0", of_address);
        qev_query_free(query);
    }
    if (rc == QEV_OK) rc = qev_query_alloc(&query, 1, topic0);
    if (rc == QEV_OK) {
        query->from_block = first;
        query->to_block = UINT64_MAX;
        query->limit = 0;
        query->addresses[0].encoded = address_hex;
        query->topics[0][0].encoded = kind_hex;
        failed |= check(store, query, "contract 0, event kind 0", of_address_kind);
        qev_query_free(query);
    }
    if (rc != QEV_OK) {
        fprintf(stderr, "qev_query_alloc: %s\n", qev_strerror(rc));
        failed = 1;
    }

    qev_free(store);
    if (datadir == tmpdir) remove_dir(tmpdir);
    return failed;
}
