// A thin stand-in over the C library's getopt until the base library's
// option parser is linked; the daemon calls only this name.
#include <unistd.h>

#include "zorkd/main/startup.h"

int linux_getopt(int argc, char *const argv[], const char *optstring) {
    opterr = 0;
    return getopt(argc, argv, optstring);
}
