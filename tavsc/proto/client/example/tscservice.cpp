// tscservice: one administration call to the service controller through the
// controller client library, as a program of yours would make it.
//
//   tscservice [-u user] [-p password] disable|enable NAME
//
// Run from the cluster directory, it finds the controller through ./tav.conf
// (or TAV_ENVDIR, or TAV_SC_HOST and TAV_SC_PORT). The password may also come
// from TSC_PASSWORD, which keeps it out of the process list.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tavsc/proto/client/tsc_client.h"

namespace {

const char usage[] = "usage: tscservice [-u user] [-p password] disable|enable NAME\n";

}  // namespace

int main(int argc, char **argv) {
    std::string user = "Admin";
    std::string password = getenv("TSC_PASSWORD") ? getenv("TSC_PASSWORD") : "";
    int opt;
    while ((opt = getopt(argc, argv, "hu:p:")) != -1) {
        switch (opt) {
            case 'h':
                fputs(usage, stderr);
                return 0;
            case 'u':
                user = optarg;
                break;
            case 'p':
                password = optarg;
                break;
            default:
                fputs(usage, stderr);
                return 2;
        }
    }
    if (argc - optind != 2) {
        fputs(usage, stderr);
        return 2;
    }
    const std::string what = argv[optind], name = argv[optind + 1];
    if (what != "disable" && what != "enable") {
        fputs(usage, stderr);
        return 2;
    }
    if (!getenv("TAV_ENVDIR") && !getenv("TAV_SC_HOST") && access("tav.conf", R_OK) == 0)
        setenv("TAV_ENVDIR", ".", 1);
    tsc_auth_t auth{user.data(), password.data(), nullptr};
    int rc = what == "disable" ? tsc_disableService(name.c_str(), &auth)
                               : tsc_enableService(name.c_str(), &auth);
    free(auth.credential);
    if (rc != 0) {
        fprintf(stderr, "tscservice: %s %s: %s\n", what.c_str(), name.c_str(),
                tsc_strerror(tscerrno));
        return 1;
    }
    printf("%sd %s\n", what.c_str(), name.c_str());
    return 0;
}
