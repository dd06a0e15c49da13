/*
 * Writes a connection as an XML document and reads such a document back into a connection. Writing
 * builds a pugixml tree from the getters and saves it to a stream, a string or a file. Reading
 * from a file or stream first collects the whole text and hands it to SetXML, which checks the
 * root and the signature, applies the elements to a copy and only then carries the copy's values
 * to the target. Elements without text leave the value as it was. Numbers and dates pass through
 * strict converters that throw instead of guessing.
 */
#include "export_service/connection_xml.h"

#include <fcntl.h>
#include <pugixml.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "export_service/connections.h"
#include "platform/atomic_file.h"
#include "platform/unique_fd.h"

namespace quor {

namespace {

// Only written, as the root's namespace declarations. pugixml does not resolve namespaces, so on
// reading a prefix is simply part of the element name and has to appear literally as qdvs, qdvo or
// qdvd.
constexpr char kNsStruct[] = "urn:quor:native:qdv_struct";
constexpr char kNsObjects[] = "urn:quor:native:qdv_objects";
constexpr char kNsData[] = "urn:quor:native:qdv_data";

// ---------------------------------------------------------------------------------------------
// Text conversions with the platform's conversion errors.

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  // The result points into the caller's text and must not outlive it. Space and all control bytes
  // below it are stripped, which covers line breaks and tabs around a value. The casts to unsigned
  // char keep UTF-8 bytes from 0x80 up from counting as negative and being stripped too.
  return s;
}

// Accepts a whole decimal number with blanks around it, so " +42 " gives 42 and "42x" throws.
std::int32_t StrToInt(std::string_view text) {
  std::string_view t = Trimmed(text);
  std::int64_t v = 0;
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Parsing into 64 bits lets the range check below see a value such as 2147483648 instead of a
  // wrapped one; numbers too large even for 64 bits come back as an error in ec. from_chars takes
  // no leading '+', hence its removal before.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size() || v < INT32_MIN || v > INT32_MAX)
    plat::EConvertError::RaiseException("'{}' ist kein gültiger Integerwert", text);
  return static_cast<std::int32_t>(v);
}

// Takes "true" and "false" in any case, otherwise a number: "0" gives false, while "1", "-1" and
// "0.5" give true.
bool StrToBool(std::string_view text) {
  std::string_view t = Trimmed(text);
  auto equalsNoCase = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
  };
  if (equalsNoCase(t, "true")) return true;
  if (equalsNoCase(t, "false")) return false;
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars also understands "inf" and "nan", which the isfinite test turns away. The
  // comparison with ptr refuses trailing characters, as in "1 x".
  if (t.empty() || ec != std::errc{} || ptr != t.data() + t.size() || !std::isfinite(v))
    plat::EConvertError::RaiseException("'{}' ist kein gültiger boolescher Wert", text);
  return v != 0;
}

// The days are held in one byte. Without the range check, 256 would be cut to 0 by the cast and
// pass for a valid value.
std::uint8_t StrToDays(std::string_view text) {
  std::int32_t v = StrToInt(text);
  if (v < 0 || v > 255) plat::EConvertError::RaiseException("'{}' ist kein gültiger Integerwert", text);
  return static_cast<std::uint8_t>(v);
}

// ---------------------------------------------------------------------------------------------
// Connection files: the settings window shows these errors as they are, so they are German and
// name the file. They stay std::system_error with the errno.

class EConnectionFileError : public std::system_error {
 public:
  EConnectionFileError(int err, std::string text)
      : std::system_error(err, std::generic_category()), FText(std::move(text)) {}
  // std::system_error would append the category's own message to its text; this returns the German
  // sentence alone, while code() still gives the errno to callers that catch the base class.
  const char* what() const noexcept override { return FText.c_str(); }

 private:
  std::string FText;
};

// Errors without a sentence of their own get the number and the system's text, so that nothing is
// reported without a cause.
std::string FileErrorText(int err) {
  switch (err) {
    case ENOENT: return "Datei oder Ordner nicht gefunden.";
    case EACCES:
    case EPERM: return "Zugriff verweigert.";
    case EROFS: return "Das Dateisystem ist schreibgeschützt.";
    case ENOSPC: return "Auf dem Datenträger ist kein Platz mehr frei.";
    case EDQUOT: return "Das Speicherkontingent ist erschöpft.";
    case EFBIG: return "Die Datei wird zu groß.";
    case EISDIR: return "Das ist ein Ordner.";
    case ENOTDIR: return "Ein Teil des Pfades ist kein Ordner.";
    case ENAMETOOLONG: return "Der Name ist zu lang.";
    case ELOOP: return "Zu viele symbolische Verknüpfungen.";
    case EIO: return "Ein-/Ausgabefehler.";
    case EBUSY: return "Die Datei ist belegt.";
    case EMFILE:
    case ENFILE: return "Zu viele offene Dateien.";
    default: return fmt::format("Systemfehler {} ({}).", err, std::strerror(err));
  }
}

// The last argument is the German participle that completes the sentence, such as "geöffnet" or
// "gelesen". Callers pass errno by value, so the formatting here cannot change the number being
// reported.
[[noreturn]] void RaiseFileError(int err, const std::string& aFileName, const char* what) {
  throw EConnectionFileError(err, fmt::format("Die Datei „{}“ kann nicht {} werden: {}", aFileName, what,
                                              FileErrorText(err)));
}

// The mode comes from stat or fstat, which follow symbolic links, so a link is judged by its
// target. No system call has failed here, hence the project's own exception instead of one with an
// errno.
[[noreturn]] void RaiseNotARegularFile(const std::string& aFileName, mode_t mode) {
  const char* kind = S_ISDIR(mode)                      ? "ein Ordner"
                     : S_ISFIFO(mode)                   ? "eine benannte Pipe (FIFO)"
                     : S_ISSOCK(mode)                   ? "ein Socket"
                     : S_ISCHR(mode) || S_ISBLK(mode)   ? "ein Gerät"
                                                        : "keine gewöhnliche Datei";
  EQuorDorvaneException::RaiseException("Die Datei „{}“ ist keine Verbindungsdatei: sie ist {}.", aFileName, kind);
}

// ---------------------------------------------------------------------------------------------
// Writing

void TextElement(pugi::xml_node parent, const char* name, const std::string& text) {
  // The element is written even for an empty text, but then without a text node.
  // TryGetElementValue finds nothing in it, so on loading it counts the same as an absent element.
  auto e = parent.append_child(name);
  if (!text.empty()) e.text().set(text.c_str());
}

void ContextVariable(pugi::xml_node parent, const char* name, const char* variable, const std::string& text) {
  auto e = parent.append_child(name);
  e.append_attribute("context_variable_name") = variable;
  if (!text.empty()) e.text().set(text.c_str());
}

// The flag picks between two spellings of the event elements: the failure action is written with
// event_id and event_categorie, the other two with EventID and EventCategorie. ApplyAction reads
// both spellings for each action.
void ActionElement(pugi::xml_node parent, const char* name, const ITaskItem& action, bool snakeCaseEvent) {
  auto e = parent.append_child(name);
  TextElement(e, "qdvd:program_or_script", action.GetFileName());
  TextElement(e, "qdvd:arguments", action.GetArguments());
  TextElement(e, "qdvd:directory", action.GetDirectory());
  TextElement(e, "qdvd:verb", action.GetVerb());
  TextElement(e, snakeCaseEvent ? "qdvd:event_id" : "qdvd:EventID", std::to_string(action.GetEventID()));
  TextElement(e, snakeCaseEvent ? "qdvd:event_categorie" : "qdvd:EventCategorie",
              std::to_string(action.GetEventCategory()));
}

// The element names are the file format: ApplyConnectionData looks them up literally, so a name
// changed here has to change there as well. The order of siblings does not matter for reading.
void BuildDocument(const IConnectionItem& c, pugi::xml_document& doc) {
  // Without a declaration node of its own, pugixml would write a default one that does not name
  // the encoding.
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto root = doc.append_child("qdvs:connection");
  root.append_attribute("version") = "1.0";
  root.append_attribute("xmlns:qdvs") = kNsStruct;
  root.append_attribute("xmlns:qdvo") = kNsObjects;
  root.append_attribute("xmlns:qdvd") = kNsData;

  auto data = root.append_child("qdvo:connection_data");
  data.append_attribute("signature") = kConnectionXMLSignature;
  TextElement(data, "qdvd:guid", plat::GUIDToString(c.GetGUID()));
  TextElement(data, "qdvd:connection_name", c.GetName());
  // Written for information only; ApplyConnectionData takes no value from this element.
  TextElement(data, "qdvd:connection_key", c.GetConnectionKey());
  TextElement(data, "qdvd:export_interval_minutes", std::to_string(c.GetExportIntervalMinutes()));
  TextElement(data, "qdvd:export_trigger_source", c.GetExportTriggerSource());
  TextElement(data, "qdvd:export_trigger_eventID", std::to_string(c.GetExportTriggerEventID()));
  TextElement(data, "qdvd:export_trigger_eventTypes", EventTypesToText(c.GetExportTriggerEventTypes()));

  auto db = data.append_child("qdvo:database");
  TextElement(db, "qdvd:database_file", c.GetDatabaseFileName());
  TextElement(db, "qdvd:server_name", c.GetServerName());
  // The three tokens go out in the encoded form the model holds and come back through the matching
  // SetEncoded setters, so nothing is deciphered on the way.
  TextElement(db, "qdvd:access_token1", c.GetEncodedUserName());
  TextElement(db, "qdvd:access_token2", c.GetEncodedPassword());
  TextElement(db, "qdvd:access_token3", c.GetEncodedRole());
  TextElement(db, "qdvd:character_set", c.GetCharacterSet());
  TextElement(db, "qdvd:no_db_triggers", c.GetNoDBTriggers() ? "True" : "False");

  auto vars = data.append_child("qdvo:didava_export_context_variables");
  ContextVariable(vars, "qdvd:didava_export_path", "DidavaExportPath", c.GetDidavaExportPath());
  ContextVariable(vars, "qdvd:didava_export_user_name", "DidavaExportUserName", c.GetDidavaExportEncodedUser());
  ContextVariable(vars, "qdvd:didava_export_user_password", "DidavaExportUserPassword",
                  c.GetDidavaExportEncodedPassword());
  ContextVariable(vars, "qdvd:didava_export_subfolder", "DidavaExportSubfolder", c.GetDidavaExportSubFolder());
  ContextVariable(vars, "qdvd:didava_export_dbfilename", "DidavaExportDbFilename", c.GetDidavaExportDBFileName());
  ContextVariable(vars, "qdvd:didava_export_characterset", "DidavaExportCharacterSet",
                  c.GetDidavaExportCharacterSet());

  ActionElement(data, "qdvo:on_startexport_action", *c.GetRunOnStartExport(), false);
  ActionElement(data, "qdvo:on_success_action", *c.GetRunOnSuccess(), false);
  ActionElement(data, "qdvo:on_failure_action", *c.GetRunOnFailure(), true);

  const TRestingTime_List& periods = c.GetRestPeriods();
  // With no periods the element is left out altogether. On loading that leaves the target's
  // periods as they are, whereas an element without entries would clear them.
  if (periods.Count() > 0) {
    auto rest = data.append_child("qdvs:rest_periods");
    for (const auto& p : periods.Items()) {
      auto e = rest.append_child("qdvo:rest_period");
      TextElement(e, "qdvd:start_time", DateTimeNumberToText(p->GetStartTime()));
      TextElement(e, "qdvd:end_time", DateTimeNumberToText(p->GetEndTime()));
      TextElement(e, "qdvd:days", std::to_string(p->GetDays()));
    }
  }
}

// pugixml writes a carriage return in text as it is, and every XML reader (pugixml too) turns a
// raw CR, alone or before a line feed, into a line feed: written as a character reference it
// reads back. Only text can hold one raw (attributes are escaped, the indentation is "\n"), and
// in UTF-8 the byte 0x0D is never part of another character.
class TCarriageReturnEscaper : public pugi::xml_writer {
 public:
  explicit TCarriageReturnEscaper(std::ostream& out) : FOut(out) {}
  // pugixml hands over the output in blocks of its own choosing. As a CR is a single byte, a block
  // boundary can never split one, and no state is needed between calls. For "a\rb" this writes
  // "a", then "&#13;", then "b".
  void write(const void* data, std::size_t size) override {
    const char* p = static_cast<const char*>(data);
    const char* const end = p + size;
    for (;;) {
      const char* cr = std::find(p, end, '\r');
      FOut.write(p, cr - p);
      if (cr == end) return;
      FOut.write("&#13;", 5);
      p = cr + 1;
    }
  }

 private:
  // Only borrowed: the stream has to outlive the writer.
  std::ostream& FOut;
};

// The encoding is fixed to UTF-8 both to match the declaration and because the escaper searches
// for single bytes, which would break up the units of a UTF-16 output.
void SaveDocument(const pugi::xml_document& doc, std::ostream& out) {
  TCarriageReturnEscaper writer(out);
  doc.save(writer, "  ", pugi::format_indent, pugi::encoding_utf8);
}

// ---------------------------------------------------------------------------------------------
// Reading

[[noreturn]] void InvalidXml() { EQuorDorvaneException::RaiseException("Invalid xml data"); }

// The text below the named children of `parent`; when several match, the last text wins.
// False (value untouched) when none has text.
bool TryGetElementValue(pugi::xml_node parent, const char* name, std::string& value) {
  // An empty element after a filled one does not undo it: <n>a</n><n/> still gives "a".
  bool found = false;
  for (auto e : parent.children(name))
    for (auto t : e.children())
      if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) {
        value = t.value();
        found = true;
      }
  return found;
}

template <typename F>
void IfText(pugi::xml_node parent, const char* name, F&& apply) {
  // The setter or converter in apply runs only when there is text, so an empty element never
  // reaches StrToInt, which would throw on it. Exceptions from apply pass through to the caller.
  std::string value;
  if (TryGetElementValue(parent, name, value)) apply(value);
}

void ApplyAction(pugi::xml_node e, ITaskItem& a) {
  IfText(e, "qdvd:program_or_script", [&](const std::string& v) { a.SetFileName(v); });
  IfText(e, "qdvd:arguments", [&](const std::string& v) { a.SetArguments(v); });
  IfText(e, "qdvd:directory", [&](const std::string& v) { a.SetDirectory(v); });
  IfText(e, "qdvd:verb", [&](const std::string& v) { a.SetVerb(v); });
  std::string v;
  // The first spelling that has text wins and ends the search, so event_id goes before EventID
  // when a file holds both. The string can be shared by both loops because it is read only after a
  // successful lookup.
  for (const char* name : {"qdvd:event_id", "qdvd:EventID"})
    if (TryGetElementValue(e, name, v)) {
      a.SetEventID(StrToInt(v));
      break;
    }
  // Three spellings are accepted: the writer produces the last two, and event_category is read in
  // addition to them.
  for (const char* name : {"qdvd:event_category", "qdvd:event_categorie", "qdvd:EventCategorie"})
    if (TryGetElementValue(e, name, v)) {
      a.SetEventCategory(StrToInt(v));
      break;
    }
}

// Works directly on the item it is given and may throw halfway, with some values already set. That
// is why SetXML passes it a copy and not the target.
void ApplyConnectionData(pugi::xml_node data, IConnectionItem& c) {
  IfText(data, "qdvd:guid", [&](const std::string& v) { c.SetGUID(plat::StringToGUID(v)); });
  IfText(data, "qdvd:connection_name", [&](const std::string& v) { c.SetName(v); });
  IfText(data, "qdvd:export_interval_minutes", [&](const std::string& v) { c.SetExportIntervalMinutes(StrToInt(v)); });
  IfText(data, "qdvd:export_trigger_source", [&](const std::string& v) { c.SetExportTriggerSource(v); });
  IfText(data, "qdvd:export_trigger_eventID", [&](const std::string& v) { c.SetExportTriggerEventID(StrToInt(v)); });
  IfText(data, "qdvd:export_trigger_eventTypes",
         [&](const std::string& v) { c.SetExportTriggerEventTypes(EventTypesFromText(v)); });
  // Repeated group elements are applied in document order, so for each value the last one with
  // text stands.
  for (auto db : data.children("qdvo:database")) {
    IfText(db, "qdvd:database_file", [&](const std::string& v) { c.SetDatabaseFileName(v); });
    IfText(db, "qdvd:server_name", [&](const std::string& v) { c.SetServerName(v); });
    IfText(db, "qdvd:access_token1", [&](const std::string& v) { c.SetEncodedUserName(v); });
    IfText(db, "qdvd:access_token2", [&](const std::string& v) { c.SetEncodedPassword(v); });
    IfText(db, "qdvd:access_token3", [&](const std::string& v) { c.SetEncodedRole(v); });
    IfText(db, "qdvd:character_set", [&](const std::string& v) { c.SetCharacterSet(v); });
    IfText(db, "qdvd:no_db_triggers", [&](const std::string& v) { c.SetNoDBTriggers(StrToBool(v)); });
  }
  for (auto vars : data.children("qdvo:didava_export_context_variables")) {
    IfText(vars, "qdvd:didava_export_path", [&](const std::string& v) { c.SetDidavaExportPath(v); });
    IfText(vars, "qdvd:didava_export_user_name", [&](const std::string& v) { c.SetDidavaExportEncodedUser(v); });
    IfText(vars, "qdvd:didava_export_user_password",
           [&](const std::string& v) { c.SetDidavaExportEncodedPassword(v); });
    IfText(vars, "qdvd:didava_export_subfolder", [&](const std::string& v) { c.SetDidavaExportSubFolder(v); });
    IfText(vars, "qdvd:didava_export_dbfilename", [&](const std::string& v) { c.SetDidavaExportDBFileName(v); });
    IfText(vars, "qdvd:didava_export_characterset",
           [&](const std::string& v) { c.SetDidavaExportCharacterSet(v); });
  }
  for (auto e : data.children("qdvo:on_startexport_action")) ApplyAction(e, *c.GetRunOnStartExport());
  for (auto e : data.children("qdvo:on_success_action")) ApplyAction(e, *c.GetRunOnSuccess());
  for (auto e : data.children("qdvo:on_failure_action")) ApplyAction(e, *c.GetRunOnFailure());
  for (auto rest : data.children("qdvs:rest_periods")) {
    TRestingTime_List& list = c.GetRestPeriods();
    // Clearing once per rest_periods element means that the periods of the last such element
    // replace the earlier ones instead of adding to them.
    list.Clear();
    for (auto e : rest.children("qdvo:rest_period")) {
      // The period is already in the list when its values are read; one that lacks an element
      // keeps the value AddItem gave it.
      auto p = list.AddItem();
      IfText(e, "qdvd:start_time", [&](const std::string& v) { p->SetStartTime(TextToDateTimeNumber(v)); });
      IfText(e, "qdvd:end_time", [&](const std::string& v) { p->SetEndTime(TextToDateTimeNumber(v)); });
      IfText(e, "qdvd:days", [&](const std::string& v) { p->SetDays(StrToDays(v)); });
    }
  }
}

// Event id and category are set explicitly after Assign, so that both actions end up with the same
// numbers whatever Assign itself carries over.
void CopyAction(const ITaskItem& from, ITaskItem& to) {
  to.Assign(from);
  to.SetEventID(from.GetEventID());
  to.SetEventCategory(from.GetEventCategory());
}

// Compares position by position, so the same periods in another order count as different. The
// count is checked first because the loop indexes both lists with one bound.
bool SamePeriods(const TRestingTime_List& a, const TRestingTime_List& b) {
  if (a.Count() != b.Count()) return false;
  for (int i = 0; i < a.Count(); ++i) {
    const auto& x = *a[i];
    const auto& y = *b[i];
    // Bitwise, so that a stored value that is not a number still compares equal to itself.
    auto same = [](double l, double r) { return std::memcmp(&l, &r, sizeof l) == 0; };
    if (x.GetDays() != y.GetDays() || !same(x.GetStartTime(), y.GetStartTime()) ||
        !same(x.GetEndTime(), y.GetEndTime()))
      return false;
  }
  return true;
}

// Every value of `from` set on `to` through its setters; an equal value changes nothing there.
void TransferValues(const IConnectionItem& from, IConnectionItem& to) {
  // The GUID has to go first. An unnamed connection shows its GUID text as its name, so with equal
  // GUIDs two unnamed connections show the same name and the check below skips SetName. In the
  // other order, the GUID text would be stored as if it were a real name.
  to.SetGUID(from.GetGUID());
  // GetName would give the GUID text for an unnamed connection; take the stored name only when
  // it differs from what `to` shows.
  if (from.GetName() != to.GetName()) to.SetName(from.GetName());
  to.SetExportIntervalMinutes(from.GetExportIntervalMinutes());
  to.SetExportTriggerSource(from.GetExportTriggerSource());
  to.SetExportTriggerEventID(from.GetExportTriggerEventID());
  to.SetExportTriggerEventTypes(from.GetExportTriggerEventTypes());
  to.SetDatabaseFileName(from.GetDatabaseFileName());
  to.SetServerName(from.GetServerName());
  to.SetEncodedUserName(from.GetEncodedUserName());
  to.SetEncodedPassword(from.GetEncodedPassword());
  to.SetEncodedRole(from.GetEncodedRole());
  to.SetCharacterSet(from.GetCharacterSet());
  to.SetNoDBTriggers(from.GetNoDBTriggers());
  to.SetDidavaExportPath(from.GetDidavaExportPath());
  to.SetDidavaExportEncodedUser(from.GetDidavaExportEncodedUser());
  to.SetDidavaExportEncodedPassword(from.GetDidavaExportEncodedPassword());
  to.SetDidavaExportSubFolder(from.GetDidavaExportSubFolder());
  to.SetDidavaExportDBFileName(from.GetDidavaExportDBFileName());
  to.SetDidavaExportCharacterSet(from.GetDidavaExportCharacterSet());
  CopyAction(*from.GetRunOnStartExport(), *to.GetRunOnStartExport());
  CopyAction(*from.GetRunOnSuccess(), *to.GetRunOnSuccess());
  CopyAction(*from.GetRunOnFailure(), *to.GetRunOnFailure());
  // Refilling the list replaces its items even when nothing differs, so it is done only for lists
  // that are not the same.
  if (!SamePeriods(from.GetRestPeriods(), to.GetRestPeriods())) {
    TRestingTime_List& list = to.GetRestPeriods();
    list.Clear();
    for (const auto& p : from.GetRestPeriods().Items()) list.AddItem()->Assign(*p);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string DateTimeNumberToText(TDateTime aValue) {
  // Plenty of room: 15 significant digits with sign, point, leading zeros and exponent stay well
  // below 64 characters.
  char buf[64];
  // to_chars ignores the locale, unlike printf.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, aValue, std::chars_format::general, 15);
  // Fifteen significant digits drop the binary rounding noise: 0.30000000000000004 is written as
  // "0,3". The exponent form starts below 0.0001 and at 1e15.
  std::string s = ec == std::errc{} ? std::string(buf, ptr) : std::string("0");
  // The general form's exponent upper-case, without '+' and leading zeros: "E-5", "E20".
  if (auto e = s.find('e'); e != std::string::npos) {
    std::string exponent = s.substr(e + 1);
    const bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
    // The minimum with size() - 1 always leaves one digit. For 0.00001, to_chars gives "1e-05";
    // the sign is taken off, "05" becomes "5", and the result is "1E-5".
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    s = s.substr(0, e) + "E" + (negative ? "-" : "") + exponent;
  }
  // The files carry a decimal comma, so 45000.75 becomes "45000,75"; TextToDateTimeNumber turns it
  // back.
  for (char& c : s)
    if (c == '.') c = ',';
  return s;
}

TDateTime TextToDateTimeNumber(std::string_view aText) {
  // Works on a private copy, because the separator is replaced in place and the error message
  // below has to show the text as it was given.
  std::string t(Trimmed(aText));
  for (char& c : t)
    if (c == ',') c = '.';
  double v = 0;
  const char* begin = t.data();
  // from_chars accepts a leading minus but no plus, so the plus is stepped over.
  if (!t.empty() && t[0] == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, t.data() + t.size(), v);
  // Both "0,5" and "0.5" are read as 0.5, while "1,5,2" fails because parsing stops at the second
  // separator. A number beyond the range of double, such as "1E400", is reported through ec.
  if (t.empty() || ec != std::errc{} || ptr != t.data() + t.size() || !std::isfinite(v) ||
      t.find_first_of("iInN") != std::string::npos)
    plat::EConvertError::RaiseException("'{}' ist kein gültiger Gleitkommawert", aText);
  return v;
}

void TConnectionXMLWriter::SaveToStream(std::ostream& aStream) const {
  pugi::xml_document doc;
  BuildDocument(FConnection, doc);
  SaveDocument(doc, aStream);
}

std::string TConnectionXMLWriter::GetXML() const {
  std::ostringstream out;
  SaveToStream(out);
  // Calling str() on the moved stream takes its buffer over instead of copying the whole document.
  return std::move(out).str();
}

void TConnectionXMLWriter::SaveToFile(const std::string& aFileName) const {
  // The complete text exists before the file is touched, so an exception while building it leaves
  // the file alone. Mode 0600 limits the file to its owner, since it carries the encoded user
  // names and passwords.
  const std::string xml = GetXML();
  try {
    plat::WriteFileAtomically(aFileName, xml, 0600);
  } catch (const std::system_error& e) {
    const int err = e.code().value();
    // A missing file is no obstacle to writing one, so ENOENT is reported as a missing folder,
    // with the folder named.
    if (err != ENOENT) RaiseFileError(err, aFileName, "geschrieben");
    std::string folder = std::filesystem::path(aFileName).parent_path().string();
    // A bare file name has no parent path; the message then names the current folder as ".".
    if (folder.empty()) folder = ".";
    throw EConnectionFileError(err, fmt::format("Die Datei „{}“ kann nicht geschrieben werden: Der Ordner „{}“ "
                                                "existiert nicht.",
                                                aFileName, folder));
  }
}

// Throws on a document that is malformed, has another root prefix or lacks the expected signature,
// all before the target is touched.
void TConnectionXMLReader::SetXML(std::string_view aValue) {
  pugi::xml_document doc;
  // Without parse_ws_pcdata_single, a value made of blanks only would be dropped and read as
  // absent. The option keeps such text only where it is the element's single child, so the
  // indentation between elements is still ignored.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single;
  if (!doc.load_buffer(aValue.data(), aValue.size(), options, pugi::encoding_auto)) InvalidXml();
  pugi::xml_node root = doc.document_element();
  // The root may have any local name, but its prefix must be qdvs.
  if (!root || std::string_view(root.name()).rfind("qdvs:", 0) != 0) InvalidXml();
  std::string signature;
  bool found = false;
  for (auto data : root.children("qdvo:connection_data"))
    if (auto a = data.attribute("signature")) {
      signature = a.value();
      found = true;
    }
  // The signature comes from the last connection_data element that has the attribute, and a
  // document without any is refused.
  if (!found || signature != kConnectionXMLSignature) InvalidXml();

  // Into a copy first: a value that does not convert leaves the connection as it was.
  auto copy = TConnectionItem::Create();
  copy->BeginUpdate();
  // The copy starts with the target's values, because the document may leave elements out.
  // Starting from a fresh item would carry that item's defaults back into the target for each
  // absent element.
  TransferValues(FTarget, *copy);
  copy->EndUpdate();
  for (auto data : root.children("qdvo:connection_data")) ApplyConnectionData(data, *copy);
  // Reached only when every element was applied without an exception.
  TransferValues(*copy, FTarget);
}

void TConnectionXMLReader::LoadFromStream(std::istream& aStream) {
  // A stream that has already failed reports -1 here, in which case no position is restored below.
  // The error flags have to be cleared before seekg, which does nothing on a failed stream.
  const auto pos = aStream.tellg();
  aStream.clear();
  aStream.seekg(0, std::ios::beg);
  std::string text((std::istreambuf_iterator<char>(aStream)), std::istreambuf_iterator<char>());
  aStream.clear();
  // The position is put back before parsing, so the caller finds it restored even when SetXML
  // throws.
  if (pos != std::streampos(-1)) aStream.seekg(pos);
  SetXML(text);
}

void TConnectionXMLReader::LoadFromFile(const std::string& aFileName) {
  // Shared by the check of the reported size and the check while reading, so both give the same
  // message.
  const auto tooLarge = [&] {
    EQuorDorvaneException::RaiseException("Die Datei „{}“ ist keine Verbindungsdatei: sie ist größer als {} MiB.",
                                          aFileName, kMaxConnectionFileSize / (1024 * 1024));
  };
  // Only a regular file: opening a FIFO waits for a writer and reading it for data, each without
  // end, and opening a device may act on it. Looked at before the open, and again through the
  // descriptor (opened without waiting) for whatever took the name in between.
  struct stat st{};
  if (::stat(aFileName.c_str(), &st) != 0) RaiseFileError(errno, aFileName, "geöffnet");
  if (!S_ISREG(st.st_mode)) RaiseNotARegularFile(aFileName, st.st_mode);
  const plat::UniqueFd fd(::open(aFileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) RaiseFileError(errno, aFileName, "geöffnet");
  // Overwrites the earlier result, so the checks that follow judge the file actually opened and
  // not whatever the name referred to before.
  if (::fstat(fd.get(), &st) != 0) RaiseFileError(errno, aFileName, "gelesen");
  if (!S_ISREG(st.st_mode)) RaiseNotARegularFile(aFileName, st.st_mode);
  // A file of exactly the limit is accepted; one byte more is refused without reading any of it.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxConnectionFileSize) tooLarge();
  // Up to the limit, whatever the size said: a file still growing ends there too. (O_NONBLOCK
  // does not apply to a regular file's reads.)
  std::string text;
  char block[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    // A signal that interrupts the read before any data arrives is no error, so the call is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseFileError(errno, aFileName, "gelesen");
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
    // Checked after each block, so the text never grows past the limit by more than one block
    // before the loading ends.
    if (text.size() > kMaxConnectionFileSize) tooLarge();
  }
  // Parsing starts only after the whole file has been read, so a read error part of the way
  // through leaves the connection unchanged.
  SetXML(text);
}

}  // namespace quor
