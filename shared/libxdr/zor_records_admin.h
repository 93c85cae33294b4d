// Kernel protocol records of the administrative requests: consumers, users,
// roles, authorization roles and permissions, hosts per consumer, resource
// groups, dynamic debugging, policy parameters, host activation and the
// per-allocation metadata texts.
//
// Coders encode, decode (allocating what they read) and free by the stream's
// operation and return 1 or 0. A decode that fails releases what it had filled.
// Estimators return an upper bound of the encoded size, 0 for a null record.
#pragma once

#include "shared/libxdr/zor_records_alloc.h"
#include "shared/libxdr/zor_xdr.h"

struct hashtab_t;

// A consumer's settings; the parent path travels before it as its own string.
struct zor_consumer_prop_t {
    char *name;
    int adminCount;
    char **admins;
    int userCount;
    char **users;
    int groupCount;
    char **groups;   // resource groups the consumer may use
    char *execUser;  // operating-system account its work runs under
    int value1;      // reclamation timeout
    int value2;      // rebalance
    int *ext;        // the extended form's four ints, else null
};

struct zor_user_t {
    char *name;
    char *password;
    char *telephone;
    char *email;
    char *description;
};
static_assert(sizeof(zor_user_t) == 40);

struct zor_userinfo_reply_t {
    int count;
    zor_user_t *users;
};

// Role codes on the wire.
enum zor_role_type {
    ZOR_ROLE_CLUSTER_ADMIN = 1,
    ZOR_ROLE_CONSUMER_ADMIN = 2,
    ZOR_ROLE_CONSUMER_USER = 3,
};

struct zor_role_t {
    int type;  // a zor_role_type
    char *name;
};
static_assert(sizeof(zor_role_t) == 16);

// The wire carries the strings as s2, s1, s3.
struct zor_permission_t {
    int code;
    char *s1;
    char *s2;
    char *s3;
};
static_assert(sizeof(zor_permission_t) == 32);

struct zor_rbac_role_t {
    char *name;
    char *description;
    int count;
    zor_permission_t *permissions;
};

struct zor_permissioninfo_reply_t {
    int count;
    zor_permission_t *permissions;
};

struct zor_rbacroleinfo_reply_t {
    int count;
    zor_rbac_role_t *roles;
};

// For example a role name and a user name.
struct zor_rbacreq_t {
    char *name;
    char *value;
};
static_assert(sizeof(zor_rbacreq_t) == 16);

struct zor_userlist_t {
    int count;
    char **names;
};

// The hosts of one consumer as the client reads them.
struct zor_consumerhost_t {
    char *consumer;
    int hostCount;
    zor_host_t *hosts;
};

struct zor_consumerhosts_list_t {
    int count;
    zor_consumerhost_t *entries;
};

// The daemon's account of one consumer's hosts, kept in a table keyed by the
// consumer path: `hosts` maps each host name to a malloc'd int of slots.
// `consumer` is borrowed (the path the record was made for), not owned.
struct zor_hocinfo_t {
    const char *consumer;
    hashtab_t *hosts;
};

// Resource group flags.
constexpr int ZOR_HOSTGROUP_RESREQ = 1;   // hosts chosen by a resource requirement
constexpr int ZOR_HOSTGROUP_FORMULA = 2;  // a slot formula follows the members

struct zor_hostgroupconf_t {
    char *name;  // "LOST_AND_FOUND" is reserved
    char *description;
    int value;
    int flags;
    char *resreq;
    int count;
    zor_host_t *members;  // listed hosts and their slots
    char *slotFormula;    // coded only with ZOR_HOSTGROUP_FORMULA
};
static_assert(sizeof(zor_hostgroupconf_t) == 56);

struct zor_hostgroupinfo_t {
    char *name;
    char *hosts;  // text of the group's hosts
    int free;
    int used;  // the group's slots minus free
    zor_hostgroupconf_t *conf;
};
static_assert(sizeof(zor_hostgroupinfo_t) == 32);

struct zor_hostgroupinfo_list_t {
    int count;
    zor_hostgroupinfo_t *infos;
};

// Debug request types; above 5 the daemon refuses the request.
enum {
    ZOR_DEBUG_ZORKD_ON = 0,
    ZOR_DEBUG_ZORKD_OFF = 1,
    ZOR_DEBUG_RXM_ON = 2,
    ZOR_DEBUG_RXM_OFF = 3,
    ZOR_DEBUG_LDM_ON = 4,
    ZOR_DEBUG_LDM_OFF = 5,
};

// A per-object debug filter: object kind and object name.
struct zor_debugpair_t {
    char *kind;
    char *name;
};

// Wire order: type, level, timingLevel, logClass, host, logLocation, count,
// pairs. The host routes the request to a host's rxm or ldm.
struct zor_debugreq_t {
    int type;
    char *host;
    int level;  // 0 LOG_DEBUG, 1 LOG_TRACE
    int timingLevel;
    char *logClass;     // LC_ names of the daemon log
    char *logLocation;  // log directory and/or file-name prefix
    int count;
    zor_debugpair_t *pairs;
};
static_assert(sizeof(zor_debugreq_t) == 56);

// Name and value pairs travel interleaved; in memory they are two arrays.
struct zor_policy_params_t {
    int count;
    char **names;
    char **values;
};

struct zor_activatehostreq_t {
    char *host;
    int op;        // activate or deactivate
    int priority;  // 19 is the lowest
    char *message;
};

// Key: an allocation id; value: the text kept for it.
struct zor_metadata_info_t {
    char *key;
    char *value;
};
static_assert(sizeof(zor_metadata_info_t) == 16);

struct zor_metadata_req_t {
    int reserved;  // not interpreted
    int count;
    zor_metadata_info_t *entries;
};

struct zor_metadata_reply_t {
    int count;
    zor_metadata_info_t *entries;
};

// Body of a resource plan change: the target consumer path and the plan text.
struct zor_setcsmtree_t {
    char *path;
    char *text;
};

struct zor_stringpair_t {
    char *first;
    char *second;
};

// Coders.
bool_t xdr_zor_consumer_prop(XDR *xdrs, zor_consumer_prop_t *prop, zor_msghdr *header);
bool_t xdr_zor_consumer_prop_ext(XDR *xdrs, zor_consumer_prop_t *prop, zor_msghdr *header);
bool_t xdr_zor_user(XDR *xdrs, zor_user_t *user, zor_msghdr *header);
bool_t xdr_zor_userinfo_reply(XDR *xdrs, zor_userinfo_reply_t *list, zor_msghdr *header);
bool_t xdr_zor_role(XDR *xdrs, zor_role_t *role, zor_msghdr *header);
bool_t xdr_zor_permission(XDR *xdrs, zor_permission_t *perm, zor_msghdr *header);
bool_t xdr_zor_rbac_role(XDR *xdrs, zor_rbac_role_t *role, zor_msghdr *header);
bool_t xdr_zor_permissioninfo_reply(XDR *xdrs, zor_permissioninfo_reply_t *list,
                                    zor_msghdr *header);
bool_t xdr_zor_rbacroleinfo_reply(XDR *xdrs, zor_rbacroleinfo_reply_t *list, zor_msghdr *header);
bool_t xdr_zor_rbacreq(XDR *xdrs, zor_rbacreq_t *req, zor_msghdr *header);
bool_t xdr_zor_userlist_t(XDR *xdrs, zor_userlist_t *list, zor_msghdr *header);
// Encode only: the daemon's table of zor_hocinfo_t keyed by consumer path.
bool_t xdr_consumerhosts_reply(XDR *xdrs, hashtab_t *table, zor_msghdr *header);
bool_t xdr_consumerhosts_list(XDR *xdrs, zor_consumerhosts_list_t *list, zor_msghdr *header);
bool_t xdr_zor_hostgroupconf(XDR *xdrs, zor_hostgroupconf_t *conf, zor_msghdr *header);
bool_t xdr_zor_hostgroupinfo(XDR *xdrs, zor_hostgroupinfo_t *info, zor_msghdr *header);
bool_t xdr_zor_hostgroupinfo_list(XDR *xdrs, zor_hostgroupinfo_list_t *list, zor_msghdr *header);
bool_t xdr_zor_debugreq(XDR *xdrs, zor_debugreq_t **req, zor_msghdr *header);
bool_t xdr_zor_policy_params(XDR *xdrs, zor_policy_params_t *params, zor_msghdr *header);
bool_t xdr_zor_activatehostreq(XDR *xdrs, zor_activatehostreq_t *req, zor_msghdr *header);
bool_t xdr_zor_metadata_info(XDR *xdrs, zor_metadata_info_t *info, zor_msghdr *header);
bool_t xdr_zor_metadata_req(XDR *xdrs, zor_metadata_req_t *req, zor_msghdr *header);
bool_t xdr_zor_metadata_reply(XDR *xdrs, zor_metadata_reply_t *reply, zor_msghdr *header);
bool_t xdr_zor_consumertreereq(XDR *xdrs, int *which, zor_msghdr *header);
bool_t xdr_zor_resplanreq(XDR *xdrs, char **name, zor_msghdr *header);
bool_t xdr_zor_csmtree_reply(XDR *xdrs, char **text, zor_msghdr *header);
bool_t xdr_zor_setcsmtree(XDR *xdrs, zor_setcsmtree_t *req, zor_msghdr *header);
bool_t xdr_zor_string(XDR *xdrs, char **text, zor_msghdr *header);
// 1 only when both strings were coded; a failed decode releases both.
bool_t xdr_zor_stringpair(XDR *xdrs, zor_stringpair_t *pair, zor_msghdr *header);

// Size estimators.
int xdrlen_zor_consumer_prop(const zor_consumer_prop_t *prop);
int xdrlen_zor_consumer_prop_ext(const zor_consumer_prop_t *prop);
int xdrlen_zor_user(const zor_user_t *user);
int xdrlen_zor_userinfo_reply(const zor_userinfo_reply_t *list);
int xdrlen_zor_role(const zor_role_t *role);
// A role list: the count and each role in a section; 4 for an empty list.
int xdrlen_zor_roles(const zor_role_t *roles, int count);
int xdrlen_zor_permission(const zor_permission_t *perm);
int xdrlen_zor_rbac_role(const zor_rbac_role_t *role);
int xdrlen_zor_permissioninfo_reply(const zor_permissioninfo_reply_t *list);
int xdrlen_zor_rbacroleinfo_reply(const zor_rbacroleinfo_reply_t *list);
int xdrlen_zor_rbacreq(const zor_rbacreq_t *req);
int xdrlen_zor_userlist_t(const zor_userlist_t *list);
int xdrlen_consumerhosts_reply(hashtab_t *table);
int xdrlen_zor_hostgroupconf(const zor_hostgroupconf_t *conf);
int xdrlen_zor_hostgroupinfo(const zor_hostgroupinfo_t *info);
int xdrlen_zor_hostgroupname(const char *name);
int xdrlen_zor_debugreq(const zor_debugreq_t *req);
int xdrlen_zor_activatehostreq(const zor_activatehostreq_t *req);
int xdrlen_zor_metadata_info(const zor_metadata_info_t *info);
int xdrlen_zor_metadata_req(const zor_metadata_req_t *req);
int xdrlen_zor_metadata_reply(const zor_metadata_reply_t *reply);
int xdrlen_zor_consumertreereq(const int *which);
int xdrlen_zor_resplanreq(const char *name);
