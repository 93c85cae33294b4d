/*
 * Defines the one shared hook table; every slot starts out empty.
 */
#include "zorkd/frame/hooks.h"

ZorkdHooks zorkdHooks = {};
