// The values the export settings store, one table row each: the name in the store, the type
// there, the change flag, how the value is taken from and given to the model, what a missing
// value means on loading, and the model's default. Loading, saving and comparing walk these
// rows, and a new connection takes its defaults from them, so a new stored value is one new row.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "export_service/connections.h"

namespace quor {

// The type in the store: REG_SZ, REG_DWORD, REG_QWORD.
enum class TStoredType : std::uint8_t { stText, stDword, stQword };

// A value in its stored form; the alternative's index is its TStoredType.
using TStoredData = std::variant<std::string, std::int32_t, std::int64_t>;

// What loading does when the value is missing from a key that is there.
enum class TStoredMissing : std::uint8_t {
  smKeep,      // the model keeps what it has (its default)
  smEmpty,     // the model gets an empty text
  smRequired,  // the entry cannot be read
};

struct TStoredDefault {
  enum class Kind : std::uint8_t { None, Text, Number, SecretText } kind = Kind::None;
  const char* text = "";
  std::int64_t number = 0;
};

constexpr TStoredDefault DefaultText(const char* text) { return {TStoredDefault::Kind::Text, text, 0}; }
constexpr TStoredDefault DefaultNumber(std::int64_t number) { return {TStoredDefault::Kind::Number, "", number}; }
// Plain text, enciphered with the stored-secret encoder when applied.
constexpr TStoredDefault DefaultSecret(const char* text) { return {TStoredDefault::Kind::SecretText, text, 0}; }

// A row without a change flag of its own (an action's values).
struct TNoFlag {};

template <typename Subject, typename Flag>
struct TStoredValue {
  const char* name;
  TStoredType type;
  Flag flag;
  TStoredData (*get)(const Subject&);
  void (*set)(Subject&, const TStoredData&);
  TStoredMissing missing;
  TStoredDefault def;

  void ApplyDefault(Subject& s) const;
};

// A default in the stored form of `type` (a secret enciphered).
TStoredData StoredDefault(TStoredType type, const TStoredDefault& def);

template <typename Subject, typename Flag>
void TStoredValue<Subject, Flag>::ApplyDefault(Subject& s) const {
  if (def.kind != TStoredDefault::Kind::None) set(s, StoredDefault(type, def));
}

// A row for a value whose model type is its stored type: Get and Set are the model's member
// functions.
template <typename Subject, typename Flag, auto Get, auto Set>
constexpr TStoredValue<Subject, Flag> PlainStoredValue(const char* name, TStoredType type, Flag flag,
                                                       TStoredMissing missing, TStoredDefault def) {
  using V = std::remove_cvref_t<decltype((std::declval<const Subject&>().*Get)())>;
  return {name,
          type,
          flag,
          [](const Subject& s) -> TStoredData { return (s.*Get)(); },
          [](Subject& s, const TStoredData& d) { (s.*Set)(std::get<V>(d)); },
          missing,
          def};
}

using TConnectionValue = TStoredValue<IConnectionItem, TConnectionItemChangedProperty>;
using TActionValue = TStoredValue<ITaskItem, TNoFlag>;

// The values in a connection's own key, in the order a save writes them.
std::span<const TConnectionValue> ConnectionMainValues();
// The values in its "DidavaExportContextVariables" key.
std::span<const TConnectionValue> ConnectionContextValues();
// The values in each of its action keys.
std::span<const TActionValue> ActionValues();

// Gives a new connection the defaults of every row.
void ApplyConnectionDefaults(IConnectionItem& aItem);

}  // namespace quor
