// The service director: the plug-in loader, its configuration file, the
// update queue with its worker thread, and the hooks the service machine
// calls when an instance comes to or leaves RUN and when the director's own
// DNS server comes or goes.
#include "tavsc/engine/tsd_director.h"

#include <dlfcn.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <netdb.h>
#include <pthread.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "base/names/hostcache.h"
#include "base/net/sockaddr.h"
#include "shared/misc/zor_hostaddr.h"
#include "shared/misc/xml_read.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/hash.h"
#include "shared/rt/link.h"
#include "shared/rt/zor_error.h"
#include "tavsc/engine/tsc_context.h"
#include "tavsc/engine/tsc_machine.h"
#include "tavsc/engine/tsc_service.h"

// Set to 1 once the plug-ins accept the director's DNS server and back to 0 on shutdown.
// dns_upServiceInstance and dns_upService queue work only while it is 1. dns_shutdownSDDNSServer
// turns -1 into 0 without draining the queue or calling any plug-in.
int sdDnsServerState = 0;

namespace {

// One loaded plug-in. name and param are heap copies owned by the slot, handle comes from dlopen,
// and ops is filled in by the plug-in's entry point; unloadSlot releases all four.
struct tsd_plugin_t {
    char *name;
    void *handle;
    char *param;
    tsdPluginOps ops;
};

// Slots 0 to pluginCount-1 are in use. loaded gates every public query and call, so a half-built
// table is never used through the API.
tsd_plugin_t plugins[TSD_MAX_PLUGINS];
int pluginCount = 0;
bool loaded = false;

// Handed to each plug-in's entry point so it can allocate with the same C allocator the director
// frees with, such as ops.data in unloadSlot.
tsdHostTable hostTable{calloc, malloc, free, realloc, strdup};

// queueMutex guards updateQueue and stopFlag, and queueCond wakes the worker. pluginMutex
// serializes calls into plug-in ops between the worker and the DNS server start and stop hooks.
pthread_mutex_t queueMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t pluginMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t queueCond = PTHREAD_COND_INITIALIZER;
link_t *updateQueue = nullptr;
int stopFlag = 0;
pthread_t worker;
// The paths given to tsd_init, with empty strings for null ones, kept only after the worker has
// started.
std::string libDirCopy, confPathCopy;

// Converted to whole seconds for the idle wait: 1000 / 1000 gives 1 second, and any value under
// 1000 would give no wait at all.
constexpr int kIdlePollMs = 1000;
constexpr int kRetrySeconds = 5;

// Indexed by error code, so the order must match the TSD_ codes. The static_assert fails the build
// if TSD_ENOCORPDNS is not the last entry.
const char *const kErrors[] = {"",
                               "Generic failure",
                               "Not initialized, please call tsd_initialize() first",
                               "Fail to load dynamic library",
                               "API is not implemented",
                               "Cannot allocate memory",
                               "Bad arguments for APIs",
                               "Plugin doesn't have correct entry point",
                               "Plugin initialization function failed",
                               "Already initialized",
                               "Bad configuration file",
                               "DNS resolver or server failed",
                               "Service director is disabled",
                               "Corporation DNS server is disabled"};
static_assert(std::size(kErrors) == TSD_ENOCORPDNS + 1);

// False while the service machine's context is missing, so every hook below is a no-op before the
// context exists.
bool enabled() {
    return tsc != nullptr && tsc->directorEnabled != 0;
}

// Resets the slot to all zeros, so running it again on the same slot, or on one never used, only
// frees null pointers and skips dlclose. finalize is optional and runs before the library is
// closed.
void unloadSlot(tsd_plugin_t &p, bool callFinalize) {
    if (callFinalize && p.ops.finalize) p.ops.finalize();
    free(p.ops.data);
    free(p.name);
    free(p.param);
    if (p.handle) dlclose(p.handle);
    p = tsd_plugin_t{};
}

void unloadAll(bool callFinalize) {
    // Walks every slot, not just pluginCount of them, so a slot filled by a failed read or load is
    // released too.
    for (tsd_plugin_t &p : plugins) unloadSlot(p, callFinalize);
    pluginCount = 0;
}

// The directory part of `path` (up to and including its last '/') before
// `name`; `name` alone when the path has none. False when it does not fit.
bool beside(const char *path, const char *name, std::string *out) {
    const char *slash = strrchr(path, '/');
    *out = slash ? std::string(path, static_cast<size_t>(slash - path + 1)) + name : name;
    // The length must stay below TSD_PATH_MAX to leave room for the terminator. For example,
    // "/etc/tsd/sd.xml" with "p.cfg" gives "/etc/tsd/p.cfg".
    return out->size() < TSD_PATH_MAX;
}

// With libDir "/opt/lib" and name "foo" the library is "/opt/lib/foo.so". With no libDir the name
// goes to dlopen as written. On failure the handle stays open in the slot for the caller's
// unloadAll to close.
int loadSlot(tsd_plugin_t &p, const char *libDir, const char *confPath) {
    static const char fname[] = "tsd_initialize";
    std::string lib = libDir ? std::string(libDir) + "/" + p.name + ".so" : p.name;
    // A path cut short would load some other library.
    if (lib.size() >= TSD_PATH_MAX) {
        zor_syslog(LOG_ERR, "%s: the library path of plug-in <%s> is too long", fname, p.name);
        return TSD_EARGS;
    }
    // RTLD_NOW resolves every symbol now, so a library with missing symbols fails here and not on
    // a later call.
    p.handle = dlopen(lib.c_str(), RTLD_NOW);
    if (p.handle == nullptr) {
        zor_syslog(LOG_ERR, "%s: dlopen(%s) failed: %s", fname, lib.c_str(), dlerror());
        return TSD_ELOAD;
    }
    auto entry = reinterpret_cast<tsd_plugin_init_fn>(dlsym(p.handle, TSD_PLUGIN_ENTRY));
    if (entry == nullptr) return TSD_EENTRY;
    std::string param;
    // The parameter is read relative to the configuration file's directory. This holds for the one
    // given by TSD_PLUGIN_PARAM too.
    if (p.param && !beside(confPath, p.param, &param)) {
        zor_syslog(LOG_ERR, "%s: the parameter path of plug-in <%s> is too long", fname, p.name);
        return TSD_EARGS;
    }
    // Zeroed first, so the optional ops a plug-in leaves unset (lookup, finalize) read as null.
    p.ops = tsdPluginOps{};
    // A nonzero return or a missing required op rejects the plug-in. lookup and finalize may stay
    // null, and their callers check for it.
    if (entry(&hostTable, p.param ? param.c_str() : nullptr, &p.ops) != 0 ||
        p.ops.startupDNSServer == nullptr || p.ops.shutdownDNSServer == nullptr ||
        p.ops.updateService == nullptr)
        return TSD_EPLUGININIT;
    return TSD_OK;
}

// The caller owns the result and releases it with tsd_freeRequest. calloc leaves addresses null
// and numAddresses 0, so a delete request carries no addresses.
tsd_update_req_t *newRequest(const char *service, int isAdd) {
    auto *r = static_cast<tsd_update_req_t *>(calloc(1, sizeof(tsd_update_req_t)));
    if (r == nullptr) return nullptr;
    r->serviceName = strdup(service);
    r->isAdd = isAdd;
    if (r->serviceName == nullptr) {
        free(r);
        return nullptr;
    }
    return r;
}

// The first address of the host as numeric text; false when it has none.
bool hostAddress(const char *fname, const char *host, char *text, const char *ntopFailure) {
    // The cache the controller's kernel connection uses: it reads the
    // cluster hosts file of TAV_CONFDIR.
    struct addrinfo *list = zor_gethostaddrinfo(host);
    if (list == nullptr) {
        zor_syslog(LOG_ERR,
                   "%s: call to get IP address of host (%s), ns_getAddrinfoByName_() failed", fname,
                   host);
        return false;
    }
    // The copy is clamped to sockaddr_storage, so a longer ai_addrlen cannot overrun ss.
    sockaddr_storage ss{};
    memcpy(&ss, list->ai_addr,
           list->ai_addrlen < sizeof ss ? list->ai_addrlen : static_cast<socklen_t>(sizeof ss));
    // The list can go before formatting because ss holds its own copy of the first address.
    freeDupAddrinfoMT(list);
    if (sockaddr_ntop(&ss, text, TSD_ADDR_LEN, 0) == nullptr) {
        // ntopFailure is the caller's format string; it takes fname and host.
        zor_syslog(LOG_ERR, ntopFailure, fname, host);
        return false;
    }
    return true;
}

}  // namespace

const char *tsd_strerror(int code) {
    // Negative or too-large codes get a fixed text instead of reading past kErrors.
    if (code < 0 || code > TSD_ENOCORPDNS) return "Unknown TAV serivce director error";
    return kErrors[code];
}

// Adds slots from the current pluginCount onward, one per non-empty TSD_PLUGIN element under the
// root, with its optional param attribute. Other nodes are skipped, and entries past
// TSD_MAX_PLUGINS are dropped. On error the slots already filled stay counted for the caller to
// free.
int tsd_readConf(const char *path) {
    if (path == nullptr) return TSD_EARGS;
    // Read here and parsed from memory: the controller's entity loader
    // refuses every outside resource, the document's own file too.
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // zorXmlReadMemory takes an int length, hence the INT_MAX limit.
    xmlDocPtr doc = in.bad() || text.size() > INT_MAX
                        ? nullptr
                        : zorXmlReadMemory(text.data(), static_cast<int>(text.size()), path,
                                           XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return TSD_ECONF;
    int rc = TSD_OK;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr || xmlStrcmp(root->name, reinterpret_cast<const xmlChar *>(
                                                     "ServiceDirectorConfiguration")) != 0)
        rc = TSD_ECONF;
    for (xmlNodePtr n = root && rc == TSD_OK ? root->children : nullptr;
         n != nullptr && pluginCount < TSD_MAX_PLUGINS; n = n->next) {
        if (n->type != XML_ELEMENT_NODE ||
            xmlStrcmp(n->name, reinterpret_cast<const xmlChar *>("TSD_PLUGIN")) != 0)
            continue;
        xmlChar *text = xmlNodeGetContent(n);
        // An empty TSD_PLUGIN element is a configuration error, not a skipped entry.
        if (text == nullptr || *text == '\0') {
            xmlFree(text);
            rc = TSD_ECONF;
            break;
        }
        // The slot is counted before the copies are checked, so a failed strdup still leaves
        // whatever was allocated reachable by unloadAll.
        tsd_plugin_t &p = plugins[pluginCount++];
        p.name = strdup(reinterpret_cast<char *>(text));
        xmlFree(text);
        if (xmlChar *param = xmlGetProp(n, reinterpret_cast<const xmlChar *>("param"))) {
            p.param = strdup(reinterpret_cast<char *>(param));
            xmlFree(param);
            if (p.param == nullptr) rc = TSD_ENOMEM;
        }
        // Both copies are tried before the break, so each string that was allocated is owned by
        // the slot.
        if (p.name == nullptr) rc = TSD_ENOMEM;
        if (rc != TSD_OK) break;
    }
    xmlFreeDoc(doc);
    return rc;
}

// A second call after success changes nothing. Otherwise the table is cleared, read from confPath,
// and every plug-in is loaded in order. The first failure unloads everything and returns that
// code.
int tsd_initialize(const char *libDir, const char *confPath) {
    if (loaded) return TSD_OK;
    if (confPath == nullptr) return TSD_EARGS;
    unloadAll(false);
    int rc = tsd_readConf(confPath);
    // A configuration without plug-ins falls back to the TSD_PLUGIN_NAME and TSD_PLUGIN_PARAM
    // environment variables for a single plug-in.
    if (rc == TSD_OK && pluginCount == 0) {
        const char *name = getenv("TSD_PLUGIN_NAME");
        // Nothing has been allocated at this point, so returning without unloadAll leaves nothing
        // behind.
        if (name == nullptr) return TSD_EDISABLED;
        const char *param = getenv("TSD_PLUGIN_PARAM");
        plugins[0].name = strdup(name);
        plugins[0].param = param ? strdup(param) : nullptr;
        pluginCount = 1;
        if (plugins[0].name == nullptr || (param && plugins[0].param == nullptr)) rc = TSD_ENOMEM;
    }
    for (int i = 0; i < pluginCount && rc == TSD_OK; i++)
        rc = loadSlot(plugins[i], libDir, confPath);
    if (rc != TSD_OK) {
        unloadAll(false);
        return rc;
    }
    loaded = true;
    return TSD_OK;
}

// All three queries read as empty until tsd_initialize has succeeded, and again after
// tsd_finalize.
int tsd_pluginCount() {
    return loaded ? pluginCount : 0;
}
const char *tsd_pluginName(int index) {
    return loaded && index >= 0 && index < pluginCount ? plugins[index].name : nullptr;
}
const char *tsd_pluginParam(int index) {
    return loaded && index >= 0 && index < pluginCount ? plugins[index].param : nullptr;
}

// Plug-ins are called in table order. The first nonzero code is returned as is, and the plug-ins
// after it are not called; the next two functions work the same way.
int tsd_startupDNSServer(const char *host) {
    if (!loaded) return TSD_ENOTINIT;
    for (int i = 0; i < pluginCount; i++)
        if (int r = plugins[i].ops.startupDNSServer(host)) return r;
    return TSD_OK;
}

int tsd_shutdownDNSServer(const char *host) {
    if (!loaded) return TSD_ENOTINIT;
    for (int i = 0; i < pluginCount; i++)
        if (int r = plugins[i].ops.shutdownDNSServer(host)) return r;
    return TSD_OK;
}

int tsd_updateService(tsd_update_req_t *request) {
    if (!loaded) return TSD_ENOTINIT;
    for (int i = 0; i < pluginCount; i++)
        if (int r = plugins[i].ops.updateService(request)) return r;
    return TSD_OK;
}

// lookup is optional, and the first plug-in that returns 0 wins. Otherwise the last failure is
// returned, or TSD_ENOTIMPL when no plug-in offers lookup. The arguments are checked before
// initialization.
int tsd_lookup(void *a, void *b) {
    if (a == nullptr || b == nullptr) return TSD_EARGS;
    if (!loaded) return TSD_ENOTINIT;
    int last = TSD_ENOTIMPL;
    for (int i = 0; i < pluginCount; i++) {
        if (plugins[i].ops.lookup == nullptr) continue;
        last = plugins[i].ops.lookup(a, b);
        if (last == 0) return TSD_OK;
    }
    return last;
}

// Callable whether loaded or not; empty slots have no finalize to run. The worker thread is not
// stopped here.
int tsd_finalize() {
    unloadAll(true);
    loaded = false;
    return TSD_OK;
}

// Accepts null and partly built requests: unset address entries are null from calloc, and only
// numAddresses of them are freed.
void tsd_freeRequest(tsd_update_req_t *r) {
    if (r == nullptr) return;
    for (int i = 0; r->addresses && i < r->numAddresses; i++) free(r->addresses[i]);
    free(r->addresses);
    free(r->serviceName);
    free(r);
}

// Returns 0 on every path; the outcome is kept in tsc->directorEnabled. On success it creates the
// update queue and starts the detached worker. Any later failure clears directorEnabled, so the
// hooks become no-ops.
int tsd_init(const char *libDir, const char *confPath) {
    static const char fname[] = "tsd_init";
    if (enabled()) {
        zor_syslog(LOG_WARNING, "%s: already initialize service director", fname);
        return 0;
    }
    const char *lib = libDir ? libDir : "";
    const char *conf = confPath ? confPath : "";
    int r = tsd_initialize(libDir, confPath);
    // Left untouched without a context, and then the enabled() check below stops setup.
    if (tsc) tsc->directorEnabled = r == TSD_OK;
    if (r == TSD_OK) {
        zor_syslog(LOG_INFO,
                   "%s: initialize service director module successfully, libpath <%s>, conffile "
                   "<%s>",
                   fname, lib, conf);
    } else if (r == TSD_EDISABLED) {
        zor_syslog(LOG_INFO,
                   "%s: service director is disabled, libpath <%s>, conffile <%s>. Working "
                   "without service director features",
                   fname, lib, conf);
    } else {
        zor_syslog(LOG_WARNING,
                   "%s: failed to initialize service director module(%d), libpath <%s>, conffile "
                   "<%s>, (%s). Working without service director features",
                   fname, r, lib, conf, tsd_strerror(r));
    }
    // Both the disabled case and a failed load end here, before any queue or thread exists.
    if (!enabled()) return 0;
    updateQueue = initLink();
    if (updateQueue == nullptr) {
        zor_syslog(LOG_ERR,
                   "%s: when initialize service director update request queue, initLink() failed",
                   fname);
        tsc->directorEnabled = 0;
        return 0;
    }
    stopFlag = 0;
    if (int e = pthread_create(&worker, nullptr, updateServiceThread, updateQueue)) {
        zor_syslog(LOG_ERR,
                   "%s: failed to create thread to update service instance location information, "
                   "return(%d), errno(%d)",
                   fname, e, errno);
        tsc->directorEnabled = 0;
        freeLink(updateQueue);
        updateQueue = nullptr;
        return 0;
    }
    // Detached and never joined; tsd_stop only asks it to end.
    pthread_detach(worker);
    libDirCopy = lib;
    confPathCopy = conf;
    return 0;
}

// The broadcast wakes the worker from either of its waits. It then frees the request it holds and
// exits, leaving queued requests in the queue.
void tsd_stop() {
    pthread_mutex_lock(&queueMutex);
    stopFlag = 1;
    pthread_cond_broadcast(&queueCond);
    pthread_mutex_unlock(&queueMutex);
}

// A request the worker has already taken, including one waiting for a retry, is no longer in the
// queue and is not counted.
int tsd_queuedRequests() {
    pthread_mutex_lock(&queueMutex);
    int n = 0;
    if (updateQueue) {
        link_t *cursor;
        initLinkWalk(updateQueue, &cursor);
        while (walkLink(&cursor)) n++;
    }
    pthread_mutex_unlock(&queueMutex);
    return n;
}

// On success the queue owns the request. On any -1 the caller still owns it, and every caller here
// frees it then.
int addUpdateRequest(tsd_update_req_t *request) {
    static const char fname[] = "addUpdateRequest";
    if (request == nullptr) return 0;
    if (int e = pthread_mutex_lock(&queueMutex)) {
        zor_syslog(LOG_ERR,
                   "%s: call to acquire a mutex, zor_mutex_lock failed, return(%d), errno(%d).",
                   fname, e, errno);
        return -1;
    }
    int rc = pushLink(updateQueue, request);
    pthread_cond_signal(&queueCond);
    pthread_mutex_unlock(&queueMutex);
    return rc < 0 ? -1 : 0;
}

// Handles one request at a time, with the queue unlocked while a plug-in runs so producers are not
// blocked. A failed request is kept in current and retried every kRetrySeconds until it succeeds
// or the thread is stopped, which holds back every request queued after it.
void *updateServiceThread(void *arg) {
    static const char fname[] = "updateServiceThread";
    auto *queue = static_cast<link_t *>(arg);
    tsd_update_req_t *current = nullptr;
    for (;;) {
        pthread_mutex_lock(&queueMutex);
        // An empty queue is looked at again after a second, or as soon as a
        // request comes.
        if (!stopFlag && current == nullptr && peekLink(queue) == nullptr) {
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += kIdlePollMs / 1000;
            pthread_cond_timedwait(&queueCond, &queueMutex, &until);
        }
        if (stopFlag) {
            pthread_mutex_unlock(&queueMutex);
            tsd_freeRequest(current);
            return nullptr;
        }
        // Only takes a new request when none is pending retry.
        if (current == nullptr) current = static_cast<tsd_update_req_t *>(popLinkTail(queue));
        pthread_mutex_unlock(&queueMutex);
        if (current == nullptr) continue;
        pthread_mutex_lock(&pluginMutex);
        int r = tsd_updateService(current);
        pthread_mutex_unlock(&pluginMutex);
        if (r != 0) {
            zor_syslog(LOG_WARNING,
                       "%s: failed to update service (%s) location information (%s). Retry in %d "
                       "seconds.",
                       fname, current->serviceName, tsd_strerror(r), kRetrySeconds);
            // The same request again after the pause; the stop flag ends the wait.
            pthread_mutex_lock(&queueMutex);
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += kRetrySeconds;
            // A signal from a new request returns 0 and the loop waits on until the same deadline,
            // so the pause lasts the full kRetrySeconds unless the thread is stopped.
            while (!stopFlag &&
                   pthread_cond_timedwait(&queueCond, &queueMutex, &until) != ETIMEDOUT) {
            }
            pthread_mutex_unlock(&queueMutex);
            continue;
        }
        zor_syslog(LOG_INFO, "%s: update service (%s) location information successfullly", fname,
                   current->serviceName);
        tsd_freeRequest(current);
        current = nullptr;
    }
}

// Queues an add or delete of one host's address for the instance's service. It does this only
// while the director is enabled, the SD DNS server is up, and the host is in the service's
// allocation. Returns 0 when there is nothing to do and -1 when lookup, allocation or queuing
// fails.
int dns_upServiceInstance(tsc_serviceInstance_t *instance, int isAdd) {
    static const char fname[] = "dns_upServiceInstance";
    if (!enabled() || sdDnsServerState != 1 || instance == nullptr || instance->service == nullptr)
        return 0;
    tsc_service_t *s = instance->service;
    if (s->allocation == nullptr || s->allocation->hosts == nullptr || instance->host == nullptr ||
        hashlookup(s->allocation->hosts, instance->host) == nullptr)
        return 0;
    // Another running instance on the host keeps its address published.
    for (list_ *p = s->siList ? s->siList->forw : nullptr; p && p != s->siList; p = p->forw) {
        auto *other = reinterpret_cast<tsc_serviceInstance_t *>(p);
        // Another running instance counts only if it differs in both pointer and seqno and is on
        // the same host; such an instance ends the call with nothing queued.
        if (other != instance && other->seqno != instance->seqno && other->state == SI_RUN &&
            other->host && strcmp(other->host, instance->host) == 0)
            return 0;
    }
    char addr[TSD_ADDR_LEN];
    if (!hostAddress(fname, instance->host, addr,
                     "%s: cannot determine IP address of host (%s), sockaddr_ntop() failed"))
        return -1;
    tsd_update_req_t *r = newRequest(tsc_serviceName(s), isAdd);
    if (r) r->addresses = static_cast<char **>(calloc(1, sizeof(char *)));
    if (r && r->addresses) r->addresses[0] = strdup(addr);
    // One check covers all three allocations, and tsd_freeRequest copes with whichever of them is
    // still null.
    if (r == nullptr || r->addresses == nullptr || r->addresses[0] == nullptr) {
        zor_syslog(LOG_ERR, "%s: failed to allocate memory", fname);
        tsd_freeRequest(r);
        return -1;
    }
    r->numAddresses = 1;
    if (addUpdateRequest(r) < 0) {
        zor_syslog(LOG_ERR, "%s: failed to add sd update request", fname);
        tsd_freeRequest(r);
        return -1;
    }
    return 0;
}

// Queues a delete of the whole service, then, when adding, one request with an address for each
// distinct host of a running instance. For example, running instances on hosts a, a and b give n =
// 2 and two addresses. The delete stays queued even when the add part fails.
int dns_upService(tsc_service_t *service, int isAdd) {
    static const char fname[] = "dns_upService";
    if (!enabled() || sdDnsServerState != 1 || service == nullptr) return 0;
    tsd_update_req_t *del = newRequest(tsc_serviceName(service), 0);
    if (del == nullptr || addUpdateRequest(del) < 0) {
        zor_syslog(LOG_ERR, "%s: failed to add sd delete request.", fname);
        tsd_freeRequest(del);
        return -1;
    }
    if (!isAdd) return 0;
    hashtab_t *hosts = hashmake(7);
    // The delete is already queued, so this failure leaves only the delete behind.
    if (hosts == nullptr) return -1;
    int n = 0;
    for (list_ *p = service->siList ? service->siList->back : nullptr; p && p != service->siList;
         p = p->back) {
        auto *in = reinterpret_cast<tsc_serviceInstance_t *>(p);
        if (in->state == SI_RUN && in->host && hashlookup(hosts, in->host) == nullptr) {
            hashinstall(hosts, in->host, in->host);
            n++;
        }
    }
    // With no running instance only the delete is queued, which leaves the service with no
    // addresses.
    if (n == 0) {
        hashdestroy(hosts);
        return 0;
    }
    tsd_update_req_t *add = newRequest(tsc_serviceName(service), isAdd);
    // Exactly one entry per distinct host counted above.
    if (add) add->addresses = static_cast<char **>(calloc(static_cast<size_t>(n), sizeof(char *)));
    if (add == nullptr || add->addresses == nullptr) {
        zor_syslog(LOG_ERR, "%s: failed to allocate memory", fname);
        tsd_freeRequest(add);
        hashdestroy(hosts);
        return -1;
    }
    hashwalk_t w;
    hashwalkinit(hosts, &w);
    int rc = 0;
    while (auto *host = static_cast<const char *>(hashwalk(&w))) {
        char addr[TSD_ADDR_LEN];
        // numAddresses is raised only after the copy succeeds, so on a break tsd_freeRequest frees
        // only the filled entries.
        if (!hostAddress(fname, host, addr,
                         "%s: cannot get IP address of host (%s), sockaddr_ntop() failed") ||
            (add->addresses[add->numAddresses] = strdup(addr)) == nullptr) {
            rc = -1;
            break;
        }
        add->numAddresses++;
    }
    hashwalkend(&w);
    hashdestroy(hosts);
    // A host without an address drops the whole add request instead of publishing part of the set.
    if (rc < 0) {
        tsd_freeRequest(add);
        return -1;
    }
    if (addUpdateRequest(add) < 0) {
        zor_syslog(LOG_ERR, "%s: failed to add sd update request.", fname);
        tsd_freeRequest(add);
        return -1;
    }
    return 0;
}

// Starts the DNS server in every plug-in, then republishes each service in tsc->sbList through
// dns_upService. Per-service failures are only logged. TSD_ENOCORPDNS counts as success with a
// warning.
int dns_startupSDDNSServer(const char *host) {
    static const char fname[] = "dns_startupSDDNSServer";
    if (!enabled()) return 0;
    // If the lock is held, for example by the worker during an update, startup is skipped with 0
    // and sdDnsServerState is left as it was.
    if (int e = pthread_mutex_trylock(&pluginMutex)) {
        zor_syslog(LOG_INFO,
                   "%s: call to try to acquire a mutex, tsc_mutex_trylock failed, return(%d), "
                   "errno(%d)",
                   fname, e, errno);
        return 0;
    }
    int r = tsd_startupDNSServer(host);
    pthread_mutex_unlock(&pluginMutex);
    if (r != 0 && r != TSD_ENOCORPDNS) {
        zor_syslog(LOG_WARNING,
                   "%s: failed to add service director dns server location information (%s). "
                   "host: <%s>",
                   fname, tsd_strerror(r), host);
        return -1;
    }
    if (r == TSD_ENOCORPDNS)
        zor_syslog(LOG_WARNING,
                   "%s: Corporation DNS Server is disabled, work without Corporation DNS Server. "
                   "SD DNS Server is running on host <%s>",
                   fname, host);
    // Set before the republishing loop, because dns_upService does nothing unless the state is 1.
    sdDnsServerState = 1;
    for (list_ *p = tsc->sbList ? tsc->sbList->forw : nullptr; p && p != tsc->sbList; p = p->forw) {
        auto *s = reinterpret_cast<tsc_service_t *>(p);
        if (dns_upService(s, 1) < 0)
            zor_syslog(LOG_WARNING, "%s: failed to add service <%s> location information", fname,
                       tsc_serviceName(s));
    }
    return 0;
}

// Drops every queued request, marks the server down so no new updates are queued, and then tells
// the plug-ins. The request the worker already holds is not dropped.
int dns_shutdownSDDNSServer(const char *host) {
    static const char fname[] = "dns_shutdownSDDNSServer";
    if (!enabled() || sdDnsServerState == 0) return 0;
    if (sdDnsServerState == -1) {
        sdDnsServerState = 0;
        return 0;
    }
    pthread_mutex_lock(&queueMutex);
    while (auto *r = static_cast<tsd_update_req_t *>(popLink(updateQueue))) tsd_freeRequest(r);
    pthread_mutex_unlock(&queueMutex);
    // Cleared before the plug-in call, so the state reads as down even when the plug-ins report a
    // failure.
    sdDnsServerState = 0;
    // Blocks rather than trying the lock, so it waits for the worker's update in progress to
    // finish.
    pthread_mutex_lock(&pluginMutex);
    int r = tsd_shutdownDNSServer(host);
    pthread_mutex_unlock(&pluginMutex);
    if (r != 0) {
        zor_syslog(LOG_WARNING,
                   "%s: failed to delete service director dns server location information (%s). "
                   "host: <%s>",
                   fname, tsd_strerror(r), host);
        return -1;
    }
    return 0;
}
