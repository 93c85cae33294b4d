// Singly linked queues whose heads and cells come from one process-wide cell
// pool. The pool is the only locked state here: it takes its library mutex
// while threadSafeLibrary is set. A queue itself belongs to one thread.
//
// Queues hold non-null data pointers: popLink and walkLink answer null for
// "no more", so a null datum cannot be told from the end.
#pragma once

struct link_t {
    int num;       // head: number of data cells; cell: 0
    void *ptr;     // head: the last cell (tail) or null; cell: the data pointer
    link_t *next;  // head: the first cell or null; cell: the following cell or null
};

// Data comparison for insertLinkSorted: negative, 0 or positive.
typedef int (*link_cmp_fn)(const void *data, const void *other, void *arg);

// A new empty queue; null when the pool cannot supply a record.
link_t *initLink();
// New cell with `data` at the front; 0, or -1 for a null queue or no cell.
int pushLink_(link_t *q, void *data);
int pushLink(link_t *q, void *data);
// New cell with `data` after the tail; 0, or -1 for a null queue or no cell.
int enqueueLink(link_t *q, void *data);
// Takes off the first cell and returns its data; null for a null or empty queue.
void *popLink(link_t *q);
// Takes off the last cell and returns its data; null for a null or empty queue.
void *popLinkTail(link_t *q);
// Inserts before the first cell for which cmp(data, cell data, arg) is not
// positive, or at the end; 0, or -1 for a null queue or no cell.
int insertLinkSorted(link_t *q, void *data, void *arg, link_cmp_fn cmp);
// Data of the first cell, or null.
void *peekLink(link_t *q);
// Removes the first cell holding this very pointer and returns it; null when
// no cell holds it.
void *removeLink(link_t *q, void *data);
// `data` when some cell holds that pointer, else null.
void *findLink(link_t *q, void *data);
// Returns every cell and then the head to the pool; the data are not freed.
void freeLink(link_t *q);

// Walks: the cursor points at the next cell to hand out, so a walk survives
// the removal of any cell but that one.
void initLinkWalk(link_t *q, link_t **cursor);
// Data of the cursor's cell, advancing the cursor; null at the end.
void *walkLink(link_t **cursor);
