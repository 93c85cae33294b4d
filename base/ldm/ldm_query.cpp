#include "base/ldm/ldm_query.h"
