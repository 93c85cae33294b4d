// Feeds arbitrary bytes to one of the decoders of the base message header, the common ldm
// records and the ldm request and reply bodies: the first byte chooses the decoder (its value
// modulo kQmDecoderCount), the second is the peer's protocol version, the rest is the stream.
// Shared by the fuzz target and the test that replays its seeds.
#pragma once

#include <cstddef>
#include <cstdint>

enum QmDecoderInput {
    kQmHeader = 0,
    kQmStringArray,
    kQmStringLen,
    kQmVarString,
    kQmOptString,
    kQmLongString,
    kQmExtList,
    kQmPortBytes,
    kQmAddrBytes,
    kQmShortBytes,
    kQmUint64Words,
    kQmLongClamped,
    kQmCountedBytes,
    kQmKtext,
    kQmCounterRecord,
    kQmDoubleRecord19,
    kQmAuth,
    kQmDebugReq,
    kQmPidListV,
    kQmParamList,
    kQmSizedInt,
    kQmFourWords,
    kLdmMasterInfo,
    kLdmDecisionReq,
    kLdmPlaceReply,
    kLdmJobXfer,
    kLdmLoadReply,
    kLdmQmInfo,
    kLdmClusterList,
    kLdmLock,
    kLdmConfFile,
    kLdmParamList,
    kLdmResourceInfoReq,
    kLdmResourceInfoReply,
    kLdmHostInfoReply,
    kLdmClusterInfoReq,
    kLdmClusterInfoReply,
    kLdmStrList,
    kLdmNamedPairList,
    kQmDecoderCount
};

// Decodes the input with the chosen decoder, encodes what it accepted again (aborting when a
// record it accepted cannot be sent back), and releases everything with the free pass.
// Returns the decoder that ran (-1 for inputs under two bytes) and sets *accepted.
int decodeQmXdrInput(const uint8_t *data, size_t size, bool *accepted);
