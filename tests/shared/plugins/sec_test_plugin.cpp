// A security plug-in for the host's tests, shaped by its parameter (blank-
// separated words):
//   fail=N      initialise returns N
//   drop=K      mandatory slot K (2 to 11) stays empty
//   initfail=N  client and server context init return N
//   counters=X  X is the address (hex) of two ints: initialise and unload
//               calls are counted there, and the unload hook is set
//   usercheck   fills the user check: 0 for "known", 19 otherwise
//   data        slot 0 holds an allocation the host must free
// The client's first token is its own principal (callback type 1); other
// token steps answer 9 with no token.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "shared/channel/sec_plugin.h"

namespace {

secHostTable host;
int *counters = nullptr;
int initStatus = 0;

int ctxInit(secCtx *ctx) {
    if (initStatus != 0) return initStatus;
    return host.setplugindata(ctx, host.strdupFn("context data"));
}

int ctxDestroy(secCtx *ctx) {
    void *data = nullptr;
    host.getplugindata(ctx, &data);
    host.freeFn(data);
    return host.setplugindata(ctx, nullptr);
}

int clientFirst(secCtx *ctx, char **token, int *length) {
    secCallback *list = nullptr;
    if (host.getcallbacks(ctx, &list) != 0) return 1;
    void *data = nullptr;
    if (host.getplugindata(ctx, &data) != 0 || !data ||
        strcmp(static_cast<char *>(data), "context data") != 0) {
        return 1;
    }
    return host.callcallback(list, SEC_CB_PRINCIPAL, token, length) == 0 ? SEC_AUTH_CONTINUE
                                                                         : SEC_NO_SUCH_USER;
}

int step(secCtx *, const char *, int, char **out, int *outLength) {
    *out = nullptr;
    *outLength = 0;
    return SEC_AUTH_COMPLETE;
}

int call(secCtx *, void *, void *, void *, void *, void *) {
    return 0;
}

int getUser(secCtx *, char **user) {
    static char name[] = "tester";
    *user = name;
    return 0;
}

int unload(secPlugin *) {
    if (counters) counters[1]++;
    return 0;
}

int checkUser(secCtx *, const char *user) {
    return strcmp(user, "known") == 0 ? 0 : 19;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sec_plugin_initialize(
    const secHostTable *hostTable, const char *parameter, secPluginOps *ops) {
    host = *hostTable;
    counters = nullptr;
    initStatus = 0;
    int drop = 0;
    bool userCheck = false, data = false;
    std::string_view text = parameter ? parameter : "";
    while (!text.empty()) {
        size_t end = text.find(' ');
        std::string word(text.substr(0, end));
        text = end == std::string_view::npos ? "" : text.substr(end + 1);
        if (word.rfind("fail=", 0) == 0) return atoi(word.c_str() + 5);
        if (word.rfind("drop=", 0) == 0) drop = atoi(word.c_str() + 5);
        if (word.rfind("initfail=", 0) == 0) initStatus = atoi(word.c_str() + 9);
        if (word.rfind("counters=", 0) == 0) {
            counters = reinterpret_cast<int *>(strtoull(word.c_str() + 9, nullptr, 16));
        }
        if (word == "usercheck") userCheck = true;
        if (word == "data") data = true;
    }
    if (counters) counters[0]++;

    *ops = secPluginOps{};
    ops->clientInit = ctxInit;
    ops->clientFirst = clientFirst;
    ops->clientStep = step;
    ops->clientDestroy = ctxDestroy;
    ops->serverInit = ctxInit;
    ops->serverAccept = step;
    ops->serverStep = step;
    ops->serverDestroy = ctxDestroy;
    ops->call = call;
    ops->getUser = getUser;
    if (counters) ops->unload = unload;
    if (userCheck) ops->checkUser = checkUser;
    if (data) ops->data = host.mallocFn(64);
    // Slot K of the table, counted in pointers.
    if (drop >= 2 && drop <= 11) {
        memset(reinterpret_cast<char *>(ops) + drop * sizeof(void *), 0, sizeof(void *));
    }
    return 0;
}
