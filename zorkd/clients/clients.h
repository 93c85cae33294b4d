// The client manager, the access check and the authorization plug-in.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shared/channel/channel.h"
#include "shared/channel/sec_plugin.h"
#include "shared/misc/token_file.h"
#include "shared/libxdr/zor_records_admin.h"
#include "shared/libxdr/zor_records_alloc.h"
#include "shared/libxdr/zor_records_client.h"
#include "shared/rt/hash.h"
#include "shared/rt/list.h"
#include "zorkd/clients/rbac_plugin.h"
#include "zorkd/frame/records.h"
#include "zorkd/sched/allocator.h"

struct HostRecord;
struct ContainerControlBlock;

// Kinds of the access check: the role types.
enum {
    ROLE_NULL = 0,
    ROLE_CLUSTER_ADMIN = 1,
    ROLE_CONSUMER_ADMIN = 2,
    ROLE_CONSUMER_USER = 3,
    ACCESS_CLUSTER_ADMIN = ROLE_CLUSTER_ADMIN,
    ACCESS_CONSUMER_ADMIN = ROLE_CONSUMER_ADMIN,
    ACCESS_CONSUMER_USER = ROLE_CONSUMER_USER,
};

// A role held: its type and, for the consumer roles, the consumer's path
// without the hierarchy's root name.
struct zorRole {
    int type;
    std::string consumer;
};

// Client flags: a lost channel leaves a zombie; keepAlive is given; this
// registration may take over a connected one of the same name.
enum : unsigned {
    CLIENT_RECOVERABLE = 1,
    CLIENT_KEEPALIVE_GIVEN = 2,
    CLIENT_TAKEOVER = 4,
};
// regFlags: registered with the extended reclaim list.
enum : unsigned { CLIENT_REG_EXTENDED = 2 };
// Seconds a disconnected client stays registered, and a zombie's default keep.
enum { CLIENT_ZOMBIE_DELAY = 300, CLIENT_ZOMBIE_KEEP = 900 };

// The client manager's blocks, in one record.
struct ClientTable {
    list_ *ccb = nullptr;            // every client block, newest first
    hashtab_t *clientTab = nullptr;  // name -> block
    hashtab_t *ctab = nullptr;       // socket number in decimal -> block
};
extern ClientTable clientTable;

// ---- Client table and registration ----

// Client tables and the security plug-in; 0 or -1.
int clientinit();
// Fills the dispatch slots of the client manager's requests.
void clientHandlers();
// The metadata requests 211 and 213, registered by clientHandlers.
int zorsetmetadata(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorgetmetadata(channel_t *chan, XDR *xdrs, zor_msghdr *header);
void metadataHandlers();
// The allocation requests 8, 45, 47 and 10; clientHandlers fills their slots.
void allocHandlers();
int zorallocreq(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorreallocreq(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorreleasereq(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorallocfree(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorregister(channel_t *chan, XDR *xdrs, zor_msghdr *header, int opcode);
int zorunregister(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorclientremove(channel_t *chan, XDR *xdrs, zor_msghdr *header);
// Socket-down callback of client channels; 0.
int clientstroke(channel_t *chan);
// Housekeeping: zombie marking and expiry of clients.
void client_housekeeping();
// Removes one client; the caller writes the client snapshot afterwards.
void clientcleanup(ClientControlBlock *client);
// Lookups; null for a null argument or an unknown key.
ClientControlBlock *clientbychan(channel_t *chan);
ClientControlBlock *clientbyname(const char *name);
Allocation *clientallocbyid(ClientControlBlock *client, const char *allocId);
HostAcct *allochacctbyhost(Allocation *alloc, const char *host);
// The reclaim lists of the registration reply; 0, or -1 for a null argument.
int fillReclaimInfoReply4Client(zor_reclaim_info_reply_t *reply, ClientControlBlock *client);
int fillReclaimExtInfoReply4Client(zor_reclaim_ext_info_reply_t *reply, ClientControlBlock *client);

// ---- Client status file ----

// Rewrites the client status file.
void client_snapshot();
// One client's record by name (0, -1 when there is none, else the writer's
// error), and every client's name in the file's order.
int writeOneClient(lexer_t *lx, const char *name);
void eachClientName(void (*fn)(const char *name));
// After a request: the changes of administrative requests that reach across
// allocations, consumer trees and clients are marked for the turn's commit.
void markRequestChanges(int opcode);
// Reads the client status file; 0, or -1 when it exists and cannot be opened.
int client_recover();
// Rebuilds one client of the status file, taking its texts; 0, or -1 when
// the record is refused.
struct ClientStatusRecord;
int recoverclient(ClientStatusRecord *rec);

// ---- Logon ----

// What logon and the access checks hold, in one record.
struct UserControl {
    secCtx *secctx = nullptr;         // administration context of the default plug-in
    int enabled = 0;                  // 1 when the plug-in offers no administration of its own
    hashtab_t *clusAdmins = nullptr;  // the cluster administrators
};
extern UserControl userControl;

int secinit();
int zorlogon(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorlogoff(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorrefreshcredential(channel_t *chan, XDR *xdrs, zor_msghdr *header);
// Drops the logon context of the socket (decimal text).
void dropchanctx(const char *key);
// "DETAIL: [IP] is <peer>", or "-" without channel or buffer.
const char *auditDetailIP(channel_t *chan, char *buf, int size);

// ---- Users and access ----

// 0 when the channel's user may act as `type` on `consumer`, else a kernel
// error number.
int checkAccess(channel_t *chan, int type, const char *consumer);
// The user the channel's completed logon names, or null. Owned by the context.
const char *channelUser(channel_t *chan);
// The audit line of a request on `object` by the channel's user: `action`
// with `detail` on success, the action after it with the error's text
// otherwise, the comment cut to `maxDetail` bytes. Nothing without an audit log.
void auditRequest(channel_t *chan, int type, int objectKind, const char *object, int action,
                  int code, const std::string &detail, size_t maxDetail = std::string::npos);
// The same check for a user name (null: nobody logged on).
int checkUserAccess(const char *user, int type, const char *consumer);
// 0 when the channel's user holds `type` on the node and every node below.
int checkSubtreeAdmin(channel_t *chan, int type, const char *consumer);
// A new copy of the name as roles compare it, or null for none or a name
// longer than 255 characters.
char *normUserName(const char *name);
// 1 when the user is known.
int checkUser(const char *name);
// 1 when the user database holds the name.
int userKnown(const char *name);
// The execution user of the consumer or its nearest ancestor (a new copy), or null.
char *consumerExecUser(const char *consumer);
// The user's roles, consumer roles of the deepest nodes first, role 1 last.
int rolesOfUser(const char *user, std::vector<zorRole> &list);
// The users holding a role; 0 or 30.
int getusers4role(int type, const char *consumer, std::vector<std::string> &list);
// Grants (add) or revokes a role; flags bit 1: on every node below too.
// 0 changed, -1 nothing to change, else an error number.
int do_adddellroleuser(channel_t *chan, const char *user, int flags, const zorRole &role, bool add,
                       int *changed);
// Revokes every role of the user; 0, or the first error (also in *error).
int removeUserRoles(channel_t *chan, const char *user, int *error);
// "ConsumerTrees.xml" in the configuration directory.
std::string consumerConfPath();
int zorgetroles4user(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorgetusers4role(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zoradddelroleuser(channel_t *chan, XDR *xdrs, zor_msghdr *header, int opcode);
// Sets up the user database; 0.
int userinit();
// The execution-user password store (passwd.tav). Loads it: 0, also when the
// file cannot be read (later saves are then refused); -1 when memory runs out.
int pass_load(const char *path);
// The user's scrambled password, terminated (a new copy), or null.
char *pass_get(const char *name);
// Stores a scrambled form of at most 64 characters: 0, 1 for a name over 63
// characters or a form too long, -1 when memory runs out.
int pass_set(const char *name, const char *form);
// Rewrites the file: 0, or -1 leaving the old one.
int pass_save();
// Whether a scrambled form is the AES text form.
bool isAesForm(const char *text);
// Convert a 64-byte password field in place; 0, or -1 leaving it unchanged.
int pass_aes2des(char *field);
int pass_des2aes(char *field);
// Writes `bytes` to `tmp` (created anew, never through a link, with `mode`),
// syncs it and renames it over `path`: 0, or -1 leaving `path` as it was.
int secureReplace(const char *path, const char *tmp, const std::string &bytes, mode_t mode);
int zorsetpass(channel_t *chan, XDR *xdrs, zor_msghdr *header);
// users.xml passwords: the stored (enciphered) form of a plain text and back;
// new copies, or null.
char *encodeUserPassword(const char *plain);
char *decodeUserPassword(const char *stored);
// The stored password of a user of users.xml (a new copy), or null.
char *getUserPassword(const char *name);
// users.xml: 0 when read, -1 otherwise; rewritten whole: 0, 31 or 2.
int loadUserDatabase(const char *path);
int updateUserDatabase(const char *path);
// 0, or -1 with zor_errno set.
int do_useradd(const zor_user_t *req);
int do_usermodify(const zor_user_t *req);
int deleteUser(const char *name);
// A CONFIG audit record on a user: `action` on success (with `detail`), the
// action after it with the error's text otherwise.
void auditUser(channel_t *chan, const char *name, int action, int code, const std::string &detail);
int zoruseradd(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorusermodify(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zoruserdel(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zoruserlist(channel_t *chan, XDR *xdrs, zor_msghdr *header);
// Reads the cluster administrators of ConsumerTrees.xml; 0 or -1.
int clusadmininit(const char *path);

// ---- Client requests and notifications ----

int zorclientinfo(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorlocate(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorwhitelist(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorverifyresreq(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorverifyconsumerpath(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int fillClientInfoReply(zor_client_info_reply_t *reply, const char *name);
int fillHostAttr(zor_hostattr_t *attrs, HostAcct *acct);
int notifyHostStateChange(HostRecord *host, int state);
int notifyAllocHostStateChange(Allocation *alloc, zor_hoststatechange_t *chg);
int notifyContainerStateChg(ContainerControlBlock *container, int state);
// Queues the grant notice (27) of each grant on its client's channel, in the
// order granted; what could not be queued is logged.
void sendGrantNotices(const GrantList &grants);

// ---- Consumer requests ----

// Fills the consumer code's hooks and the dispatch slots of its requests.
void consumerHandlers();
int zorgetconsumertree(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorgetresplan(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zoraddconsumer(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorsetconsumer(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zordelconsumer(channel_t *chan, XDR *xdrs, zor_msghdr *header);

// ---- Resource plan and resource group requests ----

void planHandlers();
int zorgetpolicytw(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorsetpolicyparams(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorsetresplan(channel_t *chan, XDR *xdrs, zor_msghdr *header);
void groupHandlers();
// The host control (43) and activation (127) requests.
int zorctrlhost(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zoractivatehost(channel_t *chan, XDR *xdrs, zor_msghdr *header);
void hostControlHandlers();
int zoraddhostgroup(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorsethostgroup(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zordelhostgroup(channel_t *chan, XDR *xdrs, zor_msghdr *header);

// ---- Authorization plug-in ----

// Loads the plug-in at `path` (else RBAC_PLUGIN_NAME) with `parameter` (else
// RBAC_PLUGIN_PARAM): 0 loaded (also when it was already), 1 no plug-in (its
// features stay off), 3 the library cannot be loaded, 5 no memory, 9 no entry
// point, 10 the entry point failed or left a required slot empty.
int RBAC_initialize(const char *path, const char *parameter, const rbacHostOps *hostOps);
// Unloads it; run by the exit routine.
void RBAC_finalize();
// 0 when a plug-in is loaded, 2 otherwise.
int RBAC_status();
// The kernel error number of a plug-in result.
int RBAC_mapError(int result);
// One wrapper per callback slot: the plug-in's result, or 2 without a plug-in.
int RBAC_addRole(zor_rbac_role_t *role);
int RBAC_modifyRole(zor_rbac_role_t *role);
int RBAC_delRole(const char *name);
int RBAC_getPermissions(zor_rbacreq_t *req, zor_permissioninfo_reply_t *reply);
int RBAC_getUsers4Role(zor_rbacreq_t *req, zor_userlist_t *users);
int RBAC_getRoles(zor_rbacreq_t *req, int selector, zor_rbacroleinfo_reply_t *reply);
int RBAC_assignUsers2Role(zor_rbacreq_t *req, zor_userlist_t *users, int option);
int RBAC_unassignUsers4Role(zor_rbacreq_t *req, zor_userlist_t *users, int option);
int RBAC_userDeleted(const char *user);
int RBAC_consumerDeleted(const char *path);
int RBAC_checkPermission(zor_rbacreq_t *req, const char *object, const char *permission,
                         int *result);
// Callbacks of the plug-in into the daemon (see rbacHostOps).
int isSubConsumer(const char *a, const char *b);
int isUserAvailable(const char *user);
int isConsumerAvailable(const char *path);
// The role and permission requests 130 to 148.
int zorgetpermissions(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorcheckrbacpermission(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zormodifyrbacrole(channel_t *chan, XDR *xdrs, zor_msghdr *header, int add);
int zordelrbacrole(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorgetrbacroles(channel_t *chan, XDR *xdrs, zor_msghdr *header, int selector);
int zorgetusers4rbacrole(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorassignusers2rbacrole(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorunassignusers4rbacrole(channel_t *chan, XDR *xdrs, zor_msghdr *header);
