/*
 * Tests for the requirement compiler and evaluator, run against a fixture of four hosts, hostA to
 * hostD. A table of requirement strings is checked for validity, the postfix form of the select
 * part, whether it is dynamic, and its value on each host. Separate tests cover slot formulas
 * through compileSelect and exprValue, host ordering, rusage lists and their debug lines, and
 * requirements that outlive rebuilt symbol tables through freereswrk and linxinit. Others cover
 * the limits on client text. Each test builds a ResReqFixture first, and a test that writes
 * through zkd also builds a Daemon.
 */
#include "zorkd/hosts/resreq.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "tests/shared/log_capture.h"
#include "tests/support/resreq_fixture.h"
#include "zorkd/frame/zkd.h"

namespace {

// Joins the text of each term with single spaces, so the terms ncpus, 2 and > give "ncpus 2 >". A
// null query gives "", which is why the empty requirement's missing select part matches an
// expected postfix of "".
std::string postfix(const ResReqQ *q) {
    std::string s;
    for (const ResReqTerm &t : q ? q->terms : std::vector<ResReqTerm>{})
        s += (s.empty() ? "" : " ") + t.text;
    return s;
}

// Points the global zkd at a zero-initialised record for one test and clears it afterwards, so a
// later test never writes through a pointer to a destroyed record.
struct Daemon {
    ZorkdRecord rec{};
    Daemon() { zkd = &rec; }
    ~Daemon() { zkd = nullptr; }
};

// The rusage list is reached through req, so it is freed before freeResReq releases req. A null
// req skips that step.
struct Compiled {
    ResReq *req;
    explicit Compiled(const char *text) : req(compileResReq(text)) {}
    ~Compiled() {
        if (req) freeRusageQ(req->rusage);
        freeResReq(&req);
    }
};

// The value hostMatchesSelect gives on a host where evaluation fails. For example, 8/ncpus on
// hostC, whose ncpus is 0.
constexpr int ERR = INT_MIN;

// For a row with valid false, only the null result is checked, and postfix, dynamic and value are
// ignored.
struct Case {
    const char *text;
    bool valid;
    const char *postfix;  // of the select part
    bool dynamic;
    int value[4];  // hostMatchesSelect on hostA..hostD
};

// Rows that need a second look: ^ groups to the left, so 2^3=8 and then 8^2=64. A negative literal
// is refused, but 0 - 5 is accepted. (1/0) is refused here although compileSelect accepts it.
// maxmem*1000000 saturates to INT_MAX on hostA, where 8000*1e6 exceeds int. 'HOSTA.example.com'
// matches hostA despite its case. "g pu" loses its space. An extra ')' is tolerated, but a missing
// one is not. The empty requirement gives 1 on every host.
const Case cases[] = {
    {"select(X86_64)", true, "X86_64", false, {1, 0, 1, 1}},
    {"X86_64", true, "X86_64", false, {1, 0, 1, 1}},
    {"select X86_64", true, "X86_64", false, {1, 0, 1, 1}},
    {"select(type == X86_64)", false, "", false, {}},
    {"select(model)", false, "", false, {}},
    {"select X86_64 && maxmem > 100", false, "", false, {}},
    {"select(X86_64) && (maxmem > 100)", false, "", false, {}},
    {"select((ncpus > 2) && (maxmem > 100))",
     true,
     "ncpus 2 > maxmem 100 > &&",
     false,
     {1, 0, 0, 1}},
    {"select(X86_64))", true, "X86_64", false, {1, 0, 1, 1}},
    {"select((X86_64)", false, "", false, {}},
    {"(2 ^ 3 ^ 2)", true, "2 3 ^ 2 ^", false, {64, 64, 64, 64}},
    {"(2 + 3 * 4)", true, "2 3 4 * +", false, {14, 14, 14, 14}},
    {"(!gpu == 0)", true, "gpu ! 0 ==", false, {1, 0, 0, 0}},
    {"(ncpus > -5)", false, "", false, {}},
    {"(ncpus > (0 - 5))", true, "ncpus 0 5 - >", false, {1, 1, 1, 1}},
    {"(1/0)", false, "", false, {}},
    {"(8/ncpus)", true, "8 ncpus /", false, {2, 4, ERR, 1}},
    {"select(freeslot)", true, "freeslot", true, {5, 0, 0, 0}},
    {"select(freeslot@G1)", true, "freeslot@G1", true, {2, 0, 0, 0}},
    {"select((freeslot@G2 + 1))", true, "freeslot@G2 1 +", true, {4, 1, 1, 1}},
    {"select(freeslot@nogroup)", false, "", false, {}},
    {"select(freeslot@)", false, "", false, {}},
    {"select(hostA)", true, "hostA", false, {1, 0, 0, 0}},
    {"select('HOSTA.example.com' || hostC)",
     true,
     "HOSTA.example.com hostC ||",
     false,
     {1, 0, 1, 0}},
    {"select(gpu)", true, "gpu", false, {1, 0, 0, 0}},
    {"select(g pu)", true, "gpu", false, {1, 0, 0, 0}},
    {"select(dyn)", true, "dyn", true, {0, 0, 0, 0}},
    {"select(nprocs)", true, "nprocs", false, {1, 1, 1, 1}},
    {"select(r1m < 0.3)", true, "r1m 0.3 <", true, {0, 1, 0, 1}},
    {"select(mem)", true, "mem", true, {100, 0, 50, 0}},
    {"select(scratch > 6)", true, "scratch 6 >", false, {1, 0, 0, 0}},
    {"select(lic)", true, "lic", false, {0, 0, 0, 0}},
    {"select((maxmem * 1000000))",
     true,
     "maxmem 1000000 *",
     false,
     {INT_MAX, 500000000, 0, INT_MAX}},
    {"select(nan)", true, "nan", false, {ERR, ERR, ERR, ERR}},
    {"select(foo)", false, "", false, {}},
    {"select(ncpus[2])", false, "", false, {}},
    {"select(\xff\xfe)", false, "", false, {}},
    {"selectX86_64", false, "", false, {}},
    {"", true, "", false, {1, 1, 1, 1}},
    {"order(r1m) select(X86_64)", true, "X86_64", false, {1, 0, 1, 1}},
    {"select(X86_64) rusage(scratch=1)", true, "X86_64", false, {1, 0, 1, 1}},
    {"select(X86_64) rusage(scratch=0)", false, "", false, {}},
    {"order(r1m + ) ", false, "", false, {}},
};

// ASSERT_EQ ends the whole test at the first row whose validity is wrong. SCOPED_TRACE names that
// row in the failure output.
TEST(ResReq, CaseTable) {
    ResReqFixture f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Compiled r(c.text);
        ASSERT_EQ(c.valid, r.req != nullptr);
        if (!c.valid) continue;
        EXPECT_EQ(c.postfix, postfix(r.req->select));
        EXPECT_EQ(c.dynamic, isDynamicResReq(r.req) == 1);
        for (int h = 0; h < 4; h++)
            EXPECT_EQ(c.value[h], hostMatchesSelect(r.req, f.host[h])) << f.host[h]->hostName;
    }
}

// Swaps in an empty hash table and then puts the fixture's table back, so the fixture tears down
// with its own hosts. Even "" is refused while no host is known.
TEST(ResReq, EveryRequirementIsRefusedWithoutHosts) {
    ResReqFixture f;
    hashtab_t *table = hostTable.hcb;
    hostTable.hcb = hashmake(3);
    for (const char *text : {"", "select(X86_64)", "(1 + 1)"})
        EXPECT_EQ(nullptr, compileResReq(text)) << text;
    hashdestroy(hostTable.hcb);
    hostTable.hcb = table;
}

// exprValue collapses failures and values beyond int to -1. For example, maxmem*1000000 gives -1
// here on hostA and hostD, where hostMatchesSelect gave INT_MAX. Fractions are truncated, so
// hostA's r1m of 0.5 gives 0.
TEST(ResReq, ValuesBeyondIntAndNaN) {
    ResReqFixture f;
    struct Row {
        const char *text;
        int exprValue[4];
    } rows[] = {
        {"(ncpus * 2)", {8, 4, 0, 16}},
        {"(ncpus - 3)", {1, -1, -1, 5}},
        {"(maxmem * 1000000)", {-1, 500000000, 0, -1}},
        {"(8 / ncpus)", {2, 4, -1, 1}},
        {"(r1m)", {0, 0, -1, 0}},
        {"(inf - inf)", {-1, -1, -1, -1}},
    };
    for (const Row &row : rows) {
        ResReqQ *q = compileSelect(row.text);
        ASSERT_NE(nullptr, q) << row.text;
        for (int h = 0; h < 4; h++)
            EXPECT_EQ(row.exprValue[h], exprValue(q, f.host[h])) << row.text << h;
        EXPECT_EQ(-1, exprValue(q, nullptr));
        freeResReqQ(q);
    }
    EXPECT_EQ(-1, exprValue(nullptr, f.host[0]));

    // Load indices: truncated, saturated, 0 for NaN, a short vector, no load or no index.
    f.host[0]->load->li[2] = 1e20f;
    EXPECT_EQ(100, hostLoadIndex(f.host[0], "mem"));
    // In pindex's order (r15s, r1m, r15m, ...), li[2] is r15m, so the 1e20 written above saturates
    // to INT_MAX.
    EXPECT_EQ(INT_MAX, hostLoadIndex(f.host[0], "r15m"));
    EXPECT_EQ(0, hostLoadIndex(f.host[1], "mem"));
    EXPECT_EQ(0, hostLoadIndex(f.host[2], "r1m"));
    EXPECT_EQ(0, hostLoadIndex(f.host[3], "mem"));
    EXPECT_EQ(0, hostLoadIndex(f.host[0], "gpu"));
}

// compileSelect takes exactly one parenthesised expression. Blank text, a select() section, a
// trailing section, and an unbalanced expression all give null.
TEST(ResReq, SlotFormulas) {
    ResReqFixture f;
    for (const char *bad : {"", "   ", "select(ncpus)", "(ncpus) order(r1m)", "(1 +", "(ncpus * 2"})
        EXPECT_EQ(nullptr, compileSelect(bad)) << bad;
    // No host is tried: a formula that fails on some host still compiles.
    ResReqQ *q = compileSelect("(1/0)");
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(-1, exprValue(q, f.host[0]));
    freeResReqQ(q);
}

// Keeps the hosts whose match is positive, sorts them, and returns the first five characters of
// each name, so hostA.example.com prints as "hostA". EXPECT_NE does not stop the helper on a null
// requirement.
std::string sorted(const char *text, std::vector<HostRecord *> hosts) {
    Compiled r(text);
    EXPECT_NE(nullptr, r.req) << text;
    std::vector<HostRecord *> kept;
    for (HostRecord *h : hosts)
        if (hostMatchesSelect(r.req, h) > 0) kept.push_back(h);
    sortHostsByOrder(r.req, kept.data(), static_cast<int>(kept.size()));
    std::string names;
    for (HostRecord *h : kept) names += std::string(h->hostName).substr(0, 5) + " ";
    return names;
}

// Keys sort lowest first, and hosts whose key is NaN or fails come before all others.
TEST(ResReq, OrderSortsLowestFirstErrorsFirst) {
    ResReqFixture f;
    std::vector<HostRecord *> all(f.host, f.host + 4);
    // hostC is dropped because ncpus 0 fails >= 2. Then hostD has r1m 0 and hostA has r1m 0.5,
    // with hostB between them.
    EXPECT_EQ("hostD hostB hostA ", sorted("select(ncpus >= 2) order(r1m)", all));
    // hostC's r1m is NaN; hostD's r1m of 0 makes 1/r1m an error.
    EXPECT_EQ("hostC hostD hostB hostA ", sorted("order(r1m)", all));
    // hostD's 1/0 fails, so it leads. hostA's key is 1/0.5=2, which is below hostB's, so hostB's
    // r1m is under 0.5.
    EXPECT_EQ("hostD hostA hostB ", sorted("select(ncpus > 0) order(1/r1m)", all));
    // With no order section, the hosts keep the order they were given.
    EXPECT_EQ("hostA hostB hostC hostD ", sorted("select(X86_64 || PPC64)", all));
}

// Many NaN keys must still form one block at the front, followed by nondecreasing values. Index 0
// through 3 are the four named hosts and are left alone.
TEST(ResReq, OrderIsConsistentWithManyNaNKeys) {
    ResReqFixture big(300);
    std::vector<HostRecord *> many;
    for (size_t i = 0; i < big.size(); i++) {
        if (i > 3 && i % 7 == 0) big.at(i)->load->li[1] = NAN;
        many.push_back(big.at(i));
    }
    Compiled r("order(r1m)");
    ASSERT_NE(nullptr, r.req);
    sortHostsByOrder(r.req, many.data(), static_cast<int>(many.size()));
    size_t i = 0;
    // A host with no load vector is read as 0.
    auto r1m = [&](size_t k) { return many[k]->load ? many[k]->load->li[1] : 0.f; };
    while (i < many.size() && std::isnan(r1m(i))) i++;
    // Skips the NaN block. The loop below starts one past its end so that every later neighbouring
    // pair is compared.
    EXPECT_EQ(44u, i);  // hostC and 43 more
    for (i++; i < many.size(); i++) ASSERT_LE(r1m(i - 1), r1m(i)) << i;
}

// Counts must be from 1 to INT_MAX, and leading zeros are allowed. Names are separated by ':' and
// must be unique regardless of case. An unclosed '(' is accepted, and only the first rusage
// section is read. A load index such as r1m is allowed only while zkd->rusageDynamicMetrics is
// set, and then only in its exact case, so R1M is refused.
TEST(ResReq, RusageLists) {
    Daemon d;
    ResReqFixture f;
    struct Row {
        const char *text;
        bool dynamicMetrics;
        const char *items;  // "name=count ..." or null for invalid
    } rows[] = {
        {"rusage(scratch=1:lic=2)", false, "scratch=1 lic=2"},
        {"rusage(SCRATCH=2147483647)", false, "SCRATCH=2147483647"},
        {"rusage(scratch=007)", false, "scratch=7"},
        {"rusage(scratch=1", false, "scratch=1"},
        {"rusage(scratch=1) rusage(lic=1)", false, "scratch=1"},
        {"rusage(scratch=0)", false, nullptr},
        {"rusage(scratch=2147483648)", false, nullptr},
        {"rusage(scratch=99999999999999999999)", false, nullptr},
        {"rusage(scratch=1:SCRATCH=2)", false, nullptr},
        {"rusage(scratch=1,lic=2)", false, nullptr},
        {"rusage(scratch=x)", false, nullptr},
        {"rusage(scratch=-1)", false, nullptr},
        {"rusage(scratch 1)", false, nullptr},
        {"rusage(scratch=1:)", false, nullptr},
        {"rusage()", false, nullptr},
        {"rusage(bogus=1)", false, nullptr},
        {"rusage(r1m=1)", false, nullptr},
        {"rusage(r1m=1)", true, "r1m=1"},
        {"rusage(R1M=1)", true, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        // Written before compiling, because the flag is read during the parse. This is why the
        // test builds a Daemon.
        zkd->rusageDynamicMetrics = row.dynamicMetrics;
        Compiled r(row.text);
        ASSERT_EQ(row.items != nullptr, r.req != nullptr);
        if (!r.req) continue;
        std::string items;
        for (const RusageItem &it : r.req->rusage->items)
            items += (items.empty() ? "" : " ") + it.name + "=" + std::to_string(it.count);
        EXPECT_EQ(row.items, items);
    }
}

// makeRusageQ logs each name and value as it parses them, and logs the remaining text after each
// item. A count of 0, or a name outside sharedres_list, is refused only after its item has been
// parsed and logged. The expected lines copy the input's spacing exactly.
TEST(ResReq, RusageDebugLines) {
    ResReqFixture f;
    SyslogCapture log;
    zor_openlog_syslog("resreqtest", "LOG_DEBUG");
    RusageQ *q = makeRusageQ(" ( scratch = 2 : lic = 1 ) ");
    ASSERT_NE(nullptr, q);
    freeRusageQ(q);
    EXPECT_EQ(nullptr, makeRusageQ(" ( scratch = 0 ) "));
    EXPECT_EQ(nullptr, makeRusageQ(" ( gpu = 1 ) "));
    EXPECT_EQ((std::vector<std::string>{
                  "makeRusageQ(): parsing expression  ( scratch = 2 : lic = 1 ) .",
                  "makeRusageQ(): get name scratch, operand =, value 2 from the expression.",
                  "makeRusageQ(): the left string is  : lic = 1 ) .",
                  "makeRusageQ(): get name lic, operand =, value 1 from the expression.",
                  "makeRusageQ(): the left string is  ) .",
                  "makeRusageQ(): parsing expression  ( scratch = 0 ) .",
                  "makeRusageQ(): get name scratch, operand =, value 0 from the expression.",
                  "makeRusageQ(): the left string is  ) .",
                  "makeRusageQ(): specified value 0 in expression  ( scratch = 0 )  is not a "
                  "positive integer",
                  "makeRusageQ(): parsing expression  ( gpu = 1 ) .",
                  "makeRusageQ(): get name gpu, operand =, value 1 from the expression.",
                  "makeRusageQ(): the left string is  ) .",
                  "makeRusageQ(): specified name gpu is not in the sharedres_list",
              }),
              log.texts());
}

// With zkd->debug set, compiling logs a header for each section and then its postfix one term per
// line. pindex logs a host's load indices and then its static values. hostD's second line has no
// gpu entry.
TEST(ResReq, DebugLogsOfPostfixAndHost) {
    Daemon d;
    ResReqFixture f;
    zkd->debug = 1;
    SyslogCapture log;
    zor_openlog_syslog("resreqtest", "LOG_DEBUG");
    Compiled r("select(ncpus >= 2) order(r1m)");
    ASSERT_NE(nullptr, r.req);
    pindex(f.host[0]);
    pindex(f.host[3]);
    EXPECT_EQ((std::vector<std::string>{
                  "presreq: postfix: ",
                  " ncpus ",
                  " 2 ",
                  " >= ",
                  "presreq: postfix: ",
                  " r1m ",
                  "pindex: OK host hostA.example.com r15s 0.10 r1m 0.50 r15m 0.00 ut 0.00 pg "
                  "0.00 io 0.00 ls 0.00 it 0.00 tmp 0.00 swp 0.00 mem 100.00",
                  "pindex: hostA.example.com 1.00 cpuf 1.50 maxmem 8000.00 maxswp 100.00 maxtmp "
                  "200.00 ndisks 1.00 ncpus 4.00 nprocs 1.00 ncores 4.00 nthreads 8.00 gpu 1.00 ",
                  "pindex: OK host hostD r15s 0.00 r1m 0.00 r15m 0.00 ut 0.00 pg 0.00 io 0.00 ls "
                  "0.00 it 0.00 tmp 0.00 swp 0.00 mem 0.00",
                  "pindex: hostD 1.00 cpuf 1.50 maxmem 16000.00 maxswp 100.00 maxtmp 200.00 "
                  "ndisks 1.00 ncpus 8.00 nprocs 1.00 ncores 8.00 nthreads 16.00 ",
              }),
              log.texts());
}

// freereswrk releases the symbol tables and linxinit rebuilds them from the hosts' information.
// Each round checks that a requirement compiled before the rebuild still evaluates. hostA's r1m of
// 0.5 fails < 0.3, while hostD's r1m of 0 passes.
TEST(ResReq, RebuiltSymbolsKeepCompiledRequirements) {
    ResReqFixture f;
    Compiled r("select((r1m < 0.3) && X86_64) order(ncpus)");
    ASSERT_NE(nullptr, r.req);
    for (int round = 0; round < 2; round++) {
        freereswrk();
        ASSERT_EQ(0, linxinit(f.info(), hostTable.hcb));
        EXPECT_EQ(0, hostMatchesSelect(r.req, f.host[0]));
        EXPECT_EQ(1, hostMatchesSelect(r.req, f.host[3]));
    }
    // Without tables nothing is known, and nothing breaks.
    freereswrk();
    // With the tables released, a compiled requirement evaluates to 0 and any new compile fails.
    EXPECT_EQ(0, hostMatchesSelect(r.req, f.host[3]));
    EXPECT_EQ(nullptr, compileSelect("(X86_64)"));

    // A host without its information fails the build, and every table is released.
    ASSERT_EQ(0, linxinit(f.info(), hostTable.hcb));
    hostInfo *saved = f.host[1]->info;
    f.host[1]->info = nullptr;
    // linxinit returns -1 when any host's info is null. Even after a successful earlier build,
    // this leaves no table, so the names below no longer compile.
    EXPECT_EQ(-1, linxinit(f.info(), hostTable.hcb));
    f.host[1]->info = saved;
    EXPECT_EQ(0, hostMatchesSelect(r.req, f.host[3]));
    for (const char *gone : {"(X86_64)", "(r1m)", "(gpu)", "(hostB)"})
        EXPECT_EQ(nullptr, compileSelect(gone)) << gone;
    // A null information list is refused the same way.
    EXPECT_EQ(-1, linxinit(nullptr, hostTable.hcb));
    ASSERT_EQ(0, linxinit(f.info(), hostTable.hcb));

    // Load indices are the first N resources, N from the hosts' information;
    // beyond them a name is a plain resource.
    f.host[0]->load->li[3] = 0.75f;
    ResReqQ *ut = compileSelect("(ut * 10)");
    ASSERT_NE(nullptr, ut);
    // li[3] is ut, and 0.75*10=7.5 truncates to 7.
    EXPECT_EQ(7, exprValue(ut, f.host[0]));
    f.host[0]->info->numIndx = 3;
    f.host[1]->info->numIndx = 3;
    f.host[2]->info->numIndx = 3;
    f.host[3]->info->numIndx = 3;
    ASSERT_EQ(0, linxinit(f.info(), hostTable.hcb));
    // With numIndx 3, ut is past the load indices. After the rebuild the same compiled term reads
    // it as a plain resource, which hostA lacks, so the result is 0.
    EXPECT_EQ(0, exprValue(ut, f.host[0]));
    freeResReqQ(ut);
    ResReqQ *q = compileSelect("(r15m)");
    ASSERT_NE(nullptr, q);
    // r15m is the third index and stays inside numIndx 3. The test checks its term's flags after
    // the rebuild.
    EXPECT_EQ(2, q->terms[0].flags);
    freeResReqQ(q);
}

TEST(ResReq, BoundsOnClientText) {
    ResReqFixture f;
    // A section over its limit is refused; one at the limit is not.
    std::string limit = "select(" + std::string(RESREQ_SECTION_MAX - 6, 'a') + ")";
    EXPECT_EQ(nullptr, compileResReq(limit.c_str()));  // no such operand, but scanned whole
    // A megabyte of '(' and a megabyte of digits are both refused.
    EXPECT_EQ(nullptr, compileSelect(std::string(1 << 20, '(').c_str()));
    EXPECT_EQ(nullptr, compileResReq(std::string(1 << 20, '1').c_str()));
    // "(" and ")" take three characters each when normalised, a number two more.
    std::string fits = "(" + std::string(RESREQ_SECTION_MAX - 8, '1') + ")";
    // Normalised, this text is 3 characters for "(", then RESREQ_SECTION_MAX-8+2 for the number,
    // then 3 for ")". That totals exactly RESREQ_SECTION_MAX, so it is accepted.
    ResReqQ *q = compileSelect(fits.c_str());
    ASSERT_NE(nullptr, q);
    freeResReqQ(q);
    std::string over = "(" + std::string(RESREQ_SECTION_MAX - 7, '1') + ")";
    // One more digit makes RESREQ_SECTION_MAX+1 characters, one past the limit.
    EXPECT_EQ(nullptr, compileSelect(over.c_str()));

    // Deep nesting uses no recursion.
    std::string deep;
    for (int i = 0; i < 100000; i++) deep += "( ";
    // 100000 unclosed parentheses are refused without overflowing the stack.
    EXPECT_EQ(nullptr, compileExpr(deep.c_str()));
    deep += "1";
    for (int i = 0; i < 100000; i++) deep += " )";
    q = compileExpr(deep.c_str());
    ASSERT_NE(nullptr, q);
    double v = 0;
    // evalQ returns 0 on success and writes the value through v, here the innermost 1.
    EXPECT_EQ(0, evalQ(q, f.host[0], &v));
    EXPECT_EQ(1, v);
    freeResReqQ(q);
}

}  // namespace
