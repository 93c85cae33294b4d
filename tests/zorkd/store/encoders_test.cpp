// The list encodings inside a status record's quoted fields: their entries,
// where snapshots break their lines, and that a broken text survives the
// record's string encoding unchanged.
#include "zorkd/store/encoders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/tree2/tree.h"
#include "tests/zorkd/store/store_fixture.h"
#include "zorkd/frame/records.h"
#include "zorkd/store/records.h"

namespace {

// The lines of a text and the longest of them.
size_t longestLine(const std::string &text, size_t *lines) {
    // The loop runs one past the end so that the last line is measured even without a trailing
    // newline. For "abc\n" it returns 3 with *lines set to 2, because the empty text after the
    // final newline counts as a line.
    size_t longest = 0, start = 0;
    *lines = 1;
    for (size_t i = 0; i <= text.size(); i++) {
        if (i < text.size() && text[i] != '\n') continue;
        longest = std::max(longest, i - start);
        start = i + 1;
        if (i < text.size()) ++*lines;
    }
    return longest;
}

// A 100-character name comes out as its first 64 characters and a separating space. A null table
// gives an empty text.
TEST(Encoders, BlockedHostsAreCutTo64AndBrokenAfter435) {
    hashtab_t *blocked = hashmake(11);
    std::string longName(100, 'h');
    hashinstall(blocked, longName.c_str(), nullptr);  // values may be null
    EXPECT_EQ(std::string(encodeBlocklistHosts_(blocked, 1)), std::string(64, 'h') + " ");
    for (int i = 0; i < 40; i++)
        hashinstall(blocked, ("host" + std::to_string(i) + ".cluster.example.org").c_str(),
                    blocked);
    std::string flat = encodeBlocklistHosts_(blocked, 0);
    size_t lines = 0;
    longestLine(flat, &lines);
    EXPECT_EQ(lines, 1u);
    // With wrapping on, a break comes after about 435 characters. A line can run past that by up
    // to one cut name and its space, hence 435 + 65.
    std::string wrapped = encodeBlocklistHosts_(blocked, 1);
    EXPECT_LE(longestLine(wrapped, &lines), 435u + 65u);
    EXPECT_GT(lines, 1u);
    std::string joined = wrapped;
    for (char &c : joined)
        if (c == '\n') c = ' ';
    // Each break adds a newline after the separating space rather than replacing it. So turning
    // the newlines back into spaces gives the flat text plus one character per break.
    EXPECT_EQ(joined.size(), flat.size() + lines - 1);
    hashdestroy(blocked);
    EXPECT_EQ(std::string(encodeBlocklistHosts_(nullptr, 1)), "");
}

TEST(Encoders, AccountingAndLendingRecordsKeepLinesNear500) {
    std::string path = "/T/" + std::string(120, 'c');
    ConsumerNode node{};
    node.path = path.data();
    list_ *recs = listmake("acct");
    std::vector<AcctRec> store(12);
    for (int i = 0; i < 12; i++) {
        store[i] = AcctRec{};
        store[i].node = &node;
        store[i].ownuse = i;
        store[i].shareuse = 1;
        store[i].borrowuse = 2;
        store[i].recalled = 3;
        listpush(recs, &store[i]);
    }
    // Each entry is own*share*borrow*recalled*path followed by a space. The first two are
    // "0*1*2*3*" and "1*1*2*3*" before the path, and the twelve entries at three per line give
    // four lines.
    std::string consumers = encodeConsumerList(recs, 1);
    EXPECT_EQ(consumers.rfind("0*1*2*3*" + path + " 1*1*2*3*" + path + " ", 0), 0u);
    size_t lines = 0;
    EXPECT_LE(longestLine(consumers, &lines), 500u);
    EXPECT_EQ(lines, 4u);  // three entries of 134 characters to a line
    // The list only points into the vector, so it is emptied before listfree, which is given no
    // per-element free.
    while (listpop(recs)) {
    }
    listfree(recs, nullptr);

    link_t *lendTo = initLink();
    std::vector<basket> lending(3);
    const char *names[] = {"/T/a", "/T/idle", "/T/b"};
    int lent[] = {4, 0, 2};
    for (int i = 0; i < 3; i++) {
        lending[i] = basket{};
        lending[i].name = const_cast<char *>(names[i]);
        lending[i].lent = lent[i];
        lending[i].reserve = i;
        enqueueLink(lendTo, &lending[i]);
    }
    // Entries are lent*reserve*name. The basket with nothing lent ("/T/idle") is left out, and a
    // null link gives an empty text.
    EXPECT_EQ(std::string(encodeLendBaskets(lendTo, 1)), "4*0*/T/a 2*2*/T/b ");
    freeLink(lendTo);
    EXPECT_EQ(std::string(encodeLendBaskets(nullptr, 1)), "");
}

TEST(Encoders, AWrappedListSurvivesTheRecordEncoding) {
    StoreDir dir;
    hashtab_t *blocked = hashmake(11);
    // Sixty host names are enough to force at least one line break, which the assertion below
    // checks before the round trip.
    for (int i = 0; i < 60; i++)
        hashinstall(blocked, ("node" + std::to_string(i) + ".example.org").c_str(), blocked);
    std::string list = encodeBlocklistHosts_(blocked, 1);
    ASSERT_NE(list.find('\n'), std::string::npos);
    char *t = const_cast<char *>("x");
    AllocStatusRecord rec{t, t, t, t, t, t, 1, 1, 0, 1, t, list.data(), t, t, t, t, t};
    std::string path = dir.root() + "/alloc";
    lexer_t *out = lexer_open(path.c_str(), "w", 0);
    ASSERT_EQ(writeAllocRecord(out, &rec), 0);
    lexer_close(out);
    lexer_t *in = lexer_open(path.c_str(), "r", 0);
    AllocStatusRecord back{};
    ASSERT_EQ(readAllocRecord(in, &back), 0);
    // The wrapped list, newlines included, reads back byte for byte through the record's
    // quoted-string encoding.
    EXPECT_EQ(std::string(back.blockList), list);
    freeAllocRecord(&back);
    lexer_close(in);
    hashdestroy(blocked);
}

}  // namespace
