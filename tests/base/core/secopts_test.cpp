/*
 * Tests getOptionValue_, which reads KEY=value pairs from an option of the form NAME[...] and
 * checks the names against a descriptor such as SSLMeta. Also tests the SSLMeta descriptor itself,
 * and parseServerAuth_, which turns a server-auth value (none, host, or braced pairs) into a type
 * and a chosen value. Each result is checked against a table, with output buffers and records
 * prefilled so that an untouched output is caught.
 */
#include "base/core/secopts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int kNoKey = -2;  // validate only: no key and no buffer

TEST(GetOptionValue, KeysValuesAndRefusals) {
    struct Case {
        const char *option;
        bool useMeta;
        const char *key;
        int size;
        int result;
        const char *value;  // checked when result is 0 and a key is asked
    } cases[] = {
        {"SSL[CIPHER=x,FILETYPE=ASN1]", true, "FILETYPE", 1024, 0, "ASN1"},
        {"SSL[CIPHER=x,FILETYPE=ASN1]", true, "CIPHER", 1024, 0, "x"},
        {"SSL[CIPHER=x,FILETYPE=ASN1]", true, "CAFILE", 1024, 0, ""},
        {"SSL[CIPHER=x,FILETYPE=ASN1]", true, nullptr, kNoKey, 0, nullptr},
        {"ssl[CIPHER=x]", true, "CIPHER", 1024, 0, "x"},
        {"SSL[CIPHER=]", true, "CIPHER", 1024, 0, ""},
        {"SSL[CAFILE=/a b/c]trailing", true, "CAFILE", 1024, 0, "/a b/c"},
        {"TLS[CIPHER=x]", true, "CIPHER", 1024, -1, nullptr},
        {"SSL(CIPHER=x)", true, "CIPHER", 1024, -1, nullptr},
        {"SSL", true, nullptr, kNoKey, -1, nullptr},
        {"SSL[]", true, nullptr, kNoKey, -1, nullptr},
        {"SSL[CIPHER=x", true, nullptr, kNoKey, -1, nullptr},
        {"SSL[CIPHER=x", true, "CIPHER", 1024, -1, nullptr},
        {"SSL[=x]", true, nullptr, kNoKey, -1, nullptr},
        {"SSL[CIPHER]", true, "CIPHER", 1024, -1, nullptr},
        // A name outside the descriptor's keys.
        {"SSL[BOGUS=1,CIPHER=x]", true, "CIPHER", 1024, -1, nullptr},
        {"SSL[CIPHER=x,BOGUS=1]", true, "CIPHER", 1024, 0, "x"},
        {"SSL[CIPHER=x,BOGUS=1]", true, nullptr, kNoKey, -1, nullptr},
        {"SSL[cipher=x]", true, nullptr, kNoKey, -1, nullptr},
        // Names match whole, not by their first letters.
        {"SSL[CA=x]", true, nullptr, kNoKey, -1, nullptr},
        {"SSL[CA=x]", false, "CAFILE", 1024, 0, ""},
        // Without a descriptor any name and any opening text pass.
        {"anything[BOGUS=1,CIPHER=x]", false, "CIPHER", 1024, 0, "x"},
        // Buffer limits.
        {"SSL[CIPHER=abc]", true, "CIPHER", 4, 0, "abc"},
        {"SSL[CIPHER=abcd]", true, "CIPHER", 4, -1, nullptr},
        {"SSL[CIPHER=x]", true, "CIPHER", 0, -1, nullptr},
        {"SSL[CIPHER=x]", true, "CIPHER", -1, -1, nullptr},
    };
    // The option name matches without regard to case, but keys must match exactly. A key that is
    // absent gives 0 with an empty value. A value runs to ',' or ']' and may hold blanks, and text
    // after ']' is ignored. An unknown key before the requested one fails but one after it does
    // not. With no key requested, every pair is checked, so any unknown key fails.
    for (const auto &c : cases) {
        // Prefilled so that an empty expected value proves the function cleared the buffer.
        char buffer[1024] = "junk";
        // Validate-only cases pass a null buffer and size 0. In the limit cases, size 4 holds
        // "abc" and its terminator, while "abcd", size 0 or a negative size fails.
        char *value = c.size == kNoKey ? nullptr : buffer;
        int size = c.size == kNoKey ? 0 : c.size;
        EXPECT_EQ(c.result,
                  getOptionValue_(c.option, c.useMeta ? &SSLMeta : nullptr, c.key, value, size))
            << c.option << " " << (c.key ? c.key : "-");
        if (c.result == 0 && c.key) {
            EXPECT_STREQ(c.value, buffer) << c.option << " " << c.key;
        }
    }
}

TEST(GetOptionValue, NullStringAndMissingBuffer) {
    char buffer[8] = "junk";
    // A null option counts as present with every key empty, giving 0 and an emptied buffer.
    EXPECT_EQ(0, getOptionValue_(nullptr, &SSLMeta, "CIPHER", buffer, sizeof buffer));
    EXPECT_STREQ("", buffer);
    EXPECT_EQ(0, getOptionValue_(nullptr, &SSLMeta, nullptr, nullptr, 0));
    // Asking for a key with no buffer fails even when the option is well formed.
    EXPECT_EQ(-1, getOptionValue_("SSL[CIPHER=x]", &SSLMeta, "CIPHER", nullptr, 8));
}

TEST(SslMeta, NameAndKeysInOrder) {
    EXPECT_STREQ("SSL", SSLMeta.name);
    const char *keys[] = {"CERTIFICATE", "PRIVATE_KEY", "SERVER_AUTH", "CAFILE",
                          "CAPATH",      "FILETYPE",    "CIPHER"};
    int n = 0;
    // The key list ends at a null entry, and the loop counts up to it.
    for (; SSLMeta.keys[n]; n++) ASSERT_STREQ(keys[n], SSLMeta.keys[n]);
    EXPECT_EQ(7, n);
}

TEST(ParseServerAuth, WithRecord) {
    const std::string tooLongDefault = "{" + std::string(1023, 'd') + "}";
    // A named value of 1023 characters is accepted, and one of 1024 fails.
    const std::string longestValue = "web{" + std::string(1023, 'v') + "}";
    const std::string tooLongValue = "web{" + std::string(1024, 'v') + "}";
    struct Case {
        std::string value;
        const char *name;
        int result;
        int type;
        std::string chosen;
    } cases[] = {
        {"none", "web", 0, SERVER_AUTH_NONE, ""},
        {"NONE", nullptr, 0, SERVER_AUTH_NONE, ""},
        {"Host", "web", 0, SERVER_AUTH_HOST, ""},
        {"{def}web{cn1}db{cn2}", "web", 0, SERVER_AUTH_NAME, "cn1"},
        {"{def}web{cn1}db{cn2}", "db", 0, SERVER_AUTH_NAME, "cn2"},
        {"{def}web{cn1}db{cn2}", "mail", 0, SERVER_AUTH_NAME, "def"},
        {"{def}web{cn1}db{cn2}", nullptr, 0, SERVER_AUTH_NAME, "def"},
        {"web{cn1}db{cn2}", "mail", -1, 0, ""},
        {"{}web{cn1}", "mail", -1, 0, ""},
        {"web{}", "web", -1, 0, ""},
        {"web{cn1", "web", -1, 0, ""},
        {"{cn1}{x}", "web", -1, 0, ""},  // a pair without a name
        {"{def", "web", -1, 0, ""},
        // Pair names match whole: "we" is not a name for "web", nor "web" for "webserver".
        {"{def}we{cn1}", "web", 0, SERVER_AUTH_NAME, "def"},
        {"{def}web{cn1}", "webserver", 0, SERVER_AUTH_NAME, "def"},
        {tooLongDefault, "web", -1, 0, ""},
        {longestValue, "web", 0, SERVER_AUTH_NAME, std::string(1023, 'v')},
        {tooLongValue, "web", -1, 0, ""},
    };
    // Worked example: for "{def}web{cn1}db{cn2}", "db" picks cn2, and an unlisted or null name
    // picks "def". With no default, an unlisted name fails, and an empty chosen value fails too.
    for (const auto &c : cases) {
        // Type -1 and value "junk" start each case, so a success that leaves the record unset is
        // caught.
        serverAuthSpec spec{-1, "junk"};
        EXPECT_EQ(c.result, parseServerAuth_(c.value.c_str(), c.name, &spec))
            << c.value.substr(0, 40) << " " << (c.name ? c.name : "-");
        if (c.result == 0) {
            EXPECT_EQ(c.type, spec.type) << c.value.substr(0, 40);
            EXPECT_EQ(c.chosen, spec.value) << c.value.substr(0, 40);
        }
    }
    serverAuthSpec spec{};
    // A null value fails even with a name and a record.
    EXPECT_EQ(-1, parseServerAuth_(nullptr, "web", &spec));
}

TEST(ParseServerAuth, SyntaxOnlyWithoutRecord) {
    struct Case {
        const char *value;
        int result;
    } cases[] = {
        {"{def}", 0}, {"web{cn1}db{cn2}", 0}, {"{def}web{cn1}", 0}, {"HOST", 0},
        {"", 0},      {"web{cn1}tail", -1},   {"web{cn1", -1},      {"{def}tail", -1},
        {"{def", -1}, {"web{cn1}{x}", -1},    {"plain", -1},
    };
    // With neither a name nor a record, only syntax is checked: empty text passes, text after the
    // last pair or after a lone default fails, and a word that is not a known type fails.
    for (const auto &c : cases)
        EXPECT_EQ(c.result, parseServerAuth_(c.value, nullptr, nullptr)) << c.value;
    EXPECT_EQ(-1, parseServerAuth_(nullptr, nullptr, nullptr));
}

}  // namespace
