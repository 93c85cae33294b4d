#include "tests/support/e2e_requests.h"

#include "shared/libxdr/zor_records_admin.h"
#include "tests/support/xdr_support.h"

KernelClient::Reply ask(KernelClient &conn, int opcode, const std::string &body) {
    KernelClient::Reply reply;
    reply.header.status = -1;
    if (!conn.request(opcode, body, 5) || !conn.read(&reply)) reply.header.status = -1;
    return reply;
}

int statusOf(KernelClient &conn, int opcode, const std::string &body) {
    return ask(conn, opcode, body).header.status;
}

std::string userBody(const char *name, const char *password, const char *description) {
    zor_user_t u{const_cast<char *>(name), const_cast<char *>(password), const_cast<char *>(""),
                 const_cast<char *>(""), const_cast<char *>(description)};
    return encodeText(xdr_zor_user, &u);
}
