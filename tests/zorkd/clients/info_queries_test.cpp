// The informational queries over the host table and the resource groups,
// run in-process on a loopback channel against a small cluster.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/net/sockaddr.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_admin.h"
#include "shared/libxdr/zor_records_client.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "tests/support/channel_support.h"
#include "tests/support/loopback_channel.h"
#include "tests/support/resreq_fixture.h"
#include "tests/support/scratch_dir.h"
#include "zorkd/clients/info_queries.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/sched.h"

namespace {

// The dispatcher reads this record through zkd; SetUp resets it to a default value before each
// test, and tests set masterList, masterName and secPlugin on it directly.
ZorkdRecord record;

// Encodes s as an XDR string: a 4-byte big-endian length, the bytes, then zero padding to a
// multiple of four. For example, "abcde" gives length 5, five bytes and three pad bytes, 12 bytes
// in all; the empty string gives four zero bytes.
std::string xdrStr(const std::string &s) {
    std::string out(4, '\0');
    uint32_t n = htonl(static_cast<uint32_t>(s.size()));
    memcpy(out.data(), &n, 4);
    out += s;
    // The outer modulo keeps an already aligned length from getting four pad bytes: size 8 gives
    // (4 - 0) % 4 = 0.
    out.append((4 - s.size() % 4) % 4, '\0');
    return out;
}
// Encodes v as four big-endian bytes, the XDR unsigned int.
std::string xdrU32(uint32_t v) {
    v = htonl(v);
    return std::string(reinterpret_cast<char *>(&v), 4);
}

// Dispatches one request with `body` and returns the one queued reply.
std::string ask(LoopbackChannel &conn, int opcode, std::string body, int *rc = nullptr) {
    // The header carries only the opcode and the body length. The body is decoded in place from
    // the by-value string, which lives until switch_ returns.
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = opcode;
    h.length = static_cast<int>(body.size());
    XDR xdrs;
    xdrmem_create(&xdrs, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
    // switch_'s result is what the handler returned. Some tests expect 0 even when the reply
    // header carries an error status, and others expect -1.
    int result = switch_(conn.chan, &xdrs, &h);
    xdr_destroy(&xdrs);
    if (rc) *rc = result;
    // The queued replies are copied out first. The send queue is then drained and each buffer
    // freed, so the next ask sees only its own reply. With nothing queued the result is an empty
    // string.
    std::vector<std::string> sent = conn.messages();
    while (conn.chan->send->num > 0) {
        auto *e = static_cast<chanbuf_t *>(listpop(conn.chan->send));
        free(e->data);
        free(e);
    }
    return sent.empty() ? std::string() : sent.back();
}

// Decodes one reply message. The first ZOR_MSGHDR_SIZE bytes become the header, and the coder runs
// on the rest into rec. The destructor frees rec only when decoding succeeded, so pointers inside
// rec stay valid only while this object lives.
template <class T>
struct Decoded {
    T rec{};
    zor_msghdr header{};
    bool ok = false;
    bool_t (*coder)(XDR *, T *, zor_msghdr *);
    Decoded(const std::string &msg, bool_t (*c)(XDR *, T *, zor_msghdr *)) : coder(c) {
        header = decodeHeader(msg.data());
        XDR xdrs;
        // The body is copied into its own string so the XDR stream covers exactly the body's
        // bytes.
        std::string body = msg.substr(ZOR_MSGHDR_SIZE);
        xdrmem_create(&xdrs, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
        ok = coder(&xdrs, &rec, &header);
        xdr_destroy(&xdrs);
    }
    ~Decoded() {
        if (ok) xdr_freeRecord(coder, &rec, &header);
    }
};

// Builds a ZOR_HOST_INFO body: the requirement string, the name count, then each name. Tests pass
// an empty requirement and no names to ask for every host.
std::string hostInfoReq(const std::string &resreq, const std::vector<std::string> &names) {
    std::string b = xdrStr(resreq) + xdrU32(static_cast<uint32_t>(names.size()));
    for (const std::string &n : names) b += xdrStr(n);
    return b;
}

// A host's values by attribute name.
std::map<std::string, zor_value_t> valuesOf(const zor_hostinfo_reply_t &r, const char *host) {
    // Values are matched to attrNames by position. A host missing from the reply gives an empty
    // map, and operator[] then yields a value-initialised zor_value_t.
    std::map<std::string, zor_value_t> out;
    for (int i = 0; i < r.hostCount; i++)
        if (strcmp(r.hosts[i].host, host) == 0)
            for (int a = 0; a < r.attrCount; a++) out[r.attrNames[a]] = r.hosts[i].values[a];
    return out;
}
// The reply's host names, in reply order.
std::vector<std::string> hostsOf(const zor_hostinfo_reply_t &r) {
    std::vector<std::string> out;
    for (int i = 0; i < r.hostCount; i++) out.emplace_back(r.hosts[i].host);
    return out;
}

// Each test gets a fresh ResReqFixture cluster and loopback channel. SetUp points zkd at the
// file-level record and registers the query handlers. It also turns IPv6 support on, and TearDown
// turns it off again.
class InfoQueries : public ::testing::Test {
  protected:
    void SetUp() override {
        zkd = &record;
        record = ZorkdRecord{};
        infoQueryHandlers();
        setIPv6Support_(1);
        // Two load indices past the built-in ones: tlu is listed, the
        // scavenging code is not.
        strcpy(f.info()->resTable[11].name, "tlu");
        strcpy(f.info()->resTable[12].name, "scode");
        // Raising numIndx to 13 takes in the two names just written at indices 11 and 12.
        f.info()->numIndx = 13;
        // Each host account gets one slot more than it has free. For example, hostA's accounts
        // with 2 and 3 free become 3 and 4 slots, giving the 3 + 4 and 2 + 3 the first test
        // expects.
        for (size_t i = 0; i < f.size(); i++)
            for (link_t *c = f.at(i)->hostAccts->next; c; c = c->next) {
                auto *a = static_cast<HostAcct *>(c->ptr);
                a->slots.numSlots = a->slots.numFree + 1;
            }
    }
    void TearDown() override { setIPv6Support_(0); }
    ResReqFixture f;
    LoopbackChannel conn;
};

TEST_F(InfoQueries, HostInfoListsEveryHostWithTheDefaultLoadAndSharedAttributes) {
    // An empty requirement and an empty name list select every host in the table.
    std::string msg = ask(conn, ZOR_HOST_INFO, hostInfoReq("", {}));
    Decoded<zor_hostinfo_reply_t> r(msg, xdr_zor_hostinfo_reply);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.header.opcode, ZOR_HOST_INFO_REPLY);
    EXPECT_EQ(r.header.status, 0);
    // The attributes are 27 built-in names from status to nthreads, then tlu, then three shared
    // resources from scratch to fs.
    ASSERT_EQ(r.rec.attrCount, 27 + 1 + 3);
    EXPECT_STREQ(r.rec.attrNames[0], "status");
    EXPECT_STREQ(r.rec.attrNames[26], "nthreads");
    EXPECT_STREQ(r.rec.attrNames[27], "tlu");
    EXPECT_STREQ(r.rec.attrNames[28], "scratch");
    EXPECT_STREQ(r.rec.attrNames[30], "fs");
    EXPECT_EQ(r.rec.hostCount, 4);

    auto a = valuesOf(r.rec, "hostA.example.com");
    EXPECT_EQ(a["type"].type, ZOR_VALUE_STRING);
    EXPECT_STREQ(a["type"].value.str, "X86_64");
    EXPECT_STREQ(a["model"].value.str, "-");
    EXPECT_EQ(a["ncpus"].value.i, 4);
    EXPECT_EQ(a["cpuf"].type, ZOR_VALUE_FLOAT);
    EXPECT_FLOAT_EQ(a["cpuf"].value.f, 1.5f);
    EXPECT_FLOAT_EQ(a["mem"].value.f, 100.0f);
    EXPECT_FLOAT_EQ(a["r1m"].value.f, 0.5f);
    EXPECT_FLOAT_EQ(a["r15s"].value.f, 0.1f);
    EXPECT_EQ(a["maxmem"].value.i, 8000);
    EXPECT_EQ(a["slot"].value.i, 3 + 4);
    EXPECT_EQ(a["freeslot"].value.i, 2 + 3);
    EXPECT_STREQ(a["resourceattr"].value.str, "(gpu)");
    EXPECT_EQ(a["nthreads"].value.i, 8);
    EXPECT_STREQ(a["scratch"].value.str, "10");
    EXPECT_STREQ(a["lic"].value.str, "-");

    auto c = valuesOf(r.rec, "hostC");
    EXPECT_EQ(c["ncpus"].value.i, INT_MAX);  // 0 is no value
    EXPECT_EQ(c["maxmem"].value.i, INT_MAX);
    EXPECT_STREQ(c["resourceattr"].value.str, "None");
    auto d = valuesOf(r.rec, "hostD");
    EXPECT_EQ(d["ls"].value.i, INT_MAX);  // no load
    EXPECT_FLOAT_EQ(d["mem"].value.f, 0.0f);
}

// The "tlu" a host query reports is the value of the last load reply aged
// by the seconds since that reply: the first load's time until an update
// comes, then the update's. A host the reply did not cover keeps its vector.
TEST_F(InfoQueries, HostInfoAgesTheReportedTluByTheSecondsSinceItsLoadReply) {
    // hostA gets a zeroed load vector of 13 entries, so index 11 exists for the tlu value. hostC
    // gets 7 at that index but has no hosttlu entry.
    HostRecord *a = f.host[0];
    delete[] a->load->li;
    a->load->li = new float[13]();
    a->info->numIndx = 13;
    HostRecord *c = f.host[2];
    delete[] c->load->li;
    c->load->li = new float[13]();
    c->load->li[11] = 7;
    c->info->numIndx = 13;
    // One hosttlu entry: hostA with a value of 40. nHosts is the entry count. An update time of 0
    // means no update has come yet, so ages count from the init time 1000.
    hostTable.hosttlu = static_cast<HostTlu *>(calloc(1, sizeof(HostTlu)));
    hostTable.hosttlu[0] = {strdup(a->hostName), 40};
    hostTable.nHosts = 1;
    hostTable.tlureceivetimeinit = 1000;
    hostTable.tlureceivetimeupdate = 0;

    auto tluNow = [&](const char *host) {
        Decoded<zor_hostinfo_reply_t> r(ask(conn, ZOR_HOST_INFO, hostInfoReq("", {})),
                                        xdr_zor_hostinfo_reply);
        EXPECT_TRUE(r.ok);
        return valuesOf(r.rec, host)["tlu"].value.f;
    };
    // The clock is pinned, so each age in seconds is exact. It is set to 1025 here and advanced to
    // 1035 below.
    zor_clock_set(1025);
    EXPECT_FLOAT_EQ(65, tluNow(a->hostName)) << "40 + 25 s since the first load";
    hostTable.tlureceivetimeupdate = 1020;
    zor_clock_advance(10);
    EXPECT_FLOAT_EQ(55, tluNow(a->hostName)) << "40 + 15 s since the update";
    EXPECT_FLOAT_EQ(2147483648.0f, tluNow("hostC")) << "no record: no value";
    hostTable.hosttlu[0].tlu = 2147483648.0f;
    EXPECT_FLOAT_EQ(2147483648.0f, tluNow(a->hostName)) << "a reported no-value stays one";

    // hostTable persists across tests and the fixture does not reset it, so the clock, the entry
    // and the times are all put back here.
    zor_clock_release();
    free(hostTable.hosttlu[0].hostName);
    free(hostTable.hosttlu);
    hostTable.hosttlu = nullptr;
    hostTable.nHosts = 0;
    hostTable.tlureceivetimeinit = hostTable.tlureceivetimeupdate = 0;
}

TEST_F(InfoQueries, HostInfoNamesMatchByNameOrAddressMappedOrNot) {
    // hostB gets a plain IPv4 address and hostC the IPv4-mapped IPv6 form.
    sockaddr_pton(&f.at(1)->addr, "192.0.2.7");         // hostB, IPv4
    sockaddr_pton(&f.at(2)->addr, "::ffff:192.0.2.9");  // hostC, mapped IPv6
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> hosts;
    };
    // Several cases are covered. A short name matches the full name, and case is ignored. An IPv4
    // name matches the mapped address and a mapped name matches the plain one. An unmatched name
    // is dropped, and a list with no match returns no hosts rather than all of them. A different
    // domain does not match.
    const Case cases[] = {
        {{"hostA"}, {"hostA.example.com"}},
        {{"HOSTA.example.com"}, {"hostA.example.com"}},
        {{"192.0.2.7"}, {"hostB"}},
        {{"::ffff:192.0.2.7"}, {"hostB"}},
        {{"192.0.2.9"}, {"hostC"}},
        {{"192.0.2.99", "nohost"}, {}},
        {{"hostA.other", "HOSTB"}, {"hostB"}},
    };
    for (const Case &c : cases) {
        std::string msg = ask(conn, ZOR_HOST_INFO, hostInfoReq("", c.names));
        Decoded<zor_hostinfo_reply_t> r(msg, xdr_zor_hostinfo_reply);
        // The first requested name labels any failure.
        ASSERT_TRUE(r.ok) << c.names[0];
        EXPECT_EQ(hostsOf(r.rec), c.hosts) << c.names[0];
    }
}

TEST_F(InfoQueries, HostInfoSlotsFollowTheHostStatus) {
    // The fixture's accounts give hostA 7 slots with 5 free.
    HostRecord *a = f.at(0);  // 7 slots, 5 free
    struct Case {
        unsigned status;
        int slot, freeslot;
    };
    // Status 0 reports the account totals. Each nonzero status in the table replaces them: 0x2
    // alone gives 0 and 0, and the rest, including 0x2 together with 0x200, give 2 and 0.
    const Case cases[] = {
        {0, 7, 5}, {0x1, 2, 0}, {0x2, 0, 0}, {0x800, 2, 0}, {0x2 | 0x200, 2, 0},
    };
    for (const Case &c : cases) {
        a->status = c.status;
        std::string msg = ask(conn, ZOR_HOST_INFO, hostInfoReq("", {"hostA"}));
        Decoded<zor_hostinfo_reply_t> r(msg, xdr_zor_hostinfo_reply);
        ASSERT_TRUE(r.ok);
        auto v = valuesOf(r.rec, "hostA.example.com");
        // std::hex prints a failing status in the same form as the case table.
        EXPECT_EQ(v["slot"].value.i, c.slot) << std::hex << c.status;
        EXPECT_EQ(v["freeslot"].value.i, c.freeslot) << std::hex << c.status;
    }
}

TEST_F(InfoQueries, HostInfoRequirementSelectsAndRefusals) {
    // The requirement filters the host list. The names are sorted because this test does not check
    // reply order.
    std::string msg = ask(conn, ZOR_HOST_INFO, hostInfoReq("select(maxmem > 1000)", {}));
    Decoded<zor_hostinfo_reply_t> r(msg, xdr_zor_hostinfo_reply);
    ASSERT_TRUE(r.ok);
    std::vector<std::string> hosts = hostsOf(r.rec);
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, (std::vector<std::string>{"hostA.example.com", "hostD"}));

    int rc = 0;
    // A malformed requirement still returns 0 from the handler; the error travels only as the
    // header status.
    msg = ask(conn, ZOR_HOST_INFO, hostInfoReq("select(maxmem >", {}), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(decodeHeader(msg.data()).status, 38);
    // A name count far beyond what the body holds gives a different header status from the parse
    // error.
    msg = ask(conn, ZOR_HOST_INFO, xdrStr("") + xdrU32(1000000), &rc);  // count past the body
    EXPECT_EQ(decodeHeader(msg.data()).status, 3);
}

TEST_F(InfoQueries, SummaryMasterListAndTypes) {
    // hostD is closed and hostB unavailable, so the per-state counts are 2, 1, 1 and 0 over 4
    // hosts.
    f.at(3)->state = HOST_CLOSED;
    f.at(1)->state = HOST_UNAVAIL;
    Decoded<zor_hostsummary_t> s(ask(conn, ZOR_HOST_SUMMARY, ""), xdr_zor_hostsummary);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.rec.total, 4);
    ASSERT_EQ(s.rec.stateCount, 4);
    EXPECT_STREQ(s.rec.stateNames[2], "CLOSED");
    EXPECT_EQ(std::vector<int>(s.rec.stateHosts, s.rec.stateHosts + 4),
              (std::vector<int>{2, 1, 1, 0}));
    // Ten utilisation buckets, the last labelled 100%.
    ASSERT_EQ(s.rec.utCount, 10);
    EXPECT_STREQ(s.rec.utNames[9], "100%");
    // hostA (ut 0.0) and hostC (0.0): hostB is unavailable, hostD has no load.
    EXPECT_EQ(s.rec.utHosts[0], 2);

    // The list is split on whitespace. Only hostB and hostA survive, each reported under its table
    // name, in list order. Char arrays are used because the record fields hold mutable char
    // pointers.
    char masters[] = "hostB nohost hostB.example.com hostA";
    char master[] = "hostB";
    record.masterList = masters;
    record.masterName = master;
    Decoded<zor_masterlist_t> m(ask(conn, ZOR_MASTER_LIST, ""), xdr_zor_masterlist);
    ASSERT_TRUE(m.ok);
    EXPECT_STREQ(m.rec.master, "hostB");
    ASSERT_EQ(m.rec.count, 2);
    EXPECT_STREQ(m.rec.candidates[0], "hostB");
    EXPECT_STREQ(m.rec.candidates[1], "hostA.example.com");

    Decoded<zor_hosttypes_t> t(ask(conn, ZOR_HOST_TYPES, ""), xdr_zor_hosttypes);
    ASSERT_TRUE(t.ok);
    // The types are sorted because the test checks the set of types, not their order.
    std::vector<std::string> types(t.rec.types, t.rec.types + t.rec.count);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"PPC64", "X86_64"}));
}

}  // namespace

namespace {

// SetUp sets the fixture's group table aside so that only the groups read from XML exist. TearDown
// frees those groups, restores the fixture's table and closes the log.
class GroupQuery : public InfoQueries {
  protected:
    void SetUp() override {
        InfoQueries::SetUp();
        fixtureGroups = resGroups.hgtab;
        resGroups.hgtab = nullptr;
        zor_openlog_syslog("groupquery", "LOG_ERR");
    }
    void TearDown() override {
        freeResGroups();
        resGroups.hgtab = fixtureGroups;
        zor_closelog();
        InfoQueries::TearDown();
    }
    // Wraps body in the root element, writes it to the scratch directory and returns
    // xmlresgroupinit's result, which tests expect to be 0.
    int read(const std::string &body) {
        std::string path = dir.write(
            "ResourceGroups.xml", "<?xml version=\"1.0\"?>\n<ResourceGroupConfiguration>" + body +
                                      "</ResourceGroupConfiguration>");
        return xmlresgroupinit(path.c_str());
    }
    hashtab_t *fixtureGroups = nullptr;
    ScratchDir dir;
};

TEST_F(GroupQuery, GroupsWithMembersSlotsAndConfiguration) {
    // There are four groups. "list" has an explicit member hostB with 3 slots and an unknown
    // hostZ. "req" has a requirement, "bad" has a broken requirement and a broken slot formula,
    // and "all" has neither. &gt; is the XML escape that reads back as '>'.
    ASSERT_EQ(0, read("<ResourceGroup ResourceGroupName=\"list\"><Description>d</Description>"
                      "<ResourceList><R ResourceID=\"hostB\" availableSlots=\"3\"/>"
                      "<R ResourceID=\"hostZ\"/></ResourceList></ResourceGroup>"
                      "<ResourceGroup ResourceGroupName=\"req\"><ResourceRequirement>"
                      "select(maxmem &gt; 1000)</ResourceRequirement></ResourceGroup>"
                      "<ResourceGroup ResourceGroupName=\"bad\" availableSlots=\"ncpus +\">"
                      "<ResourceRequirement>select(maxmem &gt;</ResourceRequirement>"
                      "</ResourceGroup>"
                      "<ResourceGroup ResourceGroupName=\"all\"/>"));
    // populateHostGroups runs after the read so the groups get their hosts.
    populateHostGroups();
    Decoded<zor_hostgroupinfo_list_t> all(ask(conn, ZOR_HOSTGROUP_INFO, xdrStr("")),
                                          xdr_zor_hostgroupinfo_list);
    ASSERT_TRUE(all.ok);
    std::vector<std::string> names;
    for (int i = 0; i < all.rec.count; i++) names.emplace_back(all.rec.infos[i].name);
    // LOST_AND_FOUND holds no host and is left out.
    EXPECT_EQ(names, (std::vector<std::string>{"list", "req", "bad", "all"}));

    const zor_hostgroupinfo_t &list = all.rec.infos[0];
    // The member string is space-terminated and holds only hosts the table knows.
    EXPECT_STREQ(list.hosts, "hostB ");
    EXPECT_EQ(list.free + list.used, 3);
    ASSERT_NE(list.conf, nullptr);
    EXPECT_STREQ(list.conf->description, "d");
    EXPECT_EQ(list.conf->flags, 0);
    EXPECT_STREQ(list.conf->resreq, "");  // absent travels empty
    ASSERT_EQ(list.conf->count, 2);       // the configured entries, known or not
    EXPECT_STREQ(list.conf->members[0].host, "hostB");
    EXPECT_EQ(list.conf->members[0].slots, 3);
    EXPECT_STREQ(list.conf->members[1].host, "hostZ");

    const zor_hostgroupinfo_t &req = all.rec.infos[1];
    EXPECT_EQ(req.conf->flags, ZOR_HOSTGROUP_RESREQ);
    EXPECT_STREQ(req.conf->resreq, "select(maxmem > 1000)");
    EXPECT_EQ(req.conf->count, 0);
    const zor_hostgroupinfo_t &bad = all.rec.infos[2];
    // A part that fails to parse is reported up to the point of failure, followed by *INVALID*.
    EXPECT_STREQ(bad.conf->resreq, "select(maxmem > *INVALID*");
    EXPECT_EQ(bad.conf->flags, ZOR_HOSTGROUP_RESREQ | ZOR_HOSTGROUP_FORMULA);
    EXPECT_STREQ(bad.conf->slotFormula, "ncpus + *INVALID*");
    // A group with neither a list nor a requirement carries the requirement flag with an empty
    // requirement.
    EXPECT_EQ(all.rec.infos[3].conf->flags, ZOR_HOSTGROUP_RESREQ);
    EXPECT_STREQ(all.rec.infos[3].conf->resreq, "");

    // Named groups only, unknown names ignored.
    Decoded<zor_hostgroupinfo_list_t> two(
        ask(conn, ZOR_HOSTGROUP_INFO, xdrStr(" all  nogroup\treq ")), xdr_zor_hostgroupinfo_list);
    ASSERT_TRUE(two.ok);
    // Names may be split by any whitespace. The reply keeps configuration order, so req comes
    // before all even though all was named first.
    ASSERT_EQ(two.rec.count, 2);
    EXPECT_STREQ(two.rec.infos[0].name, "req");
    EXPECT_STREQ(two.rec.infos[1].name, "all");

    int rc = 0;
    // A lone u32 of 100 reads as a string length running past the body. Unlike the host query,
    // this handler returns -1 as well as setting a header status.
    std::string msg = ask(conn, ZOR_HOSTGROUP_INFO, xdrU32(100), &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(decodeHeader(msg.data()).status, 3);
}

TEST(SplitWords, AtMostNWords) {
    // There are four words, but the limit of 3 stops the split after "c". Tabs and newlines
    // separate words just as spaces do.
    char text[] = "  a b\tc\n d ";
    char *words[3];
    int count = -1;
    EXPECT_EQ(splitwords(text, &count, words, 3), 3);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(words[2], "c");
    char blank[] = " \t ";
    // A blank string yields no words.
    EXPECT_EQ(splitwords(blank, &count, words, 3), 0);
}

}  // namespace

namespace {

// Makes a node with a fresh weight and appends it under parent; a root passes nullptr.
ConsumerNode *addNode(ConsumerNode *parent, const char *name) {
    ConsumerNode *n = nodenew(name);
    n->w = weightnew();
    if (parent) nodeappend(parent, n);
    return n;
}

TEST_F(GroupQuery, TreeDumpListsGroupsAndEveryNodeInLevelOrder) {
    ASSERT_EQ(0, read("<ResourceGroup ResourceGroupName=\"list\"><ResourceList>"
                      "<R ResourceID=\"hostB\" availableSlots=\"3\"/></ResourceList>"
                      "</ResourceGroup>"));
    populateHostGroups();
    // Tree T has children a and b. Node a borrows from b, and b lends to /T/a through a basket on
    // the stack.
    ConsumerTree *t = treenew("T");
    t->root = addNode(nullptr, "T");
    ConsumerNode *a = addNode(t->root, "a");
    ConsumerNode *b = addNode(t->root, "b");
    ASSERT_EQ(0, treemakehashes(t));
    weight *wa = nodeweight(a);
    wa->priority = 5;
    wa->totalBasket.total = 4;
    wa->totalBasket.use = 1;
    wa->ownBasket.own = 2;
    wa->shareBasket.share = 3;
    wa->shareBasket.dshare = 0.5;
    wa->shareBasket.shareLimit = 7;
    enqueueLink(wa->borrowFrom, b);
    weight *wb = nodeweight(b);
    basket lending{};
    char borrower[] = "/T/a";
    lending.name = borrower;
    lending.lend = 2;
    lending.lent = 1;
    enqueueLink(wb->lendTo, &lending);
    wb->lendBasket.lent = 1;
    // Pointing the group's policy at t and forest.pcb at t makes the dump walk this tree. Both are
    // restored right after the request, before any assertion could return early.
    HostGroup *g = findHostGroup("list");
    g->policy = t;
    ConsumerTree *savedPcb = forest.pcb;
    forest.pcb = t;

    std::string msg = ask(conn, ZOR_CONSUMER_TREE, "");
    forest.pcb = savedPcb;
    g->policy = nullptr;
    popLink(wa->borrowFrom);  // neither entry is the tree's to free
    popLink(wb->lendTo);
    treefree(t);

    EXPECT_EQ(decodeHeader(msg.data()).opcode, ZOR_CONSUMER_TREE_REPLY);
    // The dump lists the groups and host accounts, then the consumers in level order: /T, /T/a,
    // /T/b. The own, borrow and lend lines appear only for the nodes whose weights set them.
    std::string expected =
        "1 resource group: list\n"
        "host accounts:\n "
        "hostB                                  total 3, free 3, allocated 0, standby 0\n "
        "\ntotal slots: 3 free 3 allocated 0 standby 0\n"
        "\nconsumer: /T  priority: 0\n"
        "total slots 0 use 0\n"
        "   share 0 dshare 0.00 limit - planned 0 used 0 free 0 recalled 0 total 0\n"
        "\nconsumer: /T/a  priority: 5\n"
        "total slots 4 use 1\n"
        "own 2 free 0 use 0 total 0\n"
        "   share 3 dshare 0.50 limit 7 planned 0 used 0 free 0 recalled 0 total 0\n"
        "   borrow use 0  limit - \n"
        "   borrow from: /T/b  \n"
        "\nconsumer: /T/b  priority: 0\n"
        "total slots 0 use 0\n"
        "   share 0 dshare 0.00 limit - planned 0 used 0 free 0 recalled 0 total 0\n"
        "   lend lent 1 limit - \n"
        "      /T/a lend 2 lent 1\n";
    // The payload ends with a terminating NUL.
    EXPECT_EQ(msg.substr(ZOR_MSGHDR_SIZE), expected + '\0');
}

}  // namespace

namespace {

TEST_F(InfoQueries, TreeDumpHoldsAPathLongerThanAnyFixedSlack) {
    // A 20000-character child name. The test checks that its whole line appears and that the
    // header length matches the payload size.
    std::string name(20000, 'n');
    ConsumerTree *t = treenew("T");
    t->root = addNode(nullptr, "T");
    addNode(t->root, name.c_str());
    ASSERT_EQ(0, treemakehashes(t));
    ConsumerTree *savedPcb = forest.pcb;
    forest.pcb = t;
    std::string msg = ask(conn, ZOR_CONSUMER_TREE, "");
    forest.pcb = savedPcb;
    treefree(t);
    EXPECT_NE(msg.find("\nconsumer: /T/" + name + "  priority: 0\ntotal slots 0 use 0\n"),
              std::string::npos);
    EXPECT_EQ(decodeHeader(msg.data()).length + ZOR_MSGHDR_SIZE, static_cast<int>(msg.size()));
}

}  // namespace

namespace {

// A leaf consumer "a" of tree T with its forest record holding one waiting
// and two running allocations; the first running one holds nine hosts.
class AllocQueries : public InfoQueries {
  protected:
    // Owns the strings and host accounts that the Allocation points into. The vectors are sized
    // before any pointer is taken, so the addresses stay fixed while allocs lives.
    struct TestAlloc {
        Allocation a{};
        std::string id, consumer;
        std::vector<HostAcct> accts;
        std::vector<std::string> names;
    };
    void SetUp() override {
        InfoQueries::SetUp();
        t = treenew("T");
        t->root = addNode(nullptr, "T");
        leaf = addNode(t->root, "a");
        ASSERT_EQ(0, treemakehashes(t));
        // refreshForestLeafs registers the leaf, and getforestleaf returns the forest record that
        // the allocations are queued on.
        refreshForestLeafs(leaf, 1);
        rec = getforestleaf("a");
        ASSERT_NE(rec, nullptr);
        client.name = const_cast<char *>("cli");
        client.user = const_cast<char *>("ann");
        // w1 is waiting with no hosts and r1 is running on nine. r2 runs on one host, but its
        // consumer path is /U/a.
        make(allocs[0], "w1", "/T/a", 0);
        make(allocs[1], "r1", "/T/a", 9);
        make(allocs[2], "r2", "/U/a", 1);
        enqueueLink(nodeweight(rec)->walloc, &allocs[0].a);
        enqueueLink(nodeweight(rec)->ralloc, &allocs[1].a);
        enqueueLink(nodeweight(rec)->ralloc, &allocs[2].a);
    }
    void TearDown() override {
        // Entries are only unlinked, because the allocations are fixture members. The leaf is then
        // unregistered before the tree is freed.
        while (popLink(nodeweight(rec)->walloc)) {
        }
        while (popLink(nodeweight(rec)->ralloc)) {
        }
        refreshForestLeafs(leaf, 0);
        treefree(t);
        // The free callback does nothing because the HostAccts belong to the accts vectors.
        for (TestAlloc &x : allocs) listfree(x.a.hosts, [](void *) {});
        InfoQueries::TearDown();
    }
    // use equals the host count. Host i is named "h" followed by i and has i + 1 free slots, so r1
    // lists h0 through h8 with 1 through 9 free.
    void make(TestAlloc &x, const char *id, const char *consumer, int hosts) {
        x.id = id;
        x.consumer = consumer;
        x.a.id = x.id.data();
        x.a.consumer = x.consumer.data();
        x.a.client = &client;
        x.a.use = hosts;
        x.a.max = 10;
        x.a.min = 1;
        x.a.hosts = listmake("hosts");
        x.accts.resize(static_cast<size_t>(hosts));
        x.names.resize(static_cast<size_t>(hosts));
        for (int i = 0; i < hosts; i++) {
            x.names[static_cast<size_t>(i)] = "h" + std::to_string(i);
            HostAcct &h = x.accts[static_cast<size_t>(i)];
            h.name = x.names[static_cast<size_t>(i)].data();
            h.slots.numFree = i + 1;
            listpush(x.a.hosts, &h);
        }
    }
    // Returns the allocation ids in reply order, or an empty list when the reply does not decode.
    std::vector<std::string> ids(const std::string &path) {
        Decoded<zor_allocation_info_reply_t> r(ask(conn, ZOR_CONSUMERALLOC_INFO, xdrStr(path)),
                                               xdr_zor_allocation_info_reply);
        std::vector<std::string> out;
        EXPECT_TRUE(r.ok) << path;
        for (int i = 0; r.ok && i < r.rec.count; i++)
            out.emplace_back(r.rec.allocations[i].allocId);
        return out;
    }
    ConsumerTree *t = nullptr;
    ConsumerNode *leaf = nullptr, *rec = nullptr;
    ClientControlBlock client{};
    TestAlloc allocs[3];
};

TEST_F(AllocQueries, AllocationDumpBreaksAfterEveryEighthHost) {
    std::string msg = ask(conn, ZOR_ALLOC_STATUS, "");
    EXPECT_EQ(decodeHeader(msg.data()).opcode, ZOR_ALLOC_STATUS_REPLY);
    // Each running allocation lists host and free-count pairs, eight per line. r1's nine hosts
    // therefore break after h7, and h8 starts a new line.
    std::string expected =
        "consumer a allocations waiting 1 running 2\n"
        " allocid w1 WAIT use 0 max 10 min 1 tile 0\n"
        " allocid r1 RUN use 9 max 10 min 1 tile 0\n"
        " h0 1 h1 2 h2 3 h3 4 h4 5 h5 6 h6 7 h7 8\n"
        " h8 9\n"
        " allocid r2 RUN use 1 max 10 min 1 tile 0\n"
        " h0 1\n";
    EXPECT_EQ(msg.substr(ZOR_MSGHDR_SIZE), expected + '\0');
}

TEST_F(AllocQueries, ConsumerAllocationsRunningFirstByPathOrName) {
    using V = std::vector<std::string>;
    // "/", "" and the bare name "a" return all three allocations, running ones first. The full
    // path /T/a leaves out r2, whose consumer is /U/a. An unknown name returns none.
    EXPECT_EQ(ids("/"), (V{"r1", "r2", "w1"}));
    EXPECT_EQ(ids(""), (V{"r1", "r2", "w1"}));
    EXPECT_EQ(ids("a"), (V{"r1", "r2", "w1"}));
    EXPECT_EQ(ids("/T/a"), (V{"r1", "w1"}));
    EXPECT_EQ(ids("nope"), V{});

    // Under a security plug-in a caller must be logged on.
    char plugin[] = "sec_tav_default";
    // With a security plug-in set and a client that never logged on, the query is refused with a
    // header status.
    record.secPlugin = plugin;
    std::string msg = ask(conn, ZOR_CONSUMERALLOC_INFO, xdrStr("/"));
    EXPECT_EQ(decodeHeader(msg.data()).status, 45);
}

}  // namespace

namespace {

TEST_F(AllocQueries, ConsumerHostsSumTheSlotsOfTheLeafsOwnAccounts) {
    for (HostAcct &h : allocs[1].accts) h.policyNode = leaf;  // r2's accounts are elsewhere
    // Setting h8's free count to 1 instead of 9 shows that the reported slots come from the
    // accounts' free counts.
    allocs[1].accts[8].slots.numFree = 1;
    char group[] = "G";
    enqueueLink(t->groups, group);
    ConsumerTree *savedPcb = forest.pcb;
    forest.pcb = t;
    std::map<std::string, std::map<std::string, int>> got;
    // The path, the bare name and an empty path all report the leaf as "/a" with r1's nine hosts.
    // The unknown path /T/zz reports nothing.
    for (const char *path : {"/T/a", "a", "", "/T/zz"}) {
        Decoded<zor_consumerhosts_list_t> r(ask(conn, ZOR_CONSUMERHOSTS_INFO, xdrStr(path)),
                                            xdr_consumerhosts_list);
        ASSERT_TRUE(r.ok) << path;
        got.clear();
        for (int i = 0; i < r.rec.count; i++)
            for (int k = 0; k < r.rec.entries[i].hostCount; k++)
                got[r.rec.entries[i].consumer][r.rec.entries[i].hosts[k].host] =
                    r.rec.entries[i].hosts[k].slots;
        if (std::string(path) == "/T/zz") {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << path;
        ASSERT_EQ(got["/a"].size(), 9u) << path;
        EXPECT_EQ(got["/a"]["h0"], 1) << path;
        EXPECT_EQ(got["/a"]["h7"], 8) << path;
        EXPECT_EQ(got["/a"]["h8"], 1) << path;
    }
    // The shared forest pointer and the tree's group list are restored for the tests that follow.
    forest.pcb = savedPcb;
    popLink(t->groups);
}

}  // namespace

namespace {

// Request 123 answers failures in the reply header alone.
TEST_F(InfoQueries, AvailableResourcesErrorsComeInTheHeader) {
    struct Case {
        const char *what;
        std::string body;
        int status;
    };
    // The cases are a two-byte body too short to decode, an unknown group and an unknown consumer.
    // Each reply is a header alone of exactly ZOR_MSGHDR_SIZE bytes, and the handler returns 0.
    const Case cases[] = {
        {"undecodable", std::string("\0\0", 2), 3},
        {"no such group", xdrStr("a") + xdrStr("no-such-group"), 78},
        {"no such consumer", xdrStr("nobody") + xdrStr(""), 30},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        int rc = -1;
        std::string msg = ask(conn, ZOR_GET_AVAIL_RESOURCES_FOR_CONSUMER, k.body, &rc);
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(msg.size(), static_cast<size_t>(ZOR_MSGHDR_SIZE));
        zor_msghdr h = decodeHeader(msg.data());
        EXPECT_EQ(h.opcode, ZOR_GET_AVAIL_RESOURCES_FOR_CONSUMER_REPLY);
        EXPECT_EQ(h.status, k.status);
    }
}

}  // namespace
