// Query records: their allocation within the budget, and the filter a count
// prepares from one (see query_record.hpp).
#include "query_record.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common.hpp"
#include "err.hpp"

namespace qev {

namespace {

constexpr uint64_t kQueryBudget = 4194304;
static_assert(sizeof(qev_query_t) == 112, "query record layout");
static_assert(sizeof(qev_query_address_t) == 40 && sizeof(qev_query_topic_t) == 48, "entry layout");

// Bytes of a list's value, and of the text that decoding reads (the "0x"
// and two digits a byte).
constexpr uint32_t width_of(uint32_t list) noexcept { return list == 0 ? 20 : 32; }
constexpr uint64_t text_of(uint32_t list) noexcept { return 2 + 2 * uint64_t{width_of(list)}; }

constexpr uint64_t round8(uint64_t n) noexcept { return (n + 7) & ~uint64_t{7}; }

// The part of the block in front of the record: the lists' sizes at
// allocation, where their prepared values are, and the filter built from
// them.
struct Kept {
    uint64_t cap[5] = {};  // entries allocated per list: addresses, topic positions 0 to 3
    // Per list, cap entries each.
    uint64_t *hash[5] = {};
    uint64_t *distinct[5] = {};
    uint8_t *value[5] = {};
    char *text[5] = {};         // what each value was decoded from (text_of bytes, no terminator)
    uint8_t *ok[5] = {};        // 1 when the entry's text and value are those of its last count
    uint64_t *slots = nullptr;  // the matcher's tables
    uint32_t room = 0;
    bool built = false;          // the filter is that of the values and built_len
    uint64_t built_len[5] = {};  // each list's length when it was built
    PreparedFilter filter;
};

constexpr uint64_t kKeptBytes = (sizeof(Kept) + 15) & ~uint64_t{15};
static_assert(kKeptBytes % alignof(qev_query_t) == 0, "the record follows the kept part aligned");

Kept &kept_of(qev_query_t *q) noexcept {
    return *std::launder(reinterpret_cast<Kept *>(reinterpret_cast<char *>(q) - kKeptBytes));
}

// Bytes of the prepared values of a list of n entries.
uint64_t list_bytes(uint32_t list, uint64_t n) noexcept {
    return 16 * n + round8(width_of(list) * n) + round8(text_of(list) * n) + round8(n);
}

// Points the kept part's arrays into the storage at `at`; returns its end.
char *lay_out(Kept &k, char *at) noexcept {
    for (uint32_t c = 0; c < 5; c++) {
        const uint64_t n = k.cap[c];
        k.hash[c] = reinterpret_cast<uint64_t *>(at);
        at += 8 * n;
        k.distinct[c] = reinterpret_cast<uint64_t *>(at);
        at += 8 * n;
        k.value[c] = reinterpret_cast<uint8_t *>(at);
        at += round8(width_of(c) * n);
        k.text[c] = at;
        at += round8(text_of(c) * n);
        k.ok[c] = reinterpret_cast<uint8_t *>(at);
        std::memset(k.ok[c], 0, n);
        at += round8(n);
    }
    k.slots = reinterpret_cast<uint64_t *>(at);
    return at + 8 * uint64_t{k.room};
}

// Whether the first `len` characters of `text` are `kept` (which holds no
// terminator): compared up to the first difference, so never past the end
// of a shorter text.
inline bool same_text(const char *text, const char *kept, uint64_t len) noexcept {
    return std::strncmp(text, kept, len) == 0;
}

inline uint64_t fingerprint(uint32_t width, const uint8_t *v) noexcept {
    return width == 20 ? fingerprint20(v) : fingerprint32(v);
}

// Brings list c's prepared values up to its n entries' texts and writes each
// entry's decoded and hash.  False when a text is too short (that entry and
// the later ones are left alone).  *changed is set when a value changed.
template <class Entry>
bool refresh(Kept &k, uint32_t c, Entry *entries, uint64_t n, bool *changed) noexcept {
    const uint32_t width = width_of(c);
    const uint64_t len = text_of(c);
    for (uint64_t i = 0; i < n; i++) {
        Entry &e = entries[i];
        uint8_t *value = k.value[c] + i * width;
        char *text = k.text[c] + i * len;
        if (!k.ok[c][i] || !same_text(e.encoded, text, len)) {
            k.ok[c][i] = 0;
            if (hex2bin(value, e.encoded, static_cast<int32_t>(width)) != 0) {
                k.built = false;
                return false;
            }
            // hex2bin saw no terminator among these characters.
            std::memcpy(text, e.encoded, len);
            k.hash[c][i] = fingerprint(width, value);
            k.ok[c][i] = 1;
            *changed = true;
        }
        std::memcpy(e.decoded, value, width);
        e.hash = k.hash[c][i];
    }
    return true;
}

// Builds the filter from the prepared values of the lists' current lengths.
void build(Kept &k, const uint64_t len[5]) noexcept {
    PreparedFilter &f = k.filter;
    f.nlists = 0;
    f.matcher.reset(k.slots, k.room);
    for (uint32_t c = 0; c < 5; c++) {
        k.built_len[c] = len[c];
        if (len[c] == 0) continue;
        PreparedList &l = f.list[f.nlists++];
        l.column = c;
        l.width = width_of(c);
        l.n = len[c];
        l.values = k.value[c];
        uint64_t *d = k.distinct[c];
        std::copy(k.hash[c], k.hash[c] + len[c], d);
        std::sort(d, d + len[c]);
        l.distinct = d;
        l.ndistinct = static_cast<uint64_t>(std::unique(d, d + len[c]) - d);
        f.matcher.add(c, d, l.ndistinct);
    }
    k.built = true;
}

}  // namespace

qev_status_t prepare_filter(qev_query_t *q, const PreparedFilter **out) noexcept {
    Kept &k = kept_of(q);
    const uint64_t len[5] = {q->addresses_len, q->topics_len[0], q->topics_len[1], q->topics_len[2], q->topics_len[3]};
    for (uint32_t c = 0; c < 5; c++)
        if (len[c] > k.cap[c]) return QEV_ERR_ARGUMENT;
    bool changed = !k.built;
    q->has_addresses = len[0] > 0;
    q->has_topics = false;
    if (!refresh(k, 0, q->addresses, len[0], &changed)) return QEV_ERR_UNKNOWN;
    for (uint32_t c = 1; c < 5; c++) {
        if (len[c] == 0) continue;
        q->has_topics = true;
        if (!refresh(k, c, q->topics[c - 1], len[c], &changed)) return QEV_ERR_UNKNOWN;
    }
    for (uint32_t c = 0; c < 5; c++) changed |= len[c] != k.built_len[c];
    if (changed) build(k, len);
    *out = &k.filter;
    return QEV_OK;
}

}  // namespace qev

extern "C" QEV_API qev_status_t qev_query_alloc(qev_query_t **query, uint64_t addresses_len,
                                                const uint64_t topics_len[4]) noexcept {
    using qev::kQueryBudget;
    // Every term is bounded before it is added, so nothing wraps around.
    uint64_t size = sizeof(qev_query_t);
    if (addresses_len > kQueryBudget / 40) return QEV_ERR_QUERY_TOO_LARGE;
    size += 40 * addresses_len;
    for (int k = 0; k < 4; k++) {
        if (topics_len[k] > kQueryBudget / 192) return QEV_ERR_QUERY_TOO_LARGE;
        size += 192 * topics_len[k];
        if (size > kQueryBudget) return QEV_ERR_QUERY_TOO_LARGE;
    }
    if (size > kQueryBudget) return QEV_ERR_QUERY_TOO_LARGE;
    // The budget is that of the record the host sees; the prepared part
    // comes on top (about twice the entries' bytes, and the matcher's room).
    const uint64_t cap[5] = {addresses_len, topics_len[0], topics_len[1], topics_len[2], topics_len[3]};
    uint64_t prepared = 0;
    for (uint32_t c = 0; c < 5; c++) prepared += qev::list_bytes(c, cap[c]);
    const uint64_t room = qev::matcher_room(cap, 5);
    prepared += 8 * room;
    char *block = static_cast<char *>(std::malloc(qev::kKeptBytes + qev::round8(size) + prepared));
    if (block == nullptr) {
        QEV_PERROR("malloc qev_query_t");
        return QEV_ERR_ALLOC;
    }
    qev::Kept *k = new (block) qev::Kept;
    for (uint32_t c = 0; c < 5; c++) k->cap[c] = cap[c];
    k->room = static_cast<uint32_t>(room);
    qev_query_t *q = reinterpret_cast<qev_query_t *>(block + qev::kKeptBytes);
    qev::lay_out(*k, block + qev::kKeptBytes + qev::round8(size));
    *query = q;
    char *at = reinterpret_cast<char *>(q) + sizeof(qev_query_t);
    q->addresses = reinterpret_cast<qev_query_address_t *>(at);
    at += 40 * addresses_len;
    for (int c = 0; c < 4; c++) {
        q->topics[c] = topics_len[c] == 0 ? nullptr : reinterpret_cast<qev_query_topic_t *>(at);
        at += 192 * topics_len[c];
    }
    q->addresses_len = addresses_len;
    for (int c = 0; c < 4; c++) q->topics_len[c] = topics_len[c];
    return QEV_OK;
}

extern "C" QEV_API void qev_query_free(qev_query_t *query) noexcept {
    if (query == nullptr) return;
    qev::Kept *k = &qev::kept_of(query);
    k->~Kept();
    std::free(k);
}
