// The runtime status of a service, kept in the machine store as a small record per service
// ("<SERVICE>.status", "key=value" lines) beside a lock file, and what reads it: a running or
// pending status whose process is gone, or whose id now belongs to another process, reads as
// stopped.
//
// How the record changes is in service_transition.h. Reading, formatting and writing the record
// use no heap and only system calls, because the monitor process does it in a child forked from
// a possibly multi-threaded caller, where only async-signal-safe calls are allowed.
#pragma once

#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/store.h"

#include <fmt/format.h>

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
};

StatusPaths MakeStatusPaths(const std::string& name);
// Async-signal-safe: reads the record; a missing or unreadable file gives the stopped record.
void ReadRecordRaw(const StatusPaths& p, StatusRecord& rec);
// Async-signal-safe: replaces the record whole (atomic_file.h). Returns an errno or 0.
int WriteRecordRaw(const StatusPaths& p, const StatusRecord& rec);
// Async-signal-safe: the exclusive lock on the service's lock file; -1 on failure.
int LockRaw(const StatusPaths& p);
void UnlockRaw(int fd);

std::uint64_t StartTimeOfAnyState(pid_t pid);
bool RecordIsLive(const StatusRecord& rec);
// The process of a record, or none when it has gone (also while it is being read).
std::optional<ProcessHandle> OpenRecordedProcess(const StatusRecord& rec);
ServiceStatus ToStatus(const StatusRecord& rec);

// The status lock of one service, held for a read-modify-write.
class StatusLock {
 public:
  explicit StatusLock(const std::string& name) : paths_(MakeStatusPaths(name)) {
    try {
      EnsurePrivateDirectory(paths_.dir);
    } catch (const std::system_error&) {
      throw EServiceControlError(ServiceErrors::AccessDenied);
    }
    fd_ = LockRaw(paths_);
    if (fd_ < 0) throw EServiceControlError(ServiceErrors::AccessDenied);
  }
  ~StatusLock() { UnlockRaw(fd_); }
  StatusLock(const StatusLock&) = delete;
  StatusLock& operator=(const StatusLock&) = delete;

  StatusRecord Read() const {
    StatusRecord rec;
    ReadRecordRaw(paths_, rec);
    return rec;
  }
  void Write(const StatusRecord& rec) const {
    if (int e = WriteRecordRaw(paths_, rec); e != 0)
      throw EServiceControlError(ServiceErrors::AccessDenied,
                                 fmt::format("{} ({})", ServiceErrorText(ServiceErrors::AccessDenied),
                                             std::strerror(e)));
  }
  const StatusPaths& Paths() const { return paths_; }
  int Fd() const { return fd_; }

 private:
  StatusPaths paths_;
  int fd_ = -1;
};

// Reads without taking the lock: the record is replaced by rename, so a reader sees the old or
// the new one whole.
StatusRecord ReadRecord(const std::string& name);
bool StatusRecordExists(const std::string& name);
void RemoveStatusFiles(const std::string& name);

}  // namespace quor::plat::status
