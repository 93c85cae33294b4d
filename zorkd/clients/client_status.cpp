// The client status file: one record per client, rewritten whole on every
// change that matters, and read back at a restart, where each client comes
// back without its channel until it registers again.
#include <cstdlib>

#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "zorkd/clients/clients.h"
#include "zorkd/frame/pools.h"
#include "shared/libxdr/zor_opcodes.h"
#include "zorkd/store/journal.h"
#include "zorkd/store/records.h"
#include "zorkd/store/store.h"

namespace {

// Takes a text out of the record, so the client keeps it.
char *take(char *&text) {
    // A null text becomes a fresh empty copy, so the client's fields are never null.
    char *out = text ? text : gstrdup("");
    // Clearing the record's pointer keeps freeClientRecord from freeing what the client now owns.
    text = nullptr;
    return out;
}

}  // namespace

namespace {

// The record points at the client's own texts, so it must be written before the client changes;
// ztime is narrowed to an int.
int writeClient(lexer_t *lx, const ClientControlBlock *c) {
    ClientStatusRecord rec{c->name,
                           c->state,
                           static_cast<int>(c->flags),
                           c->keepAlive,
                           static_cast<int>(c->ztime),
                           c->description,
                           c->user};
    return writeClientRecord(lx, &rec);
}

}  // namespace

// Rewrites the whole status file, with eachClientName supplying the names and writeOneClient
// writing each record. Nothing happens before the client list exists.
void client_snapshot() {
    if (!clientTable.ccb) return;
    writeClientStatusSnapshot(writeOneClient, eachClientName);
}

// Each listed request marks every allocation, tree, client and metadata entry in the journal. Any
// other request marks nothing here.
void markRequestChanges(int opcode) {
    switch (opcode) {
        case ZOR_CONSUMER_ADD:
        case ZOR_CONSUMER_ADD_EXT:
        case ZOR_CONSUMER_SET:
        case ZOR_CONSUMER_SET_EXT:
        case ZOR_CONSUMER_DEL:
        case ZOR_ADD_HOSTGROUP:
        case ZOR_SET_HOSTGROUP:
        case ZOR_DEL_HOSTGROUP:
        case ZOR_CTRL_HOST:
        case ZOR_ACTIVATE_HOST:
        case ZOR_SET_RESOURCE_PLAN:
        case ZOR_SET_POLICY_PARAM:
        case ZOR_CLIENT_REMOVE:
        case ZOR_WHITELIST:
            journalMarkAllAllocations();
            journalMarkAllTrees();
            journalMarkAllClients();
            journalMarkAllMetadata();
            break;
        default:
            break;
    }
}

// Returns -1 when the name is null, the table is not made, or no client has that name.
int writeOneClient(lexer_t *lx, const char *name) {
    auto *c = clientTable.clientTab && name
                  ? static_cast<ClientControlBlock *>(hashlookup(clientTable.clientTab, name))
                  : nullptr;
    return c ? writeClient(lx, c) : -1;
}

void eachClientName(void (*fn)(const char *name)) {
    if (!clientTable.ccb) return;
    for (auto *c = reinterpret_cast<ClientControlBlock *>(clientTable.ccb->forw);
         c != reinterpret_cast<ClientControlBlock *>(clientTable.ccb); c = c->forw)
        fn(c->name);
}

// Accepts only registered or zombie records whose name is not taken. A registered client gets the
// current time as its last heartbeat, so housekeeping waits CLIENT_ZOMBIE_DELAY before turning it
// into a zombie. A zombie keeps its stored ztime for the expiry count. regFlags start at 0, so the
// extended reply returns only after a new extended registration.
int recoverclient(ClientStatusRecord *rec) {
    static const char fname[] = "recoverclient";
    if (rec->state != CLIENT_REGISTERED && rec->state != CLIENT_ZOMBIE) {
        zor_syslog(LOG_ERR, "%s: unknown client state %d for client %s", fname, rec->state,
                   rec->name ? rec->name : "");
        return -1;
    }
    if (!rec->name || clientbyname(rec->name)) {
        zor_syslog(LOG_ERR, "%s: client name %s has been used by others", fname,
                   rec->name ? rec->name : "");
        return -1;
    }
    ClientControlBlock *client = getCcb();
    client->name = take(rec->name);
    client->description = take(rec->description);
    client->user = take(rec->user);
    client->state = rec->state;
    client->flags = static_cast<unsigned>(rec->flags);
    client->keepAlive = rec->keepAlive;
    client->ztime = rec->ztime;
    client->lastheartbeat = rec->state == CLIENT_REGISTERED ? zor_time() : 0;
    client->regFlags = 0;
    client->chan = nullptr;
    allocsChanged();
    listprepend(clientTable.ccb, client);
    hashinstall(clientTable.clientTab, client->name, client);
    return 0;
}

// One record is reused for every entry, and the final free releases the texts of the last record
// read. A missing status path counts as success; only a negative reader result gives -1.
int client_recover() {
    ClientStatusRecord rec{};
    StatusReader reader{
        "client_recover",
        "client",
        nullptr,
        "%s: client status file %s doesn't exist",
        nullptr,
        [&](lexer_t *lx) { return readClientRecord(lx, &rec); },
        [&](lexer_t *) { return recoverclient(&rec); },
        [&] { freeClientRecord(&rec); },
        true,
    };
    int rc = clientStore.statusPath ? readStatusFile(clientStore.statusPath, reader) : 1;
    freeClientRecord(&rec);
    return rc < 0 ? -1 : 0;
}
