#include "zorkd/sched/execuser.h"

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/misc/zor_log.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/sched/sched.h"

namespace {

const char kNamespace[] = "http://tav.example.org/tav/2005/05/schema";
const char kSchemaInstance[] = "http://www.w3.org/2001/XMLSchema-instance";
const xmlChar *x(const char *s) {
    return reinterpret_cast<const xmlChar *>(s);
}
bool named(xmlNodePtr node, const char *name) {
    return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, x(name)) == 0;
}

// The text of the first child element `name`, or null.
xmlChar *childText(xmlNodePtr node, const char *name) {
    for (xmlNodePtr c = node->children; c; c = c->next)
        if (named(c, name)) return xmlNodeGetContent(c);
    return nullptr;
}

// The document the hierarchy is written into, or null (logged).
xmlDocPtr hierarchyDocument(const char *fname) {
    xmlDocPtr doc = xmlNewDoc(x("1.0"));
    if (!doc) {
        zor_syslog(LOG_DEBUG, "%s: error in xmlNewDoc()", fname);
        return nullptr;
    }
    xmlNodePtr root = xmlNewNode(nullptr, x("DistributionPolicyConfiguration"));
    if (!root) {
        zor_syslog(LOG_DEBUG, "%s: error in xmlNewNode()", fname);
        xmlFreeDoc(doc);
        return nullptr;
    }
    xmlDocSetRootElement(doc, root);
    xmlNsPtr ns = xmlNewNs(root, x(kNamespace), nullptr);
    xmlNsPtr xsi = ns ? xmlNewNs(root, x(kSchemaInstance), x("xsi")) : nullptr;
    if (!ns || !xsi) {
        zor_syslog(LOG_DEBUG, "%s: error in xmlNewNs()", fname);
        xmlFreeDoc(doc);
        return nullptr;
    }
    xmlSetNs(root, ns);
    std::string location = std::string(kNamespace) + " ../tav.xsd";
    if (!xmlNewNsProp(root, xsi, x("schemaLocation"), x(location.c_str()))) {
        zor_syslog(LOG_DEBUG, "%s: error in xmlNewNsProp()", fname);
        xmlFreeDoc(doc);
        return nullptr;
    }
    if (!xmlNewTextChild(root, ns, x("Version"), x("1.2"))) {
        zor_syslog(LOG_DEBUG, "%s: error in xmlNewTextChild()", fname);
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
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
    xmlNodePtr consumer = node->parent ? node->parent->parent : nullptr;
    for (; consumer && !named(consumer, "ConsumerHierarchy"); consumer = consumer->parent) {
        if (!named(consumer, "Consumer")) {
            zor_syslog(LOG_INFO, "%s: The structure of ConsumerTrees.xml has been modified.",
                       fname);
            return nullptr;
        }
        xmlChar *name = childText(consumer, "ConsumerName");
        std::string level = "/";
        level += name ? reinterpret_cast<const char *>(name) : "";
        path.insert(0, level);
        xmlFree(name);
    }
    if (path.size() > 1023) path.resize(1023);
    return strdup(path.c_str());
}

int checkExecutionUsers(xmlDocPtr doc) {
    static const char fname[] = "xmlcheckexecutionuser()";
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathObjectPtr found = nullptr;
    if (ctx && xmlXPathRegisterNs(ctx, x("tav"), x(kNamespace)) == 0) {
        char expr[64];
        snprintf(expr, sizeof expr, "//%s:%s", "tav", "ExecutionUser");
        found = xmlXPathEvalExpression(x(expr), ctx);
    }
    int result = 1;
    if (!found || xmlXPathNodeSetIsEmpty(found->nodesetval)) {
        zor_syslog(LOG_INFO, "%s: xpathGetNodeSet() can NOT parse ConsumerTrees.xml.", fname);
    } else {
        const char *admin = zkd && zkd->clusterAdminAccount ? zkd->clusterAdminAccount : "";
        int count = found->nodesetval->nodeNr;
        for (int i = 0; i < count; i++) {
            xmlNodePtr node = found->nodesetval->nodeTab[i];
            xmlChar *text = xmlNodeGetContent(node);
            const char *user = text ? reinterpret_cast<const char *>(text) : "";
            zor_syslog(LOG_DEBUG, "%s: (%d/%d) execution user = %s", fname, i + 1, count, user);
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
    if (ctx) xmlXPathFreeContext(ctx);
    return result;
}

int xmlcheckexecutionuser(const char *) {
    static const char fname[] = "xmlcheckexecutionuser()";
    xmlDocPtr doc = hierarchyDocument(fname);
    if (!doc) return -1;
    int result = mkXmlConsumerTree(xmlDocGetRootElement(doc), ctree ? ctree->root : nullptr) < 0
                     ? -1
                     : checkExecutionUsers(doc);
    xmlFreeDoc(doc);
    return result;
}
