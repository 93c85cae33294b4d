// Chunk batching of container calls, the metadata calls, and deep copies of
// kernel events.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libzor/zor_calls.h"
#include "shared/libzor/zor_internal.h"
#include "shared/rt/runtime.h"
#include "shared/rt/zor_error.h"

namespace {

// The calling thread's chunk state on one connection.
struct ChunkSlot {
    // Items in call order. Each item, with its message and result, belongs to the slot until
    // zor_endchunk moves the results out or closeChunk frees them.
    std::vector<zor_chunkitem *> *queue;  // null while no chunk is open
};

// The calling thread's slot, or null when it has none. `make` creates one:
// only opening a chunk does, so a thread that merely looks leaves nothing behind.
ChunkSlot *chunkSlot(zorConn *conn, bool make, bool *none = nullptr) {
    // The key exists only after zor_enablechunk, so every chunk call on a connection without it
    // fails with ZORE_TLS_NOT_INIT.
    if (!conn || !conn->chunkEnabled) {
        zor_errno = ZORE_TLS_NOT_INIT;
        return nullptr;
    }
    void *value = nullptr;
    zor_getspecific(&conn->chunkKey, &value);
    // An existing slot is returned as it is. Without `make`, a missing slot is returned as null,
    // and *none tells callers this case apart from the key failure above, which sets zor_errno.
    if (value || !make) {
        if (!value && none) *none = true;
        return static_cast<ChunkSlot *>(value);
    }
    // calloc leaves the queue null, so a new slot means no chunk is open yet. If the slot cannot
    // be stored under the key, it is freed at once.
    auto *slot = static_cast<ChunkSlot *>(calloc(1, sizeof(ChunkSlot)));
    if (!slot || zor_setspecific(&conn->chunkKey, slot) != 0) {
        free(slot);
        zor_errno = ZORE_NO_MEM;
        return nullptr;
    }
    return slot;
}

// The result may already be null here, once zor_endchunk has handed it out. Its container id goes
// with it.
void freeItem(zor_chunkitem *item) {
    if (!item) return;
    free(item->message);
    if (item->result) free(item->result->containerId);
    free(item->result);
    free(item);
}

// Frees the queue and its items, and the slot with it.
void closeChunk(zorConn *conn, ChunkSlot *slot) {
    // The slot is freed and the key cleared, so the next zor_startchunk on this thread builds a
    // fresh slot.
    for (zor_chunkitem *item : *slot->queue) freeItem(item);
    delete slot->queue;
    slot->queue = nullptr;
    free(slot);
    zor_setspecific(&conn->chunkKey, nullptr);
}

int fail(int code) {
    zor_errno = code;
    return -1;
}

// Moves the cursor to the body of the next inner reply of `opcode`; kernel
// messages met on the way are queued as events (the caller holds the
// connection's lock). 0, or -1 with 3 or 2.
int chunkMatch(zorConn *conn, char **cursor, int *remaining, zor_msghdr *inner, int opcode) {
    for (;;) {
        // Each step needs a whole inner header; a short or undecodable header fails with 3.
        if (*remaining < ZOR_MSGHDR_SIZE || !zor_decodeheader(*cursor, inner)) return fail(3);
        *cursor += ZOR_MSGHDR_SIZE;
        *remaining -= ZOR_MSGHDR_SIZE;
        // A body longer than what is left of the reply means the reply is cut short.
        if (inner->length < 0 || inner->length > *remaining) return fail(3);
        // On a match the cursor stays on the body; the caller reads it and steps past it.
        if (inner->opcode == opcode) return 0;
        // A message of another opcode is copied out and handed to zor_queueevent, so it still
        // reaches the client as an event.
        std::vector<char> body(*cursor, *cursor + inner->length);
        *cursor += inner->length;
        *remaining -= inner->length;
        // A skipped message that ends the buffer means the wanted reply never came. It fails
        // before that message is queued.
        if (*remaining == 0) return fail(3);
        zor_queueevent(conn, inner, body.data());
    }
}

// A null source stays null and leaves *ok alone; only a failed strdup marks the copy incomplete.
char *dupText(const char *s, bool *ok) {
    if (!s) return nullptr;
    char *copy = strdup(s);
    if (!copy) *ok = false;
    return copy;
}

// A copy of `n` hosts; null (with *ok false) when any part cannot be made.
zor_host_t *dupHosts(const zor_host_t *hosts, int n, bool *ok) {
    // No hosts, or a non-positive count, gives null without marking a failure.
    if (n <= 0 || !hosts) return nullptr;
    auto *copy = static_cast<zor_host_t *>(calloc(static_cast<size_t>(n), sizeof(zor_host_t)));
    if (!copy) {
        *ok = false;
        return nullptr;
    }
    // The array is returned even when a host text failed. The caller's release function can then
    // free the texts that were made.
    for (int i = 0; i < n; i++) copy[i] = {dupText(hosts[i].host, ok), hosts[i].slots};
    return copy;
}

}  // namespace

// Only looks, so no slot is created. It is true only between zor_startchunk and the closing of
// that chunk.
bool zor_inchunk(zorConn *conn) {
    ChunkSlot *slot = chunkSlot(conn, false);
    return slot && slot->queue;
}

// Takes `message` in every case: each failure path frees it.
int zor_chunkadd(zorConn *conn, char *message, int length, void (*callback)(zor_chunkitem *),
                 int status, int kind, int replyOpcode) {
    bool none = false;
    ChunkSlot *slot = chunkSlot(conn, false, &none);
    if (!slot || !slot->queue) {
        free(message);
        // A slot with no queue, or no slot at all, means no chunk is open. Any other failure keeps
        // the code chunkSlot set.
        return fail(slot || none ? ZORE_NO_STARTCHUNK : zor_errno);
    }
    auto *item = static_cast<zor_chunkitem *>(calloc(1, sizeof(zor_chunkitem)));
    auto *result = static_cast<zor_chunkresult *>(calloc(1, sizeof(zor_chunkresult)));
    if (!item || !result) {
        free(item);
        free(result);
        free(message);
        return fail(2);
    }
    *result = {0, status, kind, nullptr};
    *item = {callback, replyOpcode, message, length, nullptr, 0, result};
    try {
        slot->queue->push_back(item);
    } catch (const std::bad_alloc &) {
        // freeItem also frees the message and the result.
        freeItem(item);
        return fail(2);
    }
    return 0;
}

// The slot is made here, since this is the only call that creates one.
int zor_startchunk(zorConn *conn) {
    ChunkSlot *slot = chunkSlot(conn, true);
    if (!slot) return -1;
    // A second start while a chunk is open fails with 119 and leaves the queue as it is.
    if (slot->queue) return fail(119);
    slot->queue = new (std::nothrow) std::vector<zor_chunkitem *>();
    if (!slot->queue) return fail(2);
    return 0;
}

int zor_endchunk(zorConn *conn, zor_chunkresult ***results, int *count) {
    bool none = false;
    ChunkSlot *slot = chunkSlot(conn, false, &none);
    // With no slot, the result is 119 when none was ever opened. Otherwise chunkSlot's code
    // stands.
    if (!slot) return none ? fail(119) : -1;
    if (!slot->queue) return fail(119);
    std::vector<zor_chunkitem *> &queue = *slot->queue;
    // Both cases close the chunk. An empty chunk returns -1 and leaves zor_errno unchanged;
    // missing out-pointers drop the queued calls with 1.
    if (queue.empty() || !results || !count) {
        bool nothingQueued = queue.empty();
        closeChunk(conn, slot);
        return nothingQueued ? -1 : fail(1);
    }
    // The sum is taken in long long, so that many large items cannot wrap before the limit check.
    long long total = 0;
    for (const zor_chunkitem *item : queue) total += item->length;
    if (total > ZOR_CLIENT_MAXBODY) {
        closeChunk(conn, slot);
        return fail(3);
    }
    int sum = static_cast<int>(total);
    std::vector<char> msg;
    try {
        msg.resize(static_cast<size_t>(sum) + ZOR_MSGHDR_SIZE);
    } catch (const std::bad_alloc &) {
        closeChunk(conn, slot);
        return fail(2);
    }
    XDR xdrs;
    // Only the header area is encoded. The item messages are copied after it in queue order, and
    // the header's length is their total.
    xdrmem_create(&xdrs, msg.data(), ZOR_MSGHDR_SIZE, XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    header.opcode = ZOR_CHUNK_REQ;
    header.length = sum;
    bool encoded = xdr_header(&xdrs, &header);
    xdr_destroy(&xdrs);
    if (!encoded) {
        closeChunk(conn, slot);
        return fail(3);
    }
    char *at = msg.data() + ZOR_MSGHDR_SIZE;
    for (const zor_chunkitem *item : queue) {
        memcpy(at, item->message, static_cast<size_t>(item->length));
        at += item->length;
    }
    zor_msghdr reply;
    char *body = nullptr;
    bool ok;
    {
        // Held until the reply's kernel messages are queued: the event thread
        // would otherwise deliver a later message read from the socket first.
        ZorConnLock held(conn);
        // n is the length of the reply body, which holds the inner replies in the order the items
        // were queued.
        int n = callzorkdlocked(conn, msg.data(), static_cast<int>(msg.size()), &reply, &body,
                                ZOR_CHUNK_REQ_ACK);
        ok = n >= 0;
        // A failed outer status goes to every item, and no inner reply is read. The call still
        // returns 0 with results.
        if (ok && reply.status != 0) {
            for (zor_chunkitem *item : queue) item->result->status = reply.status;
        } else if (ok) {
            char *cursor = body;
            int remaining = n;
            // Items are matched one by one against the reply stream, so the kernel must answer in
            // queue order. A missing reply fails the whole chunk.
            for (zor_chunkitem *item : queue) {
                zor_msghdr inner;
                if (chunkMatch(conn, &cursor, &remaining, &inner, item->replyOpcode) < 0) {
                    ok = false;
                    break;
                }
                item->result->status = inner.status;
                // The callback runs only for a reply with a body. replyBody points into the buffer
                // freed below, so the callback must copy what it keeps.
                if (inner.length > 0 && item->callback) {
                    item->replyBody = cursor;
                    item->replyLength = inner.length;
                    item->callback(item);
                }
                // The cursor steps past the body whether or not a callback read it.
                cursor += inner.length;
                remaining -= inner.length;
            }
        }
    }
    // The body is freed after the lock is released.
    free(body);
    zor_chunkresult **out = nullptr;
    if (ok) {
        out = static_cast<zor_chunkresult **>(calloc(queue.size(), sizeof(zor_chunkresult *)));
        if (!out) {
            zor_errno = ZORE_NO_MEM;
            ok = false;
        }
    }
    // On failure, every item and its result is freed. zor_errno holds the cause from the exchange,
    // the matching or the allocation.
    if (!ok) {
        closeChunk(conn, slot);
        return -1;
    }
    // Each result is detached before closeChunk, so freeItem leaves the result that now belongs to
    // the caller.
    for (size_t i = 0; i < queue.size(); i++) {
        out[i] = queue[i]->result;
        queue[i]->result = nullptr;
    }
    *results = out;
    *count = static_cast<int>(queue.size());
    // The chunk is closed on success too; further batching needs a new zor_startchunk.
    closeChunk(conn, slot);
    return 0;
}

void zor_freechunkresults(zor_chunkresult **results, int count) {
    if (!results) return;
    for (int i = 0; i < count; i++) {
        if (!results[i]) continue;
        // Only a start carries a container id.
        if (results[i]->kind == ZOR_START_CONTAINER) free(results[i]->containerId);
        free(results[i]);
    }
    free(results);
}

// The body size comes from xdrlen_zor_metadata_req, and the reply has no decoder, so only the
// ack's status is checked.
int zor_setmetadata(zorConn *conn, zor_metadata_req_t *req) {
    if (!conn || !req) return fail(1);
    constexpr ZorRequestKind kSet{ZOR_SET_METADATA_REQ, ZOR_SET_METADATA_ACK, 25};
    return zor_request(conn, kSet, xdrlen_zor_metadata_req(req),
                       [req](XDR *x, zor_msghdr *h) { return xdr_zor_metadata_req(x, req, h); });
}

int zor_getmetadata(zorConn *conn, zor_metadata_req_t *req, zor_metadata_reply_t *reply) {
    // The kernel drops a connection that asks for no entry at all.
    if (!conn || !req || !reply || req->count < 1 || !req->entries) return fail(1);
    constexpr ZorRequestKind kGet{ZOR_GET_METADATA_REQ, ZOR_GET_METADATA_ACK, 25};
    // The reply is decoded into a local first, so *reply is left untouched when the request fails.
    zor_metadata_reply_t got{};
    if (zor_request(
            conn, kGet, xdrlen_zor_metadata_req(req),
            [req](XDR *x, zor_msghdr *h) { return xdr_zor_metadata_req(x, req, h); },
            [&got](XDR *x, zor_msghdr *h) { return xdr_zor_metadata_reply(x, &got, h); }) < 0)
        return -1;
    *reply = got;
    return 0;
}

zor_hoststatechange_t *zor_dup_hoststatechange(const zor_hoststatechange_t *event) {
    if (!event) return nullptr;
    // calloc keeps every field null, so the release function can run on a partial copy.
    auto *copy = static_cast<zor_hoststatechange_t *>(calloc(1, sizeof(zor_hoststatechange_t)));
    if (!copy) return nullptr;
    bool ok = true;
    *copy = {dupText(event->host, &ok),     event->state,
             dupText(event->allocId, &ok),  dupText(event->client, &ok),
             dupText(event->consumer, &ok), event->slots};
    if (ok) return copy;
    zor_free_hoststatechange(copy);
    return nullptr;
}

zor_containerstatechg_t *zor_dup_containerstatechg(const zor_containerstatechg_t *event) {
    if (!event) return nullptr;
    // Same scheme as the host-state copy: texts are duplicated, numbers are copied, and any
    // failure frees everything.
    auto *copy = static_cast<zor_containerstatechg_t *>(calloc(1, sizeof(zor_containerstatechg_t)));
    if (!copy) return nullptr;
    bool ok = true;
    *copy = {dupText(event->containerId, &ok), event->state,      dupText(event->allocId, &ok),
             dupText(event->client, &ok),      event->exitStatus, event->exitReason};
    if (ok) return copy;
    zor_free_containerstatechg(copy);
    return nullptr;
}

zor_reclaim_t *zor_dup_reclaim(const zor_reclaim_t *event) {
    if (!event) return nullptr;
    auto *copy = static_cast<zor_reclaim_t *>(calloc(1, sizeof(zor_reclaim_t)));
    if (!copy) return nullptr;
    bool ok = true;
    copy->client = dupText(event->client, &ok);
    copy->timeout = event->timeout;
    // Entries are copied only when the count is positive and the array exists. Otherwise the copy
    // has count 0 and no entries.
    if (event->count > 0 && event->entries) {
        copy->entries = static_cast<zor_reclaim_entry_t *>(
            calloc(static_cast<size_t>(event->count), sizeof(zor_reclaim_entry_t)));
        if (!copy->entries) ok = false;
        for (int i = 0; copy->entries && i < event->count; i++) {
            const zor_reclaim_entry_t &e = event->entries[i];
            zor_reclaim_entry_t &c = copy->entries[i];
            // The count grows before each entry is filled, so zor_free_reclaim also reaches an
            // entry that was only partly copied.
            copy->count = i + 1;
            c = {dupText(e.allocId, &ok), dupText(e.consumer, &ok), 0, nullptr, e.flags};
            c.hosts = dupHosts(e.hosts, e.count, &ok);
            // The host count is set only when the hosts were copied, so a failed host copy leaves
            // count 0.
            if (c.hosts) c.count = e.count;
        }
    }
    if (ok) return copy;
    zor_free_reclaim(copy);
    return nullptr;
}

zor_allocreply_t *zor_dup_allocreply(const zor_allocreply_t *event) {
    if (!event) return nullptr;
    auto *copy = static_cast<zor_allocreply_t *>(calloc(1, sizeof(zor_allocreply_t)));
    if (!copy) return nullptr;
    bool ok = true;
    copy->allocId = dupText(event->allocId, &ok);
    copy->consumer = dupText(event->consumer, &ok);
    copy->client = dupText(event->client, &ok);
    int n = event->count;
    if (n > 0 && event->hosts) {
        copy->hosts = dupHosts(event->hosts, n, &ok);
        copy->hostattrs =
            static_cast<zor_hostattr_t *>(calloc(static_cast<size_t>(n), sizeof(zor_hostattr_t)));
        // The count is set when either array exists, so zor_free_allocreply covers whichever one
        // was made.
        if (copy->hosts || copy->hostattrs) copy->count = n;
        if (!copy->hosts || !copy->hostattrs) ok = false;
        // Attributes are copied only while nothing has failed. Hosts without attributes keep a
        // zeroed record.
        for (int i = 0; ok && event->hostattrs && i < n; i++) {
            const zor_hostattr_t &a = event->hostattrs[i];
            if (a.count <= 0 || !a.attributes) continue;
            auto *attrs = static_cast<zor_attribute_t *>(
                calloc(static_cast<size_t>(a.count), sizeof(zor_attribute_t)));
            if (!attrs) {
                ok = false;
                break;
            }
            // The record is stored before its names are filled, so the release function finds a
            // partly filled array.
            copy->hostattrs[i] = {a.count, attrs};
            for (int k = 0; k < a.count; k++) {
                attrs[k].name = dupText(a.attributes[k].name, &ok);
                // The value is copied whole. A string value then gets its own text, so the copy
                // shares no memory with the event.
                attrs[k].value = a.attributes[k].value;
                if (attrs[k].value.type == ZOR_VALUE_STRING)
                    attrs[k].value.value.str = dupText(a.attributes[k].value.value.str, &ok);
            }
        }
    }
    if (ok) return copy;
    zor_free_allocreply(copy);
    return nullptr;
}
