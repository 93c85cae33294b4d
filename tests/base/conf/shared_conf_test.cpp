// The shared file reader over fixture files: the built-in resources, each section's checks and
// messages, the table limits, and the predefined external resources.
#include "base/conf/shared_conf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "tests/base/conf/conf_test_support.h"
#include "tests/support/text.h"

namespace {

// Same lookup as in the predefined-resource tests: null for a name with no row, otherwise its
// entry in the shared table.
const resItem *row(const char *name) {
    int i = resourceIndex(name);
    return i < 0 ? nullptr : &sConf->info->resTable[i];
}

// An empty file still yields the built-ins and 11 indices, with no clusters. It logs one "missing
// or invalid" line for each of the four sections, yet leaves qmerrno at 0, so missing sections do
// not fail the read.
TEST(SharedConf, EmptyFileGivesBuiltInsAndMissingSections) {
    LogCapture log;
    sharedConf *conf = qm_readshared(fixture("empty.shared").c_str());
    ASSERT_NE(nullptr, conf);
    EXPECT_EQ(0, qmerrno);
    // 23 built-ins, then nprocs, ncores and nthreads, which are on without configuration.
    ASSERT_EQ(QM_NUM_BUILTIN_RES + 3, conf->info->nRes);
    // Row 22 is the last built-in. nprocs follows directly at row 23 and has only the global flag.
    EXPECT_STREQ("hname", conf->info->resTable[22].name);
    EXPECT_STREQ("nprocs", conf->info->resTable[23].name);
    EXPECT_EQ(RESF_GLOBAL, conf->info->resTable[23].flags);
    EXPECT_EQ(11, conf->info->numIndx);
    EXPECT_EQ(0, conf->numCls);
    const std::string path = fixture("empty.shared");
    for (const char *section : {"HostModel", "Resource", "HostType", "Cluster"})
        EXPECT_TRUE(log.has(path + ": " + section + " section missing or invalid")) << section;
}

// A null path and an unopenable file both return null with QME_NO_FILE, each with its own log
// message.
TEST(SharedConf, NullPathAndMissingFile) {
    LogCapture log;
    EXPECT_EQ(nullptr, qm_readshared(nullptr));
    EXPECT_EQ(QME_NO_FILE, qmerrno);
    EXPECT_EQ(nullptr, qm_readshared("/nonexistent/qmt.shared"));
    EXPECT_EQ(QME_NO_FILE, qmerrno);
    EXPECT_TRUE(log.has("qm_readshared: filename is NULL"));
    EXPECT_TRUE(log.has("qm_readshared: Can't open configuration file </nonexistent/qmt.shared>."));
}

TEST(SharedConf, EverySectionOfAFullFile) {
    LogCapture log;
    const std::string path = fixture("full.shared");
    sharedConf *conf = qm_readshared(path.c_str());
    ASSERT_NE(nullptr, conf);
    qmInfo *info = conf->info;
    const std::string at = path + "(";

    // LINUX is stored once despite its repeat. A name with an illegal character and an overlong
    // name are refused, and the stored names keep their letter case.
    ASSERT_EQ(2, info->nTypes);
    EXPECT_STREQ("LINUX", info->hostTypes[0]);
    EXPECT_STREQ("linux86", info->hostTypes[1]);
    EXPECT_TRUE(log.has("addHostType: host type LINUX multiply defined"));
    EXPECT_TRUE(
        log.has("do_HostTypes: " + at +
                "7): illegal character (one of .!-=+*/[]@:&|{}'`\"), ignoring type bad.type"));
    EXPECT_TRUE(log.has("Host type name averyveryveryveryveryveryverylongtypename1 is too long"));
    // An old Host section is skipped with a message; the rest of the file is still read.
    EXPECT_TRUE(log.has("qm_readshared: " + at +
                        "11): section Host no longer needed in this version, ignored"));

    // Two architectures give two models; a repeated architecture and a zero factor are refused.
    ASSERT_EQ(4, info->nModels);
    EXPECT_STREQ("PC200", info->hostModels[1]);
    EXPECT_STREQ("x86_64_b", info->hostArchs[1]);
    // A model given without an architecture has an empty string in hostArchs.
    EXPECT_STREQ("", info->hostArchs[2]);
    EXPECT_STREQ("PC600", info->hostModels[3]);
    EXPECT_FLOAT_EQ(6.5f, info->cpuFactor[2]);
    EXPECT_TRUE(
        log.has("addHostModel: Duplicate host architecture type found in section HostModel. "
                "Architecture type must be unique; host model PC300 ignored"));
    EXPECT_TRUE(
        log.has("do_HostModels: " + at + "20): Bad cpuFactor for host model PC400, ignoring line"));

    // Built-in names such as cpu and r1m cannot be redefined in the Resource section.
    EXPECT_TRUE(
        log.has(at + "27): Resource name cpu reserved or previously defined. Ignoring line"));
    EXPECT_TRUE(
        log.has(at + "28): Resource name r1m reserved or previously defined. Ignoring line"));
    const resItem *big = row("bigmem");
    ASSERT_NE(nullptr, big);
    // For a Boolean resource, INCREASING is ignored with a warning. It gets no order and is marked
    // not consumable.
    EXPECT_EQ(QM_NA, big->orderType);
    EXPECT_EQ(RESF_GLOBAL | RESF_NOT_CONSUMABLE, big->flags);
    EXPECT_TRUE(
        log.has("INCREASING <Y> is not used by the resource <bigmem> with type <BOOLEAN>; ignoring "
                "INCREASING"));
    // A numeric resource with no INCREASING is refused entirely rather than given a default.
    EXPECT_EQ(nullptr, row("scratch"));
    EXPECT_TRUE(log.has("No INCREASING specified for a numeric resource <scratch>"));
    const resItem *licA = row("licA");
    ASSERT_NE(nullptr, licA);
    EXPECT_EQ(RESF_GLOBAL | RESF_RELEASE, licA->flags)
        << "no RELEASE: released; an order: consumable";
    EXPECT_EQ(QM_DECR, licA->orderType);
    const resItem *licB = row("licB");
    ASSERT_NE(nullptr, licB);
    // The 30-second interval makes licB dynamic. It is one of the two indices counted below.
    EXPECT_EQ(RESF_GLOBAL | RESF_DYNAMIC | RESF_NOT_CONSUMABLE, licB->flags);
    EXPECT_EQ(30, licB->interval);
    EXPECT_STREQ("dynamic numeric", licB->des);
    // RELEASE on a non-numeric resource refuses the whole line, not just the RELEASE column.
    EXPECT_EQ(nullptr, row("os"));
    EXPECT_TRUE(
        log.has("doresources:" + at +
                "33): RELEASE cannot be defined for resource <os> which isn't a numeric resource"));
    // Names that begin with a digit or contain '@' get no row.
    EXPECT_EQ(nullptr, row("9lives"));
    EXPECT_TRUE(log.has("Resource name <9lives> begun with a digit is illegal; ignored"));
    ASSERT_NE(nullptr, row("ext"));
    EXPECT_EQ(QM_EXTERNAL, row("ext")->valueType);
    EXPECT_EQ(nullptr, row("bad@name"));
    EXPECT_TRUE(log.has("resource type <Weird> for resource <vtype> is not valid"));

    // ut is overridden as a dynamic index; ncpus is static and refused; myidx is new.
    EXPECT_STREQ("redefined", row("ut")->des);
    EXPECT_EQ(RESF_DYNAMIC | RESF_GLOBAL, row("ut")->flags);
    EXPECT_TRUE(log.has(
        "setIndex: " + at +
        "42): Name ut reserved or previously defined; overriding previous index definition"));
    EXPECT_TRUE(log.has("setIndex: " + at + "43): Name ncpus is not a dynamic resource; ignored"));
    ASSERT_NE(nullptr, row("myidx"));
    EXPECT_EQ(QM_DECR, row("myidx")->orderType);
    EXPECT_EQ(11 + 2, info->numIndx) << "licB and myidx";
    EXPECT_EQ(2, info->numUsrIndx);

    // The repeated clA is dropped. clB has no server, stored as an empty string. The unknown
    // section is skipped, and because every required section is present, no "missing or invalid"
    // line is logged.
    ASSERT_EQ(2, conf->numCls);
    EXPECT_STREQ("clB", conf->clusterNames[1]);
    EXPECT_STREQ("", conf->servers[1]);
    EXPECT_TRUE(log.has("do_Clusters: Ignoring duplicate cluster clA"));
    EXPECT_TRUE(
        log.has("qm_readshared: " + at + "54): Invalid section name Unknown; ignoring section"));
    EXPECT_FALSE(log.has("section missing or invalid"));
}

TEST(SharedConf, TablesStopAtTheirLimits) {
    LogCapture log;
    sharedConf *conf = qm_readshared(fixture("many_types.shared").c_str());
    ASSERT_NE(nullptr, conf);
    // The 129th type, t128, is refused, so the last stored type is t127 at index 127.
    EXPECT_EQ(QM_MAXTYPES, conf->info->nTypes);
    EXPECT_STREQ("t127", conf->info->hostTypes[127]);
    EXPECT_TRUE(log.has("You can only define up to 128 host types; host type t128 ignored"));

    // Each model has its own architecture, so only the count limit refuses m1024 onward.
    std::string models = "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\n";
    for (int i = 0; i < 1030; i++)
        models += cat("m", i, " 1.0 a", i, "\n");
    models += "End HostModel\n";
    std::string resources = "Begin Resource\nRESOURCENAME TYPE\n";
    // The 23 built-ins plus res0 through res976 (977 rows) reach the 1000-row limit. res977 is the
    // first resource refused, and the default-on built-ins then find no room.
    for (int i = 0; i < 1000; i++) resources += "res" + std::to_string(i) + " Boolean\n";
    resources += "End Resource\n";
    ScratchFile file(models + resources);
    conf = qm_readshared(file.path.c_str());
    ASSERT_NE(nullptr, conf);
    EXPECT_EQ(1024, conf->info->nModels);
    EXPECT_TRUE(log.has("You can only define up to 1024 host models; host model m1024 ignored"));
    EXPECT_EQ(QM_MAXRES, conf->info->nRes);
    EXPECT_TRUE(log.has("You can only define up to 1000 resources; resource res977 ignored"));
    EXPECT_TRUE(log.has(
        "qm_addBuiltInExtRes: resource table has no space to save the resource information"));
}

// Each fixed field is probed at the edge of its width. A 39-character model name and a
// 127-character architecture fit, while a 40-character name or a 128-character architecture refuse
// the model line. A 39-character type fits and a 40-character one does not. A 38-character
// resource name fits and a 39-character one does not. A 40-character index name is refused.
TEST(SharedConf, FixedFieldsRefuseWhatDoesNotFit) {
    const std::string n38(38, 'r'), n39(39, 's'), n40(40, 'm'), a127(127, 'a'), a128(128, 'b');
    ScratchFile file("Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\n" + n39 + " 1.0 " + a127 +
                     "\n" + n40 + " 1.0 x\nokmodel 1.0 " + a128 +
                     "\nEnd HostModel\n"
                     "Begin HostType\nTYPENAME\n" +
                     n39 + "\n" + n40 +
                     "\nEnd HostType\n"
                     "Begin Resource\nRESOURCENAME TYPE\n" +
                     n38 + " Boolean\n" + n39 +
                     " Boolean\nEnd Resource\n"
                     "Begin NewIndex\nNAME INTERVAL INCREASING DESCRIPTION\n" +
                     n40 + " 10 y x\nEnd NewIndex\n");
    LogCapture log;
    sharedConf *conf = qm_readshared(file.path.c_str());
    ASSERT_NE(nullptr, conf);
    ASSERT_EQ(1, conf->info->nModels);
    EXPECT_EQ(n39, conf->info->hostModels[0]);
    EXPECT_EQ(a127, conf->info->hostArchs[0]);
    EXPECT_EQ(2, log.count("Host model name or architecture too long"));
    ASSERT_EQ(1, conf->info->nTypes);
    EXPECT_EQ(n39, conf->info->hostTypes[0]);
    EXPECT_NE(nullptr, row(n38.c_str()));
    EXPECT_EQ(nullptr, row(n39.c_str()));
    EXPECT_TRUE(log.has(
        "Resource name " + n39 +
        " too long in section resource. Should be less than 39 characters,  ignoring line"));
    EXPECT_TRUE(log.has("Name " + n40 + " is too long (maximum is 39 chars); ignoring index"));
}

TEST(SharedConf, TypeWords) {
    struct {
        const char *word;
        int type;
    } cases[] = {{"boolean", 0}, {"NUMERIC", 1}, {"String", 2}, {"!", 3}, {"!!", -1}, {"", -1}};
    // Type words match in any letter case. A single '!' is a type of its own, but "!!" is not;
    // empty and null give -1.
    for (const auto &c : cases) EXPECT_EQ(c.type, resourceTypeValue(c.word)) << c.word;
    EXPECT_EQ(-1, resourceTypeValue(nullptr));
}

}  // namespace
