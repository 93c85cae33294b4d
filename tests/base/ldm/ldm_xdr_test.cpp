// The ldm request and reply bodies: golden bytes in wire order, round trips, truncation,
// version gates and the bounds hostile counts meet.
#include "base/ldm/ldm_xdr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "base/net/sockaddr.h"
#include "tests/support/qm_xdr_support.h"
#include "tests/support/xdr_support.h"

namespace {

using Code = QmCode;

// Big-endian words, for hostile inputs too long to write as hex.
Bytes words(std::initializer_list<uint32_t> head, size_t zeros = 0) {
    // Each word goes out most significant byte first, then zeros zero words; words({1}, 2) gives
    // the 12 bytes 00000001 00000000 00000000.
    Bytes out;
    auto put = [&](uint32_t w) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(w >> s));
    };
    for (uint32_t w : head) put(w);
    for (size_t i = 0; i < zeros; ++i) put(0);
    return out;
}

// The char * fields here only ever hold literals that are encoded; decoding always goes into fresh
// records, never into these.
char *cstr(const char *text) {
    return const_cast<char *>(text);
}

// Decodes into a fresh heap record (some are large), encodes it again and releases it; empty
// when the decode fails.
template <class T>
Bytes decodeAgain(const Bytes &bytes, int version, bool_t (*coder)(XDR *, T *, qmHeader *)) {
    // make_unique value-initializes the record, so unread fields start at zero.
    qmHeader h = headerOf(version);
    auto record = std::make_unique<T>();
    Bytes again;
    if (decodeWith(bytes, [&](XDR *x) { return coder(x, record.get(), &h); }))
        again = encodeWith([&](XDR *x) { return coder(x, record.get(), &h); });
    // Runs whether or not the decode succeeded, so whatever a partial decode allocated is
    // released; an empty result is the only failure signal, which is why the test requires every
    // encoded sample to be non-empty.
    freeWith([&](XDR *x) { return coder(x, record.get(), &h); });
    return again;
}

// One record type under test: its golden hex, how to encode its sample, and how to decode and
// re-encode given bytes.
struct RecordCase {
    const char *name;
    std::string hex;  // empty: no golden form, the encoded sample is the reference
    std::function<Bytes()> encodeSample;
    std::function<Bytes(const Bytes &)> decodeAgain;
};

// Both closures capture the shared_ptr by value, which keeps the sample alive with the case;
// encoding and decoding both use version 24.
template <class T>
RecordCase recordCase(const char *name, std::string hex, std::shared_ptr<T> sample,
                      bool_t (*coder)(XDR *, T *, qmHeader *)) {
    return {name, std::move(hex),
            [=] {
                qmHeader h = headerOf(24);
                return encodeWith([&](XDR *x) { return coder(x, sample.get(), &h); });
            },
            [=](const Bytes &bytes) { return decodeAgain<T>(bytes, 24, coder); }};
}

// Arrays and the host record are static because the reply only points at them; the shared_ptr owns
// the reply alone. The fields with distinct values are those the version-13 test reads back.
std::shared_ptr<hostInfoReply> sampleHostReply() {
    static float thresholds[] = {1.0f, 2.0f};
    static int set1[] = {5};
    static int set2[] = {9};
    static char *resNames[] = {cstr("mem")};
    auto reply = std::make_shared<hostInfoReply>();
    reply->nHost = 1;
    reply->nIndex = 2;
    reply->tables.nRes = 1;
    reply->tables.resNames = resNames;
    reply->tables.nTypes = 1;
    reply->tables.hostTypes[0] = cstr("LINUX");
    reply->tables.nModels = 1;
    reply->tables.hostModels[0] = cstr("X86");
    reply->tables.cpuFactor[0] = 1.5f;
    static shortHInfo host{};
    strcpy(host.hostName, "h1");
    host.maxMem = 70000;  // beyond the 16 bits of the host record
    host.maxCpus = 4;
    host.resBits = 1;
    strcpy(host.hostText, "rack1");
    host.loadThresholds = thresholds;
    host.attrF = 3;
    host.nDisks = 1;
    host.maxSwap = 100;
    host.maxTmp = 200;
    host.nSets = 1;
    host.resBitSet = set1;
    host.attrG = 7;
    host.resBitSet2 = set2;
    host.attrA = 4;
    host.attrB = 8;
    // The address the version-13 decode drops, leaving family 0.
    sockaddr_pton(&host.addr, "10.0.0.1");
    host.attrC = 2;
    host.attrD = 4;
    host.attrE = 8;
    reply->hosts = &host;
    return reply;
}

// cInts holds i + 1, so cInts[9] is 10, the value read back at every version in the older-peer
// test; resSet.n of 33 and typeSet.n of 1 are the counts that test expects where the version
// carries them.
std::shared_ptr<clusterInfoReply> sampleClusterReply() {
    static char *adminNames[] = {cstr("root"), cstr("ann")};
    static int adminIds[] = {0, 1000};
    static int resWords[] = {3, 1};
    static int oneWord[] = {1};
    static shortCInfo cluster{};
    strcpy(cluster.clusterName, "c1");
    strcpy(cluster.masterName, "m1");
    strcpy(cluster.managerName, "admin");
    for (int i = 0; i < QM_CLUSTER_INTS; ++i) cluster.cInts[i] = i + 1;
    cluster.nAdmins = 2;
    cluster.admins = adminNames;
    cluster.adminIds = adminIds;
    cluster.resSet = {33, resWords};
    cluster.cInt11 = 11;
    cluster.typeSet = {1, oneWord};
    cluster.modelSet = {0, oneWord};
    strcpy(cluster.cText, "text");
    strcpy(cluster.cName2, "n2");
    strcpy(cluster.cName3, "n3");
    auto reply = std::make_shared<clusterInfoReply>();
    reply->numClusters = 1;
    reply->tables.nTypes = 1;
    reply->tables.hostTypes[0] = cstr("LINUX");
    reply->clusters = &cluster;
    return reply;
}

std::vector<RecordCase> recordCases() {
    static char *prefs[] = {cstr("a"), cstr("b")};
    static placeEntry places[] = {{"h1", 3}, {"h2", 1}};
    static char *params[] = {cstr("K=v"), cstr("")};
    static char *extras[] = {cstr("x")};
    static char *clusters[] = {cstr("c1")};
    static char *hosts[] = {cstr("h1"), cstr("h2")};
    static resourceInstance instances[] = {{cstr("7"), 2, hosts}, {cstr("0"), 0, nullptr}};
    static sharedResource shared[] = {{cstr("lic"), 2, instances}};
    static char *names[] = {cstr("lic")};
    std::vector<RecordCase> cases;

    // Wire order: name "m1" as length 2 plus padded bytes, the address as 4 opaque bytes, then
    // port 6666, which is 0x1a0a, as 2 opaque bytes padded to a word; htonl and htons keep the
    // bytes in the order written.
    auto master = std::make_shared<masterInfo>(masterInfo{"m1", htonl(0x7f000001), htons(6666)});
    cases.push_back(recordCase("masterInfo",
                               "00000002 6d310000 00000004 7f000001 00000002 1a0a0000", master,
                               xdr_masterInfo));

    // The empty string travels as a lone zero length word; " " as length 1 plus 20 and three bytes
    // of padding.
    auto decision = std::make_shared<decisionReq>(decisionReq{1, 0, " ", 2, "", 2, prefs});
    cases.push_back(recordCase("decisionReq",
                               "00000001 00000000 00000001 20000000 00000002 00000000 "
                               "00000002 00000001 61000000 00000001 62000000",
                               decision, xdr_decisionReq));

    // Two entries, each with its name h1 or h2 and its count 3 or 1.
    auto place = std::make_shared<placeReply>(placeReply{2, places});
    cases.push_back(recordCase("placeReply",
                               "00000002 00000010 00000002 68310000 00000003 "
                               "00000010 00000002 68320000 00000001",
                               place, xdr_placeReply));
    // The count of 1 sends only the first entry of places; "mem>1" is five bytes padded to eight.
    auto xfer = std::make_shared<jobXfer>(jobXfer{1, "mem>1", places});
    cases.push_back(recordCase("jobXfer",
                               "00000001 00000005 6d656d3e 31000000 00000010 00000002 68310000 "
                               "00000003",
                               xfer, xdr_jobXfer));

    // The nullptr after "ut" is not sent: nIndex 2 sends two names. Loads 1.0 and 0.5 appear as
    // their IEEE 754 words 3f800000 and 3f000000, and the two trailing values 1 and 7 close the
    // record.
    static int status[] = {0x10, 0};
    static float li[] = {1.0f, 0.5f};
    static char *indices[] = {cstr("r1"), cstr("ut"), nullptr};
    static hostLoad loads[] = {{"h", status, li}};
    auto load = std::make_shared<loadReply>(loadReply{1, 2, indices, loads, 1, 7});
    cases.push_back(recordCase("loadReply",
                               "00000001 00000002 00000002 72310000 00000002 75740000 "
                               "0000001c 00000001 68000000 00000010 00000000 3f800000 3f000000 "
                               "00000001 00000007",
                               load, xdr_loadReply));

    // The name "qmt.conf" is 8 bytes with no padding needed, then 3, the text "a=b", and the one
    // extra name.
    auto conf = std::make_shared<qmtConfFile>(qmtConfFile{"qmt.conf", 3, cstr("a=b"), 1, extras});
    cases.push_back(recordCase("qmtConfFile",
                               "00000008 716d742e 636f6e66 00000003 00000003 613d6200 "
                               "00000001 00000001 78000000",
                               conf, xdr_qmtConfFile));

    auto list = std::make_shared<clusterList>(clusterList{1, clusters});
    cases.push_back(recordCase("clusterList", "00000001 00000002 63310000", list, xdr_clusterList));
    // Two entries sent: "K=v", then "" as a zero length word.
    auto plist = std::make_shared<ldmParamList>(ldmParamList{2, 4, params});
    cases.push_back(recordCase("ldmParamList", "00000002 00000004 00000003 4b3d7600 00000000",
                               plist, xdr_ldmParamList));
    // Wire order is not member order: 1, 60, 1000, then "ann".
    auto lock = std::make_shared<ldmLock>(ldmLock{1000, 1, 60, "ann"});
    cases.push_back(
        recordCase("ldmLock", "00000001 0000003c 000003e8 00000003 616e6e00", lock, xdr_ldmLock));
    auto resReq = std::make_shared<resourceInfoReq>(resourceInfoReq{1, 0, names, cstr(" ")});
    cases.push_back(recordCase("resourceInfoReq",
                               "00000001 00000000 00000003 6c696300 00000001 20000000", resReq,
                               xdr_resourceInfoReq));
    auto resReply = std::make_shared<resourceInfoReply>(resourceInfoReply{1, 0, shared});
    // No golden form; the sample includes an instance with no hosts and a null host list.
    cases.push_back(recordCase("resourceInfoReply", "", resReply, xdr_resourceInfoReply));

    // Only hostArchs[1] is set, so the round trip also covers an empty architecture name.
    auto info = std::make_shared<qmInfo>();
    info->nRes = 1;
    static resItem res[] = {{"mem", "memory", 1, 2, 4, 15}};
    info->resTable = res;
    info->nTypes = 1;
    strcpy(info->hostTypes[0], "LINUX64");
    info->nModels = 2;
    strcpy(info->hostModels[0], "X86");
    strcpy(info->hostModels[1], "ARM");
    info->cpuFactor[0] = 1.0f;
    info->cpuFactor[1] = 2.0f;
    strcpy(info->hostArchs[1], "aarch64");
    info->modelRefs[0] = 1;
    info->modelRefs[1] = 3;
    info->numUsrIndx = 5;
    info->numIndx = 11;
    cases.push_back(recordCase("qmInfo", "", info, xdr_qmInfo));
    cases.push_back(recordCase("hostInfoReply", "", sampleHostReply(), xdr_hostInfoReply));
    // The empty string as a zero length word, then 1 and 2, then the one name "c1".
    auto creq = std::make_shared<clusterInfoReq>(clusterInfoReq{"", 1, 2, clusters});
    cases.push_back(recordCase("clusterInfoReq", "00000000 00000001 00000002 00000002 63310000",
                               creq, xdr_clusterInfoReq));
    cases.push_back(recordCase("clusterInfoReply", "", sampleClusterReply(), xdr_clusterInfoReply));
    static char *strs[] = {cstr("ab"), cstr("")};
    cases.push_back(recordCase("strList_", "00000002 00000002 61620000 00000000",
                               std::make_shared<strList_>(strList_{2, strs}), xdr_strList_));
    static strPair_ pairs[] = {{cstr("k"), cstr("v")}};
    cases.push_back(recordCase(
        "namedPairList_", "00000001 6e000000 00000001 00000001 6b000000 00000001 76000000",
        std::make_shared<namedPairList_>(namedPairList_{cstr("n"), {1, pairs}}),
        xdr_namedPairList_));
    return cases;
}

// Each case checks the golden bytes when given, that decoding and re-encoding reproduces the
// sample, and that every strict prefix, including the empty one, fails to decode.
TEST(LdmXdr, GoldenBytesRoundTripsAndTruncation) {
    for (const RecordCase &c : recordCases()) {
        SCOPED_TRACE(c.name);
        Bytes sample = c.encodeSample();
        ASSERT_FALSE(sample.empty());
        if (!c.hex.empty()) {
            EXPECT_EQ(toHex(hexBytes(c.hex)), toHex(sample));
        }
        EXPECT_EQ(toHex(sample), toHex(c.decodeAgain(sample)));
        // n runs to size - 1, so the complete sample is never among the truncations.
        for (size_t n = 0; n < sample.size(); ++n)
            EXPECT_TRUE(c.decodeAgain(Bytes(sample.begin(), sample.begin() + n)).empty()) << n;
    }
}

// strListSize_ must never undercount the bytes xdr_strList_ writes, for every prefix of the list.
TEST(LdmXdr, StringListSizeCoversItsEncoding) {
    char *strs[] = {cstr(""), cstr("abc"), cstr("abcd"), cstr("abcdefg"), nullptr};
    for (int n = 0; n <= 4; ++n) {
        strList_ list{n, strs};
        qmHeader h = headerOf(24);
        Bytes out = encodeWith([&](XDR *x) { return xdr_strList_(x, &list, &h); });
        EXPECT_GE(strListSize_(&list), static_cast<int>(out.size())) << n;
    }
    strList_ withNull{5, strs};
    // Overhead of 8 for the list, then each string counts 8 plus its length rounded up to four: ""
    // 8, "abc" 12, "abcd" 12, "abcdefg" 16, and the null entry 8 like an empty string, 64 in all.
    EXPECT_EQ(8 + 8 + 12 + 12 + 16 + 8, strListSize_(&withNull));
}

TEST(LdmXdr, VersionGatedTailsTakeTheirDefaults) {
    qmHeader v24 = headerOf(24);
    // A load reply from a version 4 peer ends after the host records.
    auto load = std::make_unique<loadReply>();
    qmHeader v4 = headerOf(4);
    // The flags are preset to 9 so the test can see that the decode sets them to 0 rather than
    // leaving them alone.
    Bytes old = hexBytes("00000001 00000000 00000014 00000001 68000000 00000000 00000000");
    load->flags = 9;
    load->flags2 = 9;
    ASSERT_TRUE(decodeWith(old, [&](XDR *x) { return xdr_loadReply(x, load.get(), &v4); }));
    EXPECT_EQ(0, load->flags);
    EXPECT_EQ(0u, load->flags2);
    EXPECT_STREQ("h", load->loadMatrix[0].hostName);
    EXPECT_EQ(nullptr, load->indicies[0]);
    freeWith([&](XDR *x) { return xdr_loadReply(x, load.get(), &v4); });
    // A reply without load indices needs no name array to be sent.
    loadReply bare{0, 0, nullptr, nullptr, 0, 0};
    EXPECT_EQ(16u, encodeWith([&](XDR *x) { return xdr_loadReply(x, &bare, &v24); }).size());

    // A configuration file of length 0 from a version 17 peer: no text, no list.
    qmtConfFile conf{};
    qmHeader v17 = headerOf(17);
    // Preset so the test can see the decode set the text to nullptr and the count to -1.
    conf.text = cstr("stale");
    ASSERT_TRUE(decodeWith(hexBytes("00000001 61000000 00000000"),
                           [&](XDR *x) { return xdr_qmtConfFile(x, &conf, &v17); }));
    EXPECT_EQ(nullptr, conf.text);
    EXPECT_EQ(-1, conf.count);
    // Such a record sent on to a current peer carries an empty list, not a negative count.
    EXPECT_EQ(toHex(hexBytes("00000001 61000000 00000000 00000000")),
              toHex(encodeWith([&](XDR *x) { return xdr_qmtConfFile(x, &conf, &v24); })));

    // Tables from a version 7 peer: no architectures, every model value 1.
    auto info = std::make_unique<qmInfo>();
    qmHeader v7 = headerOf(7);
    // Preset so the test can see the version-7 decode clear the architecture rather than keep it.
    strcpy(info->hostArchs[0], "stale");
    // Zero resources, zero types, one model "A", then 2 read as numUsrIndx, 0x0b = 11 as numIndx,
    // and factor 1.0.
    Bytes tables = hexBytes(
        "00000000 00000000 00000001 00000001 41000000 00000002 0000000b "
        "3f800000");
    ASSERT_TRUE(decodeWith(tables, [&](XDR *x) { return xdr_qmInfo(x, info.get(), &v7); }));
    EXPECT_STREQ("A", info->hostModels[0]);
    EXPECT_STREQ("", info->hostArchs[0]);
    EXPECT_EQ(1, info->modelRefs[0]);
    EXPECT_EQ(11, info->numIndx);
    EXPECT_EQ(2, info->numUsrIndx);
    freeWith([&](XDR *x) { return xdr_qmInfo(x, info.get(), &v7); });
}

TEST(LdmXdr, HostileCountsAreRefusedBeforeAllocating) {
    struct Case {
        const char *name;
        Bytes bytes;
        std::function<Bytes(const Bytes &)> decode;
    };
    // Adapts any coder to decodeAgain at version 24, so an empty result means the bytes were
    // refused.
    auto with = [](auto coder) {
        return [coder](const Bytes &b) { return decodeAgain(b, 24, coder); };
    };
    // A 64-byte host name followed by a well-formed address and port: only the name's length can
    // cause the refusal.
    std::string host64(64, 'h');
    Bytes longName = words({64});
    longName.insert(longName.end(), host64.begin(), host64.end());
    Bytes addr = words({4, 0x7f000001, 2, 0});
    longName.insert(longName.end(), addr.begin(), addr.end());
    // Each input declares a negative count or one larger than the bytes that follow; "placeReply
    // beyond bytes", for instance, claims 1000 entries with only eight zero words behind it.
    Case cases[] = {
        {"placeReply negative", words({0xffffffff}), with(xdr_placeReply)},
        {"placeReply beyond bytes", words({1000}, 8), with(xdr_placeReply)},
        {"jobXfer huge", words({0x7fffffff, 0}, 4), with(xdr_jobXfer)},
        {"decisionReq prefs huge", words({0, 0, 0, 0, 0, 0x40000000}, 4), with(xdr_decisionReq)},
        {"decisionReq prefs negative", words({0, 0, 0, 0, 0, 0xfffffffe}), with(xdr_decisionReq)},
        {"loadReply nIndex negative", words({0, 0xffffffff}), with(xdr_loadReply)},
        {"loadReply nIndex beyond", words({0, 0x7fffffff}, 8), with(xdr_loadReply)},
        {"loadReply hosts beyond", words({0x10000000, 0}, 8), with(xdr_loadReply)},
        {"qmInfo resources negative", words({0x80000000}), with(xdr_qmInfo)},
        {"qmInfo resources beyond", words({0x01000000}, 64), with(xdr_qmInfo)},
        {"qmInfo 129 host types", words({0, 129}, 200), with(xdr_qmInfo)},
        {"qmInfo 1027 models", words({0, 0, 1027}, 5000), with(xdr_qmInfo)},
        {"clusterList negative", words({0xfffffffe}), with(xdr_clusterList)},
        {"ldmParamList beyond", words({0x20000000, 0}, 4), with(xdr_ldmParamList)},
        {"qmtConfFile count negative", words({0, 0, 0xffffffff}), with(xdr_qmtConfFile)},
        {"qmtConfFile text beyond", words({0, 1, 0x7ffffff0}), with(xdr_qmtConfFile)},
        {"resourceInfoReq beyond", words({0x40000000, 0}, 4), with(xdr_resourceInfoReq)},
        {"resourceInfoReply instances beyond", words({1, 0, 16, 0, 0x40000000}, 2),
         with(xdr_resourceInfoReply)},
        {"resourceInfoReply hosts negative", words({1, 0, 32, 0, 1, 16, 0, 0xffffffff}),
         with(xdr_resourceInfoReply)},
        {"masterInfo name fills its field", longName, with(xdr_masterInfo)},
        {"strList_ beyond", words({0x40000000}, 2), with(xdr_strList_)},
        {"strPairList_ negative", words({0xffffffff}), with(xdr_strPairList_)},
        {"strPairList_ beyond", words({0x10000000}, 4), with(xdr_strPairList_)},
        {"clusterInfoReq list beyond", words({0, 0x40000000, 0}, 4), with(xdr_clusterInfoReq)},
        {"clusterInfoReply clusters beyond", words({0x01000000, 16, 0, 0, 0}, 14),
         with(xdr_clusterInfoReply)},
        {"clusterInfoReply admins beyond",
         words({1, 16, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20000000}, 4),
         with(xdr_clusterInfoReply)},
        {"clusterInfoReply bit set negative",
         words({1, 16, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xffffffff}, 4),
         with(xdr_clusterInfoReply)},
        {"clusterInfoReply tables beyond their length", words({0, 12, 0, 0x10, 0}),
         with(xdr_clusterInfoReply)},
    };
    for (const Case &c : cases) EXPECT_TRUE(c.decode(c.bytes).empty()) << c.name;

    // The fixed tables hold exactly their capacity.
    auto info = std::make_unique<qmInfo>();
    qmHeader v24 = headerOf(24);
    Bytes full = words({0, 128}, 128 + 1 + 1026 * 4 + 2);
    full[128 * 4 + 8 + 3] = 0x02;  // nModels 1026; the rest are empty names and zero words
    full[128 * 4 + 8 + 2] = 0x04;
    ASSERT_TRUE(decodeWith(full, [&](XDR *x) { return xdr_qmInfo(x, info.get(), &v24); }));
    EXPECT_EQ(128, info->nTypes);
    EXPECT_EQ(1026, info->nModels);
    freeWith([&](XDR *x) { return xdr_qmInfo(x, info.get(), &v24); });
}

// At each version the record is encoded and decoded with the same header; fields the version does
// not carry come back as 0 or "", and the table shows admins from version 3, the resource set from
// 5, cInt11 and the type set from 8, cText from 10, and cName2 at 24.
TEST(LdmXdr, ClusterRecordsFromOlderPeersTakeDefaults) {
    struct Case {
        int version;
        int nAdmins, resBits, cInt11, typeBits;
        const char *cText, *cName2;
    };
    const Case cases[] = {
        {2, 0, 0, 0, 0, "", ""},   {3, 2, 0, 0, 0, "", ""},        {5, 2, 33, 0, 0, "", ""},
        {8, 2, 33, 11, 1, "", ""}, {10, 2, 33, 11, 1, "text", ""}, {24, 2, 33, 11, 1, "text", "n2"},
    };
    auto sample = sampleClusterReply();
    for (const Case &c : cases) {
        qmHeader h = headerOf(c.version);
        Bytes bytes = encodeWith([&](XDR *x) { return xdr_clusterInfoReply(x, sample.get(), &h); });
        auto reply = std::make_unique<clusterInfoReply>();
        ASSERT_TRUE(decodeWith(bytes, [&](XDR *x) {
            return xdr_clusterInfoReply(x, reply.get(), &h);
        })) << c.version;
        const shortCInfo &got = reply->clusters[0];
        EXPECT_STREQ("m1", got.masterName);
        EXPECT_EQ(10, got.cInts[9]);
        EXPECT_EQ(c.nAdmins, got.nAdmins) << c.version;
        EXPECT_EQ(c.resBits, got.resSet.n) << c.version;
        EXPECT_EQ(c.cInt11, got.cInt11) << c.version;
        EXPECT_EQ(c.typeBits, got.typeSet.n) << c.version;
        EXPECT_STREQ(c.cText, got.cText) << c.version;
        EXPECT_STREQ(c.cName2, got.cName2) << c.version;
        freeWith([&](XDR *x) { return xdr_clusterInfoReply(x, reply.get(), &h); });
    }
}

// The word at bytes 8 to 11 holds the type in its upper half and the model in its lower half. At
// version 24, type -1 or 129 gives 0x80 and model 2000 or -5 gives 0x402, while 3 and 1026 pass;
// version 17 caps both at 0x80; version 5 turns 26 and 31 into 0x19 and 0x1e and leaves 25 and 30
// as they are.
TEST(LdmXdr, HostTypeAndModelIndicesAreClampedForThePeer) {
    struct Case {
        int version, type, model;
        const char *typeWord;
    };
    const Case cases[] = {
        {24, -1, 2000, "00800402"},  {24, 129, -5, "00800402"}, {24, 3, 1026, "00030402"},
        {17, 200, 2000, "00800080"}, {5, 26, 31, "0019001e"},   {5, 25, 30, "0019001e"},
    };
    for (const Case &c : cases) {
        shortHInfo host{};
        strcpy(host.hostName, "h");
        strcpy(host.hostText, "-");
        float none = 0;
        host.loadThresholds = &none;
        host.hostType = c.type;
        host.hostModel = c.model;
        qmHeader h = headerOf(c.version);
        // No load indices and no resource words, so the record stays short.
        shortHInfoDims dims{0, 0};
        Bytes out = encodeWith([&](XDR *x) { return xdr_shortHInfo(x, &host, &h, &dims); });
        ASSERT_GE(out.size(), 12u);
        EXPECT_EQ(toHex(hexBytes(c.typeWord)), toHex(Bytes(out.begin() + 8, out.begin() + 12)))
            << c.version << " " << c.type << " " << c.model;
    }
}

// Version 13 still carries maxMem 70000, the host text and the model table, but not the sample's
// attrA 4, attrB 8, address, attrC to attrE or the second bit set, which come back as the defaults
// checked below.
TEST(LdmXdr, HostReplyFromOlderPeersTakesDefaults) {
    auto sample = sampleHostReply();
    qmHeader v13 = headerOf(13);
    Bytes old = encodeWith([&](XDR *x) { return xdr_hostInfoReply(x, sample.get(), &v13); });
    ASSERT_FALSE(old.empty());
    auto reply = std::make_unique<hostInfoReply>();
    ASSERT_TRUE(decodeWith(old, [&](XDR *x) { return xdr_hostInfoReply(x, reply.get(), &v13); }));
    const shortHInfo &h = reply->hosts[0];
    EXPECT_EQ(70000, h.maxMem);
    EXPECT_STREQ("rack1", h.hostText);
    EXPECT_STREQ("X86", reply->tables.hostModels[0]);
    EXPECT_EQ(2, h.attrA);
    EXPECT_EQ(1, h.attrB);
    EXPECT_EQ(0, h.addr.ss_family);
    EXPECT_EQ(-1, h.attrC);
    EXPECT_EQ(1, h.attrD);
    EXPECT_EQ(-1, h.attrE);
    EXPECT_EQ(0, h.resBitSet2[0]);
    freeWith([&](XDR *x) { return xdr_hostInfoReply(x, reply.get(), &v13); });
}

TEST(LdmXdr, HostReplyBoundsAndBadAddresses) {
    struct Case {
        const char *name;
        int version;
        Bytes bytes;
        bool accepted;
    };
    // One host, no load indices, empty tables; the host record holds nSets words.
    auto oneHost = [](uint32_t length, std::initializer_list<uint32_t> sets, Bytes tail = {}) {
        // One host, no load indices, empty tables, then the host record's length word and fields;
        // the set words follow. The length grows four bytes per set word: 0x34 for {0, 7}, 0x3c
        // with two words, 0x40 with three.
        Bytes b = words({1, 0, 0, 0, 0, length, 1, 0x68000000, 0, 0, 0, 0, 0, 0, 0, 0});
        Bytes s = words(sets);
        b.insert(b.end(), s.begin(), s.end());
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // Two address texts, each after three zero words: one parses and one does not.
    Bytes badAddr = words({0, 0, 0, 3, 0x62616400});
    Bytes goodAddr = words({0, 0, 0, 7, 0x312e322e, 0x332e3400});
    std::string text512(512, 't');
    // A record whose host text is 512 bytes, which fills the text field and is refused.
    Bytes longText = words({1, 0, 0, 0, 0, 0x228, 1, 0x68000000, 0x80000000, 0, 0, 512});
    longText.insert(longText.end(), text512.begin(), text512.end());
    Bytes rest = words({0, 0, 0, 0, 0, 0, 0});
    longText.insert(longText.end(), rest.begin(), rest.end());
    const Case cases[] = {
        {"two set words fit", 4, oneHost(0x3c, {2, 1, 2, 7}), true},
        {"three set words do not", 4, oneHost(0x40, {3, 1, 2, 3, 7}), false},
        {"negative set count", 4, oneHost(0x34, {0xffffffff, 7}), false},
        {"address parses", 16, oneHost(0x34, {0, 7}, goodAddr), true},
        {"address does not parse", 16, oneHost(0x34, {0, 7}, badAddr), false},
        {"host text fills its field", 4, longText, false},
        {"hosts beyond bytes", 4, words({0x01000000, 0, 0, 0, 0}, 16), false},
        {"load indices negative", 4, words({1, 0xffffffff, 0, 0, 0}), false},
        {"129 host types", 4, words({0, 0, 0, 129, 0}, 200), false},
        {"1027 models", 4, words({0, 0, 0, 0, 1027}, 3000), false},
        {"resource names beyond", 4, words({0, 0, 0x10000000, 0, 0}), false},
    };
    for (const Case &c : cases) {
        qmHeader h = headerOf(c.version);
        auto reply = std::make_unique<hostInfoReply>();
        bool ok =
            decodeWith(c.bytes, [&](XDR *x) { return xdr_hostInfoReply(x, reply.get(), &h); });
        EXPECT_EQ(c.accepted, ok) << c.name;
        // Only the version-16 cases carry an address, so only there is the family checked.
        if (ok && c.version == 16) {
            EXPECT_EQ(AF_INET, reply->hosts[0].addr.ss_family);
        }
        // Also runs after refused decodes, releasing what they allocated.
        freeWith([&](XDR *x) { return xdr_hostInfoReply(x, reply.get(), &h); });
    }
}

}  // namespace
