// What a starting process and the service monitor program (quor-service-monitor) say to each
// other on the socket the monitor gets as descriptor 3.
//
//   starter -> monitor: ReadyRequest (with the time the service has to report as one), then
//                       `bytes` of NUL-terminated strings: the service's
//                       five status paths (dir, status, temp, lock, instance, as in StatusPaths),
//                       its `argc` arguments (the first is the program), then its `envc`
//                       environment entries; all in one small message
//   monitor -> starter: SpawnReport once the service's process exists or could not be made, or
//                       when the status refuses the start, or at once when the request is not
//                       one it can read (pid -1, EPROTO); the starter waits for it only so long
//                       (kMonitorReportMSec)
//   starter -> monitor: one byte, the go, once the start is recorded; the monitor ends a service
//                       whose go never comes (the record failed, or the starter died)
//
// The monitor takes the service's status lock before it looks at the record and starts the
// service, and holds it until the go comes or the starter's end of the socket closes: the
// starter records the start (or its failure) under it. So a start waits for the lock (behind the
// monitor of the service's last run, recording its end) while the monitor is being woken, not
// before.
//
// A monitor whose socket ends before a request came exits: its starter has no use for it.
#pragma once

#include "platform/service_control.h"

#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <cstdint>

namespace quor::plat::status {

// A monitor and a starter of different builds may disagree on the request's layout: the header
// names its own size first, so that a monitor refuses a request it would misread instead of
// waiting for bytes that never come.
struct ReadyRequest {
  std::uint32_t size = sizeof(ReadyRequest);
  std::uint32_t argc;
  std::uint32_t envc;
  std::uint32_t bytes;  // of the strings after the header
  std::uint32_t startTimeoutMSec;
};
constexpr std::uint32_t kReadyRequestMax = 1 << 20;
constexpr std::uint32_t kStatusPathCount = 5;

// How long a starter waits for the report: the monitor only waits for the status lock (which
// every holder keeps for a moment) and forks and execs the service.
constexpr int kMonitorReportMSec = 10000;

// How long a service's program has to report as a service (its claim of the status) before
// the monitor ends it, as the service manager the programs expect gives a start.
constexpr std::uint32_t kServiceStartTimeoutMSec = 30000;

// The service's id (-1 when no process was made) and the errno of the start (0 once it runs the
// program); `win32` is the error of a start that the status refused (nothing was started).
struct SpawnReport {
  std::int32_t pid;
  std::int32_t error;
  std::uint32_t win32;
};

// The error of a start whose program cannot be run, by the errno of the attempt.
constexpr std::uint32_t Win32OfErrno(int e) {
  if (e == EACCES || e == EPERM) return ServiceErrors::AccessDenied;
  return e == ENOEXEC ? ServiceErrors::BadExeFormat : ServiceErrors::FileNotFound;
}

// How both the monitor and the service are spawned: a session of their own, every signal at its
// default, none blocked. glibc's sigfillset leaves out the C library's own two signals, and its
// posix_spawn then ignores those in the child, which would hand the ignoring on to the program;
// here they are put in by hand.
inline void SetSpawnSignalsAndSession(posix_spawnattr_t& attr) {
  sigset_t all, none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  constexpr unsigned kBits = 8 * sizeof(all.__val[0]);
  for (unsigned sig = __SIGRTMIN; sig < static_cast<unsigned>(SIGRTMIN); ++sig)
    all.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setsigmask(&attr, &none);
}

}  // namespace quor::plat::status
