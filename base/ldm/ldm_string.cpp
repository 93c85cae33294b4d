#include "base/ldm/ldm_string.h"

#include "base/core/qm_error.h"

// The call layer is not built yet: the ldm is reported as unreachable.
int ldmStringRequest_(const char *) {
    qmerrno = QME_LDM_DOWN;
    return -1;
}
