/*
 * Loads security plug-ins from shared libraries into a process-wide registry of ten slots and
 * hands out contexts that route each call to the loaded plug-in's table of operations. Loading
 * opens the library, runs its entry with the host table, and checks that the mandatory operations
 * are filled in. Each record is reference-counted, so a repeated load only adds a reference. A
 * context keeps its own copy of the caller's callback list and points into the record's table, so
 * the record must stay loaded while contexts made from it exist. The sec_ctx_ wrappers check their
 * arguments, then return SEC_NOT_OFFERED when the plug-in left the operation empty.
 */
#include "shared/channel/sec_plugin.h"

#include <cstdlib>
#include <cstring>

#include "shared/rt/plugin_loader.h"

// Per-context state: pluginData is only ever set through the host services, usually by the
// plug-in's init, and ops points into the secPlugin record it was made from.
struct secCtx {
    void *pluginData;
    secCallback *callbacks;  // own copy, terminator included
    secPluginOps *ops;
};

namespace {

// Slot 0 holds the default plug-in, slots 1 to 9 the named ones.
enum { SEC_REGISTRY_SLOTS = 10, SEC_DEFAULT_SLOT = 0 };

struct secRegistry {
    secPlugin *slots[SEC_REGISTRY_SLOTS];
    // A count of 0 means initialised but empty; registryResetIfEmpty turns that back into -1, so
    // findSlot and sec_defaultplugin see an empty registry the same either way.
    int count;  // -1: not initialised
};

secRegistry registry = {{}, -1};

void registryInit() {
    if (registry.count != -1) return;
    for (secPlugin *&slot : registry.slots) slot = nullptr;
    registry.count = 0;
}

void registryResetIfEmpty() {
    if (registry.count == 0) registry.count = -1;
}

// Searches every slot, the default slot 0 included, by the record's name. It gives -1 for a null
// name or an empty registry without reading the slots.
int findSlot(const char *name) {
    if (!name || registry.count <= 0) return -1;
    for (int i = 0; i < SEC_REGISTRY_SLOTS; i++) {
        secPlugin *p = registry.slots[i];
        if (p && p->name && strcmp(p->name, name) == 0) return i;
    }
    return -1;
}

// Aggregate initialisation, so the entries must stay in the field order of secHostTable; every
// plug-in's entry receives this same table.
const secHostTable hostTable = {
    calloc,
    malloc,
    free,
    realloc,
    strdup,
    sec_callcallback,
    sec_ctx_getplugindata,
    sec_ctx_getcallbacks,
    sec_ctx_setplugindata,
};

// Only these ten operations are required; any other empty slot just makes its wrapper return
// SEC_NOT_OFFERED.
bool mandatorySlotsFilled(const secPluginOps &ops) {
    return ops.clientInit && ops.clientFirst && ops.clientStep && ops.clientDestroy &&
           ops.serverInit && ops.serverAccept && ops.serverStep && ops.serverDestroy && ops.call &&
           ops.getUser;
}

// The library argument, or SEC_PLUGIN_NAME; the parameter, or SEC_PLUGIN_PARAM.
const char *libraryOrEnv(const char *library) {
    // An empty library string counts as absent, and so does an empty SEC_PLUGIN_NAME.
    if (library && *library) return library;
    const char *env = getenv("SEC_PLUGIN_NAME");
    return env && *env ? env : nullptr;
}

const char *parameterOrEnv(const char *parameter) {
    // Unlike the library, an empty parameter string is passed on as it is; only a null falls back
    // to the environment.
    return parameter ? parameter : getenv("SEC_PLUGIN_PARAM");
}

// Loads, initialises and checks a new record (steps common to both loaders).
// On failure nothing stays loaded.
int loadRecord(const char *library, const char *parameter, secPlugin **out) {
    // calloc leaves every operation slot and ops.data null until the plug-in's init fills them.
    auto *plugin = static_cast<secPlugin *>(calloc(1, sizeof(secPlugin)));
    if (!plugin) return SEC_NO_MEMORY;
    plugin->refcount = 1;

    PluginLibrary lib;
    switch (lib.open(library, SEC_PLUGIN_ENTRY)) {
        case ZOR_PLUGIN_OK:
            break;
        case ZOR_PLUGIN_NOENTRY:
            free(plugin);
            return SEC_NO_INIT_ENTRY;
        default:
            free(plugin);
            return SEC_LOAD_FAILED;
    }
    // The registry key is this file name, not the full path, so two paths ending in the same file
    // name share one record.
    plugin->name = strdup(zor_plugin_filename(library));
    if (!plugin->name) {
        free(plugin);
        return SEC_NO_MEMORY;
    }

    int status = lib.entry<secPluginInitFn>()(&hostTable, parameter, &plugin->ops);
    if (status != 0) {
        // A plug-in that fails its initialise cleans up after itself; its
        // table is not trusted for an unload hook or data.
        free(plugin->name);
        free(plugin);
        // Any init status other than SEC_AUTH_CONF is reported as SEC_INIT_FAILED.
        return status == SEC_AUTH_CONF ? SEC_AUTH_CONF : SEC_INIT_FAILED;
    }
    // Once the handle is in the record, a failure goes through sec_releaseplugin: the refcount
    // drops from 1 to 0, so the unload hook runs and the library is closed.
    plugin->handle = lib.release();
    if (!mandatorySlotsFilled(plugin->ops)) {
        sec_releaseplugin(plugin);
        return SEC_INIT_FAILED;
    }
    *out = plugin;
    return SEC_OK;
}

// The callback list is copied up to its SEC_CB_END terminator. For example, two entries give a
// three-entry allocation with a fresh terminator, and null callbacks give a list holding only the
// terminator. A null init skips the plug-in call.
int newContext(secCtx **ctx, const secCallback *callbacks, secPlugin *plugin,
               int (*secPluginOps::*init)(secCtx *)) {
    auto *c = static_cast<secCtx *>(calloc(1, sizeof(secCtx)));
    if (!c) return SEC_NO_MEMORY;
    size_t n = 0;
    if (callbacks) {
        while (callbacks[n].type != SEC_CB_END) n++;
    }
    c->callbacks = static_cast<secCallback *>(calloc(n + 1, sizeof(secCallback)));
    if (!c->callbacks) {
        free(c);
        return SEC_NO_MEMORY;
    }
    if (n) memcpy(c->callbacks, callbacks, n * sizeof(secCallback));
    c->callbacks[n] = {SEC_CB_END, nullptr, nullptr};
    c->ops = &plugin->ops;
    if (init) {
        // The plug-in's init may store its data with sec_ctx_setplugindata; if init fails, the
        // context is freed and init's status is returned unchanged.
        int status = (plugin->ops.*init)(c);
        if (status != 0) {
            free(c->callbacks);
            free(c);
            return status;
        }
    }
    *ctx = c;
    return SEC_OK;
}

int newNamedContext(secCtx **ctx, const secCallback *callbacks, const char *pluginName,
                    int (*secPluginOps::*init)(secCtx *)) {
    if (!ctx) return SEC_BAD_ARGUMENT;
    if (!pluginName) return SEC_NO_NAME;
    int slot = findSlot(pluginName);
    if (slot < 0) return SEC_NO_SUCH_PLUGIN;
    return newContext(ctx, callbacks, registry.slots[slot], init);
}

int newDefaultContext(secCtx **ctx, const secCallback *callbacks,
                      int (*secPluginOps::*init)(secCtx *)) {
    if (!ctx) return SEC_BAD_ARGUMENT;
    secPlugin *plugin = sec_defaultplugin();
    if (!plugin) return SEC_NO_DEFAULT;
    return newContext(ctx, callbacks, plugin, init);
}

// Admin contexts run no init operation and require only checkUser.
int newAdminContext(secCtx **ctx, const secCallback *callbacks, secPlugin *plugin) {
    if (!plugin->ops.checkUser) return SEC_NOT_OFFERED;
    return newContext(ctx, callbacks, plugin, nullptr);
}

// If the destroy operation fails, the context stays allocated and *ctx is unchanged, so the caller
// still holds it.
int freeContext(secCtx **ctx, int (*secPluginOps::*destroy)(secCtx *)) {
    if (!ctx || !*ctx) return SEC_BAD_ARGUMENT;
    secCtx *c = *ctx;
    int (*fn)(secCtx *) = c->ops->*destroy;
    if (!fn) return SEC_NOT_OFFERED;
    int status = fn(c);
    if (status != 0) return status;
    free(c->callbacks);
    free(c);
    *ctx = nullptr;
    return SEC_OK;
}

int tokenStep(secTokenStepFn fn, secCtx *ctx, const char *token, int length, char **out,
              int *outLength) {
    // Arguments are checked before the operation, so a null ctx gives SEC_BAD_ARGUMENT even though
    // the callers then pass a null fn.
    if (!ctx || !out || !outLength) return SEC_BAD_ARGUMENT;
    if (!fn) return SEC_NOT_OFFERED;
    return fn(ctx, token, length, out, outLength);
}

int wrapCall(secWrapFn secPluginOps::*slot, secCtx *ctx, char *data, int length, char **out,
             int *outLength) {
    if (!ctx || !data || length <= 0 || !out || !outLength) return SEC_BAD_ARGUMENT;
    // Both wrap and unwrap must be present before either one is called.
    if (sec_ctx_canwrap(ctx) != 0) return SEC_NOT_OFFERED;
    return (ctx->ops->*slot)(ctx, data, length, out, outLength);
}

int op5Call(secOp5Fn fn, secCtx *ctx, void *a1, void *a2, void *a3, void *a4, void *a5) {
    if (!ctx) return SEC_BAD_ARGUMENT;
    if (!fn) return SEC_NOT_OFFERED;
    return fn(ctx, a1, a2, a3, a4, a5);
}

int pairedOp4(secOp4Fn secPluginOps::*slot, secCtx *ctx, void *a1, void *a2, void *a3, void *a4) {
    if (!ctx || !a1 || !a2 || !a3 || !a4) return SEC_BAD_ARGUMENT;
    // Both op14 and op15 must be present before either one is called.
    if (!ctx->ops->op14 || !ctx->ops->op15) return SEC_NOT_OFFERED;
    return (ctx->ops->*slot)(ctx, a1, a2, a3, a4);
}

}  // namespace

// ---- Loading ----

int sec_loadplugin(const char *library, const char *parameter, char **name) {
    library = libraryOrEnv(library);
    if (!library) return SEC_NO_NAME;
    // A missing library is reported as SEC_NO_NAME before a null name is reported as
    // SEC_BAD_ARGUMENT.
    if (!name) return SEC_BAD_ARGUMENT;
    parameter = parameterOrEnv(parameter);
    registryInit();

    int slot = findSlot(zor_plugin_filename(library));
    // Already loaded under this file name: the parameter is ignored, one reference is added, and
    // the caller gets a new copy of the name.
    if (slot >= 0) {
        secPlugin *plugin = registry.slots[slot];
        char *copy = strdup(plugin->name);
        if (!copy) return SEC_NO_MEMORY;
        plugin->refcount++;
        *name = copy;
        return SEC_OK;
    }

    secPlugin *plugin = nullptr;
    int status = loadRecord(library, parameter, &plugin);
    int freeSlot = -1;
    // Only slots 1 to 9 take named plug-ins; the loop is skipped entirely when loading failed.
    for (int i = 1; status == SEC_OK && i < SEC_REGISTRY_SLOTS; i++) {
        if (!registry.slots[i]) {
            freeSlot = i;
            break;
        }
    }
    if (status == SEC_OK && freeSlot < 0) status = SEC_TOO_MANY;
    char *copy = nullptr;
    if (status == SEC_OK) {
        copy = strdup(plugin->name);
        if (!copy) status = SEC_NO_MEMORY;
    }
    if (status != SEC_OK) {
        // plugin is non-null only when loadRecord succeeded; with its refcount at 1, releasing it
        // unloads it fully.
        if (plugin) sec_releaseplugin(plugin);
        // registryInit set the count to 0 above, so a failed first load returns the registry to
        // its uninitialised state.
        registryResetIfEmpty();
        return status;
    }
    registry.slots[freeSlot] = plugin;
    registry.count++;
    *name = copy;
    return SEC_OK;
}

int sec_loaddefault(const char *library, const char *parameter) {
    library = libraryOrEnv(library);
    if (!library) return SEC_NO_NAME;
    parameter = parameterOrEnv(parameter);
    registryInit();

    // An existing default only gains a reference; the library requested now is not compared with
    // the loaded one.
    if (secPlugin *plugin = registry.slots[SEC_DEFAULT_SLOT]) {
        plugin->refcount++;
        return SEC_OK;
    }
    secPlugin *plugin = nullptr;
    int status = loadRecord(library, parameter, &plugin);
    if (status != SEC_OK) {
        registryResetIfEmpty();
        return status;
    }
    registry.slots[SEC_DEFAULT_SLOT] = plugin;
    registry.count++;
    return SEC_OK;
}

void sec_releaseplugin(secPlugin *plugin) {
    // Only the last reference tears the record down: the unload hook runs first, then ops.data,
    // the name and the library handle are freed.
    if (!plugin || --plugin->refcount > 0) return;
    if (plugin->ops.unload) plugin->ops.unload(plugin);
    free(plugin->ops.data);
    memset(&plugin->ops, 0, sizeof(plugin->ops));
    free(plugin->name);
    zor_plugin_close(plugin->handle);
    free(plugin);
}

int sec_unloaddefault() {
    // The default slot is emptied after one release even if the record still has references; the
    // record itself lives until its count reaches zero.
    if (registry.count > 0 && registry.slots[SEC_DEFAULT_SLOT]) {
        sec_releaseplugin(registry.slots[SEC_DEFAULT_SLOT]);
        registry.slots[SEC_DEFAULT_SLOT] = nullptr;
        registry.count--;
        registryResetIfEmpty();
    }
    return SEC_OK;
}

// *name is released with free, so it must be the copy sec_loadplugin returned; on success it is
// nulled.
int sec_unloadplugin(char **name) {
    if (!name) return SEC_NO_SUCH_PLUGIN;
    int slot = findSlot(*name);
    if (slot < 0) return SEC_NO_SUCH_PLUGIN;
    sec_releaseplugin(registry.slots[slot]);
    registry.slots[slot] = nullptr;
    registry.count--;
    registryResetIfEmpty();
    free(*name);
    *name = nullptr;
    return SEC_OK;
}

secPlugin *sec_findplugin(const char *name) {
    int slot = findSlot(name);
    return slot < 0 ? nullptr : registry.slots[slot];
}

secPlugin *sec_defaultplugin() {
    // The default slot is reported only while the registry holds at least one record.
    return registry.count > 0 ? registry.slots[SEC_DEFAULT_SLOT] : nullptr;
}

const char *sec_plugin_name(const secPlugin *plugin) {
    return plugin ? plugin->name : nullptr;
}

void *sec_plugin_data(const secPlugin *plugin) {
    return plugin ? plugin->ops.data : nullptr;
}

// ---- Contexts ----

int sec_ctx_newclient(secCtx **ctx, const secCallback *callbacks, const char *pluginName) {
    return newNamedContext(ctx, callbacks, pluginName, &secPluginOps::clientInit);
}

int sec_ctx_newserver(secCtx **ctx, const secCallback *callbacks, const char *pluginName) {
    return newNamedContext(ctx, callbacks, pluginName, &secPluginOps::serverInit);
}

int sec_ctx_newclient_default(secCtx **ctx, const secCallback *callbacks) {
    return newDefaultContext(ctx, callbacks, &secPluginOps::clientInit);
}

int sec_ctx_newserver_default(secCtx **ctx, const secCallback *callbacks) {
    return newDefaultContext(ctx, callbacks, &secPluginOps::serverInit);
}

int sec_ctx_newadmin(secCtx **ctx, const secCallback *callbacks) {
    if (!ctx) return SEC_BAD_ARGUMENT;
    secPlugin *plugin = sec_defaultplugin();
    if (!plugin) return SEC_NO_DEFAULT;
    return newAdminContext(ctx, callbacks, plugin);
}

int sec_ctx_newadmin_named(secCtx **ctx, const secCallback *callbacks, const char *pluginName) {
    if (!ctx) return SEC_BAD_ARGUMENT;
    if (!pluginName) return SEC_NO_NAME;
    int slot = findSlot(pluginName);
    if (slot < 0) return SEC_NO_SUCH_PLUGIN;
    return newAdminContext(ctx, callbacks, registry.slots[slot]);
}

int sec_ctx_clientfirst(secCtx *ctx, char **token, int *length) {
    if (!ctx || !token || !length) return SEC_BAD_ARGUMENT;
    if (!ctx->ops->clientFirst) return SEC_NOT_OFFERED;
    return ctx->ops->clientFirst(ctx, token, length);
}

int sec_ctx_clientstep(secCtx *ctx, const char *token, int length, char **out, int *outLength) {
    return tokenStep(ctx ? ctx->ops->clientStep : nullptr, ctx, token, length, out, outLength);
}

int sec_ctx_serveraccept(secCtx *ctx, const char *token, int length, char **out, int *outLength) {
    return tokenStep(ctx ? ctx->ops->serverAccept : nullptr, ctx, token, length, out, outLength);
}

int sec_ctx_serverstep(secCtx *ctx, const char *token, int length, char **out, int *outLength) {
    return tokenStep(ctx ? ctx->ops->serverStep : nullptr, ctx, token, length, out, outLength);
}

int sec_ctx_freeclient(secCtx **ctx) {
    return freeContext(ctx, &secPluginOps::clientDestroy);
}

int sec_ctx_freeserver(secCtx **ctx) {
    return freeContext(ctx, &secPluginOps::serverDestroy);
}

// The sense is inverted: 0 means both wrap and unwrap exist, 1 means wrapping is not offered.
int sec_ctx_canwrap(const secCtx *ctx) {
    if (!ctx) return SEC_BAD_ARGUMENT;
    return ctx->ops->wrap && ctx->ops->unwrap ? 0 : 1;
}

int sec_ctx_wrap(secCtx *ctx, char *data, int length, char **out, int *outLength) {
    return wrapCall(&secPluginOps::wrap, ctx, data, length, out, outLength);
}

int sec_ctx_unwrap(secCtx *ctx, char *data, int length, char **out, int *outLength) {
    return wrapCall(&secPluginOps::unwrap, ctx, data, length, out, outLength);
}

int sec_ctx_call(secCtx *ctx, void *a1, void *a2, void *a3, void *a4, void *a5) {
    // Only the first argument is required to be non-null; the other four pass through as given.
    if (!ctx || !a1) return SEC_BAD_ARGUMENT;
    if (!ctx->ops->call) return SEC_NOT_OFFERED;
    return ctx->ops->call(ctx, a1, a2, a3, a4, a5);
}

int sec_ctx_getuser(secCtx *ctx, char **user) {
    if (!ctx || !user) return SEC_BAD_ARGUMENT;
    if (!ctx->ops->getUser) return SEC_NOT_OFFERED;
    return ctx->ops->getUser(ctx, user);
}

int sec_ctx_op14(secCtx *ctx, void *a1, void *a2, void *a3, void *a4) {
    return pairedOp4(&secPluginOps::op14, ctx, a1, a2, a3, a4);
}

int sec_ctx_op15(secCtx *ctx, void *a1, void *a2, void *a3, void *a4) {
    return pairedOp4(&secPluginOps::op15, ctx, a1, a2, a3, a4);
}

int sec_ctx_exportcred(secCtx *ctx, char **data, int *length) {
    if (!ctx || !data || !length) return SEC_BAD_ARGUMENT;
    if (!ctx->ops->exportCred) return SEC_NOT_OFFERED;
    return ctx->ops->exportCred(ctx, data, length);
}

int sec_ctx_importcred(secCtx *ctx, const char *data, int length) {
    // Imported credentials must be non-null and at least one byte long.
    if (!ctx || !data || length <= 0) return SEC_BAD_ARGUMENT;
    if (!ctx->ops->importCred) return SEC_NOT_OFFERED;
    return ctx->ops->importCred(ctx, data, length);
}

int sec_ctx_op18(secCtx *ctx, void *a1, void *a2, void *a3, void *a4, void *a5) {
    return op5Call(ctx ? ctx->ops->op18 : nullptr, ctx, a1, a2, a3, a4, a5);
}

int sec_ctx_op19(secCtx *ctx, void *a1, void *a2, void *a3, void *a4, void *a5) {
    return op5Call(ctx ? ctx->ops->op19 : nullptr, ctx, a1, a2, a3, a4, a5);
}

int sec_ctx_op20(secCtx *ctx, void *a1, void *a2, void *a3, void *a4, void *a5) {
    return op5Call(ctx ? ctx->ops->op20 : nullptr, ctx, a1, a2, a3, a4, a5);
}

int sec_ctx_op21(secCtx *ctx, void *a1, void *a2, void *a3, void *a4, void *a5) {
    return op5Call(ctx ? ctx->ops->op21 : nullptr, ctx, a1, a2, a3, a4, a5);
}

int sec_ctx_geterror(secCtx *ctx, int *code) {
    if (!ctx || !code) return SEC_BAD_ARGUMENT;
    if (!ctx->ops->getError) return SEC_NOT_OFFERED;
    return ctx->ops->getError(ctx, code);
}

int sec_ctx_userlist(secCtx *ctx, void *a1, void *a2, void *a3, void *a4) {
    if (!ctx) return SEC_BAD_ARGUMENT;
    if (!ctx->ops->userList) return SEC_NOT_OFFERED;
    return ctx->ops->userList(ctx, a1, a2, a3, a4);
}

int sec_ctx_checkuser(secCtx *ctx, const char *user) {
    if (!ctx || !user) return SEC_BAD_ARGUMENT;
    if (!ctx->ops->checkUser) return SEC_NOT_OFFERED;
    return ctx->ops->checkUser(ctx, user);
}

// Takes the address of the pointer, not the buffer: given &p, it frees p and sets p to null, and a
// null address does nothing.
void sec_freebuffer(void *bufferPlace) {
    if (!bufferPlace) return;
    void **place = static_cast<void **>(bufferPlace);
    free(*place);
    *place = nullptr;
}

void *sec_malloc(size_t size) {
    return malloc(size);
}

// ---- Host services ----

int sec_ctx_getplugindata(secCtx *ctx, void **data) {
    if (!ctx || !data) return SEC_BAD_ARGUMENT;
    *data = ctx->pluginData;
    return SEC_OK;
}

int sec_ctx_getcallbacks(secCtx *ctx, secCallback **list) {
    if (!ctx || !list) return SEC_BAD_ARGUMENT;
    *list = ctx->callbacks;
    return SEC_OK;
}

int sec_ctx_setplugindata(secCtx *ctx, void *data) {
    if (!ctx) return SEC_BAD_ARGUMENT;
    ctx->pluginData = data;
    return SEC_OK;
}

// The first entry whose type matches decides the result: SEC_OK if its function returns 0. No
// matching entry, a null function or a nonzero result all give SEC_NO_NAME, and length is passed
// on unchecked.
int sec_callcallback(secCallback *list, int type, char **text, int *length) {
    if (!list || !text) return SEC_NO_NAME;
    for (secCallback *e = list; e->type != SEC_CB_END; e++) {
        if (e->type != type) continue;
        if (!e->fn || e->fn(type, e->arg, text, length) != 0) return SEC_NO_NAME;
        return SEC_OK;
    }
    return SEC_NO_NAME;
}
