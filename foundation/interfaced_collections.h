// Reference-counted collections: a list and a dictionary handed around as interfaces
// (std::shared_ptr<Izk_List<T>>, std::shared_ptr<Izk_Dictionary<K, V>>) and freed when the last
// reference goes, plus the generic enumerator interfaces.
//
// The list follows the platform's generic list: every addition and removal passes through the
// virtual hook Notify (cnAdded, cnRemoved, cnExtracted) after the list has changed, so a
// descendant can react to changes (the watchdog's list does); OnNotify is called from the base
// hook. The collections are not locked: one thread changes a collection at a time.
#pragma once

#include "platform/exception.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quor {

// The platform's errors of its collection classes.
QUOR_EXCEPTION_CLASS(EArgumentOutOfRangeException, Exception);
QUOR_EXCEPTION_CLASS(EListError, Exception);

inline constexpr const char* kArgumentOutOfRange = "Argument außerhalb des Bereichs";
inline constexpr const char* kItemNotFound = "Element nicht gefunden";
inline constexpr const char* kDuplicateItem = "Duplikate nicht zulässig";

enum class TCollectionNotification { cnAdded, cnRemoved, cnExtracted };

// Orders by the comparer when given, else by operator< (or not at all when T has none):
// negative, zero or positive, as the platform's comparers answer.
template <typename T>
using TComparison = std::function<int(const T&, const T&)>;

namespace collections_detail {
template <typename T>
int DefaultCompare(const T& a, const T& b) {
  if constexpr (requires { a < b; }) {
    return a < b ? -1 : (b < a ? 1 : 0);
  } else {
    EListError::RaiseException("Kein Standardvergleich für diesen Elementtyp");
  }
}
template <typename T>
bool DefaultEquals(const T& a, const T& b) {
  if constexpr (requires { a == b; }) {
    return a == b;
  } else {
    return DefaultCompare(a, b) == 0;
  }
}
}  // namespace collections_detail

template <typename T>
class Izk_Enumerator {
 public:
  virtual ~Izk_Enumerator() = default;
  virtual T GetCurrent() const = 0;
  virtual bool MoveNext() = 0;
};

namespace collections_detail {
// Walks a copy taken when the enumerator was made, so changes to the collection do not upset it.
template <typename T>
class SnapshotEnumerator : public Izk_Enumerator<T> {
 public:
  explicit SnapshotEnumerator(std::vector<T> items) : items_(std::move(items)) {}
  T GetCurrent() const override {
    if (pos_ < 0 || pos_ >= static_cast<int>(items_.size()))
      EArgumentOutOfRangeException::RaiseException(kArgumentOutOfRange);
    return items_[static_cast<std::size_t>(pos_)];
  }
  bool MoveNext() override {
    if (pos_ < static_cast<int>(items_.size())) ++pos_;
    return pos_ < static_cast<int>(items_.size());
  }

 private:
  std::vector<T> items_;
  int pos_ = -1;
};
}  // namespace collections_detail

template <typename T>
class Izk_Enumeration {
 public:
  virtual ~Izk_Enumeration() = default;
  virtual std::shared_ptr<Izk_Enumerator<T>> GetEnumerator() = 0;
};

template <typename T>
class Izk_List {
 public:
  virtual ~Izk_List() = default;
  virtual int GetCount() const = 0;
  int Count() const { return GetCount(); }
  virtual int Add(const T& value) = 0;
  virtual void Notify(const T& item, TCollectionNotification action) = 0;
  // Raises EArgumentOutOfRangeException for an index outside 0..Count()-1.
  virtual T GetItem(int index) const = 0;
  virtual void SetItem(int index, const T& value) = 0;
  T operator[](int index) const { return GetItem(index); }
  virtual void AddRange(const std::vector<T>& values) = 0;
  virtual void Insert(int index, const T& value) = 0;
  virtual void InsertRange(int index, const std::vector<T>& values) = 0;
  // Removes the first equal item; its former index, or -1.
  virtual int Remove(const T& value) = 0;
  virtual void Delete(int index) = 0;
  virtual void DeleteRange(int index, int count) = 0;
  // Removes the first equal item without the removal notice (cnExtracted); T{} when none.
  virtual T Extract(const T& value) = 0;
  virtual void Exchange(int index1, int index2) = 0;
  virtual void Move(int curIndex, int newIndex) = 0;
  virtual T First() const = 0;
  virtual T Last() const = 0;
  virtual void Clear() = 0;
  virtual bool Contains(const T& value) const = 0;
  virtual int IndexOf(const T& value) const = 0;
  virtual int LastIndexOf(const T& value) const = 0;
  virtual void Reverse() = 0;
  virtual void Sort() = 0;
  virtual void Sort(const TComparison<T>& comparer) = 0;
  virtual bool BinarySearch(const T& item, int& foundIndex) const = 0;
  virtual bool BinarySearch(const T& item, int& foundIndex, const TComparison<T>& comparer) const = 0;
  virtual void TrimExcess() = 0;
  virtual std::vector<T> ToArray() const = 0;
  // A new enumerator over the list; the caller owns it.
  virtual std::unique_ptr<Izk_Enumerator<T>> GetEnumerator() const = 0;
};

template <typename T>
class TInterfacedList : public Izk_List<T> {
 public:
  TInterfacedList() = default;
  explicit TInterfacedList(TComparison<T> comparer) : comparer_(std::move(comparer)) {}
  TInterfacedList(const TInterfacedList&) = delete;
  TInterfacedList& operator=(const TInterfacedList&) = delete;

  // Called by the base Notify for every change.
  std::function<void(const T& item, TCollectionNotification action)> OnNotify;

  int GetCount() const override { return static_cast<int>(items_.size()); }

  int Add(const T& value) override {
    items_.push_back(value);
    Notify(items_.back(), TCollectionNotification::cnAdded);
    return GetCount() - 1;
  }

  void Notify(const T& item, TCollectionNotification action) override {
    if (OnNotify) OnNotify(item, action);
  }

  T GetItem(int index) const override {
    CheckIndex(index);
    return items_[static_cast<std::size_t>(index)];
  }

  void SetItem(int index, const T& value) override {
    CheckIndex(index);
    T old = std::exchange(items_[static_cast<std::size_t>(index)], value);
    Notify(old, TCollectionNotification::cnRemoved);
    Notify(value, TCollectionNotification::cnAdded);
  }

  void AddRange(const std::vector<T>& values) override {
    for (const auto& v : values) Add(v);
  }

  void Insert(int index, const T& value) override {
    if (index < 0 || index > GetCount()) OutOfRange();
    items_.insert(items_.begin() + index, value);
    Notify(value, TCollectionNotification::cnAdded);
  }

  void InsertRange(int index, const std::vector<T>& values) override {
    if (index < 0 || index > GetCount()) OutOfRange();
    for (const auto& v : values) Insert(index++, v);
  }

  int Remove(const T& value) override {
    int i = IndexOf(value);
    if (i >= 0) Delete(i);
    return i;
  }

  void Delete(int index) override {
    CheckIndex(index);
    T old = std::move(items_[static_cast<std::size_t>(index)]);
    items_.erase(items_.begin() + index);
    Notify(old, TCollectionNotification::cnRemoved);
  }

  void DeleteRange(int index, int count) override {
    if (index < 0 || count < 0 || index > GetCount() - count) OutOfRange();
    if (count == 0) return;
    std::vector<T> old(std::make_move_iterator(items_.begin() + index),
                       std::make_move_iterator(items_.begin() + index + count));
    items_.erase(items_.begin() + index, items_.begin() + index + count);
    for (const auto& v : old) Notify(v, TCollectionNotification::cnRemoved);
  }

  T Extract(const T& value) override {
    int i = IndexOf(value);
    if (i < 0) return T{};
    T old = std::move(items_[static_cast<std::size_t>(i)]);
    items_.erase(items_.begin() + i);
    Notify(old, TCollectionNotification::cnExtracted);
    return old;
  }

  void Exchange(int index1, int index2) override {
    CheckIndex(index1);
    CheckIndex(index2);
    std::swap(items_[static_cast<std::size_t>(index1)], items_[static_cast<std::size_t>(index2)]);
  }

  void Move(int curIndex, int newIndex) override {
    CheckIndex(curIndex);
    CheckIndex(newIndex);
    if (curIndex == newIndex) return;
    T v = std::move(items_[static_cast<std::size_t>(curIndex)]);
    items_.erase(items_.begin() + curIndex);
    items_.insert(items_.begin() + newIndex, std::move(v));
  }

  T First() const override { return GetItem(0); }
  T Last() const override { return GetItem(GetCount() - 1); }
  void Clear() override { DeleteRange(0, GetCount()); }
  bool Contains(const T& value) const override { return IndexOf(value) >= 0; }

  int IndexOf(const T& value) const override {
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (Equals(items_[i], value)) return static_cast<int>(i);
    return -1;
  }

  int LastIndexOf(const T& value) const override {
    for (std::size_t i = items_.size(); i-- > 0;)
      if (Equals(items_[i], value)) return static_cast<int>(i);
    return -1;
  }

  void Reverse() override { std::reverse(items_.begin(), items_.end()); }
  void Sort() override { Sort(Comparer()); }
  void Sort(const TComparison<T>& comparer) override {
    std::stable_sort(items_.begin(), items_.end(),
                     [&](const T& a, const T& b) { return comparer(a, b) < 0; });
  }

  bool BinarySearch(const T& item, int& foundIndex) const override {
    return BinarySearch(item, foundIndex, Comparer());
  }
  // On a miss, foundIndex is where the item would be inserted.
  bool BinarySearch(const T& item, int& foundIndex, const TComparison<T>& comparer) const override {
    auto it = std::lower_bound(items_.begin(), items_.end(), item,
                               [&](const T& a, const T& b) { return comparer(a, b) < 0; });
    foundIndex = static_cast<int>(it - items_.begin());
    return it != items_.end() && comparer(*it, item) == 0;
  }

  void TrimExcess() override { items_.shrink_to_fit(); }
  std::vector<T> ToArray() const override { return items_; }

  std::unique_ptr<Izk_Enumerator<T>> GetEnumerator() const override {
    return std::make_unique<collections_detail::SnapshotEnumerator<T>>(ToArray());
  }

  // Iteration over the items in place (for this class's own users and descendants).
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 protected:
  TComparison<T> Comparer() const {
    if (comparer_) return comparer_;
    return [](const T& a, const T& b) { return collections_detail::DefaultCompare(a, b); };
  }

 private:
  bool Equals(const T& a, const T& b) const {
    if (comparer_) return comparer_(a, b) == 0;
    return collections_detail::DefaultEquals(a, b);
  }
  void CheckIndex(int index) const {
    if (index < 0 || index >= GetCount()) OutOfRange();
  }
  [[noreturn]] static void OutOfRange() {
    EArgumentOutOfRangeException::RaiseException(kArgumentOutOfRange);
  }

  std::vector<T> items_;
  TComparison<T> comparer_;
};

template <typename K, typename V>
class Izk_Dictionary {
 public:
  virtual ~Izk_Dictionary() = default;
  // Raises EListError "Element nicht gefunden" for a missing key.
  virtual V GetItem(const K& key) const = 0;
  // Sets the value of an existing key; a missing key raises as GetItem does.
  virtual void SetItem(const K& key, const V& value) = 0;
  virtual int GetCount() const = 0;
  int Count() const { return GetCount(); }
  // Raises EListError "Duplikate nicht zulässig" when the key exists.
  virtual void Add(const K& key, const V& value) = 0;
  virtual void Remove(const K& key) = 0;
  // Removes and returns the pair; {key, V{}} when the key is missing.
  virtual std::pair<K, V> ExtractPair(const K& key) = 0;
  virtual void Clear() = 0;
  virtual void TrimExcess() = 0;
  virtual bool TryGetValue(const K& key, V& value) const = 0;
  virtual void AddOrSetValue(const K& key, const V& value) = 0;
  virtual bool TryAdd(const K& key, const V& value) = 0;
  virtual bool ContainsKey(const K& key) const = 0;
  virtual bool ContainsValue(const V& value) const = 0;
  virtual std::vector<std::pair<K, V>> ToArray() const = 0;
  virtual std::unique_ptr<Izk_Enumerator<std::pair<K, V>>> GetEnumerator() const = 0;
};

// Unordered, like the platform's hashed dictionary.
template <typename K, typename V, typename Hash = std::hash<K>>
class TInterfacedDictionary : public Izk_Dictionary<K, V> {
 public:
  TInterfacedDictionary() = default;
  TInterfacedDictionary(const TInterfacedDictionary&) = delete;
  TInterfacedDictionary& operator=(const TInterfacedDictionary&) = delete;

  V GetItem(const K& key) const override {
    auto it = map_.find(key);
    if (it == map_.end()) EListError::RaiseException(kItemNotFound);
    return it->second;
  }
  void SetItem(const K& key, const V& value) override {
    auto it = map_.find(key);
    if (it == map_.end()) EListError::RaiseException(kItemNotFound);
    it->second = value;
  }
  int GetCount() const override { return static_cast<int>(map_.size()); }
  void Add(const K& key, const V& value) override {
    if (!map_.emplace(key, value).second) EListError::RaiseException(kDuplicateItem);
  }
  void Remove(const K& key) override { map_.erase(key); }
  std::pair<K, V> ExtractPair(const K& key) override {
    auto it = map_.find(key);
    if (it == map_.end()) return {key, V{}};
    std::pair<K, V> p(it->first, std::move(it->second));
    map_.erase(it);
    return p;
  }
  void Clear() override { map_.clear(); }
  void TrimExcess() override { map_.rehash(0); }
  bool TryGetValue(const K& key, V& value) const override {
    auto it = map_.find(key);
    if (it == map_.end()) {
      value = V{};
      return false;
    }
    value = it->second;
    return true;
  }
  void AddOrSetValue(const K& key, const V& value) override { map_[key] = value; }
  bool TryAdd(const K& key, const V& value) override { return map_.emplace(key, value).second; }
  bool ContainsKey(const K& key) const override { return map_.count(key) != 0; }
  bool ContainsValue(const V& value) const override {
    for (const auto& [k, v] : map_)
      if (collections_detail::DefaultEquals(v, value)) return true;
    return false;
  }
  std::vector<std::pair<K, V>> ToArray() const override {
    return std::vector<std::pair<K, V>>(map_.begin(), map_.end());
  }
  std::unique_ptr<Izk_Enumerator<std::pair<K, V>>> GetEnumerator() const override {
    return std::make_unique<collections_detail::SnapshotEnumerator<std::pair<K, V>>>(ToArray());
  }

  auto begin() const { return map_.begin(); }
  auto end() const { return map_.end(); }

 private:
  std::unordered_map<K, V, Hash> map_;
};

}  // namespace quor
