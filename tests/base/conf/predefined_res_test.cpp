// TAV_PREDEFINED_RESOURCES is read once per process, so every case here runs in a child of a
// parent that never reads it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/conf/cluster_conf.h"
#include "base/conf/resource_map.h"
#include "base/conf/shared_conf.h"
#include "base/names/hostcache.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "tests/base/conf/conf_test_support.h"

namespace {

// Looks up a resource's row in the shared table. It returns null when resourceIndex gives a
// negative index, so an absent name can be checked with EXPECT_EQ and is never used as an index.
const resItem *row(const char *name) {
    int i = resourceIndex(name);
    return i < 0 ? nullptr : &sConf->info->resTable[i];
}

// The parameter names tlu in upper case, setnprocs and other. tlu becomes predefined, setnprocs is
// taken as settable rather than predefined, and other gets no row. The file's own tlu line is
// refused with a log message, and the built-in adder reports that setnprocs was already defined by
// the file.
TEST(PredefinedResources, PredefinedResourcesFollowTheParameter) {
    EXPECT_TRUE(inChild([] {
        // Set before the first shared read in this child. strdup gives the parameter its own copy
        // of the text.
        genParams_[TAV_PREDEFINED_RESOURCES].value = strdup("TLU setnprocs other");
        ScratchFile file(
            "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING\n"
            "tlu Numeric 15 Y\nsetnprocs Numeric () Y\nEnd Resource\n");
        LogCapture log;
        sharedConf *conf = qm_readshared(file.path.c_str());
        ASSERT_NE(nullptr, conf);
        EXPECT_TRUE(isPredefinedExtRes("tlu"));
        EXPECT_FALSE(isPredefinedExtRes("setnprocs")) << "settable";
        EXPECT_FALSE(isPredefinedExtRes("llu")) << "not named";
        EXPECT_TRUE(settableResources);
        EXPECT_TRUE(
            log.has("Predefined external resource <tlu> cannot be overridden. Ignoring line"));
        EXPECT_TRUE(
            log.has("qm_addBuiltInExtRes: resource setnprocs has defined in external resource"));
        const resItem *tlu = row("tlu");
        ASSERT_NE(nullptr, tlu);
        // The kept row carries only the global and dynamic flags, even though the file's tlu line
        // asked for an increasing numeric resource.
        EXPECT_EQ(RESF_GLOBAL | RESF_DYNAMIC, tlu->flags);
        // One more index than the 11 an empty shared file gives.
        EXPECT_EQ(11 + 1, conf->info->numIndx);
        EXPECT_EQ(nullptr, row("llu"));
    }));
}

}  // namespace

namespace {

// The ResourceMap lists setnprocs three times. Only 256 lies in the range [1, 256], so it is the
// one instance kept, and each out-of-range value is logged. The map's tlu line is refused because
// tlu is predefined, and a built-in map for tlu with host list "default" is appended after the
// file's maps.
TEST(PredefinedResources, SettableAndBuiltInMapsInAClusterRead) {
    EXPECT_TRUE(inChild([] {
        genParams_[TAV_PREDEFINED_RESOURCES].value = strdup("tlu setnprocs");
        LogCapture log;
        // qm_readcluster below takes sConf->info, so the shared file must be read first.
        ASSERT_NE(nullptr, qm_readshared(fixture("maps.shared").c_str()));
        ScratchFile file(
            "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nv1 PC200 LINUX (vnode)\n"
            "v2 PC200 LINUX (vnode)\nEnd Host\n"
            "Begin ResourceMap\nRESOURCENAME LOCATION\n"
            "setnprocs (300@[v1] 256@[v2] 0@[v1])\ntlu ([v1])\nEnd ResourceMap\n");
        clusterConf *c = qm_readcluster(file.path.c_str(), sConf->info);
        ASSERT_NE(nullptr, c);
        ASSERT_EQ(2, c->numShareRes);
        EXPECT_STREQ("setnprocs", c->shareRes[0].resourceName);
        ASSERT_EQ(1, c->shareRes[0].nInstances);
        EXPECT_STREQ("256", c->shareRes[0].instances[0].value);
        EXPECT_TRUE(log.has(
            "The value of setnprocs <300> is outside the allowed range [1, 256], ignoring."));
        EXPECT_TRUE(
            log.has("The value of setnprocs <0> is outside the allowed range [1, 256], ignoring."));
        EXPECT_TRUE(
            log.has("Resource <tlu> is already specified as a predefined external resource"));
        EXPECT_STREQ("tlu", c->shareRes[1].resourceName) << "the built-in map comes last";
        EXPECT_STREQ("default", c->shareRes[1].instances[0].hostList[0]);
        // Masking with both bits checks that after the cluster read, tlu is shared and no longer
        // global.
        EXPECT_EQ(RESF_SHARED,
                  sConf->info->resTable[resourceIndex("tlu")].flags & (RESF_SHARED | RESF_GLOBAL));
        EXPECT_TRUE(settableResourcesNamed());
    }));
}

// Two cluster files go into a temporary configuration directory. "other" lists only an
// unresolvable host, and "mine" lists this host twice. getmyclustername logs the name that has no
// file, picks "mine", and warns about the repeat. Given only the first two names, it finds no file
// with this host and returns null.
TEST(PredefinedResources, LocalClusterIsTheFirstFileListingThisHost) {
    EXPECT_TRUE(inChild([] {
        const char *me = qm_getmyhostname2();
        ASSERT_NE(nullptr, me);
        char tmpl[] = "/tmp/confdirXXXXXX";
        // mkdtemp replaces the trailing X characters of tmpl in place and returns that buffer,
        // which is copied into dir.
        std::string dir = mkdtemp(tmpl);
        const std::string hostSection = "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n";
        std::ofstream(dir + "/tav.cluster.other")
            << hostSection << "nosuch.invalid PC200 LINUX ()\nEnd Host\n";
        // The leading empty Host section must not end the search, because the host is found only
        // in the second Host section of this file.
        std::ofstream(dir + "/tav.cluster.mine") << "Begin Host\nEnd Host\n"
                                                 << hostSection << me << " PC200 LINUX ()\n"
                                                 << me << " X Y ()\nEnd Host\n";
        useConfDir(dir);
        LogCapture log;
        ASSERT_NE(nullptr, qm_readshared(fixture("maps.shared").c_str()));
        char other[] = "other", missing[] = "missing", mine[] = "mine";
        char *names[] = {missing, other, mine};
        // The comparison is of pointers: the result must be the matching element of names itself,
        // here names[2].
        EXPECT_EQ(names[2], getmyclustername(names, 3, sConf->info));
        EXPECT_TRUE(log.has("getmyclustername: Can't open file <"));
        EXPECT_TRUE(
            log.has("local host " + std::string(me) + " defined in more than one cluster file"));
        // With a count of 2 the array stops before "mine", so no listed file contains this host.
        EXPECT_EQ(nullptr, getmyclustername(names, 2, sConf->info));
        EXPECT_TRUE(log.has("unable to find the cluster file containing local host"));
        // rmdir removes only an empty directory, so every file the test may leave behind is
        // unlinked first.
        for (const char *f : {"/tav.cluster.other", "/tav.cluster.mine", "/qmt.conf", "/tav.conf"})
            unlink((dir + f).c_str());
        rmdir(dir.c_str());
    }));
}

}  // namespace
