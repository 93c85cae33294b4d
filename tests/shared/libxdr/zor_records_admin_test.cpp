/*
 * Exercises the XDR coders, length estimators and release functions for the admin records in five
 * groups. Hand-written wire forms pin the field order. Round trips check that each estimate covers
 * the encoding, that decode then re-encode gives the same bytes, and that every truncated body
 * fails without leaking. Counts too large for the remaining bytes must be refused before
 * allocating. List coders and null records must fail cleanly, and a message decoder is fed every
 * truncation and single-byte change. Sample records are built on the heap with the helpers below,
 * so each release function frees what the sample holds.
 */
#include "shared/libxdr/zor_records_admin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>

#include "shared/rt/hash.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_release.h"
#include "tests/support/records_decode_admin.h"
#include "tests/support/xdr_support.h"

// A decoder that allocated for a count before checking it against the bytes
// left would ask for gigabytes below; under the address sanitizer that stops
// the test instead of passing quietly.
extern "C" const char *__asan_default_options() {
    // The cap is far above anything these records need, so only an allocation sized from an
    // unchecked count can reach it.
    return "max_allocation_size_mb=256";
}

namespace {

// The copy is on the heap so that a record's release function can free it. A string made here
// belongs to the record it is stored in.
char *s(const char *text) {
    return strdup(text);
}

// calloc zeroes the extra slot at the end, so the array ends in a null pointer as well as having a
// count. Each string is a separate heap copy.
char **strs(std::initializer_list<const char *> texts) {
    auto **array = static_cast<char **>(calloc(texts.size() + 1, sizeof(char *)));
    size_t i = 0;
    for (const char *t : texts) array[i++] = s(t);
    return array;
}

template <class E>
E *array(std::initializer_list<E> elements) {
    // Elements are copied shallowly, so pointers inside them now belong to the returned array and
    // must be released only through it.
    auto *out = static_cast<E *>(calloc(elements.size(), sizeof(E)));
    size_t i = 0;
    for (const E &e : elements) out[i++] = e;
    return out;
}

// Encodes `sample`, checks the estimate covers it, decodes it back and
// re-encodes it to the same bytes, releases the decoded copy with `release`,
// then checks that every proper prefix of the body fails to decode. A failed
// decode must leave nothing behind: nothing frees it here, so the leak
// checker sees whatever it lost.
template <class T>
void checkRoundTrip(zor_coder_t<T> coder, T *sample, int estimate,
                    const std::function<void(T *)> &release) {
    Bytes body = encodeBody(coder, sample);
    ASSERT_FALSE(body.empty());
    // The estimate must never be below the encoded body length.
    EXPECT_GE(estimate, static_cast<int>(body.size()));
    EXPECT_FALSE(encodeMessage(coder, sample, 1, estimate).empty())
        << "a buffer sized by the estimate holds the message";

    // Value-initialized so unread fields stay zero or null, and so a pointer-typed T starts as
    // null for the decoder to allocate into.
    T decoded{};
    unsigned consumed = 0;
    ASSERT_TRUE(decodeBody(coder, body, &decoded, 5, &consumed));
    // The decoder must read exactly the whole body.
    EXPECT_EQ(body.size(), consumed);
    // Re-encoding the decoded copy must give the same bytes, showing that every field sent is read
    // back.
    EXPECT_EQ(toHex(body), toHex(encodeBody(coder, &decoded)));
    release(&decoded);

    // Each shorter prefix must fail, the empty one included.
    for (size_t n = 0; n < body.size(); n++) {
        T partial{};
        Bytes prefix(body.begin(), body.begin() + static_cast<long>(n));
        EXPECT_FALSE(decodeBody(coder, prefix, &partial)) << "prefix of " << n << " bytes";
        // Pointer records must come back null from a failed decode, since a partial allocation
        // left there would leak.
        if constexpr (std::is_pointer_v<T>) {
            EXPECT_EQ(nullptr, partial);
        }
    }
}

template <class T>
std::function<void(T *)> freePass(zor_coder_t<T> coder) {
    // The header argument is null. This lets records without a dedicated free function be released
    // through checkRoundTrip.
    return [coder](T *record) { xdr_freeRecord(coder, record, nullptr); };
}

zor_user_t sampleUser(const char *name) {
    // All five fields are heap strings, including the empty one, so zor_free_user can free each.
    return {s(name), s("pw"), s("555"), s("u@x.org"), s("")};
}

zor_permission_t samplePermission(int code, const char *a, const char *b, const char *c) {
    return {code, s(a), s(b), s(c)};
}

zor_hostgroupconf_t sampleGroup(int flags) {
    zor_hostgroupconf_t conf{};
    conf.name = s("rg1");
    conf.description = s("first group");
    conf.value = 9;
    conf.flags = flags;
    conf.resreq = s("select(mem>1)");
    conf.count = 2;
    conf.members = array<zor_host_t>({{s("hostA"), 4}, {s("hostBB"), 0}});
    // The slot formula is set only with the formula flag, because only then is it sent.
    if (flags & ZOR_HOSTGROUP_FORMULA) conf.slotFormula = s("ncpus*2");
    return conf;
}

}  // namespace

// Wire forms written out by hand.

TEST(AdminWire, PermissionSendsTheSecondStringFirst) {
    // The second string goes out first, then the first, then the third. Each string is a length
    // word followed by its bytes padded to four, so "b" is 00000001 62000000.
    zor_permission_t perm{7, const_cast<char *>("a"), const_cast<char *>("b"),
                          const_cast<char *>("c")};
    const Bytes wire = hexBytes(
        "00000007 | 00000001 62000000 | 00000001 61000000 |"
        "00000001 63000000");
    EXPECT_EQ(toHex(wire), toHex(encodeBody(xdr_zor_permission, &perm)));

    zor_permission_t back{};
    ASSERT_TRUE(decodeBody(xdr_zor_permission, wire, &back));
    EXPECT_EQ(7, back.code);
    EXPECT_STREQ("a", back.s1);
    EXPECT_STREQ("b", back.s2);
    EXPECT_STREQ("c", back.s3);
    // Release nulls the strings and also zeroes the code.
    zor_free_permission(&back);
    EXPECT_EQ(0, back.code);
    EXPECT_EQ(nullptr, back.s2);
}

TEST(AdminWire, ResourceGroupTailOnlyWithTheFormulaFlag) {
    zor_host_t member{const_cast<char *>("h1"), 2};
    zor_hostgroupconf_t conf{};
    conf.name = const_cast<char *>("g");
    conf.value = 3;
    conf.count = 1;
    conf.members = &member;
    // The formula is set here to show the coder ignores it without the flag.
    conf.slotFormula = const_cast<char *>("x");  // not sent without the flag

    const std::string head = "00000001 67000000 | 00000000 | 00000003 |";
    const std::string members = "00000000 | 00000001 | 00000010 00000002 68310000 00000002";
    // The two expected forms differ only in the flags word after the head and in the formula
    // appended after the members.
    const Bytes plain = hexBytes(head + "00000000 |" + members);
    EXPECT_EQ(toHex(plain), toHex(encodeBody(xdr_zor_hostgroupconf, &conf)));

    conf.flags = ZOR_HOSTGROUP_FORMULA;
    // With the flag, the flags word reads 2 and the formula "x" follows the members.
    const Bytes withTail = hexBytes(head + "00000002 |" + members + "| 00000001 78000000");
    EXPECT_EQ(toHex(withTail), toHex(encodeBody(xdr_zor_hostgroupconf, &conf)));

    // Without the flag a reader stops after the members, whatever follows.
    Bytes trailing = plain;
    // A valid one-character string is appended after the plain body.
    trailing.insert(trailing.end(), {0, 0, 0, 1, 'z', 0, 0, 0});
    zor_hostgroupconf_t back{};
    unsigned consumed = 0;
    // Decoding must stop after the members, consume only the plain bytes and leave slotFormula
    // null.
    ASSERT_TRUE(decodeBody(xdr_zor_hostgroupconf, trailing, &back, 5, &consumed));
    EXPECT_EQ(plain.size(), consumed);
    EXPECT_EQ(nullptr, back.slotFormula);
    ASSERT_EQ(1, back.count);
    EXPECT_STREQ("h1", back.members[0].host);
    EXPECT_EQ(2, back.members[0].slots);
    xdr_freeRecord(xdr_zor_hostgroupconf, &back, nullptr);

    // With the tail present, the whole body is consumed and the formula is read.
    ASSERT_TRUE(decodeBody(xdr_zor_hostgroupconf, withTail, &back, 5, &consumed));
    EXPECT_EQ(withTail.size(), consumed);
    EXPECT_STREQ("x", back.slotFormula);
    xdr_freeRecord(xdr_zor_hostgroupconf, &back, nullptr);
}

TEST(AdminWire, ExtendedConsumerIsThePlainFormPlusFourInts) {
    char *admins[] = {const_cast<char *>("a")};
    char *groups[] = {const_cast<char *>("g")};
    int ext[4] = {1, 2, 3, 4};
    zor_consumer_prop_t prop{};
    prop.name = const_cast<char *>("c");
    prop.adminCount = 1;
    prop.admins = admins;
    prop.groupCount = 1;
    prop.groups = groups;
    prop.value1 = 5;
    prop.value2 = -1;
    prop.ext = ext;

    // The extended form is exactly these bytes followed by the four ext ints. -1 travels as
    // ffffffff.
    const std::string plainHex =
        "00000001 63000000 | 00000001 00000001 61000000 | 00000000 |"
        "00000001 00000001 67000000 | 00000000 | 00000005 | ffffffff";
    EXPECT_EQ(toHex(hexBytes(plainHex)), toHex(encodeBody(xdr_zor_consumer_prop, &prop)));
    const Bytes extWire = hexBytes(plainHex + "| 00000001 00000002 00000003 00000004");
    EXPECT_EQ(toHex(extWire), toHex(encodeBody(xdr_zor_consumer_prop_ext, &prop)));

    zor_consumer_prop_t back{};
    ASSERT_TRUE(decodeBody(xdr_zor_consumer_prop_ext, extWire, &back));
    ASSERT_NE(nullptr, back.ext);
    EXPECT_EQ(4, back.ext[3]);
    EXPECT_EQ(-1, back.value2);
    EXPECT_STREQ("g", back.groups[0]);
    // The extended release also frees ext and zeroes the counts.
    zor_free_consumer_prop_ext(&back);
    EXPECT_EQ(nullptr, back.ext);
    EXPECT_EQ(0, back.groupCount);

    // A record without the extension sends four zeros.
    prop.ext = nullptr;
    EXPECT_EQ(toHex(hexBytes(plainHex + "| 00000000 00000000 00000000 00000000")),
              toHex(encodeBody(xdr_zor_consumer_prop_ext, &prop)));
}

TEST(AdminWire, DebugRequestCarriesHostThenLogLocation) {
    const Bytes wire = hexBytes(
        "00000002 | 00000001 | 00000003 | 00000004 4c435f58 |"       // type, level, timing, "LC_X"
        "00000002 68310000 | 00000004 2f746d70 |"                    // "h1", "/tmp"
        "00000001 | 00000014 00000003 6a6f6200 00000001 61000000");  // {"job", "a"}
    // The header is used only by the final release call.
    zor_msghdr header;
    zor_initheader(&header);
    zor_debugreq_t *req = nullptr;
    // The request is held by pointer: the decoder allocates it and stores it in req.
    ASSERT_TRUE(decodeBody(xdr_zor_debugreq, wire, &req));
    ASSERT_NE(nullptr, req);
    EXPECT_EQ(ZOR_DEBUG_RXM_ON, req->type);
    EXPECT_EQ(1, req->level);
    EXPECT_EQ(3, req->timingLevel);
    EXPECT_STREQ("LC_X", req->logClass);
    EXPECT_STREQ("h1", req->host);
    EXPECT_STREQ("/tmp", req->logLocation);
    ASSERT_EQ(1, req->count);
    EXPECT_STREQ("job", req->pairs[0].kind);
    EXPECT_STREQ("a", req->pairs[0].name);
    // Encoding also takes the address of the pointer and gives the same bytes back.
    EXPECT_EQ(toHex(wire), toHex(encodeBody(xdr_zor_debugreq, &req)));
    EXPECT_GE(xdrlen_zor_debugreq(req), static_cast<int>(wire.size()));

    // Clearing empties the request but keeps it allocated. The release below frees it and nulls
    // the caller's pointer.
    zor_clear_debugreq(req);
    EXPECT_EQ(ZOR_DEBUG_ZORKD_OFF, req->type) << "a cleared request switches debugging off";
    EXPECT_EQ(0, req->level);
    EXPECT_EQ(0, req->timingLevel);
    EXPECT_EQ(nullptr, req->host);
    EXPECT_EQ(0, req->count);
    xdr_freeRecord(xdr_zor_debugreq, &req, &header);
    EXPECT_EQ(nullptr, req);
}

TEST(AdminWire, PolicyParametersTravelAsInterleavedPairs) {
    char *names[] = {const_cast<char *>("a"), const_cast<char *>("b")};
    char *values[] = {const_cast<char *>("1"), const_cast<char *>("22")};
    // Names and values are parallel arrays, but on the wire they alternate name, value after a
    // single count.
    zor_policy_params_t params{2, names, values};
    const Bytes wire = hexBytes(
        "00000002 | 00000001 61000000 | 00000001 31000000 |"
        "00000001 62000000 | 00000002 32320000");
    EXPECT_EQ(toHex(wire), toHex(encodeBody(xdr_zor_policy_params, &params)));

    zor_policy_params_t back{};
    ASSERT_TRUE(decodeBody(xdr_zor_policy_params, wire, &back));
    ASSERT_EQ(2, back.count);
    EXPECT_STREQ("b", back.names[1]);
    EXPECT_STREQ("22", back.values[1]);
    xdr_freeRecord(xdr_zor_policy_params, &back, nullptr);
    // Release zeroes the count and nulls the arrays.
    EXPECT_EQ(0, back.count);
    EXPECT_EQ(nullptr, back.names);
}

// Each row compares one small record's encoding with the words expected in field order. An empty
// string is a single zero length word.
TEST(AdminWire, SmallRecordsInFieldOrder) {
    struct Case {
        const char *what;
        Bytes encoded;
        const char *hex;
    };
    zor_role_t role{3, const_cast<char *>("/c")};
    zor_activatehostreq_t act{const_cast<char *>("h"), 1, 19, const_cast<char *>("")};
    zor_metadata_info_t entry{const_cast<char *>("a1"), const_cast<char *>("t")};
    zor_metadata_req_t mreq{77, 1, &entry};
    zor_rbacreq_t rreq{const_cast<char *>("r"), const_cast<char *>("u")};
    int tree = 2;
    const Case cases[] = {
        {"role", encodeBody(xdr_zor_role, &role), "00000003 00000002 2f630000"},
        {"activation", encodeBody(xdr_zor_activatehostreq, &act),
         "00000001 68000000 00000001 00000013 00000000"},
        {"metadata request", encodeBody(xdr_zor_metadata_req, &mreq),
         "0000004d 00000001 00000014 00000002 61310000 00000001 74000000"},
        {"rbac request", encodeBody(xdr_zor_rbacreq, &rreq), "00000001 72000000 00000001 75000000"},
        {"consumer tree request", encodeBody(xdr_zor_consumertreereq, &tree), "00000002"},
    };
    for (const Case &c : cases) EXPECT_EQ(toHex(hexBytes(c.hex)), toHex(c.encoded)) << c.what;
}

// Round trips, estimates, truncated bodies and release after decode.

TEST(AdminRoundTrip, ConsumersUsersAndRoles) {
    zor_consumer_prop_t prop{};
    prop.name = s("leaf");
    prop.adminCount = 2;
    prop.admins = strs({"adm1", "adm22"});
    prop.userCount = 1;
    prop.users = strs({"u"});
    prop.groupCount = 3;
    prop.groups = strs({"g", "gg", "ggg"});
    prop.execUser = s("exec");
    prop.value1 = 60;
    prop.value2 = 1;
    // ext holds four ints, which are the 16 bytes the extended estimate adds below.
    prop.ext = array<int>({0, 5, 300, 0});
    // The same sample goes through both coders. The plain coder neither sends nor reads ext, and
    // its decoded copy is released with the plain release.
    checkRoundTrip<zor_consumer_prop_t>(xdr_zor_consumer_prop, &prop,
                                        xdrlen_zor_consumer_prop(&prop), zor_free_consumer_prop);
    checkRoundTrip<zor_consumer_prop_t>(xdr_zor_consumer_prop_ext, &prop,
                                        xdrlen_zor_consumer_prop_ext(&prop),
                                        zor_free_consumer_prop_ext);
    // Four ints at four bytes each.
    EXPECT_EQ(xdrlen_zor_consumer_prop(&prop) + 16, xdrlen_zor_consumer_prop_ext(&prop));
    zor_free_consumer_prop_ext(&prop);

    zor_user_t user = sampleUser("alice");
    checkRoundTrip<zor_user_t>(xdr_zor_user, &user, xdrlen_zor_user(&user), zor_free_user);
    zor_free_user(&user);

    // Two users with names of different lengths, so the padding differs between entries.
    zor_userinfo_reply_t users{2, array<zor_user_t>({sampleUser("a"), sampleUser("bob")})};
    checkRoundTrip<zor_userinfo_reply_t>(
        xdr_zor_userinfo_reply, &users, xdrlen_zor_userinfo_reply(&users), zor_free_userinfo_reply);
    zor_free_userinfo_reply(&users);

    zor_role_t role{2, s("/a/b")};
    checkRoundTrip<zor_role_t>(xdr_zor_role, &role, xdrlen_zor_role(&role), zor_free_role);
    zor_free_role(&role);

    // The empty string in the middle checks that a zero-length entry decodes, re-encodes and
    // frees.
    zor_userlist_t names{3, strs({"x", "", "yyyy"})};
    checkRoundTrip<zor_userlist_t>(xdr_zor_userlist_t, &names, xdrlen_zor_userlist_t(&names),
                                   zor_free_userlist_t);
    zor_free_userlist_t(&names);

    zor_rbacreq_t req{s("role"), s("user")};
    checkRoundTrip<zor_rbacreq_t>(xdr_zor_rbacreq, &req, xdrlen_zor_rbacreq(&req),
                                  zor_free_rbacreq);
    zor_free_rbacreq(&req);
}

TEST(AdminRoundTrip, AuthorizationRolesAndPermissions) {
    zor_permission_t perm = samplePermission(1, "one", "two", "three");
    checkRoundTrip<zor_permission_t>(xdr_zor_permission, &perm, xdrlen_zor_permission(&perm),
                                     zor_free_permission);
    zor_free_permission(&perm);

    // Each role owns two permissions, one of them with an empty first string.
    auto makeRole = [](const char *name) {
        return zor_rbac_role_t{s(name), s("desc"), 2,
                               array<zor_permission_t>({samplePermission(1, "r", "c", "x"),
                                                        samplePermission(2, "", "ab", "abcd")})};
    };
    zor_rbac_role_t role = makeRole("admin");
    checkRoundTrip<zor_rbac_role_t>(xdr_zor_rbac_role, &role, xdrlen_zor_rbac_role(&role),
                                    zor_free_rbac_role);
    zor_free_rbac_role(&role);

    zor_permissioninfo_reply_t perms{
        2, array<zor_permission_t>(
               {samplePermission(4, "a", "b", "c"), samplePermission(5, "d", "e", "f")})};
    checkRoundTrip<zor_permissioninfo_reply_t>(xdr_zor_permissioninfo_reply, &perms,
                                               xdrlen_zor_permissioninfo_reply(&perms),
                                               zor_free_permissioninfo_reply);
    zor_free_permissioninfo_reply(&perms);

    zor_rbacroleinfo_reply_t roles{2, array<zor_rbac_role_t>({makeRole("r1"), makeRole("r2")})};
    checkRoundTrip<zor_rbacroleinfo_reply_t>(xdr_zor_rbacroleinfo_reply, &roles,
                                             xdrlen_zor_rbacroleinfo_reply(&roles),
                                             zor_free_rbacroleinfo_reply);
    zor_free_rbacroleinfo_reply(&roles);
}

TEST(AdminRoundTrip, ResourceGroups) {
    // One pass each for no flag, the resource requirement flag and the formula flag. Only the
    // formula pass adds the tail.
    for (int flags : {0, ZOR_HOSTGROUP_RESREQ, ZOR_HOSTGROUP_FORMULA}) {
        zor_hostgroupconf_t conf = sampleGroup(flags);
        checkRoundTrip<zor_hostgroupconf_t>(
            xdr_zor_hostgroupconf, &conf, xdrlen_zor_hostgroupconf(&conf),
            [](zor_hostgroupconf_t *c) { xdr_freeRecord(xdr_zor_hostgroupconf, c, nullptr); });
        xdr_freeRecord(xdr_zor_hostgroupconf, &conf, nullptr);
    }

    auto makeInfo = [](const char *name, int flags) {
        // The conf is on the heap because the info record holds it by pointer and is released
        // through the list release.
        auto *conf = static_cast<zor_hostgroupconf_t *>(malloc(sizeof(zor_hostgroupconf_t)));
        *conf = sampleGroup(flags);
        return zor_hostgroupinfo_t{s(name), s("hostA hostBB "), 3, 1, conf};
    };
    zor_hostgroupinfo_t info = makeInfo("rg", ZOR_HOSTGROUP_FORMULA);
    checkRoundTrip<zor_hostgroupinfo_t>(xdr_zor_hostgroupinfo, &info,
                                        xdrlen_zor_hostgroupinfo(&info),
                                        freePass(xdr_zor_hostgroupinfo));
    // Copying info into a one-element heap array hands its fields to that array, so the list
    // release frees them together with the array.
    zor_free_hostgroupinfo_list(array<zor_hostgroupinfo_t>({info}), 1);

    zor_hostgroupinfo_list_t list{
        2, array<zor_hostgroupinfo_t>({makeInfo("a", 0), makeInfo("b", ZOR_HOSTGROUP_FORMULA)})};
    // The list has no estimator of its own, so the bound is the count word plus each entry's
    // estimate and XDRLEN_SECTION.
    int estimate = XDRLEN_INT;
    for (int i = 0; i < list.count; i++)
        estimate += xdrlen_zor_hostgroupinfo(&list.infos[i]) + XDRLEN_SECTION;
    checkRoundTrip<zor_hostgroupinfo_list_t>(xdr_zor_hostgroupinfo_list, &list, estimate,
                                             [](zor_hostgroupinfo_list_t *l) {
                                                 // The list release frees the entries and their array
                                                 // but not the struct, so the lambda zeroes it.
                                                 zor_free_hostgroupinfo_list(l->infos, l->count);
                                                 *l = {};
                                             });
    zor_free_hostgroupinfo_list(list.infos, list.count);

    // A group name is estimated like a plain string.
    EXPECT_EQ(xdrlen_string("rg1"), xdrlen_zor_hostgroupname("rg1"));
}

TEST(AdminRoundTrip, DebugActivationMetadataAndPlans) {
    // Held by pointer, so checkRoundTrip runs with T as the pointer type and gets the address of
    // req.
    zor_debugreq_t *req = static_cast<zor_debugreq_t *>(calloc(1, sizeof(zor_debugreq_t)));
    req->type = ZOR_DEBUG_LDM_ON;
    req->host = s("node7");
    req->level = 2;
    req->timingLevel = 1;
    req->logClass = s("LC_COMM LC_TRACE");
    req->logLocation = s("/var/log/dbg");
    req->count = 2;
    req->pairs = array<zor_debugpair_t>({{s("container"), s("all")}, {s("alloc"), s("12")}});
    checkRoundTrip<zor_debugreq_t *>(xdr_zor_debugreq, &req, xdrlen_zor_debugreq(req),
                                     freePass(xdr_zor_debugreq));
    xdr_freeRecord(xdr_zor_debugreq, &req, nullptr);

    zor_policy_params_t params{3, strs({"p1", "p2", "p333"}), strs({"v", "", "vvvvv"})};
    // Built here from the count word and each name and value string estimate.
    int estimate = XDRLEN_INT;
    for (int i = 0; i < params.count; i++)
        estimate += xdrlen_string(params.names[i]) + xdrlen_string(params.values[i]);
    checkRoundTrip<zor_policy_params_t>(xdr_zor_policy_params, &params, estimate,
                                        freePass(xdr_zor_policy_params));
    xdr_freeRecord(xdr_zor_policy_params, &params, nullptr);

    zor_activatehostreq_t act{s("h1"), 1, 19, s("maintenance done")};
    checkRoundTrip<zor_activatehostreq_t>(
        xdr_zor_activatehostreq, &act, xdrlen_zor_activatehostreq(&act), zor_free_activatehostreq);
    zor_free_activatehostreq(&act);
    // Release zeroes scalar fields as well as nulling strings.
    EXPECT_EQ(0, act.priority);
    EXPECT_EQ(nullptr, act.message);

    zor_metadata_info_t info{s("alloc1"), s("state=running")};
    checkRoundTrip<zor_metadata_info_t>(xdr_zor_metadata_info, &info,
                                        xdrlen_zor_metadata_info(&info), zor_free_metadata_info);
    zor_free_metadata_info(&info);

    zor_metadata_req_t mreq{0, 2,
                            array<zor_metadata_info_t>({{s("a1"), s("x")}, {s("a2"), s("")}})};
    checkRoundTrip<zor_metadata_req_t>(xdr_zor_metadata_req, &mreq, xdrlen_zor_metadata_req(&mreq),
                                       zor_free_metadata_req);
    zor_free_metadata_req(&mreq);

    zor_metadata_reply_t mrep{1, array<zor_metadata_info_t>({{s("a1"), s("text")}})};
    checkRoundTrip<zor_metadata_reply_t>(xdr_zor_metadata_reply, &mrep,
                                         xdrlen_zor_metadata_reply(&mrep), zor_free_metadata_reply);
    zor_free_metadata_reply(&mrep);

    zor_setcsmtree_t plan{s("/a/b"), s("<plan/>")};
    checkRoundTrip<zor_setcsmtree_t>(xdr_zor_setcsmtree, &plan,
                                     xdrlen_string(plan.path) + xdrlen_string(plan.text),
                                     freePass(xdr_zor_setcsmtree));
    xdr_freeRecord(xdr_zor_setcsmtree, &plan, nullptr);

    char *name = s("plan1");
    // Both coders take a bare string by its address. The same heap string serves both checks and
    // is freed once after them.
    checkRoundTrip<char *>(xdr_zor_resplanreq, &name, xdrlen_zor_resplanreq(name),
                           freePass(xdr_zor_resplanreq));
    checkRoundTrip<char *>(xdr_zor_csmtree_reply, &name, xdrlen_string(name),
                           freePass(xdr_zor_csmtree_reply));
    free(name);

    int which = 3;
    // An int record holds nothing to release.
    checkRoundTrip<int>(xdr_zor_consumertreereq, &which, xdrlen_zor_consumertreereq(&which),
                        [](int *) {});
}

TEST(AdminRoundTrip, HostsPerConsumerFromTheDaemonsTable) {
    // Each consumer keeps a hash table from host name to a heap int of slots, which is what the
    // reply writer walks.
    auto addHost = [](hashtab_t *hosts, const char *name, int slots) {
        int *value = static_cast<int *>(malloc(sizeof(int)));
        *value = slots;
        hashinstall(hosts, name, value);
    };
    hashtab_t *table = hashmake(13);
    auto *x = static_cast<zor_hocinfo_t *>(calloc(1, sizeof(zor_hocinfo_t)));
    x->consumer = "/a/x";
    x->hosts = hashmake(13);
    addHost(x->hosts, "hostA", 2);
    auto *y = static_cast<zor_hocinfo_t *>(calloc(1, sizeof(zor_hocinfo_t)));
    y->consumer = "/a/y";
    y->hosts = hashmake(13);
    addHost(y->hosts, "hostA", 1);
    addHost(y->hosts, "hostB", 4);
    // Keyed by consumer name. Iteration order is not assumed, so the checks below accept the
    // entries in either order.
    hashinstall(table, x->consumer, x);
    hashinstall(table, y->consumer, y);

    // The reply is encoded as a whole message, and its header is cut off before the body is read
    // with the list coder.
    int estimate = xdrlen_consumerhosts_reply(table);
    Bytes msg =
        encodeMessage(xdr_consumerhosts_reply, table, ZOR_CONSUMERHOSTS_INFO_REPLY, estimate);
    ASSERT_FALSE(msg.empty());
    Bytes body(msg.begin() + ZOR_MSGHDR_SIZE, msg.end());

    zor_consumerhosts_list_t list{};
    ASSERT_TRUE(decodeBody(xdr_consumerhosts_list, body, &list));
    ASSERT_EQ(2, list.count);
    int total = 0;
    for (int i = 0; i < list.count; i++) {
        const zor_consumerhost_t &e = list.entries[i];
        ASSERT_TRUE(!strcmp(e.consumer, "/a/x") || !strcmp(e.consumer, "/a/y")) << e.consumer;
        // /a/x has one host and /a/y has two, so the slots total 2 + 1 + 4 = 7.
        EXPECT_EQ(strcmp(e.consumer, "/a/x") ? 2 : 1, e.hostCount);
        for (int h = 0; h < e.hostCount; h++) total += e.hosts[h].slots;
    }
    EXPECT_EQ(7, total);

    // The reader is a full coder: its own bytes survive a round trip.
    checkRoundTrip<zor_consumerhosts_list_t>(xdr_consumerhosts_list, &list,
                                             static_cast<int>(body.size()),
                                             [](zor_consumerhosts_list_t *l) {
                                                 zor_free_consumerhosts(l->entries, l->count);
                                                 *l = {};
                                             });
    // Clearing one entry nulls its name and zeroes its count, and the list free below still
    // releases the rest.
    zor_clear_consumerhosts_entry(&list.entries[0]);
    EXPECT_EQ(nullptr, list.entries[0].consumer);
    EXPECT_EQ(0, list.entries[0].hostCount);
    zor_free_consumerhosts(list.entries, list.count);

    // The writer only encodes.
    zor_msghdr header;
    zor_initheader(&header);
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(body.data()), body.size(), XDR_DECODE);
    // In decode mode the reply writer fails, and in free mode below as well.
    EXPECT_FALSE(xdr_consumerhosts_reply(&xdrs, table, &header));
    xdr_destroy(&xdrs);
    xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    EXPECT_FALSE(xdr_consumerhosts_reply(&xdrs, table, &header));
    xdr_destroy(&xdrs);

    // Each stored value is released through the callback, along with its host table.
    hashfree(table, [](void *hoc) { zor_free_hocinfo(static_cast<zor_hocinfo_t *>(hoc)); });
    // A null table estimates to 0.
    EXPECT_EQ(0, xdrlen_consumerhosts_reply(nullptr));
}

// Refusals.

TEST(AdminDecode, CountsThatCannotFitAreRefusedBeforeAllocating) {
    struct Case {
        const char *what;
        std::function<bool(const Bytes &)> decode;
        const char *hex;
    };
    // Each wrapper decodes into a zeroed record, releases it whether or not the decode succeeded,
    // and returns only the success flag.
    auto userlist = [](const Bytes &b) {
        zor_userlist_t v{};
        bool ok = decodeBody(xdr_zor_userlist_t, b, &v);
        zor_free_userlist_t(&v);
        return ok;
    };
    auto consumer = [](const Bytes &b) {
        zor_consumer_prop_t v{};
        bool ok = decodeBody(xdr_zor_consumer_prop, b, &v);
        zor_free_consumer_prop(&v);
        return ok;
    };
    auto params = [](const Bytes &b) {
        zor_policy_params_t v{};
        bool ok = decodeBody(xdr_zor_policy_params, b, &v);
        xdr_freeRecord(xdr_zor_policy_params, &v, nullptr);
        return ok;
    };
    auto group = [](const Bytes &b) {
        zor_hostgroupconf_t v{};
        bool ok = decodeBody(xdr_zor_hostgroupconf, b, &v);
        xdr_freeRecord(xdr_zor_hostgroupconf, &v, nullptr);
        return ok;
    };
    auto hosts = [](const Bytes &b) {
        zor_consumerhosts_list_t v{};
        bool ok = decodeBody(xdr_consumerhosts_list, b, &v);
        xdr_freeRecord(xdr_consumerhosts_list, &v, nullptr);
        return ok;
    };
    auto metadata = [](const Bytes &b) {
        zor_metadata_req_t v{};
        bool ok = decodeBody(xdr_zor_metadata_req, b, &v);
        zor_free_metadata_req(&v);
        return ok;
    };
    auto debug = [](const Bytes &b) {
        zor_debugreq_t *v = nullptr;
        bool ok = decodeBody(xdr_zor_debugreq, b, &v);
        xdr_freeRecord(xdr_zor_debugreq, &v, nullptr);
        return ok;
    };
    // Each body claims more elements than the bytes after the count could hold. For example, a
    // name list of 3 with 8 bytes left needs at least 12, since each string takes at least its
    // four-byte length. A policy count of 2 needs four strings, but 12 bytes hold only three.
    // Negative counts must fail as well.
    const Case cases[] = {
        {"name list, negative", userlist, "ffffffff"},
        {"name list, huge", userlist, "10000000 00000000"},
        {"name list, one more than fits", userlist, "00000003 00000000 00000000"},
        {"consumer admins, huge", consumer, "00000000 7fffffff 00000000"},
        {"consumer groups, negative", consumer, "00000000 00000000 00000000 80000000"},
        {"policy pairs, huge", params, "20000000 00000000 00000000"},
        {"policy pairs, half a pair short", params, "00000002 00000000 00000000 00000000"},
        {"group members, huge", group,
         "00000000 00000000 00000000 00000000 00000000 40000000 00000004"},
        {"consumer hosts, huge", hosts, "00000001 00000000 20000000 00000000"},
        {"metadata entries, huge", metadata, "00000000 10000000 00000000"},
        {"debug pairs, negative", debug,
         "00000000 00000000 00000000 00000000 00000000 00000000 fffffffe"},
    };
    for (const Case &c : cases) EXPECT_FALSE(c.decode(hexBytes(c.hex))) << c.what;
}

TEST(AdminDecode, ListCodersNeedTheMessageHeader) {
    Bytes empty = hexBytes("00000000");
    // The coder is called with a null header twice: decoding one zero word, then encoding into 64
    // bytes. Both calls must fail.
    auto noHeader = [&](auto coder, auto *record) {
        XDR xdrs;
        xdrmem_create(&xdrs, reinterpret_cast<char *>(empty.data()), empty.size(), XDR_DECODE);
        bool ok = coder(&xdrs, record, nullptr);
        xdr_destroy(&xdrs);
        Bytes out(64);
        xdrmem_create(&xdrs, reinterpret_cast<char *>(out.data()), out.size(), XDR_ENCODE);
        ok = ok || coder(&xdrs, record, nullptr);
        xdr_destroy(&xdrs);
        return ok;
    };
    zor_userinfo_reply_t users{};
    zor_permissioninfo_reply_t perms{};
    zor_rbacroleinfo_reply_t roles{};
    zor_hostgroupconf_t conf{};
    zor_debugreq_t req{};
    zor_debugreq_t *reqp = &req;
    EXPECT_FALSE(noHeader(xdr_zor_userinfo_reply, &users));
    EXPECT_FALSE(noHeader(xdr_zor_permissioninfo_reply, &perms));
    EXPECT_FALSE(noHeader(xdr_zor_rbacroleinfo_reply, &roles));
    EXPECT_FALSE(noHeader(xdr_zor_hostgroupconf, &conf));
    EXPECT_FALSE(noHeader(xdr_zor_debugreq, &reqp));
    EXPECT_EQ(&req, reqp) << "a failed decode leaves the caller's pointer alone";
}

TEST(AdminDecode, StringPairNeedsBothStrings) {
    zor_stringpair_t pair{};
    EXPECT_FALSE(
        decodeBody(xdr_zor_stringpair, hexBytes("00000001 61000000 00000005 6263"), &pair));
    EXPECT_EQ(nullptr, pair.first) << "the first string is released with the failure";
    EXPECT_EQ(nullptr, pair.second);

    ASSERT_TRUE(decodeBody(xdr_zor_stringpair, hexBytes("00000001 61000000 00000000"), &pair));
    EXPECT_STREQ("a", pair.first);
    EXPECT_STREQ("", pair.second);
    xdr_freeRecord(xdr_zor_stringpair, &pair, nullptr);

    // Encoding fails when the second string does not fit.
    zor_stringpair_t out{const_cast<char *>("a"), const_cast<char *>("bbbb")};
    // "a" takes 8 bytes and "bbbb" another 8, so a 12-byte limit holds only the length word of the
    // second string.
    EXPECT_TRUE(encodeBody(xdr_zor_stringpair, &out, 12).empty());
    char *one = s("one");
    // The single-string coder also round-trips on its own.
    checkRoundTrip<char *>(xdr_zor_string, &one, xdrlen_string(one), freePass(xdr_zor_string));
    free(one);
}

TEST(AdminDecode, NullRecordsFailAndEstimateZero) {
    zor_msghdr header;
    zor_initheader(&header);
    Bytes buf(16);
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(buf.data()), buf.size(), XDR_ENCODE);
    // In encode mode, each null record fails, as do a null debug pointer and a group info with no
    // conf.
    EXPECT_FALSE(xdr_zor_user(&xdrs, nullptr, &header));
    EXPECT_FALSE(xdr_zor_metadata_req(&xdrs, nullptr, &header));
    EXPECT_FALSE(xdr_consumerhosts_reply(&xdrs, nullptr, &header));
    zor_debugreq_t *none = nullptr;
    EXPECT_FALSE(xdr_zor_debugreq(&xdrs, &none, &header));
    zor_hostgroupinfo_t noConf{};
    EXPECT_FALSE(xdr_zor_hostgroupinfo(&xdrs, &noConf, &header));
    xdr_destroy(&xdrs);

    EXPECT_EQ(0, xdrlen_zor_user(nullptr));
    EXPECT_EQ(0, xdrlen_zor_hostgroupconf(nullptr));
    EXPECT_EQ(0, xdrlen_zor_debugreq(nullptr));
    EXPECT_EQ(0, xdrlen_zor_metadata_req(nullptr));
    EXPECT_EQ(0, xdrlen_zor_consumertreereq(nullptr));
    // A null role list with count 0 still estimates 4, the count word alone.
    EXPECT_EQ(4, xdrlen_zor_roles(nullptr, 0));
}

TEST(AdminDecode, MutatedMessagesNeverCrashOrLeak) {
    // Valid bodies of several records; every prefix and every single-byte
    // change of their messages goes through every decoder of this file's
    // records, each accepted record is checked against its estimate and released.
    const char *bodies[] = {
        "00000007 00000001 62000000 00000001 61000000 00000001 63000000",
        "00000001 67000000 00000000 00000003 00000002 00000000 00000001 00000010 00000002 "
        "68310000 00000002 00000001 78000000",
        "00000001 63000000 00000001 00000001 61000000 00000000 00000001 00000001 67000000 "
        "00000000 00000005 ffffffff 00000001 00000002 00000003 00000004",
        "00000002 00000001 00000003 00000004 4c435f58 00000002 68310000 00000004 2f746d70 "
        "00000001 00000014 00000003 6a6f6200 00000001 61000000",
        "00000002 00000001 61000000 00000001 31000000 00000001 62000000 00000002 32320000",
        "0000004d 00000001 00000014 00000002 61310000 00000001 74000000",
        "00000001 0000002c 00000001 72000000 00000000 00000001 00000018 00000001 00000001 "
        "61000000 00000000 00000001 63000000",
        "00000001 00000001 61000000 00000001 00000002 68310000 00000003",
    };
    int accepted = 0;
    for (const char *hex : bodies) {
        Bytes body = hexBytes(hex);
        // Seven header words, with the body length in the last byte of the third. Every body here
        // is under 256 bytes.
        Bytes msg = hexBytes("00000005 00000000 00000000 00000000 00000000 00000000 00000000");
        msg[11] = static_cast<uint8_t>(body.size());
        msg.insert(msg.end(), body.begin(), body.end());
        // Each unmodified message must decode to a positive result.
        accepted += decodeAdminRecordMessage(msg.data(), msg.size()) > 0;
        // Results of truncated and mutated messages are ignored. They fail the test only by
        // crashing or by a sanitizer or leak report.
        for (size_t len = 0; len < msg.size(); len++) decodeAdminRecordMessage(msg.data(), len);
        // Only body bytes change, each to five values: zero, one, the largest and smallest signed
        // byte, and all bits set.
        for (size_t i = ZOR_MSGHDR_SIZE; i < msg.size(); i++) {
            for (uint8_t v : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
                Bytes mutated = msg;
                mutated[i] = v;
                decodeAdminRecordMessage(mutated.data(), mutated.size());
            }
        }
    }
    // Every unmodified body was accepted.
    EXPECT_EQ(static_cast<int>(std::size(bodies)), accepted);
}
