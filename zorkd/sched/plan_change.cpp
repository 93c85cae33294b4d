// Replacing resource plans from an XML text.
#include "zorkd/sched/plan_change.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "shared/misc/xml_read.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "shared/tree2/consumertrees_xml.h"
#include "shared/tree2/xml_util.h"
#include "zorkd/sched/consumer.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/plans.h"
#include "zorkd/sched/sched.h"
#include "zorkd/sched/shares.h"

namespace {

// Deleter for `std::unique_ptr`, so both the parsed text and the scratch document in `serialised`
// are freed with `xmlFreeDoc` on every return path.
struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};

using ctxml::named;
using ctxml::textOf;

// Accepts a null parent and returns null, so lookups can be chained, as in `child(child(e,
// "OwnershipPolicy"), "Ownership")`, and give null when any level is missing.
xmlNodePtr child(xmlNodePtr n, const char *name) {
    return n ? ctxml::firstChild(n, name) : nullptr;
}

// True only when a direct child is a text or CDATA node; an element that is empty or holds only
// elements counts as having no content.
bool hasText(xmlNodePtr n) {
    for (xmlNodePtr c = n ? n->children : nullptr; c; c = c->next)
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) return true;
    return false;
}

// A missing attribute reads as the empty string, so callers can compare without a presence check;
// `xmlHasProp` is used wherever absence must be told apart from an empty value.
std::string attrOf(xmlNodePtr n, const char *name) {
    return ctxml::attrOf(n, name).value_or("");
}

// A tree's name: the attribute of the file's form, or a child element.
std::optional<std::string> treeNameOf(xmlNodePtr dt) {
    // When both forms are present, the attribute wins over the child element.
    if (std::optional<std::string> a = ctxml::attrOf(dt, "DistributionTreeName")) return a;
    if (xmlNodePtr e = child(dt, "DistributionTreeName")) return textOf(e);
    return std::nullopt;
}

// What a valid text asks to change.
struct TreeParams {
    // An existing tree found by name, with the `PolicyParameter` elements kept for it after
    // `DistributeBy` filtering.
    ConsumerTree *tree;
    std::vector<xmlNodePtr> params;
};
// `nodes` holds each target consumer and then its descendants in depth-first pre-order, each
// paired with the element its new plan is read from; `setResourcePlan` applies them in reverse,
// children before parents.
struct Collected {
    std::vector<std::pair<ConsumerNode *, xmlNodePtr>> nodes;
    std::vector<TreeParams> trees;
};

// The Ownership of a plan element may not rise; a lower one is written back
// as the current value, so the Ownership stays.
int ownershipComparison(const weight *policy, xmlNodePtr element) {
    static const char fname[] = "ownershipComparison";
    // Without an `OwnershipPolicy`/`Ownership` element, `want` stays 0 and nothing is rewritten,
    // so only the comparison against the current value applies.
    xmlNodePtr own = child(child(element, "OwnershipPolicy"), "Ownership");
    int want = 0;
    if (own) {
        if (!hasText(own)) {
            zor_syslog(LOG_DEBUG, "%s: unable to get content for own.", fname);
            return ZORE_BAD_OWNERSHIP;
        }
        // `atoi` gives 0 for non-numeric text, so such content is treated as Ownership 0.
        want = atoi(textOf(own).c_str());
    }
    const int current = policy->ownBasket.own;
    // Example: with current 5, a text of "7" is refused, while "3" is accepted and its content
    // becomes "5".
    if (want > current) {
        zor_syslog(LOG_DEBUG, "%s: new own %d > current own %d.", fname, want, current);
        return ZORE_BAD_OWNERSHIP;
    }
    if (own && want != current) {
        const std::string v = std::to_string(current);
        xmlNodeSetContent(own, BAD_CAST v.c_str());
    }
    return 0;
}

// The window key of a plan record, in the form the writer gives it back.
std::string recordKey(const TimeWindow *t) {
    // The format must equal the key built from the attributes below. Days 1 to 5 and 08:00 to
    // 17:30 give "1 08:00 5 17:30", and `fromDay` -1 gives "08:00 17:30". Attribute times must
    // therefore be zero-padded the same way to match.
    char key[64];
    if (t->fromDay != -1)
        snprintf(key, sizeof key, "%d %02d:%02d %d %02d:%02d", t->fromDay, t->fromHour, t->fromMin,
                 t->toDay, t->toHour, t->toMin);
    else
        snprintf(key, sizeof key, "%02d:%02d %02d:%02d", t->fromHour, t->fromMin, t->toHour,
                 t->toMin);
    return key;
}

// The element must carry exactly as many `DistributionPolicies` children as the node has plan
// records. With one record only its Ownership is compared and no window is checked. With more,
// every record's window must match one element by key.
int policyComparison(ConsumerNode *node, xmlNodePtr element) {
    static const char fname[] = "policyComparison";
    std::vector<xmlNodePtr> plans;
    for (xmlNodePtr c = element->children; c; c = c->next)
        if (named(c, "DistributionPolicies")) plans.push_back(c);
    const int count = node->policies ? node->policies->num : 0;
    if (static_cast<int>(plans.size()) != count) {
        zor_syslog(LOG_ERR, "%s: mismatch in time-based policy for consumer %s in tree %s.", fname,
                   node->name, node->tree && node->tree->name ? node->tree->name : "");
        return ZORE_BAD_TIME_WINDOW;
    }
    if (count == 1)
        return ownershipComparison(static_cast<weight *>(peekLink(node->policies)), plans[0]);
    // `emplace` keeps the first element for a repeated key. Because the counts are equal, a
    // repeated window in the text leaves some record unmatched, and the check fails.
    std::unordered_map<std::string, xmlNodePtr> byKey;
    for (xmlNodePtr p : plans) {
        const std::string st = attrOf(p, "startTime"), et = attrOf(p, "endTime");
        const bool sd = xmlHasProp(p, BAD_CAST "startDay"), ed = xmlHasProp(p, BAD_CAST "endDay");
        // Both times are required, and the days must be both present or both absent; otherwise the
        // window cannot form a key.
        if (!xmlHasProp(p, BAD_CAST "startTime") || !xmlHasProp(p, BAD_CAST "endTime") || sd != ed)
            return ZORE_BAD_TIME_WINDOW;
        const std::string key =
            sd ? attrOf(p, "startDay") + " " + st + " " + attrOf(p, "endDay") + " " + et
               : st + " " + et;
        byKey.emplace(key, p);
    }
    link_t *cursor;
    initLinkWalk(node->policies, &cursor);
    // Records are checked in list order and the first failure stops the walk. Ownership values
    // already rewritten for earlier records stay rewritten in the parsed document.
    while (auto *policy = static_cast<weight *>(walkLink(&cursor))) {
        if (!policy->when)
            return ZORE_BAD_TIME_WINDOW;  // a record without window cannot be matched
        auto it = byKey.find(recordKey(policy->when));
        if (it == byKey.end()) return ZORE_BAD_TIME_WINDOW;
        if (int rc = ownershipComparison(policy, it->second)) return rc;
    }
    return 0;
}

// The element's `Consumer` children must match the node's children by name, with the same count
// and every child name present. Each child is recorded with its element, then checked recursively
// with the policy check skipped, so only the target's own plans are compared.
int nodeComparison(ConsumerNode *node, xmlNodePtr element, bool skipPolicyCheck, Collected *out) {
    static const char fname[] = "nodeComparison";
    if (!skipPolicyCheck)
        if (int rc = policyComparison(node, element)) return rc;
    const char *tree = node->tree && node->tree->name ? node->tree->name : "";
    std::unordered_map<std::string, xmlNodePtr> byName;
    int count = 0;
    for (xmlNodePtr c = element->children; c; c = c->next) {
        if (!named(c, "Consumer")) continue;
        // `count` counts every `Consumer` element, including repeated names, while `byName` keeps
        // one per name. A repeated name therefore makes `count` exceed `have`, and the check
        // fails.
        count++;
        byName.emplace(attrOf(c, "ConsumerName"), c);
    }
    int have = 0;
    for (ConsumerNode *c = node->child; c; c = c->right) {
        have++;
        if (!byName.count(c->name)) {
            zor_syslog(LOG_ERR,
                       "%s consumer %s appears in policy tree %s, but not in given xml string",
                       fname, c->name, tree);
            return ZORE_CONSUMER_TREE_MISMATCH;
        }
    }
    // Example: node children A and B against a text with A, B and C. Both node children are found,
    // but 2 differs from 3, so the subtrees mismatch.
    if (have != count) {
        zor_syslog(LOG_ERR,
                   "%s consumer %s has %d children in policy tree %s, but %d in given xml string",
                   fname, node->name, have, tree, count);
        return ZORE_CONSUMER_TREE_MISMATCH;
    }
    for (ConsumerNode *c = node->child; c; c = c->right) {
        // The lookup cannot insert here, since every child name was found above.
        xmlNodePtr e = byName[c->name];
        out->nodes.emplace_back(c, e);
        if (int rc = nodeComparison(c, e, true, out)) return rc;
    }
    return 0;
}

// Linear search of the forest's policy trees by name; returns null when none has that name or a
// tree has no name.
ConsumerTree *treeNamed(const std::string &name) {
    for (ConsumerTree *t = forest.pcb; t; t = t->next)
        if (t->name && name == t->name) return t;
    return nullptr;
}

// Checks the root, the `Version` child and every `DistributionTree` before anything is changed. On
// success, `out` holds each named tree with its parameters, and each target node with its whole
// subtree paired to elements.
int xmlResStringValidation(const char *path, xmlDocPtr doc, const char *text, bool skipPolicyCheck,
                           Collected *out) {
    static const char fname[] = "xmlResStringValidation";
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root) {
        zor_syslog(LOG_DEBUG, "%s: given xmlstr, %s, represents empty XML Document.", fname, text);
        return ZORE_XML_INVALID;
    }
    if (!named(root, "DistributionPolicyConfiguration")) {
        zor_syslog(LOG_DEBUG, "%s: given xmlstr, %s is not ConsumerTreeConfiguration document.",
                   fname, text);
        return ZORE_XML_INVALID;
    }
    if (!child(root, "Version")) {
        zor_syslog(LOG_DEBUG, "%s: given xmlstr, %s does not have version info.", fname, text);
        return ZORE_XML_INVALID;
    }
    // `setResourcePlan` only calls this with a path containing '/', so `last` is the final
    // component: "/a/b" gives "b".
    const char *last = strrchr(path, '/') + 1;
    // Every `DistributionTree` is validated, but within one only the first `Consumer` element is
    // used, because of the `break` after it; any later ones are never looked at.
    for (xmlNodePtr dt = root->children; dt; dt = dt->next) {
        if (!named(dt, "DistributionTree")) continue;
        const std::optional<std::string> name = treeNameOf(dt);
        if (!name) {
            zor_syslog(LOG_ERR, "%s: missing policy tree name in given xmlstr, %s.", fname, text);
            return ZORE_XML_INVALID;
        }
        const std::string &treeName = *name;
        ConsumerTree *tree = treeNamed(treeName);
        if (!tree) {
            zor_syslog(LOG_ERR, "%s: policy tree with name %s does not exist.", fname,
                       treeName.c_str());
            return ZORE_NO_POLICY_TREE;
        }
        // The entry is pushed before the tree's children are read, so parameters below go into
        // `back()`.
        out->trees.push_back({tree, {}});
        for (xmlNodePtr c = dt->children; c; c = c->next) {
            if (named(c, "PolicyParameter")) {
                const std::string v = textOf(c);
                // A `DistributeBy` parameter with a value other than `EqualFreeSlot` or
                // `Exclusive` is dropped. An empty value is kept, and `distributeValue` later maps
                // it to 0.
                if (attrOf(c, "ParameterName") == "DistributeBy" && !v.empty() &&
                    v != "EqualFreeSlot" && v != "Exclusive")
                    continue;
                out->trees.back().params.push_back(c);
            } else if (named(c, "Consumer")) {
                if (!xmlHasProp(c, BAD_CAST "ConsumerName")) {
                    zor_syslog(LOG_DEBUG, "%s: missing target consumer name in given xmlstr, %s.",
                               fname, text);
                    return ZORE_XML_INVALID;
                }
                const std::string cname = attrOf(c, "ConsumerName");
                if (cname != last) {
                    zor_syslog(LOG_DEBUG,
                               "%s: target consumer %s in given xml string is inconsistent with "
                               "given path %s.",
                               fname, cname.c_str(), path);
                    return 1;
                }
                // The node must exist in this tree and must not be the tree's root (it needs a
                // parent).
                ConsumerNode *node = nodelookup(tree, path);
                if (!node || !node->parent) {
                    zor_syslog(LOG_DEBUG, "%s: consumer %s does not exist in policy tree %s.",
                               fname, cname.c_str(), tree->name);
                    return ZORE_CONSUMER_NOT_IN_GROUP;
                }
                // The target goes in before its subtree, which `nodeComparison` appends.
                out->nodes.emplace_back(node, c);
                if (int rc = nodeComparison(node, c, skipPolicyCheck, out)) return rc;
                break;
            }
        }
    }
    return 0;
}

// Frees a lending record and its name; the caller has already taken it off every list.
void freeLending(basket *b) {
    free(b->name);
    free(b);
}

// Drops all plan records and unlinks every live lending record, keeping those with slots lent out.
// It then re-reads the node's own `DistributionPolicies` through `eatpolicy` and rebuilds lending
// with `borrowerslenders2`. Last, it restores counts for loans still in progress.
int updPolicyNode(ConsumerNode *node, xmlNodePtr element) {
    static const char fname[] = "updPolicyNode";
    while (auto *p = static_cast<weight *>(popLink(node->policies))) weightfree(p);
    weight *w = nodeweight(node);
    std::vector<basket *> active;
    // The table is emptied so that afterwards it holds only records rebuilt from the new plan,
    // plus carried-over loans.
    if (w->lentTab) hashclear(w->lentTab);
    while (auto *b = static_cast<basket *>(popLink(w->lendTo))) {
        if (b->lent > 0)
            active.push_back(b);
        else
            freeLending(b);
    }
    for (xmlNodePtr c = element->children; c; c = c->next) {
        // Policies listed after the first `Consumer` child are not read.
        if (named(c, "Consumer")) break;
        if (named(c, "DistributionPolicies")) eatpolicy(c, node);
    }
    borrowerslenders2(node, node->tree, nullptr);
    for (basket *old : active) {
        auto *now = static_cast<basket *>(hashlookup(w->lentTab, old->name));
        // The loan is still configured, so the rebuilt record takes over the old lent and reserve
        // counts and the old record is freed.
        if (now) {
            now->lent = old->lent;
            now->reserve = old->reserve;
            freeLending(old);
        } else {
            // The loan is gone from the new plan, so the old record is put back to keep its lent
            // slots accounted. The borrower also gets this node in its `borrowFrom` list if it
            // lacks it.
            enqueueLink(w->lendTo, old);
            hashinstall(w->lentTab, old->name, old);
            weight *bw = old->node ? nodeweight(old->node) : nullptr;
            if (bw && !findLink(bw->borrowFrom, node))
                enqueueLink(bw->borrowFrom, node);
            else if (bw)
                zor_syslog(LOG_INFO,
                           "%s: consumer %s is configured borrowFrom from consumer %s, but there "
                           "is no corresponding lendTo configured",
                           fname, old->name, node->path);
            zor_syslog(LOG_DEBUG,
                       "%s: an active lending relationship: %s to %s with %d slots has been "
                       "removed in the new resource plan, carry over this info.",
                       fname, node->path, old->name, old->lent);
        }
    }
    return 0;
}

// Adapter giving `clearLiveWindow` the signature `treewalk` calls.
int clearWindowWalk(ConsumerNode *n, ConsumerTree *, void *) {
    clearLiveWindow(n);
    return 0;
}

// Busy means some leaf's total basket has use above 0; leaves without a weight are skipped.
bool treeBusy(ConsumerTree *t) {
    link_t *cursor;
    initLinkWalk(t->leaves, &cursor);
    while (auto *leaf = static_cast<ConsumerNode *>(walkLink(&cursor)))
        if (nodeweight(leaf) && nodeweight(leaf)->totalBasket.use > 0) return true;
    return false;
}

// The first `DistributeBy` parameter decides: `EqualFreeSlot` gives 1, `Exclusive` gives 2,
// anything else including empty gives 0. With no such parameter, the current value is kept.
int distributeValue(const std::vector<xmlNodePtr> &params, int current) {
    for (xmlNodePtr p : params) {
        if (attrOf(p, "ParameterName") != "DistributeBy") continue;
        const std::string v = textOf(p);
        return v == "EqualFreeSlot" ? 1 : v == "Exclusive" ? 2 : 0;
    }
    return current;
}

// Copies the element into a fresh document so it is dumped as a whole document. Returns the empty
// string when the element is null or the copy fails.
std::string serialised(xmlNodePtr element) {
    std::unique_ptr<xmlDoc, DocFree> doc(xmlNewDoc(BAD_CAST "1.0"));
    if (!doc || !element) return "";
    xmlNodePtr copy = xmlDocCopyNode(element, doc.get(), 1);
    if (!copy) return "";
    xmlDocSetRootElement(doc.get(), copy);
    xmlChar *buf = nullptr;
    int len = 0;
    xmlDocDumpMemory(doc.get(), &buf, &len);
    std::string s = buf ? std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(len)) : "";
    xmlFree(buf);
    return s;
}

// The stored policy document's `DistributionTree` element for this tree, or null when the document
// or element is missing.
xmlNodePtr policyDocTree(ConsumerTree *tree) {
    xmlNodePtr root = consumerDocs.pDoc ? xmlDocGetRootElement(consumerDocs.pDoc) : nullptr;
    for (xmlNodePtr c = root ? root->children : nullptr; c; c = c->next)
        if (named(c, "DistributionTree") && treeNameOf(c) == std::string(tree->name)) return c;
    return nullptr;
}

}  // namespace

// Example: "<a>\n  <b> x</b>" becomes "<a><b>x</b>". A blank straight after '>' is dropped too, so
// leading blanks of text content are lost, while a leading blank of the whole text is kept.
std::string squeezeXmlText(const std::string &text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\n' || ch == '\t') continue;
        if (ch == ' ' && !out.empty() && (out.back() == ' ' || out.back() == '>')) continue;
        out += ch;
    }
    return out;
}

// Parse, validate, check every tree, then apply: set distribute policies, rebuild each node's
// plans (children first), recompute shares once per parent, clear live windows in all trees, and
// refresh stored trees.
int setResourcePlan(const char *path, const char *text, int skipPolicyCheck, std::string *detail) {
    static const char fname[] = "setResourcePlan";
    // Returns 1, not a named error, for a null argument or a path without '/'.
    if (!path || !text || !strchr(path, '/')) return 1;
    // The target must exist in `forest.ctree`, checked before any parsing.
    if (!forest.ctree || !nodelookup(forest.ctree, path)) {
        zor_syslog(LOG_DEBUG, "%s: target consumer with path, %s, does not exist. Ignore request.",
                   fname, path);
        return ZORE_NO_CONSUMER;
    }
    // No network, no DTD, no entity substitution for a text from the wire.
    std::unique_ptr<xmlDoc, DocFree> doc(
        zorXmlReadMemory(text, static_cast<int>(strlen(text)), nullptr,
                         XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) {
        zor_syslog(LOG_DEBUG, "%s: failed to parse give xmlstr %s", fname, text);
        return ZORE_XML_NOT_WELL_FORMED;
    }
    Collected got;
    if (int rc = xmlResStringValidation(path, doc.get(), text, skipPolicyCheck != 0, &got))
        return rc;
    // Every tree is checked before any changes, so a refusal changes nothing.
    std::vector<int> policies;
    // Moving a tree into or out of `Exclusive` (2) is refused while any of its leaves has use;
    // other changes are allowed even when the tree is busy.
    for (const TreeParams &tp : got.trees) {
        const int now = distributeValue(tp.params, tp.tree->distributePolicy);
        if ((now == 2) != (tp.tree->distributePolicy == 2) && treeBusy(tp.tree))
            return ZORE_POLICY_EXCLUSIVE_CHANGE;
        policies.push_back(now);
    }
    // Built before any change, from the stored XML of the first named tree only, so it shows the
    // old state next to the incoming text.
    if (detail && !got.trees.empty() && consumerDocs.pDoc)
        *detail = "DETAIL: xml file change from [" +
                  squeezeXmlText(serialised(policyDocTree(got.trees.front().tree))) + "] to [" +
                  squeezeXmlText(text) + "]";
    // New values are written only after every tree passed the busy check.
    for (size_t i = 0; i < got.trees.size(); i++) got.trees[i].tree->distributePolicy = policies[i];
    // Shares are recomputed once per parent: many siblings stay linear.
    std::vector<ConsumerNode *> parents;
    std::unordered_set<ConsumerNode *> seen;
    // Reverse order updates descendants before their ancestors; `parents` keeps each distinct
    // parent in first-seen order.
    for (auto it = got.nodes.rbegin(); it != got.nodes.rend(); ++it) {
        updPolicyNode(it->first, it->second);
        ConsumerNode *parent = it->first->parent;
        if (parent && seen.insert(parent).second) parents.push_back(parent);
    }
    // Each distinct parent is recomputed once, rather than once per changed child.
    for (ConsumerNode *parent : parents) subtreeshares(parent);
    // Every policy tree, not only those changed, gets the lending check and loses its live
    // windows. The next `timeaftertime` then treats each node as fresh and applies its open plan
    // again.
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        treewalk(t, borrowerslendersCheck, nullptr);
        treewalk(t, clearWindowWalk, nullptr);
    }
    // Re-sorting and refreshing the stored XML happen only when a stored document exists.
    if (consumerDocs.pDoc) {
        for (const TreeParams &tp : got.trees) {
            treesort(tp.tree, prioritycmp2);
            refreshXmlPolicyTree(tp.tree);
        }
    }
    forest.updPTree = 1;
    return 0;
}
