// A document that stays under 1 MB on disk yet holds a gigabyte once its
// entity references are expanded: one 50 KB entity referenced 20,000 times.
#pragma once

#include <string>

// The document type declaration for root element `root`, declaring "big".
inline std::string entityBombDoctype(const std::string &root) {
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE " + root + " [<!ENTITY big \"" +
           std::string(50 * 1024, 'x') + "\">]>\n";
}

// The references, to be put where a reader takes a node's text.
inline std::string entityBombRefs() {
    std::string refs;
    refs.reserve(20000 * 5);
    for (int i = 0; i < 20000; i++) refs += "&big;";
    return refs;
}
