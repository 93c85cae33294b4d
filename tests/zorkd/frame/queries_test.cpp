// The informational queries answered by the frame: the daemon's identity.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_client.h"
#include "tests/support/channel_support.h"
#include "tests/support/loopback_channel.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/zkd.h"

namespace {

ZorkdRecord record;

int dispatch(channel_t *chan, int opcode, const std::string &body = {}) {
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = opcode;
    h.length = static_cast<int>(body.size());
    XDR xdrs;
    std::string copy = body;
    xdrmem_create(&xdrs, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
    int rc = switch_(chan, &xdrs, &h);
    xdr_destroy(&xdrs);
    return rc;
}

TEST(Uname, AnswersClusterMasterVersionAndLevelInGoldenBytes) {
    zkd = &record;
    record = ZorkdRecord{};
    char cluster[] = "clu";
    char master[] = "m1";
    record.clusterName = cluster;
    record.masterName = master;
    LoopbackChannel conn;
    ASSERT_EQ(dispatch(conn.chan, ZOR_UNAME), 0);
    std::vector<std::string> sent = conn.messages();
    ASSERT_EQ(sent.size(), 1u);
    const std::string body(
        "\0\0\0\3clu\0"
        "\0\0\0\2m1\0\0"
        "\x3f\x99\x99\x9a"
        "\0\0\0\4",
        24);
    EXPECT_EQ(sent[0], header(ZOR_UNAME_REPLY, 24) + body);

    // The client's decoder reads it back.
    zor_msghdr h = decodeHeader(sent[0].data());
    XDR xdrs;
    xdrmem_create(&xdrs, sent[0].data() + ZOR_MSGHDR_SIZE, 24, XDR_DECODE);
    zorname_t *name = xdr_zorname_a(&xdrs, &h);
    xdr_destroy(&xdrs);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name->cluster, "clu");
    EXPECT_STREQ(name->master, "m1");
    EXPECT_FLOAT_EQ(name->version, 1.2f);
    EXPECT_EQ(name->level, 4);
    free(name->cluster);
    free(name->master);
    free(name);
}

TEST(Uname, NoConfiguredNamesStillAnswerWithEmptyTexts) {
    zkd = &record;
    record = ZorkdRecord{};
    LoopbackChannel conn;
    ASSERT_EQ(dispatch(conn.chan, ZOR_UNAME), 0);
    std::vector<std::string> sent = conn.messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], header(ZOR_UNAME_REPLY, 16) +
                           std::string("\0\0\0\0\0\0\0\0\x3f\x99\x99\x9a\0\0\0\4", 16));
}

}  // namespace
