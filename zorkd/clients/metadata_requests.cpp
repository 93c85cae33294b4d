// The metadata requests: a registered client keeps one text per allocation
// it knows (211) and reads it back (213); the texts survive restarts, so a
// client that keeps no files rebuilds its state from them.
#include <cstring>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_admin.h"
#include "shared/misc/zor_log.h"
#include "zorkd/clients/clients.h"
#include "zorkd/clients/reply.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/sched/sched.h"
#include "zorkd/store/journal.h"
#include "zorkd/store/store.h"

namespace {

// True only when the id is non-null, the allocation table exists and the id is found in it; a null
// id or a missing table counts as an unknown allocation.
bool allocationExists(const char *id) {
    return id && acbTab && hashlookup(acbTab, id);
}

}  // namespace

// Stores each decoded entry under the calling client's name. Entries are skipped silently when the
// channel has no client or the allocation is unknown, and the reply is still ZORE_OK.
int zorsetmetadata(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorsetmetadata";
    Replier reply(chan, header, ZOR_SET_METADATA_ACK, fname);
    DecodedRequest<zor_metadata_req_t> decoded(xdrs, xdr_zor_metadata_req, header);
    if (!decoded.ok()) {
        zor_syslog(LOG_ERR, "%s: protocol error for ZOR_SET_METADATA_REQ", fname);
        return reply.status(ZORE_XDR);
    }
    const zor_metadata_req_t &req = *decoded;
    ClientControlBlock *client = clientbychan(chan);
    for (int i = 0; i < req.count; i++) {
        const zor_metadata_info_t &e = req.entries[i];
        if (!client || !allocationExists(e.key)) continue;
        setMetadata(client->name, e.key, e.value);
        if (journalOn()) journalMarkMetadata(client->name, e.key);
    }
    // With journaling off, the whole metadata set is written once after the batch, even when no
    // entry was stored; with it on, each stored entry was marked instead.
    if (!journalOn()) write_metadata();
    return reply.status(ZORE_OK);
}

int zorgetmetadata(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorgetmetadata";
    Replier reply(chan, header, ZOR_GET_METADATA_ACK, fname);
    DecodedRequest<zor_metadata_req_t> decoded(xdrs, xdr_zor_metadata_req, header);
    if (!decoded.ok()) {
        zor_syslog(LOG_ERR, "%s: protocol error for ZOR_GET_METADATA_REQ", fname);
        return reply.status(ZORE_XDR);
    }
    const zor_metadata_req_t &req = *decoded;
    // An empty or negative count gets no reply: the handler returns -1 with errno EINVAL, unlike a
    // decode failure, which is answered with ZORE_XDR.
    if (req.count <= 0) {
        errno = EINVAL;
        return -1;
    }
    ClientControlBlock *client = clientbychan(chan);
    std::vector<zor_metadata_info_t> found;
    // With no client or no metadata table, the loop never runs and the reply carries a count of 0.
    for (int i = 0; i < req.count && client && metadataTab; i++) {
        const char *id = req.entries[i].key;
        if (!allocationExists(id)) continue;
        // The key joins the client's name with the allocation id, so a client finds only the texts
        // stored under its own name.
        const std::string key = metadataKey(client->name, id);
        auto *e = static_cast<MetadataEntry *>(hashlookup(metadataTab, key.c_str()));
        if (!e) continue;
        // The later-requested entry comes first.
        found.insert(found.begin(), zor_metadata_info_t{e->allocId, e->text});
    }
    // The reply borrows found's storage, which stays alive until reply.body has encoded it.
    // Requesting A then B, with both found, yields B then A.
    zor_metadata_reply_t out{static_cast<int>(found.size()), found.data()};
    const int rc = reply.body(&out, xdr_zor_metadata_reply, false,
                              "%s: failed to encode meta data information reply");
    return rc;
}

void metadataHandlers() {
    static constexpr zorDispatchRow kRows[] = {
        {ZOR_SET_METADATA_REQ, zorsetmetadata},
        {ZOR_GET_METADATA_REQ, zorgetmetadata},
    };
    zorRegisterRows(kRows);
}
