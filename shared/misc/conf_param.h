// One slot of a configuration parameter table; the base library defines it for both readers.
#pragma once

#include "base/core/conf_param.h"
