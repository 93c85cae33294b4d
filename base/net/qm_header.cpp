#include "base/net/qm_header.h"

void initQmHeader_(qmHeader *header) {
    if (!header) return;
    header->seqNo = 0;
    header->reserved8 = 0;
    header->reserved16 = 0;
    header->length = 0;
    header->flags = 0;
    header->version = QM_HEADER_VERSION;
}
