/*
 * Releases the heap-owned strings and arrays of kernel protocol records, either clearing a record
 * in place or freeing the record as well, and initialises and copies container usage records. The
 * helpers freeString, freeArray and freeStrings null every pointer and zero every count they
 * release, so a record cleared through them can be cleared again without freeing anything twice.
 * freeArray takes a per-element release callback, so nested records such as sub-demands, hosts and
 * reclaim entries are emptied element by element before their array goes. Administration records
 * are released through xdr_freeRecord with their XDR coder rather than field by field.
 * zor_clear_event picks the release function from the event's kind.
 */
#include "shared/libxdr/zor_release.h"

#include <cstdlib>
#include <cstring>

#include "shared/rt/hash.h"

namespace {

// Nulling after the free makes a second release of the same field harmless, since free(nullptr)
// does nothing.
void freeString(char **s) {
    free(*s);
    *s = nullptr;
}

// Releases every element with `clear`, then the array; the count becomes 0.
template <class E, class F>
void freeArray(int *count, E **array, F clear) {
    // With a null array the elements are skipped, but the count is still reset below, so a record
    // with a count and no array also ends as 0 and null.
    if (*array) {
        // `clear` gets a pointer to each element; for arrays of pointers (char **, entry **) that
        // is a pointer to the pointer, which lets the callback null the slot.
        for (int i = 0; i < *count; i++) clear(&(*array)[i]);
        free(*array);
    }
    *array = nullptr;
    *count = 0;
}

void freeStrings(int *count, char ***strings) {
    // Here E is char *, so each element goes to freeString as a char ** and its slot is nulled.
    freeArray(count, strings, freeString);
}

void clearValue(zor_value_t *value) {
    // Only a string value is released; values of any other type are left untouched.
    if (value->type == ZOR_VALUE_STRING) freeString(&value->value.str);
}

void clearAttribute(zor_attribute_t *attr) {
    freeString(&attr->name);
    clearValue(&attr->value);
}

void freeSubDemands(zor_alloc_sub_demand_t ***subs, int *count) {
    // Sub-demands are held by pointer: a null slot is skipped, otherwise its resreq and filter go
    // before the sub-demand itself.
    freeArray(count, subs, [](zor_alloc_sub_demand_t **sub) {
        if (!*sub) return;
        free((*sub)->resreq);
        free((*sub)->filter);
        free(*sub);
        *sub = nullptr;
    });
}

// The allocation id and the hosts of a reclaim-shaped entry.
template <class Entry>
void clearIdAndHosts(Entry *entry) {
    // Works on any entry type with allocId, count and hosts fields; each host is emptied with
    // zor_free_host, then the hosts array is freed.
    freeString(&entry->allocId);
    freeArray(&entry->count, &entry->hosts, zor_free_host);
}

// Releases the entry's contents only; the entry itself is freed by zor_free_reclaim_ext_entry.
void clearReclaimExtEntry(zor_reclaim_ext_entry_t *entry) {
    clearIdAndHosts(entry);
    freeString(&entry->consumer);
    freeStrings(&entry->candidateCount, &entry->candidates);
}

}  // namespace

void zor_xfree(void *p) {
    free(p);
}

// Allocations and containers.

void zor_free_host(zor_host_t *host) {
    if (!host) return;
    // The host sits inline in an array owned by its record, so only the name is freed and the
    // struct is left for that array's owner.
    freeString(&host->host);
    host->slots = 0;
}

void zor_free_hostattr(zor_hostattr_t *attrs) {
    if (!attrs) return;
    freeArray(&attrs->count, &attrs->attributes, clearAttribute);
}

void zor_free_allocreply(zor_allocreply_t *reply) {
    if (!reply) return;
    free(reply->allocId);
    free(reply->consumer);
    // hosts and hostattrs share `count` but either may be null, so each is checked per element;
    // the fields are not nulled because the reply itself is freed at the end.
    for (int i = 0; i < reply->count; i++) {
        if (reply->hosts) zor_free_host(&reply->hosts[i]);
        if (reply->hostattrs) zor_free_hostattr(&reply->hostattrs[i]);
    }
    free(reply->hosts);
    free(reply->hostattrs);
    free(reply->client);
    free(reply);
}

void zor_free_allocreq(zor_allocreq_t *req) {
    if (!req) return;
    free(req->name);
    free(req->consumer);
    free(req->resourceGroup);
    free(req->resreq);
    // subDemands and count are released only when ZOR_SUBDEMAND_FLAG is set; without it they are
    // left untouched.
    if (req->flags & ZOR_SUBDEMAND_FLAG) freeSubDemands(&req->subDemands, &req->count);
    free(req);
}

void zor_free_containerSpec(zor_container_spec_t *spec) {
    if (!spec) return;
    free(spec->command);
    free(spec->jobcontroller);
    free(spec->execUser);
    free(spec->execCwd);
    // The environment is a counted string array; it goes before the specification struct, which
    // zor_free_containerSpec frees too.
    freeStrings(&spec->envCount, &spec->env);
    free(spec);
}

void zor_free_container_start_req(zor_container_start_req_t *req) {
    if (!req) return;
    free(req->allocId);
    free(req->host);
    free(req->name);
    free(req->containerId);
    free(req->passwd);
    // zor_free_containerSpec frees the specification struct as well as its strings.
    zor_free_containerSpec(req->spec);
    free(req);
}

void zor_free_container_signal_req(zor_container_signal_req_t *req) {
    if (!req) return;
    free(req->containerId);
    free(req);
}

void zor_free_container_start_reply(zor_container_start_reply_t *reply) {
    if (!reply) return;
    free(reply->containerId);
    free(reply);
}

void zor_free_container_signal_reply(zor_container_signal_reply_t *reply) {
    if (!reply) return;
    free(reply->containerId);
    free(reply);
}

void zor_clear_container(zor_container_t *container) {
    if (!container) return;
    freeString(&container->id);
    freeString(&container->name);
    freeString(&container->allocId);
    freeString(&container->consumer);
    freeString(&container->host);
    freeString(&container->client);
    freeString(&container->execHome);
    // zor_free_containerSpec frees the struct but cannot null the caller's pointer, so the next
    // line does, keeping a second clear from freeing it again.
    zor_free_containerSpec(container->spec);
    container->spec = nullptr;
    // Only the usage arrays are released with their counts zeroed; the other usage fields keep
    // their values.
    free(container->usage.procs);
    container->usage.procs = nullptr;
    container->usage.procCount = 0;
    free(container->usage.extra);
    container->usage.extra = nullptr;
    container->usage.extraCount = 0;
}

void zor_free_container(zor_container_t *container) {
    if (!container) return;
    zor_clear_container(container);
    free(container);
}

void zor_free_container_info_reply(zor_container_info_reply_t *list) {
    if (!list) return;
    // Containers sit inline in the array, so each is cleared in place by zor_clear_container
    // before the array is freed.
    freeArray(&list->count, &list->containers, zor_clear_container);
}

void zor_clear_containerstatechg(zor_containerstatechg_t *chg) {
    if (!chg) return;
    freeString(&chg->containerId);
    freeString(&chg->allocId);
    freeString(&chg->client);
}

void zor_free_containerstatechg(zor_containerstatechg_t *chg) {
    if (!chg) return;
    zor_clear_containerstatechg(chg);
    free(chg);
}

void zor_clear_hoststatechange(zor_hoststatechange_t *chg) {
    if (!chg) return;
    freeString(&chg->host);
    freeString(&chg->allocId);
    freeString(&chg->client);
    freeString(&chg->consumer);
}

void zor_free_hoststatechange(zor_hoststatechange_t *chg) {
    if (!chg) return;
    zor_clear_hoststatechange(chg);
    free(chg);
}

// Clients, hosts, reclaims and allocation lists.

void zor_free_treenodes(zor_treenode_t *nodes, int count) {
    if (!nodes) return;
    // Each node's name, text and stats are freed without nulling, since the whole node array goes
    // right after.
    for (int i = 0; i < count; i++) {
        free(nodes[i].name);
        free(nodes[i].text);
        free(nodes[i].stats);
    }
    free(nodes);
}

void zor_free_trees(zor_tree_t *trees, int count) {
    if (!trees) return;
    for (int i = 0; i < count; i++) {
        free(trees[i].name);
        free(trees[i].text);
        // Each tree owns its own node array, released before the tree array.
        zor_free_treenodes(trees[i].nodes, trees[i].nodeCount);
    }
    free(trees);
}

void zor_free_masterlist(zor_masterlist_t *list) {
    if (!list) return;
    freeString(&list->master);
    freeStrings(&list->count, &list->candidates);
}

void zor_free_hosttypes(zor_hosttypes_t *types) {
    if (!types) return;
    freeStrings(&types->count, &types->types);
}

void zor_free_hostsummary(zor_hostsummary_t *summary) {
    if (!summary) return;
    // stateNames and stateHosts share stateCount, but freeStrings zeroes the count it is given; a
    // local copy takes that zeroing so stateHosts still sees the real count. For stateCount 3:
    // three names are freed through the copy, then stateHosts of 3 ints is freed and stateCount
    // becomes 0.
    int count = summary->stateCount;
    freeStrings(&count, &summary->stateNames);
    // The host counts are plain ints owning nothing, so the element callback is empty; utNames and
    // utHosts below follow the same pattern with utCount.
    freeArray(&summary->stateCount, &summary->stateHosts, [](int *) {});
    count = summary->utCount;
    freeStrings(&count, &summary->utNames);
    freeArray(&summary->utCount, &summary->utHosts, [](int *) {});
    summary->total = 0;
}

void zor_free_hostattrs(char **names, zor_hostinfo_t *hosts, int count) {
    // Each row holds one value per name; count them before the names go.
    int attrCount = 0;
    if (names) {
        while (names[attrCount]) free(names[attrCount++]);
        free(names);
    }
    if (!hosts) return;
    for (int i = 0; i < count; i++) {
        free(hosts[i].host);
        // A row with no values array has nothing more to release.
        if (!hosts[i].values) continue;
        for (int j = 0; j < attrCount; j++) clearValue(&hosts[i].values[j]);
        free(hosts[i].values);
    }
    free(hosts);
}

// Releases only the entry's contents: reclaim entries sit inline in the zor_reclaim_t array, so
// freeArray passes a pointer into that array.
void zor_free_reclaim_entry(zor_reclaim_entry_t *entry) {
    if (!entry) return;
    clearIdAndHosts(entry);
    freeString(&entry->consumer);
}

// Extended entries are held by pointer, so here the entry struct itself is freed too.
void zor_free_reclaim_ext_entry(zor_reclaim_ext_entry_t *entry) {
    if (!entry) return;
    clearReclaimExtEntry(entry);
    free(entry);
}

void zor_free_reclaim(zor_reclaim_t *reclaim) {
    if (!reclaim) return;
    freeArray(&reclaim->count, &reclaim->entries, zor_free_reclaim_entry);
    free(reclaim->client);
    free(reclaim);
}

void zor_free_reclaim_ext(zor_reclaim_ext_t *reclaim) {
    if (!reclaim) return;
    // entries is an array of pointers; each entry is freed whole and its slot nulled before the
    // array goes.
    freeArray(&reclaim->count, &reclaim->entries, [](zor_reclaim_ext_entry_t **entry) {
        zor_free_reclaim_ext_entry(*entry);
        *entry = nullptr;
    });
    free(reclaim->client);
    free(reclaim);
}

void zor_clear_eventlist(zor_reclaim_t *list) {
    if (!list) return;
    // Backup entries are reclaim-shaped but carry only an id and hosts, so clearIdAndHosts is the
    // whole release here, with no consumer freed.
    freeArray(&list->count, &list->entries, clearIdAndHosts<zor_reclaim_entry_t>);
}

void zor_free_eventlist(zor_reclaim_t *list) {
    if (!list) return;
    zor_clear_eventlist(list);
    free(list);
}

void zor_clear_eventlist_ext(zor_reclaim_ext_t *list) {
    if (!list) return;
    // Extended backup entries: id, hosts and candidates, then the entry struct itself; no consumer
    // is freed.
    freeArray(&list->count, &list->entries, [](zor_reclaim_ext_entry_t **entry) {
        if (!*entry) return;
        clearIdAndHosts(*entry);
        freeStrings(&(*entry)->candidateCount, &(*entry)->candidates);
        free(*entry);
        *entry = nullptr;
    });
}

void zor_free_eventlist_ext(zor_reclaim_ext_t *list) {
    if (!list) return;
    zor_clear_eventlist_ext(list);
    free(list);
}

void zor_clear_event(zorEvent *event) {
    if (!event) return;
    // The record is cast by kind, so kind must match the record's real type; an unknown kind
    // releases nothing, and the reset below still happens.
    switch (event->kind) {
        case ZOR_EVENT_ALLOCREPLY:
            zor_free_allocreply(static_cast<zor_allocreply_t *>(event->record));
            break;
        case ZOR_EVENT_RECLAIM:
            zor_free_reclaim(static_cast<zor_reclaim_t *>(event->record));
            break;
        case ZOR_EVENT_CONTAINERSTATECHG:
            zor_free_containerstatechg(static_cast<zor_containerstatechg_t *>(event->record));
            break;
        case ZOR_EVENT_HOSTSTATECHANGE:
            zor_free_hoststatechange(static_cast<zor_hoststatechange_t *>(event->record));
            break;
        case ZOR_EVENT_RECLAIM_EXT:
            zor_free_reclaim_ext(static_cast<zor_reclaim_ext_t *>(event->record));
            break;
        case ZOR_EVENT_BACKUP:
            zor_free_eventlist(static_cast<zor_reclaim_t *>(event->record));
            break;
        case ZOR_EVENT_BACKUP_EXT:
            zor_free_eventlist_ext(static_cast<zor_reclaim_ext_t *>(event->record));
            break;
        default:
            break;
    }
    // After the reset a second clear hits the default case with a null record and does nothing.
    event->kind = 0;
    event->record = nullptr;
}

void zor_free_event(zorEvent *event) {
    if (!event) return;
    zor_clear_event(event);
    free(event);
}

void zor_clear_allocation(zor_allocation_t *alloc) {
    if (!alloc) return;
    freeString(&alloc->allocId);
    freeString(&alloc->client);
    freeString(&alloc->user);
    // zor_free_allocreq frees the request struct, so the pointer is nulled right after.
    zor_free_allocreq(alloc->request);
    alloc->request = nullptr;
    // As in an allocation reply, host and hostattr share count and are checked separately.
    for (int i = 0; i < alloc->count; i++) {
        if (alloc->host) zor_free_host(&alloc->host[i]);
        if (alloc->hostattr) zor_free_hostattr(&alloc->hostattr[i]);
    }
    free(alloc->host);
    alloc->host = nullptr;
    free(alloc->hostattr);
    alloc->hostattr = nullptr;
    alloc->count = 0;
    freeStrings(&alloc->blockedCount, &alloc->blocked);
}

void zor_free_allocations(zor_allocation_t **allocs, int count) {
    // The array comes by address so it can be nulled; count is given separately because the array
    // carries none.
    if (!allocs || !*allocs) return;
    for (int i = 0; i < count; i++) zor_clear_allocation(&(*allocs)[i]);
    free(*allocs);
    *allocs = nullptr;
}

void zor_free_allocation_info_reply(zor_allocation_info_reply_t *list) {
    if (!list) return;
    freeArray(&list->count, &list->allocations, zor_clear_allocation);
}

void zor_free_reclaim_info_reply(zor_reclaim_info_reply_t *list) {
    if (!list) return;
    // timeouts is a plain array owning nothing; the inline reclaim entries are then cleared in
    // place.
    free(list->timeouts);
    list->timeouts = nullptr;
    freeArray(&list->count, &list->entries, zor_free_reclaim_entry);
}

void zor_free_reclaim_ext_info_reply(zor_reclaim_ext_info_reply_t *list) {
    if (!list) return;
    free(list->timeouts);
    list->timeouts = nullptr;
    // Extended entries are pointers, each freed whole and its slot nulled.
    freeArray(&list->count, &list->entries, [](zor_reclaim_ext_entry_t **entry) {
        zor_free_reclaim_ext_entry(*entry);
        *entry = nullptr;
    });
}

void zor_free_controlhostreq(zor_controlhostreq_t *req) {
    if (!req) return;
    freeString(&req->host);
    freeString(&req->message);
}

void zor_clear_clientinfo(zor_clientinfo_t *info) {
    if (!info) return;
    freeString(&info->name);
    freeString(&info->peer);
    freeString(&info->description);
}

void zor_free_clientinfos(zor_clientinfo_t **infos, int count) {
    if (!infos || !*infos) return;
    for (int i = 0; i < count; i++) zor_clear_clientinfo(&(*infos)[i]);
    free(*infos);
    *infos = nullptr;
}

void zor_free_client_info_reply(zor_client_info_reply_t *list) {
    if (!list) return;
    freeArray(&list->count, &list->clients, zor_clear_clientinfo);
}

// Administration records.

void zor_free_user(zor_user_t *user) {
    // Administration records go through their XDR coder with a null header rather than field by
    // field.
    if (user) xdr_freeRecord(xdr_zor_user, user, nullptr);
}

void zor_free_userinfo_reply(zor_userinfo_reply_t *list) {
    if (list) xdr_freeRecord(xdr_zor_userinfo_reply, list, nullptr);
}

void zor_free_consumer_prop(zor_consumer_prop_t *prop) {
    if (prop) xdr_freeRecord(xdr_zor_consumer_prop, prop, nullptr);
}

void zor_free_consumer_prop_ext(zor_consumer_prop_t *prop) {
    if (prop) xdr_freeRecord(xdr_zor_consumer_prop_ext, prop, nullptr);
}

void zor_free_role(zor_role_t *role) {
    if (!role) return;
    xdr_freeRecord(xdr_zor_role, role, nullptr);
    role->type = 0;
}

void zor_free_roles(zor_role_t **roles, int count) {
    if (!roles || !*roles) return;
    // Roles sit inline in the array: each is released in place and its type reset, then the array
    // is freed and *roles nulled.
    for (int i = 0; i < count; i++) zor_free_role(&(*roles)[i]);
    free(*roles);
    *roles = nullptr;
}

void zor_free_permission(zor_permission_t *perm) {
    if (!perm) return;
    xdr_freeRecord(xdr_zor_permission, perm, nullptr);
    perm->code = 0;
}

void zor_free_rbac_role(zor_rbac_role_t *role) {
    if (role) xdr_freeRecord(xdr_zor_rbac_role, role, nullptr);
}

void zor_free_permissioninfo_reply(zor_permissioninfo_reply_t *list) {
    if (list) xdr_freeRecord(xdr_zor_permissioninfo_reply, list, nullptr);
}

void zor_free_rbacroleinfo_reply(zor_rbacroleinfo_reply_t *list) {
    if (list) xdr_freeRecord(xdr_zor_rbacroleinfo_reply, list, nullptr);
}

void zor_free_rbacreq(zor_rbacreq_t *req) {
    if (req) xdr_freeRecord(xdr_zor_rbacreq, req, nullptr);
}

void zor_free_userlist_t(zor_userlist_t *list) {
    if (list) xdr_freeRecord(xdr_zor_userlist_t, list, nullptr);
}

void zor_free_strings(char ***strings, int count) {
    // count is a by-value copy, so freeStrings zeroing it does not reach the caller; only *strings
    // is nulled.
    if (!strings || !*strings || count <= 0) return;
    freeStrings(&count, strings);
}

void zor_clear_consumerhosts_entry(zor_consumerhost_t *entry) {
    if (!entry) return;
    freeString(&entry->consumer);
    freeArray(&entry->hostCount, &entry->hosts, zor_free_host);
}

void zor_free_consumerhosts(zor_consumerhost_t *entries, int count) {
    // entries and count are by-value copies, so only they are nulled and zeroed; the caller's
    // pointer keeps its old value and must not be used afterwards.
    if (entries) freeArray(&count, &entries, zor_clear_consumerhosts_entry);
}

void zor_free_hostgroupconf(zor_hostgroupconf_t *conf) {
    if (!conf) return;
    // After the coder's release value and flags are reset and the struct is freed, so the caller
    // must not keep the pointer.
    xdr_freeRecord(xdr_zor_hostgroupconf, conf, nullptr);
    conf->value = 0;
    conf->flags = 0;
    free(conf);
}

void zor_free_hostgroupinfo_list(zor_hostgroupinfo_t *infos, int count) {
    if (!infos) return;
    // Each entry is released in place through its coder, then the array is freed.
    for (int i = 0; i < count; i++) xdr_freeRecord(xdr_zor_hostgroupinfo, &infos[i], nullptr);
    free(infos);
}

void zor_clear_debugreq(zor_debugreq_t *req) {
    if (!req) return;
    freeString(&req->host);
    freeString(&req->logClass);
    freeString(&req->logLocation);
    // Each debug pair owns a kind and a name string; the pair array is freed after them.
    freeArray(&req->count, &req->pairs, [](zor_debugpair_t *pair) {
        freeString(&pair->kind);
        freeString(&pair->name);
    });
    req->type = ZOR_DEBUG_ZORKD_OFF;
    req->level = 0;
    req->timingLevel = 0;
}

void zor_free_activatehostreq(zor_activatehostreq_t *req) {
    if (!req) return;
    xdr_freeRecord(xdr_zor_activatehostreq, req, nullptr);
    req->priority = 0;
}

void zor_free_metadata_info(zor_metadata_info_t *info) {
    if (info) xdr_freeRecord(xdr_zor_metadata_info, info, nullptr);
}

void zor_free_metadata_req(zor_metadata_req_t *req) {
    if (req) xdr_freeRecord(xdr_zor_metadata_req, req, nullptr);
}

void zor_free_metadata_reply(zor_metadata_reply_t *reply) {
    if (reply) xdr_freeRecord(xdr_zor_metadata_reply, reply, nullptr);
}

void zor_free_hocinfo(zor_hocinfo_t *hoc) {
    if (!hoc) return;
    hashfree(hoc->hosts, nullptr);
    free(hoc);
}

// Initialisers.

void zor_init_containerSpec(zor_container_spec_t *spec) {
    if (!spec) return;
    // Zeroing first leaves every pointer null and every count 0 before the limits are set.
    memset(spec, 0, sizeof *spec);
    // Every resource limit starts with -1 for both current and maximum rather than the 0 that
    // memset left.
    for (zor_rlimit_t &limit : spec->rlimits) limit.rlim_cur = limit.rlim_max = -1;
}

void zor_init_rusage(zor_rusage_t *usage) {
    if (!usage) return;
    // Only the values array is set, each entry to -1.0.
    for (double &value : usage->values) value = -1.0;
}

void zor_init_container_rusage(zor_container_rusage_t *usage) {
    if (!usage) return;
    // Pointers are set to null without freeing, so this is for a fresh record; one that already
    // holds arrays must have them released first.
    usage->id1 = usage->id2 = usage->id3 = usage->id4 = -1;
    usage->procCount = 0;
    usage->procs = nullptr;
    usage->extraCount = 0;
    usage->extra = nullptr;
    usage->tail = 0;
}

namespace {

// Replaces *target (of *targetCount elements) by a copy of `source`; the old
// array is kept when the copy cannot be made.
template <class E>
bool replaceArray(E **target, int *targetCount, const E *source, int sourceCount) {
    // An empty or null source empties the target: its old array is freed and its count set to 0.
    if (!source || sourceCount <= 0) {
        free(*target);
        *target = nullptr;
        *targetCount = 0;
        return true;
    }
    // The count is widened to size_t before multiplying so the byte size cannot wrap in int; for 3
    // elements of 16 bytes that is 48 bytes.
    auto *copy = static_cast<E *>(malloc(sizeof(E) * static_cast<size_t>(sourceCount)));
    // The copy is made before the old array is freed, so on failure the target keeps its old array
    // and count.
    if (!copy) return false;
    memcpy(copy, source, sizeof(E) * static_cast<size_t>(sourceCount));
    free(*target);
    *target = copy;
    *targetCount = sourceCount;
    return true;
}

}  // namespace

int zor_copy_container_rusage(zor_container_rusage_t *target,
                              const zor_container_rusage_t *source) {
    // With either pointer null, -1 comes back and nothing is changed.
    if (!target || !source) return -1;
    // The scalars are copied before the arrays, so a -1 from the first array copy leaves new ids
    // and tail with the old procs.
    target->id1 = source->id1;
    target->id2 = source->id2;
    target->id3 = source->id3;
    target->id4 = source->id4;
    target->tail = source->tail;
    if (!replaceArray(&target->procs, &target->procCount, source->procs, source->procCount))
        return -1;
    // A failure here comes after procs was already replaced, so the target then holds the new
    // procs with its old extra.
    if (!replaceArray(&target->extra, &target->extraCount, source->extra, source->extraCount))
        return -1;
    return 0;
}
