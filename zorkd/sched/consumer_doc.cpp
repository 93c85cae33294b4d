// The in-memory documents of the consumer configuration, the answers of the
// two tree queries, and the writer of ConsumerTrees.xml, which merges the two
// documents without their run-time counters.
#include <libxml/xpathInternals.h>
#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "shared/tree2/xml_save.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/sched/consumer.h"
#include "zorkd/sched/forest.h"

ConsumerHooks consumerHooks{};
const char kConsumerNamespace[] = "http://tav.example.org/tav/2005/05/schema";
ConsumerDocs consumerDocs;

namespace {

const char kSchemaInstance[] = "http://www.w3.org/2001/XMLSchema-instance";

// Casts a C string to libxml2's unsigned xmlChar pointer without copying, so the string has to
// outlive the call that receives the result.
const xmlChar *x(const char *s) {
    return reinterpret_cast<const xmlChar *>(s);
}

// True only for an element node whose local name matches; null, text and comment nodes give false,
// and the namespace is not compared.
bool named(xmlNodePtr node, const char *name) {
    return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, x(name)) == 0;
}

// A child element with text (null: none), in the parent's namespace.
xmlNodePtr textChild(xmlNodePtr parent, const char *name, const char *text) {
    // xmlNewTextChild escapes markup characters in the text, so names and user strings need no
    // escaping here; a null text makes an empty element that callers fill with children.
    return xmlNewTextChild(parent, parent->ns, x(name), text ? x(text) : nullptr);
}

xmlNodePtr numberChild(xmlNodePtr parent, const char *name, int value, const char *type) {
    // Sixteen bytes hold any int in decimal, sign included (at most eleven characters plus the
    // terminator).
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    xmlNodePtr c = textChild(parent, name, text);
    // With a type, a Type attribute is added, and a failure there returns null just like a failed
    // child.
    if (c && type && !xmlNewProp(c, x("Type"), x(type))) return nullptr;
    return c;
}

// Every name of a set of names, sorted, so documents do not follow hash order.
std::vector<std::string> namesOf(hashtab_t *set) {
    std::vector<std::string> out;
    // A null set yields an empty list, so absent admin or user tables write nothing.
    if (!set) return out;
    hashwalk_t walk;
    hashwalkinit(set, &walk);
    char key[1024];
    while (hashwalkkey(&walk, key, sizeof key)) out.emplace_back(key);
    hashwalkend(&walk);
    std::sort(out.begin(), out.end());
    return out;
}

bool hasProperties(const ConsumerProperties *p) {
    // Mirrors the tests in mkXmlProperties one for one, so a ConsumerProperties element is created
    // only when at least one child would go into it; rebalance counts only when it is 0, because
    // only the false value is ever written.
    return (p->admins && p->admins->nentries > 0) || (p->users && p->users->nentries > 0) ||
           (p->execUser && *p->execUser) || p->reclaimTimeout > 0 || p->rebalance == 0 ||
           p->slaTimeout > 0 || p->slaMinimum > 0;
}

int mkXmlProperties(xmlNodePtr consumer, const ConsumerProperties *p) {
    // Returns 0 both when nothing is written and on success, and -1 when libxml2 fails to make a
    // node; callers answer -1 by discarding the whole document.
    if (!p || !hasProperties(p)) return 0;
    xmlNodePtr props = textChild(consumer, "ConsumerProperties", nullptr);
    if (!props) return -1;
    for (const std::string &a : namesOf(p->admins))
        if (!textChild(props, "Admin", a.c_str())) return -1;
    for (const std::string &u : namesOf(p->users))
        if (!textChild(props, "User", u.c_str())) return -1;
    if (p->execUser && *p->execUser && !textChild(props, "ExecutionUser", p->execUser)) return -1;
    if (p->reclaimTimeout > 0 &&
        !numberChild(props, "ReclamationTimeout", p->reclaimTimeout, nullptr))
        return -1;
    // Any nonzero rebalance writes nothing, so only the off setting appears in the document.
    if (p->rebalance == 0 && !textChild(props, "Rebalance", "false")) return -1;
    if (p->slaTimeout > 0 && !numberChild(props, "SLABreachAlertTimeout", p->slaTimeout, nullptr))
        return -1;
    if (p->slaMinimum > 0 && !numberChild(props, "SLABreachAlertMinimum", p->slaMinimum, nullptr))
        return -1;
    return 0;
}

// The first child element of that name, or null.
xmlNodePtr childNamed(xmlNodePtr element, const char *name) {
    for (xmlNodePtr c = element ? element->children : nullptr; c; c = c->next)
        if (named(c, name)) return c;
    return nullptr;
}

void dropNode(xmlNodePtr n) {
    // Unlinking first keeps the parent's child list and the sibling links from pointing at freed
    // memory.
    xmlUnlinkNode(n);
    xmlFreeNode(n);
}

// The DistributionTree element of the tree's name in pDoc, or null.
xmlNodePtr policyTreeElement(const char *name) {
    // Only direct children of the root are searched, and the first one whose DistributionTreeName
    // equals name wins; with no pDoc the result is null, so callers may ask before the document
    // exists.
    xmlNodePtr root = consumerDocs.pDoc ? xmlDocGetRootElement(consumerDocs.pDoc) : nullptr;
    for (xmlNodePtr c = root ? root->children : nullptr; c; c = c->next) {
        if (!named(c, "DistributionTree")) continue;
        xmlChar *v = xmlGetProp(c, x("DistributionTreeName"));
        bool same = v && xmlStrcmp(v, x(name)) == 0;
        xmlFree(v);
        if (same) return c;
    }
    return nullptr;
}

// The element is named after the tree's root node, which gets no Consumer element of its own: only
// the root's children and their subtrees are written, through mkXmlPolicyTree.
int mkXmlDistributionTree(xmlNodePtr root, ConsumerTree *t) {
    xmlNodePtr tree = textChild(root, "DistributionTree", nullptr);
    if (!tree || !xmlNewProp(tree, x("DistributionTreeName"), x(t->root->name))) return -1;
    const char *group = nullptr;
    // The first bound host group names the tree; without one, a name kept by keepTreeGroupName is
    // used, and with neither the ResourceGroupName element is left out.
    if (t->groups && t->groups->num > 0) {
        group = static_cast<HostGroup *>(peekLink(t->groups))->name;
    } else {
        auto it = consumerDocs.unboundGroups.find(t->name);
        if (it != consumerDocs.unboundGroups.end()) group = it->second.c_str();
    }
    if (group && !textChild(tree, "ResourceGroupName", group)) return -1;
    // Only policies 1 and 2 have names; any other value, such as 0 or 5, writes an empty
    // DistributeBy parameter.
    static const char *const by[] = {"", "EqualFreeSlot", "Exclusive"};
    const char *text =
        t->distributePolicy == 1 || t->distributePolicy == 2 ? by[t->distributePolicy] : by[0];
    xmlNodePtr param = textChild(tree, "PolicyParameter", text);
    if (!param || !xmlNewProp(param, x("ParameterName"), x("DistributeBy"))) return -1;
    for (ConsumerNode *c = t->root->child; c; c = c->right)
        if (mkXmlPolicyTree(tree, c) < 0) return -1;
    return 0;
}

// The text of a document, formatted, in UTF-8.
bool dump(xmlDocPtr doc, std::string *out) {
    xmlChar *text = nullptr;
    int len = 0;
    // The final 1 asks libxml2 to indent the output; a null buffer afterwards means the dump
    // failed, which callers report as out of memory.
    xmlDocDumpFormatMemoryEnc(doc, &text, &len, "UTF-8", 1);
    if (!text) return false;
    out->assign(reinterpret_cast<const char *>(text), static_cast<size_t>(len));
    xmlFree(text);
    return true;
}

// Whether a ConsumerProperties element lists the user in an element of that name.
bool listsUser(xmlNodePtr consumer, const char *element, const char *user) {
    // Only the first ConsumerProperties child is read, and a listed name must equal the user
    // exactly, byte for byte.
    xmlNodePtr props = childNamed(consumer, "ConsumerProperties");
    for (xmlNodePtr c = props ? props->children : nullptr; c; c = c->next) {
        if (!named(c, element)) continue;
        xmlChar *v = xmlNodeGetContent(c);
        bool same = v && xmlStrcmp(v, x(user)) == 0;
        xmlFree(v);
        if (same) return true;
    }
    return false;
}

// An element taken out of the document while it is dumped for a user.
struct TakenOut {
    xmlNodePtr node;
    // The parent and the next sibling record where the node sat, so putBack can reinsert it at the
    // same place; a null next means it was the last child.
    xmlNodePtr parent;
    xmlNodePtr next;
};

// Takes out, bottom-up, the Consumer elements below `element` the user may
// not see; true when `element` keeps a Consumer child.
bool filterConsumers(xmlNodePtr element, const char *user, int flags, std::vector<TakenOut> *out) {
    bool kept = false;
    for (xmlNodePtr c = element->children, next; c; c = next) {
        // next is read before the recursion and the unlink, because unlinking c clears c->next.
        next = c->next;
        if (!named(c, "Consumer")) continue;
        // The recursion runs first, so a consumer stays whenever any descendant stays, even if the
        // user is not listed on it. Bit 1 of flags admits consumers that list the user as Admin,
        // and bit 2 those that list the user as User. For example, with flags 3 and the user named
        // only as User on one leaf, that leaf and all its ancestors stay.
        bool stays = filterConsumers(c, user, flags, out) ||
                     ((flags & 1) && listsUser(c, "Admin", user)) ||
                     ((flags & 2) && listsUser(c, "User", user));
        if (stays) {
            kept = true;
        } else {
            out->push_back({c, element, c->next});
            xmlUnlinkNode(c);
        }
    }
    return kept;
}

void putBack(std::vector<TakenOut> &out) {
    // Entries are reinserted in reverse order of removal. A sibling that was removed later is back
    // before an earlier entry uses it as its next, and a parent that was removed after its
    // children is back before they are added into it. Clearing the list afterwards keeps it from
    // being restored twice.
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
        if (it->next) {
            xmlAddPrevSibling(it->next, it->node);
        } else {
            xmlAddChild(it->parent, it->node);
        }
    }
    out.clear();
}

bool isClusterAdmin(const char *user) {
    // The admin set is fetched through the hook on every call; without the hook, the set or a
    // user, nobody is a cluster admin.
    hashtab_t *admins = consumerHooks.clusterAdmins ? consumerHooks.clusterAdmins() : nullptr;
    return admins && user && hashlookup(admins, user);
}

}  // namespace

// On every failure this logs under the caller's name fn, frees the partial document and returns
// null, so callers only test for null.
xmlDocPtr mkXmlConfigDoc(const char *fn) {
    xmlDocPtr doc = xmlNewDoc(x("1.0"));
    if (!doc) {
        zor_syslog(LOG_DEBUG, "%s: error in xmlNewDoc()", fn);
        return nullptr;
    }
    xmlNodePtr root = xmlNewNode(nullptr, x("DistributionPolicyConfiguration"));
    if (!root) {
        zor_syslog(LOG_DEBUG, "%s: error in xmlNewNode()", fn);
        xmlFreeDoc(doc);
        return nullptr;
    }
    xmlDocSetRootElement(doc, root);
    // With a null prefix this becomes the root's default namespace, so children made with root->ns
    // print without a prefix.
    xmlNsPtr ns = xmlNewNs(root, x(kConsumerNamespace), nullptr);
    xmlNsPtr xsi = ns ? xmlNewNs(root, x(kSchemaInstance), x("xsi")) : nullptr;
    if (!ns || !xsi) {
        zor_syslog(LOG_DEBUG, "%s: error in xmlNewNs()", fn);
        xmlFreeDoc(doc);
        return nullptr;
    }
    xmlSetNs(root, ns);
    // schemaLocation takes the namespace and a schema path separated by a space.
    std::string location = std::string(kConsumerNamespace) + " ../tav.xsd";
    if (!xmlNewNsProp(root, xsi, x("schemaLocation"), x(location.c_str()))) {
        zor_syslog(LOG_DEBUG, "%s: error in xmlNewNsProp()", fn);
        xmlFreeDoc(doc);
        return nullptr;
    }
    if (!xmlNewTextChild(root, ns, x("Version"), x("1.2"))) {
        zor_syslog(LOG_DEBUG, "%s: error in xmlNewTextChild()", fn);
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

int mkXmlClusterAdmin(xmlNodePtr root) {
    // Without a Version child the names are appended at the end instead, and the reverse walk then
    // leaves them in reverse sorted order.
    xmlNodePtr version = childNamed(root, "Version");
    hashtab_t *admins = consumerHooks.clusterAdmins ? consumerHooks.clusterAdmins() : nullptr;
    std::vector<std::string> names = namesOf(admins);
    // Each goes directly after Version: the last one inserted comes first.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        xmlNodePtr a = xmlNewDocNode(root->doc, root->ns, x("ClusterAdmin"), nullptr);
        if (!a) return -1;
        // For example, with sorted names a and b, b goes in after Version first, then a goes in
        // after Version ahead of b, giving Version, a, b.
        xmlNodeAddContent(a, x(it->c_str()));
        if (version) {
            xmlAddNextSibling(version, a);
        } else {
            xmlAddChild(root, a);
        }
    }
    return 0;
}

int mkXmlPolicyParams(xmlNodePtr root) {
    // policyparams ends at the entry with a null name; each entry writes Enable or Disable under
    // its ParameterName.
    for (const policyparam_t *p = policyparams; p->name; p++) {
        xmlNodePtr e = textChild(root, "PolicyParameter", p->enable ? "Enable" : "Disable");
        if (!e || !xmlNewProp(e, x("ParameterName"), x(p->name))) return -1;
    }
    // The elements are collected first, because moving them during the walk would change the list
    // being walked. Moving them to the end keeps every PolicyParameter ahead of them, which the
    // scans in refreshXmlClusterAdmin and refreshXmlPolicyParams rely on when they stop at those
    // elements.
    std::vector<xmlNodePtr> behind;
    for (xmlNodePtr c = root->children; c; c = c->next)
        if (named(c, "ConsumerHierarchy") || named(c, "DistributionTree")) behind.push_back(c);
    for (xmlNodePtr c : behind) {
        xmlUnlinkNode(c);
        xmlAddChild(root, c);
    }
    return 0;
}

int mkXmlConsumerTree(xmlNodePtr element, ConsumerNode *node) {
    // A null element or node writes nothing and returns 0, as when the forest has no consumer
    // tree.
    if (!element || !node) return 0;
    xmlNodePtr e;
    // The node without a parent becomes the ConsumerHierarchy container and carries no name or
    // properties; every other node becomes a Consumer nested like the tree.
    if (!node->parent) {
        e = textChild(element, "ConsumerHierarchy", nullptr);
        if (!e) return -1;
    } else {
        e = textChild(element, "Consumer", nullptr);
        if (!e || !xmlNewProp(e, x("ConsumerName"), x(node->name))) return -1;
        if (mkXmlProperties(e, nodeprops(node)) < 0) return -1;
    }
    for (ConsumerNode *c = node->child; c; c = c->right)
        if (mkXmlConsumerTree(e, c) < 0) return -1;
    return 0;
}

int mkXmlPolicyTree(xmlNodePtr element, ConsumerNode *node) {
    xmlNodePtr e = textChild(element, "Consumer", nullptr);
    if (!e || !xmlNewProp(e, x("ConsumerName"), x(node->name))) return -1;
    // PreferenceLevel is written only when the kernel state exists and has rgPreference set.
    if (zkd && zkd->rgPreference &&
        !numberChild(e, "PreferenceLevel", node->preferenceLevel, nullptr))
        return -1;
    // The records are copied into a vector so they can be reordered without touching the node's
    // own list.
    std::vector<weight *> records;
    link_t *cursor;
    initLinkWalk(node->policies, &cursor);
    while (auto *w = static_cast<weight *>(walkLink(&cursor))) records.push_back(w);
    // During a file write (upConfFile set) the list order is kept. stable_partition keeps the
    // relative order inside each group, so records A, B, C with B in force come out as B, A, C.
    if (!consumerDocs.upConfFile && nodeweight(node)) {
        // A query shows the record in force first.
        std::stable_partition(records.begin(), records.end(), [node](weight *w) {
            return cmpwindoz(w->when, nodeweight(node)->when) == 0;
        });
    }
    for (weight *w : records)
        if (mkXmlPolicies(e, w) < 0) return -1;
    // DistributionProperties carries run-time counters, which updConsumerConfFile takes out before
    // saving.
    if (nodeweight(node) && mkXmlDistributionProperties(e, nodeweight(node)) < 0) return -1;
    for (ConsumerNode *c = node->child; c; c = c->right)
        if (mkXmlPolicyTree(e, c) < 0) return -1;
    return 0;
}

int mkXmlPolicies(xmlNodePtr element, weight *w) {
    xmlNodePtr e = textChild(element, "DistributionPolicies", nullptr);
    if (!e) return -1;
    // A record without a window writes no day or time attributes.
    if (const TimeWindow *t = w->when) {
        // Days whenever the window has them, so a one-day window stays one
        // day; times whenever the window is not open all day every day.
        const bool days = t->fromDay != -1;
        const bool times =
            days || t->fromHour != 0 || t->fromMin != 0 || t->toHour != 0 || t->toMin != 0;
        // For example, fromDay 1 and toDay 5 at 00:00 to 00:00 write startDay 1, endDay 5 and both
        // times as 00:00. fromDay -1 with 08:30 to 17:00 writes only the times, and fromDay -1
        // with all times zero writes none. Times are two-digit HH:MM.
        char text[32];
        if (days) {
            snprintf(text, sizeof text, "%d", t->fromDay);
            if (!xmlNewProp(e, x("startDay"), x(text))) return -1;
            snprintf(text, sizeof text, "%d", t->toDay);
            if (!xmlNewProp(e, x("endDay"), x(text))) return -1;
        }
        if (times) {
            snprintf(text, sizeof text, "%02d:%02d", t->fromHour, t->fromMin);
            if (!xmlNewProp(e, x("startTime"), x(text))) return -1;
            snprintf(text, sizeof text, "%02d:%02d", t->toHour, t->toMin);
            if (!xmlNewProp(e, x("endTime"), x(text))) return -1;
        }
    }
    if (!numberChild(e, "Priority", w->priority, nullptr)) return -1;
    const basket &share = w->shareBasket;
    // INT_MAX marks an unset limit here and in the limits below. Shares is written even as 0 when
    // borrowOnly is set.
    if (share.share > 0 || share.borrowOnly || share.shareLimit != INT_MAX) {
        xmlNodePtr s = textChild(e, "SharingPolicy", nullptr);
        if (!s) return -1;
        if ((share.share > 0 || share.borrowOnly) &&
            !numberChild(s, "Shares", share.share, "ratio"))
            return -1;
        if (share.shareLimit != INT_MAX &&
            !numberChild(s, "ShareLimit", share.shareLimit, "absolute"))
            return -1;
    }
    if (w->ownBasket.own > 0) {
        xmlNodePtr o = textChild(e, "OwnershipPolicy", nullptr);
        if (!o || !numberChild(o, "Ownership", w->ownBasket.own, "absolute")) return -1;
    }
    link_t *cursor;
    // A BorrowingPolicy appears only when there are lenders, each named by its path when it has
    // one and by its name otherwise.
    if (w->borrowFrom && w->borrowFrom->num > 0) {
        xmlNodePtr b = textChild(e, "BorrowingPolicy", nullptr);
        if (!b) return -1;
        if (w->borrowBasket.borrowLimit != INT_MAX &&
            !numberChild(b, "BorrowLimit", w->borrowBasket.borrowLimit, "absolute"))
            return -1;
        initLinkWalk(w->borrowFrom, &cursor);
        while (auto *lender = static_cast<ConsumerNode *>(walkLink(&cursor))) {
            xmlNodePtr from = textChild(b, "BorrowFrom", nullptr);
            if (!from || !textChild(from, "ConsumerID", lender->path ? lender->path : lender->name))
                return -1;
        }
    }
    if (w->lendTo && w->lendTo->num > 0) {
        xmlNodePtr l = textChild(e, "LendingPolicy", nullptr);
        if (!l) return -1;
        if (w->lendBasket.lendLimit != INT_MAX &&
            !numberChild(l, "LendingLimit", w->lendBasket.lendLimit, "absolute"))
            return -1;
        initLinkWalk(w->lendTo, &cursor);
        // Each LendTo gives a borrower's name and that borrower's own limit, which is left out
        // when it is INT_MAX.
        while (auto *rec = static_cast<basket *>(walkLink(&cursor))) {
            xmlNodePtr to = textChild(l, "LendTo", nullptr);
            if (!to || !textChild(to, "ConsumerID", rec->name)) return -1;
            if (rec->lend != INT_MAX && !numberChild(to, "LendingLimit", rec->lend, "absolute"))
                return -1;
        }
    }
    return 0;
}

int mkXmlDistributionProperties(xmlNodePtr element, weight *w) {
    xmlNodePtr e = textChild(element, "DistributionProperties", nullptr);
    if (!e) return -1;
    struct Counter {
        const char *name;
        int value;
        bool always;
    };
    // ShareFree is planned minus use, floored at 0: planned 5 and use 7 give 0, which is then
    // omitted.
    const int shareFree = w->shareBasket.planned - w->shareBasket.use;
    const Counter counters[] = {
        {"OwnedInUse", w->ownBasket.use, false},
        {"ShareInUse", w->shareBasket.use, false},
        {"ShareReserved", w->shareBasket.planned, true},
        {"StaticShareReserved", w->shareBasket.staticPlanned, true},
        {"Borrowed", w->borrowBasket.use, false},
        {"Lent", w->lendBasket.lent, false},
        {"OwnedFree", w->ownBasket.free, false},
        {"ShareFree", shareFree > 0 ? shareFree : 0, false},
    };
    // ShareReserved and StaticShareReserved are always written; the other counters only when
    // non-zero.
    for (const Counter &c : counters)
        if ((c.always || c.value != 0) && !numberChild(e, c.name, c.value, nullptr)) return -1;
    return 0;
}

int mkXmlHierarchyDoc() {
    // An existing hDoc is returned at once, so the document is built once and afterwards changed
    // only by the refresh functions. On failure the partial document is freed and hDoc stays null,
    // so the next call tries again.
    if (consumerDocs.hDoc) return 0;
    xmlDocPtr doc = mkXmlConfigDoc("mkXmlHierarchyDoc");
    if (!doc) return -1;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (mkXmlClusterAdmin(root) < 0 || mkXmlPolicyParams(root) < 0 ||
        mkXmlConsumerTree(root, forest.ctree ? forest.ctree->root : nullptr) < 0) {
        xmlFreeDoc(doc);
        return -1;
    }
    consumerDocs.hDoc = doc;
    return 0;
}

int mkXmlPolicyDoc() {
    // Caches like mkXmlHierarchyDoc, with one DistributionTree per tree of forest.pcb, in list
    // order.
    if (consumerDocs.pDoc) return 0;
    xmlDocPtr doc = mkXmlConfigDoc("mkXmlPolicyDoc");
    if (!doc) return -1;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        if (mkXmlDistributionTree(root, t) < 0) {
            xmlFreeDoc(doc);
            return -1;
        }
    }
    consumerDocs.pDoc = doc;
    return 0;
}

void refreshXmlHierarchyTree() {
    // Does nothing until hDoc has been built. The rebuilt hierarchy is appended, so it lands after
    // the PolicyParameter elements as before.
    if (!consumerDocs.hDoc) return;
    xmlNodePtr root = xmlDocGetRootElement(consumerDocs.hDoc);
    if (xmlNodePtr old = childNamed(root, "ConsumerHierarchy")) dropNode(old);
    if (mkXmlConsumerTree(root, forest.ctree ? forest.ctree->root : nullptr) < 0) {
        // A half-built hierarchy would be written out: build it anew later.
        xmlFreeDoc(consumerDocs.hDoc);
        consumerDocs.hDoc = nullptr;
    }
}

void refreshXmlPolicyTree(ConsumerTree *tree) {
    // Only one tree's element is replaced, and the rebuilt one is appended at the end of the root,
    // after the other trees. As in refreshXmlHierarchyTree, a failure discards the whole pDoc, so
    // the next mkXmlPolicyDoc rebuilds every tree.
    if (!consumerDocs.pDoc || !tree) return;
    if (xmlNodePtr old = policyTreeElement(tree->name)) dropNode(old);
    if (mkXmlDistributionTree(xmlDocGetRootElement(consumerDocs.pDoc), tree) < 0) {
        xmlFreeDoc(consumerDocs.pDoc);
        consumerDocs.pDoc = nullptr;
    }
}

void delXmlPolicyTree(ConsumerTree *tree) {
    // With no pDoc, only the kept group name is erased.
    if (!tree) return;
    consumerDocs.unboundGroups.erase(tree->name);
    if (xmlNodePtr old = policyTreeElement(tree->name)) dropNode(old);
}

void refreshXmlClusterAdmin() {
    if (!consumerDocs.hDoc) return;
    xmlNodePtr root = xmlDocGetRootElement(consumerDocs.hDoc);
    std::vector<xmlNodePtr> old;
    // Cluster admins sit between Version and the first PolicyParameter or ConsumerHierarchy, so
    // the scan stops there. Nodes are freed only after the walk, so the walk never follows a freed
    // sibling.
    for (xmlNodePtr c = root->children; c; c = c->next) {
        if (named(c, "PolicyParameter") || named(c, "ConsumerHierarchy")) break;
        if (named(c, "ClusterAdmin")) old.push_back(c);
    }
    for (xmlNodePtr c : old) dropNode(c);
    if (mkXmlClusterAdmin(root) < 0) {
        xmlFreeDoc(consumerDocs.hDoc);
        consumerDocs.hDoc = nullptr;
    }
}

void refreshXmlPolicyParams() {
    if (!consumerDocs.hDoc) return;
    xmlNodePtr root = xmlDocGetRootElement(consumerDocs.hDoc);
    std::vector<xmlNodePtr> old;
    // Policy parameters come before ConsumerHierarchy. mkXmlPolicyParams appends the new ones and
    // moves the hierarchy back behind them.
    for (xmlNodePtr c = root->children; c; c = c->next) {
        if (named(c, "ConsumerHierarchy")) break;
        if (named(c, "PolicyParameter")) old.push_back(c);
    }
    for (xmlNodePtr c : old) dropNode(c);
    if (mkXmlPolicyParams(root) < 0) {
        xmlFreeDoc(consumerDocs.hDoc);
        consumerDocs.hDoc = nullptr;
    }
}

void freeConsumerDocs() {
    if (consumerDocs.hDoc) xmlFreeDoc(consumerDocs.hDoc);
    if (consumerDocs.pDoc) xmlFreeDoc(consumerDocs.pDoc);
    // Assigning a default ConsumerDocs also clears the kept group names and the upConfFile flag,
    // not only the two document pointers.
    consumerDocs = ConsumerDocs{};
}

void keepTreeGroupName(ConsumerTree *tree, const char *group) {
    // Null or empty group names are ignored; a later call for the same tree name overwrites the
    // earlier one.
    if (tree && group && *group) consumerDocs.unboundGroups[tree->name] = group;
}

const char *keptTreeGroupName(const ConsumerTree *tree) {
    auto it = tree ? consumerDocs.unboundGroups.find(tree->name) : consumerDocs.unboundGroups.end();
    // The pointer is into the map's string and stays valid until that entry is erased or
    // overwritten, or until freeConsumerDocs runs.
    return it == consumerDocs.unboundGroups.end() ? nullptr : it->second.c_str();
}

void forgetTreeGroupName(const ConsumerTree *tree) {
    if (tree) consumerDocs.unboundGroups.erase(tree->name);
}

xmlXPathObjectPtr xpathGetNodeSet(xmlDocPtr doc, const char *expr, const char *prefix,
                                  const char *uri) {
    static const char fname[] = "xpathGetNodeSet()";
    // The context is freed right after evaluation; the result does not depend on it.
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    if (!ctx) {
        zor_syslog(LOG_DEBUG, "%s: error in creating xmlXPathContext.", fname);
        return nullptr;
    }
    // The namespace is registered only when both prefix and uri are given; XPath 1.0 matches
    // namespaced elements only through a prefix.
    if (prefix && uri) xmlXPathRegisterNs(ctx, x(prefix), x(uri));
    xmlXPathObjectPtr found = xmlXPathEvalExpression(x(expr), ctx);
    xmlXPathFreeContext(ctx);
    if (!found) {
        zor_syslog(LOG_DEBUG, "%s: error in xmlXPathEvalExpression.", fname);
        return nullptr;
    }
    // An empty match returns null without a log line, so a non-null result always has at least one
    // node, and the caller frees it with xmlXPathFreeObject.
    if (xmlXPathNodeSetIsEmpty(found->nodesetval)) {
        xmlXPathFreeObject(found);
        return nullptr;
    }
    return found;
}

// Returns 0 with the text in out, or ZORE_NO_MEM when building or dumping fails. For other users,
// the consumers they may not see are taken out of the shared hDoc for the dump and put back before
// returning, so the cached document stays whole for the next caller.
int getHierarchyTree(const char *user, int flags, std::string *out) {
    if (mkXmlHierarchyDoc() < 0) {
        zor_syslog(LOG_ERR, "%s: failed to create xml document for hierarchy tree.",
                   "getHierarchyTree");
        return ZORE_NO_MEM;
    }
    if (!user) return dump(consumerDocs.hDoc, out) ? 0 : ZORE_NO_MEM;
    // The result is released with free, so the hook has to return heap memory; a null result
    // leaves the name empty.
    char *norm = consumerHooks.normUserName ? consumerHooks.normUserName(user) : strdup(user);
    const std::string name = norm ? norm : "";
    free(norm);
    // A null user and a cluster admin both get the whole document, unfiltered.
    if (isClusterAdmin(name.c_str())) return dump(consumerDocs.hDoc, out) ? 0 : ZORE_NO_MEM;
    std::vector<TakenOut> taken;
    xmlNodePtr root = xmlDocGetRootElement(consumerDocs.hDoc);
    if (xmlNodePtr h = childNamed(root, "ConsumerHierarchy")) {
        // When no consumer stays at all, the ConsumerHierarchy element itself is taken out too, so
        // the user gets no hierarchy element rather than an empty one.
        if (!filterConsumers(h, name.c_str(), flags, &taken)) {
            taken.push_back({h, root, h->next});
            xmlUnlinkNode(h);
        }
    }
    bool ok = dump(consumerDocs.hDoc, out);
    putBack(taken);
    return ok ? 0 : ZORE_NO_MEM;
}

int getPolicyTrees(std::string *out) {
    // A set updPTree forces a rebuild of the cached pDoc, and the flag is cleared either way.
    // updConsumerConfFile sets it because the document it builds keeps file order rather than
    // query order.
    if (forest.updPTree && consumerDocs.pDoc) {
        xmlFreeDoc(consumerDocs.pDoc);
        consumerDocs.pDoc = nullptr;
    }
    forest.updPTree = 0;
    if (mkXmlPolicyDoc() < 0) {
        zor_syslog(LOG_ERR, "%s: failed to create xml document for policy trees.",
                   "getPolicyTrees");
        return ZORE_NO_MEM;
    }
    return dump(consumerDocs.pDoc, out) ? 0 : ZORE_NO_MEM;
}

// Rebuilds pDoc in file order, then takes out its counters and moves its DistributionTree elements
// behind the hierarchy in hDoc. It saves hDoc to path, then returns the trees and counters to
// pDoc. Returns the result of saveXmlDocument, or ZORE_NO_MEM.
int updConsumerConfFile(const char *path) {
    static const char fname[] = "updConsumerConfFile";
    if (mkXmlHierarchyDoc() < 0) {
        zor_syslog(LOG_DEBUG, "%s: failed to create hierarchy xml document.", fname);
        return ZORE_NO_MEM;
    }
    if (consumerDocs.pDoc) xmlFreeDoc(consumerDocs.pDoc);
    consumerDocs.pDoc = nullptr;
    consumerDocs.upConfFile = 1;
    int built = mkXmlPolicyDoc();
    // The flag is reset before the result is checked, so a failed build does not leave later
    // queries in file order.
    consumerDocs.upConfFile = 0;
    forest.updPTree = 1;
    if (built < 0) {
        zor_syslog(LOG_DEBUG, "%s: failed to create policy xml document.", fname);
        return ZORE_NO_MEM;
    }
    // The counters stay out of the file; they are put back afterwards.
    std::vector<TakenOut> counters;
    if (xmlXPathObjectPtr found = xpathGetNodeSet(consumerDocs.pDoc, "//tav:DistributionProperties",
                                                  "tav", kConsumerNamespace)) {
        // Each node's parent and next sibling are recorded before any node is unlinked, so the
        // positions are those of the intact tree. The pointers are copied out before the XPath
        // object is freed.
        for (int i = 0; i < found->nodesetval->nodeNr; i++) {
            xmlNodePtr n = found->nodesetval->nodeTab[i];
            counters.push_back({n, n->parent, n->next});
        }
        xmlXPathFreeObject(found);
    }
    for (TakenOut &c : counters) xmlUnlinkNode(c.node);
    xmlNodePtr hroot = xmlDocGetRootElement(consumerDocs.hDoc);
    xmlNodePtr proot = xmlDocGetRootElement(consumerDocs.pDoc);
    std::vector<xmlNodePtr> trees;
    for (xmlNodePtr c = proot->children; c; c = c->next)
        if (named(c, "DistributionTree")) trees.push_back(c);
    // The trees are moved, not copied, so pDoc lacks them during the save; both loops walk the
    // collected vector rather than a child list that they change.
    for (xmlNodePtr t : trees) {
        xmlUnlinkNode(t);
        xmlAddChild(hroot, t);
    }
    const int rc = saveXmlDocument(consumerDocs.hDoc, path, fname);
    // Appending in the collected order puts the trees back behind Version in their original order.
    for (xmlNodePtr t : trees) {
        xmlUnlinkNode(t);
        xmlAddChild(proot, t);
    }
    putBack(counters);
    return rc;
}
