/*
 * Checks that every ExecutionUser in the consumer configuration names the cluster administrator
 * account. xmlcheckexecutionuser builds a new configuration document and writes the current
 * hierarchy into it. checkExecutionUsers then selects every ExecutionUser element by XPath and
 * compares each one's text in document order. At the first mismatch it logs the consumer's path,
 * built by getConsumerPathfromExecutionUser from the Consumer ancestors, and stops. The document
 * is freed on every path once the check has produced its result.
 */
#include "zorkd/sched/execuser.h"

#include <libxml/xpath.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/misc/zor_log.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/sched/consumer.h"
#include "zorkd/sched/sched.h"

namespace {

const xmlChar *x(const char *s) {
    return reinterpret_cast<const xmlChar *>(s);
}
bool named(xmlNodePtr node, const char *name) {
    return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, x(name)) == 0;
}

// The consumer's name: its attribute, as the documents write it, else the
// text of a child element of that name; null when neither is there.
xmlChar *childText(xmlNodePtr node, const char *name) {
    if (xmlChar *attr = xmlGetProp(node, x(name))) return attr;
    for (xmlNodePtr c = node->children; c; c = c->next)
        if (named(c, name)) return xmlNodeGetContent(c);
    return nullptr;
}

}  // namespace

char *getConsumerPathfromExecutionUser(xmlNodePtr node) {
    static const char fname[] = "getConsumerPathfromExecutionUser()";
    if (!node) {
        zor_syslog(LOG_INFO, "%s: The input node is NULL.", fname);
        return nullptr;
    }
    if (!named(node, "ExecutionUser")) {
        zor_syslog(LOG_INFO, "%s: The input node(<%s>) should be <%s>.", fname,
                   reinterpret_cast<const char *>(node->name), "ExecutionUser");
        return nullptr;
    }
    std::string path;
    // The walk starts at the grandparent, so the ExecutionUser's direct parent is not checked;
    // every element from there up to ConsumerHierarchy must be a Consumer.
    xmlNodePtr consumer = node->parent ? node->parent->parent : nullptr;
    // Each level is put in front of the path: for Consumer "a" holding Consumer "b", the path goes
    // "/b", then "/a/b". The document node is not an element, so a missing ConsumerHierarchy ends
    // in the null return below.
    for (; consumer && !named(consumer, "ConsumerHierarchy"); consumer = consumer->parent) {
        if (!named(consumer, "Consumer")) {
            zor_syslog(LOG_INFO, "%s: The structure of ConsumerTrees.xml has been modified.",
                       fname);
            return nullptr;
        }
        xmlChar *name = childText(consumer, "ConsumerName");
        std::string level = "/";
        // A consumer without a name still adds a bare "/" level.
        level += name ? reinterpret_cast<const char *>(name) : "";
        path.insert(0, level);
        xmlFree(name);
    }
    // The path is cut to 1023 characters; the caller frees the strdup copy.
    if (path.size() > 1023) path.resize(1023);
    return strdup(path.c_str());
}

int checkExecutionUsers(xmlDocPtr doc) {
    static const char fname[] = "xmlcheckexecutionuser()";
    char expr[64];
    snprintf(expr, sizeof expr, "//%s:%s", "tav", "ExecutionUser");
    xmlXPathObjectPtr found = xpathGetNodeSet(doc, expr, "tav", kConsumerNamespace);
    int result = 1;
    // If no ExecutionUser is found, or the query fails, result stays 1 and the check passes.
    if (!found || xmlXPathNodeSetIsEmpty(found->nodesetval)) {
        zor_syslog(LOG_INFO, "%s: xpathGetNodeSet() can NOT parse ConsumerTrees.xml.", fname);
    } else {
        // Without a configured administrator account the comparison is against "", so any
        // non-empty user counts as a mismatch.
        const char *admin = zkd && zkd->clusterAdminAccount ? zkd->clusterAdminAccount : "";
        int count = found->nodesetval->nodeNr;
        for (int i = 0; i < count; i++) {
            xmlNodePtr node = found->nodesetval->nodeTab[i];
            xmlChar *text = xmlNodeGetContent(node);
            const char *user = text ? reinterpret_cast<const char *>(text) : "";
            zor_syslog(LOG_DEBUG, "%s: (%d/%d) execution user = %s", fname, i + 1, count, user);
            // Only the first mismatch is reported. The text is freed on both the break path and
            // the normal path.
            if (strcmp(user, admin) != 0) {
                char *path = getConsumerPathfromExecutionUser(node);
                zor_syslog(LOG_WARNING,
                           "%s: The execution user OS account %s of  consumer %s should be the "
                           "same as the cluster administrator OS account %s.",
                           fname, user, path ? path : "", admin);
                free(path);
                xmlFree(text);
                result = 0;
                break;
            }
            xmlFree(text);
        }
    }
    if (found) xmlXPathFreeObject(found);
    return result;
}

int xmlcheckexecutionuser(const char *) {
    static const char fname[] = "xmlcheckexecutionuser()";
    xmlDocPtr doc = mkXmlConfigDoc(fname);
    if (!doc) return -1;
    // A null hierarchy root is passed through when the forest has no hierarchy tree. A negative
    // result from writing the tree means -1, and the comparison is skipped.
    int result = mkXmlConsumerTree(xmlDocGetRootElement(doc),
                                   forest.ctree ? forest.ctree->root : nullptr) < 0
                     ? -1
                     : checkExecutionUsers(doc);
    xmlFreeDoc(doc);
    return result;
}
