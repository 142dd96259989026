// The base of the lists the views show (peers, files, clients, tabs, terminals): a Qt list
// model over a vector of typed rows, each with a key. Every change tells the views exactly
// what changed, so they repaint one row rather than the whole list: a row's update is one
// dataChanged for that row, inserts, removals and moves go through their begin/end calls,
// and assign() turns a freshly read list into the fewest of those steps.
#pragma once

#include <QAbstractListModel>

#include <algorithm>
#include <concepts>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace korvane {

template <typename Row, typename Key = QString>
class ListModel : public QAbstractListModel {
 public:
  using KeyOf = std::function<Key(const Row&)>;

  explicit ListModel(KeyOf keyOf, QObject* parent = nullptr)
      : QAbstractListModel(parent), keyOf_(std::move(keyOf)) {}

  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
      return {};
    return rowData(rows_[static_cast<std::size_t>(index.row())], role);
  }

  const std::vector<Row>& rows() const { return rows_; }
  const Row& at(int row) const { return rows_.at(static_cast<std::size_t>(row)); }
  std::optional<int> indexOf(const Key& key) const {
    const auto& ix = keyIndex();
    auto it = ix.find(key);
    if (it == ix.end()) return std::nullopt;
    return it->second;
  }
  const Row* find(const Key& key) const {
    auto i = indexOf(key);
    return i ? &rows_[static_cast<std::size_t>(*i)] : nullptr;
  }

  // Inserts at `position` (clamped to the list); false when the key is there already.
  bool insert(int position, Row row) {
    if (indexOf(keyOf_(row))) return false;
    position = std::clamp(position, 0, rowCount());
    beginInsertRows(QModelIndex(), position, position);
    rows_.insert(rows_.begin() + position, std::move(row));
    indexValid_ = false;
    endInsertRows();
    return true;
  }
  bool append(Row row) { return insert(rowCount(), std::move(row)); }

  bool remove(const Key& key) {
    auto i = indexOf(key);
    if (!i) return false;
    removeAt(*i);
    return true;
  }
  void removeAt(int position) {
    if (position < 0 || position >= rowCount()) return;
    beginRemoveRows(QModelIndex(), position, position);
    rows_.erase(rows_.begin() + position);
    indexValid_ = false;
    endRemoveRows();
  }

  // Changes the row of `key` in place (keeping its key); one dataChanged for it when it
  // changed. False when there is none.
  template <typename F>
  bool update(const Key& key, F&& fn) {
    auto i = indexOf(key);
    if (!i) return false;
    Row& row = rows_[static_cast<std::size_t>(*i)];
    std::optional<Row> before;
    if constexpr (std::equality_comparable<Row>) before = row;
    fn(row);
    if constexpr (std::equality_comparable<Row>) {
      if (*before == row) return true;
    }
    rowChanged(*i);
    return true;
  }
  // Replaces the row with the same key (signalled only when it differs), or appends it.
  void upsert(Row row) {
    auto i = indexOf(keyOf_(row));
    if (!i) {
      append(std::move(row));
      return;
    }
    replaceAt(*i, std::move(row));
  }

  // Makes the list equal to `next` (in its order): rows whose key is gone are removed, new
  // keys inserted, rows that moved are moved, changed rows updated. A key that `next` holds
  // twice keeps its first row.
  void assign(std::vector<Row> next) {
    {
      std::unordered_set<Key> seen;
      std::vector<Row> unique;
      unique.reserve(next.size());
      for (Row& r : next)
        if (seen.insert(keyOf_(r)).second) unique.push_back(std::move(r));
      next = std::move(unique);
    }
    std::unordered_set<Key> wanted;
    for (const Row& r : next) wanted.insert(keyOf_(r));

    // Removals, from the end, one signal per run of neighbouring rows.
    for (int i = rowCount() - 1; i >= 0;) {
      if (wanted.count(keyOf_(rows_[static_cast<std::size_t>(i)]))) {
        --i;
        continue;
      }
      int last = i;
      while (i - 1 >= 0 && !wanted.count(keyOf_(rows_[static_cast<std::size_t>(i - 1)]))) --i;
      beginRemoveRows(QModelIndex(), i, last);
      rows_.erase(rows_.begin() + i, rows_.begin() + last + 1);
      endRemoveRows();
      --i;
    }
    indexValid_ = false;

    std::unordered_set<Key> present;
    for (const Row& r : rows_) present.insert(keyOf_(r));
    const int n = static_cast<int>(next.size());
    for (int i = 0; i < n;) {
      const Key key = keyOf_(next[static_cast<std::size_t>(i)]);
      if (!present.count(key)) {
        // Insertions, one signal per run of new keys.
        int end = i + 1;
        while (end < n && !present.count(keyOf_(next[static_cast<std::size_t>(end)]))) ++end;
        beginInsertRows(QModelIndex(), i, end - 1);
        rows_.insert(rows_.begin() + i, std::make_move_iterator(next.begin() + i),
                     std::make_move_iterator(next.begin() + end));
        endInsertRows();
        i = end;
        continue;
      }
      if (keyOf_(rows_[static_cast<std::size_t>(i)]) != key) {
        // Rows before i are already in place, so this key's row lies further down.
        int j = i + 1;
        while (keyOf_(rows_[static_cast<std::size_t>(j)]) != key) ++j;
        beginMoveRows(QModelIndex(), j, j, QModelIndex(), i);
        std::rotate(rows_.begin() + i, rows_.begin() + j, rows_.begin() + j + 1);
        endMoveRows();
      }
      replaceAt(i, std::move(next[static_cast<std::size_t>(i)]));
      ++i;
    }
    indexValid_ = false;
  }

  void clear() {
    if (rows_.empty()) return;
    beginResetModel();
    rows_.clear();
    indexValid_ = false;
    endResetModel();
  }

 protected:
  // What a view asks of one row under `role`.
  virtual QVariant rowData(const Row& row, int role) const = 0;

  // Rows keep their size (the delegates fix it), so a change names every role but the size
  // hint: list views then repaint the row instead of laying the whole list out again.
  void rowChanged(int position) {
    QModelIndex ix = this->index(position, 0);
    if (changeRoles_.isEmpty()) {
      const QList<int> roles = roleNames().keys();
      for (int r : roles)
        if (r != Qt::SizeHintRole) changeRoles_.push_back(r);
    }
    Q_EMIT dataChanged(ix, ix, changeRoles_);
  }

 private:
  void replaceAt(int position, Row row) {
    Row& current = rows_[static_cast<std::size_t>(position)];
    if constexpr (std::equality_comparable<Row>) {
      if (current == row) return;
    }
    current = std::move(row);
    rowChanged(position);
  }

  // Key -> position, rebuilt after the rows were inserted, removed or moved.
  const std::unordered_map<Key, int>& keyIndex() const {
    if (!indexValid_) {
      index_.clear();
      for (std::size_t i = 0; i < rows_.size(); ++i) index_.emplace(keyOf_(rows_[i]), static_cast<int>(i));
      indexValid_ = true;
    }
    return index_;
  }

  KeyOf keyOf_;
  std::vector<Row> rows_;
  QList<int> changeRoles_;
  mutable std::unordered_map<Key, int> index_;
  mutable bool indexValid_ = false;
};

}  // namespace korvane
