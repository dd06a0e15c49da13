// The six event types of the event log and sets of them.
//
// A set is stored in settings as the type names joined by "," ("Error,Warning"); the
// event-log trigger tests a record's Windows type value (0, 1, 2, 4, 8, 16) against a set.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quor {

// The ordinal is the bit number in TEventLogNotificationTypes.
enum class TEventLogNotificationType : std::uint8_t {
  eltSuccess = 0,
  eltErrorType = 1,
  eltWarningType = 2,
  eltInformationType = 3,
  eltAuditSuccess = 4,
  eltAuditFailure = 5,
};

inline constexpr int kEventLogNotificationTypeCount = 6;

// A set of event types held in one byte: bit n stands for the type of ordinal n.
class TEventLogNotificationTypes {
 public:
  constexpr TEventLogNotificationTypes() = default;
  constexpr TEventLogNotificationTypes(std::initializer_list<TEventLogNotificationType> types) {
    for (auto t : types) Include(t);
  }
  // Bits 6 and 7 name no type and are dropped.
  static constexpr TEventLogNotificationTypes FromByte(std::uint8_t bits) {
    TEventLogNotificationTypes s;
    s.FBits = bits & kAllBits;
    return s;
  }
  static constexpr TEventLogNotificationTypes All() { return FromByte(kAllBits); }

  constexpr std::uint8_t ToByte() const { return FBits; }
  constexpr bool Contains(TEventLogNotificationType t) const { return (FBits & Bit(t)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr void Include(TEventLogNotificationType t) { FBits |= Bit(t); }
  constexpr void Exclude(TEventLogNotificationType t) { FBits &= static_cast<std::uint8_t>(~Bit(t)); }
  friend constexpr bool operator==(TEventLogNotificationTypes, TEventLogNotificationTypes) = default;

 private:
  static constexpr std::uint8_t kAllBits = 0x3F;
  static constexpr std::uint8_t Bit(TEventLogNotificationType t) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(t));
  }
  std::uint8_t FBits = 0;
};

// The type's name ("Success", "Error", "Warning", "Information", "AuditSuccess",
// "AuditFailure"); false for a value outside the table.
bool EventTypeToName(TEventLogNotificationType type, std::string& name);
// The type whose name equals `name` without regard to ASCII case; the name is not trimmed.
bool NameToEventType(std::string_view name, TEventLogNotificationType& type);
// The type with that Windows value (0, 1, 2, 4, 8, 16); false for any other value.
bool WindowsTypeToEventType(std::uint32_t windowsType, TEventLogNotificationType& type);
// The Windows value of the type.
std::uint16_t EventTypeToWindowsType(TEventLogNotificationType type);
// True when the value maps to a type and that type is in the set.
bool IsWindowsTypeInSet(TEventLogNotificationTypes types, std::uint32_t windowsType);
// Splits at every "," (nothing trimmed, empty parts kept); unknown parts are skipped.
TEventLogNotificationTypes EventTypesFromText(std::string_view text);
// The names of the set's types in table order joined by ","; the empty set gives "".
std::string EventTypesToText(TEventLogNotificationTypes types);

}  // namespace quor
