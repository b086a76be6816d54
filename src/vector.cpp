// The growable array of fixed-size items.
//
// The record is embedded in its owner; these functions only manage its
// storage.  Growth doubles up to a capacity of 16 and adds half from there,
// so n additions cost O(log n) reallocations; removal moves one item.
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "logsvandrel.h"

extern "C" QEV_API bool vector_init(vector_t *vector, uint64_t cap, uint64_t item_size) noexcept {
    assert(vector != nullptr);
    vector->len = 0;
    vector->item_size = item_size;
    vector->data = nullptr;
    vector->cap = 0;
    if (cap == 0) return true;
    void *data = std::calloc(cap, item_size);
    if (data == nullptr) return false;
    vector->data = data;
    vector->cap = cap;
    return true;
}

extern "C" QEV_API void vector_destroy(vector_t *vector) noexcept {
    assert(vector != nullptr);
    std::free(vector->data);
}

extern "C" QEV_API void *vector_add(vector_t *vector) noexcept {
    assert(vector != nullptr);
    if (vector->len >= vector->cap) {
        uint64_t cap = vector->cap == 0 ? 4 : vector->cap < 16 ? 2 * vector->cap : vector->cap + vector->cap / 2;
        void *data = std::realloc(vector->data, cap * vector->item_size);
        if (data == nullptr) return nullptr;
        vector->data = data;
        vector->cap = cap;
    }
    void *item = static_cast<char *>(vector->data) + vector->len * vector->item_size;
    vector->len++;
    return item;
}

extern "C" QEV_API void vector_remove(vector_t *vector, void *item) noexcept {
    assert(vector != nullptr && vector->len > 0);
    void *last = static_cast<char *>(vector->data) + (vector->len - 1) * vector->item_size;
    if (item != last) std::memcpy(item, last, vector->item_size);
    vector->len--;
}
