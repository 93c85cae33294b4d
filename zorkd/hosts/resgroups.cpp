/*
 * Loads resource groups from an XML file into the global resGroups, attaches host accounts to them
 * as hosts become known, and writes the configuration back out. xmlresgroupinit parses each
 * ResourceGroup element through readGroup, eatgroup and eatresourcelist, prepends the groups to
 * the hgcb list, builds the hgtab name index, adds a LOST_AND_FOUND group and resolves the default
 * group. populateHostGroups, addNewHost and addGroupLess2Groups then fill groups in one of three
 * ways: from an explicit host list, from a compiled resource requirement, or with every host.
 * Hosts that are unusable at that moment are parked in the groupless table and retried later.
 * hostBack2Life moves allocations held on a LOST_AND_FOUND account to the host's new group
 * account, and updResourceGrpsConfFile serializes the groups in reading order.
 */
#include "zorkd/hosts/resgroups.h"

#include <syslog.h>

#include <cctype>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "shared/libxdr/zor_names.h"
#include "shared/misc/xml_read.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "shared/tree2/xml_save.h"
#include "shared/tree2/xml_util.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/hosts/resreq.h"

// Shared by every function below: hgcb lists the groups, hgtab indexes them by name, groupless
// holds host names waiting for re-evaluation, and defaultGroup/defaultNamed record the default
// group.
ResourceGroups resGroups;

namespace {

// Groups in insertion order: they are put at the front, so walk from the back.
template <class Fn>
void eachGroup(Fn fn) {
    // Before xmlresgroupinit creates the list, or after freeResGroups, there is nothing to walk.
    if (!resGroups.hgcb) return;
    auto *head = reinterpret_cast<HostGroup *>(resGroups.hgcb);
    // hgcb is circular with the list head as sentinel, so an empty list starts at the head and the
    // loop body never runs.
    for (HostGroup *g = resGroups.hgcb->num ? reinterpret_cast<HostGroup *>(resGroups.hgcb->back)
                                            : head;
         g != head;) {
        // The predecessor is taken before fn runs, so fn may unlink and free g, as freeResGroups
        // does.
        HostGroup *prev = g->back;
        fn(g);
        g = prev;
    }
}

// Frees one host account together with everything it owns; it is first unlinked from its host's
// account list so that the host is not left pointing at freed memory.
void freeAcct(HostAcct *a) {
    if (a->host && a->host->hostAccts) removeLink(a->host->hostAccts, a);
    if (a->slots.rusage) {
        while (void *item = popLink(a->slots.rusage)) free(item);
        freeLink(a->slots.rusage);
    }
    if (a->allocs) freeLink(a->allocs);  // the allocations are not ours
    free(a->name);
    free(a);
}

// Empties a free or busy list, releasing each account in turn, then frees the list itself; a null
// list is skipped.
void freeMembers(list_ *l) {
    if (!l) return;
    while (auto *a = static_cast<HostAcct *>(listdeque(l))) freeAcct(a);
    listfree(l, nullptr);
}

// A host is unusable when its state is HOST_UNAVAIL or its status carries the
// HOST_STAT_LDM_UNAVAIL bit; such hosts are not tested against requirements.
bool unusable(const HostRecord *h) {
    return h->state == HOST_UNAVAIL || (h->status & HOST_STAT_LDM_UNAVAIL);
}

int selectValue(HostGroup *g, HostRecord *h) {
    // A group without a compiled requirement yields 0, and callers admit only values above 0, so
    // such a group admits no host through this path.
    if (!g->resReq) return 0;
    return hostMatchesSelect(static_cast<ResReq *>(g->resReq), h);
}

void markGroupless(HostGroup *g, HostRecord *h, const char *fname) {
    // Each host name is installed once; the table pointer is stored as the value only so that it
    // is non-null. addGroupLess2Groups later retries these names.
    if (!hashlookup(resGroups.groupless, h->hostName))
        hashinstall(resGroups.groupless, h->hostName, resGroups.groupless);
    zor_syslog(LOG_DEBUG, "%s: group %s host %s is in UNAVAIL state, re-evaluate memebership later",
               fname, g->name, h->hostName);
}

// Adds the host to the group, then lets hostBack2Life reclaim any allocations the host left in
// LOST_AND_FOUND; returns null when the add fails, in which case nothing is reclaimed.
HostAcct *join(HostGroup *g, HostRecord *h) {
    HostAcct *a = addHostAcct2Group(g, h);
    if (a) hostBack2Life(a);
    return a;
}

// An integer of the file: automatic base, no sign, nothing after it, within int.
bool readInt(const std::string &text, int *out) {
    // Base 0 accepts decimal, octal and hex: " 0x20" reads as 32, "010" as 8, while "12 " fails on
    // the trailing space and "-3" fails on the sign.
    const char *s = text.c_str();
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r') s++;
    if (!*s || *s == '-' || *s == '+') return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s, &end, 0);
    // Values above INT_MAX are rejected instead of being truncated; for example, 3000000000 fails.
    if (errno || end == s || *end || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

// Strips spaces, tabs, CR and LF from both ends: "  abc \n" becomes "abc", and a string made only
// of blanks becomes empty.
std::string trimmed(const std::string &t) {
    size_t b = t.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = t.find_last_not_of(" \t\r\n");
    return t.substr(b, e - b + 1);
}

// Despite its name, this returns true when the node has a text or CDATA child; eatgroup combines
// it with the trimmed text to decide whether an element is empty.
bool hasElementChild(xmlNodePtr n) {
    for (xmlNodePtr c = n->children; c; c = c->next)
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) return true;
    return false;
}

// Reads one list of hosts into the group's configured entries.
void eatresourcelist(HostGroup *g, xmlNodePtr list) {
    static const char fname[] = "eatresourcelist";
    // A requirement read earlier in the same group wins, so the order of the two elements inside a
    // group decides which one is used; eatgroup applies the mirror rule.
    if (g->resReqText) {
        zor_syslog(LOG_ERR,
                   "%s: resource group %s <ResourceList> specified together with "
                   "<ResourceRequirement> \"%s\", the former is ignored",
                   fname, g->name, g->resReqText);
        return;
    }
    // Names of one host share their first label, so the duplicate check looks
    // only at names with the same one: a long list reads in linear time.
    std::unordered_map<std::string, std::vector<const char *>> byLabel;
    // Key is the lowercased part before the first dot, so "NodeA.site" and "nodea" fall into the
    // same bucket and only that bucket is compared with zor_samehost.
    auto label = [](const char *name) {
        std::string l(name, strcspn(name, "."));
        for (char &ch : l) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        return l;
    };
    // Entries from earlier ResourceList elements of the same group are indexed too, so duplicates
    // are also caught across lists.
    for (auto *e = reinterpret_cast<HostAcct *>(g->hostEntries->forw);
         e != reinterpret_cast<HostAcct *>(g->hostEntries); e = e->forw)
        byLabel[label(e->name)].push_back(e->name);
    for (xmlNodePtr c = list->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        // Any element child that has a ResourceID attribute counts as an entry; children without
        // one are skipped silently.
        std::optional<std::string> id = ctxml::attrOf(c, "ResourceID");
        if (!id) continue;
        std::vector<const char *> &same = byLabel[label(id->c_str())];
        bool listed = false;
        for (const char *n : same) listed = listed || zor_samehost(n, id->c_str());
        if (listed) {
            zor_syslog(LOG_WARNING, "%s: duplicate host %s in group %s, ignored.", fname,
                       id->c_str(), g->name);
            continue;
        }
        // Each new entry goes into both hostEntries, which keeps file order, and hostTab, which is
        // looked up by name; freeHostGroup relies on this double ownership.
        HostAcct *e = makehostacct();
        e->name = gstrdup(id->c_str());
        // Recorded in the bucket at once, so a repeated name later in the same list is reported as
        // a duplicate.
        same.push_back(e->name);
        listpush(g->hostEntries, e);
        installHostAcct(g->hostTab, e->name, e);
        std::optional<std::string> slots = ctxml::attrOf(c, "availableSlots");
        if (!slots) continue;
        int v = 0;
        if (readInt(*slots, &v) && v > 0) {
            // slotSource 0 marks an explicit, valid count; writeGroup writes availableSlots back
            // only for such entries. The count is bounded per host by boundHostSlots.
            e->slots.numSlots = e->slots.numFree = boundHostSlots(v, e->name);
            e->slots.slotSource = 0;
        } else {
            zor_syslog(LOG_ERR,
                       "%s: availableSlots setting for host %s in group %s is not valid, ignored. "
                       "Set one slot per CPU",
                       fname, e->name, g->name);
            // The entry is kept, but the invalid count is dropped and never written back.
            e->slots.slotSource = 1;
        }
    }
}

void eatgroup(HostGroup *g, xmlNodePtr group) {
    static const char fname[] = "eatgroup";
    for (xmlNodePtr c = group->children; c; c = c->next) {
        // Only element children are examined; comments, text, and every other node type are
        // skipped.
        if (c->type == XML_COMMENT_NODE || c->type == XML_TEXT_NODE) continue;
        if (c->type != XML_ELEMENT_NODE) continue;
        const char *tag = reinterpret_cast<const char *>(c->name);
        std::string text = ctxml::textOf(c);
        // An element counts as empty only when it has no text or CDATA child and its trimmed text
        // is empty.
        bool empty = !hasElementChild(c) && text.empty();
        if (ctxml::named(c, "ResourceList")) {
            eatresourcelist(g, c);
        } else if (ctxml::named(c, "Description")) {
            if (empty) {
                zor_syslog(LOG_ERR, "%s: empty content for Description, ignored.", fname);
            } else {
                // A later Description replaces an earlier one, and the same holds for
                // ConsumerTreeName below.
                free(g->description);
                g->description = gstrdup(text.c_str());
            }
        } else if (ctxml::named(c, "Admin")) {
            // Admins are kept as a set keyed by name; a repeated name adds nothing.
            if (empty)
                zor_syslog(LOG_ERR, "%s: empty content for Admin, ignored.", fname);
            else if (!hashlookup(g->admins, text.c_str()))
                hashinstall(g->admins, text.c_str(), gstrdup(text.c_str()));
        } else if (ctxml::named(c, "ResourceRequirement")) {
            if (empty) {
                zor_syslog(LOG_ERR, "%s: empty content for ResourceRequirement, ignored.", fname);
            } else if (g->hostEntries->num > 0) {
                zor_syslog(LOG_ERR,
                           "%s: <ResourceRequirement> specified together with <ResourceList>, "
                           "the former is ignored.",
                           fname);
            } else if (!g->resReqText) {
                g->resReqText = gstrdup(text.c_str());
                g->resReq = compileResReq(g->resReqText);
                // When compilation fails, resReqText stays set and resReq stays null, so the group
                // is still treated as requirement-based but admits no host.
                if (!g->resReq) {
                    zor_syslog(LOG_ERR,
                               "%s: Invalid resource requirement string \"%s\" for group \"%s\"",
                               fname, g->resReqText, g->name);
                } else if (isDynamicResReq(static_cast<ResReq *>(g->resReq))) {
                    zor_syslog(LOG_ERR,
                               "%s: resreq %s for group %s is invalid (contains dynamic resources)",
                               fname, g->resReqText, g->name);
                    releaseResReq(static_cast<ResReq *>(g->resReq));
                    g->resReq = nullptr;
                }
            }
        } else if (ctxml::named(c, "ConsumerTreeName")) {
            if (empty) {
                zor_syslog(LOG_ERR, "%s: empty content for ConsumerTreeName, ignored.", fname);
            } else {
                free(g->consumerTreeName);
                g->consumerTreeName = gstrdup(text.c_str());
            }
        } else {
            zor_syslog(LOG_WARNING,
                       "%s: Invalid resource tag \"%s\" for resource group \"%s\". Zorkd will "
                       "ignore this tag.",
                       fname, tag, g->name);
        }
    }
}

// One ResourceGroup element; the group, or null when it is skipped.
HostGroup *readGroup(xmlNodePtr node, hashtab_t *seen) {
    // Logs under the caller's name, because this runs as part of xmlresgroupinit.
    static const char fname[] = "xmlresgroupinit";
    std::optional<std::string> name = ctxml::attrOf(node, "ResourceGroupName");
    // A missing or empty ResourceGroupName skips the whole element.
    if (!name || name->empty()) {
        zor_syslog(LOG_ERR, "%s: bad ResourceGroup entry without name, ignored.", fname);
        return nullptr;
    }
    if (*name == LOST_AND_FOUND) {
        zor_syslog(LOG_ERR,
                   "%s: LOST_AND_FOUND is reserved for system use, cannot create resource group "
                   "using this name, ignored.",
                   fname);
        return nullptr;
    }
    // seen holds names accepted earlier in this file, so the first definition of a name wins.
    if (hashlookup(seen, name->c_str())) {
        zor_syslog(LOG_WARNING, "%s: duplicate ResourceGroup %s, ignored.", fname, name->c_str());
        return nullptr;
    }
    HostGroup *g = newHostGroup(name->c_str());
    if (std::optional<std::string> slots = ctxml::attrOf(node, "availableSlots")) {
        int v = 0;
        // A positive integer becomes a fixed slot count; anything else is taken as a select
        // expression, so "0" and "-4" become formulas.
        if (readInt(*slots, &v) && v > 0) {
            g->availableSlots = boundHostSlots(v, name->c_str());
        } else {
            // The formula text is kept even when it does not compile, so updResourceGrpsConfFile
            // writes it back unchanged.
            g->slotsFormula = gstrdup(slots->c_str());
            zor_syslog(LOG_DEBUG, "%s: Get availableSlots expression %s for group %s.", fname,
                       g->slotsFormula, g->name);
            g->slotsExpr = compileSelect(g->slotsFormula);
            if (!g->slotsExpr)
                zor_syslog(LOG_ERR,
                           "%s: The slots formula %s is not valid, ignored. Set one slot per CPU "
                           "for host group %s",
                           fname, g->slotsFormula, g->name);
        }
    }
    eatgroup(g, node);
    // Free and busy tables are sized at three times the number of listed hosts: four entries give
    // tables of 12. Requirement-based groups have no entries, so they get 0.
    makeGroupSets(g, 3 * g->hostEntries->num);
    return g;
}

// Lets unique_ptr release an xmlDoc with xmlFreeDoc on every return path.
struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};

}  // namespace

HostGroup *newHostGroup(const char *name) {
    // The hash sizes 120 and 11 are initial sizes; freeTab and busyTab are created separately by
    // makeGroupSets, once the expected number of hosts is known.
    auto *g = static_cast<HostGroup *>(gcalloc(1, sizeof(HostGroup)));
    g->name = gstrdup(name);
    g->hostTab = hashmake(120);
    g->hostEntries = listmake("host entries");
    g->admins = hashmake(11);
    g->freeList = listmake("free hosts");
    g->busyList = listmake("busy hosts");
    return g;
}

void makeGroupSets(HostGroup *g, int hosts) {
    g->freeTab = hashmake(hosts);
    g->busyTab = hashmake(hosts);
}

// Safe to call on null. The steps release the free and busy accounts first, and only then the
// configured entries through hostTab.
void freeHostGroup(HostGroup *g) {
    if (!g) return;
    allocsChanged();  // a new group may take its address
    if (g->policy) removeLink(g->policy->groups, g);  // the tree does not own its group
    freeMembers(g->freeList);
    freeMembers(g->busyList);
    if (g->freeTab) hashdestroy(g->freeTab);
    if (g->busyTab) hashdestroy(g->busyTab);
    // Entries sit in both hostEntries and hostTab, so the list is freed without its items and each
    // account is freed once, through hashfree below.
    listfree(g->hostEntries, [](void *) {});  // the entries are released with hostTab
    // The index is dropped before hashfree frees the accounts it refers to.
    forgetHostAcctIndex(g->hostTab);
    hashfree(g->hostTab, [](void *v) { freeAcct(static_cast<HostAcct *>(v)); });
    if (g->slotsExpr) freeResReqQ(static_cast<ResReqQ *>(g->slotsExpr));
    if (g->resReq) releaseResReq(static_cast<ResReq *>(g->resReq));
    if (g->admins) hashfree(g->admins, nullptr);
    free(g->resReqText);
    free(g->description);
    free(g->slotsFormula);
    free(g->consumerTreeName);
    free(g->name);
    free(g);
}

void freeResGroups() {
    // The group is unlinked before it is freed; eachGroup has already stepped to the next group,
    // so the walk continues.
    eachGroup([](HostGroup *g) {
        listremove(resGroups.hgcb, g);
        freeHostGroup(g);
    });
    ResourceGroups &r = resGroups;
    if (r.hgcb) listfree(r.hgcb, nullptr);
    if (r.hgtab) hashdestroy(r.hgtab);
    if (r.groupless) hashdestroy(r.groupless);
    // Resets every field, so a following xmlresgroupinit starts from an empty state and
    // findHostGroup returns null until then.
    resGroups = ResourceGroups{};
}

int xmlresgroupinit(const char *path) {
    static const char fname[] = "xmlresgroupinit";
    // Both are created before the file is parsed, so they exist even when parsing fails and -1 is
    // returned.
    resGroups.groupless = hashmake(111);
    resGroups.hgcb = listmake("resource group control block");
    // No network, no entity substitution, no external DTD, no huge texts.
    std::unique_ptr<xmlDoc, DocFree> doc(zorXmlReadFile(path, 0));
    if (!doc) {
        zor_syslog(LOG_ERR, "%s: error parsing file %s", fname, path);
        return -1;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (!root) {
        zor_syslog(LOG_ERR, "%s: file %s is empty", fname, path);
        return -1;
    }
    // Records names accepted so far, which lets readGroup reject duplicates; it is only needed
    // during parsing.
    hashtab_t *seen = hashmake(11);
    std::string defaultName;
    bool defaultSeen = false;
    int read = 0;
    for (xmlNodePtr c = root->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        // ResourceGroup and DefaultResourceGroup are checked independently for each element child
        // of the root; other elements are ignored.
        if (ctxml::named(c, "ResourceGroup")) {
            if (HostGroup *g = readGroup(c, seen)) {
                hashinstall(seen, g->name, g);
                // Prepending puts the first group read at the back, and eachGroup walks from the
                // back, so iteration follows file order.
                listprepend(resGroups.hgcb, g);
                read++;
            }
        }
        if (ctxml::named(c, "DefaultResourceGroup")) {
            std::string name = trimmed(ctxml::textOf(c));
            if (name.empty()) {
                zor_syslog(LOG_WARNING,
                           "%s: default resource group has empty definition, please check "
                           "configuration",
                           fname);
                // An empty definition does not count as a definition, so it neither triggers the
                // multiple-definition warning nor clears an earlier name.
                continue;
            }
            if (defaultSeen)
                zor_syslog(LOG_WARNING,
                           "%s: default resource group has multiple definition, previous ignored",
                           fname);
            // The last non-empty DefaultResourceGroup wins.
            defaultSeen = true;
            defaultName = name;
        }
    }
    hashdestroy(seen);
    // Sized by the number of groups actually read.
    resGroups.hgtab = hashmake(read);
    eachGroup([](HostGroup *g) { hashinstall(resGroups.hgtab, g->name, g); });
    // LOST_AND_FOUND is prepended last, so it sits at the front of hgcb and eachGroup visits it
    // last; its tables are sized by the host count, or 0 when zkd is absent.
    HostGroup *lf = newHostGroup(LOST_AND_FOUND);
    makeGroupSets(lf, zkd ? zkd->numHosts : 0);
    listprepend(resGroups.hgcb, lf);
    hashinstall(resGroups.hgtab, lf->name, lf);

    resGroups.defaultGroup = nullptr;
    resGroups.defaultNamed.clear();
    // defaultNamed is kept only when the named group exists; updResourceGrpsConfFile writes it
    // back.
    if (!defaultName.empty()) {
        resGroups.defaultGroup =
            static_cast<HostGroup *>(hashlookup(resGroups.hgtab, defaultName.c_str()));
        if (!resGroups.defaultGroup)
            zor_syslog(LOG_WARNING,
                       "%s: default resource group %s does not exist, ignoring definition", fname,
                       defaultName.c_str());
        else
            resGroups.defaultNamed = defaultName;
    }
    // Fallback order: a group literally named "default", then the back of hgcb. With groups A then
    // B in the file, that is A; with no groups read, it is LOST_AND_FOUND.
    if (!resGroups.defaultGroup) {
        resGroups.defaultGroup = static_cast<HostGroup *>(hashlookup(resGroups.hgtab, "default"));
        if (!resGroups.defaultGroup)
            resGroups.defaultGroup = reinterpret_cast<HostGroup *>(resGroups.hgcb->back);
        zor_syslog(LOG_DEBUG,
                   "%s: A default resource group was not specified for Zorkd. Zorkd will use "
                   "\"%s\" as the default resource group.",
                   fname, resGroups.defaultGroup->name);
    }
    wgroups();
    return 0;
}

void wgroups() {
    static const char fname[] = "wgroups";
    // Debug dump per group: total slots, the requirement text or the listed host names, and the
    // admins, or "none".
    eachGroup([](HostGroup *g) {
        zor_syslog(LOG_DEBUG, "%s: group %s slots %d", fname, g->name, g->totalSlots);
        std::string res;
        if (g->resReqText) {
            res = g->resReqText;
        } else {
            for (auto *e = reinterpret_cast<HostAcct *>(g->hostEntries->forw);
                 e != reinterpret_cast<HostAcct *>(g->hostEntries); e = e->forw)
                res += std::string(e->name) + " ";
        }
        zor_syslog(LOG_DEBUG, "%s: group resources %s", fname, res.c_str());
        std::string admins;
        hashwalk_t w;
        hashwalkinit(g->admins, &w);
        while (auto *n = static_cast<const char *>(hashwalk(&w))) admins += std::string(n) + " ";
        hashwalkend(&w);
        zor_syslog(LOG_DEBUG, "%s: group admins %s", fname,
                   admins.empty() ? "none" : admins.c_str());
    });
}

int mkHostListByResReq(HostGroup *g) {
    static const char fname[] = "mkHostListByResReq";
    // Without a compiled requirement, or before the host table exists, no host is added; the
    // result is 0 in every case.
    if (!g->resReq || !hostTable.hcb) return 0;
    hashwalk_t w;
    hashwalkinit(hostTable.hcb, &w);
    while (auto *h = static_cast<HostRecord *>(hashwalk(&w))) {
        if (unusable(h)) {
            // An unavailable host cannot be judged now; it is parked in groupless and re-checked
            // by addGroupLess2Groups.
            markGroupless(g, h, fname);
            continue;
        }
        // Only a value above 0 admits: an evaluation error is a large negative value.
        if (selectValue(g, h) > 0) {
            zor_syslog(LOG_DEBUG, "%s: group %s host %s does satisfy resreq %s", fname, g->name,
                       h->hostName, g->resReqText);
            addHostAcct2Group(g, h);
        } else {
            zor_syslog(LOG_DEBUG, "%s: group %s host %s does not satisfy resreq %s", fname, g->name,
                       h->hostName, g->resReqText);
        }
    }
    hashwalkend(&w);
    // The message names three possible causes, because an empty group here is not necessarily a
    // configuration problem.
    if (g->freeList->num + g->busyList->num == 0)
        zor_syslog(LOG_INFO,
                   "%s: no host satisfy resreq %s, group %s has no hosts, or zorkd is still in the "
                   "process of acquiring resource information",
                   fname, g->resReqText, g->name);
    return 0;
}

int mkHostListByHostTab(HostGroup *g) {
    static const char fname[] = "mkHostListByHostTab";
    if (g->hostEntries->num > 0) {
        for (auto *e = reinterpret_cast<HostAcct *>(g->hostEntries->forw);
             e != reinterpret_cast<HostAcct *>(g->hostEntries); e = e->forw) {
            // Listed hosts that are not yet known are only logged; addNewHost adds them later,
            // when they appear, through the hostTab lookup.
            auto *h = hostTable.hcb ? static_cast<HostRecord *>(hashlookup(hostTable.hcb, e->name))
                                    : nullptr;
            if (h)
                addHostAcct2Group(g, h);
            else
                zor_syslog(LOG_ERR,
                           "%s: unknown host %s specified for group %s, may join the group later",
                           fname, e->name, g->name);
        }
        return 0;
    }
    zor_syslog(LOG_INFO,
               "%s: There is no host in resource group \"%s\". Zorkd will add all hosts in your "
               "cluster to this resource group.",
               fname, g->name);
    // Set even when the host table is missing, so addNewHost still adds hosts that appear later.
    g->allHosts = 1;
    if (!hostTable.hcb) return 0;
    hashwalk_t w;
    hashwalkinit(hostTable.hcb, &w);
    while (auto *h = static_cast<HostRecord *>(hashwalk(&w))) addHostAcct2Group(g, h);
    hashwalkend(&w);
    return 0;
}

int populateOneHostGroup(HostGroup *g) {
    // The presence of requirement text, not a compiled requirement, chooses the path, so a
    // requirement that failed to compile still goes through mkHostListByResReq.
    return g->resReqText ? mkHostListByResReq(g) : mkHostListByHostTab(g);
}

void populateHostGroups() {
    zor_syslog(LOG_DEBUG, "%s: Entering...", "populateHostGroups");
    eachGroup([](HostGroup *g) {
        // LOST_AND_FOUND gets no hosts here; it only receives accounts through other code.
        if (!isLostAndFound(g)) populateOneHostGroup(g);
    });
}

int addNewHost(hashtab_t *newHosts) {
    static const char fname[] = "addNewHost";
    int rc = 0;
    // Hosts are consumed one at a time, so on failure the hosts not yet popped stay in newHosts.
    while (auto *h = static_cast<HostRecord *>(hashpop(newHosts))) {
        zor_syslog(LOG_DEBUG, "%s: processign host %s", fname, h->hostName);
        if (hostTable.hostList) listprepend(hostTable.hostList, h);
        cm_relinkZombies(h);
        // Each new host is offered to every group except LOST_AND_FOUND; once a join fails, the
        // remaining groups are skipped for this host.
        eachGroup([&](HostGroup *g) {
            if (rc < 0 || isLostAndFound(g)) return;
            bool joins = false;
            // Host-list groups admit the host whether or not it is usable: all-hosts groups
            // always, listed groups when the name is in hostTab.
            if (!g->resReqText) {
                if (g->allHosts) {
                    zor_syslog(LOG_DEBUG, "%s: host %s belongs to group %s implicitly", fname,
                               h->hostName, g->name);
                    joins = true;
                } else if (findHostAcct(h->hostName, g->hostTab)) {
                    zor_syslog(LOG_DEBUG, "%s: host %s belongs to group %s explicitly", fname,
                               h->hostName, g->name);
                    joins = true;
                }
            } else if (unusable(h)) {
                markGroupless(g, h, fname);
            } else if (g->resReq) {
                joins = selectValue(g, h) > 0;
                zor_syslog(LOG_DEBUG,
                           joins ? "%s: host %s satisfies group %s resreq %s"
                                 : "%s: host %s does not satisfy group %s resreq %s",
                           fname, h->hostName, g->name, g->resReqText);
            }
            if (joins && !join(g, h)) {
                zor_syslog(LOG_ERR, "%s: failed to add host %s account to group %s %m", fname,
                           h->hostName, g->name);
                rc = -1;
            }
        });
        // Stops at the first host with a failed join; the hosts that were processed before it stay
        // added.
        if (rc < 0) return -1;
    }
    return 0;
}

void addGroupLess2Groups() {
    static const char fname[] = "addGroupLess2Groups";
    if (!resGroups.groupless || !hostTable.hcb) return;
    std::vector<std::string> names;
    char buf[1024];
    while (hashpopkey(resGroups.groupless, buf, sizeof buf)) names.emplace_back(buf);
    for (const std::string &n : names) {
        auto *h = static_cast<HostRecord *>(hashlookup(hostTable.hcb, n.c_str()));
        // A name no longer in the host table is dropped for good.
        if (!h) continue;
        if (unusable(h)) {
            hashinstall(resGroups.groupless, h->hostName, resGroups.groupless);
            continue;
        }
        eachGroup([&](HostGroup *g) {
            // Only groups with a compiled requirement take part here, so host-list groups and
            // LOST_AND_FOUND are skipped.
            if (!g->resReq) return;
            if (selectValue(g, h) <= 0) {
                zor_syslog(LOG_DEBUG, "%s: host %s does not satisfy group %s resreq %s", fname,
                           h->hostName, g->name, g->resReqText);
                return;
            }
            zor_syslog(LOG_DEBUG, "%s: host %s satisfies group %s resreq %s", fname, h->hostName,
                       g->name, g->resReqText);
            // Hosts already in the group's free or busy table are not added twice.
            if (hashlookup(g->freeTab, h->hostName) || hashlookup(g->busyTab, h->hostName)) {
                zor_syslog(LOG_DEBUG, "%s: host %s exists in group %s", fname, h->hostName,
                           g->name);
                return;
            }
            join(g, h);
        });
    }
}

// When a host account joins a group, allocations recorded on the host's LOST_AND_FOUND account
// whose own hostTab names this host are moved to the new account, together with their slot counts.
// The LOST_AND_FOUND account is released once nothing is left on it.
void hostBack2Life(HostAcct *na) {
    static const char fname[] = "hostBack2Life";
    zor_syslog(LOG_DEBUG, "%s: entering ...", fname);
    // Before hgtab exists there is no LOST_AND_FOUND, and the function returns without changes.
    HostGroup *lf = resGroups.hgtab
                        ? static_cast<HostGroup *>(hashlookup(resGroups.hgtab, LOST_AND_FOUND))
                        : nullptr;
    const char *name = hacctName(na);
    // Only the free table of LOST_AND_FOUND is searched.
    HostAcct *la = lf ? findHostAcct(name, lf->freeTab) : nullptr;
    if (!la) {
        zor_syslog(LOG_DEBUG,
                   "%s: host %s does not have an entry in LOST_AND_FOUND resource group.", fname,
                   name);
        return;
    }
    HostGroup *g = na->group;
    // Allocations that do not name this host are collected here and put back afterwards, keeping
    // their original order.
    link_t *stayed = initLink();
    while (auto *alloc = static_cast<Allocation *>(popLink(la->allocs))) {
        auto *own = static_cast<HostAcct *>(hashlookup(alloc->hostTab, name));
        if (!own) {
            enqueueLink(stayed, alloc);
            continue;
        }
        zor_syslog(LOG_DEBUG,
                   "%s: bring host %s used by allocation id %s from LOST_AND_FOUND resource group "
                   "to %s.",
                   fname, name, alloc->id ? alloc->id : "", g->name);
        // The 0x1 flag of the allocation is copied onto both the new and the allocation's own
        // account.
        if (alloc->flags & 0x1) {
            na->flags |= 0x1;
            own->flags |= 0x1;
        }
        // The allocation's own account is repointed to the host and group of the new account.
        own->host = na->host;
        own->group = g;
        enqueueLink(na->allocs, alloc);
        // Affinity moves from LOST_AND_FOUND to the new account, and LOST_AND_FOUND loses the used
        // plus free slots of this allocation: with numSlots 10, euse 1 and numFree 3, it drops to
        // 6.
        la->slots.numAffinity -= own->slots.numAffinity;
        na->slots.numAffinity += own->slots.numAffinity;
        la->slots.numSlots -= own->slots.euse + own->slots.numFree;
        // With 8 free on the new account and 3 held, 5 stay free. When the held count is 8 or
        // more, or the own account has the 0x4 flag, the free count becomes 0.
        if (own->slots.numFree < na->slots.numFree && !(own->flags & 0x4)) {
            na->slots.numFree -= own->slots.numFree;
        } else {
            // Whatever the log says, the held slots are gone from the free set.
            if (na->slots.numFree < own->slots.euse + own->slots.numFree)
                zor_syslog(LOG_DEBUG,
                           "%s: allocation id %s number of allocated slots %d euse %d is greater "
                           "than available %d on host %s configuration changed?",
                           fname, alloc->id ? alloc->id : "", own->slots.numFree, own->slots.euse,
                           na->slots.numFree, name);
            na->slots.numFree = 0;
            // The account moves to busy only while it is still the one filed under this name in
            // the group's free table.
            if (hashlookup(g->freeTab, name) == na) {
                hacctToBusy(g, na);
                zor_syslog(LOG_DEBUG, "%s: allocation id %s host %s removed from freelist", fname,
                           alloc->id ? alloc->id : "", name);
            }
        }
    }
    while (void *alloc = popLink(stayed)) enqueueLink(la->allocs, alloc);
    freeLink(stayed);
    // The account is released only when no slots, no affinity and no allocations remain; otherwise
    // it stays in LOST_AND_FOUND.
    if (la->slots.numSlots < 1 && la->slots.numAffinity < 1 && la->allocs->num == 0) {
        listremove(lf->freeList, la);
        hashremove(lf->freeTab, name);
        if (la->host) removeLink(la->host->hostAccts, la);
        free(la->name);
        // The name is freed here and cleared before the account is handed to putHAcct.
        la->name = nullptr;
        putHAcct(la);
    }
}

namespace {

// Namespace URIs written on the root element by updResourceGrpsConfFile.
const char kSchemaNs[] = "http://tav.example.org/tav/2005/05/schema";
const char kXsiNs[] = "http://www.w3.org/2001/XMLSchema-instance";

// Casts plain C strings to the xmlChar type that libxml2 calls expect.
const xmlChar *X(const char *s) {
    return reinterpret_cast<const xmlChar *>(s);
}

// Builds the document; false when a text cannot be carried or memory runs out.
class GroupWriter {
  public:
    // Sticky flag: after the first failure every later call does nothing, so callers check it only
    // once, at the end.
    bool ok = true;

    xmlNodePtr child(xmlNodePtr parent, const char *name, const char *text = nullptr) {
        // A null text makes an element without content.
        if (!ok || !xmlCanCarry(text)) return fail();
        xmlNodePtr n = xmlNewChild(parent, nullptr, X(name), nullptr);
        if (!n) return fail();
        if (text) {
            xmlNodePtr t = xmlNewText(X(text));
            if (!t || !xmlAddChild(n, t)) return fail();
        }
        return n;
    }
    // A null node, as returned by a failed child call, is ignored, so calls can be chained without
    // checks.
    void attr(xmlNodePtr n, const char *name, const char *value) {
        if (!ok || !n) return;
        if (!xmlCanCarry(value) || !xmlNewProp(n, X(name), X(value))) fail();
    }

  private:
    xmlNodePtr fail() {
        ok = false;
        return nullptr;
    }
};

void writeGroup(GroupWriter &w, xmlNodePtr root, HostGroup *g) {
    xmlNodePtr n = w.child(root, "ResourceGroup");
    w.attr(n, "ResourceGroupName", g->name);
    // A formula takes precedence over a number; a group with neither gets no availableSlots
    // attribute.
    if (g->slotsFormula)
        w.attr(n, "availableSlots", g->slotsFormula);
    else if (g->availableSlots > 0)
        w.attr(n, "availableSlots", std::to_string(g->availableSlots).c_str());
    // Attributes on a null node were already skipped; child elements need a parent.
    if (!n) return;
    if (g->description) w.child(n, "Description", g->description);
    hashwalk_t hw;
    hashwalkinit(g->admins, &hw);
    while (auto *admin = static_cast<const char *>(hashwalk(&hw))) w.child(n, "Admin", admin);
    hashwalkend(&hw);
    // A requirement is written in preference to a host list, and all-hosts groups get neither, so
    // reading the file back reproduces the same mode.
    if (g->resReqText) {
        w.child(n, "ResourceRequirement", g->resReqText);
    } else if (!g->allHosts && g->hostEntries->num > 0) {
        xmlNodePtr list = w.child(n, "ResourceList");
        for (auto *e = reinterpret_cast<HostAcct *>(g->hostEntries->forw);
             list && e != reinterpret_cast<HostAcct *>(g->hostEntries); e = e->forw) {
            xmlNodePtr entry = w.child(list, "ResourceEntry");
            w.attr(entry, "ResourceID", e->name);
            // Only counts that were read as valid integers are written back, which keeps derived
            // counts out of the file.
            if (e->slots.slotSource == 0 && e->slots.numSlots > 0)
                w.attr(entry, "availableSlots", std::to_string(e->slots.numSlots).c_str());
        }
    }
    if (g->consumerTreeName) w.child(n, "ConsumerTreeName", g->consumerTreeName);
}

}  // namespace

int updResourceGrpsConfFile(const char *path) {
    static const char fname[] = "updResourceGrpsConfFile";
    // The unique_ptr frees the document, including the root once it is attached, on every return
    // path.
    std::unique_ptr<xmlDoc, DocFree> doc(xmlNewDoc(X("1.0")));
    if (!doc) return ZORE_NO_MEM;
    xmlNodePtr root = xmlNewNode(nullptr, X("ResourceGroupConfiguration"));
    if (!root) return ZORE_NO_MEM;
    xmlDocSetRootElement(doc.get(), root);
    xmlNsPtr ns = xmlNewNs(root, X(kSchemaNs), nullptr);
    xmlNsPtr xsi = xmlNewNs(root, X(kXsiNs), X("xsi"));
    if (!ns || !xsi) return ZORE_NO_MEM;
    xmlSetNs(root, ns);
    std::string location = std::string(kSchemaNs) + " ../tav.xsd";
    if (!xmlNewNsProp(root, xsi, X("schemaLocation"), X(location.c_str()))) return ZORE_NO_MEM;
    GroupWriter w;
    // Written before the groups, in the fixed format version this writer produces.
    w.child(root, "Version", "1.2");
    // Groups are written in reading order; LOST_AND_FOUND is created by xmlresgroupinit, so it is
    // left out.
    eachGroup([&](HostGroup *g) {
        if (!isLostAndFound(g)) writeGroup(w, root, g);
    });
    // Only a default named in the file is written back, and only while a group of that name still
    // exists; a fallback default is not written.
    if (!resGroups.defaultNamed.empty() && findHostGroup(resGroups.defaultNamed.c_str()))
        w.child(root, "DefaultResourceGroup", resGroups.defaultNamed.c_str());
    // Any failure while building the document turns into ZORE_NO_MEM, and the file is left
    // unwritten.
    if (!w.ok) return ZORE_NO_MEM;
    return saveXmlDocument(doc.get(), path, fname);
}

HostGroup *findHostGroup(const char *name) {
    // A null or empty name means the default group.
    if (!name || !*name) return resGroups.defaultGroup;
    if (!resGroups.hgtab) return nullptr;
    return static_cast<HostGroup *>(hashlookup(resGroups.hgtab, name));
}

void defaultGroupChanged(HostGroup *gone, HostGroup *replacement) {
    // Acts only when the group being removed is the current default; any other change leaves the
    // default alone.
    if (resGroups.defaultGroup != gone) return;
    if (replacement) {
        resGroups.defaultGroup = replacement;
        return;
    }
    // Same fallback as xmlresgroupinit: first a group named "default", then the back of hgcb.
    resGroups.defaultGroup = resGroups.hgtab
                                 ? static_cast<HostGroup *>(hashlookup(resGroups.hgtab, "default"))
                                 : nullptr;
    if (!resGroups.defaultGroup && resGroups.hgcb && resGroups.hgcb->num)
        resGroups.defaultGroup = reinterpret_cast<HostGroup *>(resGroups.hgcb->back);
    // If the fallback resolves to the group being removed, for example while it is still indexed,
    // the default is left null rather than pointing at it.
    if (resGroups.defaultGroup == gone) resGroups.defaultGroup = nullptr;
}
