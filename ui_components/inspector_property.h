// What a property inspector shows of an object, without Qt: the object hands out a list of
// property descriptors (name, kind, getter, optional setter, set members, child properties) in
// place of published-property run-time type information. The inspector (inspector.h) builds
// its rows from the list; objects that offer such a list stay plain C++ and are tested without
// a window.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace quor::ui {

enum class TInspectorKind : std::uint8_t {
  Integer,  // std::int64_t, within 32 bits
  String,   // std::string (UTF-8)
  Boolean,  // bool
  Set,      // std::int64_t, bit n = member n
  Group,    // no value; the rows come from Children
  Custom,   // std::any; shown and edited by the item class registered for TypeName
};

using TInspectorValue = std::variant<std::monostate, bool, std::int64_t, std::string, std::any>;

struct TInspectorProperty {
  std::string Name;
  TInspectorKind Kind = TInspectorKind::String;
  std::string TypeName;  // picks a registered item class ("TRestingTime_List", ...)
  std::function<TInspectorValue()> Get;
  std::function<void(const TInspectorValue&)> Set;  // empty: read-only
  std::vector<std::string> Members;                 // Set: member names in ordinal order
  std::function<std::vector<TInspectorProperty>()> Children;

  bool ReadOnly() const { return !Set; }
};

using TInspectorProperties = std::vector<TInspectorProperty>;

// Typed access to a value of the kinds above; a wrong alternative raises std::bad_variant_access.
inline std::int64_t InspectorInt(const TInspectorValue& v) { return std::get<std::int64_t>(v); }
inline const std::string& InspectorString(const TInspectorValue& v) { return std::get<std::string>(v); }
inline bool InspectorBool(const TInspectorValue& v) { return std::get<bool>(v); }

}  // namespace quor::ui
