// The common records of the ldm protocol: golden bytes, round trips, truncation, version gates
// and the bounds a hostile length or count meets.
#include "base/net/qm_xdr.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "tests/support/qm_xdr_support.h"
#include "tests/support/xdr_support.h"

namespace {

using Code = QmCode;

// One record kind: how to encode the sample, and how to decode into a fresh record, encode
// that again and release it (empty when the decode fails).
struct RecordCase {
    const char *name;
    std::string hex;
    // Encodes the copy of the sample that the closure holds.
    std::function<Bytes()> encodeSample;
    // Decodes into a fresh record, re-encodes it, then frees it. It returns empty when the decode
    // fails.
    std::function<Bytes(const Bytes &)> decodeAgain;
};

template <class T>
RecordCase recordCase(const char *name, const char *hex, T sample,
                      std::function<bool_t(XDR *, T *)> code) {
    // Both closures capture the sample and coder by value, so a case stays usable after
    // recordCases returns. The encode closure is mutable because the coders take a non-const
    // pointer to the sample.
    return {name, hex,
            [=]() mutable { return encodeWith([&](XDR *x) { return code(x, &sample); }); },
            [=](const Bytes &bytes) {
                // A failed decode may leave what it read so far to the caller's free pass.
                T record{};
                Bytes again;
                if (decodeWith(bytes, [&](XDR *x) { return code(x, &record); }))
                    again = encodeWith([&](XDR *x) { return code(x, &record); });
                // Runs whether or not the decode succeeded, releasing anything the decode
                // allocated.
                freeWith([&](XDR *x) { return code(x, &record); });
                return again;
            }};
}

char *cstr(const char *text) {
    // Casts away const so that literals can fill the char * fields of the samples.
    return const_cast<char *>(text);
}

std::vector<RecordCase> recordCases() {
    // The buffers are static because samples keep pointers to them and the cases run after this
    // function returns. current is static so the captureless coder lambdas can refer to it.
    static qmHeader current = headerOf(24);
    static char cred[] = "xyz";
    static char shortBytes[] = {1, 2, 3};
    static char counted[] = {9, 8, 7, 6, 5};
    static pidInfo pids[] = {{5, 6, 7, 8}};
    static int ints[] = {9};
    static paramEntry entries[] = {{0, cstr("a"), cstr("b"), nullptr},
                                   {0, cstr("c"), nullptr, cstr("d")}};
    std::vector<RecordCase> cases;

    // 4294967298 is 2^32 + 2. The golden bytes put the low word 2 first and the high word 1
    // second.
    uint64_t u64 = 4294967298ull;
    cases.push_back(recordCase<uint64_t>("uint64Words", "00000002 00000001", u64, xdr_uint64Words));
    // The port goes out as a length of 2, then its two network-order bytes padded to a word.
    cases.push_back(
        recordCase<uint16_t>("portBytes", "00000002 12340000", htons(0x1234), xdr_portBytes));
    cases.push_back(
        recordCase<uint32_t>("addrBytes", "00000004 0a000001", htonl(0x0a000001), xdr_addrBytes));
    struct Words {
        uint32_t w[4];
    };
    cases.push_back(recordCase<Words>("fourWords", "00000001 00000002 00000003 ffffffff",
                                      Words{{1, 2, 3, 0xffffffff}},
                                      [](XDR *x, Words *w) { return xdr_fourWords(x, w->w); }));
    struct Short {
        char *bytes;
        u_int count;
    };
    // Three bytes go out as the count word and then the bytes padded with one zero.
    cases.push_back(recordCase<Short>(
        "shortBytes", "00000003 01020300", Short{shortBytes, 3},
        [](XDR *x, Short *s) { return xdr_shortBytes(x, &s->bytes, &s->count); }));
    // The count 5 appears twice, then five bytes padded to eight.
    cases.push_back(recordCase<countedBytes>("countedBytes", "00000005 00000005 09080706 05000000",
                                             countedBytes{5, counted}, xdr_countedBytes));
    ktext kt{};
    kt.length = 3;
    memcpy(kt.data, "abc", 3);
    cases.push_back(recordCase<ktext>("ktext", "00000003 00000003 61626300", kt, xdr_ktext));
    // Sample fields 3 and 4 travel swapped: words three and four of the golden bytes are 4 then 3.
    cases.push_back(recordCase<counterRecord>(
        "counterRecord",
        "00000001 00000002 00000004 00000003 00000005 00000006 00000007 00000008 00000009 "
        "0000000a ffffffff",
        counterRecord{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1}, xdr_counterRecord));
    struct Doubles {
        double v[DOUBLE_RECORD_COUNT];
    };
    // Only elements 0 and 18 are non-zero. In big-endian IEEE-754, 1.0 is 3ff0000000000000 and
    // -2.0 is c000000000000000, with 17 zero doubles between them.
    Doubles d{};
    d.v[0] = 1.0;
    d.v[18] = -2.0;
    std::string doublesHex = "3ff0000000000000";
    for (int i = 1; i < 18; ++i) doublesHex += " 0000000000000000";
    doublesHex += " c000000000000000";
    static std::string keptDoublesHex = doublesHex;
    cases.push_back(
        recordCase<Doubles>("doubleRecord19", keptDoublesHex.c_str(), d,
                            [](XDR *x, Doubles *v) { return xdr_doubleRecord19(x, v->v); }));

    // With kind 0 no credential bytes are sent, even though credLen is 7. The final word 2 is the
    // trailer, which this version-24 header includes.
    qmtAuth plain{};
    plain.uid = 1;
    plain.gid = 2;
    strcpy(plain.userName, "ab");
    plain.kind = 0;
    plain.credLen = 7;
    cases.push_back(recordCase<qmtAuth>(
        "qmtAuth plain", "00000001 00000002 00000002 61620000 00000000 00000008 00000007 00000002",
        plain, [](XDR *x, qmtAuth *a) { return xdr_qmtAuth(x, a, &current); }));
    // With kind 3, the credential "xyz" is sent with credLen 3 and padded to a word, before the
    // trailer.
    qmtAuth yauth = plain;
    yauth.kind = 3;
    yauth.credLen = 3;
    yauth.cred = cred;
    cases.push_back(recordCase<qmtAuth>(
        "qmtAuth credential",
        "00000001 00000002 00000002 61620000 00000003 00000003 00000003 78797a00 00000002", yauth,
        [](XDR *x, qmtAuth *a) { return xdr_qmtAuth(x, a, &current); }));

    // The golden bytes hold four words, the pid count, and one sized record of length 0x14 = 20.
    // Then come the int count, one sized int (length 8, value 9), and 10 as the version-24
    // trailer.
    pidList pl{{1, 2, 3, 4}, 1, pids, 1, ints, 10};
    cases.push_back(recordCase<pidList>(
        "pidListV",
        "00000001 00000002 00000003 00000004 00000001 00000014 00000005 00000006 00000007 "
        "00000008 00000001 00000008 00000009 0000000a",
        pl, [](XDR *x, pidList *l) { return xdr_pidListV(x, l, &current); }));
    // Each entry is a 24-byte sized element. Its second word is 1 for the entry with a value and 2
    // for the entry whose last field is set instead, and the string that follows the name changes
    // with it.
    cases.push_back(
        recordCase<paramList>("paramList",
                              "00000002 00000001 4c000000 "
                              "00000018 00000001 00000001 61000000 00000001 62000000 "
                              "00000018 00000002 00000001 63000000 00000001 64000000",
                              paramList{2, cstr("L"), entries},
                              [](XDR *x, paramList *l) { return xdr_paramList(x, l, &current); }));
    cases.push_back(recordCase<char *>("var_string", "00000005 68656c6c 6f000000", cstr("hello"),
                                       xdr_var_string));
    extList ext{};
    ext.count = 2;
    ext.items[0] = {20, cstr("t")};
    // An empty text is sent as a zero length alone.
    ext.items[1] = {3, cstr("")};
    cases.push_back(recordCase<extList>(
        "extList", "00000002 00000014 00000001 74000000 00000003 00000000", ext, xdr_extList));
    return cases;
}

// Every record encodes to its golden bytes, decodes them and encodes them again alike, and
// refuses every truncation of them.
void checkGoldenCases() {
    // Only EXPECT checks are used here, so every case and every prefix is checked even after a
    // failure.
    for (const RecordCase &c : recordCases()) {
        SCOPED_TRACE(c.name);
        Bytes golden = hexBytes(c.hex);
        EXPECT_EQ(toHex(golden), toHex(c.encodeSample()));
        EXPECT_EQ(toHex(golden), toHex(c.decodeAgain(golden)));
        // Every shorter prefix, down to empty, must give an empty result, which means the decode
        // failed.
        for (size_t n = 0; n < golden.size(); ++n)
            EXPECT_TRUE(c.decodeAgain(Bytes(golden.begin(), golden.begin() + n)).empty()) << n;
    }
}

TEST(QmXdr, GoldenBytesRoundTripsAndTruncation) {
    checkGoldenCases();
}

// Memory streams are coded in place; the XDR library's own word-by-word path
// must give and accept the same bytes.
TEST(QmXdr, WordByWordPathAgreesWithInPlace) {
    // Puts the coders on the library's word-by-word path. checkGoldenCases never aborts, so the
    // reset below is always reached and later tests get the in-place path again.
    qmWordByWord() = true;
    checkGoldenCases();
    qmWordByWord() = false;
}

// Each value goes out as two words, high then low, and reads back clamped to int range. For
// example, 3000000000 has high word 0 and low word 0xb2d05e00 but exceeds INT_MAX, so it reads
// back as INT_MAX. -5 fits and reads back unchanged.
TEST(QmXdr, LongClampedSendsTheHighWordAndClamps) {
    struct Case {
        int64_t value;
        const char *hex;
        int64_t decoded;
    } cases[] = {
        {3000000000ll, "00000000 b2d05e00", INT_MAX},
        {-5, "ffffffff fffffffb", -5},
        {4294967296ll, "00000001 00000000", INT_MAX},
        {-3000000000ll, "ffffffff 4d2fa200", INT_MIN},
        {-4294967296ll * 2, "fffffffe 00000000", INT_MIN},
        {2147483647, "00000000 7fffffff", 2147483647},
        {0, "00000000 00000000", 0},
    };
    for (const Case &c : cases) {
        int64_t v = c.value;
        EXPECT_EQ(toHex(hexBytes(c.hex)),
                  toHex(encodeWith([&](XDR *x) { return xdr_longClamped(x, &v); })));
        // got is seeded with a non-zero value so that a decode leaving it untouched fails the zero
        // case.
        int64_t got = 12345;
        ASSERT_TRUE(decodeWith(hexBytes(c.hex), [&](XDR *x) { return xdr_longClamped(x, &got); }));
        EXPECT_EQ(c.decoded, got) << c.value;
    }
}

TEST(QmXdr, VersionGates) {
    qmHeader v5 = headerOf(5), v12 = headerOf(12), v16 = headerOf(16), v23 = headerOf(23),
             v24 = headerOf(24);

    // The authentication trailer is read only from peers above version 5.
    Bytes noTrailer = hexBytes("00000001 00000002 00000000 00000000 00000008 00000007");
    // Under a version-5 header, decode stops after credLen, sets trailer to -1 and uses all 24
    // bytes. The same bytes under version 24 fail for want of the trailer word.
    qmtAuth auth{};
    u_int used = 0;
    ASSERT_TRUE(decodeWith(
        noTrailer, [&](XDR *x) { return xdr_qmtAuth(x, &auth, &v5); }, &used));
    EXPECT_EQ(-1, auth.trailer);
    EXPECT_EQ(7, auth.credLen);
    EXPECT_EQ(noTrailer.size(), used);
    EXPECT_FALSE(decodeWith(noTrailer, [&](XDR *x) { return xdr_qmtAuth(x, &auth, &v24); }));

    // The process-list trailer goes only to peers above version 12.
    pidList empty{{0, 0, 0, 0}, 0, nullptr, 0, nullptr, 3};
    // The four extra bytes at version 24 are the trailer word.
    EXPECT_EQ(24u, encodeWith([&](XDR *x) { return xdr_pidListV(x, &empty, &v12); }).size());
    EXPECT_EQ(28u, encodeWith([&](XDR *x) { return xdr_pidListV(x, &empty, &v24); }).size());

    // A long text reaches old peers as "" alone, and new ones whole through the tag-20 item.
    std::string longText(300, 'q');
    char in[512];
    strcpy(in, longText.c_str());
    longString rec{in, sizeof in};
    // A version-16 peer gets only the empty string's zero length. Version 24 adds an extension
    // list with one item of tag 20 (0x14) carrying length 300 (0x12c) and the text.
    EXPECT_EQ(toHex(hexBytes("00000000")),
              toHex(encodeWith([&](XDR *x) { return xdr_longString(x, &rec, &v16); })));
    Bytes whole = encodeWith([&](XDR *x) { return xdr_longString(x, &rec, &v24); });
    EXPECT_EQ(toHex(hexBytes("00000000 00000001 00000014 0000012c")),
              toHex(Bytes(whole.begin(), whole.begin() + 16)));
    char out[512] = "junk";
    longString got{out, sizeof out};
    ASSERT_TRUE(decodeWith(whole, [&](XDR *x) { return xdr_longString(x, &got, &v24); }));
    EXPECT_EQ(longText, out);
    // The restored text must fit the reader's buffer.
    char small[300];
    // A 300-byte buffer cannot take 300 characters plus the terminator, so decode fails.
    longString tooSmall{small, sizeof small};
    EXPECT_FALSE(decodeWith(whole, [&](XDR *x) { return xdr_longString(x, &tooSmall, &v24); }));
    // A short text travels in its slot, followed by an empty list for new peers.
    longString shortRec{cstr("hi"), 3};
    // "hi" travels as an ordinary string, followed by an empty extension list (count 0) for the
    // version-24 peer.
    EXPECT_EQ(toHex(hexBytes("00000002 68690000 00000000")),
              toHex(encodeWith([&](XDR *x) { return xdr_longString(x, &shortRec, &v24); })));

    // The debug request's extra text exists from version 24 on.
    debugReq req{};
    req.opCode = 5;
    req.hostName = cstr("h1");
    strcpy(req.logFileName, "/tmp/l");
    req.extraText = cstr("more");
    Bytes old = encodeWith([&](XDR *x) { return xdr_debugReq(x, &req, &v23); });
    Bytes cur = encodeWith([&](XDR *x) { return xdr_debugReq(x, &req, &v24); });
    // The 8 added bytes are "more" as a length word plus four characters.
    EXPECT_EQ(old.size() + 8, cur.size());
    debugReq back{};
    ASSERT_TRUE(decodeWith(old, [&](XDR *x) { return xdr_debugReq(x, &back, &v23); }));
    // A version-23 decode sets extraText to "" rather than leaving it null.
    EXPECT_STREQ("", back.extraText);
    EXPECT_STREQ("h1", back.hostName);
    ASSERT_TRUE(decodeWith(cur, [&](XDR *x) { return xdr_debugReq(x, &back, &v24); }));
    EXPECT_STREQ("more", back.extraText);
    EXPECT_STREQ("/tmp/l", back.logFileName);
    EXPECT_EQ(5, back.opCode);
}

TEST(QmXdr, StringsAndSizedElements) {
    // A null string cannot be sent as a string of any length; the optional form sends "".
    char *null = nullptr;
    // An empty result means the encode failed.
    EXPECT_TRUE(encodeWith([&](XDR *x) { return xdr_var_string(x, &null); }).empty());
    EXPECT_EQ(toHex(hexBytes("00000000")),
              toHex(encodeWith([&](XDR *x) { return xdr_optString(x, &null); })));

    // Buffers of capacity n take at most n - 1 characters, so the terminator always fits.
    char buf[4];
    // Capacity 4 allows three characters, so "abc" fits. "abcd" is refused, and the buffer is left
    // empty.
    stringLen rec{buf, sizeof buf};
    EXPECT_TRUE(
        decodeWith(hexBytes("00000003 61626300"), [&](XDR *x) { return xdr_stringLen(x, &rec); }));
    EXPECT_STREQ("abc", buf);
    EXPECT_FALSE(
        decodeWith(hexBytes("00000004 61626364"), [&](XDR *x) { return xdr_stringLen(x, &rec); }));
    EXPECT_STREQ("", buf);
    qmtAuth auth{};
    // Only the 40-byte user name makes this record fail, since the words after it are well formed.
    Bytes name40 = hexBytes("00000001 00000002 00000028");
    name40.resize(name40.size() + 40, 'n');
    for (uint8_t b : hexBytes("00000000 00000008 00000000 00000002")) name40.push_back(b);
    EXPECT_FALSE(decodeWith(name40, [&](XDR *x) { return xdr_qmtAuth(x, &auth, nullptr); }));
    memset(auth.userName, 'n', sizeof auth.userName);  // no terminator: refused, not overread
    EXPECT_TRUE(encodeWith([&](XDR *x) { return xdr_qmtAuth(x, &auth, nullptr); }).empty());

    // A sized element whose reader takes less than its length resumes after the element.
    Bytes element = hexBytes("0000000c 00000007 000000ff 00000063");
    // The element length 12 counts its own length word. The reader takes only the 7, decode skips
    // the 0xff, and the next xdr_int reads 0x63, ending at position 16.
    int value = 0;
    u_int used = 0;
    ASSERT_TRUE(decodeWith(
        element,
        [&](XDR *x) { return xdr_sizedElement(x, &value, nullptr, xdr_int) && xdr_int(x, &value); },
        &used));
    EXPECT_EQ(0x63, value);
    EXPECT_EQ(16u, used);
    // Lengths that point backwards, past the stream, or short of what the reader took.
    for (const char *hex :
         {"00000003 00000007", "00000000 00000007", "0000000c 00000007", "00000006 00000007"}) {
        // 3 and 0 are smaller than the length word itself, 12 runs past the 8 bytes given, and 6
        // is short of the 8 bytes the reader takes.
        EXPECT_FALSE(decodeWith(hexBytes(hex), [&](XDR *x) {
            return xdr_sizedElement(x, &value, nullptr, xdr_int);
        })) << hex;
    }

    // A failing string of an array releases the copies made before it.
    char *array[3] = {nullptr, nullptr, nullptr};
    // The third string claims 9 bytes with only one left, so it fails. The two copies already made
    // are freed and their slots nulled.
    EXPECT_FALSE(decodeWith(hexBytes("00000001 61000000 00000001 62000000 00000009 63"),
                            [&](XDR *x) { return xdr_stringArray(x, array, 8, 3); }));
    EXPECT_EQ(nullptr, array[0]);
    EXPECT_EQ(nullptr, array[1]);
    EXPECT_TRUE(encodeWith([&](XDR *x) { return xdr_stringArray(x, array, 512, 0); }).empty());

    // An extension list holds at most 30 items.
    extList list{};
    // Each push up to EXT_LIST_MAX returns 1; one more returns 0.
    for (int i = 0; i < EXT_LIST_MAX; ++i) EXPECT_EQ(1, pushExtItem_(&list, i, "x"));
    EXPECT_EQ(0, pushExtItem_(&list, 99, "x"));
    freeExtList_(&list);
    // A count of 0x1f = 31 is one over the limit and is refused.
    EXPECT_FALSE(decodeWith(hexBytes("0000001f"), [&](XDR *x) { return xdr_extList(x, &list); }));
}

// Counts and lengths from the wire are refused when negative or beyond the bytes left, before
// anything is allocated; a failing element leaves nothing behind.
TEST(QmXdr, HostileCountsAndPartialDecodes) {
    qmHeader v24 = headerOf(24);
    struct Case {
        const char *name;
        const char *hex;
        Code decode;
    };
    countedBytes cb{};
    ktext kt{};
    qmtAuth auth{};
    pidList pl{};
    paramList params{};
    char *text = nullptr;
    extList ext{};
    // 0x4e3 = 1251 is one over the ktext limit. The credential rows use kinds 3 and 2 with a
    // length past the bytes left or a negative one. A pid count of 0x10000000 would need far more
    // bytes than the stream holds.
    Case cases[] = {
        {"var_string length", "7ffffffe 00000000",
         [&](XDR *x) { return xdr_var_string(x, &text); }},
        {"var_string huge", "ffffffff 00000000", [&](XDR *x) { return xdr_var_string(x, &text); }},
        {"countedBytes negative", "ffffffff", [&](XDR *x) { return xdr_countedBytes(x, &cb); }},
        {"countedBytes beyond", "40000000 40000000",
         [&](XDR *x) { return xdr_countedBytes(x, &cb); }},
        {"ktext over 1250", "000004e3 000004e3", [&](XDR *x) { return xdr_ktext(x, &kt); }},
        {"ktext negative", "ffffffff", [&](XDR *x) { return xdr_ktext(x, &kt); }},
        {"credential beyond", "00000000 00000000 00000000 00000003 7fffffff 7fffffff",
         [&](XDR *x) { return xdr_qmtAuth(x, &auth, &v24); }},
        {"credential negative", "00000000 00000000 00000000 00000002 fffffff0 00000000",
         [&](XDR *x) { return xdr_qmtAuth(x, &auth, &v24); }},
        {"pid count", "00000000 00000000 00000000 00000000 10000000",
         [&](XDR *x) { return xdr_pidList(x, &pl, &v24); }},
        {"int count negative", "00000000 00000000 00000000 00000000 00000000 80000000",
         [&](XDR *x) { return xdr_pidList(x, &pl, &v24); }},
        {"param count", "7fffffff 00000000",
         [&](XDR *x) { return xdr_paramList(x, &params, &v24); }},
        {"ext count", "ffffffff", [&](XDR *x) { return xdr_extList(x, &ext); }},
    };
    // The shared output records are checked after every case, so each failing case must leave its
    // pointers null.
    for (const Case &c : cases) {
        EXPECT_FALSE(decodeWith(hexBytes(c.hex), c.decode)) << c.name;
        EXPECT_EQ(nullptr, text);
        EXPECT_EQ(nullptr, cb.data);
        EXPECT_EQ(nullptr, auth.cred);
        EXPECT_EQ(nullptr, pl.pids);
        EXPECT_EQ(nullptr, params.entries);
    }

    // The third entry of a list fails: the list is left empty, nothing allocated.
    Bytes three = hexBytes(
        "00000003 00000001 4c000000 "
        "00000010 00000000 00000001 61000000 "
        "00000018 00000001 00000001 62000000 00000001 63000000 "
        "00000018 00000001 00000001 64000000 000000ff 65000000");
    // The first entry (length 16, one string) and the second decode. The third entry's second
    // string claims 0xff bytes with four left, so the whole list fails.
    EXPECT_FALSE(decodeWith(three, [&](XDR *x) { return xdr_paramList(x, &params, &v24); }));
    // Count, name and entries are all reset, so the two decoded entries were released.
    EXPECT_EQ(0, params.count);
    EXPECT_EQ(nullptr, params.name);
    EXPECT_EQ(nullptr, params.entries);

    // A failing process record releases that array; the int array is not reached.
    Bytes pids = hexBytes(
        "00000001 00000002 00000003 00000004 00000002 "
        "00000014 00000005 00000006 00000007 00000008 "
        "00000010 00000005 00000006 00000007 00000008");
    // The second process record's length 16 is short of the 20 bytes the record reader takes, so
    // it fails. The pid count and pointer are reset.
    EXPECT_FALSE(decodeWith(pids, [&](XDR *x) { return xdr_pidList(x, &pl, &v24); }));
    EXPECT_EQ(0, pl.pidCount);
    EXPECT_EQ(nullptr, pl.pids);
}

TEST(QmXdr, SizeEstimates) {
    // A string costs a length word plus its characters padded to four: 4 for null, 8 for "a" and
    // "abcd", 12 for "abcde".
    EXPECT_EQ(4, xdrStringSize_(nullptr));
    EXPECT_EQ(8, xdrStringSize_("a"));
    EXPECT_EQ(8, xdrStringSize_("abcd"));
    EXPECT_EQ(12, xdrStringSize_("abcde"));
    qmtAuth auth{};
    strcpy(auth.userName, "abcde");
    auth.kind = 3;
    auth.credLen = 9;
    EXPECT_EQ(4 + 44 + 8 + 4, qmtAuthSize_(&auth));
    EXPECT_EQ(0, qmtAuthSize_(nullptr));
    pidInfo p{};
    pidList pl{{0, 0, 0, 0}, 2, &p, 3, nullptr, 0};
    // That is 28 for the fixed part, matching the empty version-24 list above, plus 20 per process
    // record and 8 per int. These match the sized lengths in the golden bytes.
    EXPECT_EQ(28 + 2 * 20 + 3 * 8, pidListSize_(&pl));
    paramEntry e{0, cstr("abc"), nullptr, cstr("x")};
    EXPECT_EQ(4 + (8 + 4) + 8 + (8 + 0), paramEntrySize_(&e));
    paramList list{1, cstr("L"), &e};
    EXPECT_EQ(12 + 0 + paramEntrySize_(&e) + 4, paramListSize_(&list));
    // Every estimate covers what the coder writes.
    qmHeader v24 = headerOf(24);
    auth.cred = cstr("123456789");
    // Each estimate must be at least the size the coder actually writes for the same record.
    EXPECT_GE(
        qmtAuthSize_(&auth),
        static_cast<int>(encodeWith([&](XDR *x) { return xdr_qmtAuth(x, &auth, &v24); }).size()));
    EXPECT_GE(
        paramListSize_(&list),
        static_cast<int>(encodeWith([&](XDR *x) { return xdr_paramList(x, &list, &v24); }).size()));
}

}  // namespace
