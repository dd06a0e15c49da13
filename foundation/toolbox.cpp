#include "foundation/toolbox.h"

#include "platform/system_error_text.h"
#include "platform/thread.h"

#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace quor {

namespace {
// Byte length and UTF-16 width of the UTF-8 sequence at `i`; an invalid byte stands alone.
void SequenceAt(std::string_view s, std::size_t i, std::size_t& bytes, std::size_t& units) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (i + need > s.size()) need = 1;
  for (std::size_t k = 1; k < need; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
      need = 1;
      break;
    }
  bytes = need;
  units = need == 4 ? 2 : 1;
}
}  // namespace

std::size_t TToolbox::Utf16Length(std::string_view aText) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < aText.size();) {
    std::size_t b, u;
    SequenceAt(aText, i, b, u);
    i += b;
    units += u;
  }
  return units;
}

std::string TToolbox::TrimText(const std::string& aText, std::int32_t aMaxSize,
                               const std::string& aEndEllipsisText) {
  if (aMaxSize < 0) aMaxSize = 0;
  if (Utf16Length(aText) <= static_cast<std::size_t>(aMaxSize)) return aText;
  const auto ellipsis = static_cast<std::int64_t>(Utf16Length(aEndEllipsisText));
  const std::int64_t keep = aMaxSize - ellipsis;
  if (keep <= 0) return aEndEllipsisText;
  std::size_t i = 0;
  std::int64_t units = 0;
  while (i < aText.size()) {
    std::size_t b, u;
    SequenceAt(aText, i, b, u);
    if (units + static_cast<std::int64_t>(u) > keep) break;  // a pair is never split
    i += b;
    units += static_cast<std::int64_t>(u);
  }
  return aText.substr(0, i) + aEndEllipsisText;
}

std::string TToolbox::TrimBlanks(std::string_view aText) {
  std::size_t b = 0, e = aText.size();
  while (b < e && static_cast<unsigned char>(aText[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(aText[e - 1]) <= ' ') --e;
  return std::string(aText.substr(b, e - b));
}

std::string TToolbox::UpperCaseAscii(std::string aText) {
  for (char& c : aText)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return aText;
}

// ---- Format settings and hooks ----

namespace {
TFormatSettings gFormatSettings;
std::mutex gHookLock;
std::function<void()> gUiPumpHook;
std::function<bool()> gTerminalModeHook;

// The next code point of UTF-8 text (an invalid byte stands for itself).
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  std::size_t bytes, units;
  SequenceAt(s, i, bytes, units);
  const auto c = static_cast<unsigned char>(s[i]);
  char32_t cp = bytes == 1 ? c : bytes == 2 ? (c & 0x1F) : bytes == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < bytes; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += bytes;
  return cp;
}

const char* GetEnvAnyCase(const std::string& aName) {
  if (const char* v = ::getenv(aName.c_str())) return v;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq && static_cast<std::size_t>(eq - *e) == aName.size() &&
        ::strncasecmp(*e, aName.c_str(), aName.size()) == 0)
      return eq + 1;
  }
  return nullptr;
}
}  // namespace

const TFormatSettings& FormatSettings() { return gFormatSettings; }
void SetFormatSettings(const TFormatSettings& aSettings) { gFormatSettings = aSettings; }

// ---- Texts ----

std::string TToolbox::ShortUID() { return ShortUID(plat::CreateGUID()); }

std::string TToolbox::ShortUID(const plat::TGUID& aGUID) {
  std::uint8_t b[16];
  for (int k = 0; k < 4; ++k) b[k] = static_cast<std::uint8_t>(aGUID.D1 >> (8 * k));
  for (int k = 0; k < 2; ++k) b[4 + k] = static_cast<std::uint8_t>(aGUID.D2 >> (8 * k));
  for (int k = 0; k < 2; ++k) b[6 + k] = static_cast<std::uint8_t>(aGUID.D3 >> (8 * k));
  for (int k = 0; k < 8; ++k) b[8 + k] = aGUID.D4[k];
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (int i = 0; i < 16; i += 3) {
    const std::uint32_t n = (std::uint32_t{b[i]} << 16) | (i + 1 < 16 ? std::uint32_t{b[i + 1]} << 8 : 0) |
                            (i + 2 < 16 ? std::uint32_t{b[i + 2]} : 0);
    b64 += kAlphabet[(n >> 18) & 63];
    b64 += kAlphabet[(n >> 12) & 63];
    b64 += i + 1 < 16 ? kAlphabet[(n >> 6) & 63] : '=';
    b64 += i + 2 < 16 ? kAlphabet[n & 63] : '=';
  }
  std::string kept;
  for (char c : b64)
    if (c != '+' && c != '/' && c != '=') kept += c;
  return kept.size() > 1 ? kept.substr(1, 10) : std::string();
}

bool TToolbox::StringContainsAnyOf(std::string_view aString, std::initializer_list<char32_t> aSearchFor) {
  for (std::size_t i = 0; i < aString.size();) {
    const char32_t cp = NextCodePoint(aString, i);
    for (char32_t c : aSearchFor)
      if (c == cp) return true;
  }
  return false;
}

std::vector<std::string> TToolbox::SplitString(std::string_view aString,
                                               std::initializer_list<char32_t> aSeparator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < aString.size();) {
    const std::size_t at = i;
    const char32_t cp = NextCodePoint(aString, i);
    for (char32_t c : aSeparator)
      if (c == cp) {
        parts.emplace_back(aString.substr(start, at - start));
        start = i;
        break;
      }
  }
  parts.emplace_back(aString.substr(start));
  return parts;
}

std::string TToolbox::FormatDiskSpace(std::int64_t aDiskspaceInBytes, std::uint8_t aDigits) {
  static constexpr const char* kUnits[] = {" B", " kB", " MB", " GB", " TB", " PB", " EB", " ZB", " YB"};
  const int digits = std::min<int>(3, aDigits);
  int i = 0;
  if (aDiskspaceInBytes >= 0)
    while (i < 6 && (aDiskspaceInBytes >> (10 * i)) >= 1024) ++i;
  const double scale = std::pow(10.0, digits);
  const double value = std::round(static_cast<double>(aDiskspaceInBytes) / std::ldexp(1.0, 10 * i) * scale) / scale;
  std::string number = fmt::format("{:.15g}", value);
  if (const auto dot = number.find('.'); dot != std::string::npos)
    number.replace(dot, 1, FormatSettings().DecimalSeparator);
  return number + kUnits[i] + " (" + std::to_string(aDiskspaceInBytes) + " Bytes)";
}

std::string TToolbox::ExpandEnvironmentStrings(std::string_view aText) {
  std::string out;
  std::size_t i = 0;
  while (i < aText.size()) {
    const std::size_t p = aText.find('%', i);
    const std::size_t q = p == std::string_view::npos ? p : aText.find('%', p + 1);
    if (q == std::string_view::npos) {
      out += aText.substr(i);
      break;
    }
    out += aText.substr(i, p - i);
    const std::string name(aText.substr(p + 1, q - p - 1));
    const char* value = name.empty() ? nullptr : GetEnvAnyCase(name);
    if (value) {
      out += value;
      i = q + 1;
    } else {
      out += aText.substr(p, q - p);  // the closing "%" may open the next name
      i = q;
    }
  }
  return out;
}

std::string TToolbox::ExpandEnvironmentVar(const std::string& Value) {
  std::string probe = TrimBlanks(Value);
  if (probe.size() > 1 && probe.front() == '"' && probe.back() == '"') probe = probe.substr(1, probe.size() - 2);
  if (probe.find('%') == std::string::npos) return Value;
  return ExpandEnvironmentStrings(Value);
}

// ---- Error texts ----

std::string TToolbox::GetErrorMessage(std::uint32_t aErrorCode) {
  return aErrorCode == 0 ? std::string() : plat::SystemErrorText(aErrorCode);
}

std::string TToolbox::ShellErrorMessage(std::uint32_t aErrorCode) {
  std::string text;
  if ((aErrorCode & 0xFFFF0000u) == 0x80070000u)
    text = plat::SystemErrorText(aErrorCode & 0xFFFFu);
  else if ((aErrorCode & 0xFFFF0000u) == 0x80270000u)
    text.clear();  // the shell's own codes: no Linux file operation reports one
  else if (aErrorCode == 0)
    text = plat::SystemErrorText(0);
  else
    text = plat::SystemErrorText(1003);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\r' || text.back() == '\n'))
    text.pop_back();
  return text;
}

// ---- Disk and files ----

namespace {
bool StatVolume(const std::string& aPath, std::uint64_t& aFree, std::uint64_t& aTotal) {
  struct statvfs v{};
  if (aPath.empty() || ::statvfs(aPath.c_str(), &v) != 0) return false;
  aFree = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  aTotal = static_cast<std::uint64_t>(v.f_blocks) * v.f_frsize;
  return true;
}
}  // namespace

std::int64_t TToolbox::FileSize(const std::string& aFileName) {
  struct stat st{};
  if (::stat(aFileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

std::int64_t TToolbox::GetFreeDiskSpace(const std::string& aDirectory) {
  std::uint64_t free = 0, total = 0;
  return StatVolume(aDirectory, free, total) ? static_cast<std::int64_t>(free) : 0;
}

std::int64_t TToolbox::GetTotalDiskSpace(const std::string& aDirectory) {
  std::uint64_t free = 0, total = 0;
  return StatVolume(aDirectory, free, total) ? static_cast<std::int64_t>(total) : 0;
}

bool TToolbox::VolumeFreeDiskSpace(const std::string& file_name, std::uint64_t& aFree, std::uint64_t& aTotal) {
  if (file_name.empty()) return false;
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(file_name, ec);
  if (ec) return false;
  std::uint64_t free = 0, total = 0;
  if (!StatVolume(full.string(), free, total) && !StatVolume(full.parent_path().string(), free, total))
    return false;
  aFree = free;
  aTotal = total;
  return true;
}

bool TToolbox::CheckMinimalDiskSpace(const std::string& aDirectory, std::uint64_t aNumberOfBytes) {
  std::uint64_t free = 0, total = 0;
  return VolumeFreeDiskSpace(aDirectory, free, total) && free >= aNumberOfBytes;
}

std::string TToolbox::ParentFolder(const std::string& aFolder) {
  std::string t = TrimBlanks(aFolder);
  if (t.size() > 1 && t.back() == '/') t.pop_back();
  const std::size_t pos = t.rfind('/');
  if (pos == std::string::npos) return std::string();
  if (pos == 0) return "/";
  return t.substr(0, pos);
}

bool TToolbox::FolderCheckWriteAccess(const std::string& aFolderName) {
  try {
    if (aFolderName.empty()) return false;
    std::string name = aFolderName;
    if (name.back() != '/') name += '/';
    name += ".quor-write-probe-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return ::unlink(name.c_str()) == 0;
  } catch (...) {
    return false;
  }
}

// ---- Shell file operations ----

Tzk_FileOperationOptions TToolbox::StandardOptions() {
  using O = Tzk_FileOperationOption;
  return {O::fofAllowUndo, O::fofFilesOnly, O::fofNoConfirmation, O::fofNoConfirmMkDir, O::fofNoErrorUi, O::fofSilent};
}

namespace {
bool RunFileOperation(const char* aMethod, const Tzk_FileOperationOptions& aOptions,
                      const TToolbox::TSHProgressProc& aProgressProc, bool aRaiseExceptionOnError,
                      const std::function<void(Tzk_FileOperationItems&)>& aQueue) {
  Tzk_FileOperation op;
  op.Options = aOptions;
  op.OnProgress = [&aProgressProc](Tzk_FileOperation& o, std::int64_t aTotal, std::int64_t aDone,
                                   const Tzk_ProgressInfo&) {
    if (!aProgressProc) return;
    try {
      aProgressProc(aTotal, aDone);
    } catch (...) {
      o.Cancel();
    }
  };
  if (aRaiseExceptionOnError) {
    op.Options.Include(Tzk_FileOperationOption::fofxEarlyFailure);
    const std::string method = aMethod;
    op.OnError = [method](Tzk_FileOperation&, std::int32_t aCode) {
      const auto code = static_cast<std::uint32_t>(aCode);
      EToolboxException::RaiseIt("{} failure. {} (x{:>8X})", method, TToolbox::ShellErrorMessage(code), code);
    };
  }
  op.Operations().Clear();
  aQueue(op.Operations());
  return op.Execute();
}

// The twin's frame: the operation in AsyncExecution, progress handed to the main thread.
bool RunAsync(const TToolbox::TSHProgressProc& aProgressProc,
              const std::function<bool(const TToolbox::TSHProgressProc&)>& aRun) {
  std::atomic<bool> progressFailed{false};
  TToolbox::TSHProgressProc relay;
  if (aProgressProc)
    relay = [&](std::int64_t aTotal, std::int64_t aDone) {
      plat::Synchronize([&] {
        try {
          aProgressProc(aTotal, aDone);
        } catch (...) {
          progressFailed = true;
        }
      });
    };
  bool result = false;
  const bool ran = TToolbox::AsyncExecution([&] { result = aRun(relay); });
  return result && ran && !progressFailed;
}
}  // namespace

bool TToolbox::SHCopyFile(const std::string& aSource, const std::string& aDestination,
                          const TSHProgressProc& aProgressProc, bool aRaiseExceptionOnError) {
  return SHCopyFile(aSource, aDestination, StandardOptions(), aProgressProc, aRaiseExceptionOnError);
}

bool TToolbox::SHCopyFile(const std::string& aSource, const std::string& aDestination,
                          const Tzk_FileOperationOptions& aOptions, const TSHProgressProc& aProgressProc,
                          bool aRaiseExceptionOnError) {
  return RunFileOperation("SHCopyFile", aOptions, aProgressProc, aRaiseExceptionOnError,
                          [&](Tzk_FileOperationItems& q) { q.AddCopyOperation(aSource, aDestination); });
}

bool TToolbox::SHMoveFile(const std::string& aSource, const std::string& aDestination,
                          const TSHProgressProc& aProgressProc, bool aRaiseExceptionOnError) {
  return RunFileOperation("SHMoveFile", StandardOptions(), aProgressProc, aRaiseExceptionOnError,
                          [&](Tzk_FileOperationItems& q) { q.AddMoveOperation(aSource, aDestination); });
}

bool TToolbox::SHRenameFile(const std::string& aSource, const std::string& aDestination,
                            const TSHProgressProc& aProgressProc, bool aRaiseExceptionOnError) {
  return RunFileOperation("SHRenameFile", StandardOptions(), aProgressProc, aRaiseExceptionOnError,
                          [&](Tzk_FileOperationItems& q) { q.AddRenameOperation(aSource, aDestination); });
}

bool TToolbox::SHDelete(const std::string& aName, const TSHProgressProc& aProgressProc,
                        bool aRaiseExceptionOnError) {
  return RunFileOperation("SHDelete", StandardOptions(), aProgressProc, aRaiseExceptionOnError,
                          [&](Tzk_FileOperationItems& q) { q.AddDeleteOperation(aName); });
}

bool TToolbox::SHCreateDirectory(const std::string& aDirectory, const TSHProgressProc& aProgressProc,
                                 bool aRaiseExceptionOnError) {
  return RunFileOperation("SHCreateDirectory", StandardOptions(), aProgressProc, aRaiseExceptionOnError,
                          [&](Tzk_FileOperationItems& q) { q.AddNewOperation(aDirectory, FILE_ATTRIBUTE_DIRECTORY, ""); });
}

bool TToolbox::SHRemoveDirectory(const std::string& aDirectory, const TSHProgressProc& aProgressProc,
                                 bool aRaiseExceptionOnError) {
  std::string dir = aDirectory;
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return false;
  using O = Tzk_FileOperationOption;
  return RunFileOperation("SHRemoveDirectory", {O::fofNoConfirmation, O::fofNoErrorUi, O::fofSilent},
                          aProgressProc, aRaiseExceptionOnError,
                          [&](Tzk_FileOperationItems& q) { q.AddDeleteOperation(dir); });
}

bool TToolbox::AsyncSHCopyFile(const std::string& aSource, const std::string& aDestination,
                               const TSHProgressProc& aProgressProc, bool aRaiseExceptionOnError) {
  return RunAsync(aProgressProc, [&](const TSHProgressProc& p) {
    return SHCopyFile(aSource, aDestination, p, aRaiseExceptionOnError);
  });
}

bool TToolbox::AsyncSHCopyFile(const std::string& aSource, const std::string& aDestination,
                               const Tzk_FileOperationOptions& aOptions,
                               const TSHProgressProc& aProgressProc, bool aRaiseExceptionOnError) {
  return RunAsync(aProgressProc, [&](const TSHProgressProc& p) {
    return SHCopyFile(aSource, aDestination, aOptions, p, aRaiseExceptionOnError);
  });
}

bool TToolbox::AsyncSHMoveFile(const std::string& aSource, const std::string& aDestination,
                               const TSHProgressProc& aProgressProc, bool aRaiseExceptionOnError) {
  return RunAsync(aProgressProc, [&](const TSHProgressProc& p) {
    return SHMoveFile(aSource, aDestination, p, aRaiseExceptionOnError);
  });
}

bool TToolbox::AsyncSHRenameFile(const std::string& aSource, const std::string& aDestination,
                                 const TSHProgressProc& aProgressProc, bool aRaiseExceptionOnError) {
  return RunAsync(aProgressProc, [&](const TSHProgressProc& p) {
    return SHRenameFile(aSource, aDestination, p, aRaiseExceptionOnError);
  });
}

bool TToolbox::AsyncSHDelete(const std::string& aName, const TSHProgressProc& aProgressProc,
                             bool aRaiseExceptionOnError) {
  return RunAsync(aProgressProc, [&](const TSHProgressProc& p) { return SHDelete(aName, p, aRaiseExceptionOnError); });
}

bool TToolbox::AsyncSHCreateDirectory(const std::string& aDirectory, const TSHProgressProc& aProgressProc,
                                      bool aRaiseExceptionOnError) {
  return RunAsync(aProgressProc, [&](const TSHProgressProc& p) {
    return SHCreateDirectory(aDirectory, p, aRaiseExceptionOnError);
  });
}

bool TToolbox::AsyncSHRemoveDirectory(const std::string& aDirectory, const TSHProgressProc& aProgressProc,
                                      bool aRaiseExceptionOnError) {
  return RunAsync(aProgressProc, [&](const TSHProgressProc& p) {
    return SHRemoveDirectory(aDirectory, p, aRaiseExceptionOnError);
  });
}

// ---- Other ----

namespace {
class TAsyncExecutionThread : public plat::TThread {
 public:
  explicit TAsyncExecutionThread(const std::function<void()>& aMethod, bool aWakeMain)
      : method_(aMethod), wakeMain_(aWakeMain) {
    SetThreadName("AsyncExecution");
  }
  std::atomic<bool> Running{true};
  bool Raised = false;

 protected:
  void Execute() override {
    try {
      method_();
    } catch (...) {
      Raised = true;
    }
    Running.store(false, std::memory_order_release);
    // Wakes the main thread's wait below (work handed to it always ends a wait).
    if (wakeMain_) plat::Queue([] {});
  }

 private:
  const std::function<void()>& method_;
  bool wakeMain_;
};
}  // namespace

bool TToolbox::AsyncExecution(const std::function<void()>& aMethod) {
  const bool onMain = plat::IsMainThread();
  auto thread = plat::MakeThread<TAsyncExecutionThread>(aMethod, onMain);
  try {
    thread->Start();
  } catch (...) {
    return false;
  }
  if (onMain) {
    std::function<void()> pump;
    {
      std::lock_guard<std::mutex> g(gHookLock);
      pump = gUiPumpHook;
    }
    while (thread->Running.load(std::memory_order_acquire)) {
      if (pump)
        pump();
      else
        plat::CheckSynchronize(1000);
    }
  }
  thread->WaitFor();
  return !thread->Raised && !thread->FatalException();
}

void TToolbox::SetUiPumpHook(std::function<void()> aHook) {
  std::lock_guard<std::mutex> g(gHookLock);
  gUiPumpHook = std::move(aHook);
}

bool TToolbox::TerminalModeRunning() {
  std::function<bool()> hook;
  {
    std::lock_guard<std::mutex> g(gHookLock);
    hook = gTerminalModeHook;
  }
  return hook ? hook() : false;
}

void TToolbox::SetTerminalModeHook(std::function<bool()> aHook) {
  std::lock_guard<std::mutex> g(gHookLock);
  gTerminalModeHook = std::move(aHook);
}

}  // namespace quor
