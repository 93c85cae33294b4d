/*
 * Keeps the connection registry in a hash table keyed by host name, whose values are malloc'd
 * connRecords, plus a singly linked list from first sockets back to the table's key strings.
 * connTableSet_ adds or updates an entry under the name exactly as given and pushes a list node
 * for each non-negative first socket. Every lookup first resolves the name through
 * qmConnNameServices_.officialName and searches for that result, so it finds only entries stored
 * under official names. The two listing calls fill file-wide vectors that the next call reuses.
 */
#include "base/net/conn_table.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/core/htab.h"
#include "base/core/qm_log.h"

namespace {

// A node's host aliases the hash entry's key, so the node must be unlinked before its entry is
// deleted.
struct hostSock {
    int sock;
    char *host;  // the table entry's key, not a copy
    hostSock *next;
};

// Zero-initialised, so buckets stays null until connTableInit_; lookups treat null buckets as an
// empty table, and connTableSet_ initialises on first use.
hTab conn_table{};
hostSock *hostSockList = nullptr;

// The listing results; grown to fit every entry.
std::vector<connTableRow> listRows;
std::vector<char *> hostList;

// Bytes of the buffer an official name is resolved into.
constexpr int kNameBuf = 1025;

// The name as given is never looked up; a null name, an empty table, no resolver or an unresolved
// name all give null.
hEnt *officialEntry(const char *hostName) {
    if (!hostName || !conn_table.buckets) return nullptr;
    char official[kNameBuf];
    if (!qmConnNameServices_.officialName ||
        !qmConnNameServices_.officialName(hostName, official, sizeof official))
        return nullptr;
    return h_getEnt_(&conn_table, official);
}

}  // namespace

void connTableInit_() {
    h_initTab(&conn_table, 0);
}

// Only the head is cleared; the nodes are not freed here and the table is untouched.
void hostSockListReset_() {
    hostSockList = nullptr;
}

int connTableSet_(const char *hostName, int sock1, int sock2, int value3) {
    if (!hostName) return -1;
    if (!conn_table.buckets) connTableInit_();
    int isNew = 0;
    hEnt *ent = h_addEnt_(&conn_table, hostName, &isNew);
    if (!ent) return -1;
    // A record starts with all three fields at -1, so fields never set read as -1.
    if (!ent->value) {
        auto *rec = static_cast<connRecord *>(malloc(sizeof(connRecord)));
        if (!rec) {
            // The fresh entry goes again, so no entry is left without a record.
            h_delEnt_(&conn_table, ent);
            return -1;
        }
        *rec = {-1, -1, -1};
        ent->value = rec;
    }
    auto *rec = static_cast<connRecord *>(ent->value);
    if (sock1 >= 0) {
        rec->sock1 = sock1;
        // Each call with a first socket adds a node, even if the host already had one, so one host
        // can own several nodes; passing ent->key makes the node share the table's string.
        hostIndex_(ent->key, sock1);
    }
    if (sock2 >= 0) rec->sock2 = sock2;
    if (value3 >= 0) rec->value3 = value3;
    return 0;
}

void hostIndex_(char *hostName, int sock) {
    auto *node = static_cast<hostSock *>(malloc(sizeof(hostSock)));
    if (!node) {
        qm_log(LOG_ERR, "hostIndex_ : malloc HostSock failed");
        exit(255);
    }
    *node = {sock, hostName, hostSockList};
    hostSockList = node;
}

int delHostIndex_(int sock) {
    // Only the first match, the newest node for this socket, is unlinked.
    for (hostSock **at = &hostSockList; *at; at = &(*at)->next) {
        if ((*at)->sock != sock) continue;
        hostSock *gone = *at;
        *at = gone->next;
        free(gone);
        return 0;
    }
    return -1;
}

int hostOfSock_(int sock, char *buffer) {
    if (!buffer) return -1;
    for (hostSock *n = hostSockList; n; n = n->next) {
        if (n->sock == sock) {
            // The newest node for the socket wins.
            strcpy(buffer, n->host);
            return 0;
        }
    }
    strcpy(buffer, "QMT_HOST_NULL");
    return -1;
}

connRecord *connTableEntry_(const char *hostName) {
    hEnt *ent = officialEntry(hostName);
    return ent ? static_cast<connRecord *>(ent->value) : nullptr;
}

int connTableGetSocks_(const char *hostName, int *socks) {
    connRecord *rec = connTableEntry_(hostName);
    if (!rec) return 0;
    socks[0] = rec->sock1;
    socks[1] = rec->sock2;
    return 1;
}

int connTableGetSock_(const char *hostName) {
    connRecord *rec = connTableEntry_(hostName);
    return rec ? rec->sock1 : -1;
}

int connTableSetValue3_(const char *hostName, int value) {
    connRecord *rec = connTableEntry_(hostName);
    if (!rec) return 0;
    rec->value3 = value;
    // Returns the value stored, so storing 0 looks the same as a missing host.
    return value;
}

int connTableHas_(const char *hostName) {
    return officialEntry(hostName) ? 1 : 0;
}

int connTableRemove_(const char *hostName) {
    hEnt *ent = officialEntry(hostName);
    if (!ent) return -1;
    // Read before h_delEnt_ takes the entry away.
    const int sock1 = static_cast<connRecord *>(ent->value)->sock1;
    // List nodes point at the entry's key: drop every one of them first, not only the newest,
    // or a first socket set twice would leave a node pointing at freed memory.
    for (hostSock **at = &hostSockList; *at;) {
        if ((*at)->host != ent->key) {
            at = &(*at)->next;
            continue;
        }
        hostSock *gone = *at;
        *at = gone->next;
        free(gone);
    }
    h_delEnt_(&conn_table, ent);
    return sock1;
}

int connTableList_(connTableRow **rows) {
    // An empty or never-initialised table returns 0 without touching *rows.
    if (!conn_table.buckets || conn_table.count == 0) return 0;
    listRows.clear();
    hWalk walk;
    for (hEnt *ent = h_firstEnt_(&conn_table, &walk); ent; ent = h_nextEnt_(&walk)) {
        auto *rec = static_cast<connRecord *>(ent->value);
        // Rows point at the table's keys, not copies.
        listRows.push_back({ent->key, rec->sock1, rec->sock2});
    }
    *rows = listRows.data();
    return static_cast<int>(listRows.size());
}

char **getConnHostList_() {
    hostList.clear();
    hWalk walk;
    if (conn_table.buckets)
        for (hEnt *ent = h_firstEnt_(&conn_table, &walk); ent; ent = h_nextEnt_(&walk))
            hostList.push_back(ent->key);
    // The null terminator is pushed even for a never-initialised table, giving a list of just
    // null.
    hostList.push_back(nullptr);
    return hostList.data();
}
