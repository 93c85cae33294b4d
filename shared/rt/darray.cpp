#include "shared/rt/darray.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
struct Header {
    int capacity;  // elements the block can hold
    int count;     // elements stored
    int size;      // bytes per element
    int reserved;
};
static_assert(sizeof(Header) == 16, "the header is four ints in front of the elements");

constexpr int kInitialCapacity = 10;
constexpr size_t kSpareBytes = 8;

Header *headerOf(const void *a) {
    return reinterpret_cast<Header *>(static_cast<char *>(const_cast<void *>(a)) - sizeof(Header));
}
char *elementsOf(Header *h) {
    return reinterpret_cast<char *>(h + 1);
}

// Bytes of one block; 0 when the figure does not fit.
size_t blockBytes(int capacity, int size) {
    size_t elements = static_cast<size_t>(capacity);
    if (size > 0 && elements > (SIZE_MAX - sizeof(Header) - kSpareBytes) / size) return 0;
    return sizeof(Header) + elements * size + kSpareBytes;
}

// The caller's element pointer, read and written through its address; the
// holder may be any T *.
void *loadArray(void *arrayp) {
    void *a;
    memcpy(&a, arrayp, sizeof a);
    return a;
}
void storeArray(void *arrayp, void *a) {
    memcpy(arrayp, &a, sizeof a);
}

// Byte offset of `elem` among the stored elements of `a`, or -1 when it lies
// outside them.
long offsetInside(void *a, const void *elem) {
    if (!a) return -1;
    Header *h = headerOf(a);
    auto start = reinterpret_cast<uintptr_t>(a);
    auto at = reinterpret_cast<uintptr_t>(elem);
    size_t used = static_cast<size_t>(h->count) * h->size;
    return at >= start && at - start < used ? static_cast<long>(at - start) : -1;
}
}  // namespace

void *darray_new(int size) {
    if (size < 0) return nullptr;
    auto *h = static_cast<Header *>(malloc(blockBytes(kInitialCapacity, size)));
    if (!h) return nullptr;
    h->capacity = kInitialCapacity;
    h->count = 0;
    h->size = size;
    h->reserved = 0;
    return elementsOf(h);
}

int darray_count(const void *a) {
    return a ? headerOf(a)->count : 0;
}

int darray_free(void *a) {
    if (a) free(headerOf(a));
    return 0;
}

int darray_grow(void *arrayp) {
    void *a = loadArray(arrayp);
    if (!a) return -1;
    Header *h = headerOf(a);
    if (h->count < h->capacity) return 0;
    if (h->capacity > INT32_MAX / 2) return -1;
    int capacity = h->capacity * 2;
    size_t bytes = blockBytes(capacity, h->size);
    if (bytes == 0) return -1;
    auto *grown = static_cast<Header *>(realloc(h, bytes));
    if (!grown) return -1;
    grown->capacity = capacity;
    storeArray(arrayp, elementsOf(grown));
    return 0;
}

int darray_insert(void *arrayp, const void *elem, int index) {
    // An element of this very array may be inserted again: growth may move the
    // block and the shift moves the elements, so remember where it lies.
    long inside = offsetInside(loadArray(arrayp), elem);
    if (darray_grow(arrayp) != 0) return -1;
    Header *h = headerOf(loadArray(arrayp));
    if (index < 0 || index > h->count) return -1;
    char *base = elementsOf(h);
    size_t size = h->size;
    memmove(base + (index + 1) * size, base + index * size, (h->count - index) * size);
    if (inside >= 0) {
        if (static_cast<size_t>(inside) >= index * size) inside += size;
        memcpy(base + index * size, base + inside, size);
    } else {
        memcpy(base + index * size, elem, size);
    }
    return ++h->count;
}

int darray_insertptr(void *arrayp, const void *p, int index) {
    return darray_insert(arrayp, &p, index);
}

int darray_push(void *arrayp, const void *elem) {
    void *a = loadArray(arrayp);
    return darray_insert(arrayp, elem, a ? headerOf(a)->count : 0);
}

int darray_pushptr(void *arrayp, const void *p) {
    return darray_push(arrayp, &p);
}

int darray_remove(void *a, int index) {
    if (!a) return -1;
    Header *h = headerOf(a);
    if (index < 0 || index >= h->count) return -1;
    char *base = elementsOf(h);
    size_t size = h->size;
    memmove(base + index * size, base + (index + 1) * size, (h->count - index - 1) * size);
    return --h->count;
}
