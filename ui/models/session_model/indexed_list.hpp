// A list of items with distinct text keys in an order of their own (least recently used
// first, say), with finding, moving and removing by key in constant time: the cursor
// caches look an id up on every cursor the peer sends, and a scan of their 64 entries
// per lookup was most of a new cursor's upkeep.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace korvane {

// The key of an item that is its own key.
struct SelfKey {
  const std::string& operator()(const std::string& s) const { return s; }
};

template <class V, class Key = SelfKey>
class IndexedList {
 public:
  using iterator = typename std::list<V>::iterator;
  using const_iterator = typename std::list<V>::const_iterator;

  IndexedList() = default;
  // The index refers to the list's own nodes.
  IndexedList(const IndexedList&) = delete;
  IndexedList& operator=(const IndexedList&) = delete;

  const std::list<V>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  V& front() { return items_.front(); }
  V& back() { return items_.back(); }

  bool contains(std::string_view key) const { return index_.count(key) != 0; }
  iterator find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? items_.end() : it->second;
  }

  // Appends the item; one with the same key already there is replaced.
  iterator pushBack(V value) {
    remove(Key{}(value));
    auto it = items_.insert(items_.end(), std::move(value));
    index_.emplace(std::string_view(Key{}(*it)), it);
    return it;
  }
  // To the end, as the most recent.
  void moveToBack(iterator it) { items_.splice(items_.end(), items_, it); }
  // The item with this one's key to the end; this one appended if there is none.
  void touch(const V& value) {
    if (auto it = find(Key{}(value)); it != items_.end())
      moveToBack(it);
    else
      pushBack(value);
  }
  iterator erase(iterator it) {
    index_.erase(std::string_view(Key{}(*it)));
    return items_.erase(it);
  }
  bool remove(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    auto item = it->second;
    index_.erase(it);
    items_.erase(item);
    return true;
  }
  void clear() {
    index_.clear();
    items_.clear();
  }

 private:
  std::list<V> items_;
  // Views of the keys inside the list's nodes, which never move.
  std::unordered_map<std::string_view, iterator> index_;
};

}  // namespace korvane
