/*
 * logsvandrel.h: the C interface of liblogsvandrel.
 *
 * liblogsvandrel keeps a compact local index of Ethereum event logs in a data
 * directory and counts the logs of a block range that match a filter on the
 * emitting address and on the four topic positions.  A background fetcher
 * keeps the index in step with a JSON-RPC node.
 *
 * Rules that hold for every function below:
 *  - Handles (qev_t, qev_upstream_t) are opaque and owned by the host between
 *    their creation and their free function.  A handle pointer passed to a
 *    function must be non-null and live unless a function says otherwise.
 *  - Every fallible store function returns a qev_status_t (0 is QEV_OK);
 *    results travel through out-parameters.  The lower-level helpers return 0
 *    on success and a negative value on failure, except vector_init (true on
 *    success) and vector_add (a pointer, or null).
 *  - Failures are also reported as diagnostic lines: "ERR [file:line ->
 *    function]:\t..." and, for progress, "INFO [...]:\t...".  Every failure
 *    of a function below writes one ERR line naming its cause (with the
 *    system's error text where there is one) unless its block says it
 *    writes none; the blocks list the lines.  `file` is the library's source
 *    file inside its source tree (src/store.cpp).  By default
 *    ERR lines go to standard error and INFO lines to standard output;
 *    qev_set_log sends them to a host function or silences them.  The
 *    library never exits or aborts the host.
 *  - A store has a single writer: either the host calls qev_insert (and
 *    qev_rollback), or the fetcher does, never both.  Queries and the counter getters may run on any
 *    number of host threads at any time while the store is open.
 */
#ifndef LOGSVANDREL_H
#define LOGSVANDREL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QEV_API
#elif defined(__GNUC__)
#define QEV_API __attribute__((visibility("default")))
#else
#define QEV_API
#endif

#ifdef __cplusplus
#define QEV_NOEXCEPT noexcept
extern "C" {
#else
#define QEV_NOEXCEPT
#endif

/* ------------------------------------------------------------------------ */
/* Constants                                                                 */

typedef int qev_status_t;
enum {
    QEV_OK = 0,                  /* "ok" */
    QEV_ERR_LIMIT = 1,           /* a count query exceeded its limit */
    QEV_ERR_DATADIR = 2,         /* the data directory cannot be resolved */
    QEV_ERR_UPSTREAM = 3,        /* the node URL is refused */
    QEV_ERR_QUERY_TOO_LARGE = 4, /* a query record over its 4 MiB budget */
    QEV_ERR_NODE = 5,            /* the node's answer is refused */
    QEV_ERR_ALLOC = 6,           /* a memory allocation failed */
    QEV_ERR_IO = 7,              /* a file or manifest operation failed */
    QEV_ERR_CURL = 8,            /* a libcurl call or transfer failed */
    QEV_ERR_UNKNOWN = 9,         /* internal inconsistency, anything else */
    /* Statuses of calls beyond the core interface: misuse and refusal. */
    QEV_ERR_BUSY = 10,      /* the store has another writer (its fetcher, or another process's store) */
    QEV_ERR_REFUSED = 11,   /* the store as it stands refuses the change asked for */
    QEV_ERR_ARGUMENT = 12,  /* an argument of the call is out of its range */
    QEV_ERR_READ_ONLY = 13, /* the store is open for reading only (qev_open_reader) */
    QEV_ERR_NO_TIME = 14    /* a block of the range has no timestamp (qev_query_time_series) */
};

#define QEV_HASH_SEED 1907531730u /* 0x71b29fd2, seed of every fingerprint */
#define QEV_BLOCKS_PER_PAGE 100000
#define QEV_LOGS_PER_PAGE 1000000

/* ------------------------------------------------------------------------ */
/* Plain records (their layouts are part of the interface)                  */

/* Growable array of fixed-size items, embedded in its owner. */
typedef struct vector_t {
    void *data;         /* cap items of item_size bytes; null while cap is 0 */
    uint64_t len;       /* items in use */
    uint64_t cap;       /* items the storage holds */
    uint64_t item_size; /* bytes per item, fixed by vector_init */
} vector_t;

/* A file mapped in whole, shared and read-write, embedded in its owner. */
typedef struct file_t {
    int32_t fd;     /* open descriptor, -1 when none is held */
    int32_t locked; /* 1 once locking the mapping in RAM was attempted */
    uint64_t len;   /* length of the mapping in bytes */
    void *addr;     /* start of the mapping */
} file_t;

/* One log as the store receives it.  Absent topics are 32 zero bytes. */
typedef struct qev_log_t {
    uint64_t block_number;
    uint8_t address[20];
    uint8_t topics[4][32];
} qev_log_t;

/* Block record of a blocks page: 272 bytes. */
typedef struct qev_block_t {
    uint64_t count;     /* logs of the block */
    uint64_t offset;    /* global index of the block's first log */
    uint8_t bloom[256]; /* 2048-bit filter over addresses and topics */
} qev_block_t;

/* A data page: the address page and the topic page of one page number. */
typedef struct qev_page_t {
    uint64_t index; /* page number */
    file_t addresses;
    file_t topics;
} qev_page_t;

/* Filter entries.  The host sets `encoded`; qev_query fills the rest. */
typedef struct qev_query_address_t {
    const char *encoded; /* "0x" and 40 hex digits */
    uint64_t hash;
    uint8_t decoded[20];
} qev_query_address_t; /* 40 bytes */

typedef struct qev_query_topic_t {
    const char *encoded; /* "0x" and 64 hex digits */
    uint64_t hash;
    uint8_t decoded[32];
} qev_query_topic_t; /* 48 bytes */

/* A count query.  The entry lists live inside the same allocation. */
typedef struct qev_query_t {
    qev_query_address_t *addresses; /* always points into the record */
    qev_query_topic_t *topics[4];   /* null for a position without entries */
    uint64_t from_block;            /* first block, inclusive */
    uint64_t to_block;              /* last block, inclusive */
    int64_t limit;                  /* stop once the total exceeds it; <= 0: none */
    uint64_t addresses_len;
    uint64_t topics_len[4];
    bool has_addresses; /* written by qev_query */
    bool has_topics;    /* written by qev_query */
} qev_query_t;          /* 112 bytes on LP64 */

/* What the fetcher is doing, as qev_fetcher_state and qev_upstream_state
 * report it.  Each field is current when it is read; the fields are not
 * read together at one instant, except the four about failures. */
typedef struct qev_fetcher_state_t {
    uint64_t next;             /* first block not yet delivered to the store */
    uint64_t height;           /* highest block to reach, inclusive; 0: none set */
    uint64_t range_size;       /* blocks of each new request, 1 to 129 */
    uint64_t logs_delivered;   /* logs handed over since the store was opened */
    uint64_t blocks_delivered; /* blocks handed over since then, empty ones too */
    uint64_t failures;         /* poll cycles failed in a row; 0 once a cycle succeeds (at
                                  its end, which may come after caught_up) */
    uint64_t failed_cycles;    /* poll cycles failed since the store was opened */
    qev_status_t last_status;  /* status of the last failed cycle; QEV_OK if none */
    int32_t max_in_flight;     /* requests allowed under way at once, 1 to 32 */
    bool caught_up;            /* a height is set and next is past it */
    bool running;              /* the fetcher thread runs */
    /* Message of the last ERR line the last failed cycle wrote, without its
     * line end, NUL-terminated; empty when no failure since the last
     * successful cycle (or when the failed cycle wrote none). */
    char last_failure[256];
} qev_fetcher_state_t;

/* What the store knows of the chain it follows, as qev_chain_state reports
 * it (see qev_check_chain).  Read together at one instant. */
typedef struct qev_chain_state_t {
    uint64_t chain_id;        /* eth_chainId of the store's chain; valid when has_identity */
    uint8_t genesis_hash[32]; /* hash of that chain's block 0 */
    uint64_t hashes;          /* block hashes kept of the newest blocks, up to 256 */
    uint64_t newest;          /* newest block whose hash is kept; valid when hashes > 0 */
    uint64_t rollbacks;       /* reorganisations undone since the store was opened */
    uint64_t last_fork;       /* newest block the last of them kept */
    uint64_t last_depth;      /* blocks the last of them cut */
    bool has_identity;        /* the store records its chain (chain.txt) */
    bool halted;              /* the fetcher stopped until the host gives another URL: the
                                 node serves another chain, or forked below every kept
                                 hash; the reason is qev_fetcher_state's last_failure */
} qev_chain_state_t;

/* A block's timestamp: seconds since 1970-01-01 00:00 UTC, as the block's
 * header gives it (qev_set_timestamps). */
typedef struct qev_block_time_t {
    uint64_t block;
    uint64_t time;
} qev_block_time_t;

/* One bucket of a series over time (qev_query_time_series): 32 bytes. */
typedef struct qev_time_bucket_t {
    int64_t start;        /* its first second (UTC, seconds since 1970); it lasts the series' width */
    uint64_t first_block; /* the first block whose timestamp lies in the bucket */
    uint64_t last_block;  /* the last one; first_block - 1 when the bucket holds no block */
    int64_t count;        /* the logs of its blocks that match */
} qev_time_bucket_t;

typedef struct qev_t qev_t;
typedef struct qev_upstream_t qev_upstream_t;

/* Receives each delivered range's logs on the fetcher thread; the array is
 * lent for the call only.  Any status but QEV_OK fails the poll cycle. */
typedef qev_status_t (*qev_upstream_callback_t)(vector_t *logs, void *data);

/* ------------------------------------------------------------------------ */
/* Status messages                                                           */

/* Message of a status code: constant text, never null, never to be freed.
 * Codes 1 to 14 have their own message; every other value gives "ok".
 * QEV_ERR_BUSY: "refused: the store has another writer";
 * QEV_ERR_REFUSED: "refused: the store cannot make this change";
 * QEV_ERR_ARGUMENT: "refused: an argument is out of its range";
 * QEV_ERR_READ_ONLY: "refused: the store is open for reading only";
 * QEV_ERR_NO_TIME: "refused: a block of the range has no timestamp".
 * Any thread. */
QEV_API const char *qev_strerror(int code) QEV_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Diagnostic lines                                                          */

/* Levels of a diagnostic line, and masks of them for qev_set_log. */
enum {
    QEV_LOG_ERR = 1,  /* a failure, with its cause */
    QEV_LOG_INFO = 2, /* progress of the fetcher */
    QEV_LOG_ALL = 3
};

/* Receives one diagnostic line.  `level` is QEV_LOG_ERR or QEV_LOG_INFO;
 * `line` is the whole line as it would have been written to the stream,
 * NUL-terminated: the prefix "ERR [file:line -> function]:\t" (or "INFO
 * [...]:\t"), the message and its line end.  `file` is the library's source
 * file relative to its source tree (for example src/file.cpp).  The text is
 * lent for the call only.  Runs on the thread that reports: a host thread
 * inside a library call, or a store's fetcher thread. */
typedef void (*qev_log_fn_t)(int level, const char *line, void *data);

/* Chooses where the library's diagnostic lines go, for the whole process
 * (lines also come from code that has no store).  Only lines whose level is
 * in the mask `levels` are formatted and passed on; the others are dropped.
 *  - fn not null: each line goes to fn(level, line, data) and to nowhere
 *    else.  Calls are serialised across the process: fn never runs on two
 *    threads at once, and each call receives one complete line.
 *  - fn null (data is ignored): ERR lines go to standard error and INFO
 *    lines to standard output, each written whole and flushed at once.
 *    qev_set_log(NULL, NULL, QEV_LOG_ALL) is the default the library starts
 *    with; qev_set_log(NULL, NULL, QEV_LOG_ERR) silences INFO lines.
 * Any thread, at any time, also while a fetcher runs.  Once it returns, no
 * thread is still inside the previous fn, so its data may be freed.  fn may
 * call qev_set_log (the change applies from the next line); a line that fn
 * itself causes by calling into the library goes to the standard stream
 * instead of to fn.  fn must not wait for another thread that is writing a
 * line: lines are written one at a time.  Cannot fail; bits of `levels`
 * other than QEV_LOG_ALL are ignored. */
QEV_API void qev_set_log(qev_log_fn_t fn, void *data, int levels) QEV_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Growable array                                                            */

/* Prepares an empty array able to hold `cap` items of `item_size` bytes
 * (zero-filled).  Returns false when the storage cannot be allocated; the
 * array is then empty with no storage.  cap 0 allocates nothing. */
QEV_API bool vector_init(vector_t *vector, uint64_t cap, uint64_t item_size) QEV_NOEXCEPT;
/* Frees the storage.  The array must be prepared again before reuse. */
QEV_API void vector_destroy(vector_t *vector) QEV_NOEXCEPT;
/* Appends an uninitialised item and returns its address, or null when the
 * storage cannot grow (the array is then unchanged).  Growth may move the
 * storage: every earlier item pointer becomes invalid. */
QEV_API void *vector_add(vector_t *vector) QEV_NOEXCEPT;
/* Removes `item` (one of the items in use) by moving the last item there. */
QEV_API void vector_remove(vector_t *vector, void *item) QEV_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Mapped file                                                               */

/* Opens `path` read-write (creating it with mode 0600 and length `len` when
 * absent; extending an existing shorter file to `len`, never shrinking it),
 * reserves disk space for all of its first `len` bytes (holes of a sparse
 * file included) and maps them shared.  A path whose last component is a
 * symbolic link is refused, not followed.  0 on success; -1 after one ERR
 * line, with the record left holding nothing (fd -1, addr null).  Lines:
 * "<path> is a symbolic link: refused"; or "label: " and the system's error
 * text, with the labels "open file_t", "posix_fallocate file_t" (the length
 * cannot be reserved, e.g. a full disk), "mmap file_t". */
QEV_API int file_open(file_t *file, const char *path, uint64_t len) QEV_NOEXCEPT;
/* Locks the mapping in RAM once per record (sets `locked` first).  0 or -1;
 * writes no diagnostic. */
QEV_API int file_lock(file_t *file) QEV_NOEXCEPT;
/* Unlocks the mapping if a lock was ever attempted.  0 or -1; writes no
 * diagnostic (the store reports its own lock and unlock failures). */
QEV_API int file_unlock(file_t *file) QEV_NOEXCEPT;
/* Unmaps and closes; returns the result of closing the descriptor.  Writes
 * no diagnostic. */
QEV_API int file_close(file_t *file) QEV_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Fingerprints, hex and the block bloom filter                             */

/* MurmurHash64A of `len` bytes at `data` (any alignment). */
QEV_API uint64_t murmur64A(const void *data, uint64_t len, uint32_t seed) QEV_NOEXCEPT;
/* Decodes n bytes of "0x"-prefixed hex text (the first two characters are
 * skipped unexamined).  0 on success, non-zero when the text is shorter than
 * 2 + 2n characters (nothing past its NUL is read).  n <= 0 writes nothing. */
QEV_API int hex2bin(uint8_t *out, const char *text, int32_t n) QEV_NOEXCEPT;
/* Sets the three bits of a value (its first six bytes) in a 256-byte filter. */
QEV_API void bloom_add(uint8_t *bloom, const uint8_t *value) QEV_NOEXCEPT;
/* True when all three bits of the value are set. */
QEV_API bool bloom_check(const uint8_t *bloom, const uint8_t *value) QEV_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* The store                                                                 */

/* Opens the store of the existing directory `datadir`, creating toc.txt and
 * the first page files when the directory holds no store yet.  `ram_limit`
 * is the byte budget for keeping the newest blocks pages locked in RAM.
 * The blocks pages and the newest data page are mapped here; every older
 * data page when first read (its files checked then, as below: a count that
 * reads one that cannot be mapped returns QEV_ERR_IO), so that opening
 * costs the same whatever the store's size.
 * On QEV_OK *store holds the new handle.  On any other failure everything
 * acquired is released and *store is set to null, except QEV_ERR_ALLOC for
 * the handle itself, which leaves *store untouched.  Every failure writes
 * one ERR line from qev_open (or the step named), "label: " plus the
 * system's error text where a system call failed:
 *  - QEV_ERR_ALLOC: "malloc qev_t"; "fdopen manifest"; "alloc blocks
 *    pages", "alloc data pages"; "grow blocks pages", "grow data pages" and
 *    "alloc page table" (qev_open_blocks_page, qev_open_data_page); the
 *    fetcher state's "alloc memory for upstream", "alloc header lines",
 *    "alloc request slots", "alloc logs of a request" (qev_upstream_init).
 *  - QEV_ERR_DATADIR: "datadir's realpath" (no such directory, no access);
 *    "flock manifest".
 *  - QEV_ERR_BUSY: "data dir ... is in use by another store": another
 *    store, in this process or another, holds the directory's writer lock
 *    (qev_open_reader opens such a store for counting).
 *  - QEV_ERR_IO, an existing store: "open manifest" (for instance EACCES:
 *    the manifest is opened read-write, so a user without write permission
 *    cannot open the store with it: qev_open_reader counts such a store;
 *    EISDIR), "fseek manifest",
 *    "fdopen manifest", "manifest does not hold two counters", "manifest
 *    counters out of range", "manifest counters B L disagree with the block
 *    records" (the newest block's record does not end at the log counter);
 *    a manifest or page file that is a symbolic link: "PATH is a symbolic
 *    link: refused" (never followed; the data directory's own path may be
 *    one); a page file: "missing page file ...", "page
 *    file ... is shorter than the data it must hold", "page file name too
 *    long in ...", or file_open's line.  A new store: its blocks page 0
 *    (the same page lines), or its first manifest write ("state fflush",
 *    "state ftruncate", from qev_state_write).
 *  - QEV_ERR_UNKNOWN: "manifest path too long in ..."; a new store whose
 *    manifest cannot be created ("create manifest": a read-only directory,
 *    ENOTDIR for a path that is a regular file); a new store's data page 0
 *    (its page line); "curl_easy_init failed" (qev_upstream_init).
 * A successful opening may still write "failed to lock the file with
 * index" (qev_open_blocks_page) when the RAM budget cannot be locked.
 * A successful opening starts the store's indexer thread, which loads or
 * builds the value index in the background; its lines name the file and the
 * cause ("value index file ... ignored: ...", "no value index for page
 * ..."), and queries count without the index meanwhile, with the same
 * results.  A store whose indexer cannot start writes one line and is only
 * scanned. */
QEV_API qev_status_t qev_open(const char *datadir, uint64_t ram_limit, qev_t **store) QEV_NOEXCEPT;
/* Opens the existing store of `datadir` for counting only, beside its
 * writer (a qev_open in another process, which may insert, fetch and roll
 * back meanwhile) or on a copy or a read-only disk.  Nothing in the
 * directory is created, written, truncated, locked or removed: toc.txt,
 * state.qev (the counters the writer publishes for other processes) and the
 * page files are opened O_RDONLY and mapped read-only, so a user who may
 * only read can open it, and any number of readers and the one writer run
 * without waiting on each other.  `ram_limit` is ignored (a reader locks no
 * page).  qev_free closes it.
 *
 * The value index: a reader's counts use the index files the writer makes,
 * read-only (the sealed pages' NN.v.qev and the open page's run files
 * FIRST-END.r.qev, loaded before qev_open_reader returns with the writer's
 * cheap checks, their chunks checked as lookups read them; never built,
 * written or removed), and files the writer makes later (a page sealed
 * since, a file replaced) from a thread of the reader's own, which lists
 * the directory when it changed, without reopening.  A file refused at
 * loading or found damaged gets one ERR line ("value index file ...
 * ignored: ..." or "... damaged (...): its logs are scanned until the
 * writer replaces it") and its logs are scanned.  A rollback of the writer
 * takes back the run files over the logs it cuts: a query that sees the cut
 * first drops every file no longer in the directory under the same inode.
 * The newest logs the files do not cover yet are scanned while the
 * writer's files keep moving (its indexer makes them, so readers spend no
 * cores on the same work); once the files have covered nothing new for 2 s,
 * or while a qev_index_wait runs, they are counted from runs the reader
 * builds in memory on that thread while queries come (over logs published
 * at least 2 s before, or one 50 ms pass before for a wait; the oldest
 * given up past 1,048,576 logs: the memory bound is those runs' segments
 * and one build's temporaries, 29 MB at the peak on chain-shaped logs).
 * qev_index_state and qev_index_wait report this index (threads 1): a
 * sealed page whose file the directory does not offer (not made yet, or
 * refused) is dealt with, its logs scanned, and sets `lagging`; complete
 * once every file offered is in use and the newest logs are in runs (within
 * the bound), so that a wait with no limit ends whatever the writer does.
 * qev_set_index_threads does nothing on a reader.
 *
 * What it counts: each qev_query and qev_query_series (and
 * qev_blocks_count, qev_logs_count) uses the counters the writer published
 * last, one consistent pair, and maps the pages the writer opened since as it needs them; a query that a
 * rollback of the writer overlapped counts again, so its total is that of
 * the store before the cut or after it, never a mix.  Without state.qev (a
 * store no writer of this version has opened) the counters of toc.txt at
 * the opening.  qev_query may then also return QEV_ERR_IO (a page file
 * the counters cover cannot be mapped), QEV_ERR_ALLOC (a page table) or
 * QEV_ERR_BUSY (the writer's publication did not settle, or rollbacks
 * followed each other for 64 tries), total 0 and no line, as for any
 * query.
 *
 * Refused with QEV_ERR_READ_ONLY and the line "WHAT refused: the store is
 * open for reading only": qev_insert ("insert"), qev_rollback
 * ("rollback"), qev_set_upstream ("upstream"), qev_update_height
 * ("height"), qev_set_start ("start"), qev_check_chain ("chain check").
 * qev_fetcher_state reports a fetcher that is not running and has
 * delivered nothing; qev_chain_state what chain.txt and hashes.qev held at
 * the opening.
 *
 * Replicas: a copy of the store made while its writer runs is read the same
 * way, when it was copied in the order scripts/replica.sh keeps (the
 * counters read first, then the pages, made again after a rollback): it
 * holds one state of the writer, which the reader counts.  A reader stays
 * on the files it opened: to count a newer copy switched in later, open
 * again (qev serve --read-only does so by itself).
 *
 * Failures, *store null and one ERR line from qev_open_reader (QEV_ERR_ALLOC
 * "malloc qev_t" leaves *store untouched):
 *  - QEV_ERR_DATADIR: "datadir's realpath"; "no store in DIR (no
 *    toc.txt)"; "manifest path too long in ...".
 *  - QEV_ERR_IO: "open manifest", "read manifest", "manifest does not hold
 *    two counters"; "open state file", "state file ... is not one (too
 *    short|no mark)", "mmap state file", "the state file of DIR does not
 *    settle"; "torn copy in DIR: toc.txt (B L) is ahead of state.qev (B'
 *    L')" (a copy whose manifest is newer than its state file); "torn copy
 *    in DIR: state.qev holds fields of two publications (its check word
 *    does not match)" (a state file copied while the writer published); a
 *    page file the counters cover: "missing page file ...", "page file ...
 *    is shorter than the data it must hold", "open page file", "mmap page
 *    file"; "torn copy in DIR: counters B L disagree with the block records
 *    (its pages are older than its counters)" (counters ahead of the newest
 *    block's record or of the newest log's fingerprint: a copy made in the
 *    wrong order).
 *  - QEV_ERR_ALLOC: "alloc page table", "malloc value index", "malloc chain
 *    guard". */
QEV_API qev_status_t qev_open_reader(const char *datadir, uint64_t ram_limit, qev_t **store) QEV_NOEXCEPT;
/* Stops and joins the fetcher and the indexer, writes the manifest, closes
 * every page and frees the handle.  How long it waits: the fetcher's waits
 * and transfers are cut short, so it waits only for what cannot be cut, an
 * insert under way, a single call to the node under way (about a second at
 * most: libcurl looks at the stop about once a second), and the indexer's
 * current step (the encoding of one column of a build in progress, or the
 * write of one index file).  Must not overlap any other call on the
 * handle.  Reports nothing to the caller: a failed manifest write or close
 * only writes its ERR line ("state fflush", "state ftruncate", "fclose
 * manifest"); the pages are closed regardless. */
QEV_API void qev_free(qev_t *store) QEV_NOEXCEPT;
/* Number of block records: one past the highest block holding logs.  Always
 * QEV_OK; any thread. */
QEV_API qev_status_t qev_blocks_count(qev_t *store, uint64_t *count) QEV_NOEXCEPT;
/* Number of logs indexed.  Always QEV_OK; any thread. */
QEV_API qev_status_t qev_logs_count(qev_t *store, uint64_t *count) QEV_NOEXCEPT;
/* Closes a data page's two files; returns the result of closing the topic
 * file.  Neither frees nor unlinks the record. */
QEV_API int qev_page_destroy(qev_page_t *page) QEV_NOEXCEPT;
/* Appends `len` logs, grouped by block in strictly ascending block order,
 * none older than the store's newest block.  Groups before a failure stay
 * stored, and the manifest is rewritten with them.
 *  - QEV_OK.  The insert builds nothing itself: it wakes the indexer
 *    thread, which indexes the new logs in the background.
 *  - QEV_ERR_BUSY: the store's fetcher runs ("insert refused: the store's
 *    fetcher inserts"); nothing is stored.
 *  - QEV_ERR_UNKNOWN: a group older than the newest block, with
 *    no line (keeping the order is the caller's part); a page file that
 *    cannot be opened, with the page's line (see qev_open); before any page
 *    file is made and nothing stored, a last block whose page files would
 *    not fit on the disk ("blocks up to N need ... free in DIR") or lie
 *    beyond the page tables ("page N is beyond the store's page tables").
 *  - QEV_ERR_ALLOC: "grow blocks pages", "grow data pages", "alloc page
 *    table".
 *  - QEV_ERR_IO, before any other status: the manifest cannot be written
 *    ("state fflush", "state ftruncate"; the text replaces the old one
 *    whole).
 * Single writer: never concurrently with another insert, and not by the
 * host once qev_set_upstream has started the fetcher. */
QEV_API qev_status_t qev_insert(qev_t *store, uint64_t len, const qev_log_t *logs) QEV_NOEXCEPT;
/* Cuts the store back to `block`, for a chain whose newer blocks were
 * replaced: afterwards no block above it remains.  The counters become what
 * they were when the newest block at or below `block` holding logs was the
 * newest (blocks_count one past it, logs_count the end of its logs), but a
 * store whose first log lies past a whole blocks page of holes (one started
 * with qev_set_start, say) keeps blocks_count at least one past the first
 * block of the page of its first log.  The manifest is rewritten.  The
 * records and fingerprints cut stay in the page files until later inserts
 * overwrite them; no page file is removed (the value index's run files
 * over the cut logs are).  The hashes the store keeps of its
 * chain's newest blocks (see qev_check_chain) are cut to `block` first.
 *  - QEV_OK, also when no block lies above `block` (nothing changes).
 *  - QEV_ERR_BUSY, the store unchanged: the store's fetcher runs
 *    ("rollback refused: the store's fetcher inserts").
 *  - QEV_ERR_REFUSED, the store unchanged: the cut would take more than
 *    the newest 256 blocks ("rollback to block N refused: it would cut C
 *    blocks, more than the 256 kept below the newest block M"); it
 *    would reach into a blocks page whose value index is sealed, which
 *    happens 256 blocks past its end ("rollback to block N refused: blocks
 *    page PP is sealed, up to block B"); it would go below the store's first
 *    block ("rollback to block N refused: the store holds no block below
 *    F").
 *  - QEV_ERR_IO: hashes.qev cannot be rewritten (nothing is cut), or the
 *    manifest cannot be rewritten ("state fflush", "state ftruncate"); the
 *    cut stands, and the next insert or qev_free rewrites it.  A process
 *    killed at any moment leaves a manifest of the old or the new counters.
 * Single writer, as qev_insert: never concurrently with an insert, and not
 * by the host once qev_set_upstream has started the fetcher.  Queries may
 * run meanwhile on any thread: each counts either the store before the cut
 * or after it, and the call returns only once the queries that began before
 * it have ended (it never holds a query up). */
QEV_API qev_status_t qev_rollback(qev_t *store, uint64_t block) QEV_NOEXCEPT;

/* Checks the store whole, on demand: the manifest's counters against the
 * block records, the records' offsets and counts, the page files' presence
 * and sizes, and every value index file (NN.v.qev of a sealed page, run
 * files FIRST-END.r.qev): its header, the checksum of every chunk, its whole
 * structure, and that it was built from the store's data (the digest of all
 * the data it covers).  One ERR line per problem, naming the file and what
 * is wrong; *problems is their number.  Reads every page and index file: on
 * the order of a second per blocks page.  Files the value index replaces
 * while the check runs are checked as they were read.  Any thread; queries
 * and inserts may run meanwhile.  It writes and repairs nothing, so it also
 * checks a store opened with qev_open_reader, under one snapshot of the
 * writer's counters (blocks the writer appends meanwhile are no problem);
 * a check that a rollback of the writer overlapped is made again, and its
 * lines are written only for a check no rollback overlapped.
 *  - QEV_OK: the check ran (with or without problems).
 *  - A reader only: QEV_ERR_BUSY after "the writer of DIR rolled the store
 *    back during each of 8 checks"; QEV_ERR_IO or QEV_ERR_BUSY when its
 *    counters or pages cannot be had ("the counters of DIR cannot be had:
 *    ..."); *problems 0. */
QEV_API qev_status_t qev_verify(qev_t *store, uint64_t *problems) QEV_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* The value index                                                           */

/* What the store's value index covers, as of one moment of its indexer.
 * The logs of the store are indexed in a file per sealed blocks page (a page
 * seals 256 blocks past its end), in memory (runs) over the newer logs, or
 * not at all yet; queries scan what is not indexed, with the same results. */
typedef struct qev_index_state_t {
    uint64_t threads;          /* index builds that may run at once */
    uint64_t sealed_pages;     /* blocks pages sealed */
    uint64_t pages_done;       /* of them, those dealt with: a file in use, or none */
    uint64_t pages_with_files; /* sealed pages whose file is in use */
    uint64_t file_logs;        /* logs those files cover */
    uint64_t run_logs;         /* logs the runs cover */
    uint64_t unindexed_logs;   /* logs neither covers: queries scan them */
    uint64_t logs;             /* the store's logs_count when copied */
    uint64_t building;         /* page files being built now */
    int32_t lagging;           /* 1 while more than one sealed page waits for its
                                  file: the runs then hold none of their logs,
                                  which are scanned until the files are made */
    int32_t complete;          /* 1 when every sealed page is dealt with and
                                  every newer log is in runs */
} qev_index_state_t;

/* Sets how many index builds may run at once: page files of several pages in
 * parallel, and the threads of the sort inside one build.  0 restores the
 * default, the hardware threads the process may run on (its CPU affinity,
 * as taskset or a container's cpuset set it; at most 64); larger values are
 * taken as 64.  Builds also stay within a bound on the memory they hold at
 * once, so fewer may run.  Applies from the indexer's next step.  Always
 * QEV_OK; any thread, any time. */
QEV_API qev_status_t qev_set_index_threads(qev_t *store, uint64_t threads) QEV_NOEXCEPT;
/* Copies the index's coverage into *state.  Always QEV_OK; any thread. */
QEV_API qev_status_t qev_index_state(qev_t *store, qev_index_state_t *state) QEV_NOEXCEPT;
/* Waits until the index is complete for the logs and blocks published when
 * called (every page sealed by then has its file, or was given up with an
 * ERR line, and every newer log is in runs), or until `timeout_ms`
 * milliseconds have passed (negative: no limit); then copies the coverage
 * into *state when state is not null.  state->complete tells which: 0 after
 * the timeout, or when the indexer has stopped (it could not start, or ran
 * out of memory: queries scan).  Call it in a loop with a timeout to show
 * progress.  Always QEV_OK; any thread, also while inserts go on (it then
 * waits only for what was published at the call). */
QEV_API qev_status_t qev_index_wait(qev_t *store, int64_t timeout_ms, qev_index_state_t *state) QEV_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Queries                                                                   */

/* Allocates a query record for `addresses_len` address entries and
 * topics_len[k] entries at topic position k, within a 4 MiB budget of
 * 112 + 40 * addresses + 192 * topics bytes.  Nothing is initialised but the
 * list pointers and lengths: the host sets from_block, to_block, limit and
 * every `encoded`.  QEV_ERR_QUERY_TOO_LARGE (no line) or QEV_ERR_ALLOC
 * ("malloc qev_query_t" and the system's text) leave *query untouched.
 * Any thread. */
QEV_API qev_status_t qev_query_alloc(qev_query_t **query, uint64_t addresses_len,
                                     const uint64_t topics_len[4]) QEV_NOEXCEPT;
/* Frees a record; null is accepted. */
QEV_API void qev_query_free(qev_query_t *query) QEV_NOEXCEPT;
/* Counts the logs of blocks from_block..min(to_block, newest) whose address
 * is one of the address entries (if any) and whose topic at each position
 * with entries is one of that position's entries.  *total is set on every
 * call.  QEV_OK; QEV_ERR_LIMIT with a partial total above `limit`;
 * QEV_ERR_UNKNOWN (total 0) when a filter text is too short;
 * QEV_ERR_ARGUMENT (total 0) when addresses_len or a topics_len is above the
 * length the record was allocated with.  A record counted again decodes only
 * the texts that changed since its last count, and a count allocates
 * nothing.  QEV_ERR_IO (total 0) when an older data page it reads cannot be
 * mapped at its first use (missing, short: qev_verify names it).  Writes no
 * line, ever.  Lock-free but for a data page's first mapping; any number of
 * threads at once, each with its own record, also while logs are being
 * inserted. */
QEV_API qev_status_t qev_query(qev_t *store, qev_query_t *query, int64_t *total) QEV_NOEXCEPT;
/* Counts as qev_query does, in buckets of `every` blocks: bucket i holds
 * blocks from_block + i * every .. from_block + (i + 1) * every - 1, the last
 * one cut at min(to_block, newest).  *buckets is set on every call to the
 * buckets of that range (0 when it is empty, or on an empty store); counts[0]
 * to counts[n - 1] are set on every call, those past *buckets to 0.  One
 * pass: the logs of a rare filter are enumerated once and binned, a common
 * value's ranks are taken at each bucket boundary, and the scanned blocks are
 * summed per bucket, so a series costs little more than one count of the
 * whole range.
 * The limit is the count's: it applies to the running total over the whole
 * range, so the buckets add up to the total qev_query gives for the same
 * record, limit or none.  With QEV_ERR_LIMIT the buckets up to the block
 * where the count stopped are counted, the later ones are 0.  (A limit per
 * bucket would let a series do `n` times the work a count may do, and its
 * buckets would no longer add up to the count.)
 * Statuses: QEV_OK; QEV_ERR_LIMIT as above; QEV_ERR_UNKNOWN (counts 0) when
 * a filter text is too short; QEV_ERR_ARGUMENT (counts 0, nothing counted)
 * when `every` is 0 or the range needs more than `n` buckets, *buckets then
 * holding the number it needs (with to_block past the newest block, a store
 * that grows may need more on the next call).  counts may be null when n is
 * 0.  Writes no line.  Lock-free; any thread, as qev_query. */
QEV_API qev_status_t qev_query_series(qev_t *store, qev_query_t *query, uint64_t every, int64_t *counts, uint64_t n,
                                      uint64_t *buckets) QEV_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Time                                                                      */
/*
 * The store keeps a timestamp per block (a file `NN.s.qev` per blocks page,
 * 4 bytes a block), which its fetcher takes from the logs' `blockTimestamp`
 * where the node sends it and from the blocks' headers otherwise: those the
 * chain guard reads near the head, and, for blocks still without one (blocks
 * without logs, a node that does not send `blockTimestamp`, a store made by
 * an earlier version), `eth_getBlockByNumber` headers it asks for in JSON-RPC
 * batches in the background (at most 100 blocks a batch, 10 batches a
 * second, while the fetcher has nothing else to do; for a store that
 * follows a chain, qev_check_chain, as the chain guard).  A host that inserts
 * its own logs gives the timestamps with qev_set_timestamps.  A block cut by
 * a rollback loses its timestamp with it.  Blocks below the store's first
 * log (before qev_set_start's block) get none.
 */

/* Counts as qev_query does, in buckets of `seconds` of the blocks'
 * timestamps: bucket i starts at buckets[0].start + i * seconds and holds
 * the blocks whose timestamps lie in [start, start + seconds).  Buckets are
 * aligned to multiples of `seconds` since 1970-01-01 00:00 UTC (3600: hours,
 * 86400: UTC days), or, for a whole number of weeks, since Monday
 * 1970-01-05 (604800: weeks from Monday).  The first bucket is the one of the
 * range's first block, the last that of min(to_block, newest); buckets
 * between them that hold no block (the chain made none) are given with
 * count 0 and last_block = first_block - 1.  Timestamps never decrease from
 * block to block, so each bucket is a run of blocks.
 * *filled is set on every call to the buckets of the range (0 when it holds
 * no block); buckets[0] to buckets[*filled - 1] are set when it is at most
 * n.  The limit is the count's, over the running total, as in
 * qev_query_series: the buckets add up to qev_query's total over the same
 * blocks, and with QEV_ERR_LIMIT those after the block where the count
 * stopped are 0.
 * Statuses: QEV_OK; QEV_ERR_LIMIT; QEV_ERR_UNKNOWN (a filter text too
 * short); QEV_ERR_ARGUMENT (nothing counted) when `seconds` is 0 or above
 * 2^62, or the range needs more than `n` buckets (*filled then holds how
 * many); QEV_ERR_NO_TIME (nothing counted, *filled 0) when a block of the
 * range has no timestamp: the store does not guess one
 * (qev_timestamps_missing tells which).  buckets may be null when n is 0.
 * Writes no line.  Any thread, as qev_query. */
QEV_API qev_status_t qev_query_time_series(qev_t *store, qev_query_t *query, uint64_t seconds,
                                           qev_time_bucket_t *buckets, uint64_t n, uint64_t *filled) QEV_NOEXCEPT;
/* The timestamp of block `block`: QEV_OK, or QEV_ERR_NO_TIME (no line) when
 * the store holds no such block or knows no timestamp for it.  Any thread. */
QEV_API qev_status_t qev_block_time(qev_t *store, uint64_t block, uint64_t *time) QEV_NOEXCEPT;
/* The blocks of [from, min(to, newest)] without a timestamp: *first and
 * *last the lowest and highest (UINT64_MAX both when there is none) and
 * *missing how many.  Reads a word per block of a page not wholly known.
 * Always QEV_OK; no line; any thread. */
QEV_API qev_status_t qev_timestamps_missing(qev_t *store, uint64_t from, uint64_t to, uint64_t *first, uint64_t *last,
                                            uint64_t *missing) QEV_NOEXCEPT;
/* Gives the store `len` blocks' timestamps, on the store's writer (the
 * host, before its fetcher runs).  A block the store holds gets its
 * timestamp at once; a newer one when qev_insert stores it, in the same
 * opening of the store (blocks it then makes without logs too).  A timestamp
 * is refused, and the others kept, when it is above 2^32 - 2 or lies below
 * a known earlier block's or above a known later block's (timestamps never
 * decrease): QEV_ERR_ARGUMENT and one ERR line for the first one refused,
 * "timestamp T of block B refused: " and why.  QEV_ERR_BUSY when the
 * fetcher runs ("timestamps refused: the store's fetcher inserts"),
 * QEV_ERR_READ_ONLY on a reader ("timestamps refused: ..."). */
QEV_API qev_status_t qev_set_timestamps(qev_t *store, uint64_t len, const qev_block_time_t *times) QEV_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* The fetcher                                                               */

/* Gives the store its node URL.  The first accepted URL starts the fetcher
 * thread; later ones take effect from its next poll cycle.  Statuses and
 * their lines (from qev_upstream_set_url, or as named):
 *  - QEV_OK;
 *  - QEV_ERR_UPSTREAM: "url error: " and libcurl's reason (null or
 *    malformed URL; a scheme other than http or https: "Unsupported URL
 *    scheme");
 *  - QEV_ERR_ALLOC: "alloc url handle", "malloc upstream thread";
 *  - QEV_ERR_UNKNOWN: "pthread_create upstream thread" and the system's
 *    text.
 * One host thread at a time.  The running fetcher writes INFO lines of its
 * progress and one ERR line per failed cycle ("failed perform upstream
 * pool: " and the status message, after the line of the cause). */
QEV_API qev_status_t qev_set_upstream(qev_t *store, const char *url) QEV_NOEXCEPT;
/* Sets the first block the fetcher of a new store fetches, before the first
 * qev_set_upstream: a host that indexes recent history starts at `block`
 * instead of block 0.  The blocks below it then count as holding no logs
 * (queries over them answer 0), and their records take no disk space.
 *  - QEV_OK;
 *  - QEV_ERR_BUSY: the store's fetcher runs ("start refused: the fetcher
 *    runs");
 *  - QEV_ERR_REFUSED: the store holds blocks already ("start refused: the
 *    store holds blocks").
 * One host thread at a time, the one that then calls qev_set_upstream. */
QEV_API qev_status_t qev_set_start(qev_t *store, uint64_t block) QEV_NOEXCEPT;
/* Sets the highest block, inclusive, the fetcher is to reach; 0 makes it
 * wait.  Always QEV_OK; any thread, at any time. */
QEV_API qev_status_t qev_update_height(qev_t *store, uint64_t height) QEV_NOEXCEPT;
/* Sets how many threads read the node's answers.  1: the fetcher thread
 * reads each answer itself as its bytes arrive.  More: that many threads
 * read them, each answer on one thread at a time in the order its bytes
 * came, while the fetcher thread receives the bytes; every check of an
 * answer and every line are the same.  Whatever the setting, one more
 * thread of the fetcher inserts the ranges, one at a time in block order.
 * 0 restores the default: half the hardware threads the process may run on
 * (its CPU affinity), at least 2 and at most 4 (1 where it may run on one).  Larger values
 * than 32 are taken as 32.  Applies from the fetcher's next poll cycle.
 * Always QEV_OK; any thread, at any time (a store open for reading only has
 * no fetcher: nothing changes). */
QEV_API qev_status_t qev_set_parse_threads(qev_t *store, uint64_t threads) QEV_NOEXCEPT;
/* Copies what the store's fetcher is doing into *state: its position, the
 * height, whether it has caught up, the shape of its requests, its run of
 * failed poll cycles with the last one's message, and what it delivered
 * (see qev_fetcher_state_t).  Callable before any URL (the fetcher then
 * does not run and has delivered nothing).  Always QEV_OK.  Any thread, at
 * any time while the store is open, also while the fetcher runs; it never
 * holds the fetcher up for longer than copying the failure text. */
QEV_API qev_status_t qev_fetcher_state(qev_t *store, qev_fetcher_state_t *state) QEV_NOEXCEPT;

/* Keeps the store to one chain and makes its fetcher follow that chain
 * through reorganisations.  Asks the node at `url` (http or https) for its
 * chain id and the hash of its block 0: a store without an identity records
 * them in chain.txt; a store with one refuses a node of another chain.  From
 * then on, and always for a store that has an identity when it is opened,
 * the fetcher
 *  - checks the chain behind every URL it is given before it asks for any
 *    log, and halts on another chain (qev_chain_state's `halted`) until it
 *    is given another URL;
 *  - fetches the newest 256 blocks below the height block by block: it reads
 *    each header, checks its parent hash against the hash it keeps of the
 *    block before (hashes.qev), and asks for the logs of that block by its
 *    hash; while caught up it checks that the newest kept block keeps its
 *    hash;
 *  - on a mismatch walks back the kept hashes to the newest block the node
 *    still has, cuts the store back to it (one INFO line "rollback: depth N,
 *    fork at block F, old hash H, new hash H'") and fetches again from
 *    there; a fork below every kept hash halts it, the store unchanged ("...
 *    reorganisation deeper than the N kept hashes ...").
 * Statuses and lines:
 *  - QEV_OK;
 *  - QEV_ERR_UPSTREAM: "url error: " and libcurl's reason;
 *  - QEV_ERR_NODE: "chain refused: the node serves chain I with block 0 H;
 *    the store holds chain J with block 0 G"; or the node's answer is not a
 *    chain id or a block;
 *  - QEV_ERR_CURL: the request failed (the line names it);
 *  - QEV_ERR_IO: chain.txt cannot be written, or is damaged ("chain refused:
 *    the store's chain.txt cannot be read");
 *  - QEV_ERR_ALLOC.
 * Blocks the host thread for the two requests (bounded like the fetcher's).
 * Any host thread, before or after qev_set_upstream. */
QEV_API qev_status_t qev_check_chain(qev_t *store, const char *url) QEV_NOEXCEPT;
/* Copies what the store knows of its chain into *state (see
 * qev_chain_state_t).  Always QEV_OK.  Any thread, at any time while the
 * store is open; never holds the fetcher up for longer than the copy. */
QEV_API qev_status_t qev_chain_state(qev_t *store, qev_chain_state_t *state) QEV_NOEXCEPT;

/* Lower-level fetcher state, which the store creates and owns itself.
 * `last` is the highest block already delivered (0: start at block 0).
 * QEV_ERR_ALLOC and QEV_ERR_UNKNOWN with the lines listed under qev_open. */
QEV_API qev_status_t qev_upstream_init(qev_upstream_t **upstream, uint64_t last, qev_upstream_callback_t callback,
                                       void *callback_data) QEV_NOEXCEPT;
/* Stops and joins the fetcher thread, then frees everything. */
QEV_API void qev_upstream_free(qev_upstream_t *upstream) QEV_NOEXCEPT;
/* Always QEV_OK. */
QEV_API qev_status_t qev_upstream_set_height(qev_upstream_t *upstream, uint64_t height) QEV_NOEXCEPT;
/* As qev_set_upstream. */
QEV_API qev_status_t qev_upstream_set_url(qev_upstream_t *upstream, const char *url) QEV_NOEXCEPT;
/* Copies the upstream's state into *state (see qev_fetcher_state_t).
 * Always QEV_OK.  Any thread, at any time between qev_upstream_init and
 * qev_upstream_free, also while the fetcher runs: it takes no lock the
 * fetcher holds for longer than copying the failure text. */
QEV_API qev_status_t qev_upstream_state(qev_upstream_t *upstream, qev_fetcher_state_t *state) QEV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LOGSVANDREL_H */
