// The base message header and whole-message framing. Strict checking is decided once per process,
// so every case that depends on it runs in a forked child with the keys it needs.
#include "base/net/qm_header.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/net/qm_xdr.h"
#include "tests/support/subprocess.h"
#include "tests/support/xdr_support.h"

namespace {

// A null argument leaves that key unset. A failing ASSERT returns from this helper only, and the
// recorded failure still fails the child. The keys must be set before the process's first call to
// qmStrictChecking_, because the decision is made once.
void setStrictKeys(const char *strict, const char *secure) {
    if (strict) {
        ASSERT_EQ(1, setGenParam_("QMT_STRICT_CHECKING", strict, nullptr));
    }
    if (secure) {
        ASSERT_EQ(1, setGenParam_("QMT_SECURE_COMM", secure, nullptr));
    }
}

qmHeader makeHeader(int16_t reqCode, uint16_t seqNo, uint32_t length, uint32_t flags,
                    uint32_t extra) {
    // The header is zero-initialised first, so any field not set below, and any padding, is
    // defined before encoding.
    qmHeader h{};
    h.reqCode = reqCode;
    h.seqNo = seqNo;
    h.version = 99;  // every encoder overwrites it
    h.length = length;
    h.flags = flags;
    h.extra = extra;
    return h;
}

Bytes encodeHeader(qmHeader h) {
    // The buffer is sized to the current mode's header length, 16 bytes in normal mode and 24 in
    // strict. A failed encode gives an empty vector, so byte comparisons show the failure as a
    // mismatch.
    Bytes out(qmHeaderSize_());
    if (!encodeQmHeader_(reinterpret_cast<char *>(out.data()), &h)) return {};
    return out;
}

bool decodeHeader(Bytes bytes, qmHeader *h) {
    // The bytes are taken by value, so tests can pass temporary prefixes. The stream covers
    // exactly bytes.size(), which is what lets the truncation loops see short input refused.
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(bytes.data()), bytes.size(), XDR_DECODE);
    bool ok = xdr_qmHeader(&x, h);
    xdr_destroy(&x);
    return ok;
}

// Word 0 holds request code 1 in its upper half and sequence 5 in its lower half. Word 1 holds
// version 24 (0x18) in its top byte, and length and flags follow. The encoder writes 24 although
// makeHeader passed 99.
const char *kNormalExample = "00010005 18000000 00000000 00000000";

TEST(QmHeader, NormalModeBytesAndRoundTrip) {
    // No keys are set in this child, so it takes normal mode and the 16-byte header.
    EXPECT_EQ(0, runChecksInChild([] {
                  EXPECT_EQ(0, qmStrictChecking_());
                  EXPECT_EQ(16, qmHeaderSize_());
                  EXPECT_EQ(toHex(hexBytes(kNormalExample)),
                            toHex(encodeHeader(makeHeader(1, 5, 0, 0, 0))));

                  // A negative request code travels in the upper half of word 0 and comes back.
                  qmHeader sent = makeHeader(-1, 65535, 0x01020304, 0xa0b0c0d0, 0);
                  // With reqCode -1 and seqNo 65535, both halves of word 0 are all ones, which
                  // gives ffffffff. The decoded version is 24, not the 99 makeHeader set.
                  Bytes bytes = encodeHeader(sent);
                  EXPECT_EQ(toHex(hexBytes("ffffffff 18000000 01020304 a0b0c0d0")), toHex(bytes));
                  qmHeader got{};
                  ASSERT_TRUE(decodeHeader(bytes, &got));
                  EXPECT_EQ(-1, got.reqCode);
                  EXPECT_EQ(65535, got.seqNo);
                  EXPECT_EQ(24, got.version);
                  EXPECT_EQ(0x01020304u, got.length);
                  EXPECT_EQ(0xa0b0c0d0u, got.flags);

                  // Every prefix shorter than 16 bytes, down to the empty one, must fail to
                  // decode.
                  for (size_t n = 0; n < bytes.size(); ++n)
                      EXPECT_FALSE(decodeHeader(Bytes(bytes.begin(), bytes.begin() + n), &got))
                          << n;
              }));
}

TEST(QmHeader, StrictModeCheckWord) {
    EXPECT_EQ(
        0, runChecksInChild([] {
            // Strict mode adds two words to the header: the extra field and a check word.
            setStrictKeys("y", nullptr);
            EXPECT_EQ(1, qmStrictChecking_());
            EXPECT_EQ(24, qmHeaderSize_());

            qmHeader first = makeHeader(1, 5, 0, 0, 0);
            // The check word covers the version the encoder will write, so the expected value is
            // computed with 24 in place of makeHeader's 99.
            first.version = 24;
            EXPECT_EQ(0x18010005u, qmHeaderCheck_(&first));
            EXPECT_EQ(toHex(hexBytes(std::string(kNormalExample) + "00000000 18010005")),
                      toHex(encodeHeader(makeHeader(1, 5, 0, 0, 0))));

            Bytes second = encodeHeader(makeHeader(19, 258, 64, 0, 7));
            // Both expected check words have the version in the top byte and the low byte of the
            // request code next. The low half is the sequence number XORed with length and extra:
            // 0x0005 for the first header, and 0x0102 ^ 0x40 ^ 0x07 = 0x0145 here.
            EXPECT_EQ(toHex(hexBytes("00130102 18000000 00000040 00000000 00000007 18130145")),
                      toHex(second));
            qmHeader got{};
            ASSERT_TRUE(decodeHeader(second, &got));
            EXPECT_EQ(19, got.reqCode);
            EXPECT_EQ(7u, got.extra);
            // checkQmHeader_ recomputes the check word of the decoded header and gives 1 when it
            // matches.
            EXPECT_EQ(1, checkQmHeader_(&got));

            for (size_t n = 0; n < second.size(); ++n)
                EXPECT_FALSE(decodeHeader(Bytes(second.begin(), second.begin() + n), &got)) << n;
            // An altered check word, or a field the check word no longer covers, is refused.
            for (size_t byte : {23u, 11u, 16u}) {
                // Byte 23 is inside the check word, byte 11 is the last byte of length, and byte
                // 16 is the first byte of extra. Flipping one bit in any of them must make decode
                // refuse the header.
                Bytes altered = second;
                altered[byte] ^= 0x01;
                EXPECT_FALSE(decodeHeader(altered, &got)) << byte;
            }
            // Later changes of the keys do not change the decision.
            setStrictKeys("n", nullptr);
            // The decision was taken at the qmStrictChecking_ call above, so setting the strict
            // key to "n" now leaves the size at 24.
            EXPECT_EQ(24, qmHeaderSize_());
        }));
}

TEST(QmHeader, StrictBytesDecodeInNormalModeAsFarAsTheFirstSixteen) {
    Bytes strictBytes = hexBytes("00130102 18000000 00000040 00000000 00000007 deadbeef");
    // The child sets no keys, so it decodes a 16-byte header. The extra word and the wrong check
    // word that follow are never read, and decode succeeds.
    EXPECT_EQ(0, runChecksInChild([&] {
                  qmHeader got{};
                  ASSERT_TRUE(decodeHeader(strictBytes, &got));
                  EXPECT_EQ(19, got.reqCode);
                  EXPECT_EQ(258, got.seqNo);
                  EXPECT_EQ(64u, got.length);
              }));
}

TEST(QmHeader, StrictCheckingDecision) {
    struct Case {
        const char *strict;
        const char *secure;
        int expected;
    } cases[] = {
        {"Y", nullptr, 1}, {"y", nullptr, 1},     {"yes", nullptr, 0},
        {"n", "y", 0},     {nullptr, "y", 1},     {nullptr, "Y", 1},
        {nullptr, "n", 0}, {nullptr, nullptr, 0}, {"", "y", 0},
    };
    // Each row runs in its own child because the decision is fixed per process. The rows show that
    // only a single "Y" or "y" on the strict key turns strict on. A strict key that is set, even
    // to "" or "n", decides alone. Only when it is unset does "y" or "Y" on the secure key turn
    // strict on.
    for (const Case &c : cases) {
        EXPECT_EQ(0, runChecksInChild([&] {
                      setStrictKeys(c.strict, c.secure);
                      EXPECT_EQ(c.expected, qmStrictChecking_());
                      // The header size follows the decision: 24 bytes when strict, 16 otherwise.
                      EXPECT_EQ(c.expected ? 24 : 16, qmHeaderSize_());
                  }))
            << (c.strict ? c.strict : "(unset)") << " / " << (c.secure ? c.secure : "(unset)");
    }
}

// ---- Whole messages through a descriptor ----------------------------------------------------

int plainRead(int fd, char *buffer, int count) {
    // Loops until count bytes are in, or until read reports end of stream or an error. It returns
    // how many bytes arrived, so a peer that closes early shows up as a short count.
    int done = 0;
    while (done < count) {
        ssize_t n = read(fd, buffer + done, count - done);
        if (n <= 0) break;
        done += static_cast<int>(n);
    }
    return done;
}
int plainWrite(int fd, const char *buffer, int count) {
    return static_cast<int>(write(fd, buffer, count));
}
// Claims one byte fewer than asked and writes nothing, to drive the short-write path.
int refuseWrite(int, const char *, int count) {
    return count - 1;
}

// A connected stream pair in which fd[1] writes and fd[0] reads. An fd[1] of -1 marks a writer
// already closed, so the destructor does not close it twice.
struct SocketPair {
    int fd[2];
    SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
    ~SocketPair() {
        close(fd[0]);
        if (fd[1] >= 0) close(fd[1]);
    }
    void closeWriter() {
        // Closing the writer lets the reader see end of stream after the bytes already sent.
        close(fd[1]);
        fd[1] = -1;
    }
};

// Adapts xdr_paramList to the (XDR *, T *, qmHeader *) coder shape that the message templates
// take.
bool_t codeParamList(XDR *x, paramList *list, qmHeader *h) {
    return xdr_paramList(x, list, h);
}

TEST(QmMessage, WriteThenReadHeaderAuthAndBody) {
    // The same exchange runs once in normal mode and once in strict mode, each child choosing its
    // mode from its own keys.
    for (const char *strict : {"n", "y"}) {
        EXPECT_EQ(0, runChecksInChild([&] {
                      setStrictKeys(strict, nullptr);
                      SocketPair sp;
                      paramEntry entries[] = {
                          {0, const_cast<char *>("key"), const_cast<char *>("v"), nullptr}};
                      paramList body{1, const_cast<char *>("list"), entries};
                      qmHeader header = makeHeader(58, 77, 0, 0, 0);
                      char out[512];
                      ASSERT_EQ(0, writeQmMsg_<paramList>(sp.fd[1], out, sizeof out, &header, &body,
                                                          plainWrite, codeParamList, 0));
                      int size = qmHeaderSize_();
                      // The body is 36 bytes: 4 for the count, 4 + 4 for "list", and one sized
                      // entry of 24. That entry holds a length word, a tag word, 4 + 4 for "key"
                      // and 4 + 4 for "v". writeQmMsg_ stores the body size back into
                      // header.length.
                      EXPECT_EQ(36u, header.length);
                      EXPECT_GE(paramListSize_(&body), 36);

                      char in[512];
                      XDR x;
                      xdrmem_create(&x, in, sizeof in, XDR_DECODE);
                      qmHeader got{};
                      // readDecodeHdr_ reads only the header into in and decodes it. It leaves the
                      // stream positioned right after the header, so the body decode continues in
                      // the same buffer.
                      ASSERT_EQ(0, readDecodeHdr_(sp.fd[0], in, plainRead, &x, &got));
                      EXPECT_EQ(58, got.reqCode);
                      EXPECT_EQ(77, got.seqNo);
                      EXPECT_EQ(header.length, got.length);
                      EXPECT_EQ(static_cast<u_int>(size), xdr_getpos(&x));
                      paramList decoded{};
                      // got.length tells how much to read from the socket for the body; nullptr
                      // means no authentication block is expected.
                      ASSERT_EQ(0, readDecodeQmBody_<paramList>(sp.fd[0], in, &got, plainRead, &x,
                                                                &decoded, codeParamList, nullptr));
                      ASSERT_EQ(1, decoded.count);
                      EXPECT_STREQ("list", decoded.name);
                      EXPECT_STREQ("key", decoded.entries[0].name);
                      EXPECT_STREQ("v", decoded.entries[0].value);
                      // Releases what the decode allocated and nulls the entries pointer, which
                      // the next line checks.
                      xdrFreeRecord_(codeParamList, &decoded, &got);
                      EXPECT_EQ(nullptr, decoded.entries);
                      xdr_destroy(&x);

                      // With an authentication block ahead of the body, encoded in place.
                      qmtAuth auth{};
                      auth.uid = 5;
                      strcpy(auth.userName, "alice");
                      char buf[512];
                      xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
                      header = makeHeader(55, 1, 0, 0, 0);
                      int value = 42;
                      // encodeQmMsg_ writes header, authentication block and body into the memory
                      // stream. header.length then counts the auth block plus the body, as the
                      // position check shows.
                      ASSERT_TRUE(encodeQmMsg_<int>(
                          &x, &value, &header,
                          [](XDR *s, int *v, qmHeader *) { return xdr_int(s, v); }, 0, &auth));
                      EXPECT_EQ(xdr_getpos(&x), size + header.length);
                      xdr_destroy(&x);
                      // The encoded bytes are sent raw, so the reading side is tested against
                      // encodeQmMsg_'s output alone.
                      ASSERT_EQ(static_cast<ssize_t>(size + header.length),
                                write(sp.fd[1], buf, size + header.length));
                      xdrmem_create(&x, in, sizeof in, XDR_DECODE);
                      ASSERT_EQ(0, readDecodeHdr_(sp.fd[0], in, plainRead, &x, &got));
                      qmtAuth gotAuth{};
                      int gotValue = 0;
                      ASSERT_EQ(0, readDecodeQmBody_<int>(
                                       sp.fd[0], in, &got, plainRead, &x, &gotValue,
                                       [](XDR *s, int *v, qmHeader *) { return xdr_int(s, v); },
                                       &gotAuth));
                      EXPECT_EQ(42, gotValue);
                      EXPECT_EQ(5, gotAuth.uid);
                      EXPECT_STREQ("alice", gotAuth.userName);
                      // auth left the trailer at zero but it comes back as 2, so the encoder sends
                      // its own value. The golden auth bytes in the other test show the same 2.
                      EXPECT_EQ(2, gotAuth.trailer);
                      xdr_destroy(&x);
                  }));
    }
}

TEST(QmMessage, FailuresMapToTheirCodes) {
    EXPECT_EQ(0, runChecksInChild([] {
                  // No keys are set here, so these cases use normal mode and its 16-byte header.
                  SocketPair sp;
                  char in[64];
                  XDR x;
                  xdrmem_create(&x, in, sizeof in, XDR_DECODE);
                  qmHeader got{};

                  // A header cut short by the peer.
                  ASSERT_EQ(8, write(sp.fd[1], "\0\1\0\5\x18\0\0\0", 8));
                  // Closing the writer after eight of the sixteen header bytes makes plainRead
                  // come back short. readDecodeHdr_ reports that as -2 with QME_MSG_SYS.
                  sp.closeWriter();
                  qmerrno = 0;
                  EXPECT_EQ(-2, readDecodeHdr_(sp.fd[0], in, plainRead, &x, &got));
                  EXPECT_EQ(QME_MSG_SYS, qmerrno);

                  // A body longer than the buffer behind the stream is refused before anything is
                  // read; a body cut short is a short read.
                  qmHeader big = makeHeader(1, 1, sizeof in + 1, 0, 0);
                  // The length sizeof in + 1 = 65 exceeds the 64-byte buffer, so -1 and QME_XDR
                  // come before any read.
                  qmerrno = 0;
                  EXPECT_EQ(-1, readDecodeQmBody_<int>(sp.fd[0], in, &big, plainRead, &x, nullptr,
                                                       nullptr, nullptr));
                  EXPECT_EQ(QME_XDR, qmerrno);
                  // The writer is already closed, so none of the 8 body bytes arrives and the
                  // short read gives -2.
                  qmHeader shortBody = makeHeader(1, 1, 8, 0, 0);
                  EXPECT_EQ(-2, readDecodeQmBody_<int>(sp.fd[0], in, &shortBody, plainRead, &x,
                                                       nullptr, nullptr, nullptr));
                  EXPECT_EQ(QME_MSG_SYS, qmerrno);
                  xdr_destroy(&x);

                  // A body that does not fit the encode buffer, and a write that falls short.
                  char small[20];
                  // The 63-character string needs 4 + 64 bytes. With the 16-byte header that
                  // overflows the 20-byte buffer, giving -1 and QME_XDR.
                  char *longText = static_cast<char *>(malloc(64));
                  memset(longText, 'x', 63);
                  longText[63] = '\0';
                  qmHeader h = makeHeader(1, 1, 0, 0, 0);
                  auto codeText = [](XDR *s, char **t, qmHeader *) { return xdr_var_string(s, t); };
                  EXPECT_EQ(-1, writeQmMsg_<char *>(1, small, sizeof small, &h, &longText,
                                                    plainWrite, codeText, 0));
                  EXPECT_EQ(QME_XDR, qmerrno);
                  char big2[128];
                  // The 128-byte buffer holds the message, but refuseWrite reports one byte short,
                  // which gives -2 with QME_MSG_SYS.
                  EXPECT_EQ(-2, writeQmMsg_<char *>(1, big2, sizeof big2, &h, &longText,
                                                    refuseWrite, codeText, 0));
                  EXPECT_EQ(QME_MSG_SYS, qmerrno);
                  free(longText);

                  // writeQmHeader_ always sends length 0; the keep-length option keeps the
                  // caller's.
                  h.length = 99;
                  // writeQmHeader_ zeroes the caller's length before sending, as the next check
                  // shows, and the short write still gives -2.
                  EXPECT_EQ(-2, writeQmHeader_(1, &h, refuseWrite));
                  EXPECT_EQ(0u, h.length);
                  char buf[64];
                  xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
                  h.length = 1000;
                  // With QM_MSG_KEEP_LENGTH and no body coder, encodeQmMsg_ writes the header
                  // alone and keeps the length 1000 (0x3e8).
                  ASSERT_TRUE(encodeQmMsg_(&x, &h, QM_MSG_KEEP_LENGTH, nullptr));
                  EXPECT_EQ(1000u, h.length);
                  EXPECT_EQ(toHex(hexBytes("00010001 18000000 000003e8 00000000")),
                            toHex(Bytes(buf, buf + 16)));
                  xdr_destroy(&x);
              }));
}

}  // namespace
