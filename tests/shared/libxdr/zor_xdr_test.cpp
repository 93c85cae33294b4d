/*
 * Tests the basic XDR layer that every record coder builds on: message framing with its 28-byte
 * header, and strings that are length-prefixed and padded. Also 64-bit integers sent low word
 * first, length-counted data blocks, sections that let older peers skip unknown trailing fields,
 * and a check that a count fits the bytes remaining. Small local records (Pair, Sectioned, Text,
 * Wide) each have a coder with the zor_coder_t signature, which test-support helpers drive through
 * encodeBody, decodeBody and encodeMessage. A final test checks that the two decoding paths accept
 * and refuse the same inputs and consume the same bytes.
 */
#include "shared/libxdr/zor_xdr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/xdr_support.h"

namespace {

struct Pair {
    int a;
    int b;
};

bool_t xdr_pair(XDR *xdrs, Pair *p, zor_msghdr *) {
    // Two plain ints; the header argument is unused.
    return xdr_int(xdrs, &p->a) && xdr_int(xdrs, &p->b);
}
// A peer that knows only the first field of the element.
bool_t xdr_pair_old(XDR *xdrs, Pair *p, zor_msghdr *) {
    // Reads only the first int, so the section wrapper has to skip b.
    return xdr_int(xdrs, &p->a);
}

struct Sectioned {
    Pair first;
    int after;
};
bool_t xdr_sectioned(XDR *xdrs, Sectioned *s, zor_msghdr *h) {
    // Wraps the pair in a section and puts an int after it, to show where decoding resumes.
    return xdr_zor_section(xdrs, &s->first, h, xdr_pair) && xdr_int(xdrs, &s->after);
}
bool_t xdr_sectioned_old(XDR *xdrs, Sectioned *s, zor_msghdr *h) {
    return xdr_zor_section(xdrs, &s->first, h, xdr_pair_old) && xdr_int(xdrs, &s->after);
}

struct Text {
    char *s;
};
bool_t xdr_text(XDR *xdrs, Text *t, zor_msghdr *) {
    return xdr_string2(xdrs, &t->s);
}

struct Wide {
    int64_t v;
};
bool_t xdr_wide(XDR *xdrs, Wide *w, zor_msghdr *) {
    return xdr_zor_int64(xdrs, &w->v);
}

}  // namespace

TEST(Framing, HeaderOnlyMessageIsTwentyEightBytesWithVersionFive) {
    Bytes buf(ZOR_MSGHDR_SIZE);
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(buf.data()), ZOR_MSGHDR_SIZE, XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    header.version = 3;  // overwritten: everything this system sends is version 5
    header.opcode = 110;
    header.status = 87;
    // A null coder encodes the header alone.
    ASSERT_TRUE(xdr_encodeMsg(&xdrs, nullptr, &header));
    EXPECT_EQ(28u, xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    // Seven words: version 5, opcode 110, a body length of 0, a zero word, status 87, then two
    // zero words.
    EXPECT_EQ(hexBytes("00000005 0000006e 00000000 00000000 00000057 00000000 00000000"), buf);
    EXPECT_EQ(0, header.length);
}

TEST(Framing, BodyLengthAndDecodeFromOneStream) {
    Pair body{7, -1};
    // Opcode 8 and a body limit of 8, exactly the two ints of the pair.
    Bytes msg = encodeMessage(xdr_pair, &body, 8, 8);
    // The third header word carries the body length, 8, and -1 is sent as ffffffff.
    ASSERT_EQ(hexBytes("00000005 00000008 00000008 00000000 00000000 00000000 00000000"
                       "00000007 ffffffff"),
              msg);

    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(msg.data()), msg.size(), XDR_DECODE);
    zor_msghdr header;
    ASSERT_TRUE(xdr_header(&xdrs, &header));
    EXPECT_EQ(8, header.opcode);
    EXPECT_EQ(8, header.length);
    Pair out{};
    ASSERT_TRUE(xdr_pair(&xdrs, &out, &header));
    EXPECT_EQ(7, out.a);
    EXPECT_EQ(-1, out.b);
    xdr_destroy(&xdrs);
}

TEST(Framing, EncodeFailsWhenTheBodyDoesNotFit) {
    Pair body{1, 2};
    // A body of 8 bytes exceeds the limit of 4.
    EXPECT_TRUE(encodeMessage(xdr_pair, &body, 8, 4).empty());
    zor_msghdr header;
    zor_initheader(&header);
    // A null stream is refused.
    EXPECT_FALSE(xdr_encodeMsg(nullptr, nullptr, &header));
}

TEST(Strings, WireFormsAndEstimates) {
    struct Case {
        const char *value;
        const char *hex;
    } cases[] = {
        {nullptr, "00000000"},
        {"", "00000000"},
        {"abc", "00000003 61626300"},
        {"abcd", "00000004 61626364"},
        {"abcde", "00000005 61626364 65000000"},
    };
    for (const auto &c : cases) {
        Text t{const_cast<char *>(c.value)};
        Bytes wire = encodeBody(xdr_text, &t);
        EXPECT_EQ(hexBytes(c.hex), wire) << (c.value ? c.value : "(null)");
        // The xdrlen estimate may exceed the encoded size but never fall short of it.
        EXPECT_GE(xdrlen_string(c.value), static_cast<int>(wire.size()));

        Text back{};
        ASSERT_TRUE(decodeBody(xdr_text, wire, &back));
        ASSERT_NE(nullptr, back.s) << "a decoded string is never null";
        EXPECT_STREQ(c.value ? c.value : "", back.s);
        xdr_freeRecord(xdr_text, &back, nullptr);
        EXPECT_EQ(nullptr, back.s);
    }
}

TEST(Strings, DecodeRefusesLengthsPastTheEnd) {
    // Lengths beyond the remaining bytes, -1, and a three-byte input too short to hold a length
    // word are all refused.
    for (const char *hex : {"7fffffff 41", "ffffffff", "00000008 41424344", "000000"}) {
        Text back{};
        EXPECT_FALSE(decodeBody(xdr_text, hexBytes(hex), &back)) << hex;
        // A failed decode leaves the string null, so nothing needs releasing.
        EXPECT_EQ(nullptr, back.s);
    }
}

TEST(Int64, LowWordFirstAndNoSignExtension) {
    struct Case {
        int64_t value;
        const char *hex;
    } cases[] = {
        {(int64_t{1} << 32) | 2, "00000002 00000001"},
        {-1, "ffffffff ffffffff"},
        {0x80000000LL, "80000000 00000000"},
    };
    for (const auto &c : cases) {
        Wide w{c.value};
        Bytes wire = encodeBody(xdr_wide, &w);
        EXPECT_EQ(hexBytes(c.hex), wire);
        Wide back{};
        ASSERT_TRUE(decodeBody(xdr_wide, wire, &back));
        EXPECT_EQ(c.value, back.v);
    }
    uint64_t u = 0xfedcba9876543210ULL;
    Bytes buf(8);
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(buf.data()), 8, XDR_ENCODE);
    ASSERT_TRUE(xdr_zor_uint64(&xdrs, &u));
    xdr_destroy(&xdrs);
    // The unsigned form uses the same low-word-first order.
    EXPECT_EQ(hexBytes("76543210 fedcba98"), buf);
    EXPECT_FALSE(xdr_zor_int64(nullptr, nullptr));
}

TEST(LenData, CountStandsTwiceAndEstimateCovers) {
    char five[] = "hello";
    zor_lendata_t block{5, five};
    Bytes wire = encodeBody(xdr_zor_lendata, &block);
    // The count 5, then the opaque length 5, then "hello" padded to eight bytes: 16 bytes in all,
    // equal to the estimate.
    EXPECT_EQ(hexBytes("00000005 00000005 68656c6c 6f000000"), wire);
    EXPECT_EQ(16, xdrlen_zor_lendata(&block));
    EXPECT_EQ(0, xdrlen_zor_lendata(nullptr));

    zor_lendata_t back{};
    ASSERT_TRUE(decodeBody(xdr_zor_lendata, wire, &back));
    ASSERT_EQ(5, back.count);
    EXPECT_EQ(0, memcmp("hello", back.data, 5));
    xdr_freeRecord(xdr_zor_lendata, &back, nullptr);
    EXPECT_EQ(nullptr, back.data);
    EXPECT_EQ(0, back.count);

    // The opaque's own length may be shorter than the count and then wins.
    ASSERT_TRUE(decodeBody(xdr_zor_lendata, hexBytes("00000005 00000002 68690000"), &back));
    EXPECT_EQ(2, back.count);
    xdr_freeRecord(xdr_zor_lendata, &back, nullptr);
}

TEST(LenData, EncodeRefusesBlocksThatDoNotHoldTheirCount) {
    // A security plug-in may hand back a token with a count but no bytes.
    for (zor_lendata_t block : {zor_lendata_t{4, nullptr}, zor_lendata_t{-1, nullptr}}) {
        EXPECT_TRUE(encodeBody(xdr_zor_lendata, &block).empty()) << block.count;
    }
    zor_lendata_t none{0, nullptr};
    // A zero count with no data is accepted and encodes as two zero words.
    EXPECT_EQ(hexBytes("00000000 00000000"), encodeBody(xdr_zor_lendata, &none));
}

TEST(LenData, DecodeRefusesBadCountsBeforeAllocating) {
    // A count of -1; a huge count; an opaque length of 8 above its count of 4; and an opaque
    // length of 4 with only two bytes following.
    for (const char *hex : {"ffffffff 00000000", "7fffffff 00000001 41000000",
                            "00000004 00000008 41424344", "00000004 00000004 4142"}) {
        zor_lendata_t back{};
        EXPECT_FALSE(decodeBody(xdr_zor_lendata, hexBytes(hex), &back)) << hex;
        EXPECT_EQ(nullptr, back.data);
        EXPECT_EQ(0, back.count);
    }
}

TEST(Section, LengthCountsItsOwnWordAndOlderPeersSkipTheRest) {
    Sectioned s{{1, 2}, 3};
    Bytes wire = encodeBody(xdr_sectioned, &s);
    // 0x0c is 12: the length word plus the two ints; the int after the section follows it.
    EXPECT_EQ(hexBytes("0000000c 00000001 00000002 00000003"), wire);

    Sectioned old{};
    unsigned consumed = 0;
    // The old coder reads only a, then jumps to the end of the section.
    ASSERT_TRUE(decodeBody(xdr_sectioned_old, wire, &old, 5, &consumed));
    EXPECT_EQ(1, old.first.a);
    EXPECT_EQ(0, old.first.b);
    EXPECT_EQ(3, old.after) << "decoding resumes right after the section";
    // The whole body is consumed: 12 section bytes plus the trailing int.
    EXPECT_EQ(16u, consumed);
}

TEST(Section, MalformedLengthsAreRefused) {
    for (const char *hex : {"00000000 00000001 00000002 00000003",     // shorter than its own word
                            "00000008 00000001 00000002 00000003",     // element ran past it
                            "00000100 00000001 00000002 00000003"}) {  // past the end
        Sectioned s{};
        EXPECT_FALSE(decodeBody(xdr_sectioned, hexBytes(hex), &s)) << hex;
    }
}

TEST(CountFits, RefusesNegativeAndOversizedCounts) {
    Bytes buf(16);
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(buf.data()), 16, XDR_DECODE);
    // The 16-byte buffer fits exactly four 4-byte elements; five would need 20 bytes.
    EXPECT_TRUE(zor_xdr_countfits(&xdrs, 4, 4));
    EXPECT_FALSE(zor_xdr_countfits(&xdrs, 5, 4));
    EXPECT_FALSE(zor_xdr_countfits(&xdrs, -1, 4));
    // 0x7fffffff times 4 overflows 32 bits and must not wrap to a size that seems to fit.
    EXPECT_FALSE(zor_xdr_countfits(&xdrs, 0x7fffffff, 4));
    xdr_destroy(&xdrs);
}

// Decoding in place and word by word accept and refuse the same inputs and
// leave the same records, read to the same point.
TEST(InPlace, DecodesAsTheWordByWordPath) {
    for (const char *hex : {"00000000", "00000003 61626300", "00000005 61626364 65000000",
                            "00000005 61626364 65", "7fffffff 41", "ffffffff", "000000"}) {
        Text fast{}, slow{};
        unsigned fastUsed = 0, slowUsed = 0;
        bool fastOk = decodeBody(xdr_text, hexBytes(hex), &fast, 5, &fastUsed);
        // The call with a trailing true decodes word by word, and its result must match the
        // in-place decode of the same bytes.
        EXPECT_EQ(decodeBody(xdr_text, hexBytes(hex), &slow, 5, &slowUsed, true), fastOk) << hex;
        EXPECT_STREQ(slow.s, fast.s) << hex;
        if (fastOk) {
            // Consumed counts are compared only on success, since a failing decode may stop at
            // different points.
            EXPECT_EQ(slowUsed, fastUsed) << hex;
        }
        xdr_freeRecord(xdr_text, &fast, nullptr);
        xdr_freeRecord(xdr_text, &slow, nullptr);
    }
    for (const char *hex :
         {"0000000c 00000001 00000002 00000003", "00000010 00000001 00000002 00000009 00000003",
          "00000000 00000001 00000002 00000003", "00000008 00000001 00000002 00000003",
          "00000100 00000001 00000002 00000003", "00000004"}) {
        Sectioned fast{}, slow{};
        unsigned fastUsed = 0, slowUsed = 0;
        bool fastOk = decodeBody(xdr_sectioned, hexBytes(hex), &fast, 5, &fastUsed);
        EXPECT_EQ(decodeBody(xdr_sectioned, hexBytes(hex), &slow, 5, &slowUsed, true), fastOk)
            << hex;
        if (!fastOk) continue;
        EXPECT_EQ(slowUsed, fastUsed) << hex;
        EXPECT_EQ(slow.first.a, fast.first.a) << hex;
        EXPECT_EQ(slow.first.b, fast.first.b) << hex;
        EXPECT_EQ(slow.after, fast.after) << hex;
    }
}
