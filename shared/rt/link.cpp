/*
 * Keeps queues of data pointers in records from one shared cell pool; a head and a data cell have
 * the same layout, the head counting cells and pointing at the first through next and at the tail
 * through ptr. Cells come from takeCell and go back through returnCell, both under the pool's
 * library lock when locking is on, while a queue's own links change unlocked. Every removal of a
 * data cell goes through unlinkCell, which keeps the count and the tail right.
 */
#include "shared/rt/link.h"

#include <cstdlib>

#include "shared/rt/runtime.h"
#include "shared/rt/zor_assert.h"

namespace {
// The cell pool: records go back to the free list and are never returned to
// the system, so the daemon's main loop does not call the allocator per cell.
constexpr int kPoolBatch = 1024;

pthread_mutex_t poolMutex;
int poolMutexReady = 0;
link_t *freeCells = nullptr;
int freeCount = 0;

void dropFreeCells() {
    while (freeCells) {
        link_t *next = freeCells->next;
        free(freeCells);
        freeCells = next;
    }
    freeCount = 0;
}

link_t *takeCell() {
    ZorLibraryLock lock(&poolMutexReady, &poolMutex);
    // An empty pool is refilled with 1024 zeroed cells at once; if calloc fails partway, all free
    // cells, the new ones included, go back to the system and null is returned.
    if (freeCount == 0) {
        for (int i = 0; i < kPoolBatch; i++) {
            auto *cell = static_cast<link_t *>(calloc(1, sizeof(link_t)));
            if (!cell) {
                dropFreeCells();
                return nullptr;
            }
            cell->next = freeCells;
            freeCells = cell;
            freeCount++;
        }
    }
    link_t *cell = freeCells;
    freeCells = cell->next;
    // Pooled cells keep their old fields, so each is cleared here; a new head thus starts with num
    // 0 and no first or tail cell.
    cell->num = 0;
    cell->ptr = nullptr;
    cell->next = nullptr;
    freeCount--;
    return cell;
}

void returnCell(link_t *cell) {
    ZorLibraryLock lock(&poolMutexReady, &poolMutex);
    cell->next = freeCells;
    freeCells = cell;
    freeCount++;
}

link_t *tailOf(link_t *q) {
    return static_cast<link_t *>(q->ptr);
}

// Unlinks `cell`, whose predecessor is `prev` (null for the first cell).
void *unlinkCell(link_t *q, link_t *prev, link_t *cell) {
    if (prev)
        prev->next = cell->next;
    else
        q->next = cell->next;
    // Removing the tail makes its predecessor the tail; for the only cell prev is null, leaving
    // both the tail and the first cell null.
    if (tailOf(q) == cell) q->ptr = prev;
    q->num--;
    void *data = cell->ptr;
    returnCell(cell);
    return data;
}
}  // namespace

link_t *initLink() {
    return takeCell();
}

int pushLink_(link_t *q, void *data) {
    if (!q) return -1;
    link_t *cell = takeCell();
    if (!cell) return -1;
    cell->ptr = data;
    cell->next = q->next;
    q->next = cell;
    if (!q->ptr) q->ptr = cell;
    q->num++;
    return 0;
}

int pushLink(link_t *q, void *data) {
    return pushLink_(q, data);
}

int enqueueLink(link_t *q, void *data) {
    if (!q) return -1;
    link_t *cell = takeCell();
    if (!cell) return -1;
    cell->ptr = data;
    if (link_t *tail = tailOf(q)) {
        ZOR_ASSERT(tail->next == nullptr);
        tail->next = cell;
    } else {
        q->next = cell;
    }
    q->ptr = cell;
    q->num++;
    return 0;
}

void *popLink(link_t *q) {
    if (!q || !q->next) return nullptr;
    return unlinkCell(q, nullptr, q->next);
}

void *popLinkTail(link_t *q) {
    if (!q || !q->next) return nullptr;
    link_t *prev = nullptr;
    link_t *cell = q->next;
    // Without back links, the tail's predecessor is found by walking from the front.
    while (cell->next) {
        prev = cell;
        cell = cell->next;
    }
    return unlinkCell(q, prev, cell);
}

int insertLinkSorted(link_t *q, void *data, void *arg, link_cmp_fn cmp) {
    if (!q) return -1;
    link_t *cell = takeCell();
    if (!cell) return -1;
    cell->ptr = data;
    link_t *prev = nullptr;
    link_t *cur = q->next;
    // Equal data go in front of their equals: with cmp returning data minus other, inserting 3
    // into 1, 3 gives 1, 3(new), 3.
    while (cur && cmp(data, cur->ptr, arg) > 0) {
        prev = cur;
        cur = cur->next;
    }
    cell->next = cur;
    if (prev)
        prev->next = cell;
    else
        q->next = cell;
    if (!cur) q->ptr = cell;
    q->num++;
    return 0;
}

void *peekLink(link_t *q) {
    return q && q->next ? q->next->ptr : nullptr;
}

void *removeLink(link_t *q, void *data) {
    if (!q) return nullptr;
    for (link_t *prev = nullptr, *cell = q->next; cell; prev = cell, cell = cell->next) {
        if (cell->ptr == data) {
            unlinkCell(q, prev, cell);
            return data;
        }
    }
    return nullptr;
}

void *findLink(link_t *q, void *data) {
    if (!q) return nullptr;
    for (link_t *cell = q->next; cell; cell = cell->next) {
        if (cell->ptr == data) return data;
    }
    return nullptr;
}

void freeLink(link_t *q) {
    if (!q) return;
    while (q->next) popLink(q);
    returnCell(q);
}

void initLinkWalk(link_t *q, link_t **cursor) {
    *cursor = q ? q->next : nullptr;
}

void *walkLink(link_t **cursor) {
    link_t *cell = *cursor;
    if (!cell) return nullptr;
    *cursor = cell->next;
    return cell->ptr;
}
