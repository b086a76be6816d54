// Slot records: the heap for small ones, a mapping of their own past
// kRecordsMapFrom bytes.  Which one a vector uses follows from its
// capacity alone, so nothing else is kept.
#include "records.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace qev {
namespace {

bool mapped(uint64_t cap, uint64_t item_size) noexcept { return cap * item_size > kRecordsMapFrom; }

// Page-rounded length of a mapping of `cap` items.
size_t map_len(uint64_t cap, uint64_t item_size) noexcept {
    const uint64_t page = 4096;
    return static_cast<size_t>((cap * item_size + page - 1) / page * page);
}

void *new_map(size_t len) noexcept {
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

void *records_add(vector_t *v) noexcept {
    if (v->len < v->cap) return vector_add(v);
    const uint64_t cap = v->cap == 0 ? 4 : v->cap < 16 ? 2 * v->cap : v->cap + v->cap / 2;
    if (!mapped(cap, v->item_size)) return vector_add(v);
    const size_t len = map_len(cap, v->item_size);
    void *data = nullptr;
    if (!mapped(v->cap, v->item_size)) {
        // From the heap to a mapping of its own.
        data = new_map(len);
        if (data == nullptr) return nullptr;
        if (v->len > 0) std::memcpy(data, v->data, v->len * v->item_size);
        std::free(v->data);
    } else {
        const size_t old_len = map_len(v->cap, v->item_size);
#ifdef __linux__
        data = mremap(v->data, old_len, len, MREMAP_MAYMOVE);
        if (data == MAP_FAILED) return nullptr;
#else
        data = new_map(len);
        if (data == nullptr) return nullptr;
        std::memcpy(data, v->data, v->len * v->item_size);
        munmap(v->data, old_len);
#endif
    }
    v->data = data;
    v->cap = len / v->item_size;
    return vector_add(v);  // within the capacity now
}

void records_destroy(vector_t *v) noexcept {
    if (v->data != nullptr && mapped(v->cap, v->item_size)) {
        munmap(v->data, map_len(v->cap, v->item_size));
    } else {
        std::free(v->data);
    }
    v->data = nullptr;
    v->cap = v->len = 0;
}

}  // namespace qev
