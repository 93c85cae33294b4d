/*
 * Tests the service controller's wire coders by checking exact bytes for known records, decoding
 * of truncated or older-version bodies, and refusal of counts that cannot fit the input. They also
 * check that generated records round-trip within their size estimates and that fuzz corpus seeds
 * decode. The rest covers the name tables, error texts, the security-code mapping and the
 * string-duplicating callback. Encoding and decoding go through helpers from the test support
 * headers. Decoded records are released with the matching tsc_clear_ function or xdr_freeRecord so
 * a leak checker can flag anything left behind.
 */
#include "tavsc/proto/tsc_proto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "shared/channel/sec_plugin.h"
#include "tests/support/records_decode_tsc.h"
#include "tests/support/tsc_records_gen.h"
#include "tests/support/xdr_support.h"

namespace {

// Lets string literals fill the records' non-const char * fields without a copy.
char *txt(const char *s) {
    return const_cast<char *>(s);
}

// A location with its kind, in the shape of the other coders.
struct KindedLocation {
    // Tells the location coder which of the location's fields travel; on decode it is filled from
    // the wire.
    int kind;
    tsc_service_instance_location loc;
};
// Wraps the four-argument location coder in the shape of the other record coders, value plus
// header, so the shared templates and decode helpers can take it.
bool_t xdr_kinded(XDR *xdrs, KindedLocation *k, zor_msghdr *header) {
    return xdr_tsc_service_instance_location(xdrs, &k->loc, &k->kind, header);
}

// Decodes a whole message: its header, then the body with that header.
template <class T>
bool decodeMessage(zor_coder_t<T> coder, const Bytes &msg, T *value) {
    // The message is copied because xdrmem_create takes a non-const buffer.
    Bytes copy = msg;
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(copy.data()), static_cast<u_int>(copy.size()),
                  XDR_DECODE);
    zor_msghdr header;
    // The header is decoded first and handed to the body coder; the final position check fails any
    // message with trailing bytes the coder did not consume.
    bool ok = xdr_header(&xdrs, &header) && coder(&xdrs, value, &header) &&
              xdr_getpos(&xdrs) == copy.size();
    xdr_destroy(&xdrs);
    return ok;
}

// The contract of every record, on one value: it encodes within its estimate
// (as a sender sizes its buffer), decodes back to a record that encodes to the
// same bytes, and every shorter body is refused (the leak checker sees that
// the refusals leave nothing allocated).
template <class T>
void checkRecord(zor_coder_t<T> coder, T *value, int estimate, bool everyPrefix) {
    // An empty result means the record did not fit in the estimate, so the estimate is checked as
    // an upper bound here.
    Bytes msg = encodeMessage(coder, value, 0, estimate);
    ASSERT_FALSE(msg.empty()) << "does not encode within its estimate " << estimate;
    T back{};
    ASSERT_TRUE(decodeMessage(coder, msg, &back));
    // Comparing hex strings rather than byte vectors makes a mismatch print readably.
    EXPECT_EQ(toHex(msg), toHex(encodeMessage(coder, &back, 0, estimate)));
    xdr_freeRecord(coder, &back, nullptr);
    if (!everyPrefix) return;
    // Only the body is truncated; the header is stripped using ZOR_MSGHDR_SIZE.
    Bytes body(msg.begin() + ZOR_MSGHDR_SIZE, msg.end());
    // Every length from 0 to one short of the full body is tried, so a single missing trailing
    // byte must also be refused.
    for (size_t len = 0; len < body.size(); len++) {
        T part{};
        Bytes prefix(body.begin(), body.begin() + static_cast<long>(len));
        ASSERT_FALSE(decodeBody(coder, prefix, &part)) << "prefix of " << len << " bytes";
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Wire forms, written from the field order

TEST(Golden, RequestsAndNotifications) {
    // Strings travel as a length word followed by the bytes padded to four, so three characters
    // take two words.
    tsc_service_statechange chg{txt("web"), 2, 3, nullptr};
    EXPECT_EQ(hexBytes("00000003 77656200 | 00000002 | 00000003 | 00000000"),
              encodeBody(xdr_tsc_service_statechange, &chg))
        << "an absent allocation id travels as the empty string";

    // An empty string sends only a zero length word, the same bytes an absent one gives.
    tsc_service_instance_statechange ichg{txt("web"), 4, txt("h1"), 1, 2, txt("c7"), txt("")};
    EXPECT_EQ(hexBytes("00000003 77656200 | 00000004 | 00000002 68310000 | 00000001 | 00000002 |"
                       "00000002 63370000 | 00000000"),
              encodeBody(xdr_tsc_service_instance_statechange, &ichg));

    // Here the empty third field and the absent last field both go out as a zero word.
    tsc_service_filter filter{0, txt("web"), txt(""), 4, txt("h1"), nullptr};
    EXPECT_EQ(hexBytes("00000000 | 00000003 77656200 | 00000000 | 00000004 | 00000002 68310000 |"
                       "00000000"),
              encodeBody(xdr_tsc_service_filter, &filter));

    // The seqno array goes out as its count, 2, followed by each string in turn.
    char *seqnos[] = {txt("5"), txt("6")};
    tsc_config_service_req config{txt("web"), 3, 2, seqnos};
    EXPECT_EQ(hexBytes("00000003 77656200 | 00000003 | 00000002 00000001 35000000 00000001 "
                       "36000000"),
              encodeBody(xdr_tsc_config_service_req, &config));

    tsc_service_instance_location one{nullptr, txt("web"), txt("1"), 0};
    tsc_service_instance_location two{txt("h1"), txt("web"), txt("2"), 4};
    tsc_service_instance_location *locs[] = {&one, &two};
    // For a restart each location sends service, seqno and flags but no host, the same layout as
    // kind 3 in the location test; that is why the first location's null host is never read.
    tsc_service_instance_control_req restart{0, 2, TSC_ACTION_RESTART, locs};
    EXPECT_EQ(hexBytes("00000000 00000002 00000000 |"
                       "00000003 77656200 00000001 31000000 00000000 |"
                       "00000003 77656200 00000001 32000000 00000004"),
              encodeBody(xdr_tsc_service_instance_control_req, &restart));
    // A migrate sends host, service and flags per location, the layout of kind 1, and starts at
    // the second location so the null host is not sent.
    tsc_service_instance_control_req migrate{0, 1, TSC_ACTION_MIGRATE, locs + 1};
    EXPECT_EQ(hexBytes("00000000 00000001 00000001 | 00000002 68310000 00000003 77656200 "
                       "00000004"),
              encodeBody(xdr_tsc_service_instance_control_req, &migrate));

    // A request of one string, whole, in a buffer sized as senders size it.
    char *name = txt("web");
    // The sender-side estimate for the whole message is 40 bytes, while the bytes actually written
    // below are seven header words plus two body words, 36 in all.
    int size = xdrlen_tsc_string_msg(name);
    EXPECT_EQ(40, size);
    Bytes msg = encodeMessage(xdr_tsc_string, &name, TSC_SERVICE_ENABLE, size - ZOR_MSGHDR_SIZE);
    EXPECT_EQ(hexBytes("00000005 00000002 00000008 00000000 00000000 00000000 00000000 |"
                       "00000003 77656200"),
              msg);
}

// Each kind writes its own kind word and then only the fields it selects; kinds outside 0 through
// 4 write the kind word alone.
TEST(Golden, LocationKindsSelectTheirFields) {
    tsc_service_instance_location loc{txt("h1"), txt("web"), txt("7"), 1};
    struct Case {
        int kind;
        const char *wire;
    } cases[] = {
        {0, "00000000 00000002 68310000 00000001"},
        {1, "00000001 00000002 68310000 00000003 77656200 00000001"},
        {2, "00000002 00000003 77656200"},
        {3, "00000003 00000003 77656200 00000001 37000000 00000001"},
        {4, "00000004 00000002 68310000 00000003 77656200 00000001"},
        {9, "00000009"},
        {-1, "ffffffff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        KindedLocation k{c.kind, loc};
        Bytes wire = encodeBody(xdr_kinded, &k);
        EXPECT_EQ(hexBytes(c.wire), wire);
        // The estimate only has to bound the wire size, not match it.
        EXPECT_GE(xdrlen_tsc_location(&loc, c.kind, nullptr), static_cast<int>(wire.size()));

        KindedLocation back{};
        unsigned consumed = 0;
        // The trailing arguments give the version to decode as, and receive how many bytes the
        // decoder consumed.
        ASSERT_TRUE(decodeBody(xdr_kinded, wire, &back, 5, &consumed));
        EXPECT_EQ(wire.size(), consumed);
        EXPECT_EQ(c.kind, back.kind);
        if (c.kind < 0 || c.kind > 4) {
            EXPECT_EQ(nullptr, back.loc.host) << "an unknown kind decodes to nothing";
            EXPECT_EQ(nullptr, back.loc.service);
        }
        tsc_clear_location(&back.loc);
    }
}

// ---------------------------------------------------------------------------
// Older senders and newer ones

TEST(Versions, OlderSendersEndEarlier) {
    // The generator arguments are passed exactly as the generator takes them; only the shape of
    // the resulting record matters here.
    TscRecordGen gen(7, 6, 2);
    tsc_service_info info;
    gen.serviceInfo(&info);
    Bytes full = encodeBody(xdr_tsc_service_info, &info);
    // Version 1 senders stop after the instance array: the policy and the
    // allocation sections and the definition text are not there.
    size_t tail = 4 + encodeBody(xdr_tsc_service_policy, &info.policy).size() + 4 +
                  encodeBody(xdr_tsc_service_alloc_info, &info.allocInfo).size() +
                  encodeBody(xdr_tsc_string, &info.definitionXml).size();
    // The v1 prefix drops the policy and allocation sections, each counted with one extra
    // four-byte word, together with the definition text.
    size_t v1Len = full.size() - tail;
    Bytes v1(full.begin(), full.begin() + static_cast<long>(v1Len));
    tsc_service_info back{};
    unsigned consumed = 0;
    // Decoding as version 1 must stop at the instance array and leave every later field zero or
    // null.
    ASSERT_TRUE(decodeBody(xdr_tsc_service_info, v1, &back, 1, &consumed));
    EXPECT_EQ(v1.size(), consumed);
    EXPECT_EQ(info.numInstances, back.numInstances);
    EXPECT_EQ(nullptr, back.definitionXml);
    EXPECT_EQ(nullptr, back.allocInfo.allocId);
    EXPECT_EQ(nullptr, back.policy.dependencies);
    EXPECT_EQ(0, back.policy.maxRestarts);
    xdr_freeRecord(xdr_tsc_service_info, &back, nullptr);
    tsc_clear_service_info(&info);

    // Version 2 allocation summaries end after their hosts.
    tsc_service_host_info host{txt("h1"), txt("x86"), 2};
    tsc_service_alloc_info alloc{txt("a1"), 1, &host, 0, nullptr};
    Bytes v2 = encodeBody(xdr_tsc_service_alloc_info, &alloc);
    // Dropping the last word leaves exactly what a version 2 sender writes.
    v2.resize(v2.size() - 4);  // the empty blocked-host count
    tsc_service_alloc_info backAlloc{};
    ASSERT_TRUE(decodeBody(xdr_tsc_service_alloc_info, v2, &backAlloc, 2, &consumed));
    EXPECT_EQ(v2.size(), consumed);
    EXPECT_EQ(0, backAlloc.numBlocked);
    EXPECT_EQ(nullptr, backAlloc.bhostV);
    ASSERT_EQ(1, backAlloc.numHosts);
    EXPECT_STREQ("x86", backAlloc.hostV[0].hostType);
    tsc_clear_alloc_info(&backAlloc);
    // The same bytes decoded as version 3 run out where the blocked-host count should be.
    EXPECT_FALSE(decodeBody(xdr_tsc_service_alloc_info, v2, &backAlloc, 3))
        << "a version 3 summary needs its blocked hosts";

    // Version 4 instance locations carry no flags.
    KindedLocation back4{};
    // A kind 3 location of service and seqno with no trailing flags word, as version 4 sends it.
    Bytes v4 = hexBytes("00000003 00000003 77656200 00000001 37000000");
    ASSERT_TRUE(decodeBody(xdr_kinded, v4, &back4, 4, &consumed));
    EXPECT_EQ(v4.size(), consumed);
    EXPECT_STREQ("7", back4.loc.seqno);
    EXPECT_EQ(0, back4.loc.flags);
    tsc_clear_location(&back4.loc);
    // Decoding as version 5 expects a flags word and fails; the check that service is null shows
    // the failed decode left nothing allocated.
    EXPECT_FALSE(decodeBody(xdr_kinded, v4, &back4, 5));
    EXPECT_EQ(nullptr, back4.loc.service);
}

// A section length word lets the decoder skip fields it does not know, so a newer sender's extra
// int is stepped over.
TEST(Versions, SectionsSkipFieldsOfNewerSenders) {
    // A host whose section holds one int more than this decoder knows.
    Bytes wire = hexBytes(
        "00000002 61310000 | 00000001 |"
        "00000018 00000002 68310000 00000000 00000002 0000abcd |"
        "00000001 00000002 68320000");
    tsc_service_alloc_info info{};
    unsigned consumed = 0;
    // All bytes must still count as consumed, including the skipped int.
    ASSERT_TRUE(decodeBody(xdr_tsc_service_alloc_info, wire, &info, 5, &consumed));
    EXPECT_EQ(wire.size(), consumed);
    ASSERT_EQ(1, info.numHosts);
    EXPECT_STREQ("h1", info.hostV[0].hostName);
    EXPECT_STREQ("", info.hostV[0].hostType) << "an empty string decodes as an allocated text";
    EXPECT_EQ(2, info.hostV[0].slots);
    ASSERT_EQ(1, info.numBlocked);
    EXPECT_STREQ("h2", info.bhostV[0]);
    tsc_clear_alloc_info(&info);

    // A section shorter than what it holds is refused.
    Bytes shortSection = wire;
    // Rewrites the low byte of the section length word from 0x18 to 0x10, so the declared section
    // is eight bytes shorter than the fields it holds.
    shortSection[15] = 0x10;
    EXPECT_FALSE(decodeBody(xdr_tsc_service_alloc_info, shortSection, &info));
    EXPECT_EQ(nullptr, info.allocId);
}

// ---------------------------------------------------------------------------
// Hostile input

TEST(Decoders, RefuseCountsThatCannotFit) {
    // Each case pairs hostile bytes with a decoder lambda, and the lambda's result counts any
    // leftover allocation as failure just as it counts acceptance.
    struct Case {
        const char *what;
        std::function<bool(const Bytes &)> decode;  // true: accepted, or left something
        const char *hex;
    };
    auto reply = [](const Bytes &b) {
        tsc_service_info_reply r{};
        bool ok = decodeBody(xdr_tsc_service_info_reply, b, &r);
        // A refused decode must leave both the pointer and the count zero; a half-built array
        // would show here even when the decoder returns false.
        bool clean = r.services == nullptr && r.numServices == 0;
        tsc_clear_service_info_reply(&r);
        return ok || !clean;
    };
    auto reply2 = [](const Bytes &b) {
        tsc_service_info2_reply r{};
        bool ok = decodeBody(xdr_tsc_service_info2_reply, b, &r);
        bool clean = r.services == nullptr && r.numServices == 0;
        tsc_clear_service_info2_reply(&r);
        return ok || !clean;
    };
    auto config = [](const Bytes &b) {
        tsc_config_service_req r{};
        bool ok = decodeBody(xdr_tsc_config_service_req, b, &r);
        bool clean = r.serviceName == nullptr && r.seqnos == nullptr;
        tsc_clear_config_req(&r);
        return ok || !clean;
    };
    auto control = [](const Bytes &b) {
        tsc_service_instance_control_req r{};
        bool ok = decodeBody(xdr_tsc_service_instance_control_req, b, &r);
        bool clean = r.locations == nullptr && r.count == 0;
        tsc_clear_control_req(&r);
        return ok || !clean;
    };
    auto policy = [](const Bytes &b) {
        tsc_service_policy r{};
        bool ok = decodeBody(xdr_tsc_service_policy, b, &r);
        bool clean = r.dependencies == nullptr;
        tsc_clear_policy(&r);
        return ok || !clean;
    };
    auto alloc = [](const Bytes &b) {
        tsc_service_alloc_info r{};
        bool ok = decodeBody(xdr_tsc_service_alloc_info, b, &r);
        bool clean = r.allocId == nullptr && r.hostV == nullptr;
        tsc_clear_alloc_info(&r);
        return ok || !clean;
    };
    Case cases[] = {
        {"negative service count", reply, "ffffffff"},
        {"service count past the end", reply, "7fffffff 00000000 00000000"},
        {"negative query2 count", reply2, "80000000"},
        {"query2 count past the end", reply2, "00100000 00000000"},
        {"seqno count past the end", config, "00000001 61000000 00000003 00000003 00000000"},
        {"negative seqno count", config, "00000000 00000001 fffffffe"},
        {"locations past the end", control, "00000000 00010000 00000000 00000000"},
        {"negative location count", control, "00000000 ffffffff 00000005"},
        {"dependencies past the end", policy,
         "00000000 00000000 00000000 00000000 00000000 00000002 00000000"},
        {"negative host count", alloc, "00000000 ffffffff"},
        {"blocked hosts past the end", alloc, "00000000 00000000 00000009 00000000"},
        {"string longer than the stream", alloc, "00000010 61626364"},
    };
    // Every case must be refused and leave its record empty.
    for (const auto &c : cases) EXPECT_FALSE(c.decode(hexBytes(c.hex))) << c.what;

    // A control request of an unknown action sends nothing per location, so
    // its count, however large, makes no locations.
    tsc_service_instance_control_req unknown{};
    // With action 7 the decoder reads no location bodies, so a count of 0x7fffffff costs nothing
    // and decoding succeeds.
    ASSERT_TRUE(decodeBody(xdr_tsc_service_instance_control_req,
                           hexBytes("00000000 7fffffff 00000007"), &unknown));
    EXPECT_EQ(nullptr, unknown.locations);
    // The estimate for the unknown action covers only its three fixed words, 12 bytes, whatever
    // the count.
    EXPECT_EQ(12, xdrlen_tsc_control_req(&unknown));
    tsc_clear_control_req(&unknown);
}

TEST(Coders, NullArgumentsFailAndFreePassesRelease) {
    XDR xdrs;
    char buf[64];
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    int kind = 0;
    EXPECT_FALSE(xdr_tsc_service_info(&xdrs, nullptr, nullptr));
    EXPECT_FALSE(xdr_tsc_service_statechange(nullptr, nullptr, nullptr));
    tsc_service_instance_location loc{};
    // The location coder needs its kind; with a null kind pointer it fails even on an empty
    // location, which encodes once a kind is given.
    EXPECT_FALSE(xdr_tsc_service_instance_location(&xdrs, &loc, nullptr, nullptr));
    EXPECT_TRUE(xdr_tsc_service_instance_location(&xdrs, &loc, &kind, nullptr));
    xdr_destroy(&xdrs);
    // Size estimates of a null record come back as 0.
    EXPECT_EQ(0, xdrlen_tsc_service_info2_reply(nullptr));
    EXPECT_EQ(0, xdrlen_tsc_location(nullptr, 0, nullptr));

    // An encoder with no dependency holder, or a holder without vector, sends 0.
    tsc_dependencies holder{nullptr};
    // The -1 fields go out as ffffffff, and the null vector in the holder sends a dependency count
    // of 0.
    tsc_service_policy policy{0, -1, -1, -1, -1, &holder, 0, nullptr};
    Bytes wire = encodeBody(xdr_tsc_service_policy, &policy);
    EXPECT_EQ(hexBytes("00000000 ffffffff ffffffff ffffffff ffffffff 00000000"), wire);

    // A service definition with absent parts still encodes: empty request and spec.
    tsc_service_instance_def def{txt("all"), nullptr, nullptr};
    tsc_service_instance_def *defs[] = {&def};
    // The activity's two null parts are sent as empty ones, so the record still encodes.
    tsc_service_context ctx{txt("web"), nullptr, 1, 1, 2, 1, -1, 0, 1, nullptr, defs, txt("1.2")};
    Bytes ctxWire = encodeBody(xdr_tsc_service_context, &ctx);
    ASSERT_FALSE(ctxWire.empty());
    EXPECT_GE(xdrlen_tsc_context(&ctx), static_cast<int>(ctxWire.size()));
    tsc_service_context back{};
    ASSERT_TRUE(decodeBody(xdr_tsc_service_context, ctxWire, &back));
    ASSERT_EQ(1, back.numActivities);
    EXPECT_STREQ("all", back.activities[0]->hostType);
    ASSERT_NE(nullptr, back.activities[0]->containerSpec);
    // Although the spec was sent absent, it decodes as an allocated spec whose first rlimit holds
    // -1.
    EXPECT_EQ(-1, back.activities[0]->containerSpec->rlimits[0].rlim_cur);
    EXPECT_EQ(nullptr, back.version) << "the version text is not sent";
    // Clearing resets the array pointer and the count as well as freeing, so a cleared record can
    // be cleared or reused again.
    tsc_clear_context(&back);
    EXPECT_EQ(nullptr, back.activities);
    EXPECT_EQ(0, back.numActivities);
}

// ---------------------------------------------------------------------------
// Every record, generated

TEST(RecordProperties, GeneratedRecordsRoundTripWithinTheirEstimates) {
    // Forty seeds vary the generated shapes; the seed modulo values pick service counts and
    // location kinds.
    for (unsigned seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE(seed);
        TscRecordGen gen(seed);
        // Checking every prefix costs one decode per byte, so only the first three seeds do it.
        bool prefixes = seed <= 3;  // every prefix of a few; the rest for the estimates

        tsc_service_info_reply reply = gen.infoReply(seed % 3);
        checkRecord(xdr_tsc_service_info_reply, &reply, xdrlen_tsc_service_info_reply(&reply),
                    prefixes);
        tsc_clear_service_info_reply(&reply);

        tsc_service_info2_reply reply2 = gen.info2Reply(seed % 3, static_cast<int>(seed % 4));
        checkRecord(xdr_tsc_service_info2_reply, &reply2, xdrlen_tsc_service_info2_reply(&reply2),
                    prefixes);
        tsc_clear_service_info2_reply(&reply2);

        tsc_service_filter filter = gen.filter();
        checkRecord(xdr_tsc_service_filter, &filter, xdrlen_tsc_filter(&filter), prefixes);
        tsc_clear_filter(&filter);

        tsc_service_instance_control_req control = gen.controlReq();
        checkRecord(xdr_tsc_service_instance_control_req, &control,
                    xdrlen_tsc_control_req(&control), prefixes);
        tsc_clear_control_req(&control);

        tsc_config_service_req config = gen.configReq();
        checkRecord(xdr_tsc_config_service_req, &config, xdrlen_tsc_config_req(&config), prefixes);
        tsc_clear_config_req(&config);

        tsc_service_statechange chg = gen.statechange();
        checkRecord(xdr_tsc_service_statechange, &chg, xdrlen_tsc_statechange(&chg), prefixes);
        tsc_clear_statechange(&chg);

        tsc_service_instance_statechange ichg = gen.instanceStatechange();
        checkRecord(xdr_tsc_service_instance_statechange, &ichg,
                    xdrlen_tsc_instance_statechange(&ichg), prefixes);
        tsc_clear_instance_statechange(&ichg);

        tsc_service_instance_location *loc = gen.location();
        // seed % 6 runs over kinds 0 through 5, so kind 5 takes the path of an unknown kind.
        KindedLocation kinded{static_cast<int>(seed % 6), *loc};
        checkRecord(xdr_kinded, &kinded, xdrlen_tsc_location(&loc[0], kinded.kind, nullptr),
                    prefixes);
        // kinded holds a shallow copy of the location's pointers, so the strings are cleared once
        // through loc, and the struct the generator returned is freed on its own.
        tsc_clear_location(loc);
        free(loc);
    }
}

TEST(RecordProperties, Query2RepliesCarryNineStateCounts) {
    TscRecordGen gen(3);
    tsc_service_info2_reply reply = gen.info2Reply(2, 1);
    // This goes through a full message with a real header type, not just a body.
    Bytes msg = encodeMessage(xdr_tsc_service_info2_reply, &reply, TSC_SERVICE_QUERY2_REPLY,
                              xdrlen_tsc_service_info2_reply(&reply));
    tsc_clear_service_info2_reply(&reply);
    tsc_service_info2_reply back{};
    ASSERT_TRUE(decodeMessage(xdr_tsc_service_info2_reply, msg, &back));
    ASSERT_EQ(2, back.numServices);
    for (int i = 0; i < back.numServices; i++)
        EXPECT_EQ(TSC_NUM_INSTANCE_STATES, back.services[i]->numStateCounts);
    tsc_clear_service_info2_reply(&back);
    EXPECT_EQ(nullptr, back.services);
}

TEST(FuzzCorpus, SeedsDecode) {
    namespace fs = std::filesystem;
    // ZOR_SOURCE_DIR comes from the build, so the corpus is found wherever the test runs from.
    fs::path dir = fs::path(ZOR_SOURCE_DIR) / "tests/fuzz/corpus_tsc";
    int seeds = 0;
    for (const auto &entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A whole seed must decode to at least one record.
        EXPECT_GE(decodeControllerRecordMessage(data.data(), data.size()), 1) << entry.path();
        // Each truncated prefix is decoded only to exercise the error paths; its result is
        // ignored.
        for (size_t len = 0; len < data.size(); len++)
            decodeControllerRecordMessage(data.data(), len);
        seeds++;
    }
    // A minimum seed count catches an empty or misplaced corpus directory, which would otherwise
    // pass without decoding anything.
    EXPECT_GE(seeds, 17);
}

// ---------------------------------------------------------------------------
// Names and texts

TEST(Names, TablesAndFallbacks) {
    struct Case {
        const char *got;
        const char *want;
    } cases[] = {
        {tsc_serviceStateName(0), "DEFINED"},
        {tsc_serviceStateName(4), "DEALLOCATING"},
        {tsc_serviceStateName(7), "FROZEN"},
        {tsc_serviceStateName(8), "unknown state"},
        {tsc_serviceStateName(static_cast<unsigned>(-1)), "unknown state"},
        {tsc_startTypeName(1), "MANUAL"},
        {tsc_startTypeName(2), "unknown service start type"},
        {tsc_instanceStateName(0), "NULL"},
        {tsc_instanceStateName(8), "HOLD"},
        {tsc_instanceStateName(9), "unknown state"},
        {tsc_actionName(0, 0), "restart"},
        {tsc_actionName(2, 0), "kill"},
        {tsc_actionName(1, 1), "migrated"},
        {tsc_actionName(2, 3), "killed"},
        {tsc_actionName(1, 2), "migrate"},
        {tsc_actionName(3, 0), "unknown state"},
        {tsc_actionName(3, 1), "unknown state"},
    };
    for (const auto &c : cases) EXPECT_STREQ(c.want, c.got);
}

TEST(Errors, TextsByteForByte) {
    struct Case {
        int n;
        const char *text;
    } cases[] = {
        {0, ""},
        {1, "Bad arguments for APIs"},
        {16, "Security libraray initialization failed"},
        {20,
         "Authentication failed, the clock settings of the client hostand management host "
         "differ"},
        {41,
         "You have not defined the ResourceType in the ResourceSpecification according to "
         "the schema. You must align the ResourceType with the schema, as defined here: "
         "http://tav.example.org/tav/2005/05/schema/ce"},
        {44,
         "You have specified an invalid Rlimit name. You must define Rlimit as CPU, FSIZE, "
         "DATA, STACK, CORE,  RSS, NOFILE, or VMEM"},
        {58,
         "Fail to migrate host because all service instances are in FINSIH state on the "
         "host"},
        {59,
         "The other host has failed the application too many times. Please try 5 minutes "
         "later"},
        {60, "Unknown TAV serivce controller error"},
        {-1, "Unknown TAV serivce controller error"},
    };
    for (const auto &c : cases) EXPECT_STREQ(c.text, tsc_strerror(c.n)) << c.n;
    // Every code from 1 up to TSC_NERR must have a non-empty text.
    for (int n = 1; n < TSC_NERR; n++) EXPECT_STRNE("", tsc_strerror(n)) << n;
}

TEST(Errors, PerrorWritesThePrefixAndTheCurrentText) {
    struct Case {
        int err;
        const char *prefix;
        const char *want;
    } cases[] = {
        {6, "tsc", "tsc: Service does not exist\n"},
        {6, "", "Service does not exist\n"},
        {0, nullptr, "\n"},
        {60, "x", "x: Unknown TAV service controller error 60\n"},
    };
    for (const auto &c : cases) {
        // tsc_perror reads the global tscerrno, so each case sets it first.
        tscerrno = c.err;
        testing::internal::CaptureStderr();
        tsc_perror(c.prefix);
        EXPECT_EQ(c.want, testing::internal::GetCapturedStderr());
    }
    // Reset so later tests do not see a leftover error code.
    tscerrno = 0;
}

TEST(Errors, SecurityCodesAndCallbackCopies) {
    struct Case {
        int code, want;
    } cases[] = {{SEC_FAIL_EXPIRED, 17},
                 {SEC_FAIL_CLOCK, 20},
                 {SEC_FAIL_UNKNOWN_USER, 21},
                 {0, 13},
                 {4, 13},
                 {-1, 13}};
    // Only the three listed security codes have their own mapping; 0, 4 and -1 all fall back to
    // 13.
    for (const auto &c : cases) EXPECT_EQ(c.want, tsc_secerrno(c.code)) << c.code;

    char *out = txt("stale");
    int len = 7;
    // On success the callback replaces out with a heap copy, which is why it is freed below, and
    // sets len to its length: 5 for "admin".
    EXPECT_EQ(0, tsc_dupCallback(1, txt("admin"), &out, &len));
    EXPECT_STREQ("admin", out);
    EXPECT_EQ(5, len);
    free(out);
    out = txt("stale");
    // With no text the callback returns 1, nulls out and zeroes len, so the stale values do not
    // survive.
    EXPECT_EQ(1, tsc_dupCallback(3, nullptr, &out, &len));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0, len);
    // A null output pointer for either the text or the length makes it return 1.
    EXPECT_EQ(1, tsc_dupCallback(1, txt("admin"), nullptr, &len));
    EXPECT_EQ(1, tsc_dupCallback(1, txt("admin"), &out, nullptr));

    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    EXPECT_EQ(0, tsc_mutex_trylock(&m));
    // The default mutex is not recursive, so a second trylock by the holder returns nonzero.
    EXPECT_NE(0, tsc_mutex_trylock(&m));
    pthread_mutex_unlock(&m);
}
