/*
 * A host that defines functions of its own under the names of the library's
 * exported helpers (file_open, vector_add, hex2bin, ...).  Each of them
 * would break the store if the library called it: it refuses, returns
 * nothing or hashes everything alike, and counts the call.  The library's
 * own calls must bind inside the library, so opening a store, inserting,
 * counting and querying through the shared library work as if the host's
 * functions did not exist, and none of them is ever called.
 *
 * The host's definitions are the process-wide ones (the program exports
 * them, and the check below confirms it), so a library whose internal calls
 * went through the dynamic symbol table would reach them.  Exits 0 when
 * every check holds.
 */
#define _GNU_SOURCE /* RTLD_DEFAULT, mkdtemp */

#include <dlfcn.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "c_host.h"
#include "logsvandrel.h"

/* The host's replacements, in the order of the table below. */
enum { HOST_VECTOR_INIT, HOST_VECTOR_ADD, HOST_FILE_OPEN, HOST_MURMUR, HOST_HEX2BIN, HOST_BLOOM_ADD, HOST_BLOOM_CHECK };
static int host_calls[7];

bool vector_init(vector_t *vector, uint64_t cap, uint64_t item_size) {
    (void)cap;
    (void)item_size;
    host_calls[HOST_VECTOR_INIT]++;
    memset(vector, 0, sizeof *vector);
    return false;
}

void *vector_add(vector_t *vector) {
    (void)vector;
    host_calls[HOST_VECTOR_ADD]++;
    return NULL;
}

int file_open(file_t *file, const char *path, uint64_t len) {
    (void)path;
    (void)len;
    host_calls[HOST_FILE_OPEN]++;
    file->fd = -1;
    file->addr = NULL;
    return -1;
}

uint64_t murmur64A(const void *data, uint64_t len, uint32_t seed) {
    (void)data;
    (void)len;
    (void)seed;
    host_calls[HOST_MURMUR]++;
    return 0;
}

int hex2bin(uint8_t *out, const char *text, int32_t n) {
    (void)out;
    (void)text;
    (void)n;
    host_calls[HOST_HEX2BIN]++;
    return 1;
}

void bloom_add(uint8_t *bloom, const uint8_t *value) {
    (void)bloom;
    (void)value;
    host_calls[HOST_BLOOM_ADD]++;
}

bool bloom_check(const uint8_t *bloom, const uint8_t *value) {
    (void)bloom;
    (void)value;
    host_calls[HOST_BLOOM_CHECK]++;
    return false;
}

/* The name each replacement goes by, and its address in this program (a
 * function pointer kept as such: ISO C has no conversion to void *). */
typedef void (*any_fn)(void);
static const struct {
    const char *name;
    any_fn host;
} replaced[] = {
    [HOST_VECTOR_INIT] = {"vector_init", (any_fn)vector_init},
    [HOST_VECTOR_ADD] = {"vector_add", (any_fn)vector_add},
    [HOST_FILE_OPEN] = {"file_open", (any_fn)file_open},
    [HOST_MURMUR] = {"murmur64A", (any_fn)murmur64A},
    [HOST_HEX2BIN] = {"hex2bin", (any_fn)hex2bin},
    [HOST_BLOOM_ADD] = {"bloom_add", (any_fn)bloom_add},
    [HOST_BLOOM_CHECK] = {"bloom_check", (any_fn)bloom_check},
};
_Static_assert(sizeof replaced / sizeof replaced[0] == sizeof host_calls / sizeof host_calls[0], "one counter each");

/* Counts the logs of `address` with `topic0` over every block. */
static int64_t count(qev_t *store, const uint8_t *address, const uint8_t *topic0) {
    char address_text[43], topic_text[67];
    hex(address_text, address, 20);
    hex(topic_text, topic0, 32);
    const uint64_t topics_len[4] = {1, 0, 0, 0};
    qev_query_t *query = NULL;
    if (qev_query_alloc(&query, 1, topics_len) != QEV_OK) return -1;
    query->from_block = 0;
    query->to_block = UINT64_MAX;
    query->limit = 0;
    query->addresses[0].encoded = address_text;
    query->topics[0][0].encoded = topic_text;
    int64_t total = -1;
    qev_status_t rc = qev_query(store, query, &total);
    qev_query_free(query);
    return rc == QEV_OK ? total : -1;
}

int main(void) {
    /* The host's definitions are the ones a global lookup finds: without
     * binding inside the library, its calls would land here. */
    for (size_t i = 0; i < sizeof replaced / sizeof replaced[0]; i++) {
        void *found = dlsym(RTLD_DEFAULT, replaced[i].name);
        any_fn fn;
        memcpy(&fn, &found, sizeof fn);
        if (fn != replaced[i].host) {
            fprintf(stderr, "%s: the host's definition is not the process-wide one\n", replaced[i].name);
            failures++;
        }
    }

    char dir[4096];
    if (!make_store_dir(dir, sizeof dir, "qevinterpose")) return 1;

    qev_t *store = NULL;
    qev_status_t rc = qev_open(dir, 0, &store);
    CHECK(rc == QEV_OK);
    if (rc == QEV_OK && store != NULL) {
        /* Blocks 2 and 4: three logs of contract 0xaa..., two of them with
         * topic 0x10..., and one of contract 0xbb... with topic 0x11.... */
        qev_log_t logs[4];
        memset(logs, 0, sizeof logs);
        for (int i = 0; i < 4; i++) {
            logs[i].block_number = i < 2 ? 2 : 4;
            memset(logs[i].address, i == 3 ? 0xbb : 0xaa, sizeof logs[i].address);
            memset(logs[i].topics[0], i == 1 || i == 3 ? 0x11 : 0x10, sizeof logs[i].topics[0]);
        }
        CHECK(qev_insert(store, 4, logs) == QEV_OK);

        uint64_t blocks = 0, nlogs = 0;
        CHECK(qev_blocks_count(store, &blocks) == QEV_OK && blocks == 5);
        CHECK(qev_logs_count(store, &nlogs) == QEV_OK && nlogs == 4);
        /* Fingerprints and bloom filters computed by the library's own
         * functions tell the pairs apart. */
        CHECK(count(store, logs[0].address, logs[0].topics[0]) == 2);
        CHECK(count(store, logs[0].address, logs[1].topics[0]) == 1);
        CHECK(count(store, logs[3].address, logs[3].topics[0]) == 1);
        CHECK(count(store, logs[3].address, logs[0].topics[0]) == 0);
        qev_free(store);
    }
    remove_store(dir);

    for (size_t i = 0; i < sizeof replaced / sizeof replaced[0]; i++) {
        if (host_calls[i] != 0) {
            fprintf(stderr, "the library called the host's %s %d times\n", replaced[i].name, host_calls[i]);
            failures++;
        }
    }
    return checks_result();
}
