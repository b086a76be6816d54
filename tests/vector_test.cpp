// The growable array: storage, growth sequence, failure and removal.
#define QEV_TEST_DEFINE_SANITIZER_OPTIONS
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "logsvandrel.h"
#include "malloc_failure.hpp"
#include "records.hpp"

namespace {

// An item size whose first growth asks for 2^63 bytes: no allocator grants it.
constexpr uint64_t kHugeItem = uint64_t{1} << 61;

// A capacity of 0 is a valid start: the call succeeds without allocating, and item_size is still
// recorded so that a later vector_add knows how much to ask for.
TEST(Vector, InitWithZeroCapacityHoldsNoStorage) {
    vector_t v;
    // Garbage beforehand, so that a field vector_init left unset would show as 0xab bytes instead
    // of passing by luck.
    std::memset(&v, 0xab, sizeof v);
    ASSERT_TRUE(vector_init(&v, 0, 16));
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.len, 0u);
    EXPECT_EQ(v.cap, 0u);
    EXPECT_EQ(v.item_size, 16u);
    vector_destroy(&v);
}

TEST(Vector, InitStorageIsZeroFilled) {
    const uint64_t caps[] = {1, 3, 100, 4096};
    for (uint64_t cap : caps) {
        vector_t v;
        std::memset(&v, 0xab, sizeof v);
        ASSERT_TRUE(vector_init(&v, cap, 24)) << cap;
        ASSERT_NE(v.data, nullptr);
        EXPECT_EQ(v.len, 0u);
        EXPECT_EQ(v.cap, cap);
        EXPECT_EQ(v.item_size, 24u);
        const uint8_t *b = static_cast<const uint8_t *>(v.data);
        uint64_t nonzero = 0;
        // Counting the bytes that are not zero gives one failure per capacity rather than one per
        // byte; the largest case scans 4096 * 24 = 98304 bytes.
        for (uint64_t i = 0; i < cap * 24; i++) nonzero += b[i] != 0;
        EXPECT_EQ(nonzero, 0u) << cap;
        vector_destroy(&v);
    }
}

TEST(Vector, FailedInitLeavesAnEmptyArrayWithoutStorage) {
    vector_t v;
    std::memset(&v, 0xab, sizeof v);
    // 4 items of 2^61 bytes make 2^63 bytes. The fields must come out as for an empty array, not
    // as the 0xab garbage, because vector_destroy runs on them below.
    EXPECT_FALSE(vector_init(&v, 4, kHugeItem));
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.len, 0u);
    EXPECT_EQ(v.cap, 0u);
    EXPECT_EQ(v.item_size, kHugeItem);
    vector_destroy(&v);  // nothing to free, must not fault
}

// The last entry of caps is also the number of items the test adds, so a row must list every
// capacity on the way there.
struct GrowthCase {
    uint64_t initial_cap;
    std::vector<uint64_t> caps;  // capacities reached in order
};

// An empty array starts at 4. Below 16 the capacity doubles, so 15 goes to 30; from 16 on it gains
// half of itself, rounded down, so 81 goes to 81 + 40 = 121.
const GrowthCase kGrowth[] = {
    {0, {4, 8, 16, 24, 36, 54, 81, 121, 181, 271}},
    {1, {2, 4, 8, 16, 24, 36}},
    {16, {24, 36, 54, 81}},
    {15, {30, 45}},
    {3, {6, 12, 24}},
};

TEST(Vector, GrowsByDoublingBelowSixteenThenByHalf) {
    for (const GrowthCase &c : kGrowth) {
        vector_t v;
        ASSERT_TRUE(vector_init(&v, c.initial_cap, 8));
        uint64_t cap = c.initial_cap;
        std::vector<uint64_t> seen;
        // Filling the last capacity exactly triggers no further growth: from 15 the array grows at
        // the additions with i = 15 and i = 30 and ends full at 45. One addition more would record
        // a capacity the row does not list.
        const uint64_t adds = c.caps.back();
        for (uint64_t i = 0; i < adds; i++) {
            void *before = v.data;
            uint64_t *item = static_cast<uint64_t *>(vector_add(&v));
            ASSERT_NE(item, nullptr);
            *item = i;
            // i is the number of items held before this addition, so a growth is due just when i
            // equals the old capacity.
            if (v.cap != cap) {
                EXPECT_EQ(i, cap) << "the array grew while it still had room (initial " << c.initial_cap << ")";
                seen.push_back(v.cap);
                cap = v.cap;
            } else {
                EXPECT_EQ(v.data, before) << "storage moved without growth at addition " << i + 1;
            }
        }
        EXPECT_EQ(seen, c.caps) << "initial capacity " << c.initial_cap;
        const uint64_t *items = static_cast<const uint64_t *>(v.data);
        // Each item holds its own index, so an item dropped or shifted by any of the moves is
        // found at its exact place.
        for (uint64_t i = 0; i < adds; i++) ASSERT_EQ(items[i], i) << "item lost in growth";
        vector_destroy(&v);
    }
}

TEST(Vector, AddReturnsTheNewLastItem) {
    const uint64_t sizes[] = {1, 7, 272, 4096};
    for (uint64_t size : sizes) {
        vector_t v;
        ASSERT_TRUE(vector_init(&v, 8, size));
        char *prev = nullptr;
        // Eight additions fit the initial capacity of 8, so the storage stays put and prev can be
        // compared with the next item.
        for (uint64_t i = 0; i < 8; i++) {
            char *item = static_cast<char *>(vector_add(&v));
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(v.len, i + 1);
            EXPECT_EQ(item, static_cast<char *>(v.data) + (v.len - 1) * size);
            if (prev != nullptr) {
                EXPECT_EQ(item - prev, static_cast<ptrdiff_t>(size));
            }
            prev = item;
        }
        vector_destroy(&v);
    }
}

TEST(Vector, AddIntoInitialStorageSeesZeros) {
    vector_t v;
    ASSERT_TRUE(vector_init(&v, 2, sizeof(file_t)));
    // The item is read before anything is written to it, so these values come from the zero fill
    // of vector_init; with a capacity of 2 the addition does not grow the array.
    const file_t *f = static_cast<const file_t *>(vector_add(&v));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->fd, 0);
    EXPECT_EQ(f->locked, 0);
    EXPECT_EQ(f->addr, nullptr);
    vector_destroy(&v);
}

TEST(Vector, FailedGrowthLeavesTheArrayUnchanged) {
    vector_t v;
    // With capacity 0 nothing is allocated, so even this item size is accepted here; the failure
    // comes with the first growth, to 4 items or 2^63 bytes.
    ASSERT_TRUE(vector_init(&v, 0, kHugeItem));
    EXPECT_EQ(vector_add(&v), nullptr);
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.len, 0u);
    EXPECT_EQ(v.cap, 0u);
    EXPECT_EQ(v.item_size, kHugeItem);
    vector_destroy(&v);
}

TEST(Vector, FailedGrowthKeepsExistingItemsUsable) {
    // One item of 2^60 bytes cannot be allocated either, so use a full array
    // of small items and make the next growth impossible by its item size:
    // same storage, same items, and the array keeps working once room is
    // made by a removal.
    vector_t v;
    ASSERT_TRUE(vector_init(&v, 2, 8));
    *static_cast<uint64_t *>(vector_add(&v)) = 11;
    *static_cast<uint64_t *>(vector_add(&v)) = 22;
    void *data = v.data;
    v.item_size = kHugeItem;  // growth now asks for 4 * 2^61 bytes
    EXPECT_EQ(vector_add(&v), nullptr);
    EXPECT_EQ(v.data, data);
    EXPECT_EQ(v.len, 2u);
    EXPECT_EQ(v.cap, 2u);
    // The true size has to be back before the removal and the next addition, which find their
    // items by it.
    v.item_size = 8;
    EXPECT_EQ(static_cast<uint64_t *>(v.data)[0], 11u);
    EXPECT_EQ(static_cast<uint64_t *>(v.data)[1], 22u);
    // Removing the last item lowers len to 1 while cap stays 2, so the next addition needs no
    // growth and must hand out slot 1 of the same storage.
    vector_remove(&v, static_cast<uint64_t *>(v.data) + 1);
    uint64_t *again = static_cast<uint64_t *>(vector_add(&v));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again, static_cast<uint64_t *>(data) + 1);
    vector_destroy(&v);
}

struct RemoveCase {
    std::vector<uint64_t> items;
    size_t remove;
    std::vector<uint64_t> after;
};

// Order is not kept by a removal: taking index 1 out of 1, 2, 3, 4 puts the 4 there and gives 1,
// 4, 3.
const RemoveCase kRemove[] = {
    {{1, 2, 3}, 2, {1, 2}},  // the last item: only len changes
    {{1, 2, 3}, 0, {3, 2}},  // item 0: the last one moves into its place
    {{1, 2, 3, 4}, 1, {1, 4, 3}},
    {{9}, 0, {}},
};

TEST(Vector, RemoveMovesTheLastItemIntoTheGap) {
    for (const RemoveCase &c : kRemove) {
        vector_t v;
        ASSERT_TRUE(vector_init(&v, 0, 8));
        for (uint64_t x : c.items) *static_cast<uint64_t *>(vector_add(&v)) = x;
        // This pointer is used again after the removal, which holds only as long as vector_remove
        // leaves the storage where it is; the first check below covers that.
        uint64_t *items = static_cast<uint64_t *>(v.data);
        uint64_t cap = v.cap;
        vector_remove(&v, items + c.remove);
        EXPECT_EQ(v.data, items) << "removal never reallocates";
        EXPECT_EQ(v.cap, cap);
        // Stops the test on a wrong length, so that the loop below compares only items the array
        // really holds.
        ASSERT_EQ(v.len, c.after.size());
        for (size_t i = 0; i < c.after.size(); i++) EXPECT_EQ(items[i], c.after[i]) << i;
        // The slot read here lies past len but still within cap, so its old value can be looked
        // at.
        if (c.remove == c.items.size() - 1) {
            EXPECT_EQ(items[c.remove], c.items[c.remove]) << "removing the last item copies nothing";
        }
        vector_destroy(&v);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Slot records: past 1 MiB a mapping of their own, returned when released.

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

// Anonymous resident memory of this process in kB, from the kernel's status file; 0 when the file
// cannot be opened or has no such line.
uint64_t rss_anon_kb() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    uint64_t kb = 0;
    // On any other line the label does not match, sscanf does not return 1 and kb stays as it was,
    // so the loop reads on.
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "RssAnon: %" SCNu64, &kb) == 1) break;
    std::fclose(f);
    return kb;
}

}  // namespace
#endif

TEST(Records, KeepEveryItemAcrossTheMoveToAMappingAndGrowingThere) {
    // An odd size, so that no capacity fills a page exactly.
    struct Item {
        uint8_t bytes[156];
    };
    // At 156 bytes an item, 6000 items take 936000 bytes and 7000 take 1092000, on either side of
    // 1 MiB (1048576); 200000 items go on growing well past it.
    for (uint64_t n : {uint64_t{100}, uint64_t{6000}, uint64_t{7000}, uint64_t{200000}}) {
        SCOPED_TRACE(n);
        vector_t v;
        ASSERT_TRUE(vector_init(&v, 16, sizeof(Item)));
        for (uint64_t i = 0; i < n; i++) {
            auto *it = static_cast<Item *>(qev::records_add(&v));
            ASSERT_NE(it, nullptr);
            // The low byte of i fills the whole item, then i itself overwrites the first 8 bytes.
            // Reading both ends back catches an item that was copied short: for i = 300 the tail
            // must hold 44.
            std::memset(it->bytes, static_cast<int>(i & 0xff), sizeof it->bytes);
            std::memcpy(it->bytes, &i, sizeof i);
        }
        ASSERT_EQ(v.len, n);
        ASSERT_GE(v.cap, n);
        // The capacity decides, not the length, since it is the size of the storage that matters.
        if (v.cap * sizeof(Item) > qev::kRecordsMapFrom) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data) % 4096, 0u) << "a mapping of its own";
        }
        const auto *items = static_cast<const Item *>(v.data);
        for (uint64_t i = 0; i < n; i++) {
            uint64_t got = 0;
            // Copied out rather than read through a uint64_t pointer: item 1 starts at byte 156,
            // which is not a multiple of 8.
            std::memcpy(&got, items[i].bytes, sizeof got);
            ASSERT_EQ(got, i);
            ASSERT_EQ(items[i].bytes[155], static_cast<uint8_t>(i & 0xff));
        }
        qev::records_destroy(&v);
        EXPECT_EQ(v.data, nullptr);
        EXPECT_EQ(v.cap, 0u);
    }
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The point of the mapping: released records leave the process at once,
// whatever the heap would keep of them.
TEST(Records, ReleasedRecordsLeaveTheProcess) {
    vector_t v;
    ASSERT_TRUE(vector_init(&v, 16, 156));
    for (int i = 0; i < 400000; i++) std::memset(qev::records_add(&v), 1, 156);  // 62 MB, every page touched
    const uint64_t held = rss_anon_kb();
    qev::records_destroy(&v);
    const uint64_t after = rss_anon_kb();
    // The records take 400000 * 156 bytes, about 60900 kB; asking for a drop of more than 51200 kB
    // leaves room for other memory that changes between the two readings.
    EXPECT_GT(held, after + 50 * 1024) << "held " << held << " kB, after " << after << " kB";
}
#endif
