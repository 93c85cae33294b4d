// A security plug-in for the end-to-end tests whose server context names the
// user the peer claims from its first token on, before anything is proved.
// The exchange: the client's first token is the user name, answered by
// "challenge" (more follows); the second token "proof" completes it, any
// other is refused with the token "refused". It offers no user check.
#include <cstring>
#include <string>

#include "shared/channel/sec_plugin.h"

namespace {

secHostTable host;

std::string *claimOf(secCtx *ctx) {
    void *data = nullptr;
    host.getplugindata(ctx, &data);
    return static_cast<std::string *>(data);
}

int init(secCtx *ctx) {
    return host.setplugindata(ctx, new std::string);
}

int destroy(secCtx *ctx) {
    delete claimOf(ctx);
    return host.setplugindata(ctx, nullptr);
}

int answer(const char *text, char **out, int *outLength) {
    *outLength = static_cast<int>(strlen(text));
    *out = static_cast<char *>(host.mallocFn(static_cast<size_t>(*outLength)));
    memcpy(*out, text, static_cast<size_t>(*outLength));
    return 0;
}

int accept(secCtx *ctx, const char *in, int length, char **out, int *outLength) {
    claimOf(ctx)->assign(in ? in : "", in ? static_cast<size_t>(length) : 0);
    answer("challenge", out, outLength);
    return SEC_AUTH_CONTINUE;
}

int step(secCtx *, const char *in, int length, char **out, int *outLength) {
    if (in && std::string(in, static_cast<size_t>(length)) == "proof") {
        *out = nullptr;
        *outLength = 0;
        return SEC_AUTH_COMPLETE;
    }
    answer("refused", out, outLength);
    return SEC_AUTH_REFUSED;
}

int first(secCtx *, char **token, int *length) {
    *token = nullptr;
    *length = 0;
    return SEC_AUTH_CONTINUE;
}

int call(secCtx *, void *, void *, void *, void *, void *) {
    return 0;
}

int getUser(secCtx *ctx, char **user) {
    std::string *claim = claimOf(ctx);
    if (!claim || claim->empty()) return 1;
    *user = claim->data();
    return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sec_plugin_initialize(
    const secHostTable *hostTable, const char *, secPluginOps *ops) {
    host = *hostTable;
    *ops = secPluginOps{};
    ops->clientInit = init;
    ops->clientFirst = first;
    ops->clientStep = step;
    ops->clientDestroy = destroy;
    ops->serverInit = init;
    ops->serverAccept = accept;
    ops->serverStep = step;
    ops->serverDestroy = destroy;
    ops->call = call;
    ops->getUser = getUser;
    return 0;
}
