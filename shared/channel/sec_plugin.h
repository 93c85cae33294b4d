// Security plug-in host: authentication, credentials, message signing and
// user checks are delegated to a shared library whose entry point
// sec_plugin_initialize fills a table of operations. The host keeps a
// registry of loaded plug-ins (one default, up to nine named ones) and calls
// every operation through a security context.
//
// Every call returns a status: 0 for success, the host's statuses below, or
// the plug-in's own status passed through. Nothing here logs. The registry is
// not locked: loading and unloading belong to start-up and exit.
#pragma once

#include <cstddef>

// A security context: plug-in data, callback list and operation table.
struct secCtx;
struct secPlugin;

// Answers a plug-in's request of `type`: 0 with a new text and its length, or
// nonzero.
typedef int (*secCallbackFn)(int type, void *arg, char **text, int *length);

// One entry of a callback list; a list ends with an entry of type 0.
struct secCallback {
    int type;
    secCallbackFn fn;
    void *arg;
};

// Callback types. Channels register the own and the peer principal; logon
// registers the user name, password and credential lifetime.
enum : int {
    SEC_CB_END = 0,
    SEC_CB_PRINCIPAL = 1,  // own principal, or the user name of a logon
    SEC_CB_PEER = 2,       // peer principal
    SEC_CB_PASSWORD = 3,
    SEC_CB_LIFETIME = 4,  // credential lifetime as decimal text
};

// Statuses of the host.
enum : int {
    SEC_OK = 0,
    SEC_NO_NAME = 1,  // no library name, a context without plug-in name, or a failed callback
    SEC_NO_DEFAULT = 2,
    SEC_LOAD_FAILED = 3,
    SEC_NOT_OFFERED = 4,  // the plug-in does not offer the operation
    SEC_NO_MEMORY = 7,
    SEC_BAD_ARGUMENT = 8,
    SEC_NO_INIT_ENTRY = 13,
    SEC_INIT_FAILED = 14,  // initialise failed or left a mandatory slot empty
    SEC_TOO_MANY = 20,     // all nine named slots are taken
    SEC_NO_SUCH_PLUGIN = 21,
    SEC_AUTH_CONF = 23,  // passed through from sec_plugin_initialize
};

// Plug-in statuses that callers interpret.
enum : int {
    SEC_AUTH_COMPLETE = 9,
    SEC_AUTH_DENIED = 10,  // client side: refused before any token
    SEC_AUTH_REFUSED = 11,
    SEC_AUTH_CONTINUE = 12,  // more tokens follow
    SEC_CRED_EXPIRED = 18,
    SEC_NO_SUCH_USER = 19,  // user check; also no credential for a principal
};

// Failure kinds reported by sec_ctx_geterror.
enum : int {
    SEC_FAIL_EXPIRED = 2,
    SEC_FAIL_CLOCK = 3,
    SEC_FAIL_UNKNOWN_USER = 5,
};

// Host functions handed to sec_plugin_initialize, valid only during that
// call. Buffers a plug-in hands out are allocated with mallocFn and released
// by the host with free.
struct secHostTable {
    void *(*callocFn)(size_t count, size_t size);
    void *(*mallocFn)(size_t size);
    void (*freeFn)(void *p);
    void *(*reallocFn)(void *p, size_t size);
    char *(*strdupFn)(const char *s);
    int (*callcallback)(secCallback *list, int type, char **text, int *length);
    int (*getplugindata)(secCtx *ctx, void **data);
    int (*getcallbacks)(secCtx *ctx, secCallback **list);
    int (*setplugindata)(secCtx *ctx, void *data);
};

typedef int (*secTokenStepFn)(secCtx *ctx, const char *token, int length, char **out,
                              int *outLength);
typedef int (*secWrapFn)(secCtx *ctx, char *data, int length, char **out, int *outLength);
typedef int (*secOp4Fn)(secCtx *ctx, void *a1, void *a2, void *a3, void *a4);
typedef int (*secOp5Fn)(secCtx *ctx, void *a1, void *a2, void *a3, void *a4, void *a5);

// The operation table a plug-in fills; the slot order is binding. Slots 2 to
// 11 are mandatory.
struct secPluginOps {
    void *data;                                                    // 0: freed by the host
    int (*unload)(secPlugin *plugin);                              // 1: optional
    int (*clientInit)(secCtx *ctx);                                // 2
    int (*clientFirst)(secCtx *ctx, char **token, int *length);    // 3
    secTokenStepFn clientStep;                                     // 4
    int (*clientDestroy)(secCtx *ctx);                             // 5
    int (*serverInit)(secCtx *ctx);                                // 6
    secTokenStepFn serverAccept;                                   // 7
    secTokenStepFn serverStep;                                     // 8
    int (*serverDestroy)(secCtx *ctx);                             // 9
    secOp5Fn call;                                                 // 10
    int (*getUser)(secCtx *ctx, char **user);                      // 11: owned by the context
    secWrapFn wrap;                                                // 12: with 13
    secWrapFn unwrap;                                              // 13: with 12
    secOp4Fn op14;                                                 // 14: with 15
    secOp4Fn op15;                                                 // 15: with 14
    int (*exportCred)(secCtx *ctx, char **data, int *length);      // 16
    int (*importCred)(secCtx *ctx, const char *data, int length);  // 17
    secOp5Fn op18;                                                 // 18
    secOp5Fn op19;                                                 // 19
    secOp5Fn op20;                                                 // 20
    secOp5Fn op21;                                                 // 21
    int (*getError)(secCtx *ctx, int *code);                       // 22
    secOp4Fn userList;                                             // 23
    int (*checkUser)(secCtx *ctx, const char *user);               // 24
};

enum { SEC_PLUGIN_SLOTS = 25 };
static_assert(sizeof(secPluginOps) == SEC_PLUGIN_SLOTS * sizeof(void *));
static_assert(offsetof(secPluginOps, checkUser) == 24 * sizeof(void *));

// One record of the user list (slot 23): five texts, each allocated with the
// host allocator, in an array allocated the same way; release each text and
// the array with sec_freebuffer.
struct secUserRecord {
    char *name;
    char *password;
    char *phone;
    char *email;
    char *description;
};

// A loaded plug-in.
struct secPlugin {
    int refcount;  // 1 at load
    char *name;    // the library's file name, owned
    void *handle;
    secPluginOps ops;
};

// The entry point every security plug-in exports.
typedef int (*secPluginInitFn)(const secHostTable *host, const char *parameter, secPluginOps *ops);
#define SEC_PLUGIN_ENTRY "sec_plugin_initialize"

// ---- Loading ----

// Loads a named plug-in (library null: SEC_PLUGIN_NAME; parameter null:
// SEC_PLUGIN_PARAM). A library already registered under its file name gains
// a reference. On success *name is a new copy of the plug-in's name.
int sec_loadplugin(const char *library, const char *parameter, char **name);
// Loads the default plug-in; a registered default only gains a reference.
int sec_loaddefault(const char *library, const char *parameter);
// Releases the named plug-in and frees and clears *name: 0 or 21.
int sec_unloadplugin(char **name);
// Releases the default plug-in and empties its slot at once: 0.
int sec_unloaddefault();
// Drops one reference; the last one unloads the plug-in.
void sec_releaseplugin(secPlugin *plugin);

secPlugin *sec_findplugin(const char *name);
secPlugin *sec_defaultplugin();
const char *sec_plugin_name(const secPlugin *plugin);
void *sec_plugin_data(const secPlugin *plugin);

// ---- Contexts ----
// A context keeps its own copy of the callback list and must be destroyed
// before its plug-in's last release. An administration context has no init
// operation; it is released with sec_ctx_freeclient.

int sec_ctx_newclient(secCtx **ctx, const secCallback *callbacks, const char *pluginName);
int sec_ctx_newserver(secCtx **ctx, const secCallback *callbacks, const char *pluginName);
int sec_ctx_newclient_default(secCtx **ctx, const secCallback *callbacks);
int sec_ctx_newserver_default(secCtx **ctx, const secCallback *callbacks);
int sec_ctx_newadmin(secCtx **ctx, const secCallback *callbacks);
int sec_ctx_newadmin_named(secCtx **ctx, const secCallback *callbacks, const char *pluginName);

// Token steps; output tokens are released with sec_freebuffer.
int sec_ctx_clientfirst(secCtx *ctx, char **token, int *length);
int sec_ctx_clientstep(secCtx *ctx, const char *token, int length, char **out, int *outLength);
int sec_ctx_serveraccept(secCtx *ctx, const char *token, int length, char **out, int *outLength);
int sec_ctx_serverstep(secCtx *ctx, const char *token, int length, char **out, int *outLength);

// Destroy the context and clear *ctx; on a nonzero status the context stays.
int sec_ctx_freeclient(secCtx **ctx);
int sec_ctx_freeserver(secCtx **ctx);

// Sign or verify a whole message. The output may be the input itself (the
// plug-in does no integrity); otherwise it is released with sec_freebuffer.
int sec_ctx_wrap(secCtx *ctx, char *data, int length, char **out, int *outLength);
int sec_ctx_unwrap(secCtx *ctx, char *data, int length, char **out, int *outLength);
// 0 when the plug-in both wraps and unwraps, 1 when not, 8 without a context.
int sec_ctx_canwrap(const secCtx *ctx);

int sec_ctx_call(secCtx *ctx, void *a1, void *a2, void *a3, void *a4, void *a5);
int sec_ctx_getuser(secCtx *ctx, char **user);
int sec_ctx_op14(secCtx *ctx, void *a1, void *a2, void *a3, void *a4);
int sec_ctx_op15(secCtx *ctx, void *a1, void *a2, void *a3, void *a4);
int sec_ctx_exportcred(secCtx *ctx, char **data, int *length);
int sec_ctx_importcred(secCtx *ctx, const char *data, int length);
int sec_ctx_op18(secCtx *ctx, void *a1, void *a2, void *a3, void *a4, void *a5);
int sec_ctx_op19(secCtx *ctx, void *a1, void *a2, void *a3, void *a4, void *a5);
int sec_ctx_op20(secCtx *ctx, void *a1, void *a2, void *a3, void *a4, void *a5);
int sec_ctx_op21(secCtx *ctx, void *a1, void *a2, void *a3, void *a4, void *a5);
int sec_ctx_geterror(secCtx *ctx, int *code);
// (administration context, 0, 0, secUserRecord ** out, int * count out).
int sec_ctx_userlist(secCtx *ctx, void *a1, void *a2, void *a3, void *a4);
// 0 for a known user, 19 for none.
int sec_ctx_checkuser(secCtx *ctx, const char *user);

// Frees the buffer at `bufferPlace` (the address of a pointer) and clears it.
void sec_freebuffer(void *bufferPlace);
void *sec_malloc(size_t size);

// ---- Host services (handed to plug-ins) ----

int sec_ctx_getplugindata(secCtx *ctx, void **data);
int sec_ctx_getcallbacks(secCtx *ctx, secCallback **list);
int sec_ctx_setplugindata(secCtx *ctx, void *data);
int sec_callcallback(secCallback *list, int type, char **text, int *length);
