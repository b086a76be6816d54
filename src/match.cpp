// The exact test of a filter against fingerprint columns (see match.hpp):
// building each list's form, then the counting loops, from the plain scalar
// ones to the AVX2 kernels of the address column.
#include "match.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#include <utility>
#define QEV_COUNT_AVX2 1
#else
#define QEV_COUNT_AVX2 0
#endif

namespace qev {

namespace {

constexpr uint32_t kMarkLogs = 512;  // logs per pass of the multi-list loop

inline bool hash_any(uint64_t h, const uint64_t *values, uint64_t n) noexcept {
    for (uint64_t i = 0; i < n; i++)
        if (values[i] == h) return true;
    return false;
}

template <HashList::Kind K>
inline uint64_t hit(const HashList &l, uint64_t x) noexcept {
    if constexpr (K == HashList::kOne) {
        return x == l.one;
    } else if constexpr (K == HashList::kTable) {
        return l.table[(x >> l.shift) & l.mask] == x;
    } else if constexpr (K == HashList::kSet) {
        uint64_t i = x & l.mask;
        uint64_t y;
        while ((y = l.table[i]) != x && y != l.empty) i = (i + 1) & l.mask;
        return y == x && x != l.empty;  // the marker itself is no member
    } else {
        return hash_any(x, l.values, l.n);
    }
}

// The smallest table size try_table tries for n values: at least 4n slots,
// and no size far below n^2 / 4 (see there).
inline uint64_t first_table_size(uint64_t n) noexcept {
    uint64_t size = 16;
    while (size < 4 * n || 4 * size < n * n) size *= 2;
    return size;
}

// Looks for a window of the fingerprints that gives every distinct value
// a slot of its own, in tables of 4n slots and up, within the room.
bool try_table(Matcher &mt, HashList &l, const uint64_t *values, uint64_t n) noexcept {
    const uint64_t room = mt.room - mt.used;
    uint64_t *table = mt.slots + mt.used;
    uint64_t taken[kSetSlots / 64];
    // n values fall into distinct slots of a random window with a
    // chance near exp(-n^2 / 2 size): sizes far below n^2 / 4 are not
    // worth trying.
    for (uint32_t bits = 4; (1ull << bits) <= room && (1ull << bits) <= kSetSlots; bits++) {
        const uint64_t size = 1ull << bits;
        const uint64_t mask = size - 1;
        if (size < 4 * n || 4 * size < n * n) continue;
        for (uint32_t shift = 0; shift + bits <= 64; shift++) {
            std::memset(taken, 0, (size + 63) / 64 * 8);
            bool separated = true;
            for (uint64_t k = 0; k < n && separated; k++) {
                const uint64_t h = values[k];
                const uint64_t i = (h >> shift) & mask;
                if (taken[i / 64] >> (i % 64) & 1) separated = table[i] == h;  // the same value twice is no conflict
                taken[i / 64] |= 1ull << (i % 64);
                table[i] = h;
            }
            if (!separated) continue;
            // Each free slot holds a word whose window is the next slot,
            // never equal to a fingerprint that maps here.
            for (uint64_t i = 0; i < size; i++)
                if (!(taken[i / 64] >> (i % 64) & 1)) table[i] = ((i + 1) & mask) << shift;
            mt.used += static_cast<uint32_t>(size);
            l.kind = HashList::kTable;
            l.table = table;
            l.mask = mask;
            l.shift = shift;
            return true;
        }
    }
    return false;
}

bool try_set(Matcher &mt, HashList &l, const uint64_t *values, uint64_t n) noexcept {
    uint64_t size = 16;
    while (size < 2 * n) size *= 2;  // at most half full
    if (size > mt.room - mt.used) return false;
    // A free-slot marker that is no fingerprint of the list.
    uint64_t empty = 0;
    while (hash_any(empty, values, n)) empty++;
    uint64_t *set = mt.slots + mt.used;
    mt.used += static_cast<uint32_t>(size);
    for (uint64_t i = 0; i < size; i++) set[i] = empty;
    const uint64_t mask = size - 1;
    for (uint64_t e = 0; e < n; e++) {
        const uint64_t h = values[e];
        uint64_t i = h & mask;
        while (set[i] != empty && set[i] != h) i = (i + 1) & mask;
        set[i] = h;
    }
    l.kind = HashList::kSet;
    l.table = set;
    l.mask = mask;
    l.empty = empty;
    return true;
}

void add_list(Matcher &mt, uint32_t column, const uint64_t *values, uint64_t n) noexcept {
    HashList &l = mt.lists[mt.nlists++];
    l.column = column;
    l.values = values;
    l.n = static_cast<uint32_t>(n);
    l.table = nullptr;
    l.mask = l.empty = l.one = 0;
    l.shift = 0;
    l.width = 0;
    if (n <= 8) {
        l.width = n == 1 ? 1 : n <= 2 ? 2 : n <= 4 ? 4 : 8;
        for (uint32_t i = 0; i < l.width; i++) l.few[i] = values[i < n ? i : 0];
    }
    // A list whose entries all carry one value is a single value.
    uint64_t e = 1;
    while (e < n && values[e] == values[0]) e++;
    if (e == n) {
        l.kind = HashList::kOne;
        l.one = values[0];
        return;
    }
    if (n <= kSetSlots / 4 && try_table(mt, l, values, n)) return;
    if (try_set(mt, l, values, n)) return;
    l.kind = HashList::kScan;
}

// The fingerprints of a list's column for the logs from slot s of a page:
// every word of the address page, every fourth of the topic page.
inline const uint64_t *column_at(const HashList &l, const uint64_t *apage, const uint64_t *tpage, uint64_t s) noexcept {
    return l.column == 0 ? apage + s : tpage + 4 * s + (l.column - 1);
}

// Logs among n whose fingerprint (every S words from col) passes one list.
// Branch-free for the one-value and table kinds, and unrolled: these run at
// the speed the column streams in.
template <uint32_t S, HashList::Kind K>
uint64_t count_one(const HashList &l, const uint64_t *col, uint64_t n) noexcept {
    uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0, i = 0;
    for (; i + 4 <= n; i += 4) {
        c0 += hit<K>(l, col[(i + 0) * S]);
        c1 += hit<K>(l, col[(i + 1) * S]);
        c2 += hit<K>(l, col[(i + 2) * S]);
        c3 += hit<K>(l, col[(i + 3) * S]);
    }
    for (; i < n; i++) c0 += hit<K>(l, col[i * S]);
    return c0 + c1 + c2 + c3;
}

template <uint32_t S>
uint64_t count_one_any(const HashList &l, const uint64_t *col, uint64_t n) noexcept {
    switch (l.kind) {
    case HashList::kOne: return count_one<S, HashList::kOne>(l, col, n);
    case HashList::kTable: return count_one<S, HashList::kTable>(l, col, n);
    case HashList::kSet: return count_one<S, HashList::kSet>(l, col, n);
    default: return count_one<S, HashList::kScan>(l, col, n);
    }
}

// Logs among n that pass two branch-free lists, in one pass.
template <uint32_t S1, HashList::Kind K1, uint32_t S2, HashList::Kind K2>
uint64_t count_two(const HashList &x, const HashList &y, const uint64_t *a, const uint64_t *b, uint64_t n) noexcept {
    uint64_t c0 = 0, c1 = 0, i = 0;
    for (; i + 2 <= n; i += 2) {
        c0 += hit<K1>(x, a[i * S1]) & hit<K2>(y, b[i * S2]);
        c1 += hit<K1>(x, a[(i + 1) * S1]) & hit<K2>(y, b[(i + 1) * S2]);
    }
    for (; i < n; i++) c0 += hit<K1>(x, a[i * S1]) & hit<K2>(y, b[i * S2]);
    return c0 + c1;
}

template <uint32_t S1, uint32_t S2>
uint64_t count_two_any(const HashList &x, const HashList &y, const uint64_t *a, const uint64_t *b,
                       uint64_t n) noexcept {
    using K = HashList;
    if (x.kind == K::kOne)
        return y.kind == K::kOne ? count_two<S1, K::kOne, S2, K::kOne>(x, y, a, b, n)
                                 : count_two<S1, K::kOne, S2, K::kTable>(x, y, a, b, n);
    return y.kind == K::kOne ? count_two<S1, K::kTable, S2, K::kOne>(x, y, a, b, n)
                             : count_two<S1, K::kTable, S2, K::kTable>(x, y, a, b, n);
}

// ok[i] = (or &=) whether log i passes the list; returns the logs still
// passing.
template <uint32_t S, HashList::Kind K, bool First>
uint32_t mark(const HashList &l, const uint64_t *col, uint32_t n, uint8_t *ok) noexcept {
    uint32_t pass = 0;
    for (uint32_t i = 0; i < n; i++) {
        if constexpr (K == HashList::kOne || K == HashList::kTable) {
            const uint8_t h = static_cast<uint8_t>(hit<K>(l, col[i * S]));
            ok[i] = First ? h : static_cast<uint8_t>(ok[i] & h);
        } else {
            if (!First && !ok[i]) continue;
            ok[i] = static_cast<uint8_t>(hit<K>(l, col[i * S]));
        }
        pass += ok[i];
    }
    return pass;
}

template <uint32_t S, bool First>
uint32_t mark_any(const HashList &l, const uint64_t *col, uint32_t n, uint8_t *ok) noexcept {
    switch (l.kind) {
    case HashList::kOne: return mark<S, HashList::kOne, First>(l, col, n, ok);
    case HashList::kTable: return mark<S, HashList::kTable, First>(l, col, n, ok);
    case HashList::kSet: return mark<S, HashList::kSet, First>(l, col, n, ok);
    default: return mark<S, HashList::kScan, First>(l, col, n, ok);
    }
}

inline bool branch_free(const HashList &l) noexcept { return l.kind == HashList::kOne || l.kind == HashList::kTable; }

#if QEV_COUNT_AVX2
// The address column against up to 8 values, 8 logs per step: on x86-64
// processors with AVX2 (chosen at run time), where the scalar loops spend
// more time comparing than the column takes to stream in.
template <size_t... K>
__attribute__((target("avx2"))) inline __m256i any_avx2(__m256i x, const __m256i *v,
                                                        std::index_sequence<K...>) noexcept {
    return (_mm256_cmpeq_epi64(x, v[K]) | ...);
}

template <uint32_t P>
__attribute__((target("avx2"))) uint64_t count_avx2(const uint64_t *col, uint64_t n, const uint64_t *values) noexcept {
    __m256i v[P];
    for (uint32_t k = 0; k < P; k++) v[k] = _mm256_set1_epi64x(static_cast<long long>(values[k]));
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(col + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(col + i + 4));
        acc0 = _mm256_sub_epi64(acc0, any_avx2(a, v, std::make_index_sequence<P>{}));  // a hit is -1
        acc1 = _mm256_sub_epi64(acc1, any_avx2(b, v, std::make_index_sequence<P>{}));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), _mm256_add_epi64(acc0, acc1));
    uint64_t c = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i < n; i++) {
        uint64_t hit = 0;
        for (uint32_t k = 0; k < P; k++) hit |= col[i] == values[k];
        c += hit;
    }
    return c;
}

// The address column against a direct-mapped table: four lookups per
// gather.
__attribute__((target("avx2"))) uint64_t count_table_avx2(const HashList &l, const uint64_t *col, uint64_t n) noexcept {
    const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(l.mask));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(l.shift));
    const long long *table = reinterpret_cast<const long long *>(l.table);
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(col + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(col + i + 4));
        const __m256i ia = _mm256_and_si256(_mm256_srl_epi64(a, shift), mask);
        const __m256i ib = _mm256_and_si256(_mm256_srl_epi64(b, shift), mask);
        acc0 = _mm256_sub_epi64(acc0, _mm256_cmpeq_epi64(a, _mm256_i64gather_epi64(table, ia, 8)));
        acc1 = _mm256_sub_epi64(acc1, _mm256_cmpeq_epi64(b, _mm256_i64gather_epi64(table, ib, 8)));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), _mm256_add_epi64(acc0, acc1));
    uint64_t c = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i < n; i++) c += hit<HashList::kTable>(l, col[i]);
    return c;
}

// A load and a bit test of what the run-time support library found at
// start-up (its constructor runs before any of the host's code can call in):
// no lock, no system call.
inline bool have_avx2() noexcept { return __builtin_cpu_supports("avx2") != 0; }

uint64_t count_few_avx2(const HashList &l, const uint64_t *col, uint64_t n) noexcept {
    switch (l.width) {
    case 1: return count_avx2<1>(col, n, l.few);
    case 2: return count_avx2<2>(col, n, l.few);
    case 4: return count_avx2<4>(col, n, l.few);
    default: return count_avx2<8>(col, n, l.few);
    }
}
#endif

}  // namespace

bool list_has(const HashList &l, uint64_t fp) noexcept {
    switch (l.kind) {
    case HashList::kOne: return hit<HashList::kOne>(l, fp);
    case HashList::kTable: return hit<HashList::kTable>(l, fp);
    case HashList::kSet: return hit<HashList::kSet>(l, fp);
    default: return hit<HashList::kScan>(l, fp);
    }
}

void Matcher::add(uint32_t column, const uint64_t *values, uint64_t n) noexcept { add_list(*this, column, values, n); }

uint64_t matcher_room(const uint64_t *lens, uint32_t nlists) noexcept {
    uint64_t room = 0;
    for (uint32_t i = 0; i < nlists; i++)
        if (lens[i] >= 2) {
            if (lens[i] > kSetSlots / 4) return kSetSlots;
            room += 2 * first_table_size(lens[i]);
            if (room >= kSetSlots) return kSetSlots;
        }
    return room;
}

uint64_t count_segment(const Matcher &m, const uint64_t *apage, const uint64_t *tpage, uint64_t s,
                       uint64_t n) noexcept {
    const HashList &x = m.lists[0];
    const uint64_t *a = column_at(x, apage, tpage, s);
#if QEV_COUNT_AVX2
    if (m.nlists == 1 && x.column == 0 && x.width > 0 && have_avx2()) return count_few_avx2(x, a, n);
    if (m.nlists == 1 && x.column == 0 && x.kind == HashList::kTable && have_avx2()) return count_table_avx2(x, a, n);
#endif
    if (m.nlists == 1) return x.column == 0 ? count_one_any<1>(x, a, n) : count_one_any<4>(x, a, n);
    if (m.nlists == 2 && branch_free(x) && branch_free(m.lists[1])) {
        const HashList &y = m.lists[1];
        const uint64_t *b = column_at(y, apage, tpage, s);
        return x.column == 0 ? count_two_any<1, 4>(x, y, a, b, n) : count_two_any<4, 4>(x, y, a, b, n);
    }
    uint64_t total = 0;
    uint8_t ok[kMarkLogs];
    for (uint64_t at = 0; at < n; at += kMarkLogs) {
        const uint32_t c = static_cast<uint32_t>(std::min<uint64_t>(kMarkLogs, n - at));
        uint32_t pass = c;
        for (uint32_t li = 0; li < m.nlists && pass > 0; li++) {
            const HashList &l = m.lists[li];
            const uint64_t *col = column_at(l, apage, tpage, s + at);
            if (l.column == 0)
                pass = li == 0 ? mark_any<1, true>(l, col, c, ok) : mark_any<1, false>(l, col, c, ok);
            else
                pass = li == 0 ? mark_any<4, true>(l, col, c, ok) : mark_any<4, false>(l, col, c, ok);
        }
        total += pass;
    }
    return total;
}

}  // namespace qev
