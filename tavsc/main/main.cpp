// The service controller program.
#include "tavsc/main/tsc_main.h"

int main(int argc, char **argv) {
    return tsc_main(argc, argv);
}
