// Named circular doubly linked list. Elements carry their own links: every
// element record begins with the two pointers `forw` and `back`, so the header
// and the elements form one ring. A list does not own its elements; only
// listfree releases them. Nothing here locks.
#pragma once

struct list_ {
    list_ *forw;  // first element; the header itself when the list is empty
    list_ *back;  // last element; the header itself when the list is empty
    int num;      // number of elements
    char *name;   // the list's own copy of its name
};

// Element comparison for listinsertsorted: negative, 0 or positive.
typedef int (*list_cmp_fn)(const void *elem, const void *other, void *arg);

// A new empty list named with a copy of `name`; stops the process when memory
// runs out.
list_ *listmake(const char *name);

// Puts `newElem` immediately before `elem` (at the back when `elem` is the
// header) and returns the new element count.
int listinsert(list_ *h, void *elem, void *newElem);
// Appends at the back; 0.
int listpush(list_ *h, void *elem);
// Inserts at the front; 0.
int listprepend(list_ *h, void *elem);
// Unlinks `elem` (which must belong to `h`) and returns it; null when the list
// is empty.
void *listremove(list_ *h, void *elem);
// Takes off the last element; null when empty.
void *listpop(list_ *h);
// Takes off the first element; null when empty.
void *listdeque(list_ *h);
// Hands every element, from the back, to `fn` (free when null), then frees the
// name and the header. A null list does nothing.
void listfree(list_ *h, void (*fn)(void *));
// Scans from the back and puts `elem` right after the first element `p` for
// which cmp(elem, p, arg) <= 0, or at the front when there is none; appended
// to an empty list. 0, or -1 for a null list.
int listinsertsorted(list_ *h, void *elem, void *arg, list_cmp_fn cmp);
