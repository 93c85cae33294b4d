// The readers of ConsumerTrees.xml in its current format, the parser set-up
// and the readers shared by both formats (cluster administrators, policy
// parameters).
#include "shared/tree2/consumertrees_xml.h"

#include <libxml/parser.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "shared/misc/xml_read.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_assert.h"
#include "shared/rt/zor_error.h"
#include "shared/tree2/xml_util.h"

using ctxml::attrOf;
using ctxml::named;
using ctxml::nodeLabel;
using ctxml::textOf;

namespace {

// Filled only by xml_setreaderhooks. Until hooks are installed both pointers are null, so
// preference levels are capped at 0 and no consumer is treated as borrow-only.
treeReaderHooks readerHooks{};

// Upper bound for PreferenceLevel. It is 0 without a hook, so then every configured level is
// clamped to 0.
int maxPreferenceLevel() {
    return readerHooks.maxPreferenceLevel ? readerHooks.maxPreferenceLevel() : 0;
}

// True only when the hook is installed and returns non-zero.
bool borrowOnlyConsumers() {
    return readerHooks.borrowOnlyConsumers && readerHooks.borrowOnlyConsumers() != 0;
}

// Deleter for Doc, so the parsed document is freed on every return path of the readers below.
struct DocFree {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// No network, no entity substitution, no external DTD: a document cannot
// reach out or grow beyond what it holds.
constexpr int kParseOptions = XML_PARSE_NONET;

// Parses a file (or the text itself); with an error list the parser's
// messages are collected there for the duration of this one parse.
Doc parseDocument(const char *source, list_ *errors, bool fromText) {
    // A null source yields a null document, which each caller reports or treats as an unreadable
    // file.
    if (!source) return nullptr;
    // The length is needed only for text input. strnlen is bounded by INT_MAX, so the cast to the
    // int length the memory reader takes cannot overflow.
    const int len = fromText ? static_cast<int>(strnlen(source, INT_MAX)) : 0;
    // Without an error list, no handler is installed and parser messages go wherever the current
    // generic handler sends them.
    if (!errors) {
        return Doc(fromText ? zorXmlReadMemory(source, len, nullptr, kParseOptions)
                            : zorXmlReadFile(source, kParseOptions));
    }
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) return nullptr;
    // captureXMLParserError reaches the caller's list through this field of the context it
    // receives.
    ctxt->_private = errors;
    // The handler in place before this parse is saved so it can be restored afterwards. Without
    // that, messages from later parses would be pushed onto this list after the caller has
    // finished with it.
    void *savedContext = xmlGenericErrorContext;
    xmlGenericErrorFunc savedHandler = xmlGenericError;
    xmlSetGenericErrorFunc(ctxt, captureXMLParserError);
    xmlDocPtr doc = fromText ? zorXmlCtxtReadMemory(ctxt, source, len, nullptr, kParseOptions)
                             : zorXmlCtxtReadFile(ctxt, source, kParseOptions);
    // The old handler is restored before ctxt is freed, so the capturing handler is never left
    // holding a freed context.
    xmlSetGenericErrorFunc(savedContext, savedHandler);
    xmlFreeParserCtxt(ctxt);
    return Doc(doc);
}

// Root of the current format. It is also the only root versionFormat accepts when the version is
// not 1.0.
bool isCurrentRoot(xmlNodePtr root) {
    return named(root, "DistributionPolicyConfiguration");
}

// Root of the 1.0 format. The cluster-admin and policy-parameter readers accept either root.
bool isOldRoot(xmlNodePtr root) {
    return named(root, "ConsumerTreeConfiguration");
}

// Old sends the document to the 1.0 readers, Current to the readers in this file, and Refused
// makes the caller return null.
enum class Format { Old, Current, Refused };

// The format a document's Version element selects (logged by `fn`).
Format versionFormat(xmlNodePtr root, const char *fn, std::string *version) {
    // Examples: no Version element gives Old whatever the root; "1.0" gives Old; "2.1" under
    // DistributionPolicyConfiguration gives Current; "2.1" under ConsumerTreeConfiguration gives
    // Refused.
    xmlNodePtr v = ctxml::firstChild(root, "Version");
    if (!v) {
        zor_syslog(LOG_DEBUG,
                   "%s: No version info found in ConsumerTrees.xml. Treat it as TAV 1.0 "
                   "configuration.",
                   fn);
        *version = "1.0";
        return Format::Old;
    }
    *version = textOf(v);
    if (version->empty()) {
        zor_syslog(LOG_DEBUG, "%s: Empty version element in ConsumerTrees.xml.", fn);
        return Format::Refused;
    }
    if (*version == "1.0") return Format::Old;
    if (!isCurrentRoot(root)) {
        zor_syslog(LOG_DEBUG, "%s: Unexpected root element in ConsumerTrees.xml", fn);
        return Format::Refused;
    }
    return Format::Current;
}

// A bad integer of a policy part: logged, -1.
int badValue(const char *fn, xmlNodePtr element, int value) {
    // Returns -1 so callers can write `return badValue(...)`. The logged value is what xmlatoi_
    // returned, which is -1 for any bad text.
    zor_syslog(LOG_DEBUG, "%s: Bad %s value %d", fn, reinterpret_cast<const char *>(element->name),
               value);
    return -1;
}

// Frees every lend record queued on w, the name first and then the record. This runs when a
// LendingPolicy is refused, so w is not left holding part of a list.
void dropLendingRecords(weight *w) {
    while (auto *rec = static_cast<basket *>(popLink(w->lendTo))) {
        free(rec->name);
        free(rec);
    }
}

// Frees every BorrowFrom name queued on w when a BorrowingPolicy is refused.
void dropBorrowFrom(weight *w) {
    while (void *name = popLink(w->borrowFrom)) free(name);
}

void readPreferenceLevel(xmlNodePtr element, ConsumerNode *n) {
    // xmlatoi_ returns -1 for missing or non-numeric text, so such an element clamps to 0 and is
    // logged. For example, with a maximum of 3: 5 becomes 3, -1 becomes 0, and 2 is kept without a
    // log line.
    const int level = xmlatoi_(element);
    const int max = maxPreferenceLevel();
    int set = level;
    if (level < 0) set = 0;
    if (level > max) set = max;
    if (set != level) {
        zor_syslog(LOG_ERR,
                   "%s: Node %s has bad PreferenceLevel configuration (%d), set it to (%d).",
                   "eatconsumerpolicy()", nodeLabel(n).c_str(), level, set);
    }
    n->preferenceLevel = set;
}

// readUserElement gets each child first. Of the rest, a bad or negative number leaves the field's
// earlier value, Rebalance is cleared only by exactly "false", and unknown elements are ignored.
void readProperties(xmlNodePtr element, ConsumerProperties *p) {
    for (xmlNodePtr c = element->children; c; c = c->next) {
        if (ctxml::readUserElement(c, p)) continue;
        if (named(c, "ReclamationTimeout")) {
            const int v = xmlatoi_(c);
            if (v >= 0) p->reclaimTimeout = v;
        } else if (named(c, "Rebalance")) {
            if (textOf(c) == "false") p->rebalance = 0;
        } else if (named(c, "SLABreachAlertTimeout")) {
            const int v = xmlatoi_(c);
            if (v >= 0) p->slaTimeout = v;
        } else if (named(c, "SLABreachAlertMinimum")) {
            const int v = xmlatoi_(c);
            if (v >= 0) p->slaMinimum = v;
        }
    }
}

// The current-format policy trees of a DistributionPolicyConfiguration.
ConsumerTree *currentPolicyTrees(xmlNodePtr root, const std::string &version) {
    ConsumerTree *chain = nullptr;
    // The tail pointer appends each tree after the last one, so the chain keeps document order.
    ConsumerTree **tail = &chain;
    for (xmlNodePtr c = root->children; c; c = c->next) {
        if (!named(c, "DistributionTree")) continue;
        const auto name = attrOf(c, "DistributionTreeName");
        // A tree with a missing or empty DistributionTreeName gives a null t, which fails the
        // whole read below.
        ConsumerTree *t =
            name && !name->empty() ? ctxml::newPolicyTree(name->c_str(), version.c_str()) : nullptr;
        // A single bad tree discards everything: the half-read tree and every tree already chained
        // are freed, and null is returned.
        if (!t || eattree(c, t) < 0) {
            ctxml::freePolicyChain(t);
            ctxml::freePolicyChain(chain);
            return nullptr;
        }
        *tail = t;
        tail = &t->next;
    }
    return chain;
}

// Tables and share fractions of every tree of a chain; false when a tree
// cannot have its tables (a name used twice).
bool finishPolicyTrees(ConsumerTree *chain) {
    for (ConsumerTree *t = chain; t; t = t->next) {
        // Order matters per tree: the pnode walk first, then the path and name hashes, then
        // treeshares, which runs only once the hashes are built.
        treewalk(t, pnode, nullptr);
        if (treemakehashes(t) < 0) {
            zor_syslog(LOG_ERR, "%s: failed to make path/name hashes for tree %s",
                       "xml_makepolicytrees()", t->name);
            // Stops at the first failing tree. The caller then frees the whole chain, including
            // trees already finished.
            return false;
        }
        treeshares(t, 0);
    }
    return true;
}

ConsumerTree *newHierarchy() {
    // The hierarchy gets a root named "consumers" that carries a properties record. If either
    // allocation fails, the partial tree is freed and null is returned.
    ConsumerTree *t = treenew("consumers");
    if (!t) return nullptr;
    t->root = nodenew("consumers");
    ConsumerProperties *p = t->root ? propsnew() : nullptr;
    if (!p) {
        ctxml::freeHierarchy(t);
        return nullptr;
    }
    t->root->w = p;
    return t;
}

}  // namespace

void xml_setreaderhooks(const treeReaderHooks *hooks) {
    // Copies the struct, so the caller's copy need not outlive this call. A null pointer clears
    // both hooks.
    readerHooks = hooks ? *hooks : treeReaderHooks{};
}

// Destructor for the entries that captureXMLParserError puts on an error list. A null entry is
// ignored.
void xmlParseErrorFree(void *err) {
    auto *e = static_cast<xmlParseError *>(err);
    if (!e) return;
    free(e->message);
    free(e);
}

// Parser message callback, installed only by parseDocument when there is an error list, so a
// context without a list breaks that rule and stops the process. The first vsnprintf only measures
// the message; the va_copy is needed because it consumes ap. The second call writes len characters
// plus the terminator into the string's own terminator slot. A trailing newline is removed. If
// memory runs out, the message is dropped without telling the caller.
void captureXMLParserError(void *ctx, const char *format, ...) {
    auto *ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    auto *errors = ctxt ? static_cast<list_ *>(ctxt->_private) : nullptr;
    ZOR_ASSERT(errors != nullptr);
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    const int len = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string text(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    if (len > 0) vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    auto *e = static_cast<xmlParseError *>(calloc(1, sizeof(xmlParseError)));
    if (!e) return;
    e->message = strdup(text.c_str());
    if (!e->message) {
        free(e);
        return;
    }
    listpush(errors, e);
}

// Parses an element's text as a non-negative int, with -1 meaning "no usable value". strtol with
// base 0 takes decimal, 0x hex and leading-zero octal. For example, "0x10" gives 16, "010" gives
// 8, and "12a", "-3", "" and "3000000000" each give -1.
int xmlatoi_(xmlNodePtr element) {
    const std::string text = textOf(element);
    if (!element || text.empty()) {
        zor_syslog(LOG_ERR, "xmlatoi_: no content  ...");
        return -1;
    }
    errno = 0;
    char *end = nullptr;
    const long v = strtol(text.c_str(), &end, 0);
    // A value beyond an int is refused rather than cut to one.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || v < 0 || v > INT_MAX) {
        zor_syslog(LOG_ERR, "xmlatoi_: the content is not a integer");
        return -1;
    }
    return static_cast<int>(v);
}

// Both times must parse or the half-filled definition is freed and null returned. The start and
// end days are optional and may stay null.
TimeWindowDef *xml_getwindowdef(xmlNodePtr element) {
    if (!element) return nullptr;
    auto *def = static_cast<TimeWindowDef *>(calloc(1, sizeof(TimeWindowDef)));
    if (!def) return nullptr;
    if (!ctxml::usableTime(attrOf(element, "startTime"), &def->fromHour, &def->fromMin) ||
        !ctxml::usableTime(attrOf(element, "endTime"), &def->toHour, &def->toMin)) {
        freewindozdef(def);
        return nullptr;
    }
    def->fromDay = ctxml::optionalText(attrOf(element, "startDay"));
    def->toDay = ctxml::optionalText(attrOf(element, "endDay"));
    return def;
}

// Only the first non-empty ResourceGroupName is queued; empty ones are logged and later ones
// ignored. DistributeBy is matched without case: EqualFreeSlot sets 1, Exclusive sets 2, and any
// other value leaves distributePolicy as it was. Other parameters are skipped. A failed Consumer
// ends the tree with -1.
int eattree(xmlNodePtr element, ConsumerTree *t) {
    bool haveGroup = false;
    for (xmlNodePtr c = element->children; c; c = c->next) {
        if (named(c, "ResourceGroupName")) {
            const std::string group = textOf(c);
            if (group.empty()) {
                zor_syslog(LOG_DEBUG, "%s: in tree %s configuration, empty content for %s",
                           "eattree()", t->name, "ResourceGroupName");
            } else if (!haveGroup) {
                char *copy = strdup(group.c_str());
                if (!copy || enqueueLink(t->groups, copy) < 0) {
                    free(copy);
                    return -1;
                }
                haveGroup = true;
            }
        } else if (named(c, "PolicyParameter")) {
            const auto param = attrOf(c, "ParameterName");
            if (!param || strcasecmp(param->c_str(), "DistributeBy") != 0) continue;
            const std::string value = textOf(c);
            if (strcasecmp(value.c_str(), "EqualFreeSlot") == 0) {
                t->distributePolicy = 1;
                zor_syslog(LOG_INFO,
                           "%s: Policy Parameter DistributeBy is configured as EqualFreeSlot in "
                           "DistributionTree %s",
                           "eattree()", t->name);
            } else if (strcasecmp(value.c_str(), "Exclusive") == 0) {
                t->distributePolicy = 2;
                zor_syslog(LOG_INFO,
                           "%s: Policy Parameter DistributeBy is configured as Exclusive in "
                           "DistributionTree %s",
                           "eattree()", t->name);
            }
        } else if (named(c, "Consumer")) {
            if (eatconsumerpolicy(c, t->root) < 0) return -1;
        }
    }
    return 0;
}

// A consumer whose name usableName rejects is skipped together with its whole subtree, and 0 is
// returned. Only a failure to add a node, or a failed child consumer, returns -1 and ends the
// tree.
int eatconsumerpolicy(xmlNodePtr element, ConsumerNode *parent) {
    std::string name;
    if (!ctxml::usableName(attrOf(element, "ConsumerName"), parent, false, "eatconsumerpolicy()",
                           &name))
        return 0;
    ConsumerNode *n = ctxml::appendPolicyNode(parent, name);
    if (!n) return -1;
    for (xmlNodePtr c = element->children; c; c = c->next) {
        if (named(c, "DistributionPolicies")) {
            // Its -1 is ignored on purpose, so a consumer keeps the policies it already has even
            // when one policy is refused.
            eatpolicy(c, n);  // a refused policy is dropped, the consumer stays
        } else if (named(c, "Consumer")) {
            if (eatconsumerpolicy(c, n) < 0) return -1;
        } else if (named(c, "PreferenceLevel")) {
            readPreferenceLevel(c, n);
        }
    }
    return 0;
}

// The time window is read first. The loop then stops at the first failing part. w is queued on the
// node only when every part succeeded; otherwise weightfreeall releases it together with whatever
// the eat* readers attached.
int eatpolicy(xmlNodePtr element, ConsumerNode *n) {
    weight *w = weightnew();
    if (!w) return -1;
    int rc = ctxml::readWindow(element, n, w, "eatpolicy()");
    for (xmlNodePtr c = element->children; c && rc == 0; c = c->next) {
        if (named(c, "Priority")) {
            const int v = xmlatoi_(c);
            if (v < 0) {
                zor_syslog(LOG_DEBUG, "%s: Node %s has bad priority configuration.", "eatpolicy()",
                           nodeLabel(n).c_str());
                rc = -1;
            } else {
                w->priority = v;
            }
        } else if (named(c, "OwnershipPolicy")) {
            rc = eatown(c, w);
        } else if (named(c, "SharingPolicy")) {
            rc = eatshare(c, w);
        } else if (named(c, "LendingPolicy")) {
            rc = eatlend(c, w);
        } else if (named(c, "BorrowingPolicy")) {
            rc = eatborrow(c, w);
        }
    }
    if (rc < 0 || enqueueLink(n->policies, w) < 0) {
        weightfreeall(w);
        return -1;
    }
    return 0;
}

// Each valid Ownership overwrites the last, so the final one wins. A bad one refuses the whole
// policy.
int eatown(xmlNodePtr element, weight *w) {
    for (xmlNodePtr c = element->children; c; c = c->next) {
        if (!named(c, "Ownership")) continue;
        const int v = xmlatoi_(c);
        if (v < 0) return badValue("eatown()", c, v);
        w->ownBasket.own = v;
    }
    return 0;
}

// Each Shares element is marked -2 for borrow-only when the hook says consumers are borrow-only.
int eatshare(xmlNodePtr element, weight *w) {
    const bool borrowOnly = borrowOnlyConsumers();
    for (xmlNodePtr c = element->children; c; c = c->next) {
        if (named(c, "Shares")) {
            const int v = xmlatoi_(c);
            if (v < 0) return badValue("eatshare()", c, v);
            w->shareBasket.share = v;
            if (borrowOnly) w->shareBasket.borrowOnly = -2;
        } else if (named(c, "ShareLimit")) {
            const int v = xmlatoi_(c);
            if (v < 0) return badValue("eatshare()", c, v);
            w->shareBasket.shareLimit = v;
        }
    }
    // Without borrow-only, zero shares forces the limit to zero. For example, Shares 0 with
    // ShareLimit 5 stores a limit of 0.
    if (w->shareBasket.share == 0 && !borrowOnly) w->shareBasket.shareLimit = 0;
    return 0;
}

// The last valid LendingLimit wins. Any failure drops every LendTo record read so far before
// returning -1 to eatpolicy.
int eatlend(xmlNodePtr element, weight *w) {
    for (xmlNodePtr c = element->children; c; c = c->next) {
        if (named(c, "LendingLimit")) {
            const int v = xmlatoi_(c);
            if (v < 0) {
                dropLendingRecords(w);
                return badValue("eatlend()", c, v);
            }
            w->lendBasket.lendLimit = v;
        } else if (named(c, "LendTo")) {
            if (eatlendbasket(c, w) < 0) {
                zor_syslog(LOG_DEBUG, "%s: Bad %s configuration", "eatlend()", "LendTo");
                dropLendingRecords(w);
                return -1;
            }
        }
    }
    return 0;
}

// Builds one lend record from a LendTo element. The first ConsumerID with non-empty text names the
// borrower; an empty one does not block a later one. The limit is INT_MAX unless a LendingLimit is
// given, and the last one given wins.
int eatlendbasket(xmlNodePtr element, weight *w) {
    std::string borrower;
    int limit = INT_MAX;
    for (xmlNodePtr c = element->children; c; c = c->next) {
        if (named(c, "ConsumerID")) {
            if (borrower.empty()) borrower = textOf(c);
        } else if (named(c, "LendingLimit")) {
            limit = xmlatoi_(c);
            if (limit < 0) {
                zor_syslog(LOG_DEBUG, "%s: Bad lend limit %d defined in %s configuration",
                           "eatlendbasket()", limit, "LendTo");
                return -1;
            }
        }
    }
    if (borrower.empty()) {
        zor_syslog(LOG_DEBUG, "%s: No borrower defined in %s configuration", "eatlendbasket()",
                   "LendTo");
        return -1;
    }
    auto *rec = static_cast<basket *>(calloc(1, sizeof(basket)));
    if (rec) rec->name = strdup(borrower.c_str());
    if (!rec || !rec->name || enqueueLink(w->lendTo, rec) < 0) {
        zor_syslog(LOG_DEBUG, "%s: Not enough memory when processing %s", "eatlendbasket()",
                   "LendingLimit");
        if (rec) free(rec->name);
        free(rec);
        return -1;
    }
    rec->lend = limit;
    return 0;
}

// Each BorrowFrom element contributes at most one lender, its first non-empty ConsumerID, because
// of the break below. The last valid BorrowLimit wins.
int eatborrow(xmlNodePtr element, weight *w) {
    for (xmlNodePtr c = element->children; c; c = c->next) {
        if (named(c, "BorrowLimit")) {
            const int v = xmlatoi_(c);
            if (v < 0) {
                dropBorrowFrom(w);
                return badValue("eatborrow()", c, v);
            }
            w->borrowBasket.borrowLimit = v;
        } else if (named(c, "BorrowFrom")) {
            for (xmlNodePtr id = c->children; id; id = id->next) {
                if (!named(id, "ConsumerID")) continue;
                const std::string lender = textOf(id);
                if (lender.empty()) continue;
                char *copy = strdup(lender.c_str());
                if (!copy || enqueueLink(w->borrowFrom, copy) < 0) {
                    free(copy);
                    dropBorrowFrom(w);
                    return -1;
                }
                break;
            }
        }
    }
    return 0;
}

// Same walk as eatconsumerpolicy, but usableName is asked with true. Each consumer's
// ConsumerProperties fill the record nodeprops returns for the new node.
int eatconsumerhierarchy(xmlNodePtr element, ConsumerNode *parent) {
    std::string name;
    if (!ctxml::usableName(attrOf(element, "ConsumerName"), parent, true, "eatconsumerhierarchy()",
                           &name))
        return 0;
    ConsumerNode *n = ctxml::appendHierarchyNode(parent, name);
    if (!n) return -1;
    ConsumerProperties *p = nodeprops(n);
    for (xmlNodePtr c = element->children; c; c = c->next) {
        if (named(c, "ConsumerProperties")) {
            readProperties(c, p);
        } else if (named(c, "Consumer")) {
            if (eatconsumerhierarchy(c, n) < 0) return -1;
        }
    }
    return 0;
}

// Parses from memory when fromText is non-zero, otherwise from a file. 1.0 documents go to
// xml_make10policy. A null chain from either reader passes finishPolicyTrees unchanged, so the
// caller also gets null then.
ConsumerTree *xml_makepolicytrees(const char *source, list_ *errors, int fromText) {
    const char *fn = "xml_makepolicytrees()";
    Doc doc = parseDocument(source, errors, fromText != 0);
    xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root) {
        zor_syslog(LOG_ERR, "%s: parsing consumer tree failed", fn);
        return nullptr;
    }
    std::string version;
    ConsumerTree *chain = nullptr;
    switch (versionFormat(root, fn, &version)) {
        case Format::Old:
            chain = xml_make10policy(root);
            break;
        case Format::Current:
            chain = currentPolicyTrees(root, version);
            break;
        case Format::Refused:
            return nullptr;
    }
    if (!finishPolicyTrees(chain)) {
        ctxml::freePolicyChain(chain);
        return nullptr;
    }
    return chain;
}

// The version string, "1.0" when absent, is copied onto the tree. Current-format documents are
// read from the first ConsumerHierarchy, and a missing one leaves only the root. Hashes are built
// here only for the current format. On success the tree is logged consumer by consumer through
// pconsumer.
ConsumerTree *xml_makehierarchytree(const char *path, list_ *errors) {
    const char *fn = "xml_makehierarchytree()";
    Doc doc = parseDocument(path, errors, false);
    xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root) {
        zor_syslog(LOG_ERR, "%s: parsing consumer tree failed", fn);
        return nullptr;
    }
    std::string version;
    const Format format = versionFormat(root, fn, &version);
    if (format == Format::Refused) return nullptr;
    ConsumerTree *t = newHierarchy();
    if (!t) return nullptr;
    t->version = strdup(version.c_str());
    int rc = t->version ? 0 : -1;
    if (rc == 0 && format == Format::Old) {
        rc = xml_make10hierarchy(root, t);
    } else if (rc == 0) {
        xmlNodePtr hierarchy = ctxml::firstChild(root, "ConsumerHierarchy");
        for (xmlNodePtr c = hierarchy ? hierarchy->children : nullptr; c && rc == 0; c = c->next)
            if (named(c, "Consumer")) rc = eatconsumerhierarchy(c, t->root);
        if (rc == 0 && treemakehashes(t) < 0) {
            zor_syslog(LOG_ERR, "%s: faile to make path/name hashes for hierarchy tree.", fn);
            rc = -1;
        }
    }
    if (rc < 0) {
        ctxml::freeHierarchy(t);
        return nullptr;
    }
    treewalk(t, pconsumer, nullptr);
    return t;
}

// A parse failure or an unknown root gives null. Otherwise a table is returned even when no
// ClusterAdmin element is present.
hashtab_t *xml_makeclusteradmins(const char *path, list_ *errors) {
    Doc doc = parseDocument(path, errors, false);
    xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!isCurrentRoot(root) && !isOldRoot(root)) return nullptr;
    hashtab_t *admins = hashmake(11);
    for (xmlNodePtr c = root->children; c; c = c->next)
        if (named(c, "ClusterAdmin")) ctxml::insertName(admins, textOf(c));
    return admins;
}

// Returns 0 in every case. When the file cannot be read, or its root is not recognised, the table
// keeps its earlier values.
int xml_makepolicyparams(const char *path, policyparam_t *table, list_ *errors) {
    Doc doc = parseDocument(path, errors, false);
    xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!isCurrentRoot(root) && !isOldRoot(root)) return 0;
    for (xmlNodePtr c = root->children; c; c = c->next) {
        if (!named(c, "PolicyParameter")) continue;
        const auto name = attrOf(c, "ParameterName");
        if (name) setpolicyparam(table, name->c_str(), textOf(c).c_str());
    }
    return 0;
}

// The table ends at the first row with a null name. Only the first row whose name matches, with
// case, is changed. An empty content changes nothing. Otherwise enable becomes 1 when content
// starts with "enable" in any case: "Enabled" gives 1, while "disable" and "yes" give 0.
int setpolicyparam(policyparam_t *table, const char *name, const char *content) {
    if (!table || !name) {
        zor_errno = ZORE_BAD_ARG;
        return -1;
    }
    if (!content || !*content) return 0;
    for (policyparam_t *row = table; row->name; row++) {
        if (strcmp(row->name, name) == 0) {
            row->enable = strncasecmp(content, "enable", 6) == 0 ? 1 : 0;
            break;
        }
    }
    return 0;
}

// Logs a node's name, path, each non-empty admin and user set with its size, and the execution
// user. It always returns 0. A null node, or one without properties, logs less.
int pconsumer(ConsumerNode *n, ConsumerTree *, void *) {
    if (!n) return 0;
    const char *fn = "pconsumer()";
    zor_syslog(LOG_INFO, "%s: consumer %s %s:", fn, n->name, n->path ? n->path : "");
    const ConsumerProperties *p = nodeprops(n);
    if (!p) return 0;
    const struct {
        hashtab_t *set;
        const char *what;
    } sets[] = {{p->admins, "admins"}, {p->users, "users"}};
    for (const auto &s : sets) {
        if (!s.set || s.set->nentries == 0) continue;
        zor_syslog(LOG_INFO, "%s: Number of %s is %d", fn, s.what, s.set->nentries);
        hashwalk_t walk;
        hashwalkinit(s.set, &walk);
        while (auto *user = static_cast<const char *>(hashwalk(&walk)))
            zor_syslog(LOG_INFO, "%s: %s", fn, user);
        hashwalkend(&walk);
    }
    if (p->execUser) zor_syslog(LOG_INFO, "%s: Execution user is %s", fn, p->execUser);
    return 0;
}
