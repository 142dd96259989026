// The dependency container of one UI instance: entries keyed by (type, tag). Views and
// models find shared objects here; a missing entry is a NotRegistered error.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <map>
#include <utility>

#include <QString>

namespace korvane {

class NotRegistered : public std::runtime_error {
 public:
  NotRegistered(std::string type, QString tag);
  const std::string& type() const { return type_; }
  const QString& tag() const { return tag_; }

 private:
  std::string type_;
  QString tag_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry() { clear(); }

  // Stores obj under (T, tag), replacing a non-permanent entry; a permanent entry stays
  // and is returned instead.
  template <typename T>
  std::shared_ptr<T> put(std::shared_ptr<T> obj, const QString& tag = {}, bool permanent = false) {
    Key k{std::type_index(typeid(T)), tag};
    auto it = entries_.find(k);
    if (it != entries_.end() && it->second.permanent) return std::static_pointer_cast<T>(it->second.obj);
    std::shared_ptr<void> old;  // released after the map holds the new entry
    if (it != entries_.end()) old = std::move(it->second.obj);
    entries_[k] = Entry{obj, permanent, ++order_};
    return obj;
  }
  // The entry of (T, tag); throws NotRegistered when there is none.
  template <typename T>
  std::shared_ptr<T> find(const QString& tag = {}) const {
    auto p = tryFind<T>(tag);
    if (!p) throw NotRegistered(typeName(typeid(T)), tag);
    return p;
  }
  template <typename T>
  std::shared_ptr<T> tryFind(const QString& tag = {}) const {
    auto it = entries_.find(Key{std::type_index(typeid(T)), tag});
    if (it == entries_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second.obj);
  }
  template <typename T>
  bool isRegistered(const QString& tag = {}) const {
    return entries_.count(Key{std::type_index(typeid(T)), tag}) != 0;
  }
  // Removes (T, tag); nothing when absent; a permanent entry only with force.
  template <typename T>
  bool remove(const QString& tag = {}, bool force = false) {
    auto it = entries_.find(Key{std::type_index(typeid(T)), tag});
    if (it == entries_.end() || (it->second.permanent && !force)) return false;
    auto keep = std::move(it->second.obj);  // released after the map no longer holds it
    entries_.erase(it);
    return true;
  }
  std::size_t size() const { return entries_.size(); }
  // The readable name of a type ("korvane::Rx<bool>").
  static std::string typeName(const std::type_info& t);
  // Drops every entry, the newest first.
  void clear();

 private:
  struct Key {
    std::type_index type;
    QString tag;
    bool operator<(const Key& o) const {
      if (type != o.type) return type < o.type;
      return tag < o.tag;
    }
  };
  struct Entry {
    std::shared_ptr<void> obj;
    bool permanent = false;
    uint64_t order = 0;
  };
  std::map<Key, Entry> entries_;
  uint64_t order_ = 0;
};

}  // namespace korvane
