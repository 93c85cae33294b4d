// Kernel protocol records with which clients register and learn the cluster:
// the cluster-name reply, registration and the state handed back with it
// (allocation lists, container lists, reclaim lists), reclaim events, the
// reallocation and release requests, host information, summaries, master
// lists and host types, host control, the execution password, client lists and
// statistics, and the consumer trees as the client library reads them.
//
// Coders follow the rules of the framing layer: one routine encodes, decodes
// (allocating what it reads) and frees by the stream's operation and returns 1
// or 0. A decode that fails part-way releases what it had filled; counts that
// are negative or cannot fit in the bytes left are refused before anything is
// allocated. Estimators return an upper bound of the encoded body, 0 for null.
#pragma once

#include <cstdint>

#include "shared/libxdr/zor_records_alloc.h"
#include "shared/libxdr/zor_xdr.h"

struct zorCallbacks;

// Cluster-name reply (ZOR_UNAME_REPLY).
struct zorname_t {
    char *cluster;
    char *master;  // host of the answering zorkd
    float version;
    unsigned short level;  // on the wire only from header version 4 on
};

// Registration flags.
constexpr int ZOR_REGISTER_TIMEOUT_VALID = 2;
constexpr int ZOR_REGISTER_TAKEOVER = 4;

// Registration request (ZOR_CLIENT_REGISTER and opcode 129).
struct zor_registerreq_t {
    char *name;  // empty: the daemon picks one
    char *description;
    zorCallbacks *callbacks;  // the client library's; never on the wire
    int flags;
    int timeout;  // keep-alive seconds, with ZOR_REGISTER_TIMEOUT_VALID
};
static_assert(sizeof(zor_registerreq_t) == 32);

// An allocation as a client recovers it at registration or lists it.
struct zor_allocation_t {
    char *allocId;
    zor_allocreq_t *request;
    int count;
    zor_host_t *host;
    zor_hostattr_t *hostattr;  // same index as host
    int blockedCount;
    char **blocked;  // hosts the allocation must not be given
    char *client;
    char *user;
};
static_assert(sizeof(zor_allocation_t) == 72);

struct zor_allocation_info_reply_t {
    int count;
    zor_allocation_t *allocations;
};

// Flags of a reclaim entry: the owning client takes reclaims in the extended form.
constexpr int ZOR_RECLAIM_EXTENDED = 2;

struct zor_reclaim_entry_t {
    char *allocId;
    char *consumer;
    int count;
    zor_host_t *hosts;  // slots to give back on each host
    int flags;
};
static_assert(sizeof(zor_reclaim_entry_t) == 40);

// The extended form adds the hosts the daemon would prefer back.
struct zor_reclaim_ext_entry_t {
    char *allocId;
    char *consumer;
    int count;
    zor_host_t *hosts;
    int flags;
    int candidateCount;
    char **candidates;
};
static_assert(sizeof(zor_reclaim_ext_entry_t) == 48);

// Reclaim event (ZOR_ALLOC_RECLAIM), plain form.
struct zor_reclaim_t {
    int count;
    zor_reclaim_entry_t *entries;
    char *client;
    int timeout;  // seconds before the daemon takes the slots by force
};

// Reclaim event for a client registered with opcode 129.
struct zor_reclaim_ext_t {
    int count;
    zor_reclaim_ext_entry_t **entries;
    char *client;
    int timeout;
};

// Pending reclaims handed back at registration; timeouts[i] belongs to entries[i].
struct zor_reclaim_info_reply_t {
    int count;
    zor_reclaim_entry_t *entries;
    int *timeouts;
};

struct zor_reclaim_ext_info_reply_t {
    int count;
    zor_reclaim_ext_entry_t **entries;
    int *timeouts;
};

// Body of a successful ZOR_CLIENT_REGISTER_ACK: four sections, so that a
// client registering again under its old name recovers its state. Only the
// reclaim list of the form the client registered for is coded.
struct zor_registerreply_t {
    zor_registerreq_t client;
    zor_allocation_info_reply_t allocations;
    zor_container_info_reply_t containers;
    zor_reclaim_info_reply_t reclaims;         // opcode 4
    zor_reclaim_ext_info_reply_t reclaimsExt;  // opcode 129
};

// Flags of a reallocation request: min and max are increments.
constexpr int ZOR_REALLOC_INCREMENT = 1;

struct zor_reallocreq_t {
    char *allocId;
    int min;
    int max;
    int flags;  // ZOR_REALLOC_INCREMENT, ZOR_SUBDEMAND_FLAG
    int count;  // sub-demands, coded only with ZOR_SUBDEMAND_FLAG
    zor_alloc_sub_demand_t **subDemands;
};

struct zor_releasereq_t {
    char *allocId;
    int count;
    zor_host_t *hosts;  // slots released on each host
    int flags;          // ZOR_SUBDEMAND_FLAG
    int subCount;
    zor_alloc_sub_demand_t **subDemands;
};

struct zor_hostinforeq_t {
    char *resreq;
    int count;
    char **names;  // decoded with one extra null entry
};

// One host of a host information reply: values[i] is the value of attrNames[i].
struct zor_hostinfo_t {
    char *host;
    int state;  // 0..3
    zor_value_t *values;
};

struct zor_hostinfo_reply_t {
    int attrCount;
    char **attrNames;  // decoded with one extra null entry
    int hostCount;
    zor_hostinfo_t *hosts;  // decoded with one extra empty entry
};

struct zor_hostsummary_t {
    int total;
    int stateCount;
    char **stateNames;
    int *stateHosts;
    int utCount;
    char **utNames;
    int *utHosts;
};

struct zor_masterlist_t {
    char *master;
    int count;
    char **candidates;
};

struct zor_hosttypes_t {
    int count;
    char **types;
};

struct zor_controlhostreq_t {
    char *host;
    int op;  // 0 open, 1 close, 2 restart and 3 stop the ldm, 4 remove
    char *message;
};

struct zor_setpassreq_t {
    char *user;
    int length;
    char *password;  // length bytes; decoded with a terminating zero
};

struct zor_clientinfo_t {
    char *name;
    char *peer;  // address text of the client's connection, empty for none
    char *description;
};
static_assert(sizeof(zor_clientinfo_t) == 24);

struct zor_client_info_reply_t {
    int count;
    zor_clientinfo_t *clients;
};

// One client of the client statistics (ZOR_CLIENT_INFO_REPLY).
struct zor_clientstat_t {
    char *name;
    char *description;
    int channel;  // socket of its connection, -1 for none
    int state;
    int flags;  // registration flags
    char *user;
    int timeout;
};
static_assert(sizeof(zor_clientstat_t) == 48);

// Statistics of one consumer-tree node; the daemon fills them, the client
// library only carries them.
struct zor_treestat_t {
    int i1;
    double d1;
    int i2, i3, i4;
    double d2;
    int i5, i6, i7, i8, i9;
};
static_assert(sizeof(zor_treestat_t) == 64);

struct zor_treenode_t {
    char *name;
    char *text;
    zor_treestat_t *stats;  // on the wire after a bool saying whether it follows
    int value;
};

struct zor_tree_t {
    char *name;
    char *text;
    int value;
    int nodeCount;
    zor_treenode_t *nodes;
};

// Coders.
bool_t xdr_zorname(XDR *xdrs, zorname_t *name, zor_msghdr *header);
bool_t xdr_zor_registerreq(XDR *xdrs, zor_registerreq_t *req, zor_msghdr *header);
bool_t xdr_zor_allocation(XDR *xdrs, zor_allocation_t *alloc, zor_msghdr *header);
bool_t xdr_zor_allocation_info_reply(XDR *xdrs, zor_allocation_info_reply_t *list,
                                     zor_msghdr *header);
bool_t xdr_zor_reclaim(XDR *xdrs, zor_reclaim_t *reclaim, zor_msghdr *header);
bool_t xdr_zor_reclaim_ext(XDR *xdrs, zor_reclaim_ext_t *reclaim, zor_msghdr *header);
bool_t xdr_zor_reclaim_info_reply(XDR *xdrs, zor_reclaim_info_reply_t *list, zor_msghdr *header);
bool_t xdr_zor_reclaim_ext_info_reply(XDR *xdrs, zor_reclaim_ext_info_reply_t *list,
                                      zor_msghdr *header);
bool_t xdr_zor_registerreply(XDR *xdrs, zor_registerreply_t *reply, zor_msghdr *header);
bool_t xdr_zor_registerreply_ext(XDR *xdrs, zor_registerreply_t *reply, zor_msghdr *header);
bool_t xdr_zor_reallocreq(XDR *xdrs, zor_reallocreq_t *req, zor_msghdr *header);
bool_t xdr_zor_releasereq(XDR *xdrs, zor_releasereq_t *req, zor_msghdr *header);
bool_t xdr_zor_hostinforeq(XDR *xdrs, zor_hostinforeq_t *req, zor_msghdr *header);
bool_t xdr_zor_hostinfo_reply(XDR *xdrs, zor_hostinfo_reply_t *reply, zor_msghdr *header);
bool_t xdr_zor_hostsummary(XDR *xdrs, zor_hostsummary_t *summary, zor_msghdr *header);
bool_t xdr_zor_masterlist(XDR *xdrs, zor_masterlist_t *list, zor_msghdr *header);
bool_t xdr_zor_hosttypes(XDR *xdrs, zor_hosttypes_t *types, zor_msghdr *header);
bool_t xdr_zor_controlhostreq(XDR *xdrs, zor_controlhostreq_t *req, zor_msghdr *header);
bool_t xdr_zor_setpassreq(XDR *xdrs, zor_setpassreq_t *req, zor_msghdr *header);
bool_t xdr_zor_clientinfo(XDR *xdrs, zor_clientinfo_t *info);
// Requires the header.
bool_t xdr_zor_client_info_reply(XDR *xdrs, zor_client_info_reply_t *list, zor_msghdr *header);
bool_t xdr_zor_clientstat(XDR *xdrs, zor_clientstat_t *stat, zor_msghdr *header);
bool_t xdr_zor_tree(XDR *xdrs, zor_tree_t *tree, zor_msghdr *header);

// Decode-only readers of the client library; each returns a new record the
// caller owns, or null.
zorname_t *xdr_zorname_a(XDR *xdrs, zor_msghdr *header);
zor_reclaim_t *xdr_new_reclaim(XDR *xdrs, zor_msghdr *header);
zor_reclaim_ext_t *xdr_new_reclaim_ext(XDR *xdrs, zor_msghdr *header);
// Count, then the clients. Null with *count -1 on failure, null with *count 0
// for an empty list.
zor_clientstat_t *xdr_clients_a(XDR *xdrs, int *count, zor_msghdr *header);
// Count, then the trees; a count of 0 yields one empty tree (and *count 0).
// Null with *count -1 on failure.
zor_tree_t *xdr_trees_a(XDR *xdrs, int *count, zor_msghdr *header);

// Size estimators.
int xdrlen_zor_registerreq(const zor_registerreq_t *req);
int xdrlen_zor_allocation(const zor_allocation_t *alloc);
int xdrlen_zor_allocation_info_reply(const zor_allocation_info_reply_t *list);
int xdrlen_zor_reclaim_entry(const zor_reclaim_entry_t *entry);
int xdrlen_zor_reclaim_ext_entry(const zor_reclaim_ext_entry_t *entry);
int xdrlen_zor_reclaim_info_reply(const zor_reclaim_info_reply_t *list);
int xdrlen_zor_reclaim_ext_info_reply(const zor_reclaim_ext_info_reply_t *list);
// The body: the four records plus their four section words. A sender adds the
// 28-byte header.
int xdrlen_zor_registerreply(const zor_registerreply_t *reply);
int xdrlen_zor_registerreply_ext(const zor_registerreply_t *reply);
int xdrlen_zor_reallocreq(const zor_reallocreq_t *req);
int xdrlen_zor_releasereq(const zor_releasereq_t *req);
int xdrlen_zor_hostinforeq(const zor_hostinforeq_t *req);
int xdrlen_zor_hostinfo_reply(const zor_hostinfo_reply_t *reply);
int xdrlen_zor_hostsummary(const zor_hostsummary_t *summary);
int xdrlen_zor_masterlist(const zor_masterlist_t *list);
int xdrlen_zor_hosttypes(const zor_hosttypes_t *types);
int xdrlen_zor_controlhostreq(const zor_controlhostreq_t *req);
int xdrlen_zor_setpassreq(const zor_setpassreq_t *req);
int xdrlen_zor_clientinfo(const zor_clientinfo_t *info);
int xdrlen_zor_client_info_reply(const zor_client_info_reply_t *list);
