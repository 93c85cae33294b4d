/*
 * Checks the client-side XDR record coders against hand-written wire bytes, size estimates,
 * freeing, version-dependent forms, hostile counts, truncated input and random records. Small
 * helpers build headers of a chosen version, strip the fixed header from whole messages, decode
 * and release in one call, and run the allocating `_a`/`new_` readers over a private copy of the
 * bytes. In sanitizer builds the allocator hooks record the largest single allocation made during
 * a call, so the count tests can show that a huge wire count is refused before anything sized by
 * it is allocated. `RecordMaker` draws random records from a seeded engine, and each `Kind`
 * bundles the make, decode and recode closures that the round-trip, truncation and version-3 tests
 * run for every record type. The last test feeds the client fuzz corpus seeds, whole and cut at
 * every length, to `decodeClientRecordMessage`.
 */
#include "shared/libxdr/zor_records_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "tests/support/records_decode_client.h"
#include "tests/support/sanitizer.h"
#include "tests/support/xdr_support.h"

#ifdef ZOR_ASAN
// From the sanitizer runtime's allocator interface.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void *));
// Enables the hook-based watching below; without it `largestAllocation` only runs its callback and
// reports -1, so the size checks are skipped.
#define ZOR_HAVE_MALLOC_HOOKS 1
#endif

namespace {

// Casts away const so literals can fill the `char *` fields of records that are only encoded; such
// records must never reach `xdr_freeRecord`, which would try to release the literals.
char *S(const char *s) {
    return const_cast<char *>(s);
}

// A default header from `zor_initheader` with only the version replaced; the coders read the
// version to choose forms, for example whether the cluster name's level word is present (version 4
// and later).
zor_msghdr headerOf(int version) {
    zor_msghdr h;
    zor_initheader(&h);
    h.version = version;
    return h;
}

// Strips the fixed `ZOR_MSGHDR_SIZE` header from a whole message; the message must hold at least a
// full header, since the iterator arithmetic is not checked.
Bytes bodyOf(const Bytes &msg) {
    return Bytes(msg.begin() + ZOR_MSGHDR_SIZE, msg.end());
}

// Decodes with `coder` and releases the result again; true when it decoded.
template <class T>
bool decodeAndFree(zor_coder_t<T> coder, const Bytes &bytes, int version = 5) {
    // Value-initialised so every pointer and count starts at null or zero before the coder fills
    // it.
    T record{};
    bool ok = decodeBody(coder, bytes, &record, version);
    zor_msghdr h = headerOf(version);
    // The record is released only when the decode succeeded, under a header of the same version,
    // so the freeing walk sees the same form that was decoded.
    if (ok) xdr_freeRecord(coder, &record, &h);
    return ok;
}

// Runs a decode-only reader over `bytes`.
template <class F>
auto readWith(const Bytes &bytes, int version, F reader) {
    // `xdrmem_create` needs a mutable `char` buffer, so the reader works over a copy and the
    // caller's bytes are left as they were.
    Bytes copy = bytes;
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(copy.data()), static_cast<u_int>(copy.size()),
                  XDR_DECODE);
    zor_msghdr h = headerOf(version);
    // The reader gets the stream and the header and its result is passed through unchanged; for
    // the `_a` and `new_` readers that is a freshly allocated record, or null when decoding
    // failed.
    auto result = reader(&xdrs, &h);
    xdr_destroy(&xdrs);
    return result;
}

// Releases what `xdr_clients_a` returns: each element's owned fields through the coder with a null
// header, then the array itself with `free`.
void freeClients(zor_clientstat_t *clients, int count) {
    for (int i = 0; i < count; i++) xdr_freeRecord(xdr_zor_clientstat, &clients[i], nullptr);
    free(clients);
}

// The same for `xdr_trees_a`; for an empty reply the caller passes 1, because the reader still
// returns one empty tree.
void freeTrees(zor_tree_t *trees, int count) {
    for (int i = 0; i < count; i++) xdr_freeRecord(xdr_zor_tree, &trees[i], nullptr);
    free(trees);
}

// ---- allocation watching ----

#ifdef ZOR_HAVE_MALLOC_HOOKS
std::atomic<bool> watching{false};
// Holds the biggest size seen while watching; atomic because the hook can be entered from any
// thread that allocates.
std::atomic<size_t> largest{0};

// Returns at once outside the watching window. Otherwise the compare-exchange loop raises
// `largest` only when `size` is bigger; on failure `cur` is reloaded, so the loop ends once either
// this size or a larger one is stored.
void onMalloc(const volatile void *, size_t size) {
    if (!watching) return;
    size_t cur = largest.load();
    while (size > cur && !largest.compare_exchange_weak(cur, size)) {
    }
}
// Does nothing; the install call takes both hooks, so a free hook has to be supplied.
void onFree(const volatile void *) {}
#endif

// The largest single allocation made while `run` runs; -1 when allocations
// cannot be watched in this build.
long largestAllocation(const std::function<void()> &run) {
#ifdef ZOR_HAVE_MALLOC_HOOKS
    // Static, so the hooks are installed once per process and every later call reuses the result;
    // a nonzero return is taken as success.
    static bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    if (installed) {
        // Reset before each run, so the result belongs only to this callback.
        largest = 0;
        watching = true;
        run();
        watching = false;
        return static_cast<long>(largest.load());
    }
#endif
    // Without hooks the callback still runs, so callers still get their decode result; the -1
    // tells them that no size is known.
    run();
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration reply

namespace {

// A reply with one allocation (one host with one attribute, one blocked
// host), no container and one pending reclaim. Strings are literals: this
// record is only encoded.
struct GoldenReply {
    // Positional fields in declaration order; the final null pointer means no sub-demands. Only
    // `consumer` `/c` and `max` 4 are checked after decoding.
    zor_allocreq_t request{S("n"), S("/c"), S(""), S(""), 1, 4, 0, 0, 0, nullptr};
    // The value half is a tagged union, so it is set in the constructor rather than here.
    zor_attribute_t attribute{S("ncpus"), {}};
    zor_hostattr_t hostattr{1, &attribute};
    // Host `h1` with 2 slots; the allocation has one host and one attribute list, which must line
    // up index for index.
    zor_host_t host{S("h1"), 2};
    char *blocked[1] = {S("h9")};
    // Points at members declared above. The struct therefore must not be copied or moved, because
    // a copy's pointers would still point into the original.
    zor_allocation_t allocation{S("a1"), &request, 1,         &host, &hostattr,
                                1,       blocked,  S("cli1"), S("u")};
    zor_host_t reclaimHost{S("h1"), 2};
    // The reclaim entry has its own host record with the same values; the entry's flags are 0, so
    // it uses the plain form without candidates.
    zor_reclaim_entry_t entry{S("a1"), S("/c"), 1, &reclaimHost, 0};
    // One timeout per reclaim entry, encoded after the entry list.
    int timeouts[1] = {60};
    // Zero-initialised, so the extended reclaim list stays empty and null, which the decoder side
    // checks afterwards.
    zor_registerreply_t reply{};

    GoldenReply() {
        attribute.value.type = ZOR_VALUE_INT;
        attribute.value.value.i = 8;
        // Registration as stored: name, description, no callbacks, flags with the timeout-valid
        // bit, and timeout 30.
        reply.client = {S("cli1"), S("d"), nullptr, ZOR_REGISTER_TIMEOUT_VALID, 30};
        reply.allocations = {1, &allocation};
        reply.containers = {0, nullptr};
        // Count 1 with the entry array and the parallel timeout array.
        reply.reclaims = {1, &entry, timeouts};
    }
};

// Written out by hand, field by field.
const char *const kGoldenReplyHex =
    // header: version 5, opcode 5, body length 228
    "00000005 00000005 000000e4 00000000 00000000 00000000 00000000"
    // section 1, the registration as stored: name, description, flags, timeout
    "0000001c | 00000004 636c6931 | 00000001 64000000 | 00000002 | 0000001e"
    // section 2, the allocation list: count, then one allocation in its section
    "00000090 | 00000001 | 00000088"
    "  00000002 61310000 | 00000004 636c6931 | 00000001 75000000"       // allocId, client, user
    "  0000002c 00000001 6e000000 00000002 2f630000 00000000 00000000"  // request section
    "           00000001 00000004 00000000 00000000"
    "  00000001"                                                                 // host count
    "  00000010 00000002 68310000 00000002"                                      // host h1, 2 slots
    "  00000020 00000001 00000018 00000005 6e637075 73000000 00000005 00000008"  // its attributes
    "  00000001 00000002 68390000"                                               // blocked: h9
    // section 3, the container list: empty
    "00000008 | 00000000"
    // section 4, the reclaim list: one entry and its timeout
    "00000030 | 00000001 | 00000002 61310000 | 00000002 2f630000 | 00000000 | 00000001"
    "  00000002 68310000 00000002 | 0000003c";

}  // namespace

// The hand-written bytes pin down the section layout; the estimate and a full decode then check
// sizing and what comes back from the wire.
TEST(RegistrationReply, GoldenBytesAndSizing) {
    GoldenReply golden;
    // The estimate, counted by hand: registration 28, allocation list 156,
    // container list 4, reclaim list 44, four section words 16.
    int estimate = xdrlen_zor_registerreply(&golden.reply);
    // The estimate is a count, not a measurement: with four section words it comes to 248, 20
    // bytes more than the 228-byte body written in the header.
    EXPECT_EQ(248, estimate);

    // Encoding into a buffer of exactly the estimate, with opcode `ZOR_CLIENT_REGISTER_ACK`; an
    // empty result would mean the estimate fell short.
    Bytes msg =
        encodeMessage(xdr_zor_registerreply, &golden.reply, ZOR_CLIENT_REGISTER_ACK, estimate);
    // Compared as hex text, so a failure shows the first byte that differs instead of two opaque
    // vectors.
    EXPECT_EQ(toHex(hexBytes(kGoldenReplyHex)), toHex(msg));

    XDR xdrs;
    // Decoded by hand rather than through `decodeBody`, so that the header read from the message
    // itself drives the body coder.
    xdrmem_create(&xdrs, reinterpret_cast<char *>(msg.data()), msg.size(), XDR_DECODE);
    zor_msghdr header;
    ASSERT_TRUE(xdr_header(&xdrs, &header));
    zor_registerreply_t back{};
    ASSERT_TRUE(xdr_zor_registerreply(&xdrs, &back, &header));
    // The decode must consume the whole message, with no words left over and none read past the
    // end.
    EXPECT_EQ(msg.size(), xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);

    EXPECT_STREQ("cli1", back.client.name);
    EXPECT_EQ(30, back.client.timeout);
    ASSERT_EQ(1, back.allocations.count);
    const zor_allocation_t &a = back.allocations.allocations[0];
    EXPECT_STREQ("u", a.user);
    ASSERT_NE(nullptr, a.request);
    EXPECT_STREQ("/c", a.request->consumer);
    EXPECT_EQ(4, a.request->max);
    ASSERT_EQ(1, a.count);
    EXPECT_STREQ("h1", a.host[0].host);
    ASSERT_EQ(1, a.hostattr[0].count);
    EXPECT_STREQ("ncpus", a.hostattr[0].attributes[0].name);
    EXPECT_EQ(8, a.hostattr[0].attributes[0].value.value.i);
    ASSERT_EQ(1, a.blockedCount);
    EXPECT_STREQ("h9", a.blocked[0]);
    EXPECT_EQ(0, back.containers.count);
    ASSERT_EQ(1, back.reclaims.count);
    EXPECT_EQ(60, back.reclaims.timeouts[0]);
    EXPECT_EQ(2, back.reclaims.entries[0].hosts[0].slots);
    // A plain reply never fills the extended reclaim list, even though both lists live in the same
    // record.
    EXPECT_EQ(nullptr, back.reclaimsExt.entries);

    // Freeing nulls the pointers and zeroes the counts, so the record can be decoded into again or
    // freed twice without touching released memory.
    xdr_freeRecord(xdr_zor_registerreply, &back, &header);
    EXPECT_EQ(nullptr, back.allocations.allocations);
    EXPECT_EQ(0, back.allocations.count);
    EXPECT_EQ(nullptr, back.reclaims.entries);
    EXPECT_EQ(nullptr, back.reclaims.timeouts);
}

// The extended entry adds a candidate host list after its hosts; the list holds pointers to
// entries, unlike the plain list's inline array.
TEST(RegistrationReply, ExtendedFormCarriesCandidatesAfterEachEntry) {
    zor_host_t host{S("h1"), 2};
    char *candidates[2] = {S("h1"), S("h2")};
    // Flags `ZOR_RECLAIM_EXTENDED` with two candidates; a candidate name may repeat a host name.
    zor_reclaim_ext_entry_t entry{S("a1"), S("/c"), 1, &host, ZOR_RECLAIM_EXTENDED, 2, candidates};
    zor_reclaim_ext_entry_t *entries[1] = {&entry};
    int timeouts[1] = {9};
    zor_reclaim_ext_info_reply_t list{1, entries, timeouts};

    // Expected layout: count, allocId, consumer, flags, the host list, then the candidate count
    // and names, and after all entries the timeouts.
    Bytes wire = encodeBody(xdr_zor_reclaim_ext_info_reply, &list);
    EXPECT_EQ(toHex(hexBytes("00000001 | 00000002 61310000 | 00000002 2f630000 | 00000002 |"
                             "00000001 00000002 68310000 00000002 |"
                             "00000002 00000002 68310000 00000002 68320000 | 00000009")),
              toHex(wire));
    // The estimate only has to cover the bytes; it may be larger than the wire size.
    EXPECT_GE(xdrlen_zor_reclaim_ext_info_reply(&list), static_cast<int>(wire.size()));

    // Only the client is set; the plain reclaim list stays empty, so the extended coder must write
    // the extended list in its place.
    zor_registerreply_t reply{};
    reply.client = {S("c"), S(""), nullptr, 0, 0};
    reply.reclaimsExt = list;
    Bytes msg = encodeMessage(xdr_zor_registerreply_ext, &reply, ZOR_CLIENT_REGISTER_ACK,
                              xdrlen_zor_registerreply_ext(&reply));
    ASSERT_FALSE(msg.empty());
    zor_registerreply_t back{};
    // Decoded from the body alone, under the default header version of `decodeBody`.
    ASSERT_TRUE(decodeBody(xdr_zor_registerreply_ext, bodyOf(msg), &back));
    ASSERT_EQ(1, back.reclaimsExt.count);
    ASSERT_EQ(2, back.reclaimsExt.entries[0]->candidateCount);
    EXPECT_STREQ("h2", back.reclaimsExt.entries[0]->candidates[1]);
    EXPECT_EQ(9, back.reclaimsExt.timeouts[0]);
    // The extended decode leaves the plain reclaim list untouched at zero.
    EXPECT_EQ(0, back.reclaims.count);
    xdr_freeRecord(xdr_zor_registerreply_ext, &back, nullptr);
    EXPECT_EQ(nullptr, back.reclaimsExt.entries);
}

TEST(RegistrationRequest, WireSkipsTheCallbacksAndFreeClearsThem) {
    // `callbacks` is set to the record's own address as an arbitrary non-null marker; it is never
    // on the wire.
    zor_registerreq_t req{S("x"), nullptr, reinterpret_cast<zorCallbacks *>(&req), 6, 120};
    Bytes wire = encodeBody(xdr_zor_registerreq, &req);
    // Name `x`, then the null description as a zero length, flags 6 and timeout 120: 20 bytes,
    // with no word for the callbacks.
    EXPECT_EQ(hexBytes("00000001 78000000 00000000 00000006 00000078"), wire);
    // The estimate counts a null text as 8 bytes while the wire spends 4 on it, hence 24 against
    // the 20 bytes above.
    EXPECT_EQ(24, xdrlen_zor_registerreq(&req)) << "a null text is counted 8";

    zor_registerreq_t back{};
    ASSERT_TRUE(decodeBody(xdr_zor_registerreq, wire, &back));
    EXPECT_STREQ("", back.description) << "a null text arrives as an empty one";
    // The marker is set again after decoding so the check below shows that free clears the field
    // without releasing what it points to.
    back.callbacks = reinterpret_cast<zorCallbacks *>(&back);
    xdr_freeRecord(xdr_zor_registerreq, &back, nullptr);
    EXPECT_EQ(nullptr, back.name);
    EXPECT_EQ(nullptr, back.callbacks);
    // Free resets plain scalars as well as pointers.
    EXPECT_EQ(0, back.flags);
}

// ---------------------------------------------------------------------------
// Cluster name

TEST(ClusterName, LevelTravelsOnlyFromVersionFour) {
    // The full form ends with a level word; the short form stops after the float version.
    const char *full = "00000002 63310000 | 00000001 6d000000 | 3f99999a | 00000004";
    const char *shortForm = "00000002 63310000 | 00000001 6d000000 | 3f99999a";
    struct Case {
        int version;
        const char *hex;
        bool ok;
        unsigned short level;
        // Bytes the decoder read, reported through `decodeBody`'s out parameter.
        unsigned consumed;
    } cases[] = {
        {5, full, true, 4, 24},      {4, full, true, 4, 24}, {3, shortForm, true, 0, 20},
        {3, full, true, 0, 20},  // an old header: the last word is not ours to read
        {4, shortForm, false, 0, 0},
    };
    // Version 3 reads only 20 bytes even from the full form and leaves the last word unread;
    // version 4 and later demands the level and fails on the short form.
    for (const auto &c : cases) {
        zorname_t name{};
        unsigned consumed = 0;
        ASSERT_EQ(c.ok, decodeBody(xdr_zorname, hexBytes(c.hex), &name, c.version, &consumed))
            << "version " << c.version;
        if (!c.ok) {
            // A failed decode leaves the cluster name null, so nothing is freed for the failing
            // case.
            EXPECT_EQ(nullptr, name.cluster);
            continue;
        }
        EXPECT_STREQ("c1", name.cluster);
        EXPECT_STREQ("m", name.master);
        EXPECT_FLOAT_EQ(1.2f, name.version);
        EXPECT_EQ(c.level, name.level);
        EXPECT_EQ(c.consumed, consumed);
        xdr_freeRecord(xdr_zorname, &name, nullptr);

        // The allocating reader must choose the same form as the in-place coder for each version.
        zorname_t *fresh = readWith(hexBytes(c.hex), c.version, xdr_zorname_a);
        ASSERT_NE(nullptr, fresh);
        EXPECT_EQ(c.level, fresh->level);
        xdr_freeRecord(xdr_zorname, fresh, nullptr);
        // The `_a` reader returns a record allocated apart from its fields: fields through the
        // coder, then the record itself with `free`.
        free(fresh);
    }
    zorname_t name{};
    XDR xdrs;
    Bytes bytes = hexBytes(full);
    xdrmem_create(&xdrs, reinterpret_cast<char *>(bytes.data()), bytes.size(), XDR_DECODE);
    // With a null header the version is unknown and the decode is refused rather than guessing a
    // form.
    EXPECT_FALSE(xdr_zorname(&xdrs, &name, nullptr)) << "the version decides the form";
    xdr_destroy(&xdrs);
}

// ---------------------------------------------------------------------------
// Wire order where it differs from memory order

TEST(WireOrder, RecordsCodeTheirFieldsInProtocolOrder) {
    // One sub-demand with an empty text and `f`; both are sent as length-prefixed strings.
    zor_alloc_sub_demand_t sub{3, S(""), S("f"), 0};
    zor_alloc_sub_demand_t *subs[1] = {&sub};
    zor_allocreq_t emptyReq{};
    zor_host_t hosts[2] = {{S("h1"), 1}, {S("h2"), 2}};
    // Two empty attribute lists, one per host, each encoded as a section holding only a count of
    // 0.
    zor_hostattr_t noAttrs[2] = {};

    struct Case {
        const char *what;
        std::function<Bytes()> encode;
        const char *hex;
    } cases[] = {
        {"allocation: every host, then every attribute list",
         [&] {
             // Null texts go out as zero lengths, and the empty request is a 36-byte section of
             // nine zero words. Both host sections come before both attribute sections, then the
             // blocked count 0.
             zor_allocation_t a{nullptr, &emptyReq, 2,       hosts,  noAttrs,
                                0,       nullptr,   nullptr, nullptr};
             return encodeBody(xdr_zor_allocation, &a);
         },
         "00000000 00000000 00000000 | 00000024 00000000 00000000 00000000 00000000"
         "  00000000 00000000 00000000 00000000 | 00000002 |"
         "00000010 00000002 68310000 00000001 | 00000010 00000002 68320000 00000002 |"
         "00000008 00000000 | 00000008 00000000 | 00000000"},
        {"reallocation: sub-demands without sections",
         [&] {
             // Increment plus the sub-demand flag gives flags word 9; the sub-demand count and the
             // sub-demands follow bare, without section lengths.
             zor_reallocreq_t r{S("a1"), 1, 2, ZOR_REALLOC_INCREMENT | ZOR_SUBDEMAND_FLAG, 1, subs};
             return encodeBody(xdr_zor_reallocreq, &r);
         },
         "00000002 61310000 00000001 00000002 00000009 | 00000001 |"
         "00000003 00000000 00000001 66000000 00000000"},
        {"reallocation without sub-demands ends after the flags",
         [&] {
             // Count and sub-demands are set, but without the sub-demand flag the coder stops
             // after the flags word and ignores them.
             zor_reallocreq_t r{S("a1"), 1, 2, ZOR_REALLOC_INCREMENT, 1, subs};
             return encodeBody(xdr_zor_reallocreq, &r);
         },
         "00000002 61310000 00000001 00000002 00000001"},
        {"release: count, flags, then the host sections, then the sub-demands bare",
         [&] {
             // The hosts are sent in a section of their own after the count and flags, and the
             // sub-demands after it without sections.
             zor_releasereq_t r{S("a1"), 1, hosts, ZOR_SUBDEMAND_FLAG, 1, subs};
             return encodeBody(xdr_zor_releasereq, &r);
         },
         "00000002 61310000 | 00000001 | 00000008 | 00000010 00000002 68310000 00000001 |"
         "00000001 | 00000003 00000000 00000001 66000000 00000000"},
        {"reclaim event: flags before the host count, hosts inline",
         [&] {
             // `hosts[1]` is `h2` with 2 slots; the event's entries inline their hosts without
             // sections.
             zor_reclaim_entry_t e{S("a1"), S("/c"), 1, &hosts[1], 0};
             zor_reclaim_t r{1, &e, S("cli1"), 60};
             return encodeBody(xdr_zor_reclaim, &r);
         },
         "00000001 | 00000002 61310000 | 00000002 2f630000 | 00000000 | 00000001 |"
         "00000002 68320000 00000002 | 00000004 636c6931 | 0000003c"},
        {"host summary: name and count pairs",
         [&] {
             char *states[2] = {S("OK"), S("UNAVAIL")};
             int stateHosts[2] = {3, 2};
             char *ut[1] = {S("10%")};
             int utHosts[1] = {5};
             // Each state name is followed by its host count, and each utilisation bucket
             // likewise; the total 5 comes first.
             zor_hostsummary_t s{5, 2, states, stateHosts, 1, ut, utHosts};
             return encodeBody(xdr_zor_hostsummary, &s);
         },
         "00000005 | 00000002 | 00000002 4f4b0000 00000003 | 00000007 554e4156 41494c00 00000002 |"
         "00000001 | 00000003 31302500 00000005"},
        {"host control",
         [&] {
             zor_controlhostreq_t r{S("h1"), 4, S("bye")};
             return encodeBody(xdr_zor_controlhostreq, &r);
         },
         "00000002 68310000 00000004 00000003 62796500"},
        {"execution password: no length word of its own",
         [&] {
             // The length field is the password's only length: five bytes padded to eight follow
             // directly, with no length word of the XDR string form.
             zor_setpassreq_t r{S("u"), 5, S("abcde")};
             return encodeBody(xdr_zor_setpassreq, &r);
         },
         "00000001 75000000 00000005 61626364 65000000"},
        {"client list: each client in a section",
         [&] {
             // A null peer is sent as an empty text, between the name and the description.
             zor_clientinfo_t c{S("n"), nullptr, S("d")};
             zor_client_info_reply_t l{1, &c};
             return encodeBody(xdr_zor_client_info_reply, &l);
         },
         "00000001 | 00000018 00000001 6e000000 00000000 00000001 64000000"},
        {"master list",
         [&] {
             char *c[2] = {S("m1"), S("m2")};
             zor_masterlist_t m{S("m1"), 2, c};
             return encodeBody(xdr_zor_masterlist, &m);
         },
         "00000002 6d310000 | 00000002 | 00000002 6d310000 00000002 6d320000"},
    };
    // Each case is encoded fresh on every run, since the lambdas capture the arrays above by
    // reference.
    for (const auto &c : cases) EXPECT_EQ(toHex(hexBytes(c.hex)), toHex(c.encode())) << c.what;
}

// ---------------------------------------------------------------------------
// Decoding specifics

TEST(Reclaims, EventReadersAndEmptyLists) {
    // One plain entry with flags 0 and one host, then the client and timeout 60.
    const char *plain =
        "00000001 | 00000002 61310000 00000002 2f630000 00000000 00000001 00000002 68310000 "
        "00000002"
        "| 00000004 636c6931 | 0000003c";
    // `xdr_new_reclaim` allocates the event; fields are released through the coder and the struct
    // with `free`.
    zor_reclaim_t *r = readWith(hexBytes(plain), 5, xdr_new_reclaim);
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(1, r->count);
    EXPECT_STREQ("/c", r->entries[0].consumer);
    EXPECT_STREQ("h1", r->entries[0].hosts[0].host);
    EXPECT_STREQ("cli1", r->client);
    EXPECT_EQ(60, r->timeout);
    xdr_freeRecord(xdr_zor_reclaim, r, nullptr);
    free(r);

    // The same entry with flags 2 and one candidate host after the hosts.
    const char *ext =
        "00000001 | 00000002 61310000 00000002 2f630000 00000002 00000001 00000002 68310000 "
        "00000002"
        "  00000001 00000002 68330000 | 00000004 636c6931 | 0000003c";
    zor_reclaim_ext_t *x = readWith(hexBytes(ext), 5, xdr_new_reclaim_ext);
    ASSERT_NE(nullptr, x);
    ASSERT_EQ(1, x->count);
    // The flags word in the bytes above is `ZOR_RECLAIM_EXTENDED`, which is what makes the reader
    // expect candidates.
    EXPECT_EQ(ZOR_RECLAIM_EXTENDED, x->entries[0]->flags);
    ASSERT_EQ(1, x->entries[0]->candidateCount);
    EXPECT_STREQ("h3", x->entries[0]->candidates[0]);
    EXPECT_EQ(60, x->timeout);
    xdr_freeRecord(xdr_zor_reclaim_ext, x, nullptr);
    free(x);

    // An empty list is the single int 0 and allocates nothing.
    zor_reclaim_info_reply_t list{};
    // A lone zero count decodes with no allocation: both the entry and the timeout arrays stay
    // null.
    ASSERT_TRUE(decodeBody(xdr_zor_reclaim_info_reply, hexBytes("00000000"), &list));
    EXPECT_EQ(0, list.count);
    EXPECT_EQ(nullptr, list.entries);
    EXPECT_EQ(nullptr, list.timeouts);
    zor_reclaim_ext_info_reply_t extList{};
    ASSERT_TRUE(decodeBody(xdr_zor_reclaim_ext_info_reply, hexBytes("00000000"), &extList));
    EXPECT_EQ(nullptr, extList.entries);
    // The estimate of an empty list is only its count word.
    EXPECT_EQ(4, xdrlen_zor_reclaim_info_reply(&list));
}

TEST(HostInfo, NamesEndWithNullAndHostsCarryOneValuePerName) {
    // Two names, two hosts; each host section holds name, state and two values.
    const char *hex =
        "00000002 | 00000005 6e637075 73000000 | 00000004 74797065 |"
        "00000002 |"
        "  00000024 00000002 68310000 00000000 00000005 00000008 0000000d 00000001 78000000 |"
        "  00000024 00000002 68320000 00000001 00000005 00000004 0000000d 00000001 79000000";
    // The names come first; each host section then carries its name, state and one tagged value
    // per name, in name order.
    zor_hostinfo_reply_t reply{};
    ASSERT_TRUE(decodeBody(xdr_zor_hostinfo_reply, hexBytes(hex), &reply));
    ASSERT_EQ(2, reply.attrCount);
    EXPECT_STREQ("type", reply.attrNames[1]);
    // The names array has `attrCount + 1` slots, the last one null, so callers can walk it without
    // the count.
    EXPECT_EQ(nullptr, reply.attrNames[2]) << "names end with a null entry";
    ASSERT_EQ(2, reply.hostCount);
    EXPECT_STREQ("h2", reply.hosts[1].host);
    EXPECT_EQ(1, reply.hosts[1].state);
    EXPECT_EQ(4, reply.hosts[1].values[0].value.i);
    EXPECT_STREQ("y", reply.hosts[1].values[1].value.str);
    // The hosts array also has one extra zeroed entry after the last host.
    EXPECT_EQ(nullptr, reply.hosts[2].host) << "hosts end with an empty entry";
    EXPECT_GE(xdrlen_zor_hostinfo_reply(&reply), static_cast<int>(hexBytes(hex).size()));
    xdr_freeRecord(xdr_zor_hostinfo_reply, &reply, nullptr);
    // Free also clears the host array, so the same record is reused for the next decode.
    EXPECT_EQ(nullptr, reply.hosts);

    // Without attribute names a host is a name and a state.
    const char *bare = "00000000 | 00000001 | 00000010 00000001 61000000 00000003";
    ASSERT_TRUE(decodeBody(xdr_zor_hostinfo_reply, hexBytes(bare), &reply));
    ASSERT_EQ(1, reply.hostCount);
    EXPECT_STREQ("a", reply.hosts[0].host);
    EXPECT_EQ(3, reply.hosts[0].state);
    // With no names a host has no value array at all, rather than an empty one.
    EXPECT_EQ(nullptr, reply.hosts[0].values);
    // Even with zero names the terminator slot is allocated and null.
    EXPECT_EQ(nullptr, reply.attrNames[0]);
    xdr_freeRecord(xdr_zor_hostinfo_reply, &reply, nullptr);

    // A host that carries fewer values than there are names does not decode.
    const char *missing =
        "00000001 | 00000001 61000000 | 00000001 | 00000010 00000001 61000000 00000003";
    // The host section ends after the state, so the single value the one name requires is missing
    // and the reply is refused.
    EXPECT_FALSE(decodeAndFree(xdr_zor_hostinfo_reply, hexBytes(missing)));
}

TEST(HostInfo, RequestNamesAreNullTerminated) {
    char *names[2] = {S("h1"), S("h2")};
    // A resource requirement text followed by a count and the host names.
    zor_hostinforeq_t req{S("select[ok]"), 2, names};
    Bytes wire = encodeBody(xdr_zor_hostinforeq, &req);
    EXPECT_GE(xdrlen_zor_hostinforeq(&req), static_cast<int>(wire.size()));
    zor_hostinforeq_t back{};
    ASSERT_TRUE(decodeBody(xdr_zor_hostinforeq, wire, &back));
    ASSERT_EQ(2, back.count);
    EXPECT_STREQ("select[ok]", back.resreq);
    EXPECT_STREQ("h2", back.names[1]);
    // The decoded names get a null slot after the last one, like the reply's attribute names.
    EXPECT_EQ(nullptr, back.names[2]);
    xdr_freeRecord(xdr_zor_hostinforeq, &back, nullptr);
    EXPECT_EQ(nullptr, back.names);
}

TEST(SetPass, LengthRulesAndPaddedEstimate) {
    // A 5-byte password takes 8 bytes on the wire; the estimate must cover the padding.
    zor_setpassreq_t req{S("ab"), 5, S("abcde")};
    Bytes wire = encodeBody(xdr_zor_setpassreq, &req);
    ASSERT_EQ(20u, wire.size());
    EXPECT_GE(xdrlen_zor_setpassreq(&req), 20);
    // A buffer of exactly the estimate must also fit the header plus the padded body.
    EXPECT_FALSE(
        encodeMessage(xdr_zor_setpassreq, &req, ZOR_SETPASS, xdrlen_zor_setpassreq(&req)).empty());

    zor_setpassreq_t back{};
    ASSERT_TRUE(decodeBody(xdr_zor_setpassreq, wire, &back));
    EXPECT_EQ(5, back.length);
    // The decoder adds a zero after the `length` bytes, so the field can be read as a C string.
    EXPECT_STREQ("abcde", back.password) << "decoded with a terminating zero";
    xdr_freeRecord(xdr_zor_setpassreq, &back, nullptr);
    EXPECT_EQ(nullptr, back.password);
    EXPECT_EQ(nullptr, back.user);

    // Length 0, a negative length and a length past the remaining bytes are each refused.
    for (const char *hex : {"00000001 75000000 00000000",              // length 0
                            "00000001 75000000 ffffffff 61626364",     // negative
                            "00000001 75000000 00000010 61626364"}) {  // past the end
        zor_setpassreq_t bad{};
        EXPECT_FALSE(decodeBody(xdr_zor_setpassreq, hexBytes(hex), &bad)) << hex;
        // A failed decode leaves the user and the password null even though the user decoded
        // before the bad length.
        EXPECT_EQ(nullptr, bad.user);
        EXPECT_EQ(nullptr, bad.password);
    }
}

TEST(Clients, ListNeedsTheHeaderAndEntriesNeedNone) {
    zor_clientinfo_t c{S("n"), S("10.0.0.1:4000"), S("d")};
    zor_client_info_reply_t list{1, &c};
    Bytes buf(256);
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(buf.data()), buf.size(), XDR_ENCODE);
    // The list coder needs a header and refuses a null one, while a single entry codes without
    // any.
    EXPECT_FALSE(xdr_zor_client_info_reply(&xdrs, &list, nullptr));
    EXPECT_TRUE(xdr_zor_clientinfo(&xdrs, &c));
    xdr_destroy(&xdrs);

    zor_client_info_reply_t back{};
    ASSERT_TRUE(
        decodeBody(xdr_zor_client_info_reply, encodeBody(xdr_zor_client_info_reply, &list), &back));
    ASSERT_EQ(1, back.count);
    EXPECT_STREQ("10.0.0.1:4000", back.clients[0].peer);
    xdr_freeRecord(xdr_zor_client_info_reply, &back, nullptr);
    EXPECT_EQ(nullptr, back.clients);
}

TEST(Clients, StatisticsReader) {
    int count = 99;
    // An empty statistics list returns null but sets the count to 0, which tells it apart from a
    // failure.
    EXPECT_EQ(nullptr, readWith(hexBytes("00000000"), 5, [&](XDR *x, zor_msghdr *h) {
                  return xdr_clients_a(x, &count, h);
              }));
    EXPECT_EQ(0, count) << "an empty list is not a failure";

    // Two clients: name, description, channel, flags, state, user and timeout; a null text is sent
    // as a zero length and -1 stands for no channel or no timeout.
    const char *two =
        "00000002 | 00000001 61000000 00000000 00000007 00000001 00000002 00000001 75000000 "
        "ffffffff"
        "         | 00000001 62000000 00000001 64000000 ffffffff 00000000 00000000 00000000 "
        "0000003c";
    zor_clientstat_t *clients = readWith(
        hexBytes(two), 5, [&](XDR *x, zor_msghdr *h) { return xdr_clients_a(x, &count, h); });
    ASSERT_NE(nullptr, clients);
    ASSERT_EQ(2, count);
    EXPECT_STREQ("a", clients[0].name);
    EXPECT_EQ(7, clients[0].channel);
    EXPECT_EQ(2, clients[0].flags);
    EXPECT_STREQ("u", clients[0].user);
    EXPECT_EQ(-1, clients[0].timeout);
    EXPECT_STREQ("d", clients[1].description);
    EXPECT_EQ(-1, clients[1].channel);
    EXPECT_EQ(60, clients[1].timeout);
    freeClients(clients, count);

    Bytes cut = hexBytes(two);
    // Removing the final timeout word makes the second client incomplete.
    cut.resize(cut.size() - 4);
    EXPECT_EQ(nullptr,
              readWith(cut, 5, [&](XDR *x, zor_msghdr *h) { return xdr_clients_a(x, &count, h); }));
    // On failure the reader sets the count to -1 and returns null, with nothing left for the
    // caller to free.
    EXPECT_EQ(-1, count);
}

TEST(ConsumerTrees, ReaderFollowsTheStatisticsFlag) {
    int count = 99;
    // A zero count still returns an allocated array of one zeroed tree.
    zor_tree_t *trees = readWith(hexBytes("00000000"), 5,
                                 [&](XDR *x, zor_msghdr *h) { return xdr_trees_a(x, &count, h); });
    ASSERT_NE(nullptr, trees) << "an empty reply yields one empty tree";
    EXPECT_EQ(0, count);
    EXPECT_EQ(nullptr, trees[0].name);
    EXPECT_EQ(0, trees[0].nodeCount);
    freeTrees(trees, 1);

    // The tree word with value 7 is followed by the node count 2; each node carries a flag word
    // saying whether a statistics block follows before its value.
    const char *one =
        "00000001 | 00000001 74000000 00000001 78000000 00000007 | 00000002"
        // node a: statistics follow
        "  00000001 61000000 00000000 00000001"
        "    00000001 40040000 00000000 00000003 00000004 00000005 401a0000 00000000"
        "    00000007 00000008 00000009 0000000a 0000000b"
        "    0000000c"
        // node b: none
        "  00000001 62000000 00000000 00000000 0000000d";
    trees = readWith(hexBytes(one), 5,
                     [&](XDR *x, zor_msghdr *h) { return xdr_trees_a(x, &count, h); });
    ASSERT_NE(nullptr, trees);
    ASSERT_EQ(1, count);
    EXPECT_STREQ("t", trees[0].name);
    EXPECT_EQ(7, trees[0].value);
    ASSERT_EQ(2, trees[0].nodeCount);
    const zor_treenode_t &a = trees[0].nodes[0];
    // The flag 1 made the reader allocate a statistics block; `d1` and `d2` come from two doubles
    // in the block.
    ASSERT_NE(nullptr, a.stats);
    EXPECT_EQ(1, a.stats->i1);
    EXPECT_DOUBLE_EQ(2.5, a.stats->d1);
    EXPECT_DOUBLE_EQ(6.5, a.stats->d2);
    EXPECT_EQ(11, a.stats->i9);
    EXPECT_EQ(12, a.value);
    // Node `b` has flag 0 and so no statistics block, and its value 13 directly follows the flag.
    EXPECT_EQ(nullptr, trees[0].nodes[1].stats);
    EXPECT_EQ(13, trees[0].nodes[1].value);
    freeTrees(trees, count);
}

// ---------------------------------------------------------------------------
// Counts from the wire

TEST(Counts, NegativeOrOversizedCountsAreRefusedBeforeAllocating) {
    using Decode = std::function<bool(const Bytes &)>;
    // Wraps a record coder so each case only reports whether the bytes decoded; a decoded record
    // is released inside.
    auto list = [](auto coder) -> Decode {
        return [coder](const Bytes &b) { return decodeAndFree(coder, b); };
    };
    // Shared by the two reader cases below so a failed read's count can be checked.
    int n = 0;
    struct Case {
        // `before` and `after` are the bytes around the count word under test; `after` gives the
        // decoder something to read past the count.
        const char *what;
        const char *before;
        const char *after;
        Decode decode;
    } cases[] = {
        {"allocation list", "", "00000000 00000000", list(xdr_zor_allocation_info_reply)},
        {"allocation hosts",
         "00000000 00000000 00000000 00000024 00000000 00000000 00000000 00000000"
         " 00000000 00000000 00000000 00000000",
         "00000000 00000000", list(xdr_zor_allocation)},
        {"allocation blocked hosts",
         "00000000 00000000 00000000 00000024 00000000 00000000 00000000 00000000"
         " 00000000 00000000 00000000 00000000 00000000",
         "00000000 00000000", list(xdr_zor_allocation)},
        {"reclaim list", "", "00000000 00000000", list(xdr_zor_reclaim_info_reply)},
        {"reclaim list entry hosts", "00000001 00000000 00000000 00000000", "00000000 00000000",
         list(xdr_zor_reclaim_info_reply)},
        {"extended reclaim list", "", "00000000 00000000", list(xdr_zor_reclaim_ext_info_reply)},
        {"extended entry candidates", "00000001 00000000 00000000 00000002 00000000",
         "00000000 00000000", list(xdr_zor_reclaim_ext_info_reply)},
        {"reclaim event", "", "00000000 00000000",
         [](const Bytes &b) {
             zor_reclaim_t *r = readWith(b, 5, xdr_new_reclaim);
             if (r) xdr_freeRecord(xdr_zor_reclaim, r, nullptr);
             free(r);
             return r != nullptr;
         }},
        {"extended reclaim event", "", "00000000 00000000",
         [](const Bytes &b) {
             zor_reclaim_ext_t *r = readWith(b, 5, xdr_new_reclaim_ext);
             if (r) xdr_freeRecord(xdr_zor_reclaim_ext, r, nullptr);
             free(r);
             return r != nullptr;
         }},
        {"reallocation sub-demands", "00000000 00000000 00000000 00000008", "00000000 00000000",
         list(xdr_zor_reallocreq)},
        {"release hosts", "00000000", "00000000 00000000", list(xdr_zor_releasereq)},
        {"release sub-demands", "00000000 00000000 00000008", "00000000 00000000",
         list(xdr_zor_releasereq)},
        {"host information request", "00000000", "00000000 00000000", list(xdr_zor_hostinforeq)},
        {"host information names", "", "00000000 00000000", list(xdr_zor_hostinfo_reply)},
        {"host information hosts", "00000000", "00000000 00000000", list(xdr_zor_hostinfo_reply)},
        {"host summary states", "00000000", "00000000 00000000", list(xdr_zor_hostsummary)},
        {"host summary load buckets", "00000000 00000000", "00000000 00000000",
         list(xdr_zor_hostsummary)},
        {"master list", "00000000", "00000000 00000000", list(xdr_zor_masterlist)},
        {"host types", "", "00000000 00000000", list(xdr_zor_hosttypes)},
        {"password length", "00000000", "00000000 00000000", list(xdr_zor_setpassreq)},
        {"client list", "", "00000000 00000000", list(xdr_zor_client_info_reply)},
        {"consumer tree nodes", "00000000 00000000 00000000", "00000000 00000000",
         list(xdr_zor_tree)},
        {"registration reply allocations", "00000014 00000000 00000000 00000000 00000000 0000000c",
         "00000000 00000000", list(xdr_zor_registerreply)},
        {"client statistics", "", "00000000 00000000",
         [&n](const Bytes &b) {
             // The counted reader fills `n`, and on failure must also have set it to -1.
             zor_clientstat_t *c =
                 readWith(b, 5, [&](XDR *x, zor_msghdr *h) { return xdr_clients_a(x, &n, h); });
             // When the read fails `n` must be -1; when it succeeds the check holds trivially.
             EXPECT_EQ(c ? n : -1, n);
             if (c) freeClients(c, n);
             return c != nullptr;
         }},
        {"consumer trees", "", "00000000 00000000",
         [&n](const Bytes &b) {
             zor_tree_t *t =
                 readWith(b, 5, [&](XDR *x, zor_msghdr *h) { return xdr_trees_a(x, &n, h); });
             if (t) freeTrees(t, n);
             return t != nullptr;
         }},
    };
    for (const auto &c : cases) {
        // The same bytes with a count of 0 decode, so the count alone is refused (a
        // password of length 0, an empty statistics list and a section cut to its
        // count are refused for their own reasons).
        std::string what = c.what;
        // Zero is a valid count for the rest, which shows that only the hostile value fails for
        // them.
        if (what != "password length" && what != "client statistics" &&
            what != "registration reply allocations") {
            EXPECT_TRUE(c.decode(hexBytes(std::string(c.before) + "00000000" + c.after))) << what;
        }
        // Counts of -1, the smallest int, 65536 and the largest int; each must be refused whether
        // it is negative, overflows a size product or exceeds the remaining bytes.
        for (const char *count : {"ffffffff", "80000000", "00010000", "7fffffff"}) {
            Bytes bytes = hexBytes(std::string(c.before) + count + c.after);
            bool decoded = true;
            // `decoded` starts true so a callback that never ran also fails the check below.
            long biggest = largestAllocation([&] { decoded = c.decode(bytes); });
            EXPECT_FALSE(decoded) << c.what << " with count " << count;
            if (biggest >= 0) {
                // 4096 bytes is the cap: any larger single allocation would mean an array was
                // sized from the count before it was checked.
                EXPECT_LT(biggest, 4096) << c.what << " with count " << count;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Random records: estimates, round trips and truncation

namespace {

// All text and arrays are heap-allocated so every record can be released with `xdr_freeRecord`,
// and records whose counts are tied, such as hosts and their attribute lists, are built to match.
class RecordMaker {
  public:
    // A fixed seed makes every run produce the same records, so a failing round can be reproduced.
    explicit RecordMaker(uint32_t seed) : rng_(seed) {}

    // Both bounds are inclusive; a new distribution object each call keeps the draws from one
    // shared engine.
    int num(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    char *text(bool maybeNull = true) {
        // One draw in eight yields null when allowed, which exercises the coders' null-text
        // handling.
        if (maybeNull && num(0, 7) == 0) return nullptr;
        std::string s(num(0, 13), 'a');
        for (char &ch : s) ch = static_cast<char>('a' + num(0, 25));
        // `strdup`, so the text can be released with `free` like a decoded one.
        return strdup(s.c_str());
    }

    char **texts(int n, int spare = 0, bool maybeNull = true) {
        if (n + spare == 0) return nullptr;
        // `calloc` leaves the `spare` slots null, which the null-terminated lists use as their
        // terminator.
        auto **v = static_cast<char **>(calloc(n + spare, sizeof(char *)));
        for (int i = 0; i < n; i++) v[i] = text(maybeNull);
        return v;
    }

    template <class T>
    T *array(int n) {
        // Zeroed memory; null for a count of zero, matching what the decoders produce for empty
        // lists.
        return n > 0 ? static_cast<T *>(calloc(n, sizeof(T))) : nullptr;
    }

    zor_value_t value() {
        zor_value_t v{};
        // Types 1 to 13 are drawn and each case fills its union member; a type with no case keeps
        // the zeroed value.
        v.type = num(1, 13);
        switch (v.type) {
            case ZOR_VALUE_CHAR:
                v.value.c = static_cast<char>(num(-128, 127));
                break;
            case ZOR_VALUE_UCHAR:
                v.value.uc = static_cast<unsigned char>(num(0, 255));
                break;
            case ZOR_VALUE_SHORT:
                v.value.s = static_cast<short>(num(-32768, 32767));
                break;
            case ZOR_VALUE_USHORT:
                v.value.us = static_cast<unsigned short>(num(0, 65535));
                break;
            case ZOR_VALUE_INT:
                // Full 32-bit range, including both limits.
                v.value.i = num(INT32_MIN, INT32_MAX);
                break;
            case ZOR_VALUE_UINT:
                v.value.ui = static_cast<unsigned>(num(INT32_MIN, INT32_MAX));
                break;
            case ZOR_VALUE_LONGLONG:
                v.value.ll = static_cast<long long>(rng_()) << 20;
                break;
            case ZOR_VALUE_ULONGLONG:
                v.value.ull = static_cast<uint64_t>(rng_()) << 31;
                break;
            case ZOR_VALUE_FLOAT:
                v.value.f = static_cast<float>(num(-1000, 1000)) / 8;
                break;
            case ZOR_VALUE_DOUBLE:
                v.value.d = static_cast<double>(num(-100000, 100000)) / 3;
                break;
            case ZOR_VALUE_BOOL:
                v.value.b = num(0, 1);
                break;
            case ZOR_VALUE_INT64:
                v.value.u64 = static_cast<uint64_t>(rng_()) << 32 | rng_();
                break;
            case ZOR_VALUE_STRING:
                v.value.str = text();
                break;
        }
        return v;
    }

    zor_host_t host() { return {text(), num(0, 64)}; }

    zor_host_t *hosts(int n) {
        auto *v = array<zor_host_t>(n);
        for (int i = 0; i < n; i++) v[i] = host();
        return v;
    }

    zor_hostattr_t hostattr() {
        zor_hostattr_t a{num(0, 3), nullptr};
        a.attributes = array<zor_attribute_t>(a.count);
        for (int i = 0; i < a.count; i++) a.attributes[i] = {text(), value()};
        return a;
    }

    zor_alloc_sub_demand_t **subDemands(int n) {
        auto **v = array<zor_alloc_sub_demand_t *>(n);
        for (int i = 0; i < n; i++) {
            v[i] = array<zor_alloc_sub_demand_t>(1);
            *v[i] = {num(0, 9), text(), text(), num(0, 9)};
        }
        return v;
    }

    zor_allocreq_t *allocreq() {
        auto *r = array<zor_allocreq_t>(1);
        *r = {text(),
              text(),
              text(),
              text(),
              num(0, 4),
              num(4, 99),
              num(0, 1) * ZOR_SUBDEMAND_FLAG,
              num(0, 2),
              0,
              nullptr};
        // Sub-demands are generated only with the flag set, because the coder ignores them
        // otherwise and a round trip would lose them.
        if (r->flags & ZOR_SUBDEMAND_FLAG) {
            r->count = num(0, 3);
            r->subDemands = subDemands(r->count);
        }
        return r;
    }

    zor_allocation_t allocation() {
        zor_allocation_t a{};
        a.allocId = text();
        a.request = allocreq();
        a.count = num(0, 3);
        a.host = hosts(a.count);
        // One attribute list per host, at the same index as its host.
        a.hostattr = array<zor_hostattr_t>(a.count);
        for (int i = 0; i < a.count; i++) a.hostattr[i] = hostattr();
        a.blockedCount = num(0, 3);
        a.blocked = texts(a.blockedCount);
        a.client = text();
        a.user = text();
        return a;
    }

    zor_allocation_info_reply_t allocations() {
        zor_allocation_info_reply_t l{num(0, 3), nullptr};
        l.allocations = array<zor_allocation_t>(l.count);
        for (int i = 0; i < l.count; i++) l.allocations[i] = allocation();
        return l;
    }

    zor_container_t container() {
        zor_container_t c{};
        c.id = text();
        c.state = num(0, 6);
        c.name = text();
        c.allocId = text();
        c.consumer = text();
        c.startTime = rng_();
        c.endTime = static_cast<uint64_t>(rng_()) << 32;
        c.host = text();
        // The spec comes from the library's own allocator, so `xdr_freeRecord` can release it.
        c.spec = zor_create_containerSpec();
        c.spec->command = text();
        c.spec->execUser = text();
        c.spec->execCwd = text();
        c.spec->envCount = num(0, 2);
        c.spec->env = texts(c.spec->envCount);
        c.spec->jobcontroller = text();
        c.spec->stopperiod = num(0, 120);
        c.execHome = text();
        c.pid = num(1, 99999);
        c.exitReason = num(0, 21);
        c.usage.procCount = num(0, 2);
        // Process entries and extra words are left zeroed; only their counts vary.
        c.usage.procs = array<zor_container_proc_t>(c.usage.procCount);
        c.usage.extraCount = num(0, 2);
        c.usage.extra = array<int>(c.usage.extraCount);
        for (double &v : c.rusage.values) v = num(-1, 1000);
        c.client = text();
        return c;
    }

    zor_container_info_reply_t containers() {
        zor_container_info_reply_t l{num(0, 2), nullptr};
        l.containers = array<zor_container_t>(l.count);
        for (int i = 0; i < l.count; i++) l.containers[i] = container();
        return l;
    }

    template <class E>
    void reclaimHead(E *e) {
        e->allocId = text();
        e->consumer = text();
        e->count = num(0, 3);
        e->hosts = hosts(e->count);
        // Flags are either 0 or `ZOR_RECLAIM_EXTENDED`, the only value of interest for the reclaim
        // lists.
        e->flags = num(0, 1) * ZOR_RECLAIM_EXTENDED;
    }

    zor_reclaim_ext_entry_t *extEntry() {
        auto *e = array<zor_reclaim_ext_entry_t>(1);
        reclaimHead(e);
        e->candidateCount = num(0, 3);
        // Candidates are filled only through `extEntry`; the plain entries have no such field.
        e->candidates = texts(e->candidateCount);
        return e;
    }

    zor_reclaim_info_reply_t reclaims() {
        zor_reclaim_info_reply_t l{num(0, 3), nullptr, nullptr};
        l.entries = array<zor_reclaim_entry_t>(l.count);
        // One timeout per entry, in a parallel array.
        l.timeouts = array<int>(l.count);
        for (int i = 0; i < l.count; i++) {
            reclaimHead(&l.entries[i]);
            l.timeouts[i] = num(0, 600);
        }
        return l;
    }

    zor_reclaim_ext_info_reply_t reclaimsExt() {
        zor_reclaim_ext_info_reply_t l{num(0, 3), nullptr, nullptr};
        l.entries = array<zor_reclaim_ext_entry_t *>(l.count);
        l.timeouts = array<int>(l.count);
        for (int i = 0; i < l.count; i++) {
            l.entries[i] = extEntry();
            l.timeouts[i] = num(0, 600);
        }
        return l;
    }

    zor_registerreq_t registerreq() { return {text(), text(), nullptr, num(0, 6), num(-1, 600)}; }

    zor_registerreply_t registerreplyPlain() { return registerreply(false); }
    zor_registerreply_t registerreplyExt() { return registerreply(true); }
    zor_registerreply_t registerreply(bool extended) {
        zor_registerreply_t r{};
        r.client = registerreq();
        r.allocations = allocations();
        r.containers = containers();
        // Only one of the two reclaim lists is filled, matching which coder will be used.
        if (extended)
            r.reclaimsExt = reclaimsExt();
        else
            r.reclaims = reclaims();
        return r;
    }

    zor_reallocreq_t reallocreq() {
        // Flags draw 0 or 1 for the low bit and 0 or 8 for the sub-demand flag, so both forms
        // occur.
        zor_reallocreq_t r{text(), num(-5, 5), num(-5, 50), num(0, 1) | num(0, 1) * 8, 0, nullptr};
        if (r.flags & ZOR_SUBDEMAND_FLAG) {
            r.count = num(0, 3);
            r.subDemands = subDemands(r.count);
        }
        return r;
    }

    zor_releasereq_t releasereq() {
        // Flags are 0 or 8, the sub-demand flag; the hosts are always present.
        zor_releasereq_t r{text(), num(0, 3), nullptr, num(0, 1) * 8, 0, nullptr};
        r.hosts = hosts(r.count);
        if (r.flags & ZOR_SUBDEMAND_FLAG) {
            r.subCount = num(0, 3);
            r.subDemands = subDemands(r.subCount);
        }
        return r;
    }

    zor_hostinforeq_t hostinforeq() {
        zor_hostinforeq_t r{text(), num(0, 3), nullptr};
        // One spare null slot ends the list, and names are never null, since a null name would end
        // the list early.
        r.names = texts(r.count, 1, false);
        return r;
    }

    zor_hostinfo_reply_t hostinfoReply() {
        zor_hostinfo_reply_t r{num(0, 3), nullptr, num(0, 3), nullptr};
        r.attrNames = texts(r.attrCount, 1);
        // One extra zeroed host entry ends the host array, as the decoder produces.
        r.hosts = array<zor_hostinfo_t>(r.hostCount + 1);
        for (int i = 0; i < r.hostCount; i++) {
            // Each host gets exactly `attrCount` values, one per name, which the decoder requires.
            r.hosts[i] = {text(), num(0, 3), array<zor_value_t>(r.attrCount)};
            for (int v = 0; v < r.attrCount; v++) r.hosts[i].values[v] = value();
        }
        return r;
    }

    zor_hostsummary_t hostsummary() {
        zor_hostsummary_t s{num(0, 99), num(0, 4), nullptr, nullptr, num(0, 10), nullptr, nullptr};
        s.stateNames = texts(s.stateCount);
        s.stateHosts = array<int>(s.stateCount);
        for (int i = 0; i < s.stateCount; i++) s.stateHosts[i] = num(0, 50);
        s.utNames = texts(s.utCount);
        s.utHosts = array<int>(s.utCount);
        for (int i = 0; i < s.utCount; i++) s.utHosts[i] = num(0, 50);
        return s;
    }

    zor_masterlist_t masterlist() {
        zor_masterlist_t m{text(), num(0, 4), nullptr};
        m.candidates = texts(m.count);
        return m;
    }

    zor_hosttypes_t hosttypes() {
        zor_hosttypes_t t{num(0, 5), nullptr};
        t.types = texts(t.count);
        return t;
    }

    zor_controlhostreq_t controlhostreq() { return {text(), num(0, 4), text()}; }

    zor_setpassreq_t setpassreq() {
        // Length 1 to 70, because a length of 0 is refused; the extra byte stays zero as the
        // terminator.
        zor_setpassreq_t r{text(), num(1, 70), nullptr};
        r.password = array<char>(r.length + 1);
        // Any byte value, zero included, since the length alone bounds the password.
        for (int i = 0; i < r.length; i++) r.password[i] = static_cast<char>(num(0, 255));
        return r;
    }

    zor_client_info_reply_t clients() {
        zor_client_info_reply_t l{num(0, 4), nullptr};
        l.clients = array<zor_clientinfo_t>(l.count);
        for (int i = 0; i < l.count; i++) l.clients[i] = {text(), text(), text()};
        return l;
    }

    zorname_t zorname() {
        // The level covers the full unsigned short range; version 3 drops it, which the version
        // test relies on.
        return {text(), text(), static_cast<float>(num(0, 99)) / 4,
                static_cast<unsigned short>(num(0, 65535))};
    }

    zor_reclaim_t reclaimEvent() {
        zor_reclaim_t r{num(0, 2), nullptr, text(), num(0, 600)};
        r.entries = array<zor_reclaim_entry_t>(r.count);
        for (int i = 0; i < r.count; i++) reclaimHead(&r.entries[i]);
        return r;
    }

    zor_reclaim_ext_t reclaimExtEvent() {
        zor_reclaim_ext_t r{num(0, 2), nullptr, text(), num(0, 600)};
        r.entries = array<zor_reclaim_ext_entry_t *>(r.count);
        for (int i = 0; i < r.count; i++) r.entries[i] = extEntry();
        return r;
    }

    zor_clientstat_t clientstat() {
        // Channel and timeout may be -1, matching what the statistics reader decodes.
        return {text(), text(), num(-1, 99), num(0, 3), num(0, 6), text(), num(-1, 600)};
    }

    zor_tree_t tree() {
        zor_tree_t t{text(), text(), num(0, 9), num(0, 3), nullptr};
        t.nodes = array<zor_treenode_t>(t.nodeCount);
        for (int i = 0; i < t.nodeCount; i++) {
            t.nodes[i] = {text(), text(), nullptr, num(0, 9)};
            // About half the nodes get a statistics block, so both forms of the node flag are
            // covered.
            if (num(0, 1)) {
                t.nodes[i].stats = array<zor_treestat_t>(1);
                *t.nodes[i].stats = {
                    num(0, 9), num(0, 99) / 4.0, 1, 2, 3, num(0, 99) / 8.0, 4, 5, 6, 7, num(0, 9)};
            }
        }
        return t;
    }

  private:
    // Also used directly for raw 32-bit draws in `value` and `container`.
    std::mt19937 rng_;
};

// One kind of record under test: makes a random one, encodes it in a buffer
// of exactly its estimate (when it has one), decodes and re-encodes it, and
// keeps the body for the truncation check.
struct Kind {
    // Shown in assertion messages to say which record failed.
    const char *name;
    // Encodes a new random record; returns false when the estimate fell short.
    std::function<bool(RecordMaker &, Bytes *body)> make;
    // Decodes under a header of the given version and releases; true when the bytes decoded.
    std::function<bool(const Bytes &, int version)> decode;
    // Decodes and encodes again.
    std::function<Bytes(const Bytes &)> recode;
};

// For records with a size estimate: encoding must fit a buffer of exactly the estimate and match
// the file-stream encoding byte for byte.
template <class T>
Kind estimatedKind(const char *name, zor_coder_t<T> coder, int (*estimate)(const T *),
                   T (RecordMaker::*maker)()) {
    return {name,
            [=](RecordMaker &m, Bytes *body) {
                T record = (m.*maker)();
                int est = estimate(&record);
                // Opcode 0 is enough here; only the body is kept, and an empty result means the
                // estimate fell short.
                Bytes msg = encodeMessage(coder, &record, 0, est);
                // Coding in place gives the bytes of the library's own path.
                bool same = msg == encodeMessageViaFile(coder, &record, 0);
                zor_msghdr h = headerOf(5);
                // Released before the checks, so a failing round does not leak the record.
                xdr_freeRecord(coder, &record, &h);
                if (msg.empty() || !same) return false;
                *body = bodyOf(msg);
                return true;
            },
            [=](const Bytes &b, int version) { return decodeAndFree(coder, b, version); },
            [=](const Bytes &b) {
                T back{};
                if (!decodeBody(coder, b, &back)) return Bytes{};
                // The re-encode gets a buffer of exactly the body size, so a recode that would
                // grow fails instead of passing.
                Bytes again = encodeBody(coder, &back, static_cast<int>(b.size()));
                xdr_freeRecord(coder, &back, nullptr);
                return again;
            }};
}

// For records without an estimate: a fixed 16 KiB buffer that easily holds any record the maker
// produces.
template <class T>
Kind plainKind(const char *name, zor_coder_t<T> coder, T (RecordMaker::*maker)()) {
    return {name,
            [=](RecordMaker &m, Bytes *body) {
                T record = (m.*maker)();
                *body = encodeBody(coder, &record, 1 << 14);
                xdr_freeRecord(coder, &record, nullptr);
                return !body->empty();
            },
            [=](const Bytes &b, int version) { return decodeAndFree(coder, b, version); },
            [=](const Bytes &b) {
                T back{};
                if (!decodeBody(coder, b, &back)) return Bytes{};
                Bytes again = encodeBody(coder, &back, static_cast<int>(b.size()));
                xdr_freeRecord(coder, &back, nullptr);
                return again;
            }};
}

// Decode-only readers of lists: the count, then the elements.
template <class T, class Reader>
Kind countedKind(const char *name, zor_coder_t<T> coder, T (RecordMaker::*maker)(), Reader reader) {
    // Writes the count, then each element with a null header, the same shape the counted readers
    // consume; an empty vector signals failure.
    auto encodeList = [coder](T *items, int count) {
        Bytes buf(1 << 14);
        XDR xdrs;
        xdrmem_create(&xdrs, reinterpret_cast<char *>(buf.data()), buf.size(), XDR_ENCODE);
        bool ok = xdr_int(&xdrs, &count);
        for (int i = 0; ok && i < count; i++) ok = coder(&xdrs, &items[i], nullptr);
        // Trimmed to the bytes written, or to nothing if any element failed.
        buf.resize(ok ? xdr_getpos(&xdrs) : 0);
        xdr_destroy(&xdrs);
        return buf;
    };
    // `version` defaults to 5 so the recode path needs no header choice.
    auto read = [reader](const Bytes &b, int *count, int version = 5) {
        return readWith(b, version, [&](XDR *x, zor_msghdr *h) { return reader(x, count, h); });
    };
    // Releases each element's fields, then the array from the reader.
    auto release = [coder](T *items, int count) {
        for (int i = 0; i < count; i++) xdr_freeRecord(coder, &items[i], nullptr);
        free(items);
    };
    return {name,
            [=](RecordMaker &m, Bytes *body) {
                // At least one item, because the statistics reader returns null for an empty list,
                // which `decode` would count as a failure.
                int count = m.num(1, 3);
                std::vector<T> items;
                for (int i = 0; i < count; i++) items.push_back((m.*maker)());
                *body = encodeList(items.data(), count);
                // The vector holds the records by value; their owned fields are released here once
                // the bytes exist.
                for (T &item : items) xdr_freeRecord(coder, &item, nullptr);
                return !body->empty();
            },
            [=](const Bytes &b, int version) {
                int count = 0;
                // The count is filled by the reader; a null result means the bytes did not decode.
                T *items = read(b, &count, version);
                if (!items) return false;
                release(items, count);
                return true;
            },
            [=](const Bytes &b) {
                int count = 0;
                T *items = read(b, &count);
                if (!items) return Bytes{};
                // Re-encoded from the decoded array so the round trip compares bytes, not fields.
                Bytes again = encodeList(items, count);
                release(items, count);
                return again;
            }};
}

// One entry per record type under test, rebuilt on every call so each test starts from fresh
// closures.
std::vector<Kind> allKinds() {
    using M = RecordMaker;
    return {
        estimatedKind("registration request", xdr_zor_registerreq, xdrlen_zor_registerreq,
                      &M::registerreq),
        estimatedKind("allocation", xdr_zor_allocation, xdrlen_zor_allocation, &M::allocation),
        estimatedKind("allocation list", xdr_zor_allocation_info_reply,
                      xdrlen_zor_allocation_info_reply, &M::allocations),
        estimatedKind("reclaim list", xdr_zor_reclaim_info_reply, xdrlen_zor_reclaim_info_reply,
                      &M::reclaims),
        estimatedKind("extended reclaim list", xdr_zor_reclaim_ext_info_reply,
                      xdrlen_zor_reclaim_ext_info_reply, &M::reclaimsExt),
        estimatedKind("registration reply", xdr_zor_registerreply, xdrlen_zor_registerreply,
                      &M::registerreplyPlain),
        estimatedKind("extended registration reply", xdr_zor_registerreply_ext,
                      xdrlen_zor_registerreply_ext, &M::registerreplyExt),
        estimatedKind("reallocation request", xdr_zor_reallocreq, xdrlen_zor_reallocreq,
                      &M::reallocreq),
        estimatedKind("release request", xdr_zor_releasereq, xdrlen_zor_releasereq, &M::releasereq),
        estimatedKind("host information request", xdr_zor_hostinforeq, xdrlen_zor_hostinforeq,
                      &M::hostinforeq),
        estimatedKind("host information reply", xdr_zor_hostinfo_reply, xdrlen_zor_hostinfo_reply,
                      &M::hostinfoReply),
        estimatedKind("host summary", xdr_zor_hostsummary, xdrlen_zor_hostsummary, &M::hostsummary),
        estimatedKind("master list", xdr_zor_masterlist, xdrlen_zor_masterlist, &M::masterlist),
        estimatedKind("host types", xdr_zor_hosttypes, xdrlen_zor_hosttypes, &M::hosttypes),
        estimatedKind("host control", xdr_zor_controlhostreq, xdrlen_zor_controlhostreq,
                      &M::controlhostreq),
        estimatedKind("execution password", xdr_zor_setpassreq, xdrlen_zor_setpassreq,
                      &M::setpassreq),
        estimatedKind("client list", xdr_zor_client_info_reply, xdrlen_zor_client_info_reply,
                      &M::clients),
        plainKind("cluster name", xdr_zorname, &M::zorname),
        plainKind("reclaim event", xdr_zor_reclaim, &M::reclaimEvent),
        plainKind("extended reclaim event", xdr_zor_reclaim_ext, &M::reclaimExtEvent),
        countedKind("client statistics", xdr_zor_clientstat, &M::clientstat, xdr_clients_a),
        countedKind("consumer trees", xdr_zor_tree, &M::tree, xdr_trees_a),
    };
}

}  // namespace

// Each kind gets 200 random records; every body must fit its estimate and survive a decode and
// re-encode unchanged.
TEST(RandomRecords, EstimateCoversTheEncodingAndRoundTripsAreExact) {
    RecordMaker maker(20240611);
    for (const Kind &kind : allKinds()) {
        for (int round = 0; round < 200; round++) {
            Bytes body;
            // Stops the test at the first failure, since later rounds would only repeat it.
            ASSERT_TRUE(kind.make(maker, &body))
                << kind.name << " #" << round
                << ": encoding failed in a buffer of its estimate or differs from a stdio stream's";
            // An exact round trip shows that the decoder reads every field the encoder wrote, in
            // the same order.
            ASSERT_EQ(toHex(body), toHex(kind.recode(body))) << kind.name << " #" << round;
        }
    }
}

// Every prefix shorter than a valid body must be refused; cutting inside any field or section, not
// only at the end, has to fail.
TEST(RandomRecords, EveryTruncatedPrefixFailsCleanly) {
    RecordMaker maker(77);
    for (const Kind &kind : allKinds()) {
        for (int round = 0; round < 4; round++) {
            Bytes body;
            ASSERT_TRUE(kind.make(maker, &body)) << kind.name;
            // The whole body must decode first, or the prefix checks would prove nothing.
            ASSERT_TRUE(kind.decode(body, 5)) << kind.name;
            for (size_t len = 0; len < body.size(); len++) {
                // Length 0 included, so an empty input is refused as well.
                Bytes prefix(body.begin(), body.begin() + len);
                ASSERT_FALSE(kind.decode(prefix, 5))
                    << kind.name << " cut to " << len << " of " << body.size() << " bytes";
            }
        }
    }
    // The hand-written registration reply too, body only.
    Bytes body = bodyOf(hexBytes(kGoldenReplyHex));
    // Covers the section-framed reply with hand-checked bytes, whose sections hide inner lengths
    // the random records may not reach.
    for (size_t len = 0; len < body.size(); len++)
        ASSERT_FALSE(decodeAndFree(xdr_zor_registerreply, Bytes(body.begin(), body.begin() + len)))
            << len;
}

// Bodies made under version 5 must also decode under a version-3 header, showing that no other
// record depends on the version.
TEST(RandomRecords, ShortFormsOfVersionThreeDecode) {
    // Only the cluster name changes with the version; every other record reads
    // the same bytes under a version-3 header.
    RecordMaker maker(3);
    for (const Kind &kind : allKinds()) {
        Bytes body;
        ASSERT_TRUE(kind.make(maker, &body)) << kind.name;
        if (std::string(kind.name) == "cluster name") {
            // Version 3 has no level word, so the body is cut by exactly that word.
            body.resize(body.size() - 4);  // no level
            zorname_t name{};
            EXPECT_TRUE(decodeBody(xdr_zorname, body, &name, 3));
            // The level is missing from the short form and stays at its zeroed value.
            EXPECT_EQ(0, name.level);
            xdr_freeRecord(xdr_zorname, &name, nullptr);
            continue;
        }
        // The same body, decoded under the old header, must still be accepted.
        EXPECT_TRUE(kind.decode(body, 3)) << kind.name;
    }
}

// The fuzz target's seeds for these records are valid messages: each must be
// accepted by at least one decoder, every accepted record must fit its
// estimate, and no prefix may leak or crash.
TEST(FuzzCorpus, ClientSeedsDecode) {
    namespace fs = std::filesystem;
    // The corpus lives in the source tree, located through `ZOR_SOURCE_DIR`.
    fs::path dir = fs::path(ZOR_SOURCE_DIR) / "tests/fuzz/corpus_client";
    int seeds = 0;
    for (const auto &entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        // Read whole in binary mode, so bytes that look like line endings are kept.
        Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The result counts the decoders that accepted the message; at least one must.
        EXPECT_GE(decodeClientRecordMessage(data.data(), data.size()), 1) << entry.path();
        // Every prefix is decoded with the result ignored, so only crashes and leaks fail here.
        for (size_t len = 0; len < data.size(); len++) decodeClientRecordMessage(data.data(), len);
        seeds++;
    }
    // Guards against an empty or mislocated corpus directory passing silently.
    EXPECT_GE(seeds, 8);
}
