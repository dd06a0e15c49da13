/*
 * Reads the string items of executables' version records into an upper-case map and serves them by
 * name, by standard index or as an XML fragment. Naming a file triggers the read at once, and each
 * further read merges into the same map instead of replacing it. On top sits a component that
 * swallows read failures and then tells its attached labels to update. Separately, dotted version
 * texts are split into four integers that compare part by part.
 */
#include "foundation/version_info.h"

#include <algorithm>
#include <cctype>
#include <climits>

namespace quor {
namespace {

// The platform's Trim: characters up to the blank go at both ends.
std::string Trim(const std::string& s) {
  // The unsigned casts matter: bytes of non-ASCII UTF-8 text can be negative as plain char and
  // would then count as blanks. An all-blank text ends with b == e and gives "".
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Applied when items are stored and when they are looked up, which makes names case-insensitive.
// toupper is undefined for negative values, hence the cast to unsigned char.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string XmlEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the source characters, so the ampersand of an inserted entity is not escaped
  // again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Item names become element names: anything an XML name cannot hold becomes '_'.
std::string XmlName(const std::string& s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    out += (std::isalnum(u) || c == '_' || c == '-' || c == '.') ? c : '_';
  }
  // A name may not start with a digit, "-" or "."; "2nd item" becomes "2nd_item" above and
  // "_2nd_item" here.
  if (out.empty() || !(std::isalpha(static_cast<unsigned char>(out[0])) || out[0] == '_')) out.insert(0, 1, '_');
  return out;
}

// Decimal conversion as the platform's reads a version part: blanks, a sign, the leading
// digits; nothing numeric (or a number beyond 32 bits) gives 0.
std::int32_t ReadPart(const std::string& part) {
  std::size_t i = 0;
  while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
  long long v = 0;
  bool any = false;
  for (; i < part.size() && std::isdigit(static_cast<unsigned char>(part[i])); ++i) {
    v = v * 10 + (part[i] - '0');
    any = true;
    // Stops before v can overflow on long digit runs. 2147483648 must still pass, since with a
    // minus sign it is the valid INT_MIN; without the sign the range check below turns it into 0.
    if (v > static_cast<long long>(INT_MAX) + 1) return 0;
  }
  if (!any) return 0;
  v = negative ? -v : v;
  if (v > INT_MAX || v < INT_MIN) return 0;
  return static_cast<std::int32_t>(v);
}

}  // namespace

// --- TVersionInfo -------------------------------------------------------------------------

TVersionInfo::TVersionInfo() { SetLibraryName(plat::OwnExecutablePath()); }

TVersionInfo::TVersionInfo(const std::filesystem::path& ALibraryName) { SetLibraryName(ALibraryName); }

// The name is stored before the read, so when Refresh raises, the new name stands beside the items
// read earlier.
void TVersionInfo::SetLibraryName(const std::filesystem::path& Value) {
  fLibraryName = Value;
  Refresh();
}

void TVersionInfo::Refresh() { LoadStringTable(); }

void TVersionInfo::LoadStringTable() {
  // Outside the try block: an error raised here reaches the caller unchanged, while a parse error
  // is raised again with the file name added.
  const auto record = plat::ReadVersionResource(fLibraryName);
  if (!record) return;  // no record: the items stay as they were
  std::vector<std::pair<std::string, std::string>> entries;
  try {
    entries = plat::ParseVersionStrings(*record);
  } catch (const plat::EVersionResourceError& e) {
    plat::EVersionResourceError::RaiseException("The version record of \"{}\" is damaged: {}", fLibraryName.string(), e.what());
  }
  // All or nothing: a damaged record above changed no item.
  for (auto& [key, value] : entries) {
    // Blank values are skipped, so they neither add an item nor clear one read earlier. The
    // trimmed text serves only this test; the value is stored with its blanks.
    if (Trim(value).empty()) continue;
    fVersionInfo_Dict[Upper(key)] = std::move(value);
  }
}

std::string TVersionInfo::VersionInfoItemByName(const std::string& ItemName) const {
  const auto it = fVersionInfo_Dict.find(Upper(Trim(ItemName)));
  if (it == fVersionInfo_Dict.end()) EListError::RaiseException(kItemNotFound);
  return it->second;
}

std::string TVersionInfo::GetByIndex(int Index) const {
  // Checked before the array access below; index 3 reads kStandardItems[2], "FILEVERSION".
  if (Index < 1 || Index > 10) return {};
  const auto it = fVersionInfo_Dict.find(kStandardItems[Index - 1]);
  return it == fVersionInfo_Dict.end() ? std::string() : it->second;
}

// Reads the file again first, so it can raise and can change the items.
std::string TVersionInfo::GetAsXML() {
  Refresh();
  const std::string head = "<MODUL>\r\n\t<MODUL_FILE>" + XmlEscape(fLibraryName.string()) + "</MODUL_FILE>\r\n\t";
  if (fVersionInfo_Dict.empty()) return head + "<VERSIONINFO/>\r\n</MODUL>";
  std::string lines;
  for (const auto& [name, value] : fVersionInfo_Dict) {
    const std::string n = XmlName(name);
    lines += "\r\n\t\t";
    lines += value.empty() ? "<" + n + "/>" : "<" + n + ">" + XmlEscape(value) + "</" + n + ">";
  }
  return head + "<VERSIONINFO>" + lines + "\r\n\t</VERSIONINFO>\r\n</MODUL>";
}

// --- IFileVersion -------------------------------------------------------------------------

TFileVersionImpl::TFileVersionImpl(std::string aFileVersion) : FFileVersion(std::move(aFileVersion)) {
  std::int32_t* parts[4] = {&FMajor, &FMinor, &FRelease, &FBuild};
  std::size_t start = 0;
  // "1.2" gives 1, 2, 0, 0: the loop ends at the missing dot and the other parts keep their
  // initial 0. In "1.2.3.4.5" the fifth part is never read.
  for (int i = 0; i < 4; ++i) {
    const auto dot = FFileVersion.find('.', start);
    *parts[i] = ReadPart(FFileVersion.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
}

int TFileVersionImpl::Compare(const IFileVersion& aOther) const {
  const std::int32_t mine[4] = {FMajor, FMinor, FRelease, FBuild};
  const std::int32_t other[4] = {aOther.GetMajor(), aOther.GetMinor(), aOther.GetRelease(), aOther.GetBuild()};
  for (int i = 0; i < 4; ++i) {
    if (other[i] < mine[i]) return 0;
    if (other[i] > mine[i]) return 2;
  }
  return 1;
}

std::shared_ptr<IFileVersion> CreateFileVersion(const std::string& aFileVersion) {
  return std::make_shared<TFileVersionImpl>(aFileVersion);
}

// --- TVerInfo -----------------------------------------------------------------------------

TVerInfo::TVerInfo() {
  // Either branch leaves fVerInfo set, which the getters rely on when they dereference it
  // unchecked.
  try {
    fVerInfo = std::make_unique<TVersionInfo>();
  } catch (const std::exception&) {
    // Our own file unreadable: no items, as for a file without a record.
    fVerInfo = std::make_unique<TVersionInfo>(TVersionInfo::NoFile{});
  }
}

TVerInfo::~TVerInfo() {
  // Moved to a local first, so a label calling RemoveLabel from VerInfoDestroyed does not alter
  // the list being walked.
  const auto labels = std::move(fLabels);
  for (auto* label : labels) label->VerInfoDestroyed(this);
}

void TVerInfo::ReadSwallowingErrors(const std::filesystem::path& file) {
  try {
    fVerInfo->SetLibraryName(file);
  } catch (const std::exception&) {
    // The items read before stay; the component shows what it has.
  }
}

void TVerInfo::SetLibraryName(const std::filesystem::path& Value) {
  fLibraryName = Value;
  // With the other type the name is only stored; a later SetVerInfoType picks it up.
  if (fVerInfoTye == TVerInfoType::itLibraryVerInfo) ReadSwallowingErrors(Value);
  UpdateLabels();
}

void TVerInfo::SetVerInfoType(TVerInfoType Value) {
  fVerInfoTye = Value;
  std::filesystem::path file = fLibraryName;
  // A stored name that is not blank is used for both types; the type only chooses the fallback.
  if (Trim(file.string()).empty())
    file = Value == TVerInfoType::itApplicationVerInfo ? plat::OwnExecutablePath() : plat::OwnModulePath();
  ReadSwallowingErrors(file);
  UpdateLabels();
}

std::string TVerInfo::VersionInfoItemByName(const std::string& ItemName) const {
  return fVerInfo->VersionInfoItemByName(ItemName);
}

void TVerInfo::AddLabel(IVersionInfoLabel* ALabel) {
  // Null and already attached labels are ignored, so a label is updated once per run.
  if (ALabel && std::find(fLabels.begin(), fLabels.end(), ALabel) == fLabels.end()) fLabels.push_back(ALabel);
}

void TVerInfo::RemoveLabel(IVersionInfoLabel* ALabel) {
  fLabels.erase(std::remove(fLabels.begin(), fLabels.end(), ALabel), fLabels.end());
}

void TVerInfo::UpdateLabels() {
  const auto labels = fLabels;  // a label may detach itself while updating
  for (auto* label : labels) {
    try {
      label->UpdateVersionLabel();
    } catch (const std::exception&) {
      // The label shows nothing for an item it cannot find; SetLibraryName must not fail for it.
    }
  }
}

}  // namespace quor
