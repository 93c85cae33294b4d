// The service director: publishes the addresses of the hosts where each
// service has running instances through director plug-ins, on a worker
// thread of its own. The plug-in side of it (the request, the operation and
// host tables, the result codes) is what a plug-in library sees.
#pragma once

#include <cstddef>

struct tsc_serviceInstance_t;
struct tsc_service_t;

// One update, handed by address to every plug-in's update operation.
struct tsd_update_req_t {
    char *serviceName;
    int numAddresses;  // 0 with isAdd 0: delete all of the service's addresses
    char **addresses;  // numeric texts, at most TSD_ADDR_LEN - 1 characters each
    int isAdd;
    int reserved[3];
};
static_assert(sizeof(tsd_update_req_t) == 40);
static_assert(offsetof(tsd_update_req_t, serviceName) == 0);
static_assert(offsetof(tsd_update_req_t, numAddresses) == 8);
static_assert(offsetof(tsd_update_req_t, addresses) == 16);
static_assert(offsetof(tsd_update_req_t, isAdd) == 24);

constexpr int TSD_ADDR_LEN = 46;
constexpr int TSD_MAX_PLUGINS = 10;
constexpr int TSD_PATH_MAX = 1024;

// Filled by the plug-in's entry point, in this order.
struct tsdPluginOps {
    void *data;  // freed with free() when the plug-in is unloaded
    int (*finalize)();
    int (*startupDNSServer)(const char *host);
    int (*shutdownDNSServer)(const char *host);
    int (*updateService)(tsd_update_req_t *request);
    int (*lookup)(void *a, void *b);
};

// The allocator the plug-in is to use.
struct tsdHostTable {
    void *(*calloc_)(size_t count, size_t size);
    void *(*malloc_)(size_t size);
    void (*free_)(void *block);
    void *(*realloc_)(void *block, size_t size);
    char *(*strdup_)(const char *text);
};

// The entry point of a plug-in library: 0 when it is ready.
extern "C" typedef int (*tsd_plugin_init_fn)(tsdHostTable *host, const char *paramPath,
                                             tsdPluginOps *ops);
#define TSD_PLUGIN_ENTRY "tsd_plugin_initialize"

// Director error codes.
enum {
    TSD_OK = 0,
    TSD_EGENERIC = 1,
    TSD_ENOTINIT = 2,
    TSD_ELOAD = 3,
    TSD_ENOTIMPL = 4,
    TSD_ENOMEM = 5,
    TSD_EARGS = 6,
    TSD_EENTRY = 7,
    TSD_EPLUGININIT = 8,
    TSD_EALREADY = 9,
    TSD_ECONF = 10,
    TSD_EDNS = 11,
    TSD_EDISABLED = 12,
    TSD_ENOCORPDNS = 13,
};
const char *tsd_strerror(int code);

// Controller side.
int tsd_init(const char *libDir, const char *confPath);
int tsd_initialize(const char *libDir, const char *confPath);
int tsd_readConf(const char *path);
int tsd_startupDNSServer(const char *host);
int tsd_shutdownDNSServer(const char *host);
int tsd_updateService(tsd_update_req_t *request);
int tsd_lookup(void *a, void *b);
int tsd_finalize();
// Names of the loaded plug-ins, in load order (for logs and tests).
int tsd_pluginCount();
const char *tsd_pluginName(int index);
const char *tsd_pluginParam(int index);
// Sets the worker's stop flag; the exit routine calls it.
void tsd_stop();

int dns_upServiceInstance(tsc_serviceInstance_t *instance, int isAdd);
int dns_upService(tsc_service_t *service, int isAdd);
int dns_startupSDDNSServer(const char *host);
int dns_shutdownSDDNSServer(const char *host);
int addUpdateRequest(tsd_update_req_t *request);
void *updateServiceThread(void *queue);
void tsd_freeRequest(tsd_update_req_t *request);
// Requests waiting for the worker (tests).
int tsd_queuedRequests();
extern int sdDnsServerState;  // 0 not announced, 1 announced, -1 given up
