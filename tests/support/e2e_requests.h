// Single requests of end-to-end tests to a running kernel daemon over a raw
// connection, and request bodies that several tests send.
#pragma once

#include <string>

#include "tests/support/e2e_cluster.h"

// Sends one request and reads the next message as its reply; a reply with
// status -1 when the request cannot be sent or no reply comes.
KernelClient::Reply ask(KernelClient &conn, int opcode, const std::string &body = "");

// The status of the reply to one request, -1 when none comes.
int statusOf(KernelClient &conn, int opcode, const std::string &body = "");

// A user record as the add and modify requests carry it.
std::string userBody(const char *name, const char *password, const char *description = "");

// The resource plan's text without what the last pass computed (its
// DistributionProperties): those follow the pass, not the configuration,
// and a restarted daemon may or may not have run one yet.
std::string configuredPlan(KernelClient &conn);
