#include "base/names/samehost_index.h"

#include <algorithm>
#include <cctype>

namespace {

std::string folded(const char *name) {
    std::string key = name ? name : "";
    for (char &c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return key;
}

}  // namespace

void sameHostIndex::add(const char *name, size_t position) {
    byName_[folded(name)].push_back(position);
}

// Those of the name itself, of the name cut at one of its dots, and of the
// names that go on from it after a dot (next to it in the map's order).
std::vector<size_t> sameHostIndex::same(const char *name) const {
    const std::string key = folded(name);
    std::vector<size_t> found;
    auto take = [&](const std::vector<size_t> &positions) {
        found.insert(found.end(), positions.begin(), positions.end());
    };
    for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1))
        if (auto it = byName_.find(key.substr(0, dot)); it != byName_.end()) take(it->second);
    if (auto it = byName_.find(key); it != byName_.end()) take(it->second);
    const std::string longer = key + ".";
    for (auto it = byName_.lower_bound(longer);
         it != byName_.end() && it->first.compare(0, longer.size(), longer) == 0; ++it)
        take(it->second);
    std::sort(found.begin(), found.end());
    return found;
}
