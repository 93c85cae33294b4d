// Least bodies: no consumer trees, allocations or passes yet.
#include "zorkd/sched/sched.h"

#include <cstdlib>
#include <cstring>

#include "shared/libxdr/zor_release.h"

hashtab_t *acbTab = nullptr;

int mkzoralloc(Allocation *alloc, zor_allocation_t *out) {
    *out = zor_allocation_t{};
    out->allocId = strdup(alloc->id ? alloc->id : "");
    out->request = static_cast<zor_allocreq_t *>(calloc(1, sizeof(zor_allocreq_t)));
    if (out->allocId && out->request) return 0;
    freezoralloc(out);
    return -1;
}

void freezoralloc(zor_allocation_t *alloc) {
    zor_clear_allocation(alloc);
}
