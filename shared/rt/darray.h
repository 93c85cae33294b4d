// Growable arrays: the caller holds a pointer to the first element; the
// bookkeeping lies in a header in front of it, and header, elements and a few
// spare bytes are one allocation. Calls that may grow the array take the
// address of the caller's element pointer (any T **), because growth may move
// the block. Not locked.
#pragma once

// A new array of `size`-byte elements, capacity 10, count 0; the element
// pointer, or null when memory runs out.
void *darray_new(int size);
int darray_count(const void *a);
// Releases the block; a null array is fine; 0.
int darray_free(void *a);
// Doubles the capacity when the array is full; 0, or -1 when memory runs out
// (the array stays as it was).
int darray_grow(void *arrayp);
// Copies one element from `elem` to position `index`, moving later elements
// up; the new count, or -1 for an index outside 0..count or when growth fails.
int darray_insert(void *arrayp, const void *elem, int index);
// Inserts the pointer value `p` itself, for arrays of pointers.
int darray_insertptr(void *arrayp, const void *p, int index);
int darray_push(void *arrayp, const void *elem);
int darray_pushptr(void *arrayp, const void *p);
// Removes position `index`, moving later elements down; the new count, or -1
// for an index outside 0..count-1. The block never shrinks.
int darray_remove(void *a, int index);
