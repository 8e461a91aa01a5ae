// Name order of the platform's lists: names lower-cased by the Unicode rules,
// keys compared as bytes, equal keys in the order the platform sent them.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna::vornavdi {

// The text lower-cased as every name comparison does it (util::lowercase).
std::string lower_key(std::string_view text);

template <class Record>
void sort_by_lower_name(std::vector<Record>& records) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) keys.emplace_back(lower_key(records[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Record> sorted;
    sorted.reserve(records.size());
    for (const auto& k : keys) sorted.push_back(std::move(records[k.second]));
    records = std::move(sorted);
}

}  // namespace vorna::vornavdi
