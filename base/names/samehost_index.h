// Host names by position, so that every name that is the same host as a given
// one (isSameHostName: equal but for case, or one a dot-cut of the other) is
// found without walking them all.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

class sameHostIndex {
  public:
    void add(const char *name, size_t position);
    // The positions of the names that are the same host as `name`, ascending.
    std::vector<size_t> same(const char *name) const;

  private:
    std::map<std::string, std::vector<size_t>> byName_;  // case-folded
};
