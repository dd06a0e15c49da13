/*
 * Translates event types between their ordinal, their Windows value and their name, and turns sets
 * of them into comma-joined text and back. One constant table drives each direction: lookups by
 * type index it directly, lookups by name or Windows value scan it from the top. The two text
 * functions build on the same table, so text written from a set reads back as that set.
 */
#include "foundation/eventlog_types.h"

#include <array>

namespace quor {
namespace {

struct TypeRow {
  TEventLogNotificationType type;
  std::uint16_t windowsValue;
  const char* name;
};

// The row at index n must hold the type of ordinal n, because EventTypeToName and
// EventTypeToWindowsType index by ordinal without looking at the type field.
constexpr std::array<TypeRow, kEventLogNotificationTypeCount> kTypes{{
    {TEventLogNotificationType::eltSuccess, 0, "Success"},
    {TEventLogNotificationType::eltErrorType, 1, "Error"},
    {TEventLogNotificationType::eltWarningType, 2, "Warning"},
    {TEventLogNotificationType::eltInformationType, 4, "Information"},
    {TEventLogNotificationType::eltAuditSuccess, 8, "AuditSuccess"},
    {TEventLogNotificationType::eltAuditFailure, 16, "AuditFailure"},
}};

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

}  // namespace

bool EventTypeToName(TEventLogNotificationType type, std::string& name) {
  auto ordinal = static_cast<std::size_t>(type);
  if (ordinal >= kTypes.size()) return false;
  name = kTypes[ordinal].name;
  return true;
}

bool NameToEventType(std::string_view name, TEventLogNotificationType& type) {
  for (const auto& row : kTypes) {
    if (AsciiEqualNoCase(name, row.name)) {
      type = row.type;
      return true;
    }
  }
  return false;
}

bool WindowsTypeToEventType(std::uint32_t windowsType, TEventLogNotificationType& type) {
  for (const auto& row : kTypes) {
    if (row.windowsValue == windowsType) {
      type = row.type;
      return true;
    }
  }
  return false;
}

std::uint16_t EventTypeToWindowsType(TEventLogNotificationType type) {
  auto ordinal = static_cast<std::size_t>(type);
  return ordinal < kTypes.size() ? kTypes[ordinal].windowsValue : 0;
}

bool IsWindowsTypeInSet(TEventLogNotificationTypes types, std::uint32_t windowsType) {
  // Left unset on purpose: it is read only after WindowsTypeToEventType has returned true and
  // filled it.
  TEventLogNotificationType type;
  return WindowsTypeToEventType(windowsType, type) && types.Contains(type);
}

TEventLogNotificationTypes EventTypesFromText(std::string_view text) {
  TEventLogNotificationTypes result;
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    auto part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    TEventLogNotificationType type;
    // "Error, Warning" gives only Error, since the second part is " Warning" with its blank. An
    // empty text is one empty part and gives the empty set.
    if (NameToEventType(part, type)) result.Include(type);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return result;
}

std::string EventTypesToText(TEventLogNotificationTypes types) {
  std::string text;
  for (const auto& row : kTypes) {
    if (!types.Contains(row.type)) continue;
    if (!text.empty()) text += ',';
    text += row.name;
  }
  return text;
}

}  // namespace quor
