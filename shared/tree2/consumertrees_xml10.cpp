// The readers of the 1.0 format of ConsumerTrees.xml (root
// ConsumerTreeConfiguration, trees named by treeName, consumers by ConsumerID).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "shared/misc/zor_log.h"
#include "shared/tree2/consumertrees_xml.h"
#include "shared/tree2/xml_util.h"

using ctxml::attrOf;
using ctxml::named;

namespace {

// Consumers of the hierarchy being merged, by name: every ConsumerTree lists
// its consumers again, and a consumer met a second time under the same
// parent is the same node. Set only while xml_make10hierarchy runs.
thread_local std::unordered_map<std::string, ConsumerNode *> *mergeTable = nullptr;

// Finds the child of `parent` named `name` that is already there. While a merge runs, the lookup
// goes by name over the whole hierarchy, but a hit counts only under the same parent. A name met
// under another parent gives null, so a second node of that name is appended, and treemakehashes
// later refuses the tree. Outside a merge, the parent's children are scanned left to right.
ConsumerNode *mergedChild(ConsumerNode *parent, const std::string &name) {
    if (mergeTable) {
        auto it = mergeTable->find(name);
        return it != mergeTable->end() && it->second->parent == parent ? it->second : nullptr;
    }
    for (ConsumerNode *c = parent->child; c; c = c->right)
        if (name == c->name) return c;
    return nullptr;
}

// One ConsumerPolicy: shares and ownership, optionally in a window.
int read10policy(xmlNodePtr element, ConsumerNode *n) {
    weight *w = weightnew();
    if (!w) return -1;
    // The window is read first and its result seeds rc. The loop below then stops at the first
    // refused value, so later shares or ownership elements are not read.
    int rc = ctxml::readWindow(element, n, w, "eat10policy()");
    for (xmlNodePtr c = element->children; c && rc == 0; c = c->next) {
        const bool shares = named(c, "shares");
        if (!shares && !named(c, "ownership")) continue;
        // xmlatoi_ gives -1 for absent, negative or non-numeric content, so one sign test covers
        // every bad case; e.g. "abc" and "-5" are both refused.
        const int v = xmlatoi_(c);
        if (v < 0) {
            zor_syslog(LOG_DEBUG, "%s: Bad %s value %d", "eat10policy()",
                       reinterpret_cast<const char *>(c->name), v);
            rc = -1;
        } else if (shares) {
            w->shareBasket.share = v;
        } else {
            w->ownBasket.own = v;
        }
    }
    // On any failure the weight is freed and never queued, so the node keeps only the policies
    // read before. On success, policies queue in document order.
    if (rc < 0 || enqueueLink(n->policies, w) < 0) {
        weightfree(w);
        return -1;
    }
    return 0;
}

// The reclaimTimeout attribute: 0 (feature off) when negative or not a number.
void read10reclaimTimeout(xmlNodePtr element, ConsumerNode *n) {
    const auto text = attrOf(element, "reclaimTimeout");
    // An absent attribute changes nothing, so a consumer merged again keeps the value read
    // earlier.
    if (!text) return;
    errno = 0;
    char *end = nullptr;
    // Base 0 accepts "30", "036" (octal, 30) and "0x1E" (hex, 30). `end` must reach the
    // terminator, so "30s" is refused. errno is cleared first so that an ERANGE seen here comes
    // from this call. The INT_MAX bound makes the cast below exact.
    const long v = strtol(text->c_str(), &end, 0);
    const bool valid =
        end != text->c_str() && *end == '\0' && errno != ERANGE && v >= 0 && v <= INT_MAX;
    if (!valid) {
        zor_syslog(LOG_DEBUG,
                   "eat10hierarchy(): invalid %s reclaimTimeout specified for consumer %s, feature "
                   "disabled",
                   text->c_str(), n->name);
    }
    nodeprops(n)->reclaimTimeout = valid ? static_cast<int>(v) : 0;
}

}  // namespace

ConsumerTree *xml_make10policy(xmlNodePtr root) {
    // The chain is built in document order through the tail pointer. A ConsumerTree without a
    // non-empty treeName, or with a consumer that fails, discards every tree read so far, so the
    // caller gets all trees or null.
    if (!named(root, "ConsumerTreeConfiguration")) return nullptr;
    ConsumerTree *chain = nullptr;
    ConsumerTree **tail = &chain;
    for (xmlNodePtr c = root->children; c; c = c->next) {
        if (!named(c, "ConsumerTree")) continue;
        const auto name = attrOf(c, "treeName");
        ConsumerTree *t =
            name && !name->empty() ? ctxml::newPolicyTree(name->c_str(), "1.0") : nullptr;
        bool ok = t != nullptr;
        for (xmlNodePtr k = c->children; k && ok; k = k->next)
            if (named(k, "Consumer")) ok = eat10policy(k, t->root) == 0;
        if (!ok) {
            ctxml::freePolicyChain(t);
            ctxml::freePolicyChain(chain);
            return nullptr;
        }
        *tail = t;
        tail = &t->next;
    }
    return chain;
}

int eat10policy(xmlNodePtr element, ConsumerNode *parent) {
    std::string name;
    // An unusable ConsumerID skips the element and its whole subtree but is not an error. Only a
    // failed append makes the caller give up.
    if (!ctxml::usableName(attrOf(element, "ConsumerID"), parent, false, "eat10policy()", &name))
        return 0;
    ConsumerNode *n = ctxml::appendPolicyNode(parent, name);
    if (!n) return -1;
    // Once the first child Consumer has been read, later ConsumerPolicy siblings are ignored.
    bool pastPolicies = false;  // policies after the first child consumer are not read
    for (xmlNodePtr c = element->children; c; c = c->next) {
        if (named(c, "ConsumerPolicy") && !pastPolicies) {
            read10policy(c, n);  // a refused policy is dropped, the consumer stays
        } else if (named(c, "Consumer")) {
            pastPolicies = true;
            if (eat10policy(c, n) < 0) return -1;
        }
    }
    return 0;
}

int xml_make10hierarchy(xmlNodePtr root, ConsumerTree *t) {
    if (!named(root, "ConsumerTreeConfiguration")) return 0;
    std::unordered_map<std::string, ConsumerNode *> merged;
    // The table points at a local map and must not outlive this call. The loop has no early
    // return, so the reset below always runs.
    mergeTable = &merged;
    int rc = 0;
    for (xmlNodePtr c = root->children; c && rc == 0; c = c->next) {
        if (!named(c, "ConsumerTree")) continue;
        for (xmlNodePtr k = c->children; k && rc == 0; k = k->next)
            if (named(k, "Consumer")) rc = eat10hierarchy(k, t->root);
    }
    mergeTable = nullptr;
    // The tables are rebuilt only after every ConsumerTree merged cleanly. This also fails when
    // one ConsumerID sits under two different parents.
    if (rc == 0 && treemakehashes(t) < 0) {
        zor_syslog(LOG_ERR,
                   "xml_make10hierarchy(): faile to make path/name hashes for hierarchy tree.");
        rc = -1;
    }
    return rc;
}

int eat10hierarchy(xmlNodePtr element, ConsumerNode *parent) {
    std::string name;
    if (!ctxml::usableName(attrOf(element, "ConsumerID"), parent, true, "eat10hierarchy()", &name))
        return 0;
    // A consumer met again is reused, so its properties accumulate. A later reclaimTimeout
    // overwrites an earlier one, and user elements add to the same sets.
    ConsumerNode *n = mergedChild(parent, name);
    if (!n) {
        n = ctxml::appendHierarchyNode(parent, name);
        if (!n) return -1;
        if (mergeTable) mergeTable->emplace(name, n);
    }
    ConsumerProperties *p = nodeprops(n);
    read10reclaimTimeout(element, n);
    for (xmlNodePtr c = element->children; c; c = c->next) {
        // An element taken as user data is not examined further.
        if (ctxml::readUserElement(c, p)) continue;
        if (named(c, "Consumer")) {
            if (eat10hierarchy(c, n) < 0) return -1;
        }
    }
    return 0;
}
