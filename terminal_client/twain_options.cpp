/*
 * Keeps the scan options in memory and mirrors them in the registry: construction reads them, and
 * a setter that changes a field writes all of them back. Both directions open the registry through
 * OpenCompanyRegistryRoot and catch std::exception themselves, handing its text to ReportError,
 * which calls one process-wide handler. The stream form is a separate path whose errors do reach
 * the caller. A LoadFromStream that reads to its end finishes with a registry save, so the
 * stream's options replace the stored ones.
 */
#include "terminal_client/twain_options.h"

#include "foundation/stream_helpers.h"
#include "platform/registry.h"

#include <charconv>
#include <cstdio>
#include <mutex>

namespace quor {

namespace {

// ReportError skips the first character when it appends this path to "HKCU\", so the leading
// backslash has to stay.
constexpr const char* kCompanyRoot = "\\Software\\Quor Software";
constexpr const char* kTwainKey = "Twain";
constexpr std::uint32_t kReadRights = 0x20019;
constexpr std::uint32_t kAllRights = 0xF003F;

// Guards gErrorHandler alone, not the option fields.
std::mutex gHandlerLock;
Tzk_TwainSetUpWork::TErrorHandler gErrorHandler;

// The decimal value of a stored text; nothing for a missing or non-numeric one.
bool ReadNumber(plat::TRegistry& aReg, const char* aName, std::int32_t& aOut) {
  if (!aReg.ValueExists(aName)) return false;
  const std::string text = aReg.ReadString(aName);
  std::int32_t v = 0;
  // from_chars skips no blanks and takes no plus sign: "20" gives 20 and "-3" gives -3, while "
  // 20", "+20", "20px" and "99999999999" (out of range) are refused and leave aOut as it was.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  aOut = v;
  return true;
}

void ReadBool(plat::TRegistry& aReg, const char* aName, bool& aOut) {
  std::int32_t v = 0;
  if (ReadNumber(aReg, aName, v)) aOut = v != 0;
}

// The registry root of the maker, opened (made when missing and the rights allow) with aRights.
// Null when reading finds nothing stored yet (a first start is no error).
std::unique_ptr<plat::TRegistry> OpenCompanyRegistryRoot(std::uint32_t aRights) {
  // With write rights a failed open goes on to RaiseException and never returns null, so
  // SaveToRegistry uses the result untested; LoadFromRegistry has to test it.
  auto reg = std::make_unique<plat::TRegistry>(aRights);
  reg->SetRootKey(plat::Hive::CurrentUser);
  const bool write = plat::AccessWantsWrite(aRights);
  if (reg->OpenKey(kCompanyRoot, write)) return reg;
  if (!write && reg->LastError() == plat::ERROR_FILE_NOT_FOUND) return nullptr;
  plat::ERegistryException::RaiseException(reg->LastErrorMsg());
}

}  // namespace

Tzk_TwainSetUpWork::Tzk_TwainSetUpWork() { LoadFromRegistry(); }

Tzk_TwainSetUpWork& Tzk_TwainSetUpWork::Instance() {
  // The constructor reads the registry on the first call, so a handler must be set before that to
  // receive its read errors.
  static Tzk_TwainSetUpWork options;
  return options;
}

void Tzk_TwainSetUpWork::SetErrorHandler(TErrorHandler aHandler) {
  std::lock_guard<std::mutex> g(gHandlerLock);
  gErrorHandler = std::move(aHandler);
}

void Tzk_TwainSetUpWork::ReportError(const std::string& aOperation, const std::string& aMessage) {
  const std::string text = "Unzureichende Rechte zum " + aOperation + " der Registrierungsdatenbank.\rHKCU\\" +
                           std::string(kCompanyRoot + 1) + "\r" + aMessage;
  TErrorHandler handler;
  {
    // The handler is copied under the lock and called outside it, so one that calls
    // SetErrorHandler does not deadlock, and an open dialog holds up no other thread.
    std::lock_guard<std::mutex> g(gHandlerLock);
    handler = gErrorHandler;
  }
  try {
    if (handler)
      handler(text);
    else
      std::fprintf(stderr, "Twain-Fehler: %s\n", text.c_str());
  } catch (...) {
  }
}

void Tzk_TwainSetUpWork::LoadFromRegistry() {
  try {
    auto reg = OpenCompanyRegistryRoot(kReadRights);
    if (reg && reg->OpenKey(kTwainKey, false)) {
      std::int32_t v = 0;
      if (ReadNumber(*reg, "Version", v)) fVersion = static_cast<Tzk_TwainVersion>(v);
      ReadBool(*reg, "ShowDialog", fShowDialog);
      ReadBool(*reg, "QuestIterate", fQuestIterate);
      ReadBool(*reg, "RemoveEmptyPages", fRemoveEmptyPages);
      ReadBool(*reg, "PanAndScan", fPanAndScan);
      ReadNumber(*reg, "Rand", fRand);
      ReadBool(*reg, "DetectSeperateSheet", fDetectSeperateSheet);
    }
  } catch (const std::exception& e) {
    ReportError("Lesen", e.what());
  }
  fModified = true;
}

// Change sets the field before it calls this, so a failed save leaves the new value in memory. If
// a write throws part way, the values before it are already stored.
void Tzk_TwainSetUpWork::SaveToRegistry() {
  try {
    auto reg = OpenCompanyRegistryRoot(kAllRights);
    if (!reg->OpenKey(kTwainKey, true)) plat::ERegistryException::RaiseException(reg->LastErrorMsg());
    const auto b = [](bool v) { return std::string(v ? "1" : "0"); };
    reg->WriteString("Version", std::to_string(static_cast<std::int32_t>(fVersion)));
    reg->WriteString("ShowDialog", b(fShowDialog));
    reg->WriteString("QuestIterate", b(fQuestIterate));
    reg->WriteString("RemoveEmptyPages", b(fRemoveEmptyPages));
    reg->WriteString("PanAndScan", b(fPanAndScan));
    reg->WriteString("Rand", std::to_string(fRand));
    reg->WriteString("DetectSeperateSheet", b(fDetectSeperateSheet));
  } catch (const std::exception& e) {
    ReportError("Schreiben", e.what());
  }
  fModified = true;
}

void Tzk_TwainSetUpWork::SaveToStream(TStream& AStream) {
  // LoadFromStream reads the fields in exactly this order and width, so both must change together.
  WriteWord(AStream, 1);
  WriteInteger(AStream, static_cast<std::int32_t>(fVersion));
  WriteByte(AStream, fShowDialog);
  WriteByte(AStream, fQuestIterate);
  WriteByte(AStream, fRemoveEmptyPages);
  WriteByte(AStream, fPanAndScan);
  WriteInteger(AStream, fRand);
  WriteByte(AStream, fDetectSeperateSheet);
}

void Tzk_TwainSetUpWork::LoadFromStream(TStream& AStream) {
  // A marker of 0 ends the reading after this word and keeps the current options. The version that
  // follows any other marker is read only to move past it.
  if (ReadWord(AStream) != 0) {
    // Every field is read before one changes: a stream that ends early raises and changes nothing.
    ReadInteger(AStream);
    const bool showDialog = ReadByte(AStream) != 0;
    const bool questIterate = ReadByte(AStream) != 0;
    const bool removeEmptyPages = ReadByte(AStream) != 0;
    const bool panAndScan = ReadByte(AStream) != 0;
    const std::int32_t rand = ReadInteger(AStream);
    const bool detectSeperateSheet = ReadByte(AStream) != 0;
    // Streams of old clients carry the old command set; this program always asks the new one.
    fVersion = Tzk_TwainVersion::TwainVersionNew;
    fShowDialog = showDialog;
    fQuestIterate = questIterate;
    fRemoveEmptyPages = removeEmptyPages;
    fPanAndScan = panAndScan;
    fRand = rand;
    fDetectSeperateSheet = detectSeperateSheet;
  }
  // The fields were set directly, so one save covers them all instead of one for each changed
  // field. It also runs after a marker of 0.
  SaveToRegistry();
}

}  // namespace quor
