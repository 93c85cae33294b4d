/*
 * Reads the working directory and ldm port settings from the environment directory, and exposes
 * the base library's TAV flag and ldm port setter.
 */
#include <cstdlib>
#include <cstring>

#include "base/core/qm_conf.h"
#include "base/ldm/ldm_conf.h"
#include "zorkd/frame/params.h"

int readBaseEnv(const char *envDir, char **workDir, char **ldmPort) {
    // The row with a null name ends the table; initenv_ fills each named row's value.
    confParam table[] = {{"TAV_WORKDIR", nullptr}, {"QMT_LDM_PORT", nullptr}, {nullptr, nullptr}};
    if (initenv_(table, envDir) < 0) return -1;
    *workDir = table[0].value;
    *ldmPort = table[1].value;
    return 0;
}

int baseTavEnabled() {
    return tavEnabled;
}

void setBaseLdmPort(int port) {
    ldm_conf_port = port;
}
