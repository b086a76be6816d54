/*
 * What the plain C hosts of the suites share: a CHECK that counts the checks
 * that failed and the exit status that follows from them, a new store
 * directory under TMPDIR and its removal, and the "0x" hex text a query's
 * values are given in.  Plain C11 with POSIX: each host is one program.
 */
#ifndef QEV_TESTS_C_HOST_H
#define QEV_TESTS_C_HOST_H

#include <dirent.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failures;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

/* The host's exit status: 0 when every check held. */
static inline int checks_result(void) {
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    return 0;
}

/* A new directory "<TMPDIR or /tmp>/<prefix>.XXXXXX" into dir (of `size`
 * bytes); false, after a line on standard error, when none was made. */
static inline bool make_store_dir(char *dir, size_t size, const char *prefix) {
    const char *tmp = getenv("TMPDIR");
    snprintf(dir, size, "%s/%s.XXXXXX", tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp", prefix);
    if (mkdtemp(dir) == NULL) {
        perror("mkdtemp");
        return false;
    }
    return true;
}

/* Removes a store directory: its files, then itself. */
static inline void remove_store(const char *dir) {
    DIR *d = opendir(dir);
    if (d != NULL) {
        char path[4096 + 256 + 2];
        for (struct dirent *e; (e = readdir(d)) != NULL;) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
            unlink(path);
        }
        closedir(d);
    }
    rmdir(dir);
}

/* "0x" and the lower-case hex digits of n bytes, NUL-terminated (2n + 3
 * characters of room). */
static inline void hex(char *out, const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    out[0] = '0';
    out[1] = 'x';
    for (size_t i = 0; i < n; i++) {
        out[2 + 2 * i] = digits[bytes[i] >> 4];
        out[3 + 2 * i] = digits[bytes[i] & 15];
    }
    out[2 + 2 * n] = '\0';
}

#endif
