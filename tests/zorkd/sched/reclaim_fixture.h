// The allocation fixture with what recalls need: the reclaim tables, a
// consumer hierarchy that gives "a" a ReclamationTimeout, a standing clock,
// and the reclaim notices (opcode 26) read back from the client's channel.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/libxdr/zor_records_client.h"
#include "tests/support/loopback_channel.h"
#include "tests/zorkd/sched/alloc_fixture.h"
#include "zorkd/sched/allocrec.h"
#include "zorkd/sched/enforce.h"
#include "zorkd/sched/rebalance.h"

// One decoded notice: id, consumer, flags, hosts with slots, candidates,
// client, timeout.
struct Notice {
    std::string id, consumer;
    int flags = 0;
    std::vector<std::pair<std::string, int>> hosts;
    std::vector<std::string> candidates;
    std::string client;
    int timeout = -1;
};

class ReclaimFixture : public AllocFixture {
  protected:
    static constexpr time_t kNow = 1'700'000'000;

    // AllocFixture::SetUp runs first so the base state exists before the channel, clock and tables
    // are added. Each table is made only when absent, so one that already exists is kept. The
    // hierarchy is rebuilt on every call, and treemakehashes must follow the appends or nodelookup
    // would not find "a". Only "a" gets reclaimTimeout 30; "b" keeps whatever propsnew gives.
    void SetUp() override {
        AllocFixture::SetUp();
        loop = std::make_unique<LoopbackChannel>();
        client.chan = loop->chan;
        zor_clock_set(kNow);
        record.disciplineTimeout = 120;
        if (!forest.reclaimtab) forest.reclaimtab = hashmake(111);
        if (!reclaimed) reclaimed = hashmake(111);
        resetUnavailableReclaim();
        forest.ctree = treenew("hier");
        forest.ctree->root = nodenew("hier");
        forest.ctree->root->w = propsnew();
        for (const char *name : {"a", "b"}) {
            ConsumerNode *n = nodenew(name);
            n->w = propsnew();
            nodeappend(forest.ctree->root, n);
        }
        treemakehashes(forest.ctree);
        nodeprops(nodelookup(forest.ctree, "a"))->reclaimTimeout = 30;
    }
    // The base teardown runs before the reclaimed table is destroyed. Setting the pointer to null
    // makes the next SetUp build a fresh table.
    void TearDown() override {
        AllocFixture::TearDown();
        if (reclaimed) hashdestroy(reclaimed);
        reclaimed = nullptr;
        loop.reset();
    }

    // An allocation of leaf `leafName` in tree B granted `max` slots.
    Allocation *granted(const char *leafName, int max, int flags = 0) {
        // Grants the leaf `max` baskets, asks for 0 to `max` slots and allocates at LEVEL_ALL. The
        // EXPECT only records a short grant; the allocation is returned either way.
        ConsumerNode *l = leaf(B, leafName);
        baskets(l, max);
        Allocation *a = alloc(leafName, 0, max, 0, flags);
        allocate2(l, 0, LEVEL_ALL);
        EXPECT_EQ(a->use, max);
        return a;
    }

    // The reclaim notices queued since the last call.
    std::vector<Notice> notices() {
        // Messages before noticesSeen were handled by an earlier call. Messages with any other
        // opcode are skipped, and since noticesSeen still moves past them, they are never looked
        // at again.
        std::vector<Notice> out;
        std::vector<std::string> all = loop->messages();
        for (size_t i = noticesSeen; i < all.size(); i++) {
            std::string &m = all[i];
            zor_msghdr h = decodeHeader(m.data());
            if (h.opcode != 26) continue;
            XDR xdrs;
            xdrmem_create(&xdrs, m.data() + ZOR_MSGHDR_SIZE,
                          static_cast<u_int>(m.size() - ZOR_MSGHDR_SIZE), XDR_DECODE);
            Notice n;
            // Bit 2 of regFlags picks the extended record, which is the only one carrying
            // candidates. Either way only the first entry is read, and the count is expected to be
            // 1.
            if (client.regFlags & 2) {
                zor_reclaim_ext_t *r = xdr_new_reclaim_ext(&xdrs, &h);
                EXPECT_NE(r, nullptr);
                if (r) {
                    EXPECT_EQ(r->count, 1);
                    zor_reclaim_ext_entry_t *e = r->entries[0];
                    n.id = e->allocId;
                    n.consumer = e->consumer;
                    n.flags = e->flags;
                    for (int k = 0; k < e->count; k++)
                        n.hosts.emplace_back(e->hosts[k].host, e->hosts[k].slots);
                    for (int k = 0; k < e->candidateCount; k++)
                        n.candidates.emplace_back(e->candidates[k]);
                    n.client = r->client;
                    n.timeout = r->timeout;
                    xdr_freeRecord(xdr_zor_reclaim_ext, r, nullptr);
                    free(r);
                }
            } else {
                zor_reclaim_t *r = xdr_new_reclaim(&xdrs, &h);
                // A failed decode still pushes a Notice with its defaults, so timeout stays -1 and
                // the strings stay empty.
                EXPECT_NE(r, nullptr);
                if (r) {
                    EXPECT_EQ(r->count, 1);
                    zor_reclaim_entry_t *e = &r->entries[0];
                    n.id = e->allocId;
                    n.consumer = e->consumer;
                    n.flags = e->flags;
                    for (int k = 0; k < e->count; k++)
                        n.hosts.emplace_back(e->hosts[k].host, e->hosts[k].slots);
                    n.client = r->client;
                    n.timeout = r->timeout;
                    xdr_freeRecord(xdr_zor_reclaim, r, nullptr);
                    free(r);
                }
            }
            xdr_destroy(&xdrs);
            out.push_back(std::move(n));
        }
        noticesSeen = all.size();
        return out;
    }
    static HostAcct *acct(Allocation *a, const char *host) { return allocHostAcct(a, host); }
    // False for a null table. Otherwise the stored pointer must be this very allocation, not just
    // one with the same id.
    static bool inTable(hashtab_t *t, Allocation *a) { return t && hashlookup(t, a->id) == a; }
    // Every rule of the pass's checker and of the recall records.
    static std::string checks() {
        // The pass checker's report wins; the recall records are checked only when that report is
        // empty.
        std::string b = alloccheck();
        return b.empty() ? reclaimcheck() : b;
    }

    std::unique_ptr<LoopbackChannel> loop;
    size_t noticesSeen = 0;
};
