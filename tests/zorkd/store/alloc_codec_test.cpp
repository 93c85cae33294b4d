// The texts inside allocation and consumer records, as plain entries: what a
// snapshot writes reads back the same, lines break before 500 characters,
// and a damaged field stops where the damage starts.
#include "zorkd/store/alloc_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

size_t longestLine(const std::string &text) {
    size_t longest = 0, start = 0;
    // i runs to size() inclusive so a last line without a newline is measured too. For "ab\ncde",
    // the newline at 2 gives 2, and i=6 gives 6-3=3.
    for (size_t i = 0; i <= text.size(); i++) {
        if (i < text.size() && text[i] != '\n') continue;
        longest = std::max(longest, i - start);
        start = i + 1;
    }
    return longest;
}

std::vector<HostEntryText> someHosts(int n) {
    std::vector<HostEntryText> out;
    for (int i = 0; i < n; i++)
        out.push_back({i + 1, i % 2, 0, "host" + std::to_string(i) + ".example.org", "rg1",
                       "/tree/" + std::string(40, 'c') + std::to_string(i)});
    return out;
}

TEST(AllocCodec, HostListAndCountersReadBackEntryByEntry) {
    for (bool wrap : {false, true}) {
        SCOPED_TRACE(wrap);
        const std::vector<HostEntryText> hosts = someHosts(12);
        std::vector<HostCountersText> counters;
        for (int i = 0; i < 12; i++) counters.push_back({i, i / 2, i % 3, i % 2 ? 4 : 1});
        std::string hostText, counterText;
        encodeHostListText(hosts, counters, wrap, hostText, counterText);
        if (wrap) {
            EXPECT_LE(longestLine(hostText), 500u);
            EXPECT_NE(hostText.find('\n'), std::string::npos);
        } else {
            EXPECT_EQ(hostText.find('\n'), std::string::npos);
        }
        EXPECT_EQ(hostText.substr(0, 30), "1 0 0 host0.example.org rg1 /t");
        // Counters are prefixed by their count: entry 0 holds {0,0,0,1}, so it encodes as "4 0 0 0
        // 1". That makes 5 words, which is why taken must be 5.
        EXPECT_EQ(counterText.substr(0, 10), "4 0 0 0 1 ");
        const std::vector<std::string> hw = recordWords(hostText.c_str());
        const std::vector<std::string> cw = recordWords(counterText.c_str());
        size_t hi = 0, ci = 0;
        for (int i = 0; i < 12; i++) {
            HostEntryText e;
            HostCountersText k;
            ASSERT_TRUE(readHostEntry(hw, hi, &e));
            const size_t taken = readHostCounters(cw, ci, &k);
            ASSERT_EQ(taken, 5u);
            // readHostEntry reports no count, so the caller steps over its six words itself.
            hi += 6;
            ci += taken;
            EXPECT_EQ(e.numFree, hosts[i].numFree);
            EXPECT_EQ(e.numRecalled, hosts[i].numRecalled);
            EXPECT_EQ(e.host, hosts[i].host);
            EXPECT_EQ(e.group, "rg1");
            EXPECT_EQ(e.path, hosts[i].path);
            EXPECT_EQ(k.numAffinity, counters[i].numAffinity);
            EXPECT_EQ(k.euse, counters[i].euse);
            EXPECT_EQ(k.flags, counters[i].flags);
        }
        // Every word is consumed, so neither encoder emits stray words, line breaks included.
        EXPECT_EQ(hi, hw.size());
        EXPECT_EQ(ci, cw.size());
    }
}

TEST(AllocCodec, DamagedEntriesAreRefused) {
    // The word at 1 is "x". From word 6 only "2 0 0 h2" is left, four of six words.
    const std::vector<std::string> host = recordWords("1 x 0 h rg /t/c 2 0 0 h2");
    HostEntryText e;
    EXPECT_FALSE(readHostEntry(host, 0, &e));  // a count that is no number
    EXPECT_FALSE(readHostEntry(host, 6, &e));  // the words run out
    HostCountersText k;
    // A count below four, one larger than the rest, a value that is no number.
    for (const char *text : {"3 1 1 1 1", "9 1 1 1 1", "4 1 y 1 1", "4 1 1"})
        EXPECT_EQ(readHostCounters(recordWords(text), 0, &k), 0u) << text;
    // Counters may carry more values than the four read.
    EXPECT_EQ(readHostCounters(recordWords("6 1 2 3 4 5 6"), 0, &k), 7u);
    ConsumerAcctText a;
    EXPECT_TRUE(readConsumerAcct("1*2*3*0*/t/c", &a));
    EXPECT_EQ(a.borrow, 3);
    EXPECT_EQ(a.path, "/t/c");
    // The cases are an empty path, a missing field, a non-number, and a value too large for an
    // int.
    for (const char *w : {"1*2*3*0*", "1*2*3*/t/c", "1*2*x*0*/t/c", "99999999999*0*0*0*/t/c"})
        EXPECT_FALSE(readConsumerAcct(w, &a)) << w;
    LendText l;
    EXPECT_TRUE(readLendRecord("4*1*/t/b", &l));
    EXPECT_EQ(l.lent, 4);
    EXPECT_EQ(l.reserve, 1);
    EXPECT_EQ(l.borrower, "/t/b");
    for (const char *w : {"4*1*", "4*/t/b", "x*1*/t/b"}) EXPECT_FALSE(readLendRecord(w, &l)) << w;
}

TEST(AllocCodec, ReclaimGroupsAndSubDemands) {
    std::vector<ReclaimGroupText> groups(2);
    groups[0].hosts = someHosts(2);
    groups[0].candidates = {std::string(80, 'n'), "c2"};
    std::string text;
    encodeReclaimText(groups, true, text);
    EXPECT_EQ(text.substr(0, 2), "2 ");
    // The candidate count 2 comes before the candidates, and the 80-character name is written cut
    // to 64.
    EXPECT_NE(text.find(" 2 " + std::string(64, 'n') + " c2 0 0 "), std::string::npos) << text;

    std::vector<SubDemandText> subs = {{2, 1, "rg1", ""}, {0, 0, "", "select(mem>1)"}};
    encodeSubDemandText(subs, true, text);
    // With wrapping on, the text starts with a newline and then the count. Fields are joined by
    // '#', and an empty string is written as a space, which reads back as empty.
    EXPECT_EQ(text, "\n2 2#1#rg1# # 0#0# #select(mem>1)# ");
    const std::vector<SubDemandText> back = readSubDemandText(text.c_str());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].groups, "rg1");
    EXPECT_EQ(back[0].resreq, "");
    EXPECT_EQ(back[1].groups, "");
    EXPECT_EQ(back[1].resreq, "select(mem>1)");
    // An empty list writes nothing at all, not even the leading newline.
    encodeSubDemandText({}, true, text);
    EXPECT_EQ(text, "");
    // The entries before a damaged one are kept.
    EXPECT_EQ(readSubDemandText("3 1#0#a# # 2#0#b#").size(), 1u);
    EXPECT_TRUE(readSubDemandText("x 1#0#a# #").empty());
}

TEST(AllocCodec, ConsumerDirectoryNames) {
    const std::vector<std::string> names = consumerStatusNames(
        {"b.status", "a.status.old", "c.status.bad.123", "b.status.old", "notes", ".status"});
    // ".old" copies fold into their base name, so "b.status" appears once. ".bad." copies are
    // dropped, other names pass through unchanged, and the result is sorted.
    EXPECT_EQ(names, (std::vector<std::string>{".status", "a.status", "b.status", "notes"}));
    std::string tree;
    EXPECT_TRUE(consumerTreeOfFile("a.status", &tree));
    EXPECT_EQ(tree, "a");
    EXPECT_FALSE(consumerTreeOfFile(".status", &tree));
    EXPECT_FALSE(consumerTreeOfFile("notes", &tree));
    bool inside = false;
    // The first path component is the tree; inside is set only when more components follow it.
    EXPECT_EQ(treeOfConsumerPath("/t1/a/b", &inside), "t1");
    EXPECT_TRUE(inside);
    EXPECT_EQ(treeOfConsumerPath("/t1", &inside), "t1");
    EXPECT_FALSE(inside);
}

}  // namespace
