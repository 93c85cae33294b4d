// The allocation data stream against the stand-in library: loading and its
// refusals, the records of each event type as the library sees them, the
// size limit, and the error numbers that close the stream for good.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "shared/rt/clock.h"
#include "shared/rt/list.h"
#include "tests/shared/log_capture.h"
#include "tests/support/scratch_dir.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/store/datastream.h"

namespace {

// The one configuration record for every test. SetUp points the global zkd at it and zero-resets
// it, so dataEnable, dataFile, libDir, dataMaxSize and logMask start fresh in each test.
ZorkdRecord record;

// Returns the lines of a file without their newlines. A file that does not exist gives an empty
// vector, which the tests read as "nothing was streamed".
std::vector<std::string> lines(const std::string &path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// An allocation with two hosts and nothing blocked.
struct TestAlloc {
    Allocation a{};
    ClientControlBlock client{};
    HostAcct acct[2]{};
    // These fixed eight-byte buffers own the texts that the Allocation and ClientControlBlock
    // point into. The snprintf in the constructor cuts an id longer than seven characters.
    char id[8] = "a1";
    char name[8] = "job";
    char clientName[8] = "cli";
    char consumer[8] = "/T/x";
    char resreq[8] = "r";
    char host0[8] = "h0";
    char host1[8] = "h1";
    explicit TestAlloc(const char *allocId = "a1") {
        snprintf(id, sizeof id, "%s", allocId);
        a.id = id;
        a.name = name;
        client.name = clientName;
        a.client = &client;
        a.consumer = consumer;
        a.resreq = resreq;
        a.min = 1;
        a.max = 4;
        a.flags = 2;
        a.tile = 1;
        // The host list holds pointers to the two acct entries, which this object owns, pushed h0
        // first and then h1. That is the order the expected record text lists them in.
        a.hosts = listmake("hosts");
        acct[0].name = host0;
        acct[0].slots.numFree = 2;
        acct[1].name = host1;
        acct[1].slots.numFree = 1;
        acct[1].slots.numRecalled = 1;
        listpush(a.hosts, &acct[0]);
        listpush(a.hosts, &acct[1]);
    }
    ~TestAlloc() {
        // The per-element free does nothing because the elements are members of this object, not
        // heap blocks.
        listfree(a.hosts, [](void *) {});
    }
};

// Raw pointers into TestAlloc objects, so those objects must outlive any pass that looks them up.
// SetUp clears it so no test sees another test's allocations.
std::vector<Allocation *> known;  // what findAlloc finds

class DataStream : public ::testing::Test {
  protected:
    // Points the data file into a scratch directory and the library directory at the built lib
    // directory. TAV_STREAM_CONTROL names a file whose directives, as these tests use them, make
    // the library fail its open or a write with a chosen number and text.
    void SetUp() override {
        zkd = &record;
        record = ZorkdRecord{};
        record.dataEnable = 1;
        record.workDir = const_cast<char *>(dir.path().c_str());
        file = dir.file("stream");
        record.dataFile = file.data();
        libDir = std::string(ZOR_BINARY_DIR) + "/lib";
        record.libDir = libDir.data();
        setenv("TAV_STREAM_CONTROL", dir.file("control").c_str(), 1);
        zor_openlog_syslog("streamtest", "LOG_DEBUG");
        known.clear();
        // Linear search by id with strcmp. It returns null for an id that is not in known, and
        // that is how the pass test treats "c3" as already freed.
        streamHooks.findAlloc = [](const char *id) -> Allocation * {
            for (Allocation *a : known)
                if (strcmp(a->id, id) == 0) return a;
            return nullptr;
        };
    }
    void TearDown() override {
        // The stream is closed before the control variable and the log go away. The hook is then
        // reset, so the lambda never outlives this fixture.
        closeStream();
        unsetenv("TAV_STREAM_CONTROL");
        zor_closelog();
        streamHooks = {};
    }
    // Rewrites the whole control file. An empty text clears any failure directive, so later opens
    // and writes succeed.
    void control(const std::string &text) { dir.write("control", text); }

    ScratchDir dir;
    std::string file, libDir;
    SyslogCapture log;
};

// With streaming switched off, streamInit still returns 0 but loads nothing. Writes return 0 and
// never create the data file.
TEST_F(DataStream, SwitchedOffLoadsNothingAndWritesNothing) {
    record.dataEnable = 0;
    EXPECT_EQ(streamInit(), 0);
    TestAlloc t;
    EXPECT_EQ(writeDataStream(DS_ALLOC_CREATED, &t.a), 0);
    EXPECT_FALSE(log.logged("streaming of tav data is enabled"));
    EXPECT_TRUE(lines(file).empty());
}

// Three refusals, each returning -1 with its own log line: a library without tav_streamversion, a
// directory with no libtavstream.so, and a library whose open fails through the control directive.
TEST_F(DataStream, LibrariesThatCannotServeAreRefused) {
    std::string noVersion = libDir + "/nostreamversion";
    record.libDir = noVersion.data();
    EXPECT_EQ(streamInit(), -1);
    EXPECT_TRUE(log.logged("streamInit: symbol tav_streamversion not found in " + noVersion +
                           "/libtavstream.so, stream disabled"));
    std::string missing = dir.path();
    record.libDir = missing.data();
    EXPECT_EQ(streamInit(), -1);
    EXPECT_TRUE(log.logged("streamInit: dlopen(" + missing + "/libtavstream.so) failed"));

    record.libDir = libDir.data();
    control("open 7 disk gone\n");
    EXPECT_EQ(streamInit(), -1);
    EXPECT_TRUE(log.logged("streamInit: failed in tav_openstream() (disk gone)"));
    TestAlloc t;
    // A write after a failed init still returns 0, because there is no open stream to fail on.
    EXPECT_EQ(writeDataStream(DS_ALLOC_CREATED, &t.a), 0);  // never opened
}

TEST_F(DataStream, RecordsOfEachTypeInOrderWithTheirFields) {
    char mask[] = "LOG_DEBUG";
    // LOG_DEBUG in the mask is what lets the library's own streamTrace line reach the log.
    record.logMask = mask;
    ASSERT_EQ(streamInit(), 0);
    EXPECT_TRUE(log.logged("streaming of tav data is enabled"));
    EXPECT_TRUE(log.logged("streamTrace: fname " + file));  // the library's trace
    TestAlloc t;
    time_t now = zor_time();
    EXPECT_EQ(writeDataStream(DS_ALLOC_CREATED, &t.a), 0);
    EXPECT_EQ(writeDataStream(DS_ALLOC_STATE, &t.a), 0);
    EXPECT_EQ(writeDataStream(DS_ALLOC_FREED, &t.a), 0);
    // Only types 1 to 3 are written. Any other type returns -1, and no line for it reaches the
    // file.
    EXPECT_EQ(writeDataStream(4, &t.a), -1);
    EXPECT_TRUE(log.logged("writeDataStream: bad data stream event type 4"));
    std::vector<std::string> got = lines(file);
    ASSERT_EQ(got.size(), 3u);
    std::string t0 = " time=" + std::to_string(now);
    std::string full =
        " version=1.2 id=a1 name=job client=cli consumer=/T/x group= resreq=r "
        "min=1 max=4 flags=2 tile=1 hosts=2 0 0 h0  LOST_AND_FOUND 1 1 0 h1  "
        "LOST_AND_FOUND  blocked=(null) consumers=(null)";
    EXPECT_EQ(got[0], "type=1" + t0 + full);
    EXPECT_EQ(got[1], "type=2" + t0 + full);
    // A freed allocation's record keeps only the time, version and id. Every other field reads as
    // (null) or 0 even though the allocation still has them.
    EXPECT_EQ(got[2], "type=3" + t0 +
                          " version=1.2 id=a1 name=(null) client=(null) consumer=(null) "
                          "group=(null) resreq=(null) min=0 max=0 flags=0 tile=0 "
                          "hosts=(null) blocked=(null) consumers=(null)");
}

TEST_F(DataStream, SizeLimitInBytes) {
    struct Case {
        int mb;
        std::string logged;
    };
    // The limit is megabytes times 1048576. Zero and negative values fall back to 10 MB, giving
    // 10485760, and 5 gives 5242880. 2047 gives 2146435072, while 2048 would be 2147483648, one
    // past INT_MAX, so it is clamped to 2147483647 and logged as too large.
    const Case cases[] = {
        {0, " 10485760"},      {-3, " 10485760"},     {5, " 5242880"},
        {2047, " 2146435072"}, {2048, " 2147483647"},
    };
    for (const Case &c : cases) {
        record.dataMaxSize = c.mb;
        ASSERT_EQ(streamInit(), 0) << c.mb;
        EXPECT_TRUE(log.logged("streamInit: " + file + c.logged)) << c.mb;
        closeStream();
    }
    EXPECT_TRUE(log.logged("TAV_DATA_MAXSIZE 2048 MB is too large"));
}

TEST_F(DataStream, TheLibraryKeepsOneRotatedFileUnderTheLimit) {
    // 400 records of over 4000 bytes each come to about 1.6 MB against a 1 MB limit, so the file
    // rotates once. The rotated ".1" file ends within one record of the limit, and the current
    // file stays under it.
    record.dataMaxSize = 1;
    ASSERT_EQ(streamInit(), 0);
    TestAlloc t;
    std::string big(4000, 'r');
    t.a.resreq = big.data();
    for (int i = 0; i < 400; i++) ASSERT_EQ(writeDataStream(DS_ALLOC_STATE, &t.a), 0);
    std::ifstream cur(file, std::ios::ate), old(file + ".1", std::ios::ate);
    ASSERT_TRUE(old.good());
    EXPECT_LE(static_cast<long long>(cur.tellg()), 1048576);
    EXPECT_LE(static_cast<long long>(old.tellg()), 1048576);
    EXPECT_GT(static_cast<long long>(old.tellg()), 1048576 - 5000);
}

TEST_F(DataStream, OnlyFatalErrorNumbersCloseTheStream) {
    struct Case {
        int errnum;
        bool closes;
    };
    // Per the expected outcomes, 11 and 15 leave the stream open and 3, 12, 13 and 14 close it.
    const Case cases[] = {{11, false}, {15, false}, {3, true}, {12, true}, {13, true}, {14, true}};
    for (const Case &c : cases) {
        control("");
        ASSERT_EQ(streamInit(), 0);
        TestAlloc t;
        control("write " + std::to_string(c.errnum) + " full\n");
        // The failing write returns a negative value and logs the library's text with the stream
        // file name, whether or not that number closes the stream.
        EXPECT_LT(writeDataStream(DS_ALLOC_CREATED, &t.a), 0) << c.errnum;
        EXPECT_TRUE(log.logged("writeDataStream: full. Stream file is " + file + "."));
        control("");
        // A closed stream takes nothing more; an open one writes the next.
        EXPECT_EQ(writeDataStream(DS_ALLOC_STATE, &t.a), 0) << c.errnum;
        EXPECT_EQ(lines(file).size(), c.closes ? 0u : 1u) << c.errnum;
        // Removing the file and closing the stream let the next case start from an empty file and
        // a fresh init.
        std::remove(file.c_str());
        closeStream();
    }
}

TEST_F(DataStream, PassWritesEachGrantedAllocationOnceAndStopsWhenTheStreamCloses) {
    ASSERT_EQ(streamInit(), 0);
    TestAlloc a("a1"), b("b2"), gone("c3");
    known = {&a.a, &b.a};
    // Adding the same id twice gives one entry. An id that findAlloc cannot find is dropped at
    // pass time, so two ids give two type-2 lines.
    addAllocToStream("a1");
    addAllocToStream("a1");
    addAllocToStream("b2");
    addAllocToStream("c3");  // freed before the pass
    allocation_datastream();
    std::vector<std::string> got = lines(file);
    ASSERT_EQ(got.size(), 2u);
    for (const std::string &l : got) EXPECT_EQ(l.rfind("type=2", 0), 0u) << l;
    // The pass empties the table, so a second pass with nothing added writes nothing.
    allocation_datastream();
    EXPECT_EQ(lines(file).size(), 2u);

    // A fatal error part-way releases the table under the walk.
    for (const char *id : {"a1", "b2"}) addAllocToStream(id);
    // Error 13 closes the stream during the pass. The table is released while it is being walked,
    // and anything added afterwards is never written.
    control("write 13 gone\n");
    allocation_datastream();
    EXPECT_TRUE(log.logged("stream is disabled for above reason"));
    control("");
    addAllocToStream("a1");
    allocation_datastream();
    EXPECT_EQ(lines(file).size(), 2u);
}

}  // namespace
