// Divisions: option flags and queueing; errors as HRESULT codes; the trash; the run (planning,
// then performing copy, move, delete, rename and new items); Execute.
#include "foundation/file_operations.h"

#include "platform/atomic_file.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace quor {

namespace fs = std::filesystem;

// ---- Option flags and queueing ----

std::uint32_t FileOperationFlag(Tzk_FileOperationOption aOption) {
  // Indexed by the option's ordinal with no range check, so the entries must stay in the enum's
  // order and the ordinal must be 0 to 26. Each entry is a different single bit.
  static constexpr std::array<std::uint32_t, 27> kFlags = {
      0x40,       0x80,       0x10,       0x200,      0x2000,     0x800,      0x400,
      0x1000,     0x8,        0x4,        0x4000,     0x20000000, 0x10000,    0x20000,
      0x40000,    0x100000,   0x200000,   0x400000,   0x800000,   0x1000000,  0x2000000,
      0x4000000,  0x8000000,  0x80000,    0x10000000, 0x40000000, 0x80000000,
  };
  return kFlags[static_cast<std::size_t>(aOption)];
}

std::uint32_t Tzk_FileOperationOptions::Flags() const {
  std::uint32_t flags = 0;
  // Bit i of FBits stands for the option of ordinal i. With options 0 and 2 set the result is 0x40
  // | 0x10 = 0x50.
  for (unsigned i = 0; i < 27; ++i)
    if (FBits & (1u << i)) flags |= FileOperationFlag(static_cast<Tzk_FileOperationOption>(i));
  return flags;
}

void Tzk_FileOperationItems::AddCopyOperation(const std::string& aSource, const std::string& aDestination) {
  FItems.push_back({aSource, aDestination, Tzk_FileOperationType::foCopy, 0, {}});
}
void Tzk_FileOperationItems::AddMoveOperation(const std::string& aSource, const std::string& aDestination) {
  FItems.push_back({aSource, aDestination, Tzk_FileOperationType::foMove, 0, {}});
}
void Tzk_FileOperationItems::AddDeleteOperation(const std::string& aSource) {
  // A delete has no destination; planning then falls back to the source's own name and an empty
  // folder, which deletion doesn't use.
  FItems.push_back({aSource, {}, Tzk_FileOperationType::foDelete, 0, {}});
}
void Tzk_FileOperationItems::AddRenameOperation(const std::string& aSource, const std::string& aNewName) {
  // The new name travels in the destination field. Planning keeps only its last component, and the
  // item stays in its source folder.
  FItems.push_back({aSource, aNewName, Tzk_FileOperationType::foRename, 0, {}});
}
void Tzk_FileOperationItems::AddNewOperation(const std::string& aDestination, std::uint32_t aFileAttributes,
                                             const std::string& aTemplateName) {
  // Folder parts of the template are dropped: "x/letter.txt" is kept as "letter.txt" and later
  // looked up directly in the templates folder.
  FItems.push_back({{}, aDestination, Tzk_FileOperationType::foNew, aFileAttributes,
                    fs::path(aTemplateName).filename().string()});
}

// ---- Errors ----

namespace {

// Windows error numbers under their Windows names. They reach the caller only as HRESULT codes,
// through HResultFromWin32.
constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t ERROR_NOT_SAME_DEVICE = 17;
constexpr std::uint32_t ERROR_FILE_EXISTS = 80;
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t ERROR_DISK_FULL = 112;
constexpr std::uint32_t ERROR_INVALID_NAME = 123;
constexpr std::uint32_t ERROR_DIR_NOT_EMPTY = 145;
constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr std::uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
constexpr std::uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;

// Several errno values share one code, so the original errno can't be recovered from a report. A
// value without a case of its own becomes the general failure code.
std::int32_t HResultFromErrno(int e) {
  switch (e) {
    case ENOENT: case ENOTDIR: return HResultFromWin32(ERROR_FILE_NOT_FOUND);
    case EACCES: case EPERM: case EROFS: return HResultFromWin32(ERROR_ACCESS_DENIED);
    case EXDEV: return HResultFromWin32(ERROR_NOT_SAME_DEVICE);
    case EEXIST: return HResultFromWin32(ERROR_FILE_EXISTS);
    case EISDIR: return HResultFromWin32(ERROR_ALREADY_EXISTS);
    case ENOSPC: case EFBIG: case EDQUOT: return HResultFromWin32(ERROR_DISK_FULL);
    case ENOTEMPTY: return HResultFromWin32(ERROR_DIR_NOT_EMPTY);
    case ENAMETOOLONG: return HResultFromWin32(ERROR_FILENAME_EXCED_RANGE);
    case ELOOP: return HResultFromWin32(ERROR_CANT_RESOLVE_FILENAME);
    case EINVAL: return HResultFromWin32(ERROR_INVALID_PARAMETER);
    default: return E_FAIL_HRESULT;
  }
}

// A failed step, with its code; reported once by the run.
struct OperationFailed {
  // Already an HRESULT, so Plan and Perform hand it to ReportError unchanged.
  std::int32_t code;
};
// The cancel event was seen.
struct RunCancelled {};

// Both helpers never return. Callers rely on that when they dereference a stat result right after
// the failing branch.
[[noreturn]] void Fail(std::uint32_t win32) { throw OperationFailed{HResultFromWin32(win32)}; }
[[noreturn]] void FailErrno(int e) { throw OperationFailed{HResultFromErrno(e)}; }

// Looks at the entry itself, so a link whose target is gone still counts as existing. Every
// failure gives nullopt, not only absence; errno is left as lstat set it, and CopyItem and
// MoveItem read it at once.
std::optional<struct stat> LStat(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool HasWildcard(const std::string& aName) { return aName.find_first_of("*?") != std::string::npos; }

// fnmatch's form of a source's wildcard: '[' and '\\' would start a bracket expression or an
// escape there, but in a file name they stand for themselves.
std::string FnmatchPattern(const std::string& aWildcard) {
  // "a[1]*.txt" becomes "a\[1]*.txt": the star keeps its meaning while the bracket matches itself.
  // A lone ']' needs no escape.
  std::string out;
  for (const char c : aWildcard) {
    if (c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// "name (2).ext", "name (3).ext", ... the first that does not exist.
fs::path NameOnCollision(const fs::path& aTarget) {
  // The number goes before the last extension only, so "a.tar.gz" becomes "a.tar (2).gz". The name
  // is merely found free, not reserved; the later placement without replacing refuses it if
  // something took it meanwhile.
  const std::string stem = aTarget.stem().string(), ext = aTarget.extension().string();
  for (int i = 2;; ++i) {
    fs::path candidate = aTarget.parent_path() / (stem + " (" + std::to_string(i) + ")" + ext);
    if (!LStat(candidate)) return candidate;
  }
}

// ---- The trash (freedesktop: files/ and info/ below $XDG_DATA_HOME/Trash) ----

fs::path HomeTrash() {
  // A variable that is set but empty counts as unset.
  const char* data = ::getenv("XDG_DATA_HOME");
  if (data && *data) return fs::path(data) / "Trash";
  const char* home = ::getenv("HOME");
  return fs::path(home && *home ? home : "/root") / ".local/share/Trash";
}

std::string PercentEncodePath(const std::string& aPath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would be invalid for isalnum and would give a
  // negative index into kHex. A blank, 0x20, is written as "%20".
  for (unsigned char c : aPath) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Moves the item into the home trash; false when the trash is on another file system (the
// caller then deletes for good).
bool MoveToTrash(const fs::path& aItem) {
  const fs::path trash = HomeTrash();
  std::error_code ec;
  fs::create_directories(trash / "files", ec);
  fs::create_directories(trash / "info", ec);
  // ec holds only the result of the second call. If files/ could not be made, the LStat of it
  // below finds nothing and the function returns false there.
  if (ec) return false;
  ::chmod(trash.c_str(), 0700);
  // A rename can't cross file systems, so the devices are compared before anything is written to
  // the trash.
  const auto item = LStat(aItem), files = LStat(trash / "files");
  if (!item || !files || item->st_dev != files->st_dev) return false;
  // The info file must name the original place independently of the current folder. Only the text
  // of the path is tidied; links in it are not resolved.
  const fs::path absolute = fs::absolute(aItem).lexically_normal();
  char date[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const std::string info = "[Trash Info]\nPath=" + PercentEncodePath(absolute.string()) +
                           "\nDeletionDate=" + date + "\n";
  const std::string name = aItem.filename().string();
  // Tries "a.txt", then "a.txt.2", "a.txt.3" and so on up to 9999. The info file is created first
  // and exclusively, which reserves the name against other programs using the same trash.
  for (int i = 1; i < 10000; ++i) {
    const std::string candidate = i == 1 ? name : name + "." + std::to_string(i);
    const fs::path infoFile = trash / "info" / (candidate + ".trashinfo");
    plat::UniqueFd fd(::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      FailErrno(errno);
    }
    // A short write counts as a failure too, since a truncated info file would lose the path or
    // the date. The info file is removed before failing, so none is left without its item.
    if (::write(fd.get(), info.data(), info.size()) != static_cast<ssize_t>(info.size())) {
      const int e = errno;
      ::unlink(infoFile.c_str());
      FailErrno(e ? e : ENOSPC);
    }
    // RENAME_NOREPLACE protects an entry in files/ that has no info file. In that case the
    // reservation is withdrawn and the next number is tried.
    if (::renameat2(AT_FDCWD, aItem.c_str(), AT_FDCWD, (trash / "files" / candidate).c_str(), RENAME_NOREPLACE) == 0)
      return true;
    // Saved before the unlink, which may overwrite errno.
    const int e = errno;
    ::unlink(infoFile.c_str());
    if (e != EEXIST) FailErrno(e);
  }
  Fail(ERROR_FILE_EXISTS);
}

fs::path TemplatesFolder() {
  if (const char* t = ::getenv("XDG_TEMPLATES_DIR"); t && *t) return t;
  const char* home = ::getenv("HOME");
  return fs::path(home && *home ? home : "/root") / "Templates";
}

// One planned operation: a concrete source and its destination.
struct PlannedOperation {
  // For a delete only the source matters; for a new item the source is empty.
  Tzk_FileOperationType type;
  fs::path source;
  // Empty when the destination has no folder part, which means the current folder. A rename
  // ignores it and uses the folder of its source.
  fs::path folder;   // destination folder (copy, move, new)
  std::string name;  // destination or new name
  std::uint32_t attributes = 0;
  std::string templateName;
  // Stays 0 for deletes, renames and moves within one file system, where no content is copied.
  std::int64_t bytes = 0;  // work of copying its content
};

// Bytes below a path, links not followed.
std::int64_t TreeBytes(const fs::path& aPath) {
  // Serves only the progress figures, so errors are not reported: a folder that can't be walked to
  // its end contributes what was summed until then.
  const auto st = LStat(aPath);
  if (!st) return 0;
  if (!S_ISDIR(st->st_mode)) return S_ISREG(st->st_mode) ? st->st_size : 0;
  std::int64_t sum = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(aPath, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) sum += static_cast<std::int64_t>(it->file_size(ec));
  return sum;
}

// The device of the nearest existing folder at or above aPath.
std::optional<dev_t> DeviceOf(fs::path aPath) {
  // Climbs because the destination folder may not exist yet: for "/mnt/a/b" with only "/mnt"
  // present, the answer is the device of "/mnt", where the rest will be created. A relative path
  // ends at the empty path, looked up as ".", an absolute one at the root, which is its own
  // parent.
  for (;;) {
    if (auto st = LStat(aPath.empty() ? fs::path(".") : aPath)) return st->st_dev;
    if (aPath.empty() || aPath == aPath.parent_path()) return std::nullopt;
    aPath = aPath.parent_path();
  }
}

// The entries of a folder. A folder that cannot be read to its end fails the step: its
// entries were not all seen, so nothing may act as if they had been. One that cannot be
// opened fails too, unless the caller takes it as empty.
std::vector<fs::directory_entry> ListFolder(const fs::path& aFolder, bool aUnopenedIsEmpty = false) {
  // The whole list is taken before a caller acts on it, because MoveItem takes entries out of the
  // very folder it lists. The order is whatever the file system gives.
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(aFolder, ec);
  if (ec && aUnopenedIsEmpty) return out;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
  if (ec) FailErrno(ec.value());
  return out;
}

}  // namespace

// ---- The run ----

class FileOperationRun {
 public:
  // The options are copied here, before OnStartOperations is called, so a handler that changes
  // them no longer affects this run. The queued items are read later, in Plan.
  explicit FileOperationRun(Tzk_FileOperation& aOp) : op_(aOp), options_(aOp.Options) {}

  // False when planning failed (reported; nothing performed).
  bool Plan();
  // False when an operation failed (reported).
  bool Perform();

 private:
  bool Has(Tzk_FileOperationOption o) const { return options_.Contains(o); }
  void CheckCancel() const {
    // Not an OperationFailed, so it passes through the handler in Perform and ends the whole run
    // in Execute instead of counting as one failed operation.
    if (op_.Cancelled()) throw RunCancelled{};
  }
  void Progress(std::int64_t aWork) {
    // done_ is raised before reporting, so handlers see the work just finished included.
    done_ += aWork;
    op_.ReportProgress(total_, done_, info_);
  }

  std::vector<fs::path> Matches(const Tzk_FileOperationItem& aItem);
  void PlanItem(const Tzk_FileOperationItem& aItem);

  void Run(const PlannedOperation& p);
  // Decides what to do with an existing target: nullopt to skip, else the path to write.
  std::optional<fs::path> ResolveCollision(const fs::path& aSource, const fs::path& aTarget, bool& aReplace);
  void CopyItem(const fs::path& aSource, const fs::path& aTarget, bool aReplace);
  void CopyFile(const fs::path& aSource, const struct stat& aStat, const fs::path& aTarget, bool aReplace);
  void CopyLink(const fs::path& aSource, const fs::path& aTarget, bool aReplace);
  void CopyFolder(const fs::path& aSource, const struct stat& aStat, const fs::path& aTarget);
  void MoveItem(const fs::path& aSource, const fs::path& aTarget, bool aReplace);
  void Place(const fs::path& aTemp, const fs::path& aTarget, bool aReplace);
  void DeleteItem(const fs::path& aSource);
  void NewItem(const PlannedOperation& p);

  Tzk_FileOperation& op_;
  Tzk_FileOperationOptions options_;
  std::vector<PlannedOperation> planned_;
  // Bytes to copy plus one unit for each planned operation; fixed once Plan has succeeded.
  std::int64_t total_ = 0;
  std::int64_t done_ = 0;
  // Describes the operation being performed. Perform sets it before the work starts, so the
  // reports made for each copied block carry it as well.
  Tzk_ProgressInfo info_;
  // Allocated only once copy_file_range proves unusable, then kept for the files that follow.
  std::vector<char> buffer_;
  std::vector<fs::path>* copied_ = nullptr;  // while a move copies: what was copied, in order
};

std::vector<fs::path> FileOperationRun::Matches(const Tzk_FileOperationItem& aItem) {
  const fs::path source(aItem.Source);
  // Only the last component may hold wildcards; the folder part is taken literally. A source
  // ending in "/" has an empty last component and so counts as a named one.
  std::string pattern = source.filename().string();
  if (!HasWildcard(pattern)) {
    // A named file that is not there is a failure; only a wildcard may match nothing.
    if (aItem.Source.empty() || !LStat(source)) Fail(ERROR_FILE_NOT_FOUND);
    return {source};
  }
  // "*.*" must also match names without a dot, as it does on Windows; fnmatch would demand one.
  pattern = pattern == "*.*" ? "*" : FnmatchPattern(pattern);
  const fs::path dir = source.parent_path();
  // A folder that cannot be opened has no matching entries.
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : ListFolder(dir.empty() ? fs::path(".") : dir, true)) {
    const std::string name = e.path().filename().string();
    // Case is ignored. FNM_PERIOD is not given, so "*" matches names that begin with a dot too.
    if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
    // is_directory follows links, hence the second test: a link to a folder counts as a file here.
    // The option filters wildcard matches only; a folder named outright is still taken.
    if (Has(Tzk_FileOperationOption::fofFilesOnly) && e.is_directory(ec) && !e.is_symlink(ec)) continue;
    out.push_back(dir / name);
  }
  // Sorted so that the order of operations doesn't depend on the order in which the folder lists
  // its entries.
  std::sort(out.begin(), out.end());
  return out;
}

void FileOperationRun::PlanItem(const Tzk_FileOperationItem& aItem) {
  const fs::path destination(aItem.Destination);
  const fs::path folder = destination.parent_path();
  // The trailing slash decides. "out/" gives folder "out" and an empty name, so sources keep their
  // own names inside it; "out" gives an empty folder and the name "out", so the source itself
  // becomes "out".
  const std::string name = destination.filename().string();
  if (aItem.OperationType == Tzk_FileOperationType::foNew) {
    if (name.empty()) Fail(ERROR_INVALID_NAME);
    // A missing template counts as 0 bytes here; NewItem reports it when the operation is
    // performed.
    const std::int64_t bytes = aItem.Template.empty() ? 0 : TreeBytes(TemplatesFolder() / aItem.Template);
    planned_.push_back({aItem.OperationType, {}, folder, name, aItem.FileAttributes, aItem.Template, bytes});
    return;
  }
  const std::vector<fs::path> matches = Matches(aItem);
  // Several matches onto one name would overwrite each other.
  if (matches.size() > 1 && !name.empty() && aItem.OperationType != Tzk_FileOperationType::foDelete)
    Fail(ERROR_FILE_EXISTS);
  if (aItem.OperationType == Tzk_FileOperationType::foRename && name.empty()) Fail(ERROR_INVALID_NAME);
  for (const fs::path& m : matches) {
    PlannedOperation p{aItem.OperationType, m, folder, name.empty() ? m.filename().string() : name, 0, {}, 0};
    if (p.type == Tzk_FileOperationType::foCopy) p.bytes = TreeBytes(m);
    if (p.type == Tzk_FileOperationType::foMove) {
      const auto from = LStat(m);
      // A move within one file system is a rename and costs no bytes. Only when the devices differ
      // will the content be copied, so only then is it counted.
      const auto to = DeviceOf(folder);
      if (from && to && from->st_dev != *to) p.bytes = TreeBytes(m);
    }
    planned_.push_back(std::move(p));
  }
}

bool FileOperationRun::Plan() {
  try {
    // Every item is expanded before the first one is performed, so a bad item leaves the files
    // untouched. For the same reason a named source must exist already: one that an earlier item
    // would create is reported as not found.
    for (const auto& item : op_.Operations().Items()) PlanItem(item);
  } catch (const OperationFailed& f) {
    op_.ReportError(f.code);
    return false;
  }
  // The extra unit lets operations without content move the progress too: a copy of 500 bytes and
  // a delete make 501 + 1 = 502.
  for (const auto& p : planned_) total_ += p.bytes + 1;
  return true;
}

bool FileOperationRun::Perform() {
  bool ok = true;
  for (const auto& p : planned_) {
    // Outside the try block below, so a cancel seen here leaves Perform at once.
    CheckCancel();
    // Fields that make no sense for the type stay empty: no source for a new item, no destination
    // folder for a delete or a rename, no name for a delete.
    info_ = {p.type == Tzk_FileOperationType::foNew ? std::string() : p.source.string(),
             (p.type == Tzk_FileOperationType::foDelete || p.type == Tzk_FileOperationType::foRename)
                 ? std::string()
                 : p.folder.string(),
             p.type, p.type == Tzk_FileOperationType::foDelete ? std::string() : p.name};
    // Remembered to bring done_ to the operation's full share afterwards. If a copy of 500 bytes
    // starts at 0 and fails after 200, done_ is raised to 500 and then to 501. The maximum is
    // taken because a file that grew since planning may already have passed its share, and
    // progress must not run backwards.
    const std::int64_t before = done_;
    try {
      Run(p);
    } catch (const OperationFailed& f) {
      op_.ReportError(f.code);
      ok = false;
      // Without this option a failure costs only its own operation; the remaining ones still run
      // and the result is false at the end.
      if (Has(Tzk_FileOperationOption::fofxEarlyFailure)) return false;
    }
    // An operation's unit of work, and the bytes of whatever it skipped.
    done_ = std::max(done_, before + p.bytes);
    Progress(1);
  }
  return ok;
}

void FileOperationRun::Run(const PlannedOperation& p) {
  std::error_code ec;
  switch (p.type) {
    case Tzk_FileOperationType::foCopy:
    case Tzk_FileOperationType::foMove: {
      // An empty folder means the current one, which needs no creating. Folders made here remain
      // even when the operation then fails or is skipped.
      if (!p.folder.empty()) {
        fs::create_directories(p.folder, ec);
        if (ec) FailErrno(ec.value());
      }
      bool replace = false;
      auto target = ResolveCollision(p.source, p.folder / p.name, replace);
      // A skipped item is no failure: Perform still credits its bytes and its unit.
      if (!target) return;
      if (p.type == Tzk_FileOperationType::foCopy) CopyItem(p.source, *target, replace);
      else MoveItem(p.source, *target, replace);
      return;
    }
    case Tzk_FileOperationType::foDelete:
      DeleteItem(p.source);
      return;
    case Tzk_FileOperationType::foRename: {
      bool replace = false;
      auto target = ResolveCollision(p.source, p.source.parent_path() / p.name, replace);
      if (!target) return;
      // The target may have appeared since ResolveCollision looked. Without permission to replace,
      // RENAME_NOREPLACE makes the system refuse in that case instead of overwriting it.
      if (replace ? ::rename(p.source.c_str(), target->c_str()) != 0
                  : ::renameat2(AT_FDCWD, p.source.c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) != 0)
        FailErrno(errno);
      return;
    }
    case Tzk_FileOperationType::foNew:
      NewItem(p);
      return;
  }
}

// The order of the tests is the order of precedence: same file, folder onto folder, rename on
// collision, keep the newer file, and only then replacing. aReplace becomes true only on the last
// path.
std::optional<fs::path> FileOperationRun::ResolveCollision(const fs::path& aSource, const fs::path& aTarget,
                                                            bool& aReplace) {
  aReplace = false;
  const auto target = LStat(aTarget);
  if (!target) return aTarget;
  // NewItem passes an empty source, so the tests that compare the two sides don't apply to it.
  const auto source = aSource.empty() ? std::nullopt : LStat(aSource);
  // Device and inode together identify a file, so this also catches a second hard link to the
  // source. It comes before the options, so none of them lifts it.
  if (source && source->st_dev == target->st_dev && source->st_ino == target->st_ino) Fail(ERROR_FILE_EXISTS);
  // Folders onto folders merge; their entries meet the rules one by one.
  if (source && S_ISDIR(source->st_mode) && S_ISDIR(target->st_mode)) return aTarget;
  if (Has(Tzk_FileOperationOption::fofRenameOnCollision)) return NameOnCollision(aTarget);
  // Seconds are compared first and nanoseconds only when they are equal. Equal times don't count
  // as newer, so such a target goes on to the replace rule.
  if (Has(Tzk_FileOperationOption::fofxKeepNewerFile) && source &&
      (target->st_mtim.tv_sec > source->st_mtim.tv_sec ||
       (target->st_mtim.tv_sec == source->st_mtim.tv_sec && target->st_mtim.tv_nsec > source->st_mtim.tv_nsec)))
    return std::nullopt;
  // An existing target is replaced only when confirmation is switched off; otherwise the step
  // fails and leaves it as it was.
  if (!Has(Tzk_FileOperationOption::fofNoConfirmation)) Fail(ERROR_FILE_EXISTS);
  if (S_ISDIR(target->st_mode)) Fail(ERROR_ALREADY_EXISTS);  // a file never replaces a folder
  aReplace = true;
  return aTarget;
}

void FileOperationRun::CopyItem(const fs::path& aSource, const fs::path& aTarget, bool aReplace) {
  CheckCancel();
  // The type comes from the entry itself, so a link is copied as a link and never through to its
  // target.
  const auto st = LStat(aSource);
  if (!st) FailErrno(errno);
  if (S_ISLNK(st->st_mode)) CopyLink(aSource, aTarget, aReplace);
  else if (S_ISDIR(st->st_mode)) CopyFolder(aSource, *st, aTarget);
  else if (S_ISREG(st->st_mode)) CopyFile(aSource, *st, aTarget, aReplace);
  else Fail(ERROR_ACCESS_DENIED);  // devices, sockets, pipes
  // Reached only after the copy succeeded. CopyFolder has then already recorded the entries it
  // copied, so a folder follows its contents, the order MoveItem needs for removing them. Skipped
  // entries never get here and so stay in the source.
  if (copied_) copied_->push_back(aSource);
}

void FileOperationRun::Place(const fs::path& aTemp, const fs::path& aTarget, bool aReplace) {
  // Both branches yield 0 or an errno value. It is kept in rc because the unlink below may change
  // errno.
  const int rc = aReplace ? (::rename(aTemp.c_str(), aTarget.c_str()) == 0 ? 0 : errno)
                          : plat::RenameNoReplace(aTemp.c_str(), aTarget.c_str());
  if (rc != 0) {
    ::unlink(aTemp.c_str());
    FailErrno(rc);
  }
}

void FileOperationRun::CopyFile(const fs::path& aSource, const struct stat& aStat, const fs::path& aTarget,
                                bool aReplace) {
  // O_NOFOLLOW makes the open fail if a link has taken the file's place since its type was read.
  plat::UniqueFd in(::open(aSource.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) FailErrno(errno);
  // Not synced (a copy, not a record): readers still never see a partial file under its name.
  std::optional<plat::AtomicFileWriter> out;
  try {
    // The writer reports errors as std::system_error, which Perform doesn't catch; turning it into
    // OperationFailed keeps the failure to this one operation.
    out.emplace(aTarget, plat::Durability::ReadersOnly);
  } catch (const std::system_error& e) {
    FailErrno(e.code().value());
  }
  // One block is the most that is copied between two looks at the cancel event and between two
  // progress reports.
  constexpr std::size_t kBlock = 1048576;
  bool useCopyRange = true;
  for (;;) {
    CheckCancel();
    ssize_t n = -1;
    if (useCopyRange) {
      // With null offsets the call uses and advances the positions of both descriptors. The
      // fallback can therefore take over in mid-file and continue where this stopped.
      n = ::copy_file_range(in.get(), nullptr, out->Fd(), nullptr, kBlock, 0);
      // These errors mean that the system or this pair of files doesn't support the call, not that
      // the copy failed. The same block is then tried again with read and write, and the rest of
      // the file stays on that path.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        useCopyRange = false;
        continue;
      }
    } else {
      buffer_.resize(kBlock);
      n = ::read(in.get(), buffer_.data(), kBlock);
      if (n > 0)
        if (const int e = plat::WriteAllRaw(out->Fd(), buffer_.data(), static_cast<std::size_t>(n)); e != 0)
          FailErrno(e);
    }
    // A call interrupted by a signal copied nothing, so it is repeated. Write errors have already
    // been raised above; a negative n comes from the copy call or the read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FailErrno(errno);
    if (n == 0) break;
    Progress(n);
  }
  // Best effort: a file system without modes or times (vfat) still takes the copy.
  ::fchmod(out->Fd(), aStat.st_mode & 07777);
  // Set after the last write, which would otherwise change the modification time, and before
  // Commit, so the file appears under its name with its final times.
  const struct timespec times[2] = {aStat.st_atim, aStat.st_mtim};
  ::futimens(out->Fd(), times);
  try {
    // With NoReplace a target that appeared during the copy makes the commit fail instead of being
    // overwritten.
    out->Commit(aReplace ? plat::Placement::Replace : plat::Placement::NoReplace);
  } catch (const std::system_error& e) {
    FailErrno(e.code().value());
  }
}

void FileOperationRun::CopyLink(const fs::path& aSource, const fs::path& aTarget, bool aReplace) {
  std::error_code ec;
  // The link's text is taken as it stands. A relative link is not adjusted and is resolved from
  // its new folder.
  const fs::path linkTarget = fs::read_symlink(aSource, ec);
  if (ec) FailErrno(ec.value());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // In the target's own folder, so that the rename in Place never crosses file systems.
    const fs::path temp = aTarget.parent_path() /
                          ("." + aTarget.filename().string() + ".quor-link" + std::to_string(::random()));
    // symlink can't replace an existing entry, so the link is made under a temporary name and
    // Place moves it over the target in one step. A temporary name already taken only costs an
    // attempt.
    if (::symlink(linkTarget.c_str(), temp.c_str()) == 0) return Place(temp, aTarget, aReplace);
    if (errno != EEXIST) FailErrno(errno);
  }
  Fail(ERROR_FILE_EXISTS);
}

void FileOperationRun::CopyFolder(const fs::path& aSource, const struct stat& aStat, const fs::path& aTarget) {
  // A folder copied into itself would grow without end.
  std::error_code ec;
  const fs::path from = fs::canonical(aSource, ec);
  const fs::path to = fs::weakly_canonical(aTarget, ec);
  // Compares whole components, not characters. From "/a/b" to "/a/b/c" the first path is used up,
  // so the target lies inside the source and the step fails; "/a/bc" differs at its second
  // component and is allowed. Links are resolved first, since a target may lead back into the
  // source through one.
  const auto [end, _] = std::mismatch(from.begin(), from.end(), to.begin(), to.end());
  if (!ec && end == from.end()) Fail(ERROR_INVALID_PARAMETER);

  // The owner needs write access while the folder is filled, even if the source is read-only, and
  // others stay out until then. The source's mode is set at the end. EEXIST is the normal case
  // when merging.
  if (::mkdir(aTarget.c_str(), 0700) != 0 && errno != EEXIST) FailErrno(errno);
  const auto made = LStat(aTarget);
  // EEXIST doesn't tell what exists. Anything but a real folder, including a link to one, is
  // refused here.
  if (!made || !S_ISDIR(made->st_mode)) Fail(ERROR_ALREADY_EXISTS);
  // Without recursion only the folder itself is created, with the source's mode and times.
  if (!Has(Tzk_FileOperationOption::fofNoRecursion)) {
    for (const auto& e : ListFolder(aSource)) {
      bool replace = false;
      auto target = ResolveCollision(e.path(), aTarget / e.path().filename(), replace);
      if (target) CopyItem(e.path(), *target, replace);
    }
  }
  ::chmod(aTarget.c_str(), aStat.st_mode & 07777);
  // Comes last because creating entries changes the folder's modification time. A folder merged
  // into takes the source's mode and times as well.
  const struct timespec times[2] = {aStat.st_atim, aStat.st_mtim};
  ::utimensat(AT_FDCWD, aTarget.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void FileOperationRun::MoveItem(const fs::path& aSource, const fs::path& aTarget, bool aReplace) {
  CheckCancel();
  const auto source = LStat(aSource);
  if (!source) FailErrno(errno);
  const auto target = LStat(aTarget);
  // A rename can't merge into a folder that has entries, so each entry is moved on its own and
  // meets the collision rules. Two folders of the same name further down come back to this branch.
  if (target && S_ISDIR(source->st_mode) && S_ISDIR(target->st_mode)) {
    for (const auto& e : ListFolder(aSource)) {
      bool replace = false;
      auto t = ResolveCollision(e.path(), aTarget / e.path().filename(), replace);
      if (t) MoveItem(e.path(), *t, replace);
    }
    ::rmdir(aSource.c_str());  // entries kept (newer targets) keep the folder
    return;
  }
  // Within one file system this moves a whole tree in one step, without touching its entries.
  const int rc = aReplace ? ::rename(aSource.c_str(), aTarget.c_str())
                          : ::renameat2(AT_FDCWD, aSource.c_str(), AT_FDCWD, aTarget.c_str(), RENAME_NOREPLACE);
  if (rc == 0) return;
  // Only EXDEV leads on to copying; other errors end the step with the source still in place.
  if (errno != EXDEV) FailErrno(errno);
  // Another file system: the source goes only once its copy is complete, and only what was
  // copied goes. Without recursion a folder's entries could not follow it.
  if (S_ISDIR(source->st_mode) && Has(Tzk_FileOperationOption::fofNoRecursion) && !ListFolder(aSource).empty())
    Fail(ERROR_DIR_NOT_EMPTY);
  std::vector<fs::path> copied;
  // Points at a local vector, so it must be reset on every way out, exceptions included. CopyItem
  // never calls MoveItem, so two such lists can't overlap.
  copied_ = &copied;
  try {
    CopyItem(aSource, aTarget, aReplace);
  } catch (...) {
    copied_ = nullptr;
    // A failure or a cancel during the copy leaves before the removal below, so nothing of the
    // source is deleted.
    throw;
  }
  copied_ = nullptr;
  // For a folder d with files a and b the list is d/a, d/b, d, so each folder is empty by its turn
  // unless something was skipped or added. A file that has vanished meanwhile is no error.
  for (const fs::path& p : copied) {  // entries before their folder
    const auto st = LStat(p);
    if (st && S_ISDIR(st->st_mode)) ::rmdir(p.c_str());  // entries kept (newer targets) keep it
    else if (::unlink(p.c_str()) != 0 && errno != ENOENT) FailErrno(errno);
  }
}

void FileOperationRun::DeleteItem(const fs::path& aSource) {
  // Either option asks for the trash. A false result falls through to permanent deletion, whereas
  // a failure thrown by MoveToTrash ends the step and keeps the item.
  if (Has(Tzk_FileOperationOption::fofAllowUndo) || Has(Tzk_FileOperationOption::fofxRecycleOnDelete)) {
    if (MoveToTrash(aSource)) return;
  }
  std::error_code ec;
  // An item that is already gone is not an error for remove_all, so the delete counts as done.
  fs::remove_all(aSource, ec);  // links are removed, never followed
  if (ec) FailErrno(ec.value());
}

void FileOperationRun::NewItem(const PlannedOperation& p) {
  std::error_code ec;
  if (!p.folder.empty()) {
    fs::create_directories(p.folder, ec);
    if (ec) FailErrno(ec.value());
  }
  bool replace = false;
  // With no source to compare, an existing target leads to a new name, a failure or replacement;
  // the merge and newer-file rules don't come into play.
  auto target = ResolveCollision({}, p.folder / p.name, replace);
  if (!target) return;
  if (p.attributes & FILE_ATTRIBUTE_DIRECTORY) {
    // mkdir replaces nothing: an existing file at the target fails the step even when replace is
    // set. The mode is narrowed by the process's umask.
    if (::mkdir(target->c_str(), 0777) != 0) FailErrno(errno);
    return;
  }
  if (!p.templateName.empty()) {
    const fs::path templ = TemplatesFolder() / p.templateName;
    const auto st = LStat(templ);
    // The template was not checked while planning. Only a regular file will do; a folder or a link
    // is reported as not found.
    if (!st || !S_ISREG(st->st_mode)) Fail(ERROR_FILE_NOT_FOUND);
    // The new file also takes the template's mode and times, as in an ordinary copy.
    return CopyFile(templ, *st, *target, replace);
  }
  // O_EXCL refuses a file that appeared since the collision check, while O_TRUNC empties the one
  // to be replaced. O_NOFOLLOW fails on a link at the target instead of writing through it.
  // Closing the descriptor leaves an empty file.
  plat::UniqueFd fd(::open(target->c_str(), O_WRONLY | O_CREAT | (replace ? O_TRUNC : O_EXCL) | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) FailErrno(errno);
}

// ---- Tzk_FileOperation ----

void Tzk_FileOperation::ReportError(std::int32_t aCode) {
  // Both handlers are called when set, the event before the action, on the thread that runs
  // Execute.
  if (OnError) OnError(*this, aCode);
  if (OnErrorAction) OnErrorAction(*this, aCode);
}

void Tzk_FileOperation::ReportProgress(std::int64_t aTotal, std::int64_t aDone, const Tzk_ProgressInfo& aInfo) {
  // Handlers never see a zero total, so they may divide by it.
  if (aTotal == 0 || aDone == 0) return;
  if (OnProgress) OnProgress(*this, aTotal, aDone, aInfo);
  if (OnProgressAction) OnProgressAction(*this, aTotal, aDone, aInfo);
}

bool Tzk_FileOperation::Execute() {
  // Clears a cancel left from before this call. It comes ahead of OnStartOperations so that a
  // cancel requested by that handler is kept; it takes effect in Perform, as planning doesn't
  // check for it.
  FCancelOperation.ResetEvent();
  FAborted = false;
  FileOperationRun run(*this);
  bool ok = false;
  try {
    if (OnStartOperations) OnStartOperations(*this);
    // Perform runs only after complete planning. With nothing queued both return true, so Execute
    // succeeds.
    ok = run.Plan() && run.Perform();
  } catch (const RunCancelled&) {
    FAborted = true;
  }
  // Also called after failures and after a cancel, and always before OnAborted.
  if (OnFinishOperations) OnFinishOperations(*this);
  if (FAborted && OnAborted) OnAborted(*this);
  return ok && !FAborted;
}

}  // namespace quor
