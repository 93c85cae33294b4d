// Logons of end-to-end tests to a running kernel daemon: a whole exchange
// with the client side of the stand-in security plug-in, or one raw token.
#pragma once

#include <string>

#include "shared/libxdr/zor_opcodes.h"
#include "tests/support/e2e_cluster.h"

// The stand-in security plug-in's key file, and its password-file line for
// Admin with the password "secret" under salt s1.
inline const std::string kKey = "0123456789abcdef0123456789abcdef";
inline const std::string kPasswd =
    "Admin:s1:e3de776a85b2811af9692ecbac518a556f915beb047f07b2da7dcdd29979e9e0\n";

struct LogonResult {
    int status = -1;  // of the last reply
    int client = -1;  // the client context's last result
};

// Runs a logon (or, with opcode 108, a refresh) as `user` with `password`,
// the stand-in plug-in's client side loaded once in this process; with a
// `credential`, that is presented instead.
LogonResult logonAs(KernelClient &conn, const std::string &user, const std::string &password,
                    int opcode = ZOR_LOGON, const std::string &credential = "");

// Sends one raw token of a logon; the reply's status, and its token in `answer`.
int sendToken(KernelClient &conn, const std::string &token, std::string *answer = nullptr);

// A password as the kernel daemon's users.xml stores it (enciphered under
// the database's key, in base64).
std::string storedUserPassword(const std::string &plain);
