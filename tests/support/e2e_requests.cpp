/*
 * Sends single requests to the kernel daemon over a raw connection, with a five-unit argument on
 * each request. It also builds request bodies: a user record encoded as XDR, and the resource plan
 * with every DistributionProperties element removed.
 */
#include "tests/support/e2e_requests.h"

#include <algorithm>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_admin.h"
#include "tests/support/xdr_support.h"

KernelClient::Reply ask(KernelClient &conn, int opcode, const std::string &body) {
    KernelClient::Reply reply;
    reply.header.status = -1;
    // Sets the status back to -1 after a failed send or read, since a partial read may have left
    // another value in the header.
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

std::string configuredPlan(KernelClient &conn) {
    std::string plan = ask(conn, ZOR_GET_RESOURCE_PLAN, xdrString("")).body;
    // Drops the 4-byte length prefix. The min keeps a body shorter than 4 bytes from being erased
    // past its end.
    plan.erase(0, std::min<size_t>(4, plan.size()));  // its length
    const std::string open = "<DistributionProperties>", close = "</DistributionProperties>";
    // Erases each DistributionProperties element, tags included, starting from the first one left
    // each time. An opening tag with no closing tag after it stops the loop and stays in the text.
    for (size_t at; (at = plan.find(open)) != std::string::npos;) {
        size_t end = plan.find(close, at);
        if (end == std::string::npos) break;
        plan.erase(at, end + close.size() - at);
    }
    return plan;
}
