// The one message encoder: the bytes are those a buffer sized by hand gave,
// small or beyond the scratch (where the coder counts first), a body that
// does not encode is refused whatever its size, and a header-only message
// keeps its header as given.
#include "zorkd/frame/message.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_alloc.h"
#include "shared/libxdr/zor_records_client.h"
#include "tests/support/channel_support.h"

namespace {

// The message as xdr_encodeMsg writes it into a buffer that is surely large enough.
template <class T>
std::string byHand(zor_msghdr h, T *body, zor_coder_t<T> coder) {
    // 8 << 20 is 8 MiB. That is far more than any body built here: the largest, 6000 hosts, is
    // checked only to exceed 128 KiB. So xdr_encodeMsg should never run short of room, and this
    // result can serve as the reference bytes.
    std::vector<char> buf(8 << 20);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    EXPECT_TRUE(xdr_encodeMsg(&xdrs, body, &h, coder));
    // xdr_getpos gives the count of bytes written so far. The string keeps exactly those bytes and
    // not the unused rest of the buffer, so the two encodings compare byte for byte.
    const u_int len = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    return std::string(buf.data(), len);
}

template <class T>
std::string byEncoder(zor_msghdr h, T *body, zor_coder_t<T> coder) {
    // This goes through the encoder under test, with the same header and body as byHand, so any
    // size, length field or padding that differs shows as unequal strings.
    EncodedMsg msg = encodeMessage(&h, body, coder);
    EXPECT_TRUE(msg.ok());
    EXPECT_EQ(msg.error(), 0);
    // A failed encoding yields an empty string rather than reading data(). The caller's comparison
    // then fails without touching a buffer that may not be valid.
    return msg.ok() ? std::string(msg.data(), static_cast<size_t>(msg.size())) : std::string();
}

// zor_initheader fills every field first, so two calls with the same opcode give equal headers.
// The fixed seqno of 17 is read back in the header-only test.
zor_msghdr header(int opcode) {
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = opcode;
    h.seqno = 17;
    return h;
}

// A grant notice of `n` hosts, each with a host section and an attribute
// section: the sections are written by repositioning on the counting stream.
struct Notice {
    // Each hosts entry points into the matching names string. The vectors are sized once in the
    // initializer list and never grow, so those pointers stay valid while the Notice lives.
    std::vector<std::string> names;
    std::vector<zor_host_t> hosts;
    std::vector<zor_hostattr_t> attrs;
    std::vector<zor_attribute_t> attributes;
    zor_allocreply_t reply{};
    explicit Notice(int n)
        : names(static_cast<size_t>(n)),
          hosts(static_cast<size_t>(n)),
          attrs(static_cast<size_t>(n)),
          attributes(static_cast<size_t>(n)) {
        for (int i = 0; i < n; i++) {
            const auto k = static_cast<size_t>(i);
            names[k] = "host" + std::to_string(i) + ".example";
            // The second field cycles through 1 to 7: i = 0 gives 1, i = 6 gives 7, i = 7 gives 1
            // again.
            hosts[k] = zor_host_t{names[k].data(), i % 7 + 1};
            attributes[k].name = const_cast<char *>("numstandby");
            attributes[k].value.type = ZOR_VALUE_INT;
            attributes[k].value.value.i = i;
            attrs[k].count = 1;
            // Each host gets exactly one attribute, the one at its own index, so a count of 1
            // matches.
            attrs[k].attributes = &attributes[k];
        }
        // The literal strings are cast to char * only because the record fields are non-const; the
        // encoder only reads them.
        reply.allocId = const_cast<char *>("42");
        reply.consumer = const_cast<char *>("/d/a");
        reply.client = const_cast<char *>("cl");
        reply.count = n;
        // The reply holds raw pointers into this object's vectors. A copied Notice would still
        // point at the original's storage, so each case uses the Notice in place.
        reply.hosts = hosts.data();
        reply.hostattrs = attrs.data();
    }
};

TEST(MessageEncoder, WritesTheBytesOfAHandSizedBuffer) {
    // The 200 KiB of 'q' go past the scratch described at the top of the file, so the raw-bytes
    // case takes the path where the coder counts first.
    const std::string big(200 * 1024, 'q');
    struct Case {
        const char *what;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"a small record",
         [] {
             zorname_t name{};
             name.cluster = const_cast<char *>("cluster1");
             name.master = const_cast<char *>("master");
             name.version = 1.2f;
             name.level = 4;
             EXPECT_EQ(byEncoder(header(ZOR_UNAME_REPLY), &name, xdr_zorname),
                       byHand(header(ZOR_UNAME_REPLY), &name, xdr_zorname));
         }},
        {"a notice of sections, well beyond the scratch",
         [] {
             Notice n(6000);
             const std::string bytes = byEncoder(header(ZOR_ALLOC_REPLY), &n.reply, xdr_allocreply);
             // This guards that the case really goes beyond 128 KiB; without it a smaller notice
             // could pass while never leaving the scratch.
             EXPECT_GT(bytes.size(), 128u * 1024u);
             EXPECT_EQ(bytes, byHand(header(ZOR_ALLOC_REPLY), &n.reply, xdr_allocreply));
         }},
        {"a notice with no host",
         [] {
             // With no hosts the vectors are empty, so the reply's hosts and hostattrs pointers
             // may be null and its count is 0. Only the fixed fields and the header are encoded.
             Notice n(0);
             EXPECT_EQ(byEncoder(header(ZOR_ALLOC_REPLY), &n.reply, xdr_allocreply),
                       byHand(header(ZOR_ALLOC_REPLY), &n.reply, xdr_allocreply));
         }},
        {"raw bytes beyond the scratch",
         [&big] {
             // The length takes in the terminator that c_str provides, which is why the last byte
             // is checked to be '\0'.
             RawBytes body{big.c_str(), static_cast<u_int>(big.size() + 1)};
             const std::string bytes = byEncoder(header(ZOR_MEM_STATUS_REPLY), &body, codeRawBytes);
             // The body is 204800 + 1 = 204801 bytes. The total must be exactly the header plus
             // that, so no padding to a multiple of four is added after raw bytes.
             ASSERT_EQ(bytes.size(), ZOR_MSGHDR_SIZE + big.size() + 1);
             // The header's length field must carry the body size, 204801, not the total message
             // size.
             EXPECT_EQ(decodeHeader(bytes.data()).length, static_cast<int>(big.size() + 1));
             EXPECT_EQ(bytes.substr(ZOR_MSGHDR_SIZE, big.size()), big);
             EXPECT_EQ(bytes.back(), '\0');
         }},
    };
    // Each case runs under its own trace, so a failure names the case it came from.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.check();
    }
}

// Writes `bytes` zero bytes, then fails.
struct Failing {
    // This is the number of zero bytes codeFailing writes before it reports failure.
    u_int bytes;
};
// Whether or not the write succeeds, the result is FALSE. The encoder therefore sees a failure
// after 0, 100 or 300 KiB of output.
bool_t codeFailing(XDR *xdrs, Failing *f, zor_msghdr *) {
    std::vector<char> zeros(f->bytes);
    if (f->bytes && !XDR_PUTBYTES(xdrs, zeros.data(), f->bytes)) return FALSE;
    return FALSE;
}

TEST(MessageEncoder, ABodyThatDoesNotEncodeIsRefusedWhateverItsSize) {
    // The sizes cover a body that writes nothing, one that writes a little, and one larger than
    // even the 200 KiB raw body above.
    for (u_int bytes : {0u, 100u, 300u * 1024u}) {
        SCOPED_TRACE(bytes);
        Failing body{bytes};
        zor_msghdr h = header(ZOR_GENERAL_ACK);
        EncodedMsg msg = encodeMessage(&h, &body, codeFailing);
        EXPECT_FALSE(msg.ok());
        // A failed body maps to ZORE_XDR at every size, including after the coder has already
        // written bytes.
        EXPECT_EQ(msg.error(), ZORE_XDR);
    }
}

TEST(MessageEncoder, AHeaderOnlyMessageKeepsItsHeaderAsGiven) {
    zor_msghdr h = header(ZOR_GENERAL_ACK);
    // version, length and status are set to values header() does not produce, so the decode proves
    // each one is carried as given.
    h.version = 3;
    // The value 99 does not match the empty body. Seeing it come back shows encodeHeader leaves
    // length alone instead of recomputing it.
    h.length = 99;
    h.status = ZORE_SSL_ONLY;
    const EncodedMsg msg = encodeHeader(&h);
    ASSERT_TRUE(msg.ok());
    // A header-only message is exactly ZOR_MSGHDR_SIZE bytes, with nothing following.
    ASSERT_EQ(msg.size(), ZOR_MSGHDR_SIZE);
    const zor_msghdr back = decodeHeader(msg.data());
    EXPECT_EQ(back.version, 3);
    EXPECT_EQ(back.length, 99);
    EXPECT_EQ(back.opcode, ZOR_GENERAL_ACK);
    EXPECT_EQ(back.seqno, 17);
    EXPECT_EQ(back.status, ZORE_SSL_ONLY);
}

}  // namespace
