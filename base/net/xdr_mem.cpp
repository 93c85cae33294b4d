#include "base/net/xdr_mem.h"

namespace xdr_mem {
namespace {
// Whether a memory stream over `buf` keeps its cursor in x_private and the
// bytes left in x_handy, as the in-place path assumes; its function table
// when it does.
const void *probe(char *buf, u_int size) {
    XDR xdrs;
    xdrmem_create(&xdrs, buf, size, XDR_ENCODE);
    int value = 0x01020304;
    bool fits = xdrs.x_private == buf && xdrs.x_handy == size && xdr_int(&xdrs, &value) &&
                xdrs.x_private == buf + 4 && xdrs.x_handy == size - 4 && xdr_setpos(&xdrs, 8) &&
                xdrs.x_private == buf + 8 && xdrs.x_handy == size - 8 && buf[0] == 1 && buf[3] == 4;
    const void *ops = xdrs.x_ops;
    xdr_destroy(&xdrs);
    return fits ? ops : nullptr;
}

MemOps probeMemOps() {
    alignas(8) char buf[24] = {};
    return {probe(buf, 16), probe(buf + 1, 16)};
}
}  // namespace

const MemOps memOps = probeMemOps();
}  // namespace xdr_mem
