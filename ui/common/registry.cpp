/*
 * Builds the error for a failed lookup, makes type names readable and empties the container.
 */
#include "common/registry.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace korvane {

NotRegistered::NotRegistered(std::string type, QString tag)
    : std::runtime_error("\"" + type + "\" with tag \"" + tag.toStdString() + "\" not found"),
      type_(std::move(type)),
      tag_(std::move(tag)) {}

std::string Registry::typeName(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  // Falls back to the raw name when demangling fails.
  std::string out = status == 0 && d ? d : t.name();
  std::free(d);
  return out;
}

void Registry::clear() {
  std::vector<Entry> all;
  for (auto& [k, e] : entries_) all.push_back(std::move(e));
  // The map is emptied before an object is released, so a destructor that looks something up finds
  // no half-cleared entries.
  entries_.clear();
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.order > b.order; });
  for (auto& e : all) e.obj.reset();
}

}  // namespace korvane
