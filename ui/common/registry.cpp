#include "common/registry.hpp"

#include <algorithm>
#include <vector>

namespace korvane {

NotRegistered::NotRegistered(std::string type, QString tag)
    : std::runtime_error("\"" + type + "\" with tag \"" + tag.toStdString() + "\" not found"),
      type_(std::move(type)),
      tag_(std::move(tag)) {}

void Registry::clear() {
  std::vector<Entry> all;
  for (auto& [k, e] : entries_) all.push_back(std::move(e));
  entries_.clear();
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.order > b.order; });
  for (auto& e : all) e.obj.reset();
}

}  // namespace korvane
