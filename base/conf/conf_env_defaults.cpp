// Weak stand-ins for two settings that belong to the configuration environment and the base
// log (base/core); their real definitions take precedence at link time. Delete this file once
// base/core defines both.
#include "base/conf/conf_internal.h"

__attribute__((weak)) int tavEnabled = 1;
__attribute__((weak)) int timinglevel = 0;
