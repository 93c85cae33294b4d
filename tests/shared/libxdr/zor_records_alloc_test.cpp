/*
 * Tests the XDR coders for allocation records: requests and replies, typed values, container
 * specifications, usage, start and signal requests, and state-change events. Fixed hex images pin
 * the exact wire layout, including length-prefixed sections that let a decoder skip fields it does
 * not know. RecordMaker builds random records from a fixed seed, and checkRandom feeds each one
 * through checkRecord. checkRecord ties the support helpers together: encode within the xdrlen
 * estimate, match the stdio and unaligned paths, decode back, re-encode to the same bytes, then
 * require every truncated body to fail. Decoded and generated records are released through
 * xdr_freeRecord with the coder that built them.
 */
#include "shared/libxdr/zor_records_alloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <type_traits>

#include "shared/libxdr/zor_opcodes.h"
#include "tests/support/records_decode.h"
#include "tests/support/xdr_support.h"

namespace {

// The value coder takes no header; this shape lets the test helpers drive it.
bool_t xdr_value_body(XDR *xdrs, zor_value_t *value, zor_msghdr *) {
    // The header pointer is unused, and xdr_zor_value gets only the stream and the value, so the
    // bytes are the same whatever header the helpers pass.
    return xdr_zor_value(xdrs, value);
}

// Concatenates n copies of s; an n of 0 or less gives an empty string. It builds runs of identical
// limit sections, e.g. repeat(kRlimitSection, 8) for the eight limits a fresh spec encodes.
std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// Decodes a whole message: the header, then the body from the same stream.
template <class T>
bool decodeMessage(zor_coder_t<T> coder, const Bytes &msg, T *value, unsigned *consumed) {
    // The memory stream needs a writable char pointer while msg is const, so the decode runs over
    // a private copy and the caller's bytes stay untouched.
    Bytes copy = msg;
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(copy.data()), static_cast<u_int>(copy.size()),
                  XDR_DECODE);
    zor_msghdr header;
    // The body coder runs only if the header decoded, and it receives that header. consumed is
    // read from the stream position even when decoding failed.
    bool ok = xdr_header(&xdrs, &header) && coder(&xdrs, value, &header);
    *consumed = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    return ok;
}

// The contract every record keeps, checked on one value: it encodes into a
// buffer of exactly its estimate, to the bytes a stdio stream gets; the
// message decodes back to a record that encodes to the same bytes, from and
// into aligned and unaligned buffers; and every shorter body (or every
// `prefixStride`th, none for 0) fails to decode, leaving a pointer record's
// pointer null (the leak checker sees the rest).
template <class T>
void checkRecord(zor_coder_t<T> coder, T *value, int estimate, size_t prefixStride = 1) {
    // The estimate is given as the exact room. An empty result means the record did not fit, which
    // the assertion below reports as an estimate that is too small.
    Bytes msg = encodeMessage(coder, value, ZOR_ALLOC_REPLY, estimate);
    ASSERT_FALSE(msg.empty()) << "the record does not encode within its estimate " << estimate;
    // Coding in place gives the bytes of the library's own path, at any alignment.
    EXPECT_EQ(toHex(msg), toHex(encodeMessageViaFile(coder, value, ZOR_ALLOC_REPLY)));
    EXPECT_EQ(toHex(msg), toHex(reencodeUnaligned(coder, msg, estimate)));

    // back starts zeroed, so the decoder allocates every string and array itself; freeing it with
    // the same coder then releases exactly what the decode produced.
    T back{};
    unsigned consumed = 0;
    ASSERT_TRUE(decodeMessage(coder, msg, &back, &consumed));
    // A decoder that stopped short of the end would leave consumed below msg.size() and fail here,
    // even if every field it read was right.
    EXPECT_EQ(msg.size(), consumed);
    Bytes again = encodeMessage(coder, &back, ZOR_ALLOC_REPLY, estimate);
    EXPECT_EQ(toHex(msg), toHex(again));
    xdr_freeRecord(coder, &back, nullptr);
    if (prefixStride == 0) return;

    // Cuts are taken from the body only, after the fixed ZOR_MSGHDR_SIZE header, so each prefix
    // tests the record coder rather than header parsing. len stays below body.size(), so the
    // complete body is not part of this loop.
    Bytes body(msg.begin() + ZOR_MSGHDR_SIZE, msg.end());
    for (size_t len = 0; len < body.size(); len += prefixStride) {
        T part{};
        Bytes prefix(body.begin(), body.begin() + static_cast<long>(len));
        // With a stride of 97 on a 1200-byte body, the cuts fall at 0, 97, 194 and so on up to
        // 1164, and each one must be rejected.
        ASSERT_FALSE(decodeBody(coder, prefix, &part)) << "prefix of " << len << " bytes";
        // A pointer record is allocated by the decoder itself, so a failed decode must hand back a
        // null pointer rather than a half-filled record.
        if constexpr (std::is_pointer_v<T>) {
            ASSERT_EQ(nullptr, part);
        }
    }
}

// A decoder that reports whether `coder` accepts the bytes, releasing what it decoded.
template <class T>
std::function<bool(const Bytes &)> decoderOf(zor_coder_t<T> coder) {
    // coder is captured by value so the lambda outlives decoderOf. Each call decodes into a fresh
    // zeroed record and frees it only on success, so a decoder that rejects input must already
    // have released its partial allocations.
    return [coder](const Bytes &bytes) {
        T record{};
        if (!decodeBody(coder, bytes, &record)) return false;
        xdr_freeRecord(coder, &record, nullptr);
        return true;
    };
}

// Records filled at random from a fixed seed, with strings of every length
// remainder, null strings and empty arrays among them.
class RecordMaker {
  public:
    // Returns a value in [0, n) as the generator's 32-bit output modulo n; n must be positive. For
    // example, below(8) == 0 with probability 1/8, which is how text() picks null strings.
    int below(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    // Added to every array's count: `bulk` elements and up to `n` - 1 more.
    int count(int n) { return bulk + below(n); }
    // Zero for the small random records; the large-array test raises it.
    int bulk = 0;
    // Reinterprets all 32 bits as signed, so negative values appear about as often as positive
    // ones.
    int anyInt() { return static_cast<int>(rng_()); }

    // One string in eight is null. The rest have 0 to 13 lowercase letters, which covers every
    // length modulo 4 and so every amount of XDR padding. The string is malloc'd, and the record's
    // free pass releases it.
    char *text() {
        if (below(8) == 0) return nullptr;
        int len = below(14);
        char *s = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
        for (int i = 0; i < len; i++) s[i] = static_cast<char>('a' + below(26));
        s[len] = '\0';
        return s;
    }

    // Picks one of the 13 tags the value coder accepts (the TypedValue test shows 0 and 14
    // refused) and writes the union member that matches the tag.
    zor_value_t value() {
        zor_value_t v{};
        v.type = 1 + below(13);
        switch (v.type) {
            case ZOR_VALUE_FLOAT:
                // Dividing by a power of two gives a fraction without adding rounding beyond the
                // int-to-float conversion.
                v.value.f = static_cast<float>(anyInt()) / 8;
                break;
            case ZOR_VALUE_DOUBLE:
                // Dividing by 3 gives a non-terminating binary fraction, so both words of the
                // double carry data and a dropped word would show in the round trip.
                v.value.d = static_cast<double>(anyInt()) / 3;
                break;
            case ZOR_VALUE_STRING:
                v.value.str = text();
                break;
            case ZOR_VALUE_LONGLONG:
            case ZOR_VALUE_ULONGLONG:
            case ZOR_VALUE_INT64:
                // Two draws make a full 64-bit value, so both wire words vary; the TypedValue
                // cases show the low word is written first.
                v.value.u64 = (static_cast<uint64_t>(rng_()) << 32) | rng_();
                break;
            case ZOR_VALUE_BOOL:
                v.value.b = below(2);
                break;
            case ZOR_VALUE_CHAR:
                v.value.c = static_cast<char>(below(128));  // XDR char carries the value as an int
                break;
            default:
                v.value.u64 = 0;
                // Tags 2 to 6 get a small unsigned value in ui. The round trip compares encoded
                // bytes, so it holds for whichever member the tag selects.
                v.value.ui = static_cast<unsigned>(below(32768));
                break;
        }
        return v;
    }

    // Allocates bulk + 4 zeroed slots and fills count of them. With bulk 0 that is 0 to 3
    // attributes, and a count of 0 exercises the empty-list section.
    zor_hostattr_t hostattr() {
        zor_hostattr_t h{};
        h.count = count(4);
        h.attributes = static_cast<zor_attribute_t *>(calloc(bulk + 4, sizeof(zor_attribute_t)));
        for (int i = 0; i < h.count; i++) h.attributes[i] = {text(), value()};
        return h;
    }

    zor_alloc_sub_demand_t *subDemand() {
        // Braced initializers are evaluated left to right, so the order of random draws, and
        // therefore every record built from the fixed seed, is the same under any compiler.
        auto *s = static_cast<zor_alloc_sub_demand_t *>(calloc(1, sizeof(zor_alloc_sub_demand_t)));
        *s = {anyInt(), text(), text(), anyInt()};
        return s;
    }

    zor_allocreq_t allocreq() {
        // Fields in order: name, consumer, resource group, resreq, min, max, flags, multiple,
        // count, sub-demands; flags and count start at 0.
        zor_allocreq_t r{text(),   text(), text(),   text(), anyInt(),
                         anyInt(), 0,      anyInt(), 0,      nullptr};
        // The sub-demand flag is cleared first, so only the coin below decides whether it is set.
        // The other flag bits stay random and must round-trip unchanged.
        r.flags = anyInt() & ~ZOR_SUBDEMAND_FLAG;
        if (below(2)) {
            r.flags |= ZOR_SUBDEMAND_FLAG;
            // Up to 3 sub-demands in a 4-slot array, so a zero count with the flag set is also
            // covered.
            r.count = below(4);
            r.subDemands = static_cast<zor_alloc_sub_demand_t **>(calloc(4, sizeof(void *)));
            for (int i = 0; i < r.count; i++) r.subDemands[i] = subDemand();
        }
        return r;
    }

    zor_allocreply_t allocreply() {
        // The host count is drawn once and governs both arrays: hosts[i] pairs with hostattrs[i],
        // just as each host is followed by its attribute list on the wire.
        zor_allocreply_t r{text(), text(), count(5), nullptr, nullptr, text()};
        r.hosts = static_cast<zor_host_t *>(calloc(bulk + 5, sizeof(zor_host_t)));
        r.hostattrs = static_cast<zor_hostattr_t *>(calloc(bulk + 5, sizeof(zor_hostattr_t)));
        for (int i = 0; i < r.count; i++) {
            r.hosts[i] = {text(), anyInt()};
            r.hostattrs[i] = hostattr();
        }
        return r;
    }

    zor_container_spec_t *spec() {
        // Starting from zor_create_containerSpec means any field not set below keeps its created
        // value, including limits the coin leaves alone, which are unlimited according to the
        // ContainerSpec test.
        zor_container_spec_t *s = zor_create_containerSpec();
        s->command = text();
        s->execUser = text();
        s->umask = anyInt();
        s->execCwd = text();
        s->envCount = count(4);
        s->env = static_cast<char **>(calloc(bulk + 4, sizeof(char *)));
        for (int i = 0; i < s->envCount; i++) s->env[i] = text();
        // Each limit is replaced with random values half the time, so records mix fresh unlimited
        // limits with set ones.
        for (auto &l : s->rlimits)
            if (below(2)) l = {anyInt(), anyInt()};
        s->jobcontroller = text();
        s->stopperiod = anyInt();
        return s;
    }

    zor_container_rusage_t usage() {
        // Four ints, the process count and array, the extra count and array, then an int; both
        // arrays get bulk + 3 slots, so their counts always fit.
        zor_container_rusage_t u{anyInt(), anyInt(), anyInt(), anyInt(), count(3),
                                 nullptr,  count(3), nullptr,  anyInt()};
        u.procs =
            static_cast<zor_container_proc_t *>(calloc(bulk + 3, sizeof(zor_container_proc_t)));
        for (int i = 0; i < u.procCount; i++)
            for (int &v : u.procs[i].values) v = anyInt();
        u.extra = static_cast<int *>(calloc(bulk + 3, sizeof(int)));
        for (int i = 0; i < u.extraCount; i++) u.extra[i] = anyInt();
        return u;
    }

    zor_container_t container() {
        zor_container_t c{};
        c.id = text();
        // State and exit reason stay in small ranges (below 7 and below 22). startTime takes a
        // single draw, while endTime combines two draws into 64 bits.
        c.state = below(7);
        c.name = text();
        c.allocId = text();
        c.consumer = text();
        c.startTime = rng_();
        c.endTime = (static_cast<uint64_t>(rng_()) << 32) | rng_();
        c.host = text();
        c.spec = spec();
        c.execUid = anyInt();
        c.execGid = anyInt();
        c.execHome = text();
        c.rxmPid = anyInt();
        c.rxmPgid = anyInt();
        c.pid = anyInt();
        c.pgid = anyInt();
        c.exitStatus = anyInt();
        c.exitReason = below(22);
        c.usage = usage();
        // Two of three usage values are -1 and the rest are multiples of a seventh, covering both
        // -1 and non-integral doubles.
        for (double &v : c.rusage.values) v = below(3) ? -1.0 : anyInt() / 7.0;
        c.client = text();
        return c;
    }

    zor_container_info_reply_t containers() {
        // Holds bulk + 0 to 2 containers. With bulk 4 in the large test, that is 4 to 6 containers
        // whose environment arrays hold 4 to 7 entries each.
        zor_container_info_reply_t l{count(3), nullptr};
        l.containers = static_cast<zor_container_t *>(calloc(bulk + 3, sizeof(zor_container_t)));
        for (int i = 0; i < l.count; i++) l.containers[i] = container();
        return l;
    }

    zor_container_start_req_t *startReq() {
        auto *r =
            static_cast<zor_container_start_req_t *>(calloc(1, sizeof(zor_container_start_req_t)));
        *r = {text(), text(), text(), spec(), anyInt(), text(), 0, nullptr, anyInt()};
        if (below(2)) {
            // Half the requests carry 1 to 70 arbitrary bytes, NULs included, so passwd is not a C
            // string and passwdLen alone gives its size. The lengths cover every remainder modulo
            // 4.
            r->passwdLen = 1 + below(70);
            r->passwd = static_cast<char *>(malloc(static_cast<size_t>(r->passwdLen)));
            for (int i = 0; i < r->passwdLen; i++) r->passwd[i] = static_cast<char>(anyInt());
        }
        return r;
    }

  private:
    // The fixed seed makes every run build the same records, so a failure reproduces.
    std::mt19937 rng_{20240611};
};

// Runs `make` `n` times; each record is checked and then released by its coder.
template <class T, class Make, class Estimate>
void checkRandom(int n, Make make, zor_coder_t<T> coder, Estimate estimate,
                 size_t prefixStride = 1) {
    for (int i = 0; i < n; i++) {
        T value = make();
        // Only the first 8 records get the truncation loop; a stride of 0 turns it off afterwards.
        // With n = 300, all 300 records are round-tripped but only 8 are cut.
        size_t stride = i < 8 ? prefixStride : 0;
        // Pointer records pass the pointer itself to their estimate function and struct records
        // pass their address, because each xdrlen_ function takes a pointer to the record.
        if constexpr (std::is_pointer_v<T>)
            checkRecord(coder, &value, estimate(value), stride);
        else
            checkRecord(coder, &value, estimate(&value), stride);
        // Runs even when a fatal assertion made checkRecord return early, so the generated strings
        // and arrays are released before the loop stops.
        xdr_freeRecord(coder, &value, nullptr);
        if (testing::Test::HasFatalFailure()) return;
    }
}

// Each section's length word counts itself: 0x1c = 28 is that word plus six words for the first
// sub-demand, and 0x14 = 20 is the word plus four. The whole body is 100 bytes.
const std::string kSubDemandRequest =
    "00000004 6a6f6231"           // name "job1"
    "00000002 2f610000"           // consumer "/a"
    "00000000"                    // resource group: none
    "00000005 6d656d3e 31000000"  // resreq "mem>1"
    "00000001 00000004"           // min 1, max 4
    "00000008 00000002"           // flags: sub-demands follow; multiple 2
    "00000002"                    // two sub-demands, each in a section
    "0000001c 00000003 00000001 78000000 00000003 72673100 00000000"
    "00000014 00000001 00000000 00000000 00000000";

// Section lengths include their own word. Host 0's 0x10 = 16 is 4 plus three words. Its attribute
// list's 0x20 = 32 holds the count and a 0x18 = 24 attribute section. The empty list is just
// 00000008 and a zero count. The body totals 100 bytes.
const std::string kTwoHostReply =
    "00000001 37000000"  // allocId "7"
    "00000002 2f630000"  // consumer "/c"
    "00000002"           // two hosts
    // host 0 and then its attribute list: "ncpus" = int 8
    "00000010 00000002 68310000 00000002"
    "00000020 00000001 00000018 00000005 6e637075 73000000 00000005 00000008"
    // host 1 and then its empty attribute list
    "00000010 00000003 68323200 00000001"
    "00000008 00000000"
    "00000002 636c0000";  // client "cl"

// One limit section is a length of 20 followed by two 64-bit values, low word first. All ones is
// -1, the value a fresh spec holds.
const std::string kRlimitSection = "00000014 ffffffff ffffffff ffffffff ffffffff";
// The spec section's 0xd8 = 216 bytes are its own word plus 53 words: four for command and
// controller, five for user, umask and cwd, three for the environment, one for the limit count,
// and eight five-word limits. Version 4 ends after the password.
const std::string kStartRequestV4 =
    "00000002 61310000 00000001 68000000 00000000"  // allocId "a1", host "h", name ""
    "000000d8"                                      // the specification's section
    "00000002 6c730000 00000000 00000000"           // command "ls", no job controller, 0
    "00000001 75000000 00000012 00000001 2f000000"  // user "u", umask 022, cwd "/"
    "00000001 00000003 413d3100"                    // one environment entry "A=1"
    "00000008" +
    repeat(kRlimitSection, 6) +
    "00000014 00000400 00000000 00001000 00000000"  // NOFILE 1024 / 4096
    + kRlimitSection +
    "10000000"                    // option: password in DES form
    "00000002 63390000"           // containerId "c9"
    "00000005 61626364 65000000"  // five password bytes, no length word of their own
    ;
// Version 5 adds one trailing word, so the version 4 image decoded as version 5 lacks its priority
// and must fail.
const std::string kStartRequestV5 = kStartRequestV4 + "00000007";  // priority 7

}  // namespace

TEST(AllocRequest, SubDemandsFollowTheFlagInSections) {
    zor_alloc_sub_demand_t first{3, const_cast<char *>("x"), const_cast<char *>("rg1"), 0};
    zor_alloc_sub_demand_t second{1, nullptr, const_cast<char *>(""), 0};
    zor_alloc_sub_demand_t *subs[] = {&first, &second};
    zor_allocreq_t req{const_cast<char *>("job1"),
                       const_cast<char *>("/a"),
                       nullptr,
                       const_cast<char *>("mem>1"),
                       1,
                       4,
                       ZOR_SUBDEMAND_FLAG,
                       2,
                       2,
                       subs};
    EXPECT_EQ(hexBytes(kSubDemandRequest), encodeBody(xdr_zor_allocreq, &req));
    // The estimate is an upper bound, not the exact size: 120 for a 100-byte body.
    EXPECT_EQ(120, xdrlen_zor_allocreq(&req));

    zor_allocreq_t back{};
    ASSERT_TRUE(decodeBody(xdr_zor_allocreq, hexBytes(kSubDemandRequest), &back));
    EXPECT_STREQ("job1", back.name);
    EXPECT_STREQ("", back.resourceGroup) << "a decoded string is never null";
    EXPECT_EQ(4, back.max);
    EXPECT_EQ(2, back.multiple);
    ASSERT_EQ(2, back.count);
    EXPECT_EQ(3, back.subDemands[0]->slots);
    EXPECT_STREQ("rg1", back.subDemands[0]->filter);
    EXPECT_STREQ("", back.subDemands[1]->resreq);

    // The free pass also resets the record: the pointers become null and, as the checks below
    // show, count and the other ints become zero.
    xdr_freeRecord(xdr_zor_allocreq, &back, nullptr);
    EXPECT_EQ(nullptr, back.name);
    EXPECT_EQ(nullptr, back.subDemands);
    EXPECT_EQ(0, back.count);
    EXPECT_EQ(0, back.min + back.max + back.flags + back.multiple);
}

TEST(AllocRequest, WithoutTheFlagItEndsAfterTheMultiple) {
    // count is 5, but flags lacks the sub-demand flag, so neither the count nor the array appears
    // on the wire and the decoded count comes back 0.
    zor_allocreq_t req{nullptr, const_cast<char *>("/a"), nullptr, nullptr, 0, 1, 0, 0, 5, nullptr};
    Bytes wire = encodeBody(xdr_zor_allocreq, &req);
    EXPECT_EQ(hexBytes("00000000 00000002 2f610000 00000000 00000000 00000000 00000001 "
                       "00000000 00000000"),
              wire);

    // A count after the multiple belongs to whatever follows, not to the request.
    Bytes followed = wire;
    for (uint8_t b : hexBytes("00000003")) followed.push_back(b);
    zor_allocreq_t back{};
    unsigned consumed = 0;
    // Passing version 5 lets consumed be compared. The decoder must stop at the 36-byte request
    // and leave the trailing 00000003 unread.
    ASSERT_TRUE(decodeBody(xdr_zor_allocreq, followed, &back, 5, &consumed));
    EXPECT_EQ(wire.size(), consumed);
    EXPECT_EQ(0, back.count);
    EXPECT_EQ(nullptr, back.subDemands);
    xdr_freeRecord(xdr_zor_allocreq, &back, nullptr);
}

TEST(AllocReply, EachHostIsFollowedByItsAttributes) {
    zor_host_t hosts[] = {{const_cast<char *>("h1"), 2}, {const_cast<char *>("h22"), 1}};
    zor_attribute_t ncpus{const_cast<char *>("ncpus"), {ZOR_VALUE_INT, {}}};
    ncpus.value.value.i = 8;
    zor_hostattr_t attrs[] = {{1, &ncpus}, {0, nullptr}};
    zor_allocreply_t reply{const_cast<char *>("7"), const_cast<char *>("/c"), 2, hosts, attrs,
                           const_cast<char *>("cl")};
    EXPECT_EQ(hexBytes(kTwoHostReply), encodeBody(xdr_allocreply, &reply));
    // The estimate is 104 for a 100-byte body, which is again a bound.
    EXPECT_EQ(104, xdrlen_allocreply(&reply));

    Bytes msg = encodeMessage(xdr_allocreply, &reply, ZOR_ALLOC_REPLY, xdrlen_allocreply(&reply));
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(msg.data()), static_cast<u_int>(msg.size()),
                  XDR_DECODE);
    zor_msghdr header;
    ASSERT_TRUE(xdr_header(&xdrs, &header));
    EXPECT_EQ(ZOR_ALLOC_REPLY, header.opcode);
    // Allocates a record and decodes the body that follows the header on the same stream. The
    // caller frees its contents through the coder and then the record itself with free().
    zor_allocreply_t *back = xdr_new_allocreply(&xdrs, &header);
    xdr_destroy(&xdrs);
    ASSERT_NE(nullptr, back);
    EXPECT_STREQ("7", back->allocId);
    ASSERT_EQ(2, back->count);
    EXPECT_STREQ("h22", back->hosts[1].host);
    EXPECT_EQ(1, back->hosts[1].slots);
    ASSERT_EQ(1, back->hostattrs[0].count);
    EXPECT_STREQ("ncpus", back->hostattrs[0].attributes[0].name);
    EXPECT_EQ(8, back->hostattrs[0].attributes[0].value.value.i);
    EXPECT_EQ(0, back->hostattrs[1].count);
    EXPECT_STREQ("cl", back->client);
    xdr_freeRecord(xdr_allocreply, back, nullptr);
    free(back);
}

TEST(AllocReply, NoHostsMeansNoArrays) {
    zor_allocreply_t ack{
        const_cast<char *>("7"), const_cast<char *>("/c"), 0, nullptr, nullptr, nullptr};
    Bytes wire = encodeBody(xdr_allocreply, &ack);
    EXPECT_EQ(hexBytes("00000001 37000000 00000002 2f630000 00000000 00000000"), wire);
    zor_allocreply_t back{};
    ASSERT_TRUE(decodeBody(xdr_allocreply, wire, &back));
    EXPECT_EQ(nullptr, back.hosts);
    EXPECT_EQ(nullptr, back.hostattrs);
    EXPECT_STREQ("", back.client);
    xdr_freeRecord(xdr_allocreply, &back, nullptr);
}

TEST(AllocReply, SectionsLetOlderDecodersSkipAppendedFields) {
    // Host 0's section carries a field this decoder does not know (length 0x14).
    std::string newer = kTwoHostReply;
    // 35 is the length of the four-word host section as written, spaces included. The replacement
    // raises its length to 0x14 = 20 and appends one word the decoder does not know, which it must
    // skip by length to reach host 0's attribute list.
    newer.replace(newer.find("00000010 00000002 68310000 00000002"), 35,
                  "00000014 00000002 68310000 00000002 0000abcd");
    zor_allocreply_t back{};
    ASSERT_TRUE(decodeBody(xdr_allocreply, hexBytes(newer), &back));
    EXPECT_EQ(2, back.hosts[0].slots);
    EXPECT_EQ(1, back.hostattrs[0].count);
    EXPECT_STREQ("h22", back.hosts[1].host);
    xdr_freeRecord(xdr_allocreply, &back, nullptr);
}

TEST(AllocReply, FailedDecodeLeavesTheRecordEmpty) {
    Bytes wire = hexBytes(kTwoHostReply);
    // The cuts fall after consumer's length word (12), after host 0's attribute-list length word
    // (40), before host 1's name bytes (76), and one byte short of the client's padding (99). Each
    // cut must leave every field empty.
    for (size_t cut : {size_t{12}, size_t{40}, size_t{76}, wire.size() - 1}) {
        zor_allocreply_t back{};
        Bytes prefix(wire.begin(), wire.begin() + static_cast<long>(cut));
        ASSERT_FALSE(decodeBody(xdr_allocreply, prefix, &back)) << cut;
        EXPECT_EQ(nullptr, back.allocId);
        EXPECT_EQ(nullptr, back.consumer);
        EXPECT_EQ(nullptr, back.hosts);
        EXPECT_EQ(nullptr, back.hostattrs);
        EXPECT_EQ(0, back.count);
        EXPECT_EQ(nullptr, back.client);
    }
    XDR xdrs;
    // A 40-byte stream with no header given also makes xdr_new_allocreply return null instead of a
    // partial record.
    xdrmem_create(&xdrs, reinterpret_cast<char *>(wire.data()), 40, XDR_DECODE);
    EXPECT_EQ(nullptr, xdr_new_allocreply(&xdrs, nullptr));
    xdr_destroy(&xdrs);
}

TEST(TypedValue, WireFormsAndEstimatesByTag) {
    struct Case {
        zor_value_t value;
        const char *hex;
        int estimate;
    };
    // make sets the tag and lets the lambda write one union member, so each case shows which
    // member its tag encodes.
    auto make = [](int type, auto setter) {
        zor_value_t v{};
        v.type = type;
        setter(v.value);
        return v;
    };
    char hi[] = "hi";
    // Estimates are 8 for the 32-bit kinds and 12 for 64-bit values, floats and strings. A float's
    // 8-byte wire form is therefore over-estimated, while "hi" (tag, length, padded data) is
    // exactly 12. The 64-bit cases show the low word first.
    const Case cases[] = {
        {make(1, [](auto &u) { u.c = 'A'; }), "00000001 00000041", 8},
        {make(2, [](auto &u) { u.uc = 200; }), "00000002 000000c8", 8},
        {make(3, [](auto &u) { u.s = -2; }), "00000003 fffffffe", 8},
        {make(4, [](auto &u) { u.us = 65535; }), "00000004 0000ffff", 8},
        {make(5, [](auto &u) { u.i = -5; }), "00000005 fffffffb", 8},
        {make(6, [](auto &u) { u.ui = 0xdeadbeef; }), "00000006 deadbeef", 8},
        {make(7, [](auto &u) { u.ll = -2; }), "00000007 fffffffe ffffffff", 12},
        {make(8, [](auto &u) { u.ull = 0x100000002ULL; }), "00000008 00000002 00000001", 12},
        {make(9, [](auto &u) { u.f = 1.5f; }), "00000009 3fc00000", 12},
        {make(10, [](auto &u) { u.d = 1.5; }), "0000000a 3ff80000 00000000", 12},
        {make(11, [](auto &u) { u.b = 1; }), "0000000b 00000001", 8},
        {make(12, [](auto &u) { u.u64 = 0xfffffffe00000003ULL; }), "0000000c 00000003 fffffffe",
         12},
        {make(13, [&](auto &u) { u.str = hi; }), "0000000d 00000002 68690000", 12},
        {make(13, [](auto &u) { u.str = nullptr; }), "0000000d 00000000", 12},
    };
    // Each decoded value is re-encoded and compared, so a null string must decode to something
    // that encodes again as a zero length.
    for (const auto &c : cases) {
        zor_value_t v = c.value;
        Bytes wire = encodeBody(xdr_value_body, &v);
        EXPECT_EQ(hexBytes(c.hex), wire) << c.hex;
        EXPECT_EQ(c.estimate, xdrlen_zor_value(&v)) << c.hex;
        zor_value_t back{};
        ASSERT_TRUE(decodeBody(xdr_value_body, wire, &back)) << c.hex;
        EXPECT_EQ(wire, encodeBody(xdr_value_body, &back)) << c.hex;
        xdr_freeRecord(xdr_value_body, &back, nullptr);
    }

    // Tags outside 1 to 13 refuse to encode, yet their estimate is 4, the tag word alone; the loop
    // below shows the same tags also fail to decode.
    for (int tag : {0, 14, -1}) {
        zor_value_t v{};
        v.type = tag;
        EXPECT_TRUE(encodeBody(xdr_value_body, &v).empty()) << tag;
        EXPECT_EQ(4, xdrlen_zor_value(&v));
    }
    for (const char *hex : {"00000000 00000001", "0000000e 00000001", "ffffffff 00000001"}) {
        zor_value_t back{};
        EXPECT_FALSE(decodeBody(xdr_value_body, hexBytes(hex), &back)) << hex;
    }
}

TEST(ContainerSpec, AlwaysEightLimitsAndFreshOnesAreUnlimited) {
    zor_container_spec_t *spec = zor_create_containerSpec();
    ASSERT_NE(nullptr, spec);
    // A fresh spec encodes seven zero words for its null strings and zero ints, then the limit
    // count 8 and eight unlimited sections.
    Bytes wire = encodeBody(xdr_zor_container_spec, &spec);
    EXPECT_EQ(hexBytes("00000000 00000000 00000000 00000000 00000000 00000000 00000000"
                       "00000008" +
                       repeat(kRlimitSection, 8)),
              wire);
    // Only a lower bound is checked, so the estimate may exceed the wire size.
    EXPECT_GE(xdrlen_zor_container_spec(spec), static_cast<int>(wire.size()));
    // For a pointer record, the free pass releases the spec and nulls the caller's pointer.
    xdr_freeRecord(xdr_zor_container_spec, &spec, nullptr);
    EXPECT_EQ(nullptr, spec);

    // Fewer limits leave the rest unlimited.
    zor_container_spec_t *back = nullptr;
    // A limit count of 1 carries one section (current 1, maximum 2). The decoder fills rlimits[0]
    // and leaves the other seven at -1.
    ASSERT_TRUE(decodeBody(xdr_zor_container_spec,
                           hexBytes("00000000 00000000 00000000 00000000 00000000 00000000"
                                    "00000000 00000001 00000014 00000001 00000000 00000002 "
                                    "00000000"),
                           &back));
    EXPECT_EQ(1, back->rlimits[0].rlim_cur);
    EXPECT_EQ(2, back->rlimits[0].rlim_max);
    EXPECT_EQ(-1, back->rlimits[7].rlim_cur);
    xdr_freeRecord(xdr_zor_container_spec, &back, nullptr);
}

TEST(StartRequest, PasswordHasNoLengthWordAndPriorityNeedsVersionFive) {
    zor_container_spec_t *spec = zor_create_containerSpec();
    spec->command = strdup("ls");
    spec->execUser = strdup("u");
    spec->umask = 022;
    spec->execCwd = strdup("/");
    spec->envCount = 1;
    spec->env = static_cast<char **>(calloc(1, sizeof(char *)));
    spec->env[0] = strdup("A=1");
    // Index 6 is the seventh limit section, which appears as 1024/4096 in the fixed image.
    spec->rlimits[6] = {1024, 4096};
    char passwd[] = "abcde";
    zor_container_start_req_t req{const_cast<char *>("a1"),
                                  const_cast<char *>("h"),
                                  const_cast<char *>(""),
                                  spec,
                                  ZOR_START_OPT_DES_PASSWD,
                                  const_cast<char *>("c9"),
                                  5,
                                  passwd,
                                  7};
    zor_container_start_req_t *reqp = &req;
    // Comparing hex text makes a mismatch print readably.
    EXPECT_EQ(toHex(hexBytes(kStartRequestV5)),
              toHex(encodeBody(xdr_zor_container_start_req, &reqp)));
    // With version 4 passed (and 1 << 16 as the other argument), the trailing priority word is
    // dropped.
    EXPECT_EQ(hexBytes(kStartRequestV4),
              encodeBody(xdr_zor_container_start_req, &reqp, 1 << 16, 4));
    EXPECT_GE(xdrlen_zor_container_start_req(&req),
              static_cast<int>(hexBytes(kStartRequestV5).size()));
    // req lives on the stack with literal strings, so only the heap spec is freed, through the
    // spec's own coder.
    xdr_freeRecord(xdr_zor_container_spec, &req.spec, nullptr);

    struct Case {
        int version;
        const std::string &hex;
        bool ok;
        int priority;
    } cases[] = {
        {5, kStartRequestV5, true, 7},
        {4, kStartRequestV4, true, 0},
        {3, kStartRequestV4, true, 0},
        {5, kStartRequestV4, false, 0},  // the priority is missing
    };
    // Versions 3 and 4 both stop before the priority and leave it 0. Version 5 requires it, so the
    // shorter image fails and the decoder hands back null.
    for (const auto &c : cases) {
        zor_container_start_req_t *back = nullptr;
        unsigned consumed = 0;
        bool ok =
            decodeBody(xdr_zor_container_start_req, hexBytes(c.hex), &back, c.version, &consumed);
        ASSERT_EQ(c.ok, ok) << c.version;
        if (!ok) {
            EXPECT_EQ(nullptr, back);
            continue;
        }
        EXPECT_EQ(hexBytes(c.hex).size(), consumed);
        EXPECT_EQ(c.priority, back->priority);
        ASSERT_EQ(5, back->passwdLen);
        EXPECT_EQ(0, memcmp("abcde", back->passwd, 5));
        EXPECT_STREQ("c9", back->containerId);
        EXPECT_STREQ("A=1", back->spec->env[0]);
        EXPECT_EQ(4096, back->spec->rlimits[6].rlim_max);
        EXPECT_EQ(-1, back->spec->rlimits[7].rlim_max);
        xdr_freeRecord(xdr_zor_container_start_req, &back, nullptr);
        EXPECT_EQ(nullptr, back);
    }
}

TEST(StartRequest, EstimateCoversShortIdsAndUnpaddedPasswords) {
    // Strings of 1 or 2 characters take exactly their estimate, leaving no
    // slack elsewhere; then ids of 1 or 2 characters and passwords that are
    // not a multiple of four need more room than their bare lengths.
    zor_container_spec_t *spec = zor_create_containerSpec();
    spec->command = strdup("x");
    spec->jobcontroller = strdup("j");
    spec->execUser = strdup("u");
    spec->execCwd = strdup("/");
    // Six ids of 0 to 5 characters and eight password lengths from 0 to 64 give 48 pairs. Each
    // pair must encode into exactly its estimate.
    for (const char *id : {"", "c", "cc", "ccc", "cccc", "ccccc"}) {
        for (int len : {0, 1, 2, 3, 4, 5, 63, 64}) {
            char passwd[64] = {};
            zor_container_start_req_t req{const_cast<char *>("a1"),
                                          const_cast<char *>("h"),
                                          const_cast<char *>("n"),
                                          spec,
                                          0,
                                          const_cast<char *>(id),
                                          len,
                                          passwd,
                                          0};
            zor_container_start_req_t *reqp = &req;
            int estimate = xdrlen_zor_container_start_req(&req);
            EXPECT_FALSE(
                encodeMessage(xdr_zor_container_start_req, &reqp, ZOR_START_CONTAINER, estimate)
                    .empty())
                << "id \"" << id << "\", password of " << len;
        }
    }
    xdr_freeRecord(xdr_zor_container_spec, &spec, nullptr);
}

TEST(Decoders, RefuseCountsAndLengthsThatCannotFit) {
    // Each body is well formed up to the bad count or length; decoding must
    // fail before allocating for it.
    auto allocreply = decoderOf(xdr_allocreply);
    auto allocreq = decoderOf(xdr_zor_allocreq);
    auto spec = decoderOf(xdr_zor_container_spec);
    auto usage = decoderOf(xdr_zor_container_rusage);
    auto containers = decoderOf(xdr_zor_container_info_reply);
    auto start = decoderOf(xdr_zor_container_start_req);
    // An empty spec is seven zero words, the count 8 and eight five-word sections, 192 bytes in
    // all. Wrapped as a section it becomes 0xc4 = 196 = 4 + 192.
    const std::string emptySpec8 =
        "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000008" +
        repeat(kRlimitSection, 8);
    const std::string emptySpecSection = "000000c4" + emptySpec8;
    // Three empty strings, the wrapped empty spec, a zero option and an empty containerId; each
    // case then appends its bad password length.
    const std::string startHead = "00000000 00000000 00000000" + emptySpecSection +
                                  "00000000 00000000";  // option, empty containerId
    struct Case {
        const char *what;
        std::function<bool(const Bytes &)> decode;
        std::string hex;
    } cases[] = {
        {"host count -1", allocreply, "00000000 00000000 ffffffff 00000000"},
        {"host count huge", allocreply, "00000000 00000000 7fffffff 00000000"},
        {"host count past the end", allocreply,
         "00000000 00000000 00000002 00000010 00000000 00000001 00000008 00000000"},
        {"attribute count -1", allocreply,
         "00000000 00000000 00000001 0000000c 00000000 00000001 00000008 ffffffff 00000000"},
        {"sub-demand count huge", allocreq,
         "00000000 00000000 00000000 00000000 00000000 00000000 00000008 00000000 10000000"},
        {"sub-demand count -1", allocreq,
         "00000000 00000000 00000000 00000000 00000000 00000000 00000008 00000000 ffffffff"},
        {"environment count -1", spec,
         "00000000 00000000 00000000 00000000 00000000 00000000 ffffffff 00000000"},
        {"environment count huge", spec,
         "00000000 00000000 00000000 00000000 00000000 00000000 7ffffff0 00000000"},
        {"nine limits", spec,
         "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000009" +
             repeat(kRlimitSection, 9)},
        {"limit count -1", spec,
         "00000000 00000000 00000000 00000000 00000000 00000000 00000000 ffffffff"},
        {"process count huge", usage,
         "ffffffff ffffffff ffffffff ffffffff 00000000 7fffffff 00000000"},
        {"extra count -1", usage, "ffffffff ffffffff ffffffff ffffffff 00000000 00000000 ffffffff"},
        {"container count huge", containers, "7fffffff 00000000"},
        {"container count -1", containers, "ffffffff"},
        {"password length -1", start, startHead + "ffffffff 00000000"},
        {"password length huge", start, startHead + "7fffffff 00000000"},
    };
    // Counts of -1, counts too large to allocate, and a count larger than the bytes present must
    // all fail. The nine-limits case shows the limit count is refused above eight even when nine
    // well-formed sections follow.
    for (const auto &c : cases) EXPECT_FALSE(c.decode(hexBytes(c.hex))) << c.what;

    // The start request's head above is itself well formed.
    EXPECT_TRUE(start(hexBytes(startHead + "00000000 00000000")));
    EXPECT_TRUE(spec(hexBytes(emptySpec8)));
}

TEST(Coders, NullRecordFailsAndFreePassesAlwaysSucceed) {
    Bytes buf(64);
    XDR enc;
    xdrmem_create(&enc, reinterpret_cast<char *>(buf.data()), 64, XDR_ENCODE);
    // In encode mode, each coder refuses a null record, and the spec coder refuses a null spec
    // pointer; xdr_zor_rlimit refuses even a null stream.
    EXPECT_FALSE(xdr_zor_host(&enc, nullptr, nullptr));
    EXPECT_FALSE(xdr_allocreply(&enc, nullptr, nullptr));
    EXPECT_FALSE(xdr_zor_container_start_req(&enc, nullptr, nullptr));
    zor_container_spec_t *none = nullptr;
    EXPECT_FALSE(xdr_zor_container_spec(&enc, &none, nullptr)) << "nothing to encode";
    EXPECT_FALSE(xdr_zor_rlimit(nullptr, nullptr, nullptr));
    xdr_destroy(&enc);
    // The estimate of a null record is 0.
    EXPECT_EQ(0, xdrlen_allocreply(nullptr));
    EXPECT_EQ(0, xdrlen_zor_container(nullptr));
    EXPECT_EQ(0, xdrlen_zor_container_spec(nullptr));

    XDR freeing;
    // The free stream needs no buffer. A free pass over a null spec pointer or an all-zero
    // container must still report success.
    xdrmem_create(&freeing, nullptr, 0, XDR_FREE);
    EXPECT_TRUE(xdr_zor_container_spec(&freeing, &none, nullptr));
    zor_container_t empty{};
    EXPECT_TRUE(xdr_zor_container(&freeing, &empty, nullptr));
    xdr_destroy(&freeing);
}

TEST(Events, StateChangesDecodeIntoNewRecords) {
    // client is null here, yet it decodes as an empty string, as the check below shows.
    zor_containerstatechg_t chg{
        const_cast<char *>("c1"), 4, const_cast<char *>("a"), nullptr, 256, 8};
    Bytes msg = encodeMessage(xdr_containerstatechg, &chg, ZOR_CONTAINER_STATE_CHG,
                              xdrlen_containerstatechg(&chg));
    // The null client appears on the wire as a zero length word, between "a" and the exit status
    // 0x100.
    EXPECT_EQ(hexBytes("00000002 63310000 00000004 00000001 61000000 00000000 00000100 00000008"),
              Bytes(msg.begin() + ZOR_MSGHDR_SIZE, msg.end()));
    zor_hoststatechange_t hchg{const_cast<char *>("h1"), 2,
                               const_cast<char *>("a"),  const_cast<char *>("cl"),
                               const_cast<char *>("/c"), 3};
    Bytes hmsg = encodeMessage(xdr_hoststatechange, &hchg, ZOR_HOST_STATE_CHANGE,
                               xdrlen_hoststatechange(&hchg));
    EXPECT_EQ(hexBytes("00000002 68310000 00000002 00000001 61000000 00000002 636c0000 "
                       "00000002 2f630000 00000003"),
              Bytes(hmsg.begin() + ZOR_MSGHDR_SIZE, hmsg.end()));

    // Takes the message by value so each call decodes its own copy. The reader runs only after the
    // header decodes, and any failure gives null.
    auto decodeNew = [](Bytes m, auto reader) {
        XDR xdrs;
        xdrmem_create(&xdrs, reinterpret_cast<char *>(m.data()), static_cast<u_int>(m.size()),
                      XDR_DECODE);
        zor_msghdr header;
        auto *record = xdr_header(&xdrs, &header) ? reader(&xdrs, &header) : nullptr;
        xdr_destroy(&xdrs);
        return record;
    };
    zor_containerstatechg_t *c = decodeNew(msg, xdr_new_containerstatechg);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(256, c->exitStatus);
    EXPECT_STREQ("", c->client);
    xdr_freeRecord(xdr_containerstatechg, c, nullptr);
    free(c);
    zor_hoststatechange_t *h = decodeNew(hmsg, xdr_new_hoststatechange);
    ASSERT_NE(nullptr, h);
    EXPECT_STREQ("/c", h->consumer);
    EXPECT_EQ(3, h->slots);
    xdr_freeRecord(xdr_hoststatechange, h, nullptr);
    free(h);

    // Dropping the last byte cuts the slots word short, so the reader returns null instead of a
    // partial record.
    hmsg.resize(hmsg.size() - 1);
    EXPECT_EQ(nullptr, decodeNew(hmsg, xdr_new_hoststatechange));
}

// For random records of every kind: the estimate is never short (the message
// encodes into exactly that much room), the decode gives back the same bytes,
// and every truncated body fails cleanly.
TEST(RecordProperties, RandomRecordsFitTheirEstimatesAndRoundTrip) {
    // One maker serves every record kind, and each checkRandom continues the same random sequence,
    // so a kind's records depend on how many draws came before it.
    RecordMaker make;
    const int n = 300;
    checkRandom<zor_allocreq_t>(
        n, [&] { return make.allocreq(); }, xdr_zor_allocreq, xdrlen_zor_allocreq);
    checkRandom<zor_allocreply_t>(
        n, [&] { return make.allocreply(); }, xdr_allocreply, xdrlen_allocreply);
    checkRandom<zor_hostattr_t>(
        n, [&] { return make.hostattr(); }, xdr_zor_hostattr, xdrlen_zor_hostattr);
    checkRandom<zor_container_spec_t *>(
        n, [&] { return make.spec(); }, xdr_zor_container_spec, xdrlen_zor_container_spec);
    checkRandom<zor_container_rusage_t>(
        n, [&] { return make.usage(); }, xdr_zor_container_rusage, xdrlen_zor_container_rusage);
    checkRandom<zor_container_t>(
        n, [&] { return make.container(); }, xdr_zor_container, xdrlen_zor_container);
    checkRandom<zor_container_info_reply_t>(
        60, [&] { return make.containers(); }, xdr_zor_container_info_reply,
        xdrlen_zor_container_info_reply);
    checkRandom<zor_container_start_req_t *>(
        n, [&] { return make.startReq(); }, xdr_zor_container_start_req,
        xdrlen_zor_container_start_req);
    checkRandom<zor_container_signal_req_t *>(
        n,
        [&] {
            auto *r = static_cast<zor_container_signal_req_t *>(
                malloc(sizeof(zor_container_signal_req_t)));
            *r = {make.text(), make.below(33), make.anyInt()};
            return r;
        },
        xdr_zor_container_signal_req, xdrlen_zor_container_signal_req);
    checkRandom<zor_container_start_reply_t *>(
        n,
        [&] {
            auto *r = static_cast<zor_container_start_reply_t *>(
                malloc(sizeof(zor_container_start_reply_t)));
            *r = {make.text(), make.anyInt(), make.anyInt(), make.anyInt()};
            return r;
        },
        xdr_zor_container_start_reply, xdrlen_zor_container_start_reply);
    checkRandom<zor_container_signal_reply_t *>(
        n,
        [&] {
            auto *r = static_cast<zor_container_signal_reply_t *>(
                malloc(sizeof(zor_container_signal_reply_t)));
            r->containerId = make.text();
            return r;
        },
        xdr_zor_container_signal_reply, xdrlen_zor_container_signal_reply);
    checkRandom<zor_containerstatechg_t>(
        n,
        [&] {
            return zor_containerstatechg_t{make.text(), make.below(7), make.text(),
                                           make.text(), make.anyInt(), make.below(22)};
        },
        xdr_containerstatechg, xdrlen_containerstatechg);
    checkRandom<zor_hoststatechange_t>(
        n,
        [&] {
            return zor_hoststatechange_t{make.text(), make.below(4), make.text(),
                                         make.text(), make.text(),   make.anyInt()};
        },
        xdr_hoststatechange, xdrlen_hoststatechange);
}

// Arrays of 1 KiB and more are decoded through a scratch buffer and freed
// before their elements: the same contract holds for them, nested ones
// included, with the cuts spread through the body.
TEST(RecordProperties, LargeArraysRoundTripAndFailCleanly) {
    RecordMaker make;
    make.bulk = 300;  // more than 1 KiB of ints, the smallest element
    checkRandom<zor_hostattr_t>(
        3, [&] { return make.hostattr(); }, xdr_zor_hostattr, xdrlen_zor_hostattr, 97);
    checkRandom<zor_container_rusage_t>(
        3, [&] { return make.usage(); }, xdr_zor_container_rusage, xdrlen_zor_container_rusage, 97);
    checkRandom<zor_container_spec_t *>(
        3, [&] { return make.spec(); }, xdr_zor_container_spec, xdrlen_zor_container_spec, 97);
    // bulk 70 gives 70 to 74 hosts, each with 70 to 73 attributes, so both the outer and the
    // nested arrays are large. A stride of 4099 keeps the number of cuts small.
    make.bulk = 70;  // 70 hosts of 70 attributes each
    checkRandom<zor_allocreply_t>(
        2, [&] { return make.allocreply(); }, xdr_allocreply, xdrlen_allocreply, 4099);
    // With bulk 4, each list holds 4 to 6 containers.
    make.bulk = 4;  // containers whose environment and usage arrays are small
    checkRandom<zor_container_info_reply_t>(
        2, [&] { return make.containers(); }, xdr_zor_container_info_reply,
        xdrlen_zor_container_info_reply, 211);
}

// The fuzz target's seeds are valid messages; each must be accepted by at
// least one decoder (and every accepted record must fit its estimate).
TEST(FuzzCorpus, SeedsDecode) {
    namespace fs = std::filesystem;
    // ZOR_SOURCE_DIR comes from the build, so the corpus is read in place from the source tree.
    fs::path dir = fs::path(ZOR_SOURCE_DIR) / "tests/fuzz/corpus";
    int seeds = 0;
    for (const auto &entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_GE(decodeAllocRecordMessage(data.data(), data.size()), 1) << entry.path();
        // Every prefix of each seed is decoded too, and the result is ignored: the loop only has
        // to return for every length.
        for (size_t len = 0; len < data.size(); len++) decodeAllocRecordMessage(data.data(), len);
        seeds++;
    }
    // Requiring at least four seeds makes an empty corpus directory fail the test instead of
    // passing with nothing checked.
    EXPECT_GE(seeds, 4);
}
