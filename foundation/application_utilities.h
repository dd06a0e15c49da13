// Process-wide utilities of the export program: its temporary folders, unique temporary files,
// the files deleted when the program ends, path expansion and the rounding of scale values.
// The start parameters live in application_params.h.
//
// Temporary folders. At start (InitializeApplicationUtilities) the process finds the folder it
// inherited, its origin: ORIGIN_TEMP when a program of the family started it (TEMP, TMP and
// TMPDIR are then set back to it), else TMP, TEMP, TMPDIR or /tmp, published as ORIGIN_TEMP
// for the children. The start-parameter list then makes the process's private folder
// "<base>/{GUID}/" (0700) and points TEMP, TMP and TMPDIR at it. The private folder holds a
// lock (flock on the folder) for the process's life, so the next start that uses the same base
// removes the folders of processes that ended without cleaning up (killed, crashed); a live
// process's folder is never touched. FinalizeApplicationUtilities removes the listed files and
// the private folder; it runs at a normal end (a static destructor) and through the platform's
// exit hooks when the program leaves through ExitProcessNow.
//
// The environment is changed only by InitializeApplicationUtilities, the first call of
// ApplicationParamList and writes of TempFolder: make them during start-up, before other
// threads run (setenv races with every reader of the environment).
#pragma once

#include "platform/exception.h"
#include "platform/guid.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quor {

// An error that shows no message (the design's silent abort).
QUOR_EXCEPTION_CLASS(EAbort, Exception);

// Extension of the temporary files when a caller names none.
inline constexpr const char* kTempFileExtension = ".quortmp";

// Runs once per process (later calls do nothing): makes the process GUID, finds the origin
// temporary folder and publishes it, and registers FinalizeApplicationUtilities as an exit hook.
void InitializeApplicationUtilities();
// Deletes the listed files and the private temporary folder. Safe to call more than once.
void FinalizeApplicationUtilities() noexcept;

// The GUID that names the private temporary folder.
plat::TGUID ProcessGUID();
// The temporary folder the process inherited (no trailing delimiter handling; may be empty
// before InitializeApplicationUtilities).
std::string OriginTempFolder();
// The expansion of "%TMP%" on this system: TMP, else TEMP, else TMPDIR, else "/tmp".
std::string SystemTempFolder();

// The trimmed text without surrounding double quotes; "%NAME%" replaced by the variable's
// value where it is defined (exact name first, then any case; an undefined one stays as written).
std::string ExpandPathText(const std::string& aText);

// Read: the folder last written, else SystemTempFolder(). Write: the folder (expanded, with a
// trailing delimiter) must exist, else "Verzeichnis <folder> ist nicht vorhanden"; TEMP, TMP and
// TMPDIR then point at it.
std::string TempFolder();
void SetTempFolder(const std::string& aFolder);
// The origin, or TempFolder() when there is none.
std::string TempFolderOrigin();
// The private folder when made and present, else the folder last written to TempFolder (may be
// empty).
std::string GetApplicationTempFolder();

// Sets up the private temporary folder below aFolder (empty: the origin, else SystemTempFolder),
// first removing the stale private folders of ended processes there. aProgramName: the program
// file's name; one beginning with "RZ_" (any case) works in the base folder itself, with no
// private folder. Returns the folder made, with a trailing delimiter. Raises EAbort when the
// folder cannot be made, the system's error when it cannot be written.
std::string SetUpApplicationTempFolder(const std::string& aFolder, const std::string& aProgramName);
// The private folder's path to delete at the end (empty when none).
std::string ApplicationTempFolderToDelete();

// Removes, in aBase, the private folders (named by a GUID in braces, owned by this user) whose
// process has ended. Returns how many were removed.
int SettleStaleTempFolders(const std::string& aBase);

// A new empty file (0600) with the extension aExtension (with its leading dot), made without
// ever replacing an existing file: the system's unique "TMP…" name, then "_2" … "_501" before
// the extension. In the origin folder when asked, else in GetApplicationTempFolder() (the
// origin when that is empty). Listed for deletion at the end when asked. Raises when no
// candidate can be made.
std::string CreateTempFileName(const std::string& aExtension, bool aAutoDelete, bool aUseOrigin);

// Test seam: makes the system's unique file in the folder and returns its full name (default:
// mkstemp "TMPXXXXXX"). Null restores the default.
void SetTempFileMakerForTesting(std::function<std::string(const std::string& aFolder)> aMaker);

// Files deleted when the program ends.
class TFileTemp_AutoDelete {
 public:
  // Lists an existing file with the current tick count; a missing file is not listed.
  static void AddTempFile(const std::string& aFile);
  // Deletes each listed file whose age exceeds the argument (every file when it is 0 or less);
  // a file is taken off the list once it no longer exists. Errors skip the file.
  static void DoDelete(std::int64_t AMinimumFileAgeMS);
  static std::vector<std::string> ListedFiles();
};

// The system's millisecond tick count, wrapping at 2^32.
std::uint32_t TickCount32();

// Rounds to a step (1, 2 or 5; anything else counts as 1) of the value's leading `digits`
// digits, halves to the even neighbour: (1234, 2, 5) is 1000, (0.0123, 2, 1) is 0.012.
// Values below 1e-16 in magnitude, infinities and NaN come back unchanged.
double RoundToNiceValue(double aValue, int aDigits, int aStep);

}  // namespace quor
