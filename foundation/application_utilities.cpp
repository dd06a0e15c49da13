/*
 * Moves the process from its inherited temporary folder to a private one, hands out temporary
 * files there and clears both up at the end. InitializeApplicationUtilities must note the origin
 * before SetUpApplicationTempFolder redirects the environment, so functions that need it call it
 * first. The folder data sits in one State and the files to delete in a separate list, each behind
 * its own mutex. Neither mutex is recursive, so a function leaves its locked block before calling
 * another one that locks. A flock on the private folder tells other processes whether its owner
 * still lives.
 */
#include "foundation/application_utilities.h"

#include "foundation/toolbox.h"
#include "platform/atomic_file.h"
#include "platform/service_app.h"
#include "platform/store.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

namespace quor {

namespace fs = std::filesystem;

namespace {

// Process-wide state; never destroyed, so threads still running at the end find it.
struct State {
  // Guards all the members below.
  std::mutex lock;
  bool initialized = false;
  plat::TGUID guid;
  std::string origin;
  // Written only by SetTempFolder; empty means no folder has been chosen.
  std::string setTempFolder;
  std::string appTempFolder;
  // Set together with appTempFolder but emptied by the finalisation, which thereby removes the
  // folder only once.
  std::string tempFolderDelete;
  int folderLockFd = -1;  // holds the private folder's flock for the process's life
  std::function<std::string(const std::string&)> tempFileMaker;
};

State& S() {
  static auto* s = new State();
  return *s;
}

struct ListedFile {
  std::string FileName;
  std::uint32_t CreationTime;
  // Unsigned subtraction stays right across a wrap of the tick count: created at 4294967000 and
  // read at 704, the age is 1000 ms.
  std::int64_t Age() const { return static_cast<std::uint32_t>(TickCount32() - CreationTime); }
};

struct AutoDeleteList {
  std::mutex lock;
  std::vector<ListedFile> files;
};

AutoDeleteList& AutoDelete() {
  static auto* l = new AutoDeleteList();
  return *l;
}

// Paths below are built by plain concatenation and rely on this slash: "/srv/t" becomes "/srv/t/",
// and "/srv/t/" stays as it is.
std::string WithDelimiter(std::string s) {
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s;
}

// A variable set to an empty text counts as not set.
std::string NonEmptyEnv(const char* name) {
  const char* v = ::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

void SetTempEnvironment(const std::string& aFolder) {
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) ::setenv(name, aFolder.c_str(), 1);
}

std::string BracedGUID() { return plat::GUIDToString(ProcessGUID()); }

[[noreturn]] void RaiseErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// The folder must end in a slash. mkostemp overwrites the six X in place and creates the file,
// which stays after the close to reserve the name.
std::string MakeSystemTempFile(const std::string& aFolder) {
  std::string name = aFolder + "TMPXXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) RaiseErrno(errno, "Temporäre Datei in " + aFolder + " kann nicht angelegt werden");
  ::close(fd);
  return name;
}

// Finalisation at a normal end; ExitProcessNow runs it through the exit hook instead.
struct AtNormalEnd {
  ~AtNormalEnd() { FinalizeApplicationUtilities(); }
} g_atNormalEnd;

}  // namespace

std::uint32_t TickCount32() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void InitializeApplicationUtilities() {
  State& s = S();
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.initialized) return;
    // Set under the lock, so a second thread waits and then finds the GUID and the origin already
    // in place.
    s.initialized = true;
    s.guid = plat::CreateGUID();
    // A program of the family started by one that moved TEMP into its private folder works
    // from the original folder again.
    if (std::string origin = NonEmptyEnv("ORIGIN_TEMP"); !origin.empty()) {
      s.origin = origin;
      SetTempEnvironment(origin);
    } else {
      s.origin = SystemTempFolder();
      ::setenv("ORIGIN_TEMP", s.origin.c_str(), 1);
    }
  }
  // Only the call that got past the flag arrives here, so the hook is not registered again by
  // later calls.
  plat::AddExitHook([] { FinalizeApplicationUtilities(); });
}

void FinalizeApplicationUtilities() noexcept {
  try {
    State& s = S();
    std::string folder;
    {
      std::lock_guard<std::mutex> g(s.lock);
      // Taking the path out makes a second run skip the folder, as can happen when both the exit
      // hook and the static destructor run.
      folder = std::exchange(s.tempFolderDelete, {});
      // A program without a private folder has the shared base folder recorded here. Its path
      // lacks the GUID, and this test keeps it from being deleted.
      if (!folder.empty() && folder.find(plat::GUIDToString(s.guid)) != std::string::npos) {
        std::error_code ec;
        fs::remove_all(folder, ec);  // never follows a link; errors ignored
      }
      // Released only after the removal, so no other process starts clearing the same folder
      // meanwhile.
      if (s.folderLockFd >= 0) ::close(std::exchange(s.folderLockFd, -1));
    }
    // Handles files listed outside the private folder, such as those in the origin folder. Those
    // inside it are already gone and just leave the list.
    TFileTemp_AutoDelete::DoDelete(0);
  } catch (...) {
  }
}

plat::TGUID ProcessGUID() {
  InitializeApplicationUtilities();
  std::lock_guard<std::mutex> g(S().lock);
  return S().guid;
}

std::string OriginTempFolder() {
  std::lock_guard<std::mutex> g(S().lock);
  return S().origin;
}

std::string SystemTempFolder() {
  for (const char* name : {"TMP", "TEMP", "TMPDIR"})
    if (std::string v = NonEmptyEnv(name); !v.empty()) return v;
  return "/tmp";
}

std::string ExpandPathText(const std::string& aText) {
  std::string s = TToolbox::TrimBlanks(aText);
  // The size test keeps a lone quote from being taken as both the opening and the closing one.
  if (s.size() > 1 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return TToolbox::ExpandEnvironmentStrings(s);
}

std::string TempFolder() {
  {
    std::lock_guard<std::mutex> g(S().lock);
    if (!S().setTempFolder.empty()) return S().setTempFolder;
  }
  return SystemTempFolder();
}

void SetTempFolder(const std::string& aFolder) {
  const std::string folder = WithDelimiter(ExpandPathText(aFolder));
  std::error_code ec;
  // Checked before anything is stored, so a failure leaves the previous folder and the environment
  // unchanged.
  if (!fs::is_directory(folder, ec)) throw Exception("Verzeichnis " + folder + " ist nicht vorhanden");
  std::lock_guard<std::mutex> g(S().lock);
  S().setTempFolder = folder;
  SetTempEnvironment(folder);
}

std::string TempFolderOrigin() {
  const std::string origin = OriginTempFolder();
  return origin.empty() ? TempFolder() : origin;
}

std::string GetApplicationTempFolder() {
  std::lock_guard<std::mutex> g(S().lock);
  std::error_code ec;
  // The path is still stored after the finalisation has removed the folder, hence the check that
  // it exists.
  if (!S().appTempFolder.empty() && fs::is_directory(S().appTempFolder, ec)) return S().appTempFolder;
  return S().setTempFolder;
}

std::string ApplicationTempFolderToDelete() {
  std::lock_guard<std::mutex> g(S().lock);
  return S().tempFolderDelete;
}

int SettleStaleTempFolders(const std::string& aBase) {
  int removed = 0;
  std::error_code ec;
  // With the error code, a base folder that cannot be opened gives an empty loop and the result 0.
  for (const auto& entry : fs::directory_iterator(aBase, ec)) {
    const std::string name = entry.path().filename().string();
    if (!plat::IsGUIDText(name)) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder is passed over, as are folders of
    // other users.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    // A flock belongs to the opened description, not to the process. This new one therefore
    // conflicts even with a lock this process holds, and its own private folder is spared too.
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A live owner holds the lock; it is free only when every process holding it has ended.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code rec;
      // remove_all reports failure as the largest count. A folder removed only in part is not
      // counted.
      if (fs::remove_all(entry.path(), rec) != static_cast<std::uintmax_t>(-1) && !rec) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

std::string SetUpApplicationTempFolder(const std::string& aFolder, const std::string& aProgramName) {
  InitializeApplicationUtilities();
  std::string base = TToolbox::TrimBlanks(aFolder);
  // An empty folder falls back to the origin and not to TEMP, which may already point at a private
  // folder.
  if (base.empty()) base = TToolbox::TrimBlanks(OriginTempFolder());
  if (base.empty()) base = SystemTempFolder();
  std::erase(base, '"');
  base = WithDelimiter(base);
  const std::string stem = fs::path(aProgramName).stem().string();
  const bool privateFolder = !TToolbox::UpperCaseAscii(stem).starts_with("RZ_");
  const std::string guid = BracedGUID();

  try {
    // Has to succeed before the steps below, which all work inside this folder.
    plat::EnsurePrivateDirectory(base);
  } catch (const std::exception&) {
    throw EAbort("");
  }
  std::string folder = base;
  int lockFd = -1;
  if (privateFolder) {
    SettleStaleTempFolders(base);
    // Made and locked under a name no settler looks at, then renamed into place: a folder
    // with the GUID's name is always locked while its process lives.
    std::string staging = base + guid + ".XXXXXX";
    if (!::mkdtemp(staging.data())) throw EAbort("");
    // Closed on exec, so programs started later do not keep the lock alive after this process has
    // ended.
    lockFd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    folder = base + guid + "/";
    // The lock stays with the folder through the rename. RENAME_NOREPLACE refuses an existing
    // name, so a second set-up on the same base in one process ends in EAbort while the first
    // folder is there, because both use the same GUID.
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0 ||
        ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, (base + guid).c_str(), RENAME_NOREPLACE) != 0) {
      if (lockFd >= 0) ::close(lockFd);
      ::rmdir(staging.c_str());
      throw EAbort("");
    }
  }

  const std::string probe = folder + guid + "." + guid;
  // Making a real file shows whether the folder can be written. O_EXCL makes sure it is a new one.
  const int probeFd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (probeFd < 0) {
    // Saved first, because close and rmdir may overwrite errno.
    const int err = errno;
    if (privateFolder) {
      ::close(lockFd);
      ::rmdir(folder.c_str());
    }
    RaiseErrno(err, "Temporäres Verzeichnis " + folder + " ist nicht beschreibbar");
  }
  {
    std::lock_guard<std::mutex> g(S().lock);
    // Environment and state change only after the probe has succeeded, so a failed attempt leaves
    // them alone and the caller can try another folder.
    SetTempEnvironment(folder);
    S().appTempFolder = folder;
    S().tempFolderDelete = folder;
    // Letting go of an earlier folder's lock allows a later start on that base to remove it.
    if (S().folderLockFd >= 0) ::close(S().folderLockFd);
    // Stays -1 for a program that works in the base folder itself.
    S().folderLockFd = lockFd;
  }
  ::close(probeFd);
  ::unlink(probe.c_str());
  return folder;
}

void SetTempFileMakerForTesting(std::function<std::string(const std::string&)> aMaker) {
  std::lock_guard<std::mutex> g(S().lock);
  S().tempFileMaker = std::move(aMaker);
}

std::string CreateTempFileName(const std::string& aExtension, bool aAutoDelete, bool aUseOrigin) {
  std::string folder = aUseOrigin ? OriginTempFolder() : GetApplicationTempFolder();
  if (folder.empty()) folder = OriginTempFolder();
  if (folder.empty()) folder = SystemTempFolder();
  folder = WithDelimiter(folder);
  plat::EnsurePrivateDirectory(folder);

  std::function<std::string(const std::string&)> maker;
  {
    // The maker is copied and runs without the lock, so it may call the functions here that take
    // it.
    std::lock_guard<std::mutex> g(S().lock);
    maker = S().tempFileMaker;
  }
  const std::string made = maker ? maker(folder) : MakeSystemTempFile(folder);
  const fs::path madePath(made);
  // Drops an extension the maker gave: "/t/x.tmp" becomes "/t/x".
  const std::string stem = (madePath.parent_path() / madePath.stem()).string();
  // Never onto an existing name: the candidate may be another process's file.
  for (int i = 1; i <= 501; ++i) {
    // For the stem "/t/TMPa1b2c3" and ".quortmp" the first name is "/t/TMPa1b2c3.quortmp", the
    // second "/t/TMPa1b2c3_2.quortmp".
    const std::string candidate = stem + (i > 1 ? "_" + std::to_string(i) : std::string()) + aExtension;
    // Every failed rename leads to the next number, whatever its cause. After 501 attempts the
    // reserved file is deleted and the error raised.
    if (plat::RenameNoReplace(made.c_str(), candidate.c_str()) != 0) continue;
    ::chmod(candidate.c_str(), 0600);
    if (aAutoDelete) TFileTemp_AutoDelete::AddTempFile(candidate);
    return candidate;
  }
  ::unlink(made.c_str());
  throw Exception("Temporäre Datei " + stem + "*" + aExtension + " kann nicht angelegt werden");
}

void TFileTemp_AutoDelete::AddTempFile(const std::string& aFile) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is missing is still listed.
  if (!fs::exists(fs::symlink_status(aFile, ec))) return;
  auto& l = AutoDelete();
  std::lock_guard<std::mutex> g(l.lock);
  l.files.push_back({aFile, TickCount32()});
}

void TFileTemp_AutoDelete::DoDelete(std::int64_t AMinimumFileAgeMS) {
  auto& l = AutoDelete();
  std::lock_guard<std::mutex> g(l.lock);
  // The predicate does the deleting itself, and its result decides whether the entry leaves the
  // list.
  std::erase_if(l.files, [&](const ListedFile& f) {
    // A file exactly as old as the limit stays.
    if (AMinimumFileAgeMS > 0 && f.Age() <= AMinimumFileAgeMS) return false;
    std::error_code ec;
    fs::remove(f.FileName, ec);
    struct stat st {};
    // Only ENOENT proves the file gone. After any other outcome, such as a refused deletion, the
    // entry stays for the next call.
    return ::lstat(f.FileName.c_str(), &st) != 0 && errno == ENOENT;
  });
}

std::vector<std::string> TFileTemp_AutoDelete::ListedFiles() {
  auto& l = AutoDelete();
  std::lock_guard<std::mutex> g(l.lock);
  std::vector<std::string> out;
  for (const auto& f : l.files) out.push_back(f.FileName);
  return out;
}

double RoundToNiceValue(double aValue, int aDigits, int aStep) {
  // Zero has to leave here, since multiplying it by ten would never reach the lower limit below.
  if (!std::isfinite(aValue) || std::fabs(aValue) < 1e-16) return aValue;
  const int digits = std::max(aDigits, 1);
  double limit = std::pow(10.0, digits);
  const int step = (aStep == 1 || aStep == 2 || aStep == 5) ? aStep : 1;
  double value = aValue;
  int exponent = 0;
  // Brings the value between 10^(digits-1) and 10^digits and counts the shifts. With 2 digits,
  // 1234 becomes 12.34 with exponent 2, and 0.0123 becomes 12.3 with exponent -3.
  if (std::fabs(value) > limit) {
    while (std::fabs(value) > limit) {
      value /= 10;
      ++exponent;
    }
  } else {
    limit /= 10;
    while (std::fabs(value) < limit) {
      value *= 10;
      --exponent;
    }
  }
  // For 12.34 and step 5, 2.468 rounds to 2 and gives 10, which the exponent 2 turns into 1000. A
  // half such as 12.5 / 5 = 2.5 also goes to 2.
  const double rounded = std::nearbyint(value / step) * step;  // the default mode: halves to even
  // Negative exponents divide by a whole power of ten, because 0.001 has no exact binary form: 12
  // / 1000 gives the double closest to 0.012.
  return exponent >= 0 ? rounded * std::pow(10.0, exponent) : rounded / std::pow(10.0, -exponent);
}

}  // namespace quor
