#include "zorkd/frame/queries.h"

#include <cstdlib>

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
