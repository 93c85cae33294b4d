// Replacing the resource plan below a consumer from an XML text. Main thread only.
#pragma once

#include <string>

// Replaces the plans of the consumer at `path` and of its subtree in every
// policy tree the text names; with `skipPolicyCheck` clear the target's
// Ownership may not rise and its windows must match. 0, or the refusal with
// nothing changed. `detail` gets the audit comment when asked.
int setResourcePlan(const char *path, const char *text, int skipPolicyCheck, std::string *detail);
// Drops newlines and tabs, and a blank after a blank or ">".
std::string squeezeXmlText(const std::string &text);
