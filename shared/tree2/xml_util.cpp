/*
 * Reads parsed libxml2 documents into consumer trees. Small accessors read element names,
 * attribute values and nested text as std::string copies. Validators check names and "hour:minute"
 * times, and readWindow turns a startTime attribute into a time window. Builders hang nodes off a
 * parent, where a policy node's `w` holds a weight and a hierarchy node's `w` holds
 * ConsumerProperties, so each kind must be freed with its matching function (freePolicyChain or
 * freeHierarchy). Every char* handed out is a new strdup copy owned by the receiver.
 */
#include "shared/tree2/xml_util.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "shared/misc/zor_log.h"
#include "shared/tree2/consumertrees_xml.h"

namespace ctxml {

bool named(xmlNodePtr node, const char *name) {
    return node && node->type == XML_ELEMENT_NODE && node->name &&
           strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

// Only direct children are searched, and the first match wins.
xmlNodePtr firstChild(xmlNodePtr element, const char *name) {
    if (!element) return nullptr;
    for (xmlNodePtr c = element->children; c; c = c->next)
        if (named(c, name)) return c;
    return nullptr;
}

namespace {
// Recurses through nested elements, so <User>a<b>c</b></User> yields "ac"; comments and other node
// kinds add nothing.
void appendText(xmlNodePtr node, std::string *out) {
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            if (c->content) *out += reinterpret_cast<const char *>(c->content);
        } else if (c->type == XML_ELEMENT_NODE) {
            appendText(c, out);
        }
    }
}
}  // namespace

std::string textOf(xmlNodePtr node) {
    std::string out;
    if (node) appendText(node, &out);
    return out;
}

// The first attribute of that name wins; a present but empty attribute gives an empty string,
// which is distinct from nullopt.
std::optional<std::string> attrOf(xmlNodePtr element, const char *name) {
    if (!element || element->type != XML_ELEMENT_NODE) return std::nullopt;
    for (xmlAttrPtr a = element->properties; a; a = a->next) {
        if (!a->name || strcmp(reinterpret_cast<const char *>(a->name), name) != 0) continue;
        std::string value;
        for (xmlNodePtr c = a->children; c; c = c->next)
            if (c->type == XML_TEXT_NODE && c->content)
                value += reinterpret_cast<const char *>(c->content);
        return value;
    }
    return std::nullopt;
}

std::string lastComponent(const std::string &name) {
    const size_t slash = name.rfind('/');
    // "a/b/c" gives "c", "c" stays "c", and "a/" gives "".
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A stored path wins; otherwise the names from the root down are joined, each preceded by "/", so
// root "r" with child "x" gives "/r/x".
std::string nodeLabel(const ConsumerNode *n) {
    if (!n) return "";
    if (n->path) return n->path;
    std::vector<const char *> names;
    for (const ConsumerNode *p = n; p; p = p->parent) names.push_back(p->name);
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path.append("/").append(*it);
    return path;
}

// Splits "HH:MM" into its hour and minute texts; false when malformed.
bool usableTime(const std::optional<std::string> &text, char **hour, char **min) {
    if (!text) return false;
    const size_t colon = text->find(':');
    // Only the first colon splits: "12:30" gives "12" and "30", "1:2:3" gives "1" and "2:3", while
    // ":30" and "12:" are refused; digits are not checked here.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text->size()) return false;
    *hour = strdup(text->substr(0, colon).c_str());
    *min = strdup(text->substr(colon + 1).c_str());
    return *hour && *min;
}

char *optionalText(const std::optional<std::string> &text) {
    // An empty text is treated the same as an absent one.
    return text && !text->empty() ? strdup(text->c_str()) : nullptr;
}

int readWindow(xmlNodePtr element, const ConsumerNode *n, weight *w, const char *fn) {
    // Without a startTime attribute the node has no window, `w->when` is left untouched, and the
    // result is success.
    if (!attrOf(element, "startTime")) return 0;
    TimeWindowDef *def = xml_getwindowdef(element);
    if (!def) {
        zor_syslog(LOG_DEBUG, "%s: Node %s has bad time-based policy configuration.", fn,
                   nodeLabel(n).c_str());
        return -1;
    }
    w->when = mkwindoz_(def);
    // The definition is freed whether or not a window could be made from it.
    freewindozdef(def);
    if (!w->when) {
        zor_syslog(LOG_DEBUG,
                   "%s: Unable to create time window for node %s. Either the definition is "
                   "invalid or the system does not have enough memory.",
                   fn, nodeLabel(n).c_str());
        return -1;
    }
    return 0;
}

bool usableName(const std::optional<std::string> &attr, const ConsumerNode *parent, bool hierarchy,
                const char *fn, std::string *name) {
    // An empty name could never be looked up (it stands for the root), so it
    // counts as no name at all.
    *name = attr ? lastComponent(*attr) : std::string();
    const std::string where = nodeLabel(parent);
    if (name->empty()) {
        if (hierarchy) {
            zor_syslog(LOG_DEBUG,
                       "%s: In the hierarchy tree, a child consumer of node %s does not have a "
                       "name.",
                       fn, where.c_str());
        } else {
            zor_syslog(LOG_DEBUG, "%s: A child consumer of node %s does not have a name.", fn,
                       where.c_str());
        }
        return false;
    }
    // The check runs on the last component, so "a/LOST_AND_FOUND" is refused too.
    if (*name == "LOST_AND_FOUND") {
        zor_syslog(LOG_WARNING,
                   "%s: cannot create child consumer of node %s with name LOST_AND_FOUND, this "
                   "name is a keyword reserved for internal system use, create %s consumer with "
                   "a different name.",
                   fn, where.c_str(), hierarchy ? "the" : "a");
        return false;
    }
    return true;
}

void insertName(hashtab_t *set, const std::string &name) {
    // Empty names and duplicates are ignored, and a failed copy adds nothing; the stored value is
    // its own copy, separate from the key passed in.
    if (name.empty() || hashlookup(set, name.c_str())) return;
    char *copy = strdup(name.c_str());
    if (copy) hashinstall(set, name.c_str(), copy);
}

bool readUserElement(xmlNodePtr node, ConsumerProperties *p) {
    if (named(node, "Admin")) {
        insertName(p->admins, textOf(node));
    } else if (named(node, "User")) {
        insertName(p->users, textOf(node));
    } else if (named(node, "ExecutionUser")) {
        const std::string user = textOf(node);
        // Only the first non-empty ExecutionUser is kept; later ones are ignored.
        if (!p->execUser && !user.empty()) p->execUser = strdup(user.c_str());
    } else {
        return false;
    }
    return true;
}

ConsumerNode *appendPolicyNode(ConsumerNode *parent, const std::string &name) {
    ConsumerNode *n = nodenew(name.c_str());
    // The payload is allocated only once the node exists, and the node is appended only when both
    // exist, so a parent never receives a half-built child.
    weight *w = n ? weightnew() : nullptr;
    if (!w) {
        nodefree(n);
        return nullptr;
    }
    n->w = w;
    nodeappend(parent, n);
    return n;
}

ConsumerNode *appendHierarchyNode(ConsumerNode *parent, const std::string &name) {
    ConsumerNode *n = nodenew(name.c_str());
    ConsumerProperties *p = n ? propsnew() : nullptr;
    if (!p) {
        nodefree(n);
        return nullptr;
    }
    n->w = p;
    nodeappend(parent, n);
    return n;
}

ConsumerTree *newPolicyTree(const char *name, const char *version) {
    ConsumerTree *t = treenew(name);
    if (!t) return nullptr;
    t->root = nodenew(name);
    weight *w = t->root ? weightnew() : nullptr;
    // `version` must not be null, since strdup needs a string.
    t->version = strdup(version);
    if (!w || !t->version) {
        // The weight is freed separately because it is not yet attached to the root that
        // freePolicyChain would free.
        weightfree(w);
        freePolicyChain(t);
        return nullptr;
    }
    w->shareBasket.share = 1;
    t->root->w = w;
    return t;
}

void freePolicyChain(ConsumerTree *chain) {
    while (chain) {
        // The next link is read before the current tree is freed.
        ConsumerTree *next = chain->next;
        subtreefreeall(chain->root);
        treerecfree(chain);
        chain = next;
    }
}

// Frees one tree only, not a chain.
void freeHierarchy(ConsumerTree *t) {
    if (!t) return;
    subtreefreeprops(t->root);
    treerecfree(t);
}

}  // namespace ctxml
