// Small generic helpers: UseInstance (create, use, free), IsOneOf (is a value among values),
// MinOf (smallest element, the first of equal ones), TWarnedValue (warn once per value).
#pragma once

#include "foundation/interfaced_collections.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quor {

// The unusable value last warned of: a value is warned of once while it stays, and again when it
// comes back after a usable or another unusable one. Not thread-safe.
template <typename T>
class TWarnedValue {
 public:
  // True when aValue is unusable and not the one last warned of (it is from now on); a usable
  // value forgets the last warning.
  bool ShouldWarn(const T& aValue, bool aUsable) {
    if (aUsable) {
      FLast.reset();
      return false;
    }
    if (FLast == aValue) return false;
    FLast = aValue;
    return true;
  }

 private:
  std::optional<T> FLast;
};

// Creates a T with its default constructor, hands it to proc and frees it afterwards, also when
// proc throws (the exception passes on). An empty proc creates nothing.
template <typename T>
void UseInstance(const std::function<void(T&)>& proc) {
  if (!proc) return;
  auto instance = std::make_unique<T>();
  proc(*instance);
}

// True when some element equals value (operator==; texts compare exactly), tested in order.
template <typename T>
bool IsOneOf(const T& value, std::span<const T> values) {
  for (const auto& v : values)
    if (v == value) return true;
  return false;
}

template <typename T>
bool IsOneOf(const T& value, std::initializer_list<T> values) {
  return IsOneOf<T>(value, std::span<const T>(values.begin(), values.size()));
}

// The smallest element by comparer (negative: less), else by operator<; among equal smallest
// elements the first wins. Raises EArgumentOutOfRangeException for no elements.
template <typename T>
T MinOf(std::span<const T> values, const TComparison<T>& comparer = {}) {
  if (values.empty()) EArgumentOutOfRangeException::RaiseException(kArgumentOutOfRange);
  auto less = [&](const T& a, const T& b) { return comparer ? comparer(a, b) < 0 : a < b; };
  const T* result = &values[0];
  for (const auto& v : values.subspan(1))
    if (less(v, *result)) result = &v;
  return *result;
}

template <typename T>
T MinOf(std::initializer_list<T> values, const TComparison<T>& comparer = {}) {
  return MinOf<T>(std::span<const T>(values.begin(), values.size()), comparer);
}

}  // namespace quor
