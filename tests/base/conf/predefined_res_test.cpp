// TAV_PREDEFINED_RESOURCES is read once per process, so every case here runs in a child of a
// parent that never reads it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/conf/shared_conf.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "tests/base/conf/conf_test_support.h"

namespace {

const resItem *row(const char *name) {
    int i = resourceIndex(name);
    return i < 0 ? nullptr : &sConf->info->resTable[i];
}

TEST(PredefinedResources, PredefinedResourcesFollowTheParameter) {
    EXPECT_TRUE(inChild([] {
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
        EXPECT_EQ(RESF_GLOBAL | RESF_DYNAMIC, tlu->flags);
        EXPECT_EQ(11 + 1, conf->info->numIndx);
        EXPECT_EQ(nullptr, row("llu"));
    }));
}

}  // namespace
