// Chunk batching, metadata calls and event copies of the kernel client
// library against a scripted kernel.
#include <csignal>
#include <thread>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libzor/zor_internal.h"
#include "tests/shared/libzor/client_fixture.h"

namespace {

// This is only the coded reply record. startReply wraps it in a message with a status word.
std::string startReplyBody(const char *id) {
    zor_container_start_reply_t reply{const_cast<char *>(id), 0, 0, 0};
    zor_container_start_reply_t *p = &reply;
    return kernelBody(xdr_zor_container_start_reply, &p);
}

std::string startReply(const char *id, int status = 0) {
    // A null id gives a message with only a status and no body, which is how a refused start
    // looks.
    return kernelMessage(ZOR_START_CONTAINER_ACK, id ? startReplyBody(id) : "", status);
}

// This is a message the kernel sends on its own rather than in reply. Placed inside a chunk reply,
// it must go to the connection's event queue and must not be taken for a reply.
std::string containerChange() {
    char id[] = "c42", alloc[] = "a1", client[] = "client1";
    zor_containerstatechg_t c{id, 4, alloc, client, 0, 0};
    return kernelMessage(ZOR_CONTAINER_STATE_CHG, kernelBody(xdr_containerstatechg, &c));
}

class ChunkTest : public KernelCallTest {
  protected:
    // Chunking must be enabled on the connection first. Without it, zor_startchunk fails with 117,
    // as the second test shows.
    void SetUp() override {
        KernelCallTest::SetUp();
        ASSERT_EQ(zor_enablechunk(conn.get()), 0);
    }
    // Queues a start; the call answers 118.
    void queueStart() {
        // The spec is freed right after the call, before zor_endchunk sends anything, so the
        // queued request cannot rely on it.
        zor_container_spec_t *spec = zor_create_containerSpec();
        spec->command = strdup("sleep 1");
        char alloc[] = "a1", host[] = "h1";
        zor_container_start_req_t req{alloc, host, nullptr, spec, 0, nullptr, 0, nullptr, 0};
        char *id = nullptr;
        EXPECT_EQ(zor_startcontainer(conn.get(), &req, &id), -1);
        EXPECT_EQ(zor_errno, 118);
        zor_free_containerSpec(spec);
    }
    void queueSignal() {
        char id[] = "c1";
        zor_container_signal_req_t req{id, SIGTERM, 0};
        EXPECT_EQ(zor_signalcontainer(conn.get(), &req), -1);
        EXPECT_EQ(zor_errno, 118);
    }
    int queued() {
        // The event count is read under the connection lock, which guards the queue that
        // zor_endchunk fills.
        ZorConnLock lock(conn.get());
        return conn->events->num;
    }
};

TEST_F(ChunkTest, QueuedCallsGoInOneRequestAndComeBackInOrder) {
    struct Case {
        const char *what;
        std::string reply;  // the whole 207
        int rc;
        int error;
        std::vector<int> statuses;
        std::vector<std::string> ids;
        int events;  // kernel messages queued from inside the reply
    };
    const std::string signalAck = kernelMessage(ZOR_SIGNAL_CONTAINER_ACK, textsBody({"c1"}));
    auto chunk = [](const std::string &body, int status = 0) {
        return kernelMessage(ZOR_CHUNK_REQ_ACK, body, status);
    };
    std::string negative = startReply("c3");
    negative[8] = '\xff';  // the inner length word: negative
    // The same damage is applied to a kernel message, to check lengths of messages placed between
    // replies too.
    std::string negativeEvent = containerChange();
    negativeEvent[8] = '\xff';
    // Statuses and ids follow the queued order: start, signal, start. A status on the chunk
    // itself, such as 44, is copied into every result. Fewer replies than queued calls fail the
    // whole call with 3, even when a kernel message fills the gap at the end. Only the first case
    // has a well-formed kernel message between replies, so it alone adds one event.
    const Case cases[] = {
        {"kernel message between replies",
         chunk(startReply("c1") + containerChange() + signalAck + startReply("c3")),
         0,
         0,
         {0, 0, 0},
         {"c1", "", "c3"},
         1},
        {"the whole chunk refused", chunk("", 44), 0, 0, {44, 44, 44}, {"", "", ""}, 0},
        {"a start refused without body",
         chunk(startReply("c1") + signalAck + startReply(nullptr, 21)),
         0,
         0,
         {0, 0, 21},
         {"c1", "", ""},
         0},
        {"a start reply that does not decode",
         chunk(startReply("c1") + signalAck + kernelMessage(ZOR_START_CONTAINER_ACK, "zz")),
         0,
         0,
         {0, 0, 3},
         {"c1", "", ""},
         0},
        {"body ends after two replies", chunk(startReply("c1") + signalAck), -1, 3, {}, {}, 0},
        {"kernel message at the very end",
         chunk(startReply("c1") + signalAck + containerChange()),
         -1,
         3,
         {},
         {},
         0},
        {"negative inner length", chunk(startReply("c1") + signalAck + negative), -1, 3, {}, {}, 0},
        {"negative length of a kernel message between replies",
         chunk(startReply("c1") + negativeEvent + signalAck + startReply("c3")),
         -1,
         3,
         {},
         {},
         0},
        {"inner length past the body",
         chunk(startReply("c1") + signalAck + startReply("c3").substr(0, 30)),
         -1,
         3,
         {},
         {},
         0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        answer(kernel, ZOR_CHUNK_REQ, k.reply);
        ASSERT_EQ(zor_startchunk(conn.get()), 0);
        queueStart();
        queueSignal();
        queueStart();
        zor_chunkresult **results = nullptr;
        int count = -1;
        // Measuring the count before and after isolates the events that this zor_endchunk added.
        int before = queued();
        ASSERT_EQ(zor_endchunk(conn.get(), &results, &count), k.rc);
        EXPECT_EQ(queued() - before, k.events);
        if (k.rc < 0) {
            EXPECT_EQ(zor_errno, k.error);
            EXPECT_EQ(results, nullptr);
        } else {
            ASSERT_EQ(count, 3);
            for (int i = 0; i < 3; i++) {
                EXPECT_EQ(results[i]->status, k.statuses[i]) << i;
                EXPECT_EQ(std::string(results[i]->containerId ? results[i]->containerId : ""),
                          k.ids[i]);
            }
            // Each result records the kind of the call it answers, in queue order.
            EXPECT_EQ(results[1]->kind, ZOR_SIGNAL_CONTAINER);
            zor_freechunkresults(results, count);
        }
        // The chunk is closed either way.
        zor_chunkresult **none = nullptr;
        // A second close fails with 119. This shows zor_endchunk closes the chunk whether it
        // succeeded or failed.
        EXPECT_EQ(zor_endchunk(conn.get(), &none, &count), -1);
        EXPECT_EQ(zor_errno, 119);
        // The message the kernel received: three requests back to back.
        auto sent = requestsOf(kernel, ZOR_CHUNK_REQ);
        ASSERT_FALSE(sent.empty());
        zor_msghdr first{};
        // The chunk body starts with the header of the first queued request, the first start.
        ASSERT_TRUE(zor_decodeheader(sent.back().body.data(), &first));
        EXPECT_EQ(first.opcode, ZOR_START_CONTAINER);
        if (k.rc < 0) {  // a broken stream: the next case needs a new connection
            conn = connectTo("127.0.0.2", kernel.port());
            ASSERT_EQ(zor_enablechunk(conn.get()), 0);
        }
    }
}

TEST_F(ChunkTest, OpeningAndClosingRules) {
    zorConn *c = conn.get();
    // Without chunking: 117, and starts go to the kernel one by one.
    ConnPtr plain = connectTo("127.0.0.2", kernel.port());
    // `plain` never had chunking enabled.
    EXPECT_EQ(zor_startchunk(plain.get()), -1);
    EXPECT_EQ(zor_errno, 117);
    answer(kernel, ZOR_START_CONTAINER, startReply("c5"));
    zor_container_spec_t *spec = zor_create_containerSpec();
    spec->command = strdup("x");
    char alloc[] = "a1", host[] = "h1";
    zor_container_start_req_t req{alloc, host, nullptr, spec, 0, nullptr, 0, nullptr, 0};
    char *id = nullptr;
    ASSERT_EQ(zor_startcontainer(plain.get(), &req, &id), 0);
    EXPECT_STREQ(id, "c5");
    free(id);

    // An empty chunk sends nothing and leaves zor_errno alone.
    ASSERT_EQ(zor_startchunk(c), 0);
    // The sentinel 77 proves that the empty chunk's -1 does not touch zor_errno.
    zor_errno = 77;
    zor_chunkresult **results = nullptr;
    int count = 0;
    EXPECT_EQ(zor_endchunk(c, &results, &count), -1);
    EXPECT_EQ(zor_errno, 77);

    // A second start keeps the open chunk and its queue.
    ASSERT_EQ(zor_startchunk(c), 0);
    queueSignal();
    // Opening again gives the same 119 as closing with no chunk open. The queued signal survives,
    // as the single result later shows.
    EXPECT_EQ(zor_startchunk(c), -1);
    EXPECT_EQ(zor_errno, 119);

    // Another thread's call is not captured by this thread's chunk.
    std::thread other([&] {
        char *otherId = nullptr;
        EXPECT_EQ(zor_startcontainer(c, &req, &otherId), 0);
        free(otherId);
    });
    other.join();
    // The spec is freed only after the join, because `req` still points to it.
    zor_free_containerSpec(spec);
    EXPECT_EQ(requestsOf(kernel, ZOR_START_CONTAINER).size(), 2u);

    answer(kernel, ZOR_CHUNK_REQ,
           kernelMessage(ZOR_CHUNK_REQ_ACK,
                         kernelMessage(ZOR_SIGNAL_CONTAINER_ACK, textsBody({"c1"}))));
    ASSERT_EQ(zor_endchunk(c, &results, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(results[0]->status, 0);
    zor_freechunkresults(results, count);
    EXPECT_EQ(requestsOf(kernel, ZOR_CHUNK_REQ).size(), 1u);

    // A chunk whose total passes the message cap fails before sending.
    ASSERT_EQ(zor_startchunk(c), 0);
    // Each entry declares 200 MiB, which is 209715200 bytes, against an 8-byte buffer. The
    // 419430400-byte total of declared lengths is what exceeds the cap.
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(zor_chunkadd(c, static_cast<char *>(malloc(8)), 200 * 1024 * 1024, nullptr, 118,
                               ZOR_SIGNAL_CONTAINER, ZOR_SIGNAL_CONTAINER_ACK),
                  0);
    EXPECT_EQ(zor_endchunk(c, &results, &count), -1);
    EXPECT_EQ(zor_errno, 3);
    // The count of chunk requests is still one, so nothing was sent.
    EXPECT_EQ(requestsOf(kernel, ZOR_CHUNK_REQ).size(), 1u);
}

TEST_F(KernelCallTest, MetadataCalls) {
    zorConn *c = conn.get();
    // Asking for no entry would make the kernel drop the connection.
    zor_metadata_req_t none{0, 0, nullptr};
    zor_metadata_reply_t reply{};
    // A request for zero entries is refused in the client with 1, and the kernel receives nothing.
    EXPECT_EQ(zor_getmetadata(c, &none, &reply), -1);
    EXPECT_EQ(zor_errno, 1);
    EXPECT_TRUE(kernel.received().empty());
    // Setting no entry is the kernel's to answer.
    answer(kernel, ZOR_SET_METADATA_REQ, kernelMessage(ZOR_SET_METADATA_ACK));
    EXPECT_EQ(zor_setmetadata(c, &none), 0);

    char key[] = "a1", value[] = "text";
    zor_metadata_info_t entry{key, value};
    zor_metadata_req_t one{0, 1, &entry};
    // The reply reuses the same entry, so the kernel hands back what was asked for.
    zor_metadata_reply_t stored{1, &entry};
    answer(kernel, ZOR_GET_METADATA_REQ,
           kernelMessage(ZOR_GET_METADATA_ACK, kernelBody(xdr_zor_metadata_reply, &stored)));
    ASSERT_EQ(zor_getmetadata(c, &one, &reply), 0);
    ASSERT_EQ(reply.count, 1);
    EXPECT_STREQ(reply.entries[0].value, "text");
    zor_free_metadata_reply(&reply);

    // With the kernel silent, the call waits out the read timeout and fails with 25.
    kernel.on(ZOR_SET_METADATA_REQ, KernelAnswer{KernelAnswer::Silent, ""});
    EXPECT_EQ(zor_setmetadata(c, &one), -1);
    EXPECT_EQ(zor_errno, 25);
}

TEST(EventCopyTest, CopiesAreDeepAndIndependent) {
    std::vector<std::string> texts = {"a1", "/c", "h1", "h2", "h3", "a2", "/d", "h4", "h5", "h6"};
    auto dup = [](const std::string &s) { return strdup(s.c_str()); };
    // The source is freed before the copy is read, so the copy must own every string and array it
    // holds.
    auto *src = static_cast<zor_reclaim_t *>(calloc(1, sizeof(zor_reclaim_t)));
    src->count = 2;
    src->entries = static_cast<zor_reclaim_entry_t *>(calloc(2, sizeof(zor_reclaim_entry_t)));
    for (int e = 0; e < 2; e++) {
        zor_reclaim_entry_t &entry = src->entries[e];
        entry.allocId = dup(texts[e * 5]);
        entry.consumer = dup(texts[e * 5 + 1]);
        entry.count = 3;
        entry.hosts = static_cast<zor_host_t *>(calloc(3, sizeof(zor_host_t)));
        // Entry e takes texts[e*5] to texts[e*5+4], and host h gets h+1 slots. Entry 1, host 2, is
        // therefore texts[9], "h6", with 3 slots.
        for (int h = 0; h < 3; h++) entry.hosts[h] = {dup(texts[e * 5 + 2 + h]), h + 1};
        entry.flags = e;
    }
    src->client = dup("client1");
    src->timeout = 30;
    zor_reclaim_t *copy = zor_dup_reclaim(src);
    zor_free_reclaim(src);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->count, 2);
    EXPECT_STREQ(copy->entries[1].hosts[2].host, "h6");
    EXPECT_EQ(copy->entries[1].hosts[2].slots, 3);
    EXPECT_STREQ(copy->client, "client1");
    EXPECT_EQ(copy->timeout, 30);
    zor_free_reclaim(copy);

    char id[] = "a1", consumer[] = "/c", host[] = "h1", name[] = "model", text[] = "x86";
    zor_host_t hosts[] = {{host, 2}};
    zor_attribute_t attrs[] = {{name, {ZOR_VALUE_STRING, {}}}};
    attrs[0].value.value.str = text;
    zor_hostattr_t hostattrs[] = {{1, attrs}};
    zor_allocreply_t grant{id, consumer, 1, hosts, hostattrs, nullptr};
    zor_allocreply_t *g = zor_dup_allocreply(&grant);
    ASSERT_NE(g, nullptr);
    // A different pointer holding equal text shows that the attribute string was duplicated, not
    // shared.
    EXPECT_NE(g->hostattrs[0].attributes[0].value.value.str, text);
    EXPECT_STREQ(g->hostattrs[0].attributes[0].value.value.str, "x86");
    // The source's null client stays null in the copy.
    EXPECT_EQ(g->client, nullptr);
    zor_free_allocreply(g);

    // Duplicating a null record gives null.
    EXPECT_EQ(zor_dup_hoststatechange(nullptr), nullptr);
    char cid[] = "c1";
    zor_containerstatechg_t chg{cid, 4, nullptr, nullptr, 7, 1};
    zor_containerstatechg_t *cc = zor_dup_containerstatechg(&chg);
    ASSERT_NE(cc, nullptr);
    EXPECT_STREQ(cc->containerId, "c1");
    EXPECT_EQ(cc->exitStatus, 7);
    zor_free_containerstatechg(cc);
}

}  // namespace
