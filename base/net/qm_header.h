// The base message header of the load-information daemon's protocol, in memory.
#pragma once

#include <cstdint>

struct qmHeader {
    int16_t reqCode;      // request code, or reply code (1 is success)
    uint16_t seqNo;       // request sequence number; a reply carries its request's
    uint8_t version;      // the sender's protocol version
    uint8_t reserved8;    // 0
    uint16_t reserved16;  // 0
    uint32_t length;      // bytes after the header
    uint32_t flags;       // request flags
    uint32_t extra;       // on the wire only under strict checking
    uint32_t check;       // on the wire only under strict checking
};

// The version every header this library writes carries.
inline constexpr int QM_HEADER_VERSION = 24;

// Zeroes seqNo, reserved8, reserved16, length and flags and sets version 24; reqCode is left.
void initQmHeader_(qmHeader *header);
