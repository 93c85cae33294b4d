#include "base/ldm/ldm_string.h"

#include "base/core/qm_conf.h"
#include "base/ldm/ldm_call.h"

int ldmStringRequest_(const char *text) {
    if (initenv_(nullptr, nullptr) < 0) return -1;
    static char blank[] = " ";
    // The coder refuses a text longer than the request's 512 characters.
    stringLen body{text ? const_cast<char *>(text) : blank, 512};
    return callLdm_(LDM_STRING_REQ, &body, xdr_stringLenBody_, nullptr, nullptr, nullptr, 0,
                    nullptr) < 0
               ? -1
               : 0;
}
