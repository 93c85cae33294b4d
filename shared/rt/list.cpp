/*
 * Links elements into a header's ring by their leading forw and back fields. Every insertion goes
 * through linkBefore, which splices before a given position and counts, and removal unlinks by the
 * element's own neighbours without searching the list. The header is itself a position, so placing
 * before it appends and placing before its first element prepends.
 */
#include "shared/rt/list.h"

#include <cstdlib>
#include <cstring>

#include "shared/rt/zor_assert.h"

namespace {
// Every element starts with the same two links as the header.
list_ *asLink(void *elem) {
    return static_cast<list_ *>(elem);
}

void linkBefore(list_ *h, list_ *pos, list_ *elem) {
    elem->forw = pos;
    elem->back = pos->back;
    pos->back->forw = elem;
    pos->back = elem;
    h->num++;
}
}  // namespace

list_ *listmake(const char *name) {
    auto *h = static_cast<list_ *>(calloc(1, sizeof(list_)));
    ZOR_ASSERT(h != nullptr);
    h->name = strdup(name ? name : "");
    ZOR_ASSERT(h->name != nullptr);
    h->forw = h;
    h->back = h;
    return h;
}

int listinsert(list_ *h, void *elem, void *newElem) {
    ZOR_ASSERT(h != nullptr);
    ZOR_ASSERT(elem != nullptr);
    ZOR_ASSERT(newElem != nullptr);
    linkBefore(h, asLink(elem), asLink(newElem));
    return h->num;
}

int listpush(list_ *h, void *elem) {
    ZOR_ASSERT(h != nullptr);
    ZOR_ASSERT(elem != nullptr);
    linkBefore(h, h, asLink(elem));
    return 0;
}

int listprepend(list_ *h, void *elem) {
    ZOR_ASSERT(h != nullptr);
    ZOR_ASSERT(elem != nullptr);
    linkBefore(h, h->forw, asLink(elem));
    return 0;
}

void *listremove(list_ *h, void *elem) {
    // Only emptiness is checked, not that `elem` belongs to `h`; the unlinked element's own links
    // keep their old values.
    if (!h || !elem || h->num == 0) return nullptr;
    list_ *e = asLink(elem);
    e->back->forw = e->forw;
    e->forw->back = e->back;
    h->num--;
    return elem;
}

void *listpop(list_ *h) {
    if (!h || h->back == h) return nullptr;
    return listremove(h, h->back);
}

void *listdeque(list_ *h) {
    if (!h) return nullptr;
    if (h->forw == h) {
        ZOR_ASSERT(h->back == h);
        return nullptr;
    }
    return listremove(h, h->forw);
}

void listfree(list_ *h, void (*fn)(void *)) {
    if (!h) return;
    while (void *elem = listpop(h)) {
        if (fn)
            fn(elem);
        else
            free(elem);
    }
    free(h->name);
    free(h);
}

int listinsertsorted(list_ *h, void *elem, void *arg, list_cmp_fn cmp) {
    if (!h) return -1;
    ZOR_ASSERT(elem != nullptr);
    if (h->num == 0) return listpush(h, elem);
    // Example with cmp returning elem minus other on 5, 3, 1: inserting 4 passes 1 and 3 and goes
    // after 5, giving 5, 4, 3, 1; an equal element goes after its equals.
    for (list_ *p = h->back; p != h; p = p->back) {
        if (cmp(elem, p, arg) <= 0) {
            linkBefore(h, p->forw, asLink(elem));
            return 0;
        }
    }
    return listprepend(h, elem);
}
