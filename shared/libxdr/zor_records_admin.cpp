/*
 * Encodes, decodes and frees the administration records of the protocol. Each XDR coder serves all
 * three directions, chosen by xdrs->x_op, and a matching xdrlen_ function gives the record's
 * encoded size. Decoding zeroes a record before reading it, so a failure partway through can hand
 * the record to failDecode. failDecode runs the same coder's free pass, which releases only the
 * fields already filled. Arrays go through codeCount, which checks a decoded count against the
 * bytes left using per-element minimum sizes before allocating anything. codeSections wraps each
 * element in a section, while codeStrings and codeConsumerhost code their elements bare.
 */
#include "shared/libxdr/zor_records_admin.h"

#include <cstdlib>
#include <cstring>

#include "shared/rt/hash.h"

namespace {

bool decoding(const XDR *xdrs) {
    return xdrs->x_op == XDR_DECODE;
}
bool freeing(const XDR *xdrs) {
    return xdrs->x_op == XDR_FREE;
}

// Smallest wire sizes, used to refuse counts that cannot fit in what is left
// of the stream before anything is allocated for them.
constexpr int kMinString = 4;
constexpr int kMinInt = 4;
constexpr int kMinSection = 4;
// A host element is its name plus its slot count, so 8 bytes at least.
constexpr int kMinHost = kMinString + kMinInt;

// Codes an array's count. Decoding refuses a negative count or one that
// cannot fit, then allocates `count` zeroed elements (none for 0); encoding
// refuses a negative count or a missing array.
template <class E>
bool_t codeCount(XDR *xdrs, int *count, E **array, int minElemSize) {
    // When encoding, the count is sent as it is. A negative count, or a positive count with no
    // array, is refused before anything is written.
    if (!decoding(xdrs)) {
        if (*count < 0 || (*count > 0 && !*array)) return FALSE;
        return zor_xdr_int(xdrs, count);
    }
    *array = nullptr;
    // The array pointer is cleared before reading, and any failure resets the count to 0. A later
    // free pass therefore neither walks stale elements nor frees a foreign pointer.
    if (!zor_xdr_int(xdrs, count) || !zor_xdr_countfits(xdrs, *count, minElemSize)) {
        *count = 0;
        return FALSE;
    }
    // A zero count leaves the array null. The encode check accepts this, because it requires an
    // array only when the count is positive.
    if (*count == 0) return TRUE;
    *array = static_cast<E *>(calloc(static_cast<size_t>(*count), sizeof(E)));
    if (!*array) {
        *count = 0;
        return FALSE;
    }
    return TRUE;
}

// Releases every element with `clear`, then the array.
template <class E, class F>
void freeArray(int *count, E **array, F clear) {
    // Each element is cleared before the array is freed. The count and pointer are then reset, so
    // a second call does nothing.
    if (*array) {
        for (int i = 0; i < *count; i++) clear(&(*array)[i]);
        free(*array);
    }
    *array = nullptr;
    *count = 0;
}

// Nulls the pointer after freeing, so freeing the same field twice is harmless.
void freeString(char **s) {
    free(*s);
    *s = nullptr;
}

void freeStrings(int *count, char ***strings) {
    freeArray(count, strings, freeString);
}

bool_t codeStrings(XDR *xdrs, int *count, char ***strings) {
    // Strings travel without sections, so each one needs only the 4-byte minimum of an empty
    // string.
    if (!codeCount(xdrs, count, strings, kMinString)) return FALSE;
    for (int i = 0; i < *count; i++)
        if (!xdr_string2(xdrs, &(*strings)[i])) return FALSE;
    return TRUE;
}

// The count, then each element inside a section.
template <class E>
bool_t codeSections(XDR *xdrs, int *count, E **array, zor_msghdr *header, zor_coder_t<E> coder,
                    int minElemSize) {
    // Each element's minimum includes the section overhead. For users this is 4 + 20 = 24 bytes,
    // so a decoded count of 10 needs room for 240 bytes.
    if (!codeCount(xdrs, count, array, kMinSection + minElemSize)) return FALSE;
    for (int i = 0; i < *count; i++)
        if (!xdr_zor_section(xdrs, &(*array)[i], header, coder)) return FALSE;
    return TRUE;
}

// Runs `coder`'s own free pass over what `element` holds.
template <class E>
void freeWith(zor_coder_t<E> coder, E *element) {
    // The free pass gets a null header. Every coder here handles XDR_FREE before it checks its
    // header, so this is accepted.
    xdr_freeRecord(coder, element, nullptr);
}

template <class E>
auto clearWith(zor_coder_t<E> coder) {
    // Adapts a record coder to the single-argument clear that freeArray expects.
    return [coder](E *element) { freeWith(coder, element); };
}

// Releases what a failed decode left and reports the failure.
template <class T>
bool_t failDecode(XDR *xdrs, zor_coder_t<T> coder, T *record, zor_msghdr *header) {
    // Only a decode has allocated anything. On encode the caller's record is left untouched and
    // only FALSE is reported.
    if (decoding(xdrs)) xdr_freeRecord(coder, record, header);
    return FALSE;
}

// Minimum wire sizes of the sectioned elements.
constexpr int kMinUser = 5 * kMinString;
// A permission is a code plus three strings: 16 bytes.
constexpr int kMinPermission = kMinInt + 3 * kMinString;
// A role is its name and description plus the permission count: 12 bytes.
constexpr int kMinRbacRole = 2 * kMinString + kMinInt;
constexpr int kMinDebugPair = 2 * kMinString;
constexpr int kMinMetadata = 2 * kMinString;
constexpr int kMinHostgroupConf = 3 * kMinString + 3 * kMinInt;
// Name and host-list strings, the free and used counts, then the embedded configuration: 8 + 8 +
// 24 = 40 bytes.
constexpr int kMinHostgroupInfo = 2 * kMinString + 2 * kMinInt + kMinHostgroupConf;

// Hash table entries in walk order: buckets in turn, oldest entry first.
template <class F>
bool forEachEntry(hashtab_t *table, F fn) {
    // Null buckets are skipped. The walk follows `back` links around each bucket's circular list
    // until it returns to the bucket head, and the first false from `fn` stops everything. The
    // cast requires the list link to be the first member of hashent_t.
    for (int b = 0; b < table->size; b++) {
        list_ *bucket = table->buckets[b];
        if (!bucket) continue;
        for (list_ *p = bucket->back; p != bucket; p = p->back)
            if (!fn(reinterpret_cast<hashent_t *>(p))) return false;
    }
    return true;
}

// Counts only the strings, not the count that precedes them; a null array contributes 0 whatever
// the count says.
int stringsLen(int count, char *const *strings) {
    int len = 0;
    for (int i = 0; strings && i < count; i++) len += xdrlen_string(strings[i]);
    return len;
}

}  // namespace

// Consumer properties.

bool_t xdr_zor_consumer_prop(XDR *xdrs, zor_consumer_prop_t *prop, zor_msghdr *header) {
    if (!prop) return FALSE;
    // Frees every owned string and string array, leaving the two integers as they are.
    if (freeing(xdrs)) {
        freeString(&prop->name);
        freeStrings(&prop->adminCount, &prop->admins);
        freeStrings(&prop->userCount, &prop->users);
        freeStrings(&prop->groupCount, &prop->groups);
        freeString(&prop->execUser);
        return TRUE;
    }
    // Zeroing first makes every pointer null, so failDecode can free a half-decoded record without
    // touching garbage.
    if (decoding(xdrs)) memset(prop, 0, sizeof *prop);
    // Wire order: name, admins, users, groups, execution user, then the two values.
    if (xdr_string2(xdrs, &prop->name) && codeStrings(xdrs, &prop->adminCount, &prop->admins) &&
        codeStrings(xdrs, &prop->userCount, &prop->users) &&
        codeStrings(xdrs, &prop->groupCount, &prop->groups) && xdr_string2(xdrs, &prop->execUser) &&
        zor_xdr_int(xdrs, &prop->value1) && zor_xdr_int(xdrs, &prop->value2))
        return TRUE;
    return failDecode(xdrs, xdr_zor_consumer_prop, prop, header);
}

bool_t xdr_zor_consumer_prop_ext(XDR *xdrs, zor_consumer_prop_t *prop, zor_msghdr *header) {
    if (!prop) return FALSE;
    if (freeing(xdrs)) {
        // The base free pass runs first, then the four-integer extension is released.
        xdr_zor_consumer_prop(xdrs, prop, header);
        free(prop->ext);
        prop->ext = nullptr;
        return TRUE;
    }
    // The base record goes on the wire first, followed by the four extension integers.
    if (!xdr_zor_consumer_prop(xdrs, prop, header)) return FALSE;
    // A record made without the extension sends it as four zeros, which is
    // what the daemon assumes for the plain form.
    int zeros[4] = {};
    int *ext = prop->ext ? prop->ext : zeros;
    if (decoding(xdrs)) {
        // The base decode has just zeroed the whole record, including ext, so no earlier buffer is
        // lost by this allocation.
        ext = prop->ext = static_cast<int *>(calloc(4, sizeof(int)));
        // failDecode with the extended coder frees both the base fields and whatever extension was
        // allocated.
        if (!ext) return failDecode(xdrs, xdr_zor_consumer_prop_ext, prop, header);
    }
    for (int i = 0; i < 4; i++)
        if (!zor_xdr_int(xdrs, &ext[i]))
            return failDecode(xdrs, xdr_zor_consumer_prop_ext, prop, header);
    return TRUE;
}

int xdrlen_zor_consumer_prop(const zor_consumer_prop_t *prop) {
    if (!prop) return 0;
    // The five integers are the three array counts plus value1 and value2.
    return xdrlen_string(prop->name) + stringsLen(prop->adminCount, prop->admins) +
           stringsLen(prop->userCount, prop->users) + stringsLen(prop->groupCount, prop->groups) +
           xdrlen_string(prop->execUser) + 5 * XDRLEN_INT;
}

int xdrlen_zor_consumer_prop_ext(const zor_consumer_prop_t *prop) {
    if (!prop) return 0;
    // The base size plus the four extension integers: 16 more bytes.
    return xdrlen_zor_consumer_prop(prop) + 4 * XDRLEN_INT;
}

// Users and roles.

bool_t xdr_zor_user(XDR *xdrs, zor_user_t *user, zor_msghdr *header) {
    if (!user) return FALSE;
    if (freeing(xdrs)) {
        // Frees the five texts and leaves the record itself to the caller.
        freeString(&user->name);
        freeString(&user->password);
        freeString(&user->telephone);
        freeString(&user->email);
        freeString(&user->description);
        return TRUE;
    }
    if (decoding(xdrs)) memset(user, 0, sizeof *user);
    if (xdr_string2(xdrs, &user->name) && xdr_string2(xdrs, &user->password) &&
        xdr_string2(xdrs, &user->telephone) && xdr_string2(xdrs, &user->email) &&
        xdr_string2(xdrs, &user->description))
        return TRUE;
    return failDecode(xdrs, xdr_zor_user, user, header);
}

int xdrlen_zor_user(const zor_user_t *user) {
    if (!user) return 0;
    // Five strings and no integers, matching the decode order name, password, telephone, email,
    // description.
    return xdrlen_string(user->name) + xdrlen_string(user->password) +
           xdrlen_string(user->telephone) + xdrlen_string(user->email) +
           xdrlen_string(user->description);
}

bool_t xdr_zor_userinfo_reply(XDR *xdrs, zor_userinfo_reply_t *list, zor_msghdr *header) {
    if (!list) return FALSE;
    if (freeing(xdrs)) {
        freeArray(&list->count, &list->users, clearWith(xdr_zor_user));
        return TRUE;
    }
    // A list needs the header for its sections; a null header is refused before the record is
    // zeroed.
    if (!header) return FALSE;
    if (decoding(xdrs)) memset(list, 0, sizeof *list);
    if (codeSections(xdrs, &list->count, &list->users, header, xdr_zor_user, kMinUser)) return TRUE;
    return failDecode(xdrs, xdr_zor_userinfo_reply, list, header);
}

int xdrlen_zor_userinfo_reply(const zor_userinfo_reply_t *list) {
    if (!list) return 0;
    // The element count, then each user with its section overhead.
    int len = XDRLEN_INT;
    for (int i = 0; list->users && i < list->count; i++)
        len += xdrlen_zor_user(&list->users[i]) + XDRLEN_SECTION;
    return len;
}

bool_t xdr_zor_role(XDR *xdrs, zor_role_t *role, zor_msghdr *header) {
    if (!role) return FALSE;
    if (freeing(xdrs)) {
        freeString(&role->name);
        return TRUE;
    }
    if (decoding(xdrs)) memset(role, 0, sizeof *role);
    // The type travels before the name.
    if (zor_xdr_int(xdrs, &role->type) && xdr_string2(xdrs, &role->name)) return TRUE;
    return failDecode(xdrs, xdr_zor_role, role, header);
}

int xdrlen_zor_role(const zor_role_t *role) {
    if (!role) return 0;
    return xdrlen_string(role->name) + XDRLEN_INT;
}

// A role list's size: the count, then each role with its section overhead. A null array counts
// only the count.
int xdrlen_zor_roles(const zor_role_t *roles, int count) {
    int len = XDRLEN_INT;
    for (int i = 0; roles && i < count; i++) len += xdrlen_zor_role(&roles[i]) + XDRLEN_SECTION;
    return len;
}

// Authorization roles and permissions.

bool_t xdr_zor_permission(XDR *xdrs, zor_permission_t *perm, zor_msghdr *header) {
    if (!perm) return FALSE;
    if (freeing(xdrs)) {
        freeString(&perm->s1);
        freeString(&perm->s2);
        freeString(&perm->s3);
        return TRUE;
    }
    if (decoding(xdrs)) memset(perm, 0, sizeof *perm);
    // The second string travels before the first.
    if (zor_xdr_int(xdrs, &perm->code) && xdr_string2(xdrs, &perm->s2) &&
        xdr_string2(xdrs, &perm->s1) && xdr_string2(xdrs, &perm->s3))
        return TRUE;
    return failDecode(xdrs, xdr_zor_permission, perm, header);
}

int xdrlen_zor_permission(const zor_permission_t *perm) {
    if (!perm) return 0;
    // The order of the strings does not matter for the size, only their sum plus the code.
    return xdrlen_string(perm->s1) + xdrlen_string(perm->s2) + xdrlen_string(perm->s3) + XDRLEN_INT;
}

bool_t xdr_zor_rbac_role(XDR *xdrs, zor_rbac_role_t *role, zor_msghdr *header) {
    if (!role) return FALSE;
    if (freeing(xdrs)) {
        // The permissions array is released through the permission coder's free pass, then the
        // role's own strings.
        freeArray(&role->count, &role->permissions, clearWith(xdr_zor_permission));
        freeString(&role->name);
        freeString(&role->description);
        return TRUE;
    }
    if (decoding(xdrs)) memset(role, 0, sizeof *role);
    // Wire order: name, description, then the permission sections.
    if (xdr_string2(xdrs, &role->name) && xdr_string2(xdrs, &role->description) &&
        codeSections(xdrs, &role->count, &role->permissions, header, xdr_zor_permission,
                     kMinPermission))
        return TRUE;
    return failDecode(xdrs, xdr_zor_rbac_role, role, header);
}

int xdrlen_zor_rbac_role(const zor_rbac_role_t *role) {
    if (!role) return 0;
    // The single integer is the permission count.
    int len = xdrlen_string(role->name) + xdrlen_string(role->description) + XDRLEN_INT;
    for (int i = 0; role->permissions && i < role->count; i++)
        len += xdrlen_zor_permission(&role->permissions[i]) + XDRLEN_SECTION;
    return len;
}

bool_t xdr_zor_permissioninfo_reply(XDR *xdrs, zor_permissioninfo_reply_t *list,
                                    zor_msghdr *header) {
    if (!list) return FALSE;
    if (freeing(xdrs)) {
        freeArray(&list->count, &list->permissions, clearWith(xdr_zor_permission));
        return TRUE;
    }
    if (!header) return FALSE;
    if (decoding(xdrs)) memset(list, 0, sizeof *list);
    if (codeSections(xdrs, &list->count, &list->permissions, header, xdr_zor_permission,
                     kMinPermission))
        return TRUE;
    return failDecode(xdrs, xdr_zor_permissioninfo_reply, list, header);
}

int xdrlen_zor_permissioninfo_reply(const zor_permissioninfo_reply_t *list) {
    if (!list) return 0;
    int len = XDRLEN_INT;
    for (int i = 0; list->permissions && i < list->count; i++)
        len += xdrlen_zor_permission(&list->permissions[i]) + XDRLEN_SECTION;
    return len;
}

bool_t xdr_zor_rbacroleinfo_reply(XDR *xdrs, zor_rbacroleinfo_reply_t *list, zor_msghdr *header) {
    if (!list) return FALSE;
    if (freeing(xdrs)) {
        freeArray(&list->count, &list->roles, clearWith(xdr_zor_rbac_role));
        return TRUE;
    }
    if (!header) return FALSE;
    if (decoding(xdrs)) memset(list, 0, sizeof *list);
    if (codeSections(xdrs, &list->count, &list->roles, header, xdr_zor_rbac_role, kMinRbacRole))
        return TRUE;
    return failDecode(xdrs, xdr_zor_rbacroleinfo_reply, list, header);
}

int xdrlen_zor_rbacroleinfo_reply(const zor_rbacroleinfo_reply_t *list) {
    if (!list) return 0;
    int len = XDRLEN_INT;
    for (int i = 0; list->roles && i < list->count; i++)
        len += xdrlen_zor_rbac_role(&list->roles[i]) + XDRLEN_SECTION;
    return len;
}

bool_t xdr_zor_rbacreq(XDR *xdrs, zor_rbacreq_t *req, zor_msghdr *header) {
    if (!req) return FALSE;
    if (freeing(xdrs)) {
        freeString(&req->name);
        freeString(&req->value);
        return TRUE;
    }
    if (decoding(xdrs)) memset(req, 0, sizeof *req);
    if (xdr_string2(xdrs, &req->name) && xdr_string2(xdrs, &req->value)) return TRUE;
    return failDecode(xdrs, xdr_zor_rbacreq, req, header);
}

int xdrlen_zor_rbacreq(const zor_rbacreq_t *req) {
    if (!req) return 0;
    return xdrlen_string(req->name) + xdrlen_string(req->value);
}

bool_t xdr_zor_userlist_t(XDR *xdrs, zor_userlist_t *list, zor_msghdr *header) {
    if (!list) return FALSE;
    if (freeing(xdrs)) {
        freeStrings(&list->count, &list->names);
        return TRUE;
    }
    // The names travel bare with their count, without sections.
    if (decoding(xdrs)) memset(list, 0, sizeof *list);
    if (codeStrings(xdrs, &list->count, &list->names)) return TRUE;
    return failDecode(xdrs, xdr_zor_userlist_t, list, header);
}

int xdrlen_zor_userlist_t(const zor_userlist_t *list) {
    if (!list) return 0;
    return XDRLEN_INT + stringsLen(list->count, list->names);
}

// Hosts per consumer.

bool_t xdr_consumerhosts_reply(XDR *xdrs, hashtab_t *table, zor_msghdr *) {
    // Encode only: any other direction, or a null table, returns FALSE before writing.
    if (!table || xdrs->x_op != XDR_ENCODE) return FALSE;
    // The count sent is nentries, so it must equal the number of entries the walk visits, or a
    // reader will misparse everything after.
    int count = table->nentries;
    if (!zor_xdr_int(xdrs, &count)) return FALSE;
    return forEachEntry(table, [xdrs](hashent_t *consumer) {
        auto *hoc = static_cast<zor_hocinfo_t *>(consumer->value);
        // A consumer with no info or no host table is sent with 0 hosts.
        hashtab_t *hosts = hoc ? hoc->hosts : nullptr;
        int hostCount = hosts ? hosts->nentries : 0;
        if (!xdr_string2(xdrs, &consumer->key) || !zor_xdr_int(xdrs, &hostCount)) return false;
        // A false from a host stops this consumer, which in turn stops the outer walk.
        return !hosts || forEachEntry(hosts, [xdrs](hashent_t *host) {
            // A host entry's value points to its slot count; a null value is sent as 0.
            int slots = host->value ? *static_cast<int *>(host->value) : 0;
            return xdr_string2(xdrs, &host->key) && zor_xdr_int(xdrs, &slots);
        });
    });
}

int xdrlen_consumerhosts_reply(hashtab_t *table) {
    if (!table) return 0;
    int len = XDRLEN_INT;
    // Mirrors xdr_consumerhosts_reply, adding per consumer its key and host count, and per host
    // its key and slots.
    forEachEntry(table, [&len](hashent_t *consumer) {
        len += xdrlen_string(consumer->key) + XDRLEN_INT;
        auto *hoc = static_cast<zor_hocinfo_t *>(consumer->value);
        if (hoc && hoc->hosts) {
            forEachEntry(hoc->hosts, [&len](hashent_t *host) {
                len += xdrlen_string(host->key) + XDRLEN_INT;
                return true;
            });
        }
        return true;
    });
    return len;
}

namespace {

// Frees the name and zeroes the slots.
void clearHost(zor_host_t *host) {
    freeString(&host->host);
    host->slots = 0;
}

void clearConsumerhost(zor_consumerhost_t *entry) {
    freeString(&entry->consumer);
    freeArray(&entry->hostCount, &entry->hosts, clearHost);
}

// One consumer: its path, then its hosts without sections.
bool_t codeConsumerhost(XDR *xdrs, zor_consumerhost_t *entry, zor_msghdr *header) {
    // Hosts inside a consumer entry travel without sections, so each needs only kMinHost.
    if (!xdr_string2(xdrs, &entry->consumer) ||
        !codeCount(xdrs, &entry->hostCount, &entry->hosts, kMinHost))
        return FALSE;
    for (int i = 0; i < entry->hostCount; i++)
        if (!xdr_zor_host(xdrs, &entry->hosts[i], header)) return FALSE;
    return TRUE;
}

}  // namespace

bool_t xdr_consumerhosts_list(XDR *xdrs, zor_consumerhosts_list_t *list, zor_msghdr *header) {
    if (!list) return FALSE;
    if (freeing(xdrs)) {
        freeArray(&list->count, &list->entries, clearConsumerhost);
        return TRUE;
    }
    if (decoding(xdrs)) memset(list, 0, sizeof *list);
    // Each consumer entry needs at least its path string and host count: 8 bytes.
    if (!codeCount(xdrs, &list->count, &list->entries, kMinString + kMinInt))
        return failDecode(xdrs, xdr_consumerhosts_list, list, header);
    for (int i = 0; i < list->count; i++)
        if (!codeConsumerhost(xdrs, &list->entries[i], header))
            return failDecode(xdrs, xdr_consumerhosts_list, list, header);
    return TRUE;
}

// Resource groups.

bool_t xdr_zor_hostgroupconf(XDR *xdrs, zor_hostgroupconf_t *conf, zor_msghdr *header) {
    if (!conf) return FALSE;
    // Members are released with the host coder's free pass. slotFormula is freed whether or not
    // the formula flag is set.
    if (freeing(xdrs)) {
        freeString(&conf->name);
        freeString(&conf->description);
        freeString(&conf->resreq);
        freeArray(&conf->count, &conf->members, clearWith(xdr_zor_host));
        freeString(&conf->slotFormula);
        return TRUE;
    }
    if (!header) return FALSE;
    if (decoding(xdrs)) memset(conf, 0, sizeof *conf);
    // The formula travels only when ZOR_HOSTGROUP_FORMULA is set in the flags just coded, so both
    // sides agree. Without the flag, slotFormula stays null after a decode.
    if (xdr_string2(xdrs, &conf->name) && xdr_string2(xdrs, &conf->description) &&
        zor_xdr_int(xdrs, &conf->value) && zor_xdr_int(xdrs, &conf->flags) &&
        xdr_string2(xdrs, &conf->resreq) &&
        codeSections(xdrs, &conf->count, &conf->members, header, xdr_zor_host, kMinHost) &&
        (!(conf->flags & ZOR_HOSTGROUP_FORMULA) || xdr_string2(xdrs, &conf->slotFormula)))
        return TRUE;
    return failDecode(xdrs, xdr_zor_hostgroupconf, conf, header);
}

int xdrlen_zor_hostgroupconf(const zor_hostgroupconf_t *conf) {
    if (!conf) return 0;
    // The three integers are value, flags and the member count.
    int len = xdrlen_string(conf->name) + xdrlen_string(conf->description) +
              xdrlen_string(conf->resreq) + xdrlen_string(conf->slotFormula) + 3 * XDRLEN_INT;
    for (int i = 0; conf->members && i < conf->count; i++)
        len += xdrlen_string(conf->members[i].host) + XDRLEN_INT + XDRLEN_SECTION;
    return len;
}

bool_t xdr_zor_hostgroupinfo(XDR *xdrs, zor_hostgroupinfo_t *info, zor_msghdr *header) {
    if (!info) return FALSE;
    if (freeing(xdrs)) {
        freeString(&info->name);
        freeString(&info->hosts);
        // The configuration's own free pass runs first, then the struct holding it is freed.
        if (info->conf) {
            xdr_zor_hostgroupconf(xdrs, info->conf, header);
            free(info->conf);
            info->conf = nullptr;
        }
        return TRUE;
    }
    if (decoding(xdrs)) memset(info, 0, sizeof *info);
    // Wire order: name, host list, free count, used count, then the configuration.
    if (!xdr_string2(xdrs, &info->name) || !xdr_string2(xdrs, &info->hosts) ||
        !zor_xdr_int(xdrs, &info->free) || !zor_xdr_int(xdrs, &info->used))
        return failDecode(xdrs, xdr_zor_hostgroupinfo, info, header);
    // Decoding allocates a zeroed configuration for the conf coder to fill.
    if (decoding(xdrs)) {
        info->conf = static_cast<zor_hostgroupconf_t *>(calloc(1, sizeof(zor_hostgroupconf_t)));
        if (!info->conf) return failDecode(xdrs, xdr_zor_hostgroupinfo, info, header);
    }
    // An encode with a null configuration fails here, because a host group always carries one on
    // the wire.
    if (!info->conf || !xdr_zor_hostgroupconf(xdrs, info->conf, header))
        return failDecode(xdrs, xdr_zor_hostgroupinfo, info, header);
    return TRUE;
}

int xdrlen_zor_hostgroupinfo(const zor_hostgroupinfo_t *info) {
    if (!info) return 0;
    return xdrlen_string(info->name) + xdrlen_string(info->hosts) + 3 * XDRLEN_INT +
           xdrlen_zor_hostgroupconf(info->conf);
}

int xdrlen_zor_hostgroupname(const char *name) {
    return xdrlen_string(name);
}

bool_t xdr_zor_hostgroupinfo_list(XDR *xdrs, zor_hostgroupinfo_list_t *list, zor_msghdr *header) {
    if (!list) return FALSE;
    if (freeing(xdrs)) {
        // Each info's free pass also releases its configuration.
        freeArray(&list->count, &list->infos, clearWith(xdr_zor_hostgroupinfo));
        return TRUE;
    }
    if (decoding(xdrs)) memset(list, 0, sizeof *list);
    if (codeSections(xdrs, &list->count, &list->infos, header, xdr_zor_hostgroupinfo,
                     kMinHostgroupInfo))
        return TRUE;
    return failDecode(xdrs, xdr_zor_hostgroupinfo_list, list, header);
}

// Dynamic debugging.

namespace {

// Cleans up its own strings on a failed decode, because it frees without a header through
// failDecode.
bool_t xdr_debugpair(XDR *xdrs, zor_debugpair_t *pair, zor_msghdr *) {
    if (freeing(xdrs)) {
        freeString(&pair->kind);
        freeString(&pair->name);
        return TRUE;
    }
    if (decoding(xdrs)) memset(pair, 0, sizeof *pair);
    if (xdr_string2(xdrs, &pair->kind) && xdr_string2(xdrs, &pair->name)) return TRUE;
    if (decoding(xdrs)) {
        freeString(&pair->kind);
        freeString(&pair->name);
    }
    return FALSE;
}

// Frees every field of the request but not the request struct itself.
void clearDebugFields(zor_debugreq_t *req) {
    freeString(&req->host);
    freeString(&req->logClass);
    freeString(&req->logLocation);
    freeArray(&req->count, &req->pairs, [](zor_debugpair_t *pair) {
        freeString(&pair->kind);
        freeString(&pair->name);
    });
}

bool_t codeDebugFields(XDR *xdrs, zor_debugreq_t *req, zor_msghdr *header) {
    // Wire order: type, level, timing level, log class, host, log location, then the pair
    // sections.
    return zor_xdr_int(xdrs, &req->type) && zor_xdr_int(xdrs, &req->level) &&
           zor_xdr_int(xdrs, &req->timingLevel) && xdr_string2(xdrs, &req->logClass) &&
           xdr_string2(xdrs, &req->host) && xdr_string2(xdrs, &req->logLocation) &&
           codeSections(xdrs, &req->count, &req->pairs, header, xdr_debugpair, kMinDebugPair);
}

}  // namespace

bool_t xdr_zor_debugreq(XDR *xdrs, zor_debugreq_t **reqp, zor_msghdr *header) {
    if (!reqp) return FALSE;
    if (freeing(xdrs)) {
        if (*reqp) {
            clearDebugFields(*reqp);
            free(*reqp);
            *reqp = nullptr;
        }
        return TRUE;
    }
    if (!header) return FALSE;
    // Encoding needs an existing request; a null *reqp yields FALSE.
    if (!decoding(xdrs)) return *reqp && codeDebugFields(xdrs, *reqp, header);
    // The request is decoded into a fresh record and published only on success, so a failed decode
    // leaves *reqp as it was.
    auto *req = static_cast<zor_debugreq_t *>(calloc(1, sizeof(zor_debugreq_t)));
    if (!req) return FALSE;
    if (!codeDebugFields(xdrs, req, header)) {
        clearDebugFields(req);
        free(req);
        return FALSE;
    }
    *reqp = req;
    return TRUE;
}

int xdrlen_zor_debugreq(const zor_debugreq_t *req) {
    if (!req) return 0;
    // The four integers are type, level, timing level and the pair count.
    int len = xdrlen_string(req->host) + xdrlen_string(req->logClass) +
              xdrlen_string(req->logLocation) + 4 * XDRLEN_INT;
    for (int i = 0; req->pairs && i < req->count; i++)
        len +=
            xdrlen_string(req->pairs[i].kind) + xdrlen_string(req->pairs[i].name) + XDRLEN_SECTION;
    return len;
}

// Policy parameters.

bool_t xdr_zor_policy_params(XDR *xdrs, zor_policy_params_t *params, zor_msghdr *header) {
    if (!params) return FALSE;
    if (freeing(xdrs)) {
        // freeStrings zeroes the count it is given, so the names are freed through a copy and the
        // values still see the original count.
        int count = params->count;
        freeStrings(&count, &params->names);
        freeStrings(&params->count, &params->values);
        return TRUE;
    }
    if (decoding(xdrs)) {
        memset(params, 0, sizeof *params);
        // Each entry carries a name and a value, so it needs at least 8 bytes. The names array
        // comes from codeCount, and the values array is sized to match.
        if (!codeCount(xdrs, &params->count, &params->names, 2 * kMinString)) return FALSE;
        if (params->count > 0) {
            params->values = static_cast<char **>(calloc(params->count, sizeof(char *)));
            // At this point failDecode frees only the empty names array, since no strings have
            // been read yet.
            if (!params->values) return failDecode(xdrs, xdr_zor_policy_params, params, header);
        }
    } else {
        // Encoding requires both arrays whenever the count is positive, because each entry reads
        // from both.
        if (params->count < 0 || (params->count > 0 && (!params->names || !params->values)) ||
            !zor_xdr_int(xdrs, &params->count))
            return FALSE;
    }
    // Names and values alternate on the wire. With a count of 2, the order is name 0, value 0,
    // name 1, value 1.
    for (int i = 0; i < params->count; i++)
        if (!xdr_string2(xdrs, &params->names[i]) || !xdr_string2(xdrs, &params->values[i]))
            return failDecode(xdrs, xdr_zor_policy_params, params, header);
    return TRUE;
}

// Host activation.

bool_t xdr_zor_activatehostreq(XDR *xdrs, zor_activatehostreq_t *req, zor_msghdr *header) {
    if (!req) return FALSE;
    if (freeing(xdrs)) {
        freeString(&req->host);
        freeString(&req->message);
        return TRUE;
    }
    if (decoding(xdrs)) memset(req, 0, sizeof *req);
    // Wire order: host, operation, priority, message.
    if (xdr_string2(xdrs, &req->host) && zor_xdr_int(xdrs, &req->op) &&
        zor_xdr_int(xdrs, &req->priority) && xdr_string2(xdrs, &req->message))
        return TRUE;
    return failDecode(xdrs, xdr_zor_activatehostreq, req, header);
}

int xdrlen_zor_activatehostreq(const zor_activatehostreq_t *req) {
    if (!req) return 0;
    // The two integers are the operation and the priority.
    return xdrlen_string(req->host) + xdrlen_string(req->message) + 2 * XDRLEN_INT;
}

// Allocation metadata.

bool_t xdr_zor_metadata_info(XDR *xdrs, zor_metadata_info_t *info, zor_msghdr *header) {
    if (!info) return FALSE;
    if (freeing(xdrs)) {
        freeString(&info->key);
        freeString(&info->value);
        return TRUE;
    }
    if (decoding(xdrs)) memset(info, 0, sizeof *info);
    if (xdr_string2(xdrs, &info->key) && xdr_string2(xdrs, &info->value)) return TRUE;
    return failDecode(xdrs, xdr_zor_metadata_info, info, header);
}

int xdrlen_zor_metadata_info(const zor_metadata_info_t *info) {
    if (!info) return 0;
    return xdrlen_string(info->key) + xdrlen_string(info->value);
}

bool_t xdr_zor_metadata_req(XDR *xdrs, zor_metadata_req_t *req, zor_msghdr *header) {
    if (!req) return FALSE;
    if (freeing(xdrs)) {
        freeArray(&req->count, &req->entries, clearWith(xdr_zor_metadata_info));
        return TRUE;
    }
    if (decoding(xdrs)) memset(req, 0, sizeof *req);
    // A reserved integer travels before the metadata sections.
    if (zor_xdr_int(xdrs, &req->reserved) &&
        codeSections(xdrs, &req->count, &req->entries, header, xdr_zor_metadata_info, kMinMetadata))
        return TRUE;
    return failDecode(xdrs, xdr_zor_metadata_req, req, header);
}

int xdrlen_zor_metadata_req(const zor_metadata_req_t *req) {
    if (!req) return 0;
    // The reserved integer plus the entry count.
    int len = 2 * XDRLEN_INT;
    for (int i = 0; req->entries && i < req->count; i++)
        len += xdrlen_zor_metadata_info(&req->entries[i]) + XDRLEN_SECTION;
    return len;
}

bool_t xdr_zor_metadata_reply(XDR *xdrs, zor_metadata_reply_t *reply, zor_msghdr *header) {
    if (!reply) return FALSE;
    if (freeing(xdrs)) {
        freeArray(&reply->count, &reply->entries, clearWith(xdr_zor_metadata_info));
        return TRUE;
    }
    if (decoding(xdrs)) memset(reply, 0, sizeof *reply);
    if (codeSections(xdrs, &reply->count, &reply->entries, header, xdr_zor_metadata_info,
                     kMinMetadata))
        return TRUE;
    return failDecode(xdrs, xdr_zor_metadata_reply, reply, header);
}

int xdrlen_zor_metadata_reply(const zor_metadata_reply_t *reply) {
    if (!reply) return 0;
    int len = XDRLEN_INT;
    for (int i = 0; reply->entries && i < reply->count; i++)
        len += xdrlen_zor_metadata_info(&reply->entries[i]) + XDRLEN_SECTION;
    return len;
}

// Consumer trees and resource plans.

bool_t xdr_zor_consumertreereq(XDR *xdrs, int *which, zor_msghdr *) {
    if (!which) return FALSE;
    // The request is a single integer with no owned memory, so it needs no free branch.
    return zor_xdr_int(xdrs, which);
}

int xdrlen_zor_consumertreereq(const int *which) {
    return which ? XDRLEN_INT : 0;
}

// Rejects only a null pointer; everything else is left to xdr_string2 in whatever direction xdrs
// is set.
bool_t xdr_zor_string(XDR *xdrs, char **text, zor_msghdr *) {
    if (!text) return FALSE;
    return xdr_string2(xdrs, text);
}

// A resource-plan request is just the plan's name string.
bool_t xdr_zor_resplanreq(XDR *xdrs, char **name, zor_msghdr *header) {
    return xdr_zor_string(xdrs, name, header);
}

int xdrlen_zor_resplanreq(const char *name) {
    return xdrlen_string(name);
}

// The consumer-tree reply is one text, coded like any other string.
bool_t xdr_zor_csmtree_reply(XDR *xdrs, char **text, zor_msghdr *header) {
    return xdr_zor_string(xdrs, text, header);
}

bool_t xdr_zor_setcsmtree(XDR *xdrs, zor_setcsmtree_t *req, zor_msghdr *header) {
    if (!req) return FALSE;
    if (freeing(xdrs)) {
        freeString(&req->path);
        freeString(&req->text);
        return TRUE;
    }
    if (decoding(xdrs)) memset(req, 0, sizeof *req);
    // The path travels before the text.
    if (xdr_string2(xdrs, &req->path) && xdr_string2(xdrs, &req->text)) return TRUE;
    return failDecode(xdrs, xdr_zor_setcsmtree, req, header);
}

bool_t xdr_zor_stringpair(XDR *xdrs, zor_stringpair_t *pair, zor_msghdr *header) {
    if (!pair) return FALSE;
    if (freeing(xdrs)) {
        freeString(&pair->first);
        freeString(&pair->second);
        return TRUE;
    }
    if (decoding(xdrs)) memset(pair, 0, sizeof *pair);
    // The first string travels before the second.
    if (xdr_string2(xdrs, &pair->first) && xdr_string2(xdrs, &pair->second)) return TRUE;
    return failDecode(xdrs, xdr_zor_stringpair, pair, header);
}
