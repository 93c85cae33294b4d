/*
 * Checks the wire forms of the rxm records (status updates, sync lists and replies, container
 * info, startup and scavenge requests) against byte strings spelled out independently of the
 * coders. The helpers word and str build those strings as hex text, and sampleExec and execHex
 * give one execution record together with its expected encoding. expectRoundTrip then checks three
 * things for a record: it encodes within its xdrlen estimate, it decodes back to identical bytes,
 * and every truncated body is refused. Further tests feed hostile counts and lengths to the
 * decoders and show that an execution section longer than expected is skipped.
 */
#include "shared/libxdr/zor_records_rxm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/libxdr/zor_release.h"
#include "tests/support/records_decode_rxm.h"
#include "tests/support/xdr_support.h"

namespace {

// Independent spellings of the wire forms, for golden bytes.
std::string word(uint32_t v) {
    // Sixteen bytes hold the eight hex digits, the trailing space and the terminating NUL.
    char buf[16];
    // Spells one big-endian 32-bit word as eight lowercase hex digits plus a separating space; for
    // example, 20 gives "00000014 ".
    snprintf(buf, sizeof buf, "%08x ", v);
    return buf;
}
// Spells a string as its length word followed by its bytes, zero-padded to a multiple of four.
std::string str(const std::string &s) {
    std::string out = word(static_cast<uint32_t>(s.size()));
    // The bound rounds the length up to a multiple of four; for "abcde", (5+3)/4*4 is 8, so three
    // zero pad bytes follow the five characters.
    for (size_t i = 0; i < (s.size() + 3) / 4 * 4; i++) {
        char buf[4];
        // Positions past the end of the string become the 00 pad bytes; four bytes of buffer fit
        // two hex digits and the NUL.
        snprintf(buf, sizeof buf, "%02x", i < s.size() ? static_cast<unsigned char>(s[i]) : 0);
        out += buf;
    }
    return out + " ";
}
// A rusage section of unmeasured values (-1.0) and an empty container usage.
std::string emptyUsages() {
    // The section length counts its own word: 4 + 19 doubles of 8 bytes each is 164.
    std::string out = word(4 + 19 * 8);
    // Each -1.0 is a big-endian IEEE double, so its high word comes first.
    for (int i = 0; i < 19; i++) out += "bff00000 00000000 ";
    // The container usage is a nested section of 32 bytes: its own length word, four id words and
    // three zero words.
    out += word(32);
    // All four ids are unset and appear as -1.
    for (int i = 0; i < 4; i++) out += word(0xffffffff);
    return out + word(0) + word(0) + word(0);
}

// Builds an execution record whose strings come from strdup, so rxm_clear_execinfo can release it.
rxm_execinfo_t sampleExec() {
    rxm_execinfo_t e;
    rxm_init_execinfo(&e);
    e.execUid = 1000;
    e.execGid = 100;
    e.rxmpid = 41;
    e.rxmpgid = 41;
    e.pid = 42;
    e.pgid = 42;
    e.exitStatus = 0x100;
    e.exitReason = 0;
    e.execUser = strdup("ann");
    e.execHome = strdup("/home/ann");
    e.execCwd = strdup("/tmp");
    return e;
}

// Lists the words in the order execution data is encoded: uid, gid, the two rxm ids, pid, pgid,
// exit status, exit reason, then user, home and cwd, then the usage sections.
std::string execHex() {
    return word(1000) + word(100) + word(41) + word(41) + word(42) + word(42) + word(0x100) +
           word(0) + str("ann") + str("/home/ann") + str("/tmp") + emptyUsages();
}

template <class T>
void expectRoundTrip(zor_coder_t<T> coder, T *value, int estimate, void (*clear)(T *)) {
    // The estimate is passed as the body limit; encodeMessage returns an empty buffer when the
    // body does not fit within it.
    Bytes msg = encodeMessage(coder, value, 0, estimate);
    ASSERT_FALSE(msg.empty()) << "does not encode within its estimate " << estimate;
    // The full framed message must also be accepted by decodeRxmRecordMessage, which signals
    // success with a result of 1 or more.
    EXPECT_EQ(decodeRxmRecordMessage(msg.data(), msg.size()) >= 1, true);
    // Removes the 28-byte header so the body alone can be decoded and compared.
    Bytes body(msg.begin() + ZOR_MSGHDR_SIZE, msg.end());
    T back{};
    ASSERT_TRUE(decodeBody(coder, body, &back));
    // Re-encoding the decoded record must reproduce the original body byte for byte, which means
    // no field was lost or reordered.
    EXPECT_EQ(toHex(encodeBody(coder, &back)), toHex(body));
    clear(&back);
    // Every shorter body is refused and leaves nothing allocated.
    for (size_t n = 0; n < body.size(); n++) {
        T cut{};
        EXPECT_FALSE(decodeBody(coder, Bytes(body.begin(), body.begin() + n), &cut)) << n;
    }
}

TEST(RxmRecords, GoldenBytes) {
    // Literals are cast to char* only for encoding; none of these records is released.
    host_scgv_status_req_t scvg{const_cast<char *>("h1"), 20};
    EXPECT_EQ(toHex(encodeBody(xdr_host_scgv_status_req_t, &scvg)),
              toHex(hexBytes(str("h1") + word(20))));

    char *ids[] = {const_cast<char *>("7"), const_cast<char *>("12")};
    rxm_syncreply_t reply{2, ids};
    EXPECT_EQ(toHex(encodeBody(xdr_rxm_sync_reply, &reply)),
              toHex(hexBytes(word(2) + str("7") + str("12"))));

    // A poll carries no containers but still ends with the configuration section.
    rxm_syncinfo_t poll{RXM_SYNC_POLL, 0, nullptr, 1};
    // A poll carries its kind word, a container count of 0, and then the configuration section: a
    // length of 8 (its own word plus one int) followed by the value 1.
    EXPECT_EQ(toHex(encodeBody(xdr_rxm_sync_info, &poll)),
              toHex(hexBytes(word(1) + word(0) + word(8) + word(1))));

    rxm_statusreq_t upd{};
    upd.rxmHost = const_cast<char *>("hostA");
    upd.containerId = const_cast<char *>("17");
    upd.state = 2;
    upd.exec = sampleExec();
    std::string exec = execHex();
    // The execution data is wrapped in a section whose length is 4 for its own word plus the bytes
    // of execHex.
    EXPECT_EQ(toHex(encodeBody(xdr_container_status_req, &upd)),
              toHex(hexBytes(str("hostA") + str("17") + word(2) +
                             word(static_cast<uint32_t>(4 + hexBytes(exec).size())) + exec)));
    // Only the exec strings came from strdup; the host and id are literals, so only the exec part
    // is cleared.
    rxm_clear_execinfo(&upd.exec);

    rxm_startup_req_t up{const_cast<char *>("hostA")};
    EXPECT_EQ(toHex(encodeBody(xdr_rxmstartup_req, &up)), toHex(hexBytes(str("hostA"))));
}

TEST(RxmRecords, ContainerInfoGoldenWithAndWithoutPassword) {
    rxm_containerinfo_t c{};
    c.id = const_cast<char *>("5");
    c.state = 2;
    c.name = const_cast<char *>("job");
    c.allocId = const_cast<char *>("");
    // startTime is 2^32 + 2, so the low word 2 and then the high word 1 are expected on the wire.
    c.startTime = 0x100000002ULL;
    c.host = const_cast<char *>("h");
    // A zeroed spec on the stack, because the encoder follows c.spec.
    zor_container_spec_t spec{};
    c.spec = &spec;
    rxm_init_execinfo(&c.exec);
    c.nextseq = 9;
    Bytes noPass = encodeBody(xdr_container_info, &c);
    ASSERT_FALSE(noPass.empty());
    // Time goes low word first; no password means length 0 and no bytes.
    std::string head =
        str("5") + word(2) + str("job") + str("") + word(2) + word(1) + str("h") + word(0);
    EXPECT_EQ(
        toHex(Bytes(noPass.begin(), noPass.begin() + static_cast<long>(hexBytes(head).size()))),
        toHex(hexBytes(head)));
    // nextseq is the last word of the record.
    EXPECT_EQ(toHex(Bytes(noPass.end() - 4, noPass.end())), toHex(hexBytes(word(9))));

    char pw[RXM_PASSWD_LEN];
    memset(pw, 'k', sizeof pw);
    c.passwdLen = RXM_PASSWD_LEN;
    c.passwd = pw;
    Bytes withPass = encodeBody(xdr_container_info, &c);
    // The password length word is present in both encodings, so the only growth expected is the
    // RXM_PASSWD_LEN password bytes themselves.
    EXPECT_EQ(withPass.size(), noPass.size() + RXM_PASSWD_LEN);
}

TEST(RxmRecords, RoundTripsWithinEstimates) {
    rxm_statusreq_t upd{};
    // Everything in upd is heap-allocated here, because expectRoundTrip's clear function and
    // rxm_clear_statusreq free it.
    upd.rxmHost = strdup("hostA");
    upd.containerId = strdup("17");
    upd.state = 4;
    upd.exec = sampleExec();
    zor_container_proc_t procs[2] = {{{1, 2, 3, 4}}, {{5, 6, 7, 8}}};
    zor_container_rusage_t usage{1, 2, 3, 4, 2, procs, 0, nullptr, 9};
    // Gives the exec its own heap copy of the two process entries, so clearing upd frees copies
    // and not the stack array.
    ASSERT_EQ(zor_copy_container_rusage(&upd.exec.cusage, &usage), 0);
    expectRoundTrip(xdr_container_status_req, &upd, xdrlen_container_status_req(&upd),
                    rxm_clear_statusreq);

    // A full list of two containers, one with a password and a spec.
    rxm_syncinfo_t sync{RXM_SYNC_FULL, 2, nullptr, 0};
    // calloc zeroes the entries, so fields this loop leaves unset (passwd, passwdLen, startTime)
    // start as null or 0.
    sync.containers = static_cast<rxm_containerinfo_t *>(calloc(2, sizeof(rxm_containerinfo_t)));
    for (int i = 0; i < 2; i++) {
        rxm_containerinfo_t &c = sync.containers[i];
        c.id = strdup(i ? "2" : "1");
        c.state = 1 + i;
        c.name = strdup("n");
        c.allocId = strdup("3");
        c.host = strdup("hostA");
        c.nextseq = 9999999;
        c.spec = zor_create_containerSpec();
        rxm_init_execinfo(&c.exec);
        // Each container receives an independent copy of upd's execution data, so the sync list
        // and upd can be cleared separately.
        ASSERT_EQ(rxm_copy_execinfo(&c.exec, &upd.exec), 0);
    }
    sync.containers[1].passwdLen = RXM_PASSWD_LEN;
    // The password bytes are all zero; only their count matters for the round trip.
    sync.containers[1].passwd = static_cast<char *>(calloc(1, RXM_PASSWD_LEN));
    sync.containers[1].spec->command = strdup("sleep 1");
    expectRoundTrip(xdr_rxm_sync_info, &sync, xdrlen_rxm_sync_info(&sync), rxm_clear_syncinfo);
    rxm_clear_syncinfo(&sync);
    rxm_clear_statusreq(&upd);

    // The id array lives on the stack, so rxm_clear_syncreply is run only on the decoded copy, and
    // these two strings are freed one by one.
    char *ids[] = {strdup("1"), strdup("22")};
    rxm_syncreply_t reply{2, ids};
    expectRoundTrip(xdr_rxm_sync_reply, &reply, xdrlen_rxm_sync_reply(&reply), rxm_clear_syncreply);
    free(ids[0]);
    free(ids[1]);
}

TEST(RxmRecords, RefusesCountsAndLengthsBeforeAllocating) {
    struct Case {
        const char *what;
        std::string hex;
        bool (*decode)(const Bytes &);
    };
    // Each decoder wrapper clears its record even when decoding fails, so anything a partial
    // decode allocated is released and the leak checker can see leftovers.
    auto syncInfo = [](const Bytes &b) {
        rxm_syncinfo_t s{};
        bool ok = decodeBody(xdr_rxm_sync_info, b, &s);
        rxm_clear_syncinfo(&s);
        return ok;
    };
    auto syncReply = [](const Bytes &b) {
        rxm_syncreply_t r{};
        bool ok = decodeBody(xdr_rxm_sync_reply, b, &r);
        rxm_clear_syncreply(&r);
        return ok;
    };
    auto info = [](const Bytes &b) {
        rxm_containerinfo_t c{};
        bool ok = decodeBody(xdr_container_info, b, &c);
        xdr_freeRecord(xdr_container_info, &c, nullptr);
        return ok;
    };
    // Container info up to the password: id "5", state 2, empty name and allocation id, a zero
    // start time split into two words, and host "h".
    std::string infoHead = str("5") + word(2) + str("") + str("") + word(0) + word(0) + str("h");
    const Case cases[] = {
        {"huge container count", word(0) + word(0x7fffffff) + word(8) + word(0), syncInfo},
        {"negative container count", word(0) + word(0xffffffff) + word(8) + word(0), syncInfo},
        {"huge id count", word(1000000) + str("1"), syncReply},
        {"negative id count", word(0xfffffffe), syncReply},
        {"password of 10 bytes", infoHead + word(10) + "0000000000000000 00000000", info},
        {"negative password length", infoHead + word(0xffffffff), info},
        {"password past the end", infoHead + word(64) + "00000000", info},
    };
    for (const Case &c : cases) EXPECT_FALSE(c.decode(hexBytes(c.hex))) << c.what;
}

TEST(RxmRecords, LongerExecutionDataSectionIsSkipped) {
    // A newer rxm appends a field to the execution data; the update still decodes.
    std::string exec = execHex() + word(0xabcd);
    Bytes body = hexBytes(str("h") + str("9") + word(3) +
                          word(static_cast<uint32_t>(4 + hexBytes(exec).size())) + exec + word(77));
    rxm_statusreq_t upd{};
    unsigned consumed = 0;
    ASSERT_TRUE(decodeBody(xdr_container_status_req, body, &upd, 5, &consumed));
    // Decoding stops after the section it skipped ahead through, so everything except the final
    // 4-byte word is consumed.
    EXPECT_EQ(consumed, body.size() - 4);
    EXPECT_STREQ(upd.exec.execHome, "/home/ann");
    EXPECT_EQ(upd.exec.pid, 42);
    EXPECT_EQ(upd.state, 3);
    rxm_clear_statusreq(&upd);
}

TEST(RxmRecords, ExecInfoInitAndCopy) {
    rxm_execinfo_t e;
    rxm_init_execinfo(&e);
    // Initialisation leaves the ids as -1 and the group as 0, with no strings.
    EXPECT_EQ(e.execUid, -1);
    EXPECT_EQ(e.pid, -1);
    EXPECT_EQ(e.pgid, -1);
    EXPECT_EQ(e.execGid, 0);
    EXPECT_EQ(e.execUser, nullptr);
    rxm_execinfo_t src = sampleExec();
    ASSERT_EQ(rxm_copy_execinfo(&e, &src), 0);
    EXPECT_STREQ(e.execCwd, "/tmp");
    // The copy duplicates each string instead of sharing the source's pointers, so the two records
    // can be cleared independently.
    EXPECT_NE(e.execCwd, src.execCwd);
    rxm_clear_execinfo(&src);
    rxm_clear_execinfo(&e);
}

}  // namespace
