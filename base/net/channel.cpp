#include "base/net/channel.h"

// Nothing uses a channel slot yet, so there is no table to make.
int chanTableInit_() {
    return 0;
}
