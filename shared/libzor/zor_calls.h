// The kernel client library's calls, one per kernel request: logon and
// credentials, allocations, containers and hosts, chunk batching, metadata,
// event copies, and the query and administration requests.
//
// Every call fails with zor_errno 1 without a connection. Calls return 0 or a
// count (or a record or text) on success and -1 (or null) on failure, with the
// cause in zor_errno. Arrays and records handed out belong to the caller, who
// releases them with the function named beside the call.
#pragma once

#include <cstddef>

#include "shared/libzor/zor_client.h"

// ---- Logon and credentials ----

// Zor_errno for a failure kind the security plug-in reports: 2 gives 66, 3
// gives 67, any other 43.
int zor_logonerror(int kind);
// Logs on with a user and password and/or an exported credential text at
// *cred (offered first); on success *cred receives a new credential.
int zor_logon(zorConn *conn, const char *user, const char *password, char **cred);
// The same with a credential lifetime (1..5270400; larger values are clamped).
int zor_logon2(zorConn *conn, const char *user, const char *password, char **cred, int lifetime);
int zor_logoff(zorConn *conn);
// Replaces the logon context by one made from the current credential; *cred
// receives the new credential text.
int zor_renewcred(zorConn *conn, char **cred);
int zor_seccall(zorConn *conn, void *a1, void *a2, void *a3, void *a4, void *a5);

// ---- Allocations, containers and hosts ----

int zor_allocreq(zorConn *conn, zor_allocreq_t *req, char **allocId);
int zor_reallocreq(zorConn *conn, zor_reallocreq_t *req);
int zor_releasereq(zorConn *conn, zor_releasereq_t *req);
int zor_allocfree(zorConn *conn, char **allocId);
// Inside an open chunk of the calling thread both container calls queue
// their request and fail with 118; the result comes from zor_endchunk.
int zor_startcontainer(zorConn *conn, zor_container_start_req_t *req, char **containerId);
int zor_signalcontainer(zorConn *conn, zor_container_signal_req_t *req);
// `hosts` is null-terminated.
int zor_whitelist(zorConn *conn, const char *allocId, char **hosts);
// The list sorted by container id; release with zor_free_container_info_reply.
int zor_containerinfo(zorConn *conn, zor_container_info_reply_t *list);
int zor_controlhost(zorConn *conn, zor_controlhostreq_t *req);
// Count of clients; *clients released with zor_free_clientinfos.
int zor_locate(zorConn *conn, const char *name, zor_clientinfo_t **clients);
// Count of hosts; release with zor_free_hostattrs(*attrNames, *hosts, count).
int zor_gethostinfo(zorConn *conn, zor_hostinforeq_t *req, zor_hostinfo_t **hosts,
                    char ***attrNames);
int zor_hostsummary(zorConn *conn, zor_hostsummary_t *summary);
int zor_masterlist(zorConn *conn, zor_masterlist_t *list);
int zor_hosttype(zorConn *conn, zor_hosttypes_t *types);
int zor_getconsumertree(zorConn *conn, int *which, char **reply);
int zor_clientremove(zorConn *conn, const char *name);
int zor_verifyconsumerpath(zorConn *conn, const char *path, const char *group);
int zor_verifyresreq(zorConn *conn, const char *resreq);
// Container ids: absent or empty first, shorter before longer, then bytes.
int zor_cmpcontainerid(const void *a, const void *b);

// ---- Chunks, metadata and event copies ----

// The result of one chunked call.
struct zor_chunkresult {
    int reserved;       // 0
    int status;         // 118 until its reply was matched, then the reply's status
    int kind;           // opcode of the queued request: 14 start, 16 signal
    char *containerId;  // a start's new container, owned by the result
};

int zor_startchunk(zorConn *conn);
// Sends the queued calls in one request; 0 with one result per call, in order.
int zor_endchunk(zorConn *conn, zor_chunkresult ***results, int *count);
void zor_freechunkresults(zor_chunkresult **results, int count);
int zor_setmetadata(zorConn *conn, zor_metadata_req_t *req);
// Fills *reply (release with zor_free_metadata_reply); asks for at least one id.
int zor_getmetadata(zorConn *conn, zor_metadata_req_t *req, zor_metadata_reply_t *reply);
// Deep copies, released with the event's release function; null for a null
// event or when a copy cannot be made whole.
zor_hoststatechange_t *zor_dup_hoststatechange(const zor_hoststatechange_t *event);
zor_containerstatechg_t *zor_dup_containerstatechg(const zor_containerstatechg_t *event);
zor_reclaim_t *zor_dup_reclaim(const zor_reclaim_t *event);
zor_allocreply_t *zor_dup_allocreply(const zor_allocreply_t *event);

// ---- Queries and administration ----

// Slot totals the kernel computes for a consumer, in the kernel's order.
struct zor_availres_t {
    int values[4];
};

zorname_t *zor_uname(zorConn *conn);
void zor_free_zorname(zorname_t *name);
int zor_halt(zorConn *conn);
int zor_reboot(zorConn *conn);
// The kernel's text dumps, always ending in a NUL; free with zor_free.
char *zor_gettreetext(zorConn *conn);
char *zor_getalloc(zorConn *conn);
char *zor_getstat(zorConn *conn);
// Null with *count 0 when no client is registered.
zor_clientstat_t *zor_clientinfo(zorConn *conn, int *count);
void zor_free_clientinfo(zor_clientstat_t *clients, int count);

int zor_addconsumer(zorConn *conn, zor_consumer_prop_t *prop, const char *path);
int zor_setconsumer(zorConn *conn, zor_consumer_prop_t *prop, const char *path);
int zor_addconsumerext(zorConn *conn, zor_consumer_prop_t *prop, const char *path);
int zor_setconsumerext(zorConn *conn, zor_consumer_prop_t *prop, const char *path);
int zor_delconsumer(zorConn *conn, const char *path);
int zor_useradd(zorConn *conn, zor_user_t *user);
int zor_usermodify(zorConn *conn, zor_user_t *user);
int zor_userdel(zorConn *conn, const char *name);
// Each user released with zor_free_user, then the array.
int zor_userlist(zorConn *conn, zor_user_t **users);
// Released with zor_free_roles.
int zor_getroles4user(zorConn *conn, const char *user, zor_role_t **roles);
// Released with zor_free_strings.
int zor_getusers4role(zorConn *conn, int role, const char *roleText, char ***names);
int zor_addroleuser(zorConn *conn, int role, const char *roleText, int option, const char *user);
int zor_delroleuser(zorConn *conn, int role, const char *roleText, int option, const char *user);

// Released with zor_free_permissioninfo_reply on a {count, array} record.
int zor_getpermissions(zorConn *conn, zor_rbacreq_t *req, zor_permission_t **perms);
int zor_getpermissions4role(zorConn *conn, zor_rbacreq_t *req, const char *text1,
                            const char *text2);
int zor_addrbacrole(zorConn *conn, zor_rbac_role_t *role);
int zor_modifyrbacrole(zorConn *conn, zor_rbac_role_t *role);
int zor_delrbacrole(zorConn *conn, const char *name);
int zor_getrbacroles(zorConn *conn, zor_rbacreq_t *req, zor_rbac_role_t **roles);
int zor_getrbacroles2(zorConn *conn, zor_rbacreq_t *req, zor_rbac_role_t **roles);
int zor_getusers4rbacrole(zorConn *conn, zor_rbacreq_t *req, char ***names);
int zor_assignusers2rbacrole(zorConn *conn, zor_rbacreq_t *req, zor_userlist_t *users, int option);
int zor_unassignusers4rbacrole(zorConn *conn, zor_rbacreq_t *req, zor_userlist_t *users,
                               int option);

// One entry per consumer path between a listed path and `path`, with the
// slots of every path at or below it summed per host; zor_free_consumerhosts.
int zor_getconsumerhosts(zorConn *conn, const char *path, zor_consumerhost_t **entries);
int zor_getconsumeralloc(zorConn *conn, const char *path, zor_allocation_t **allocs);
int zor_gethostgroupinfo(zorConn *conn, const char *names, zor_hostgroupinfo_t **infos);
int zor_addhostgroup(zorConn *conn, zor_hostgroupconf_t *conf);
int zor_sethostgroup(zorConn *conn, zor_hostgroupconf_t *conf);
int zor_delhostgroup(zorConn *conn, const char *name);
int zor_setmasterlist(zorConn *conn, char **hosts);
int zor_debug(zorConn *conn, zor_debugreq_t *req);
int zor_getpolicytw(zorConn *conn, const char *name, char **text);
// One trailing '/' is removed from `path` in place.
int zor_setresplan(zorConn *conn, char *path, const char *plan);
int zor_getresplan(zorConn *conn, const char *request, char **text);
int zor_getavailresourcesforconsumer(zorConn *conn, const char *path, const char *group,
                                     zor_availres_t *out);
int zor_setpolicyparams(zorConn *conn, zor_policy_params_t *params);
// *pairs: *count {name, value}; free each text and the array.
int zor_getconf(zorConn *conn, int *count, zor_stringpair_t **pairs);
int zor_activatehost(zorConn *conn, zor_activatehostreq_t *req);

void *zor_allocblock(size_t size);
void zor_free(void *block);
