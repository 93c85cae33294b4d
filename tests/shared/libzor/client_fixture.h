// A connection of the kernel client library to a scripted kernel, for the
// tests of the library's calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/libzor/zor_calls.h"
#include "shared/rt/zor_error.h"
#include "tests/support/scripted_kernel.h"

using ConnPtr = std::unique_ptr<zorConn, decltype(&zor_close)>;

// A connection built as zor_open2 takes it; `readTimeout` seconds bound a
// silent kernel.
inline ConnPtr connectTo(const std::string &list, int port, int readTimeout = 1) {
    auto *conf = static_cast<zorClientConf *>(calloc(1, sizeof(zorClientConf)));
    conf->masterList = strdup(list.c_str());
    conf->port = port;
    conf->connTimeout = 2;
    conf->readTimeout = readTimeout;
    return ConnPtr(zor_open2(conf), zor_close);
}

// Messages of `opcode` the kernel received so far.
inline std::vector<ReceivedMessage> requestsOf(ScriptedKernel &kernel, int opcode) {
    std::vector<ReceivedMessage> out;
    for (const ReceivedMessage &m : kernel.received())
        if (m.header.opcode == opcode) out.push_back(m);
    return out;
}

// Answers requests of `opcode` with one reply message.
inline void answer(ScriptedKernel &kernel, int opcode, const std::string &reply) {
    kernel.on(opcode, KernelAnswer{KernelAnswer::Send, reply});
}

// Decodes a received body with `coder` into `record`; false when it does not decode.
template <class T>
bool decodeBody(const ReceivedMessage &m, zor_coder_t<T> coder, T *record) {
    std::string body = m.body;
    zor_msghdr header = m.header;
    XDR xdrs;
    xdrmem_create(&xdrs, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
    bool ok = coder(&xdrs, record, &header);
    xdr_destroy(&xdrs);
    return ok;
}

// The XDR string coding of `texts`, one after another.
inline std::string textsBody(const std::vector<std::string> &texts) {
    std::string out;
    for (std::string t : texts) {
        char *p = t.data();
        out += kernelBody<char *>(xdr_zor_string, &p);
    }
    return out;
}

// One XDR int.
inline std::string intBody(int v) {
    return kernelBody<int>(
        +[](XDR *x, int *p, zor_msghdr *) -> bool_t { return zor_xdr_int(x, p); }, &v);
}

// A fixture with one scripted kernel on 127.0.0.2 and a connection to it.
class KernelCallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kernel.ok());
        ASSERT_NE(conn.get(), nullptr);
    }
    ScriptedKernel kernel{{"127.0.0.2"}};
    ConnPtr conn = connectTo("127.0.0.2", kernel.port());
};
