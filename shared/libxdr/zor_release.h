// Plain release functions for kernel protocol records that callers built or
// received, and the initialisers of container specifications and usage
// records.
//
// Every function does nothing for a null pointer. A "clear" or contents
// release frees the record's strings and arrays, nulls their pointers and
// zeroes their counts, and leaves the record itself; the others free the
// record too.
#pragma once

#include "shared/libxdr/zor_records_admin.h"
#include "shared/libxdr/zor_records_alloc.h"
#include "shared/libxdr/zor_records_client.h"

// A queued kernel event of the client library.
struct zorEvent {
    int kind;  // zor_event_kind
    void *record;
};

enum zor_event_kind {
    ZOR_EVENT_ALLOCREPLY = 1,
    ZOR_EVENT_RECLAIM = 2,
    ZOR_EVENT_CONTAINERSTATECHG = 3,
    ZOR_EVENT_HOSTSTATECHANGE = 4,
    ZOR_EVENT_RECLAIM_EXT = 6,
    ZOR_EVENT_BACKUP = -1,      // a zor_reclaim_t-shaped backup update
    ZOR_EVENT_BACKUP_EXT = -2,  // a zor_reclaim_ext_t-shaped backup update
};

void zor_xfree(void *p);

// Allocations and containers.
void zor_free_host(zor_host_t *host);
void zor_free_hostattr(zor_hostattr_t *attrs);
void zor_free_allocreply(zor_allocreply_t *reply);
void zor_free_allocreq(zor_allocreq_t *req);
void zor_free_containerSpec(zor_container_spec_t *spec);
void zor_free_container_start_req(zor_container_start_req_t *req);
void zor_free_container_signal_req(zor_container_signal_req_t *req);
void zor_free_container_start_reply(zor_container_start_reply_t *reply);
void zor_free_container_signal_reply(zor_container_signal_reply_t *reply);
void zor_clear_container(zor_container_t *container);
void zor_free_container(zor_container_t *container);
void zor_free_container_info_reply(zor_container_info_reply_t *list);
void zor_clear_containerstatechg(zor_containerstatechg_t *chg);
void zor_free_containerstatechg(zor_containerstatechg_t *chg);
void zor_clear_hoststatechange(zor_hoststatechange_t *chg);
void zor_free_hoststatechange(zor_hoststatechange_t *chg);

// Clients, hosts, reclaims and allocation lists.
void zor_free_trees(zor_tree_t *trees, int count);
void zor_free_treenodes(zor_treenode_t *nodes, int count);
void zor_free_masterlist(zor_masterlist_t *list);
void zor_free_hosttypes(zor_hosttypes_t *types);
void zor_free_hostsummary(zor_hostsummary_t *summary);
// A host information result: the null-terminated attribute names, then
// `count` host rows whose values follow the names.
void zor_free_hostattrs(char **names, zor_hostinfo_t *hosts, int count);
void zor_free_reclaim_entry(zor_reclaim_entry_t *entry);
void zor_free_reclaim_ext_entry(zor_reclaim_ext_entry_t *entry);
void zor_free_reclaim(zor_reclaim_t *reclaim);
void zor_free_reclaim_ext(zor_reclaim_ext_t *reclaim);
// Backup updates: one-entry reclaim-shaped records holding an allocation id
// and its hosts (and, extended, candidate names).
void zor_clear_eventlist(zor_reclaim_t *list);
void zor_free_eventlist(zor_reclaim_t *list);
void zor_clear_eventlist_ext(zor_reclaim_ext_t *list);
void zor_free_eventlist_ext(zor_reclaim_ext_t *list);
// Releases the record by the event's kind, then sets kind 0 and record null.
void zor_clear_event(zorEvent *event);
void zor_free_event(zorEvent *event);
void zor_clear_allocation(zor_allocation_t *alloc);
// Frees `count` allocations and the array; *allocs becomes null.
void zor_free_allocations(zor_allocation_t **allocs, int count);
void zor_free_allocation_info_reply(zor_allocation_info_reply_t *list);
void zor_free_reclaim_info_reply(zor_reclaim_info_reply_t *list);
void zor_free_reclaim_ext_info_reply(zor_reclaim_ext_info_reply_t *list);
void zor_free_controlhostreq(zor_controlhostreq_t *req);
void zor_clear_clientinfo(zor_clientinfo_t *info);
void zor_free_clientinfos(zor_clientinfo_t **infos, int count);
void zor_free_client_info_reply(zor_client_info_reply_t *list);

// Administration records.
void zor_free_user(zor_user_t *user);
void zor_free_userinfo_reply(zor_userinfo_reply_t *list);
void zor_free_consumer_prop(zor_consumer_prop_t *prop);
// Also frees the four extended ints; fine after a plain decode.
void zor_free_consumer_prop_ext(zor_consumer_prop_t *prop);
void zor_free_role(zor_role_t *role);
// Frees `count` roles and the array; *roles becomes null.
void zor_free_roles(zor_role_t **roles, int count);
void zor_free_permission(zor_permission_t *perm);
void zor_free_rbac_role(zor_rbac_role_t *role);
void zor_free_permissioninfo_reply(zor_permissioninfo_reply_t *list);
void zor_free_rbacroleinfo_reply(zor_rbacroleinfo_reply_t *list);
void zor_free_rbacreq(zor_rbacreq_t *req);
void zor_free_userlist_t(zor_userlist_t *list);
// Frees `count` strings and the array; *strings becomes null. Nothing for count 0.
void zor_free_strings(char ***strings, int count);
void zor_clear_consumerhosts_entry(zor_consumerhost_t *entry);
void zor_free_consumerhosts(zor_consumerhost_t *entries, int count);
void zor_free_hostgroupconf(zor_hostgroupconf_t *conf);
void zor_free_hostgroupinfo_list(zor_hostgroupinfo_t *infos, int count);
// Leaves a request that switches debugging off (type 1, levels 0).
void zor_clear_debugreq(zor_debugreq_t *req);
void zor_free_activatehostreq(zor_activatehostreq_t *req);
void zor_free_metadata_info(zor_metadata_info_t *info);
void zor_free_metadata_req(zor_metadata_req_t *req);
void zor_free_metadata_reply(zor_metadata_reply_t *reply);
// The host table with every slot value, then the record.
void zor_free_hocinfo(zor_hocinfo_t *hoc);

// Initialisers. zor_create_containerSpec is declared with the specification.
void zor_init_containerSpec(zor_container_spec_t *spec);
void zor_init_rusage(zor_rusage_t *usage);
void zor_init_container_rusage(zor_container_rusage_t *usage);
// Copies `source` into `target`, replacing the target's arrays; 0, or -1 when
// a copy cannot be allocated (the target then keeps its old array).
int zor_copy_container_rusage(zor_container_rusage_t *target, const zor_container_rusage_t *source);
