// Starting the controller program for tests and waiting on what it logs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shared/libxdr/zor_xdr.h"
#include "tests/support/text.h"

// The program with TAV_ENVDIR=dir and debugging on, its standard error in `out`.
inline pid_t startController(const std::string &dir, const std::string &out) {
    const std::string program = std::string(ZOR_BINARY_DIR) + "/bin/tavsc";
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(out.c_str(), "w", stderr)) _exit(127);
        setenv("TAV_ENVDIR", dir.c_str(), 1);
        execl(program.c_str(), program.c_str(), "-2", nullptr);
        _exit(127);
    }
    return pid;
}

// Waits, up to ten seconds, until the file holds `text`.
inline bool waitForText(const std::string &file, const std::string &text) {
    for (int i = 0; i < 1000; i++) {
        if (readFile(file).find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

// A connection to the controller's loopback port, with a receive buffer of
// that many bytes when one is asked for; -1 when it cannot be made.
inline int connectToController(int port, int receiveBuffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The header of the next message; false at the connection's end or when
// none comes within ten seconds.
inline bool readMessageHeader(int fd, zor_msghdr *h) {
    std::string in(ZOR_MSGHDR_SIZE, '\0');
    size_t got = 0;
    while (got < in.size()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return false;
        ssize_t n = read(fd, in.data() + got, in.size() - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    XDR xdrs;
    xdrmem_create(&xdrs, in.data(), ZOR_MSGHDR_SIZE, XDR_DECODE);
    bool ok = xdr_header(&xdrs, h);
    xdr_destroy(&xdrs);
    return ok;
}
