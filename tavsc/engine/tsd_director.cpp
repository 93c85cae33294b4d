// The service director's hooks. The director is not built yet: it stays
// disabled, and a disabled director answers every hook at once.
#include "tavsc/engine/tsc_machine.h"

int sdDnsServerState = 0;

int dns_upServiceInstance(tsc_serviceInstance_t *, int) {
    return 0;
}
int dns_startupSDDNSServer(const char *) {
    return 0;
}
int dns_shutdownSDDNSServer(const char *) {
    return 0;
}
