// Release functions run on records their coders decoded: the leak checker
// reports anything a release leaves behind, the address checker anything it
// frees twice.
#include "shared/libxdr/zor_release.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/xdr_support.h"

namespace {

// Casts away const so literals fit char* fields; records built this way are only ever encoded,
// never released.
char *lit(const char *text) {
    return const_cast<char *>(text);
}

// Encodes `sample` and decodes it into `out`, which then owns what it holds.
template <class T>
void decodeCopy(zor_coder_t<T> coder, T *sample, T *out) {
    Bytes body = encodeBody(coder, sample);
    // An ASSERT in a helper returns from the helper only; the calling test goes on with whatever
    // out holds.
    ASSERT_FALSE(body.empty());
    // The decoded copy owns everything it holds, so the release functions under test free real
    // heap memory.
    ASSERT_TRUE(decodeBody(coder, body, out));
}

// The same into a new record on the heap, for the releases that free it.
template <class T>
T *decodeNew(zor_coder_t<T> coder, T *sample) {
    // Zeroed on the C heap because the releases tested with it free the record itself as well as
    // its contents.
    auto *out = static_cast<T *>(calloc(1, sizeof(T)));
    decodeCopy(coder, sample, out);
    return out;
}

// Decodes `body` with a reader that returns a new record.
template <class T>
T *readNew(T *(*reader)(XDR *, zor_msghdr *), Bytes body) {
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(body.data()), body.size(), XDR_DECODE);
    zor_msghdr header;
    // The reader receives an initialised header, as it would when decoding a real message.
    zor_initheader(&header);
    T *record = reader(&xdrs, &header);
    xdr_destroy(&xdrs);
    // The record may be null when decoding fails; callers check for that before releasing it.
    return record;
}

// Sample records built from literals; only decoded copies are released.
struct Samples {
    // Each host pairs a name with a slot count.
    zor_host_t hosts[2] = {{lit("h1"), 1}, {lit("h2"), 2}};
    // The union members are set in the constructor, because the braces here zero only the kind's
    // neighbour.
    zor_attribute_t attrs[2] = {{lit("mem"), {ZOR_VALUE_STRING, {}}},
                                {lit("ncpus"), {ZOR_VALUE_INT, {}}}};
    // The second entry has no attributes, to exercise an empty list.
    zor_hostattr_t hostattrs[2] = {{2, attrs}, {0, nullptr}};
    zor_alloc_sub_demand_t sub1{1, lit("r1"), lit("f1"), 0};
    // An empty string and a nonzero last field on the second sub-demand, to vary the encoding.
    zor_alloc_sub_demand_t sub2{2, lit(""), lit("f2"), 1};
    zor_alloc_sub_demand_t *subs[2] = {&sub1, &sub2};
    zor_allocreq_t allocreq{
        lit("n"), lit("/c"), lit("rg"), lit("select(x)"), 1, 4, ZOR_SUBDEMAND_FLAG, 0, 2, subs};
    zor_allocreply_t allocreply{lit("A1"), lit("/c"), 2, hosts, hostattrs, lit("client")};
    char *env[2] = {lit("A=1"), lit("B=22")};
    zor_container_spec_t spec{};
    zor_container_proc_t procs[1] = {{{1, 2, 3, 4}}};
    int extra[2] = {7, 8};
    zor_container_t container{};
    zor_reclaim_entry_t reclaimEntry{lit("A1"), lit("/c"), 2, hosts, 0};
    // Also serves other tests as a plain string list for master lists and host types.
    char *candidates[2] = {lit("h2"), lit("h3")};
    // Marked ZOR_RECLAIM_EXTENDED with two candidate hosts.
    zor_reclaim_ext_entry_t extEntry{lit("A2"), lit("/d"), 1, hosts, ZOR_RECLAIM_EXTENDED,
                                     2,         candidates};
    zor_reclaim_ext_entry_t *extEntries[1] = {&extEntry};
    char *blocked[1] = {lit("bad")};
    zor_allocation_t allocation{lit("A1"), &allocreq, 2,        hosts,   hostattrs,
                                1,         blocked,   lit("c"), lit("u")};

    Samples() {
        attrs[0].value.value.str = lit("big");
        attrs[1].value.value.i = 4;
        // Initialise the spec first so the fields not set below hold their defaults and not
        // garbage.
        zor_init_containerSpec(&spec);
        spec.command = lit("run");
        spec.execUser = lit("u");
        spec.execCwd = lit("/tmp");
        spec.envCount = 2;
        spec.env = env;
        spec.jobcontroller = lit("jc");
        spec.stopperiod = 120;
        container.id = lit("c1");
        container.state = 2;
        container.name = lit("n");
        container.allocId = lit("A1");
        container.consumer = lit("/c");
        container.host = lit("h1");
        container.spec = &spec;
        container.execHome = lit("/home/u");
        // Unset ids are -1, with one process entry, two extra ints and a zero tail.
        container.usage = {-1, -1, -1, -1, 1, procs, 2, extra, 0};
        zor_init_rusage(&container.rusage);
        container.client = lit("client");
    }
};

}  // namespace

TEST(Release, AllocationAndContainerRecords) {
    Samples s;

    zor_host_t host{};
    decodeCopy(xdr_zor_host, &s.hosts[1], &host);
    // Releasing a record held by value frees its members and resets them, as the checks below
    // show; the record itself stays.
    zor_free_host(&host);
    EXPECT_EQ(nullptr, host.host);
    EXPECT_EQ(0, host.slots);

    zor_hostattr_t attrs{};
    decodeCopy(xdr_zor_hostattr, &s.hostattrs[0], &attrs);
    zor_free_hostattr(&attrs);
    EXPECT_EQ(nullptr, attrs.attributes);
    EXPECT_EQ(0, attrs.count);

    // decodeNew records are freed together with their contents by the matching zor_free_* release.
    zor_free_allocreply(decodeNew(xdr_allocreply, &s.allocreply));
    zor_free_allocreq(decodeNew(xdr_zor_allocreq, &s.allocreq));

    zor_container_spec_t *specp = &s.spec;
    zor_container_spec_t *spec = nullptr;
    // The spec coder works on a pointer to a spec: it encodes from specp and, when decoding,
    // allocates a new spec into the null spec pointer.
    decodeCopy(xdr_zor_container_spec, &specp, &spec);
    zor_free_containerSpec(spec);

    char passwd[] = "secret!";
    zor_container_start_req_t start{lit("A1"), lit("h1"), lit("n"), &s.spec, 0,
                                    lit("c1"), 7,         passwd,   19};
    zor_container_start_req_t *startp = &start, *startOut = nullptr;
    // Start, signal and reply records use the same pointer-to-pointer form, so each decoded copy
    // is a new heap record.
    decodeCopy(xdr_zor_container_start_req, &startp, &startOut);
    zor_free_container_start_req(startOut);

    zor_container_signal_req_t sig{lit("c1"), 15, 0}, *sigp = &sig, *sigOut = nullptr;
    decodeCopy(xdr_zor_container_signal_req, &sigp, &sigOut);
    zor_free_container_signal_req(sigOut);
    zor_container_start_reply_t rep{lit("c1"), 1, 2, 3}, *repp = &rep, *repOut = nullptr;
    decodeCopy(xdr_zor_container_start_reply, &repp, &repOut);
    zor_free_container_start_reply(repOut);
    zor_container_signal_reply_t srep{lit("c1")}, *srepp = &srep, *srepOut = nullptr;
    decodeCopy(xdr_zor_container_signal_reply, &srepp, &srepOut);
    zor_free_container_signal_reply(srepOut);

    zor_container_t container{};
    decodeCopy(xdr_zor_container, &s.container, &container);
    // Clearing releases the nested spec, usage arrays and strings, and nulls them, without freeing
    // the container itself.
    zor_clear_container(&container);
    EXPECT_EQ(nullptr, container.spec);
    EXPECT_EQ(nullptr, container.usage.procs);
    EXPECT_EQ(0, container.usage.extraCount);
    EXPECT_EQ(nullptr, container.client);
    zor_free_container(decodeNew(xdr_zor_container, &s.container));

    // Shallow copies of the sample are enough, since the list is only encoded.
    zor_container_t two[2] = {s.container, s.container};
    zor_container_info_reply_t list{2, two}, listOut{};
    decodeCopy(xdr_zor_container_info_reply, &list, &listOut);
    zor_free_container_info_reply(&listOut);
    EXPECT_EQ(0, listOut.count);
    EXPECT_EQ(nullptr, listOut.containers);

    zor_containerstatechg_t chg{lit("c1"), 4, lit("A1"), lit("cl"), 0, 8}, chgOut{};
    decodeCopy(xdr_containerstatechg, &chg, &chgOut);
    // clear resets the fields of a record held by value, while the free_ variant below also frees
    // a heap record.
    zor_clear_containerstatechg(&chgOut);
    EXPECT_EQ(nullptr, chgOut.client);
    zor_free_containerstatechg(decodeNew(xdr_containerstatechg, &chg));

    zor_hoststatechange_t hsc{lit("h1"), 1, lit("A1"), lit("cl"), lit("/c"), 2}, hscOut{};
    decodeCopy(xdr_hoststatechange, &hsc, &hscOut);
    zor_clear_hoststatechange(&hscOut);
    EXPECT_EQ(nullptr, hscOut.consumer);
    zor_free_hoststatechange(decodeNew(xdr_hoststatechange, &hsc));
}

TEST(Release, HostAndClientRecords) {
    Samples s;

    // s.candidates serves as the master list's string array.
    zor_masterlist_t ml{lit("m"), 2, s.candidates}, mlOut{};
    decodeCopy(xdr_zor_masterlist, &ml, &mlOut);
    zor_free_masterlist(&mlOut);
    EXPECT_EQ(nullptr, mlOut.master);
    EXPECT_EQ(0, mlOut.count);

    zor_hosttypes_t types{2, s.candidates}, typesOut{};
    decodeCopy(xdr_zor_hosttypes, &types, &typesOut);
    zor_free_hosttypes(&typesOut);
    EXPECT_EQ(nullptr, typesOut.types);

    char *stateNames[2] = {lit("OK"), lit("UNAVAIL")};
    int stateHosts[2] = {3, 1};
    char *utNames[1] = {lit("10%")};
    int utHosts[1] = {4};
    // Two state names with host counts 3 and 1, and one utilisation bucket with 4 hosts.
    zor_hostsummary_t sum{4, 2, stateNames, stateHosts, 1, utNames, utHosts}, sumOut{};
    decodeCopy(xdr_zor_hostsummary, &sum, &sumOut);
    zor_free_hostsummary(&sumOut);
    EXPECT_EQ(0, sumOut.total);
    EXPECT_EQ(nullptr, sumOut.utHosts);
    EXPECT_EQ(0, sumOut.stateCount);

    zor_value_t values[2][2] = {{{ZOR_VALUE_INT, {}}, {ZOR_VALUE_STRING, {}}},
                                {{ZOR_VALUE_INT, {}}, {ZOR_VALUE_STRING, {}}}};
    values[0][1].value.str = lit("x86");
    values[1][1].value.str = lit("arm");
    // Each row has one value per attribute name: an int left at 0 and a string.
    zor_hostinfo_t rows[2] = {{lit("h1"), 0, values[0]}, {lit("h2"), 1, values[1]}};
    char *attrNames[2] = {lit("mem"), lit("type")};
    zor_hostinfo_reply_t info{2, attrNames, 2, rows}, infoOut{};
    decodeCopy(xdr_zor_hostinfo_reply, &info, &infoOut);
    // This release takes the reply's parts (names, rows and row count) rather than the reply
    // itself.
    zor_free_hostattrs(infoOut.attrNames, infoOut.hosts, infoOut.hostCount);

    zor_controlhostreq_t ctl{lit("h1"), 0, lit("closing")}, ctlOut{};
    decodeCopy(xdr_zor_controlhostreq, &ctl, &ctlOut);
    zor_free_controlhostreq(&ctlOut);
    EXPECT_EQ(nullptr, ctlOut.message);

    zor_clientinfo_t clients[2] = {{lit("a"), lit("1.2.3.4:5"), lit("")},
                                   {lit("b"), lit(""), lit("d")}};
    zor_client_info_reply_t cl{2, clients}, clOut{};
    decodeCopy(xdr_zor_client_info_reply, &cl, &clOut);
    // Clearing one client first, then releasing the whole reply, checks that an already cleared
    // entry is not freed a second time.
    zor_clear_clientinfo(&clOut.clients[0]);
    EXPECT_EQ(nullptr, clOut.clients[0].peer);
    zor_free_client_info_reply(&clOut);
    EXPECT_EQ(0, clOut.count);
    // clOut was reset by the release above, so it can be decoded into again.
    decodeCopy(xdr_zor_client_info_reply, &cl, &clOut);
    // Takes a pointer to the array pointer so it can null it once the array is freed.
    zor_free_clientinfos(&clOut.clients, clOut.count);
    EXPECT_EQ(nullptr, clOut.clients);

    // A tree list is decoded only; its bytes are the count and each tree.
    zor_treestat_t stat{1, 2.5, 3, 4, 5, 6.5, 7, 8, 9, 10, 11};
    // The first node carries statistics and the second carries none, so both the present and the
    // absent form are decoded.
    zor_treenode_t nodes[2] = {{lit("n1"), lit("t"), &stat, 1}, {lit("n2"), lit(""), nullptr, 2}};
    zor_tree_t tree{lit("tree"), lit("text"), 5, 2, nodes};
    // The list begins with its count word, 2, followed by two copies of the same tree.
    Bytes body = hexBytes("00000002");
    for (int i = 0; i < 2; i++) {
        Bytes one = encodeBody(xdr_zor_tree, &tree);
        body.insert(body.end(), one.begin(), one.end());
    }
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(body.data()), body.size(), XDR_DECODE);
    zor_msghdr header;
    zor_initheader(&header);
    int count = 0;
    zor_tree_t *trees = xdr_trees_a(&xdrs, &count, &header);
    xdr_destroy(&xdrs);
    ASSERT_EQ(2, count);
    // Confirms the second tree's statistics were decoded and not shared with the first.
    ASSERT_NE(nullptr, trees[1].nodes[0].stats);
    zor_free_trees(trees, count);
}

TEST(Release, ReclaimsAndAllocationLists) {
    Samples s;

    zor_reclaim_t reclaim{1, &s.reclaimEntry, lit("cl"), 30};
    zor_free_reclaim(readNew(xdr_new_reclaim, encodeBody(xdr_zor_reclaim, &reclaim)));
    zor_reclaim_ext_t reclaimExt{1, s.extEntries, lit("cl"), 30};
    zor_free_reclaim_ext(
        readNew(xdr_new_reclaim_ext, encodeBody(xdr_zor_reclaim_ext, &reclaimExt)));

    zor_reclaim_t *plain = readNew(xdr_new_reclaim, encodeBody(xdr_zor_reclaim, &reclaim));
    ASSERT_NE(nullptr, plain);
    // Releasing one entry nulls its hosts and count, so the later release of the whole reclaim
    // must skip the freed arrays.
    zor_free_reclaim_entry(&plain->entries[0]);
    EXPECT_EQ(nullptr, plain->entries[0].hosts);
    EXPECT_EQ(0, plain->entries[0].count);
    zor_free_reclaim(plain);

    zor_allocation_t allocation{};
    decodeCopy(xdr_zor_allocation, &s.allocation, &allocation);
    zor_clear_allocation(&allocation);
    EXPECT_EQ(nullptr, allocation.request);
    EXPECT_EQ(0, allocation.blockedCount);
    EXPECT_EQ(0, allocation.count);

    zor_allocation_t allocs[2] = {s.allocation, s.allocation};
    zor_allocation_info_reply_t list{2, allocs}, listOut{};
    decodeCopy(xdr_zor_allocation_info_reply, &list, &listOut);
    zor_free_allocation_info_reply(&listOut);
    EXPECT_EQ(nullptr, listOut.allocations);
    // listOut was emptied by the release above and is decoded into again for the array-only
    // release.
    decodeCopy(xdr_zor_allocation_info_reply, &list, &listOut);
    zor_free_allocations(&listOut.allocations, listOut.count);
    EXPECT_EQ(nullptr, listOut.allocations);

    int timeouts[1] = {12};
    // One timeout per reclaim entry.
    zor_reclaim_info_reply_t rl{1, &s.reclaimEntry, timeouts}, rlOut{};
    decodeCopy(xdr_zor_reclaim_info_reply, &rl, &rlOut);
    zor_free_reclaim_info_reply(&rlOut);
    EXPECT_EQ(nullptr, rlOut.timeouts);
    EXPECT_EQ(0, rlOut.count);
    zor_reclaim_ext_info_reply_t rle{1, s.extEntries, timeouts}, rleOut{};
    decodeCopy(xdr_zor_reclaim_ext_info_reply, &rle, &rleOut);
    zor_free_reclaim_ext_info_reply(&rleOut);
    EXPECT_EQ(nullptr, rleOut.entries);
}

TEST(Release, EventsByKind) {
    Samples s;
    zor_reclaim_t reclaim{1, &s.reclaimEntry, lit("cl"), 30};
    zor_reclaim_ext_t reclaimExt{1, s.extEntries, lit("cl"), 30};
    zor_containerstatechg_t chg{lit("c1"), 4, lit("A1"), lit("cl"), 0, 8};
    zor_hoststatechange_t hsc{lit("h1"), 1, lit("A1"), lit("cl"), lit("/c"), 2};

    // Backup updates made by the client library: an allocation id and hosts.
    auto backupEntry = [] {
        auto *hosts = static_cast<zor_host_t *>(calloc(1, sizeof(zor_host_t)));
        hosts[0] = {strdup("h1"), 1};
        // No consumer is set, so the release must accept a null consumer in an entry.
        return zor_reclaim_entry_t{strdup("A1"), nullptr, 1, hosts, 0};
    };
    auto *backup = static_cast<zor_reclaim_t *>(calloc(1, sizeof(zor_reclaim_t)));
    backup->count = 1;
    backup->entries = static_cast<zor_reclaim_entry_t *>(calloc(1, sizeof(zor_reclaim_entry_t)));
    backup->entries[0] = backupEntry();
    auto *backupExt = static_cast<zor_reclaim_ext_t *>(calloc(1, sizeof(zor_reclaim_ext_t)));
    backupExt->count = 1;
    backupExt->entries =
        static_cast<zor_reclaim_ext_entry_t **>(calloc(1, sizeof(zor_reclaim_ext_entry_t *)));
    auto *extEntry =
        static_cast<zor_reclaim_ext_entry_t *>(calloc(1, sizeof(zor_reclaim_ext_entry_t)));
    zor_reclaim_entry_t plainEntry = backupEntry();
    // plainEntry's strings and host array move into extEntry, so plainEntry itself is never
    // released.
    extEntry->allocId = plainEntry.allocId;
    extEntry->count = plainEntry.count;
    extEntry->hosts = plainEntry.hosts;
    extEntry->candidateCount = 1;
    extEntry->candidates = static_cast<char **>(calloc(1, sizeof(char *)));
    extEntry->candidates[0] = strdup("h9");
    backupExt->entries[0] = extEntry;

    struct Case {
        int kind;
        void *record;
    } cases[] = {
        {ZOR_EVENT_ALLOCREPLY, decodeNew(xdr_allocreply, &s.allocreply)},
        {ZOR_EVENT_RECLAIM, readNew(xdr_new_reclaim, encodeBody(xdr_zor_reclaim, &reclaim))},
        {ZOR_EVENT_CONTAINERSTATECHG, decodeNew(xdr_containerstatechg, &chg)},
        {ZOR_EVENT_HOSTSTATECHANGE, decodeNew(xdr_hoststatechange, &hsc)},
        {ZOR_EVENT_RECLAIM_EXT,
         readNew(xdr_new_reclaim_ext, encodeBody(xdr_zor_reclaim_ext, &reclaimExt))},
        {ZOR_EVENT_BACKUP, backup},
        {ZOR_EVENT_BACKUP_EXT, backupExt},
    };
    for (const Case &c : cases) {
        ASSERT_NE(nullptr, c.record) << c.kind;
        // Each event and its record are on the heap; zor_free_event releases the record by its
        // kind and then frees the event.
        auto *event = static_cast<zorEvent *>(malloc(sizeof(zorEvent)));
        *event = {c.kind, c.record};
        zor_free_event(event);
    }

    // Any other kind releases nothing (the record here is not on the heap),
    // but the event is cleared all the same.
    int notOnHeap = 0;
    zorEvent other{5, &notOnHeap};
    zor_clear_event(&other);
    EXPECT_EQ(0, other.kind);
    EXPECT_EQ(nullptr, other.record);

    zorEvent cleared{ZOR_EVENT_HOSTSTATECHANGE, decodeNew(xdr_hoststatechange, &hsc)};
    zor_clear_event(&cleared);
    EXPECT_EQ(0, cleared.kind);
    EXPECT_EQ(nullptr, cleared.record);
    // A null event must be accepted.
    zor_free_event(nullptr);
}

TEST(Release, ArraysAndCallerPointers) {
    char **strings = static_cast<char **>(calloc(2, sizeof(char *)));
    strings[0] = strdup("a");
    strings[1] = strdup("b");
    // A count of 0 leaves both the array and its strings allocated; the call with 2 below releases
    // them.
    zor_free_strings(&strings, 0);
    EXPECT_NE(nullptr, strings) << "nothing is released for a count of 0";
    zor_free_strings(&strings, 2);
    EXPECT_EQ(nullptr, strings);

    auto *roles = static_cast<zor_role_t *>(calloc(2, sizeof(zor_role_t)));
    roles[0] = {1, strdup("/")};
    roles[1] = {2, strdup("/a")};
    zor_free_roles(&roles, 2);
    EXPECT_EQ(nullptr, roles);

    zor_role_t role{3, strdup("/b")};
    zor_free_role(&role);
    EXPECT_EQ(0, role.type);
    EXPECT_EQ(nullptr, role.name);

    // Each of these releases must accept null pointers.
    zor_xfree(nullptr);
    zor_xfree(strdup("x"));
    zor_free_roles(nullptr, 1);
    zor_free_allocations(nullptr, 1);
    zor_free_hostattrs(nullptr, nullptr, 3);
    zor_free_hocinfo(nullptr);
    zor_free_hostgroupconf(nullptr);
    zor_clear_debugreq(nullptr);
}

TEST(Initialisers, SpecificationsAndUsage) {
    zor_container_spec_t spec;
    // Filling with 0x5a first shows that the initialiser itself writes every field checked below.
    memset(&spec, 0x5a, sizeof spec);
    zor_init_containerSpec(&spec);
    EXPECT_EQ(nullptr, spec.command);
    EXPECT_EQ(nullptr, spec.env);
    EXPECT_EQ(0, spec.stopperiod);
    for (const zor_rlimit_t &limit : spec.rlimits) {
        EXPECT_EQ(-1, limit.rlim_cur);
        EXPECT_EQ(-1, limit.rlim_max);
    }

    zor_rusage_t usage;
    // Zeroed first, so the -1.0 values can only come from zor_init_rusage.
    memset(&usage, 0, sizeof usage);
    zor_init_rusage(&usage);
    for (double v : usage.values) EXPECT_EQ(-1.0, v);

    zor_container_rusage_t cu;
    memset(&cu, 0x5a, sizeof cu);
    zor_init_container_rusage(&cu);
    EXPECT_EQ(-1, cu.id1);
    EXPECT_EQ(-1, cu.id4);
    EXPECT_EQ(0, cu.procCount);
    EXPECT_EQ(nullptr, cu.procs);
    EXPECT_EQ(0, cu.extraCount);
    EXPECT_EQ(nullptr, cu.extra);
    EXPECT_EQ(0, cu.tail);
}

TEST(Initialisers, CopyContainerUsageReplacesTheTargetsArrays) {
    zor_container_proc_t procs[2] = {{{1, 2, 3, 4}}, {{5, 6, 7, 8}}};
    int extra[1] = {42};
    zor_container_rusage_t source{10, 11, 12, 13, 2, procs, 1, extra, 99};

    zor_container_rusage_t target;
    zor_init_container_rusage(&target);
    // The target starts with arrays of other sizes (1 process, 3 extras) that the copy must free
    // and replace; the leak checker reports them otherwise.
    target.procCount = 1;
    target.procs = static_cast<zor_container_proc_t *>(calloc(1, sizeof(zor_container_proc_t)));
    target.extraCount = 3;
    target.extra = static_cast<int *>(calloc(3, sizeof(int)));

    ASSERT_EQ(0, zor_copy_container_rusage(&target, &source));
    EXPECT_EQ(10, target.id1);
    EXPECT_EQ(13, target.id4);
    EXPECT_EQ(99, target.tail);
    ASSERT_EQ(2, target.procCount);
    EXPECT_NE(procs, target.procs) << "the target gets its own copy";
    EXPECT_EQ(8, target.procs[1].values[3]);
    ASSERT_EQ(1, target.extraCount);
    EXPECT_EQ(42, target.extra[0]);

    // A source without arrays empties the target's.
    zor_container_rusage_t empty;
    zor_init_container_rusage(&empty);
    // The ids are copied too, so target.id2 becomes the source's unset -1.
    ASSERT_EQ(0, zor_copy_container_rusage(&target, &empty));
    EXPECT_EQ(nullptr, target.procs);
    EXPECT_EQ(0, target.procCount);
    EXPECT_EQ(nullptr, target.extra);
    EXPECT_EQ(0, target.extraCount);
    EXPECT_EQ(-1, target.id2);
}
