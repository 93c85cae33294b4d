/*
 * Tests the sec plug-in loader and the context API on top of it, using a test plug-in library
 * whose behaviour is set by its parameter string (counters=, fail=, drop=, data, initfail=,
 * usercheck). Each test checks the returned status, reference counts, whether the library file is
 * still mapped, and the initialise and unload counts that the plug-in writes into a Counters
 * object in the test. Copies of the test library under other file names act as separate plug-ins.
 * The default slot and the named slots keep their contents across calls, so each test unloads what
 * it loads.
 */
#include "shared/channel/sec_plugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shared/rt/plugin_loader.h"
#include "tests/shared/log_capture.h"

namespace {

// Directory holding the test plug-in builds; kNoEntry is a library that loading rejects with
// SEC_NO_INIT_ENTRY.
const std::string kDir = SEC_TEST_PLUGIN_DIR;
const std::string kTest = kDir + "/sec_test_plugin.so";
const std::string kNoEntry = kDir + "/sec_noentry.so";
// Plug-ins are registered and found by bare file name, not by full path.
const char kTestName[] = "sec_test_plugin.so";

// With RTLD_NOLOAD, dlopen returns a handle only if the library is already mapped, and it adds a
// reference, so the dlclose keeps the count balanced.
bool libraryLoaded(const std::string &path) {
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// Counts the plug-in's initialise and unload calls.
struct Counters {
    // calls[0] counts initialise calls and calls[1] counts unload calls; the plug-in finds the
    // array through the address passed in param().
    int calls[2] = {0, 0};
    int inits() const { return calls[0]; }
    int unloads() const { return calls[1]; }
    std::string param(const std::string &more = "") {
        char buf[64];
        // The array address is written in hex, so an array at 0x7ffd1000 gives
        // "counters=7ffd1000".
        snprintf(buf, sizeof buf, "counters=%" PRIxPTR, reinterpret_cast<uintptr_t>(calls));
        // Extra options follow after a space, for example "counters=7ffd1000 fail=5".
        return more.empty() ? buf : std::string(buf) + " " + more;
    }
};

// Answers with a strdup copy of arg and its length, e.g. "alice" gives length 5, and the caller
// frees it; a null arg is refused with 1.
int dupCallback(int, void *arg, char **text, int *length) {
    if (!arg) return 1;
    *text = strdup(static_cast<const char *>(arg));
    *length = static_cast<int>(strlen(*text));
    return 0;
}

// Always refuses, so that an entry whose function fails can be shown to give SEC_NO_NAME.
int refuseCallback(int, void *, char **, int *) {
    return 1;
}

}  // namespace

// Each failure is tried through both sec_loadplugin and sec_loaddefault, with separate counters
// for each, and must leave no name, no default, no registration and no mapped library.
TEST(SecPluginLoad, FailuresReturnTheirStatusAndLeaveNothingLoaded) {
    struct Case {
        std::string library, parameter;
        int status;
    };
    std::vector<Case> cases = {
        {"/nonexistent/sec_missing.so", "", SEC_LOAD_FAILED},
        {kNoEntry, "", SEC_NO_INIT_ENTRY},
        {kTest, "fail=23", SEC_AUTH_CONF},
        {kTest, "fail=5", SEC_INIT_FAILED},
        {kTest, "fail=7", SEC_INIT_FAILED},
    };
    // Dropping each of slots 2 to 11 in turn must give SEC_INIT_FAILED, so all of these slots are
    // required at load time.
    for (int slot = 2; slot <= 11; slot++) {
        cases.push_back({kTest, "drop=" + std::to_string(slot), SEC_INIT_FAILED});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.library + " " + c.parameter);
        Counters named, byDefault;
        char *name = nullptr;
        EXPECT_EQ(c.status,
                  sec_loadplugin(c.library.c_str(), named.param(c.parameter).c_str(), &name));
        EXPECT_EQ(nullptr, name);
        EXPECT_EQ(c.status,
                  sec_loaddefault(c.library.c_str(), byDefault.param(c.parameter).c_str()));
        EXPECT_EQ(nullptr, sec_defaultplugin());
        // zor_plugin_filename turns the path into the file name that is used as the lookup key.
        EXPECT_EQ(nullptr, sec_findplugin(zor_plugin_filename(c.library.c_str())));
        EXPECT_FALSE(libraryLoaded(c.library));
        // A plug-in that initialised but left a slot empty was unloaded properly.
        EXPECT_EQ(named.inits(), named.unloads());
        EXPECT_EQ(byDefault.inits(), byDefault.unloads());
    }
}

// With no library argument, the library name and the parameter are read from SEC_PLUGIN_NAME and
// SEC_PLUGIN_PARAM.
TEST(SecPluginLoad, LibraryAndParameterComeFromTheEnvironment) {
    Counters counters;
    std::string param = counters.param();
    {
        // SEC_PLUGIN_NAME is unset only inside this block, so both loaders find no name at all.
        EnvGuard noName("SEC_PLUGIN_NAME", nullptr);
        char *name = nullptr;
        EXPECT_EQ(SEC_NO_NAME, sec_loadplugin(nullptr, nullptr, &name));
        EXPECT_EQ(SEC_NO_NAME, sec_loaddefault(nullptr, nullptr));
    }
    EnvGuard library("SEC_PLUGIN_NAME", kTest.c_str());
    EnvGuard parameter("SEC_PLUGIN_PARAM", param.c_str());
    char *name = nullptr;
    ASSERT_EQ(SEC_OK, sec_loadplugin(nullptr, nullptr, &name));
    // The returned name is the file name only, not the path taken from the environment.
    EXPECT_STREQ(kTestName, name);
    EXPECT_EQ(1, counters.inits());
    EXPECT_EQ(SEC_OK, sec_unloadplugin(&name));
    EXPECT_EQ(1, counters.unloads());
}

// A second load of an already registered file adds a reference instead of initialising it again.
TEST(SecPluginLoad, NamedPluginIsSharedByReference) {
    Counters counters;
    char *first = nullptr, *second = nullptr;
    ASSERT_EQ(SEC_OK, sec_loadplugin(kTest.c_str(), counters.param("data").c_str(), &first));
    // The same file name under another path is the same plug-in.
    std::string samePath = kDir + "/./" + kTestName;
    // This parameter would make a fresh load fail, so success here shows that the second load
    // never initialises the plug-in.
    ASSERT_EQ(SEC_OK, sec_loadplugin(samePath.c_str(), "fail=5", &second));
    EXPECT_STREQ(kTestName, first);
    EXPECT_STREQ(kTestName, second);
    // Each load hands out its own name string, and each one is released separately.
    EXPECT_NE(first, second);
    EXPECT_EQ(1, counters.inits());
    secPlugin *plugin = sec_findplugin(kTestName);
    ASSERT_NE(nullptr, plugin);
    // sec_findplugin does not add a reference: the count is still the two from the loads.
    EXPECT_EQ(2, plugin->refcount);
    EXPECT_STREQ(kTestName, sec_plugin_name(plugin));
    // Loading with the data option leaves the plug-in with a data pointer.
    EXPECT_NE(nullptr, sec_plugin_data(plugin));
    EXPECT_EQ(nullptr, sec_defaultplugin());

    // Unloading by name empties the slot at once; the other reference keeps
    // the library until it is released.
    EXPECT_EQ(SEC_OK, sec_unloadplugin(&first));
    EXPECT_EQ(nullptr, first);
    EXPECT_EQ(nullptr, sec_findplugin(kTestName));
    // The slot is already empty, so the second name is not consumed and the test must free it
    // itself.
    EXPECT_EQ(SEC_NO_SUCH_PLUGIN, sec_unloadplugin(&second));
    EXPECT_STREQ(kTestName, second);
    free(second);
    EXPECT_EQ(0, counters.unloads());
    EXPECT_TRUE(libraryLoaded(kTest));
    // Dropping the last reference runs the unload entry and closes the library.
    sec_releaseplugin(plugin);
    EXPECT_EQ(1, counters.unloads());
    EXPECT_FALSE(libraryLoaded(kTest));
}

// Once a default exists, sec_loaddefault with another file only adds a reference to it; the other
// file is never opened.
TEST(SecPluginLoad, DefaultPluginLoadsOnceAndOneUnloadEmptiesItsSlot) {
    ScratchDir dir;
    std::string other = dir.file("sec_other.so");
    std::filesystem::copy_file(kTest, other);
    Counters first, second;
    ASSERT_EQ(SEC_OK, sec_loaddefault(kTest.c_str(), first.param().c_str()));
    ASSERT_EQ(SEC_OK, sec_loaddefault(other.c_str(), second.param().c_str()));
    secPlugin *plugin = sec_defaultplugin();
    ASSERT_NE(nullptr, plugin);
    EXPECT_STREQ(kTestName, sec_plugin_name(plugin));
    EXPECT_EQ(2, plugin->refcount);
    EXPECT_EQ(1, first.inits());
    EXPECT_EQ(0, second.inits());
    EXPECT_FALSE(libraryLoaded(other));

    // One unload empties the default slot at once, even though two references were taken.
    EXPECT_EQ(SEC_OK, sec_unloaddefault());
    EXPECT_EQ(nullptr, sec_defaultplugin());
    secCtx *ctx = nullptr;
    EXPECT_EQ(SEC_NO_DEFAULT, sec_ctx_newclient_default(&ctx, nullptr));
    // The second reference still holds the library; nothing is registered.
    EXPECT_TRUE(libraryLoaded(kTest));
    EXPECT_EQ(0, first.unloads());
    // Unloading an empty default slot still returns SEC_OK.
    EXPECT_EQ(SEC_OK, sec_unloaddefault());
    // The remaining reference is dropped here, which unloads the plug-in and closes kTest.
    sec_releaseplugin(plugin);
    EXPECT_EQ(1, first.unloads());
    EXPECT_FALSE(libraryLoaded(kTest));
}

// Nine named plug-ins fit; the tenth is initialised, then unloaded and closed, and gets no name.
TEST(SecPluginLoad, TenthNamedPluginIsRefusedAndClosed) {
    ScratchDir dir;
    std::vector<std::string> paths;
    std::vector<Counters> counters(10);
    for (int i = 0; i < 10; i++) {
        paths.push_back(dir.file("sec_p" + std::to_string(i) + ".so"));
        std::filesystem::copy_file(kTest, paths.back());
    }
    // The default plug-in has its own slot and does not count.
    ASSERT_EQ(SEC_OK, sec_loaddefault(kTest.c_str(), nullptr));
    std::vector<char *> names(10, nullptr);
    for (int i = 0; i < 9; i++) {
        ASSERT_EQ(SEC_OK, sec_loadplugin(paths[i].c_str(), counters[i].param().c_str(), &names[i]));
    }
    EXPECT_EQ(SEC_TOO_MANY,
              sec_loadplugin(paths[9].c_str(), counters[9].param().c_str(), &names[9]));
    EXPECT_EQ(nullptr, names[9]);
    EXPECT_EQ(1, counters[9].unloads());
    EXPECT_FALSE(libraryLoaded(paths[9]));
    EXPECT_EQ(nullptr, sec_findplugin("sec_p9.so"));
    for (int i = 0; i < 9; i++) EXPECT_NE(nullptr, sec_findplugin(names[i]));

    // A freed slot takes the next plug-in.
    ASSERT_EQ(SEC_OK, sec_unloadplugin(&names[4]));
    // Unloading names[4] freed a slot, so paths[9] now loads, with no parameter.
    ASSERT_EQ(SEC_OK, sec_loadplugin(paths[9].c_str(), nullptr, &names[9]));
    // sec_unloadplugin sets each name to null, so names[4] is skipped here and names[9] is
    // unloaded.
    for (char *&name : names) {
        if (name) {
            EXPECT_EQ(SEC_OK, sec_unloadplugin(&name));
        }
    }
    EXPECT_EQ(SEC_OK, sec_unloaddefault());
    for (const std::string &path : paths) EXPECT_FALSE(libraryLoaded(path));
}

// Fixture holding a default plug-in, one named copy and at most one context; TearDown frees the
// context before unloading either plug-in, then checks that both libraries are closed.
class SecContextTest : public ::testing::Test {
  protected:
    // The test plug-in as the default, and a copy of it as a named plug-in.
    void load(const std::string &parameter = "") {
        // The copy has its own file name, so it registers as a named plug-in apart from the
        // default.
        std::filesystem::copy_file(kTest, named);
        ASSERT_EQ(SEC_OK, sec_loaddefault(kTest.c_str(), parameter.c_str()));
        ASSERT_EQ(SEC_OK, sec_loadplugin(named.c_str(), parameter.c_str(), &name));
    }
    void TearDown() override {
        if (ctx) {
            EXPECT_EQ(SEC_OK, sec_ctx_freeclient(&ctx));
        }
        if (name) {
            EXPECT_EQ(SEC_OK, sec_unloadplugin(&name));
        }
        // The status is not checked because some tests never load a default.
        sec_unloaddefault();
        EXPECT_FALSE(libraryLoaded(kTest));
        EXPECT_FALSE(libraryLoaded(named));
    }

    ScratchDir dir;
    // dir is declared first, so it already exists when this initialiser calls dir.file().
    std::string named = dir.file("sec_named.so");

    char *name = nullptr;
    secCtx *ctx = nullptr;
    // Six chars hold "alice" and its terminator; dupCallback copies it for the principal lookup.
    char principal[6] = "alice";
    // The list ends with an entry of type 0.
    secCallback callbacks[2] = {{SEC_CB_PRINCIPAL, dupCallback, principal}, {0, nullptr, nullptr}};
};

// Before load(), default and admin contexts fail with SEC_NO_DEFAULT and named contexts with
// SEC_NO_SUCH_PLUGIN.
TEST_F(SecContextTest, CreationStatuses) {
    EXPECT_EQ(SEC_NO_DEFAULT, sec_ctx_newclient_default(&ctx, callbacks));
    EXPECT_EQ(SEC_NO_DEFAULT, sec_ctx_newserver_default(&ctx, callbacks));
    EXPECT_EQ(SEC_NO_DEFAULT, sec_ctx_newadmin(&ctx, callbacks));
    EXPECT_EQ(SEC_NO_SUCH_PLUGIN, sec_ctx_newclient(&ctx, callbacks, kTestName));
    load();
    struct Case {
        const char *what;
        std::function<int()> call;
        int status;
    };
    // Argument errors and unknown names fail before anything is created; admin contexts need the
    // usercheck option, which load() did not pass here.
    const Case cases[] = {
        {"client without out", [&] { return sec_ctx_newclient(nullptr, callbacks, name); },
         SEC_BAD_ARGUMENT},
        {"client without name", [&] { return sec_ctx_newclient(&ctx, callbacks, nullptr); },
         SEC_NO_NAME},
        {"client unknown", [&] { return sec_ctx_newclient(&ctx, callbacks, "sec_x.so"); },
         SEC_NO_SUCH_PLUGIN},
        {"server without out", [&] { return sec_ctx_newserver(nullptr, callbacks, name); },
         SEC_BAD_ARGUMENT},
        {"server without name", [&] { return sec_ctx_newserver(&ctx, callbacks, nullptr); },
         SEC_NO_NAME},
        {"server unknown", [&] { return sec_ctx_newserver(&ctx, callbacks, "sec_x.so"); },
         SEC_NO_SUCH_PLUGIN},
        {"default without out", [&] { return sec_ctx_newclient_default(nullptr, callbacks); },
         SEC_BAD_ARGUMENT},
        {"admin without user check", [&] { return sec_ctx_newadmin(&ctx, callbacks); },
         SEC_NOT_OFFERED},
        {"named admin without user check",
         [&] { return sec_ctx_newadmin_named(&ctx, callbacks, name); }, SEC_NOT_OFFERED},
        {"named admin unknown", [&] { return sec_ctx_newadmin_named(&ctx, callbacks, "sec_x.so"); },
         SEC_NO_SUCH_PLUGIN},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.status, c.call()) << c.what;
        // No failing call may leave a context in ctx.
        EXPECT_EQ(nullptr, ctx) << c.what;
    }
    ASSERT_EQ(SEC_OK, sec_ctx_newserver(&ctx, callbacks, name));
    EXPECT_EQ(SEC_OK, sec_ctx_freeserver(&ctx));
    EXPECT_EQ(nullptr, ctx);
}

// A plug-in whose context initialise fails yields SEC_NO_MEMORY for both client and server, and no
// context is kept.
TEST_F(SecContextTest, FailedInitDiscardsTheContext) {
    load("initfail=7");
    EXPECT_EQ(SEC_NO_MEMORY, sec_ctx_newclient_default(&ctx, callbacks));
    EXPECT_EQ(SEC_NO_MEMORY, sec_ctx_newserver(&ctx, callbacks, name));
    EXPECT_EQ(nullptr, ctx);
}

TEST_F(SecContextTest, ContextKeepsItsOwnCopyOfTheCallbacks) {
    load();
    secCallback list[3] = {{SEC_CB_PEER, dupCallback, principal},
                           {SEC_CB_PRINCIPAL, dupCallback, principal},
                           {0, nullptr, nullptr}};
    ASSERT_EQ(SEC_OK, sec_ctx_newclient(&ctx, list, name));
    // The context was made before this change, so the later "alice" token proves that it copied
    // the list.
    list[1] = {0, nullptr, nullptr};  // the caller's list changes afterwards
    char *token = nullptr;
    int length = 0;
    // The first client step returns the callback answer "alice" as its token, with a length and no
    // terminator counted.
    ASSERT_EQ(SEC_AUTH_CONTINUE, sec_ctx_clientfirst(ctx, &token, &length));
    EXPECT_EQ("alice", std::string(token, length));
    sec_freebuffer(&token);
    EXPECT_EQ(nullptr, token);
    // The token may be missing in a step.
    char *out = nullptr;
    // A step with a null token and zero length is accepted, and the exchange completes.
    EXPECT_EQ(SEC_AUTH_COMPLETE, sec_ctx_clientstep(ctx, nullptr, 0, &out, &length));
    char *user = nullptr;
    EXPECT_EQ(SEC_OK, sec_ctx_getuser(ctx, &user));
    // After the exchange the test plug-in reports the user "tester".
    EXPECT_STREQ("tester", user);
    EXPECT_EQ(SEC_OK, sec_ctx_freeclient(&ctx));

    // Without a list the context gets an empty one.
    ASSERT_EQ(SEC_OK, sec_ctx_newclient_default(&ctx, nullptr));
    // The empty list answers no lookup, so the first step fails with SEC_NO_SUCH_USER.
    EXPECT_EQ(SEC_NO_SUCH_USER, sec_ctx_clientfirst(ctx, &token, &length));
}

// Argument checks come first for every call; after that, each optional slot the plug-in leaves
// empty gives SEC_NOT_OFFERED.
TEST_F(SecContextTest, MissingArgumentsAndMissingOptionalSlots) {
    load();
    ASSERT_EQ(SEC_OK, sec_ctx_newclient(&ctx, callbacks, name));
    char data[] = "message";
    char *out = nullptr;
    int length = 0, code = 0;
    // p stands in for every untyped argument; none of the cases below reads through it.
    void *p = data;
    // A place holding a null context is refused just like a null place.
    secCtx *none = nullptr;
    struct Case {
        const char *what;
        std::function<int()> call;
        int status;
    };
    const Case cases[] = {
        {"clientfirst no ctx", [&] { return sec_ctx_clientfirst(nullptr, &out, &length); },
         SEC_BAD_ARGUMENT},
        {"clientfirst no token", [&] { return sec_ctx_clientfirst(ctx, nullptr, &length); },
         SEC_BAD_ARGUMENT},
        {"clientstep no out", [&] { return sec_ctx_clientstep(ctx, data, 7, nullptr, &length); },
         SEC_BAD_ARGUMENT},
        {"serveraccept no length",
         [&] { return sec_ctx_serveraccept(ctx, data, 7, &out, nullptr); }, SEC_BAD_ARGUMENT},
        {"serverstep no ctx", [&] { return sec_ctx_serverstep(nullptr, data, 7, &out, &length); },
         SEC_BAD_ARGUMENT},
        {"wrap zero length", [&] { return sec_ctx_wrap(ctx, data, 0, &out, &length); },
         SEC_BAD_ARGUMENT},
        {"unwrap no data", [&] { return sec_ctx_unwrap(ctx, nullptr, 7, &out, &length); },
         SEC_BAD_ARGUMENT},
        {"canwrap no ctx", [&] { return sec_ctx_canwrap(nullptr); }, SEC_BAD_ARGUMENT},
        {"call no first argument", [&] { return sec_ctx_call(ctx, nullptr, p, p, p, p); },
         SEC_BAD_ARGUMENT},
        {"getuser no out", [&] { return sec_ctx_getuser(ctx, nullptr); }, SEC_BAD_ARGUMENT},
        {"op14 missing argument", [&] { return sec_ctx_op14(ctx, p, p, p, nullptr); },
         SEC_BAD_ARGUMENT},
        {"exportcred no length", [&] { return sec_ctx_exportcred(ctx, &out, nullptr); },
         SEC_BAD_ARGUMENT},
        {"importcred no data", [&] { return sec_ctx_importcred(ctx, nullptr, 3); },
         SEC_BAD_ARGUMENT},
        {"geterror no out", [&] { return sec_ctx_geterror(ctx, nullptr); }, SEC_BAD_ARGUMENT},
        {"checkuser no user", [&] { return sec_ctx_checkuser(ctx, nullptr); }, SEC_BAD_ARGUMENT},
        {"userlist no ctx", [&] { return sec_ctx_userlist(nullptr, p, p, p, p); },
         SEC_BAD_ARGUMENT},
        {"freeclient no place", [&] { return sec_ctx_freeclient(nullptr); }, SEC_BAD_ARGUMENT},
        {"freeserver empty place", [&] { return sec_ctx_freeserver(&none); }, SEC_BAD_ARGUMENT},
        {"getplugindata no ctx", [&] { return sec_ctx_getplugindata(nullptr, &p); },
         SEC_BAD_ARGUMENT},
        {"getcallbacks no out", [&] { return sec_ctx_getcallbacks(ctx, nullptr); },
         SEC_BAD_ARGUMENT},
        {"setplugindata no ctx", [&] { return sec_ctx_setplugindata(nullptr, p); },
         SEC_BAD_ARGUMENT},
        // The test plug-in fills no optional slot.
        {"wrap", [&] { return sec_ctx_wrap(ctx, data, 7, &out, &length); }, SEC_NOT_OFFERED},
        {"unwrap", [&] { return sec_ctx_unwrap(ctx, data, 7, &out, &length); }, SEC_NOT_OFFERED},
        {"canwrap", [&] { return sec_ctx_canwrap(ctx); }, 1},
        {"op14", [&] { return sec_ctx_op14(ctx, p, p, p, p); }, SEC_NOT_OFFERED},
        {"op15", [&] { return sec_ctx_op15(ctx, p, p, p, p); }, SEC_NOT_OFFERED},
        {"exportcred", [&] { return sec_ctx_exportcred(ctx, &out, &length); }, SEC_NOT_OFFERED},
        {"importcred", [&] { return sec_ctx_importcred(ctx, data, 7); }, SEC_NOT_OFFERED},
        {"op18", [&] { return sec_ctx_op18(ctx, p, p, p, p, p); }, SEC_NOT_OFFERED},
        {"op19", [&] { return sec_ctx_op19(ctx, p, p, p, p, p); }, SEC_NOT_OFFERED},
        {"op20", [&] { return sec_ctx_op20(ctx, p, p, p, p, p); }, SEC_NOT_OFFERED},
        {"op21", [&] { return sec_ctx_op21(ctx, p, p, p, p, p); }, SEC_NOT_OFFERED},
        {"geterror", [&] { return sec_ctx_geterror(ctx, &code); }, SEC_NOT_OFFERED},
        {"userlist", [&] { return sec_ctx_userlist(ctx, nullptr, nullptr, p, p); },
         SEC_NOT_OFFERED},
        {"checkuser", [&] { return sec_ctx_checkuser(ctx, "known"); }, SEC_NOT_OFFERED},
        // The one mandatory slot that takes arguments through untouched.
        {"call", [&] { return sec_ctx_call(ctx, p, nullptr, nullptr, nullptr, nullptr); }, SEC_OK},
    };
    // No case, failing or not, may write an output buffer.
    for (const Case &c : cases) {
        EXPECT_EQ(c.status, c.call()) << c.what;
        EXPECT_EQ(nullptr, out) << c.what;
    }
}

// With the usercheck option, admin contexts can be made with or without a callback list, and
// checkuser tells known users from unknown ones.
TEST_F(SecContextTest, AdministrationContextNeedsTheUserCheck) {
    load("usercheck");
    ASSERT_EQ(SEC_OK, sec_ctx_newadmin(&ctx, nullptr));
    EXPECT_EQ(SEC_OK, sec_ctx_checkuser(ctx, "known"));
    EXPECT_EQ(SEC_NO_SUCH_USER, sec_ctx_checkuser(ctx, "stranger"));
    // An admin context is freed with sec_ctx_freeclient.
    EXPECT_EQ(SEC_OK, sec_ctx_freeclient(&ctx));
    // This context is left for TearDown to free.
    ASSERT_EQ(SEC_OK, sec_ctx_newadmin_named(&ctx, callbacks, name));
}

// The first entry of the wanted type answers, later entries of that type are ignored, and the
// search stops at SEC_CB_END.
TEST(SecCallback, AnswersFromTheFirstEntryOfItsType) {
    char alice[] = "alice", bob[] = "bob";
    secCallback list[] = {{SEC_CB_PEER, refuseCallback, nullptr},
                          {SEC_CB_PRINCIPAL, dupCallback, alice},
                          {SEC_CB_PRINCIPAL, dupCallback, bob},
                          {SEC_CB_END, nullptr, nullptr},
                          {SEC_CB_PASSWORD, dupCallback, bob}};
    char *text = nullptr;
    int length = 0;
    EXPECT_EQ(SEC_OK, sec_callcallback(list, SEC_CB_PRINCIPAL, &text, &length));
    EXPECT_STREQ("alice", text);
    // Five is strlen("alice"), as set by dupCallback.
    EXPECT_EQ(5, length);
    sec_freebuffer(&text);

    // Each case must fail with SEC_NO_NAME: no list, no output place, a refusing function, a type
    // found only after the end entry, or a type not in the list.
    struct Case {
        secCallback *list;
        int type;
        char **text;
    } cases[] = {
        {nullptr, SEC_CB_PRINCIPAL, &text}, {list, SEC_CB_PRINCIPAL, nullptr},
        {list, SEC_CB_PEER, &text},      // its function refuses
        {list, SEC_CB_PASSWORD, &text},  // only after the end entry
        {list, SEC_CB_LIFETIME, &text},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SEC_NO_NAME, sec_callcallback(c.list, c.type, c.text, &length)) << c.type;
        // A failed lookup never writes text, which stays null after the free above.
        EXPECT_EQ(nullptr, text);
    }
}
