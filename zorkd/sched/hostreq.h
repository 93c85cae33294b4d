// Fills the host layer's hooks into the requirement language.
#pragma once

void installHostReqHooks();
