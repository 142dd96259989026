// Observable values, lists and maps of one UI instance. Listeners are Qt connections to
// `changed()`: a view connects with itself as context, so the connection dies with it.
#pragma once

#include <QObject>

#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace korvane {

// A model that tells its listeners when anything about it changed.
class Notifier : public QObject {
  Q_OBJECT
 public:
  explicit Notifier(QObject* parent = nullptr) : QObject(parent) {}
  void notifyListeners() { Q_EMIT changed(); }

  // Runs fn on every change while `context` lives.
  template <typename F>
  QMetaObject::Connection listen(const QObject* context, F&& fn) {
    return QObject::connect(this, &Notifier::changed, context, std::forward<F>(fn));
  }
  // Runs fn on every change while this object lives; removeListener undoes it.
  template <typename F>
  QMetaObject::Connection addListener(F&& fn) {
    return QObject::connect(this, &Notifier::changed, std::forward<F>(fn));
  }
  static void removeListener(const QMetaObject::Connection& c) { QObject::disconnect(c); }

 Q_SIGNALS:
  void changed();
};

using RxBase = Notifier;

// An observable value: `set` notifies only on a change, `refresh` always.
template <typename T>
class Rx : public RxBase {
 public:
  explicit Rx(T initial = T{}) : value_(std::move(initial)) {}
  const T& value() const { return value_; }
  const T& operator()() const { return value_; }
  void set(T v) {
    if constexpr (std::equality_comparable<T>) {
      if (v == value_) return;
    }
    value_ = std::move(v);
    notifyListeners();
  }
  Rx& operator=(T v) {
    set(std::move(v));
    return *this;
  }
  void refresh() { notifyListeners(); }
  // Changes the value in place and notifies.
  template <typename F>
  void update(F&& fn) {
    fn(value_);
    notifyListeners();
  }

 private:
  T value_;
};

// An observable list; every mutator notifies once.
template <typename T>
class RxList : public RxBase {
 public:
  RxList() = default;
  explicit RxList(std::vector<T> items) : items_(std::move(items)) {}
  const std::vector<T>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& at(std::size_t i) const { return items_.at(i); }
  bool contains(const T& v) const {
    for (auto& x : items_)
      if (x == v) return true;
    return false;
  }

  void add(T v) {
    items_.push_back(std::move(v));
    notifyListeners();
  }
  void insert(std::size_t index, T v) {
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(std::min(index, items_.size())),
                  std::move(v));
    notifyListeners();
  }
  // Removes the first element equal to v; notifies only when one was there.
  bool remove(const T& v) {
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (*it == v) {
        items_.erase(it);
        notifyListeners();
        return true;
      }
    return false;
  }
  void removeAt(std::size_t index) {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    notifyListeners();
  }
  void setAt(std::size_t index, T v) {
    items_.at(index) = std::move(v);
    notifyListeners();
  }
  void assign(std::vector<T> items) {
    items_ = std::move(items);
    notifyListeners();
  }
  void clear() {
    items_.clear();
    notifyListeners();
  }

 private:
  std::vector<T> items_;
};

// An observable ordered map; every mutator that changes something notifies once.
template <typename K, typename V>
class RxMap : public RxBase {
 public:
  const std::map<K, V>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool contains(const K& k) const { return items_.count(k) != 0; }
  std::optional<V> value(const K& k) const {
    auto it = items_.find(k);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void set(const K& k, V v) {
    auto it = items_.find(k);
    if (it != items_.end()) {
      if constexpr (std::equality_comparable<V>) {
        if (it->second == v) return;
      }
      it->second = std::move(v);
    } else {
      items_.emplace(k, std::move(v));
    }
    notifyListeners();
  }
  bool remove(const K& k) {
    if (items_.erase(k) == 0) return false;
    notifyListeners();
    return true;
  }
  void clear() {
    if (items_.empty()) return;
    items_.clear();
    notifyListeners();
  }

 private:
  std::map<K, V> items_;
};

}  // namespace korvane
