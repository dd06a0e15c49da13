// Static helpers offered to the programs: texts, disk space, error texts, file checks, the shell
// file operations with their Async twins, and AsyncExecution.
//
// Error codes of the file operations are HRESULTs (0x8007xxxx wraps a Windows error code);
// their texts come from the platform's English table. Numbers are written with one
// process-wide pair of separators (FormatSettings): "." and "," in services, the window
// library installs the German ones.
#pragma once

#include "foundation/file_operations.h"
#include "platform/exception.h"
#include "platform/guid.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

class EToolboxException : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EToolboxException"; }
  [[noreturn]] static void RaiseIt(const std::string& aMessage) { throw EToolboxException(aMessage); }
  template <typename... Args>
  [[noreturn]] static void RaiseIt(fmt::format_string<Args...> aFormat, Args&&... aArgs) {
    throw EToolboxException(fmt::format(aFormat, std::forward<Args>(aArgs)...));
  }
};

// The separators numbers are written with.
struct TFormatSettings {
  std::string DecimalSeparator = ".";
  std::string ThousandSeparator = ",";
};
const TFormatSettings& FormatSettings();
// Before other threads read it (program start, window library start).
void SetFormatSettings(const TFormatSettings& aSettings);

class TToolbox {
 public:
  // ---- Texts ----

  // Cuts `aText` to `aMaxSize` characters counted in UTF-16 code units: an over-long text
  // becomes its first (aMaxSize - length of the ellipsis) units followed by `aEndEllipsisText`;
  // when aMaxSize is not larger than the ellipsis, the ellipsis alone. A surrogate pair at the
  // cut is dropped whole (the result is then one unit shorter), never split.
  static std::string TrimText(const std::string& aText, std::int32_t aMaxSize,
                              const std::string& aEndEllipsisText);

  // Length in UTF-16 code units (a 4-byte UTF-8 sequence counts 2; an invalid byte counts 1).
  static std::size_t Utf16Length(std::string_view aText);

  // Without the characters up to the blank (controls and spaces) at both ends.
  static std::string TrimBlanks(std::string_view aText);
  // Upper case of the ASCII letters; every other byte kept, so positions stay valid.
  static std::string UpperCaseAscii(std::string aText);

  // Ten characters made from a new GUID: its 16 bytes in memory order as Base64 without "+",
  // "/" and "=", from the second character on (fewer when little is left).
  static std::string ShortUID();
  static std::string ShortUID(const plat::TGUID& aGUID);
  // Whether aString holds one of the characters (exact case); false for an empty set.
  static bool StringContainsAnyOf(std::string_view aString, std::initializer_list<char32_t> aSearchFor);
  // The parts between any of the separators, empty parts kept (n separators, n + 1 parts).
  static std::vector<std::string> SplitString(std::string_view aString,
                                              std::initializer_list<char32_t> aSeparator);
  // "1.5 kB (1536 Bytes)": the count in the largest unit of 1024 it reaches, rounded to at
  // most three decimals (halves away from zero).
  static std::string FormatDiskSpace(std::int64_t aDiskspaceInBytes, std::uint8_t aDigits);
  // "%NAME%" replaced by the variable's value (exact name first, then any case); undefined
  // names stay as written. Only when the trimmed, dequoted value holds a "%".
  static std::string ExpandEnvironmentVar(const std::string& Value);
  // The "%NAME%" expansion alone.
  static std::string ExpandEnvironmentStrings(std::string_view aText);

  // ---- Error texts ----

  // The system's text for a Windows error code; "" for 0 and for a code without text.
  static std::string GetErrorMessage(std::uint32_t aErrorCode);
  // The text for a file operation's HRESULT, without trailing blanks, line breaks and points.
  static std::string ShellErrorMessage(std::uint32_t aErrorCode);

  // ---- Disk and files ----

  // A regular file's size; 0 when it is none or cannot be read.
  static std::int64_t FileSize(const std::string& aFileName);
  // Bytes available to the caller / total bytes of the folder's file system; 0 on failure.
  static std::int64_t GetFreeDiskSpace(const std::string& aDirectory);
  static std::int64_t GetTotalDiskSpace(const std::string& aDirectory);
  // The values of the path's file system, else of its folder's; the outputs are set only when
  // true is returned.
  static bool VolumeFreeDiskSpace(const std::string& file_name, std::uint64_t& aFree, std::uint64_t& aTotal);
  static bool CheckMinimalDiskSpace(const std::string& aDirectory, std::uint64_t aNumberOfBytes);
  // The folder above: "/a/b" and "/a/b/" give "/a", "/a" gives "/", a name without "/" gives "".
  static std::string ParentFolder(const std::string& aFolder);
  // Whether a file can be made in the folder and removed again. The probe file gets a fresh
  // unique name (never an existing file or link), so the check cannot be steered at another
  // file. Never raises.
  static bool FolderCheckWriteAccess(const std::string& aFolderName);

  // ---- Shell file operations ----

  // Work total and work done.
  using TSHProgressProc = std::function<void(std::int64_t aTotal, std::int64_t aDone)>;
  static Tzk_FileOperationOptions StandardOptions();

  // True on success. A progress procedure that raises cancels the operation. With
  // aRaiseExceptionOnError the first failure ends the run and raises EToolboxException
  // ("SHCopyFile failure. <text> (x<code>)"); otherwise a failure gives false.
  static bool SHCopyFile(const std::string& aSource, const std::string& aDestination,
                         const TSHProgressProc& aProgressProc, bool aRaiseExceptionOnError);
  static bool SHCopyFile(const std::string& aSource, const std::string& aDestination,
                         const Tzk_FileOperationOptions& aOptions, const TSHProgressProc& aProgressProc,
                         bool aRaiseExceptionOnError);
  static bool SHMoveFile(const std::string& aSource, const std::string& aDestination,
                         const TSHProgressProc& aProgressProc, bool aRaiseExceptionOnError);
  static bool SHRenameFile(const std::string& aSource, const std::string& aDestination,
                           const TSHProgressProc& aProgressProc, bool aRaiseExceptionOnError);
  static bool SHDelete(const std::string& aName, const TSHProgressProc& aProgressProc,
                       bool aRaiseExceptionOnError);
  static bool SHCreateDirectory(const std::string& aDirectory, const TSHProgressProc& aProgressProc,
                                bool aRaiseExceptionOnError);
  // Strips one trailing "/"; a folder that does not exist gives false, nothing touched.
  static bool SHRemoveDirectory(const std::string& aDirectory, const TSHProgressProc& aProgressProc,
                                bool aRaiseExceptionOnError);

  // The same run inside AsyncExecution: progress goes to the main thread (the worker waits);
  // a progress procedure that raises makes the result false while the operation goes on.
  static bool AsyncSHCopyFile(const std::string& aSource, const std::string& aDestination,
                              const TSHProgressProc& aProgressProc, bool aRaiseExceptionOnError);
  static bool AsyncSHCopyFile(const std::string& aSource, const std::string& aDestination,
                              const Tzk_FileOperationOptions& aOptions,
                              const TSHProgressProc& aProgressProc, bool aRaiseExceptionOnError);
  static bool AsyncSHMoveFile(const std::string& aSource, const std::string& aDestination,
                              const TSHProgressProc& aProgressProc, bool aRaiseExceptionOnError);
  static bool AsyncSHRenameFile(const std::string& aSource, const std::string& aDestination,
                                const TSHProgressProc& aProgressProc, bool aRaiseExceptionOnError);
  static bool AsyncSHDelete(const std::string& aName, const TSHProgressProc& aProgressProc,
                            bool aRaiseExceptionOnError);
  static bool AsyncSHCreateDirectory(const std::string& aDirectory, const TSHProgressProc& aProgressProc,
                                     bool aRaiseExceptionOnError);
  static bool AsyncSHRemoveDirectory(const std::string& aDirectory, const TSHProgressProc& aProgressProc,
                                     bool aRaiseExceptionOnError);

  // ---- Other ----

  // Runs aMethod on a worker thread; true when it ended without raising. On the main thread
  // the caller keeps running work handed to the main thread (and the window loop, through the
  // pump hook) until the worker ends; elsewhere it just waits.
  static bool AsyncExecution(const std::function<void()>& aMethod);
  // The window library's pump: processes window events, waiting for one when none is pending.
  static void SetUiPumpHook(std::function<void()> aHook);

  // Whether the process runs in a remote-desktop session whose client extension answers. The
  // terminal client installs the answer; without it, false.
  static bool TerminalModeRunning();
  static void SetTerminalModeHook(std::function<bool()> aHook);
};

}  // namespace quor
