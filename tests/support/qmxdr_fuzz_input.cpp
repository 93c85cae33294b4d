/*
 * Drives the base library's XDR coders from fuzz bytes: decodeQmXdrInput takes the first byte
 * modulo kQmDecoderCount as the coder, puts the second byte as the peer version into a header that
 * the version-aware coders receive, and treats the rest as a memory stream. Each case binds its
 * coder and a local record into a lambda that roundTrip runs three times: a decode over the input,
 * an encode into a larger fresh buffer when decoding succeeded, and a free pass over no buffer.
 * The lambda captures the record by reference, so the encode and free passes work on what the
 * decode pass filled in. The ldm records go on the heap through recordTrip.
 */
#include "tests/support/qmxdr_fuzz_input.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "base/ldm/ldm_xdr.h"
#include "base/net/qm_header.h"
#include "base/net/qm_xdr.h"

namespace {

using Code = std::function<bool_t(XDR *)>;

// One pass of the coder over a memory stream the size of the vector; an empty vector gives a
// zero-length stream, which is all the free pass needs.
bool run(std::vector<char> &bytes, xdr_op op, const Code &code) {
    XDR x;
    xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), op);
    bool ok = code(&x);
    xdr_destroy(&x);
    return ok;
}

// Decode, encode again when accepted, free in every case.
bool roundTrip(std::vector<char> &input, const char *name, const Code &code) {
    // Whatever the decode pass allocates into the captured record is released only by the free
    // pass at the end of this function.
    bool ok = run(input, XDR_DECODE, code);
    if (ok) {
        // Twice the input plus 8192 bytes (a 100-byte input gets 8392) leaves room for an encoding
        // longer than the bytes it came from, so an encode failure is taken as the coder's and
        // aborts.
        std::vector<char> out(input.size() * 2 + 8192);
        if (!run(out, XDR_ENCODE, code)) {
            fprintf(stderr, "%s: a decoded record does not encode again\n", name);
            abort();
        }
    }
    // The free pass runs whether or not the decode succeeded, since a decoder may have set some
    // members before failing; its result is ignored.
    std::vector<char> none;
    run(none, XDR_FREE, code);
    return ok;
}

// A record coded with the peer's header, on the heap since some are large.
template <class T>
bool recordTrip(std::vector<char> &input, const char *name, qmHeader *header,
                bool_t (*coder)(XDR *, T *, qmHeader *)) {
    // make_unique value-initialises T, so the record starts zeroed like the stack records of the
    // other cases; it lives until roundTrip has finished all three passes.
    auto record = std::make_unique<T>();
    return roundTrip(input, name, [&](XDR *x) { return coder(x, record.get(), header); });
}

}  // namespace

int decodeQmXdrInput(const uint8_t *data, size_t size, bool *accepted) {
    *accepted = false;
    // Without both a chooser byte and a version byte there is nothing to run: -1, with *accepted
    // left false.
    if (size < 2) return -1;
    // With 39 decoders, a first byte of 40 gives 40 % 39 = 1, kQmStringArray, and 39 gives 0,
    // kQmHeader. Every value from 0 to 38 has a case below, so ok is always set by one of them.
    int which = data[0] % kQmDecoderCount;
    // Only the version is set; every other field of this header stays zero for the coders that
    // take it.
    qmHeader header{};
    header.version = data[1];
    // A mutable copy of the stream part, since xdrmem_create takes a non-const buffer and the fuzz
    // data is const.
    std::vector<char> in(data + 2, data + size);
    bool ok = false;
    switch (which) {
        case kQmHeader: {
            // The header coder decodes into its own record, not into the version header prepared
            // above.
            qmHeader h{};
            ok = roundTrip(in, "header", [&](XDR *x) { return xdr_qmHeader(x, &h); });
            break;
        }
        case kQmStringArray: {
            // Three null slots, the same count passed last to the coder.
            char *array[3] = {};
            ok = roundTrip(in, "stringArray",
                           [&](XDR *x) { return xdr_stringArray(x, array, 64, 3); });
            break;
        }
        case kQmStringLen: {
            // The record is handed a 32-byte stack buffer and that size; the buffer only has to
            // outlive this case, as roundTrip finishes every pass before the break.
            char buffer[32];
            stringLen rec{buffer, sizeof buffer};
            ok = roundTrip(in, "stringLen", [&](XDR *x) { return xdr_stringLen(x, &rec); });
            break;
        }
        case kQmVarString:
        case kQmOptString: {
            // Both string coders share this case: which, captured by reference, picks the coder
            // inside the lambda, and the text pointer starts null.
            char *text = nullptr;
            ok = roundTrip(in, "string", [&](XDR *x) {
                return which == kQmVarString ? xdr_var_string(x, &text) : xdr_optString(x, &text);
            });
            break;
        }
        case kQmLongString: {
            char buffer[512];
            // Like stringLen but with a 512-byte buffer, and this coder also receives the version
            // header.
            longString rec{buffer, sizeof buffer};
            ok = roundTrip(in, "longString",
                           [&](XDR *x) { return xdr_longString(x, &rec, &header); });
            break;
        }
        case kQmExtList: {
            extList list{};
            ok = roundTrip(in, "extList", [&](XDR *x) { return xdr_extList(x, &list); });
            break;
        }
        case kQmPortBytes: {
            uint16_t port = 0;
            ok = roundTrip(in, "portBytes", [&](XDR *x) { return xdr_portBytes(x, &port); });
            break;
        }
        case kQmAddrBytes: {
            uint32_t addr = 0;
            ok = roundTrip(in, "addrBytes", [&](XDR *x) { return xdr_addrBytes(x, &addr); });
            break;
        }
        case kQmShortBytes: {
            char *bytes = nullptr;
            u_int count = 0;
            ok = roundTrip(in, "shortBytes",
                           [&](XDR *x) { return xdr_shortBytes(x, &bytes, &count); });
            break;
        }
        case kQmUint64Words: {
            uint64_t v = 0;
            ok = roundTrip(in, "uint64Words", [&](XDR *x) { return xdr_uint64Words(x, &v); });
            break;
        }
        case kQmLongClamped: {
            int64_t v = 0;
            ok = roundTrip(in, "longClamped", [&](XDR *x) { return xdr_longClamped(x, &v); });
            break;
        }
        case kQmCountedBytes: {
            countedBytes rec{};
            ok = roundTrip(in, "countedBytes", [&](XDR *x) { return xdr_countedBytes(x, &rec); });
            break;
        }
        case kQmKtext: {
            ktext rec{};
            ok = roundTrip(in, "ktext", [&](XDR *x) { return xdr_ktext(x, &rec); });
            break;
        }
        case kQmCounterRecord: {
            counterRecord rec{};
            ok = roundTrip(in, "counterRecord", [&](XDR *x) { return xdr_counterRecord(x, &rec); });
            break;
        }
        case kQmDoubleRecord19: {
            // A zeroed array of DOUBLE_RECORD_COUNT doubles, passed by its first element.
            double v[DOUBLE_RECORD_COUNT] = {};
            ok = roundTrip(in, "doubleRecord19", [&](XDR *x) { return xdr_doubleRecord19(x, v); });
            break;
        }
        case kQmAuth: {
            qmtAuth rec{};
            ok = roundTrip(in, "qmtAuth", [&](XDR *x) { return xdr_qmtAuth(x, &rec, &header); });
            break;
        }
        case kQmDebugReq: {
            debugReq rec{};
            ok = roundTrip(in, "debugReq", [&](XDR *x) { return xdr_debugReq(x, &rec, &header); });
            break;
        }
        case kQmPidListV: {
            pidList rec{};
            ok = roundTrip(in, "pidListV", [&](XDR *x) { return xdr_pidListV(x, &rec, &header); });
            break;
        }
        case kQmParamList: {
            paramList rec{};
            ok =
                roundTrip(in, "paramList", [&](XDR *x) { return xdr_paramList(x, &rec, &header); });
            break;
        }
        case kQmSizedInt: {
            int v = 0;
            // The element coder is xdr_int, passed to xdr_sizedElement together with the version
            // header.
            ok = roundTrip(in, "sizedElement",
                           [&](XDR *x) { return xdr_sizedElement(x, &v, &header, xdr_int); });
            break;
        }
        case kQmFourWords: {
            uint32_t w[4] = {};
            ok = roundTrip(in, "fourWords", [&](XDR *x) { return xdr_fourWords(x, w); });
            break;
        }
        // From here on each record is allocated on the heap by recordTrip and coded with the
        // version header.
        case kLdmMasterInfo:
            ok = recordTrip(in, "masterInfo", &header, xdr_masterInfo);
            break;
        case kLdmDecisionReq:
            ok = recordTrip(in, "decisionReq", &header, xdr_decisionReq);
            break;
        case kLdmPlaceReply:
            ok = recordTrip(in, "placeReply", &header, xdr_placeReply);
            break;
        case kLdmJobXfer:
            ok = recordTrip(in, "jobXfer", &header, xdr_jobXfer);
            break;
        case kLdmLoadReply:
            ok = recordTrip(in, "loadReply", &header, xdr_loadReply);
            break;
        case kLdmQmInfo:
            ok = recordTrip(in, "qmInfo", &header, xdr_qmInfo);
            break;
        case kLdmClusterList:
            ok = recordTrip(in, "clusterList", &header, xdr_clusterList);
            break;
        case kLdmLock:
            ok = recordTrip(in, "ldmLock", &header, xdr_ldmLock);
            break;
        case kLdmConfFile:
            ok = recordTrip(in, "qmtConfFile", &header, xdr_qmtConfFile);
            break;
        case kLdmParamList:
            ok = recordTrip(in, "ldmParamList", &header, xdr_ldmParamList);
            break;
        case kLdmResourceInfoReq:
            ok = recordTrip(in, "resourceInfoReq", &header, xdr_resourceInfoReq);
            break;
        case kLdmResourceInfoReply:
            ok = recordTrip(in, "resourceInfoReply", &header, xdr_resourceInfoReply);
            break;
        case kLdmHostInfoReply:
            ok = recordTrip(in, "hostInfoReply", &header, xdr_hostInfoReply);
            break;
        case kLdmClusterInfoReq:
            ok = recordTrip(in, "clusterInfoReq", &header, xdr_clusterInfoReq);
            break;
        case kLdmClusterInfoReply:
            ok = recordTrip(in, "clusterInfoReply", &header, xdr_clusterInfoReply);
            break;
        case kLdmStrList:
            ok = recordTrip(in, "strList_", &header, xdr_strList_);
            break;
        case kLdmNamedPairList:
            ok = recordTrip(in, "namedPairList_", &header, xdr_namedPairList_);
            break;
    }
    *accepted = ok;
    return which;
}
