// Batches of file operations (copy, move, delete, rename, new item) with progress, errors as
// HRESULT codes, and cancel from any thread, on the local file systems.
//
// A batch is queued, given options and events, and run with Execute; the queue stays, so a
// second Execute runs it again. Execute first plans the whole queue (wildcards expanded,
// sources checked) and performs nothing when planning fails; then it performs the operations in
// queue order. Guarantees:
//   - a file is copied under a temporary name in its target folder and renamed into place, so a
//     cancelled or failed copy never leaves a partial file under the destination name;
//   - a move across file systems copies completely, then deletes from the source only what it
//     copied: an interruption leaves the source whole; with fofNoRecursion a folder that holds
//     entries is not moved to another file system at all (0x80070091, nothing changed);
//   - a folder that cannot be read to its end is a reported error (its entries were not all
//     seen), never an exception; a wildcard in a folder that cannot be opened matches nothing;
//   - an existing destination is replaced only with fofNoConfirmation (and kept when newer with
//     fofxKeepNewerFile); fofRenameOnCollision picks "name (2).ext" instead; otherwise it is an
//     error (0x80070050);
//   - a wildcard source matching several entries with one destination name is an error before
//     anything is done (each match would land on the same name); a wildcard that matches nothing
//     is skipped without a report, but a plain source that does not exist is an error
//     (0x80070002) and nothing runs;
//   - symbolic links are copied, moved and deleted as links, never followed (a delete never
//     leaves the tree it was asked to delete).
// Deleting with fofAllowUndo or fofxRecycleOnDelete moves the item to the user's trash
// ($XDG_DATA_HOME/Trash, freedesktop layout) when it is on the same file system, else deletes it.
// Wildcards ("*", "?" in the last part) match without regard to case; "*.*" matches everything;
// every other character, "[" and "\\" too, matches only itself.
// The flag values of the options exist for their table only; nothing on Linux reads them.
#pragma once

#include "platform/thread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quor {

enum class Tzk_FileOperationType { foCopy, foMove, foDelete, foRename, foNew };

enum class Tzk_FileOperationOption {
  fofAllowUndo,
  fofFilesOnly,
  fofNoConfirmation,
  fofNoConfirmMkDir,
  fofNoConnectedElements,
  fofNoCopySecurityAttribs,
  fofNoErrorUi,
  fofNoRecursion,
  fofRenameOnCollision,
  fofSilent,
  fofWantNukeWarning,
  fofxAddUndoRecord,
  fofxNoSkipJunctions,
  fofxPreferHardlink,
  fofxShowElevationPrompt,
  fofxEarlyFailure,
  fofxPreserveFileExtensions,
  fofxKeepNewerFile,
  fofxNoCopyHooks,
  fofxNoMinimizeBox,
  fofxMoveAclsAcrossVolumes,
  fofxDontDisplaySourcePath,
  fofxDontDisplayDestPath,
  fofxRecycleOnDelete,
  fofxRequireElevation,
  fofxCopyAsDownload,
  fofxDontDisplayLocations,
};

// A set of options.
class Tzk_FileOperationOptions {
 public:
  Tzk_FileOperationOptions() = default;
  Tzk_FileOperationOptions(std::initializer_list<Tzk_FileOperationOption> aOptions) {
    for (auto o : aOptions) Include(o);
  }
  void Include(Tzk_FileOperationOption o) { FBits |= Bit(o); }
  void Exclude(Tzk_FileOperationOption o) { FBits &= ~Bit(o); }
  bool Contains(Tzk_FileOperationOption o) const { return (FBits & Bit(o)) != 0; }
  bool Empty() const { return FBits == 0; }
  // The bitwise OR of the members' flag values (0 for the empty set).
  std::uint32_t Flags() const;

 private:
  static std::uint32_t Bit(Tzk_FileOperationOption o) { return 1u << static_cast<unsigned>(o); }
  std::uint32_t FBits = 0;
};

// The flag value of one option (FOF_/FOFX_ numbering).
std::uint32_t FileOperationFlag(Tzk_FileOperationOption aOption);

// Attribute of a new item that makes it a folder.
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;

// HRESULT codes the operations report.
inline constexpr std::int32_t HResultFromWin32(std::uint32_t aCode) {
  return static_cast<std::int32_t>(0x80070000u | (aCode & 0xFFFFu));
}
inline constexpr std::int32_t E_FAIL_HRESULT = static_cast<std::int32_t>(0x80004005u);

struct Tzk_FileOperationItem {
  std::string Source;       // a path, wildcards allowed in the last part
  std::string Destination;  // a full destination path; for a rename the new name
  Tzk_FileOperationType OperationType = Tzk_FileOperationType::foCopy;
  std::uint32_t FileAttributes = 0;  // of a new item
  std::string Template;              // name part of a new item's template
};

class Tzk_FileOperationItems {
 public:
  void AddCopyOperation(const std::string& aSource, const std::string& aDestination);
  void AddMoveOperation(const std::string& aSource, const std::string& aDestination);
  void AddDeleteOperation(const std::string& aSource);
  void AddRenameOperation(const std::string& aSource, const std::string& aNewName);
  // aTemplateName: a file in the user's templates folder ($XDG_TEMPLATES_DIR, else ~/Templates).
  void AddNewOperation(const std::string& aDestination, std::uint32_t aFileAttributes,
                       const std::string& aTemplateName);

  const std::vector<Tzk_FileOperationItem>& Items() const { return FItems; }
  std::size_t Count() const { return FItems.size(); }
  void Clear() { FItems.clear(); }

 private:
  std::vector<Tzk_FileOperationItem> FItems;
};

// What is being worked on when progress is reported.
struct Tzk_ProgressInfo {
  std::string Source;       // empty for a new item
  std::string Destination;  // the destination folder; empty for delete and rename
  Tzk_FileOperationType OperationType = Tzk_FileOperationType::foCopy;
  std::string NewName;  // empty for delete
};

class Tzk_FileOperation {
 public:
  using TNotifyEvent = std::function<void(Tzk_FileOperation&)>;
  using TErrorEvent = std::function<void(Tzk_FileOperation&, std::int32_t ErrorCode)>;
  // Work in bytes (copies) plus one unit per operation.
  using TProgressEvent = std::function<void(Tzk_FileOperation&, std::int64_t aWorkTotal,
                                            std::int64_t aWorkSoFar, const Tzk_ProgressInfo& aInfo)>;

  Tzk_FileOperation() = default;
  Tzk_FileOperation(const Tzk_FileOperation&) = delete;
  Tzk_FileOperation& operator=(const Tzk_FileOperation&) = delete;

  // Runs the queue; true when every operation succeeded and none was cancelled. Failures are
  // reported through OnError then OnErrorAction, never raised.
  bool Execute();
  // Stops a running Execute at its next check (between items and between 1 MiB blocks). Any
  // thread. Execute resets it when it starts, so a Cancel before Execute has no effect.
  void Cancel() { FCancelOperation.SetEvent(); }
  bool Cancelled() const { return FCancelOperation.IsSet(); }
  bool Aborted() const { return FAborted; }

  Tzk_FileOperationItems& Operations() { return FOperations; }
  Tzk_FileOperationOptions Options;

  TErrorEvent OnError;
  TErrorEvent OnErrorAction;
  TProgressEvent OnProgress;
  TProgressEvent OnProgressAction;
  TNotifyEvent OnStartOperations;
  TNotifyEvent OnFinishOperations;
  TNotifyEvent OnAborted;

 private:
  friend class FileOperationRun;
  void ReportError(std::int32_t aCode);
  void ReportProgress(std::int64_t aTotal, std::int64_t aDone, const Tzk_ProgressInfo& aInfo);

  Tzk_FileOperationItems FOperations;
  plat::TEvent FCancelOperation{true, false};
  std::atomic<bool> FAborted{false};
};

}  // namespace quor
