#include "zorkd/frame/queries.h"

#include <cstdlib>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_client.h"
#include "shared/misc/zor_log.h"
#include "zorkd/frame/zkd.h"

int encodeAndSend(channel_t *chan, int opcode, char *buffer, int total) {
    static const char fname[] = "encodeAndSend";
    zor_msghdr header;
    zor_initheader(&header);
    header.opcode = opcode;
    header.length = total - ZOR_MSGHDR_SIZE;
    XDR xdrs;
    xdrmem_create(&xdrs, buffer, ZOR_MSGHDR_SIZE, XDR_ENCODE);
    bool ok = xdr_header(&xdrs, &header);
    xdr_destroy(&xdrs);
    if (!ok) {
        zor_syslog(LOG_ERR, "%s: failed to encode kernel header", fname);
        free(buffer);
        return -1;
    }
    if (zkd->dupSelf) {
        int n = _chanWrite_(chan, buffer, total);
        free(buffer);
        if (n == total) return 0;
    } else if (_chanEnque_(chan, buffer, total) == 0) {
        return 0;
    } else {
        free(buffer);
    }
    zor_syslog(LOG_ERR, "%s: failed to enqueue/write data to %s %m", fname, chan->peerText);
    return -1;
}

int zoruname(channel_t *chan, XDR *, zor_msghdr *) {
    static const char fname[] = "zoruname";
    zorname_t name{};
    name.cluster = zkd->clusterName;
    name.master = zkd->masterName;
    name.version = 1.2f;
    name.level = 4;
    int size = ZOR_MSGHDR_SIZE + xdrlen_string(name.cluster) + xdrlen_string(name.master) + 8;
    auto *buffer = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
    if (!buffer) return -1;
    XDR xdrs;
    xdrmem_create(&xdrs, buffer + ZOR_MSGHDR_SIZE, static_cast<u_int>(size - ZOR_MSGHDR_SIZE),
                  XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    bool ok = xdr_zorname(&xdrs, &name, &header);
    int body = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    if (!ok) {
        zor_syslog(LOG_ERR, "%s: failed in xdr to %s", fname, chan->peerText);
        free(buffer);
        return -1;
    }
    header.opcode = ZOR_UNAME_REPLY;
    header.length = body;
    xdrmem_create(&xdrs, buffer, ZOR_MSGHDR_SIZE, XDR_ENCODE);
    ok = xdr_header(&xdrs, &header);
    xdr_destroy(&xdrs);
    if (!ok) {
        zor_syslog(LOG_ERR, "%s: failed in xdr_header from %s", fname, chan->peerText);
        free(buffer);
        return -1;
    }
    if (_chanEnque_(chan, buffer, ZOR_MSGHDR_SIZE + body) != 0) {
        zor_syslog(LOG_ERR, "%s: failed in enqueue data to %s", fname, chan->peerText);
        free(buffer);
        return -1;
    }
    return 0;
}
