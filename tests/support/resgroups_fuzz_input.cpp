/*
 * Runs the resource-group XML reader on fuzz bytes written to a scratch file. On success it builds
 * the host-group memberships and writes the groups back to a second file. The fixture cluster is
 * built once per process. For each run the global group table is set aside and then restored, so
 * the fixture's groups outlast every freeResGroups call.
 */
#include "tests/support/resgroups_fuzz_input.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/resreq_fixture.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/resgroups.h"

namespace {

// One scratch directory for the whole run, removed at exit; a plain array, so
// it outlives the exit handler that removes it.
char dirPath[64];

void removeScratch() {
    unlink((std::string(dirPath) + "/ResourceGroups.xml").c_str());
    unlink((std::string(dirPath) + "/out.xml").c_str());
    rmdir(dirPath);
}

std::string scratch() {
    // The directory is made on first use only. If mkdtemp fails, files go straight into /tmp and
    // no removal is registered.
    if (!dirPath[0]) {
        strcpy(dirPath, "/tmp/zorrgfuzz.XXXXXX");
        if (mkdtemp(dirPath))
            atexit(removeScratch);
        else
            strcpy(dirPath, "/tmp");
    }
    return dirPath;
}

}  // namespace

int resgroupsFuzzOne(const uint8_t *data, size_t size) {
    static ResReqFixture *cluster = [] {
        return new ResReqFixture();
    }();
    (void)cluster;
    std::string in = scratch() + "/ResourceGroups.xml";
    FILE *f = fopen(in.c_str(), "wb");
    if (!f) return -1;
    fwrite(data, 1, size, f);
    fclose(f);
    // The fixture's table is set aside so that the reader starts from an empty table and
    // freeResGroups does not act on the fixture's groups.
    hashtab_t *saved = resGroups.hgtab;
    resGroups.hgtab = nullptr;
    int rc = xmlresgroupinit(in.c_str());
    if (rc == 0) {
        populateHostGroups();
        addGroupLess2Groups();
        updResourceGrpsConfFile((scratch() + "/out.xml").c_str());
    }
    freeResGroups();
    resGroups.hgtab = saved;
    // The rc is returned whether or not the later steps ran; those steps run only for rc 0.
    return rc;
}
