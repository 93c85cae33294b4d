// The ldm call layer against the stand-in ldm, run as its own process; every client runs in a
// forked child, since the layer keeps its channels and the learnt master for the process.
#include "base/ldm/ldm_call.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/ldm/ldm_conf.h"
#include "tests/support/base_log_capture.h"
#include "tests/support/ldm_client.h"
#include "tests/support/subprocess.h"

namespace {

void setParam(int index, const char *value) {
    free(genParams_[index].value);
    genParams_[index].value = value ? strdup(value) : nullptr;
}

// Request 12 goes to the master without a host: UDP over MASTER.
int askClusterList(clusterList *list) {
    *list = clusterList{};
    return callLdm_(LDM_GET_CLUSLIST, nullptr, nullptr, list, xdr_clusterList, nullptr, 0, nullptr);
}

TEST(LdmCall, NamesOfClusterAndMaster) {
    LdmClientWorld w;
    ASSERT_TRUE(w.up()) << w.cluster().ldmLog();
    EXPECT_EQ(w.client([] {
        char *name = qm_getclustername();
        ASSERT_NE(name, nullptr) << qmerrno;
        EXPECT_STREQ(name, "c1");
        // Kept once fetched.
        EXPECT_EQ(qm_getclustername(), name);
        char *master = qm_getmastername();
        ASSERT_NE(master, nullptr) << qmerrno;
        EXPECT_STREQ(master, "hostB");
        EXPECT_EQ(masterknown_, 1);
    }),
              0);
    EXPECT_EQ(w.cluster().ldmRequests("hostA", LDM_GET_CLUSNAME), 1);
    EXPECT_EQ(w.cluster().ldmRequests("hostA", LDM_GET_MASTINFO), 1);
}

}  // namespace
