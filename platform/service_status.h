// The runtime status of a service, kept in the machine store as a small record per service
// ("<SERVICE>.status", "key=value" lines) beside a lock file, and what reads it: a running or
// pending status whose process is gone, or whose id now belongs to another process, reads as
// stopped.
//
// How the record changes is in service_transition.h. Reading, formatting and writing the record
// use no heap and only system calls, because the monitor process does it in a child forked from
// a possibly multi-threaded caller, where only async-signal-safe calls are allowed.
//
// A record is written whole (every field, one line each) and replaced by rename, so a record
// that is empty, garbled or short of a field is damage: it says nothing of the service, and
// whoever reads it for a decision reports the file instead of taking it for "stopped". The
// service's process can still be found without it: the monitor of a start holds a lock on the
// service's instance file ("<SERVICE>.instance", byte 0) while its service runs, and a service
// program of this layer holds another (byte 1) for its life; the kernel names their holders.
#pragma once

#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/store.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <optional>
#include <string>

namespace quor::plat::status {

struct StatusRecord {
  std::uint64_t state = SERVICE_STOPPED;
  std::uint64_t controls = 0;
  std::uint64_t win32 = 0;
  std::uint64_t specific = 0;
  std::uint64_t checkpoint = 0;
  std::uint64_t waithint = 0;
  std::uint64_t pid = 0;
  std::uint64_t starttime = 0;
  std::uint64_t control = 0;  // pending shutdown / interrogate

  bool operator==(const StatusRecord&) const = default;
};

// Paths of one service's status, prepared as fixed buffers for the monitor.
struct StatusPaths {
  char dir[4096];
  char status[4096];
  char temp[4096];
  char lock[4096];
  char instance[4096];
};

// Which byte of the instance file a holder locks.
inline constexpr off_t kMonitorByte = 0;  // the monitor: the service is its child
inline constexpr off_t kServiceByte = 1;  // the service's own process

StatusPaths MakeStatusPaths(const std::string& name);
// The same into `p`, writing only the paths' bytes (so a caller may keep `p` on the heap
// without writing all 20 kB of it).
void MakeStatusPaths(const std::string& name, StatusPaths& p);
// The record's file alone ("<dir>/<SERVICE>.status", as in StatusPaths): a reader needs no
// 20 kB of path buffers on its stack.
std::string StatusFilePath(const std::string& name);
// Async-signal-safe: reads the record; a missing file gives the stopped record. False when the
// file is there but holds no whole record (then `rec` is the stopped record).
bool ReadRecordRaw(const char* statusFile, StatusRecord& rec);
inline bool ReadRecordRaw(const StatusPaths& p, StatusRecord& rec) { return ReadRecordRaw(p.status, rec); }
// Async-signal-safe: formats the stopped record and parses it back (true), in memory: a process
// that must answer quickly later runs the code of a read and reads its field names beforehand.
bool RehearseRecordRaw();
// Async-signal-safe: replaces the record whole (atomic_file.h; `replaced` as there). Returns an
// errno or 0.
int WriteRecordRaw(const StatusPaths& p, const StatusRecord& rec, int* replaced = nullptr);
// Async-signal-safe: the exclusive lock on the service's lock file; -1 on failure.
int LockRaw(const StatusPaths& p);
void UnlockRaw(int fd);

// Async-signal-safe: whether the record names a process that still runs (by its id and start
// time, so a later process with the same id is not taken for it).
bool RecordIsLiveRaw(const StatusRecord& rec);

// Async-signal-safe: takes the holder's lock on the instance file, kept until `fd` is closed
// or the process ends; -1 when it cannot be had.
int HoldInstanceRaw(const StatusPaths& p, off_t byte);
// Async-signal-safe: the process holding `byte` of the instance file open as `fd` (another
// process than the caller), or 0.
pid_t InstanceHolderRaw(int fd, off_t byte);

// The error that names a damaged record (its file).
EServiceControlError DamagedRecord(const char* statusFile);
inline EServiceControlError DamagedRecord(const StatusPaths& p) { return DamagedRecord(p.status); }
// The service's process as the instance file's lock holders tell it: the service itself, else
// the child of its monitor; none when no holder runs.
std::optional<ProcessHandle> FindServiceProcess(const StatusPaths& p);
// Holds this process's lock as the service (byte 1) until it ends; once per process.
void HoldInstanceAsService(const StatusPaths& p) noexcept;

std::uint64_t StartTimeOfAnyState(pid_t pid);
inline bool RecordIsLive(const StatusRecord& rec) { return RecordIsLiveRaw(rec); }
// The process of a record, or none when it has gone (also while it is being read).
std::optional<ProcessHandle> OpenRecordedProcess(const StatusRecord& rec);
ServiceStatus ToStatus(const StatusRecord& rec);

// The folder of the status files, made private when missing; throws AccessDenied.
inline void EnsureStatusDirectory(const StatusPaths& paths) {
  try {
    EnsurePrivateDirectory(paths.dir);
  } catch (const std::system_error&) {
    throw EServiceControlError(ServiceErrors::AccessDenied);
  }
}

// Replaces the record whole (`replaced` as in ReplaceFileRaw); throws DiskFull or AccessDenied
// naming the file.
inline void WriteRecordOrThrow(const StatusPaths& paths, const StatusRecord& rec, int* replaced = nullptr) {
  if (int e = WriteRecordRaw(paths, rec, replaced); e != 0) {
    // A full disk (or a file size limit standing for one) is no refusal.
    const std::uint32_t code =
        e == ENOSPC || e == EDQUOT || e == EFBIG ? ServiceErrors::DiskFull : ServiceErrors::AccessDenied;
    throw EServiceControlError(code, fmt::format("{} ({}: {})", ServiceErrorText(code), paths.status,
                                                 std::strerror(e)));
  }
}

// The status lock of one service, held for a read-modify-write.
class StatusLock {
 public:
  explicit StatusLock(const std::string& name) : paths_(MakeStatusPaths(name)) {
    EnsureStatusDirectory(paths_);
    fd_ = LockRaw(paths_);
    if (fd_ < 0) throw EServiceControlError(ServiceErrors::AccessDenied);
  }
  ~StatusLock() {
    UnlockRaw(fd_);
    // The record replaced last goes only now, so that the wait for its blocks holds no one up.
    if (replaced_ >= 0) ::close(replaced_);
  }
  StatusLock(const StatusLock&) = delete;
  StatusLock& operator=(const StatusLock&) = delete;

  // Throws DamagedRecord when the file holds no whole record.
  StatusRecord Read() const {
    StatusRecord rec;
    if (!ReadRecordRaw(paths_, rec)) throw DamagedRecord(paths_);
    return rec;
  }
  // A damaged record reads as the stopped one, with `sound` false.
  StatusRecord Read(bool& sound) const {
    StatusRecord rec;
    sound = ReadRecordRaw(paths_, rec);
    return rec;
  }
  void Write(const StatusRecord& rec) const {
    if (replaced_ >= 0) ::close(replaced_);
    WriteRecordOrThrow(paths_, rec, &replaced_);
  }
  const StatusPaths& Paths() const { return paths_; }
  int Fd() const { return fd_; }

 private:
  StatusPaths paths_;
  int fd_ = -1;
  mutable int replaced_ = -1;
};

// Reads without taking the lock: the record is replaced by rename, so a reader sees the old or
// the new one whole. Throws DamagedRecord.
StatusRecord ReadRecord(const std::string& name);
bool StatusRecordExists(const std::string& name);
void RemoveStatusFiles(const std::string& name);

}  // namespace quor::plat::status
