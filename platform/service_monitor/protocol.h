// What a starting process and the service monitor program (quor-service-monitor) say to each
// other on the socket the monitor gets as descriptor 3.
//
//   starter -> monitor: ReadyRequest, StatusPaths, then `bytes` of NUL-terminated strings: the
//                       service's `argc` arguments (the first is the program), then its `envc`
//                       environment entries; all in one message
//   monitor -> starter: SpawnReport once the service's process exists or could not be made
//   starter -> monitor: one byte, the go, once the start is recorded; the monitor ends a service
//                       whose go never comes (the record failed, or the starter died)
//
// A monitor whose socket ends before a request came exits: its starter has no use for it.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <cstdint>

namespace quor::plat::status {

struct ReadyRequest {
  std::uint32_t argc;
  std::uint32_t envc;
  std::uint32_t bytes;  // of the strings after the header and the paths
};
constexpr std::uint32_t kReadyRequestMax = 1 << 20;

// The service's id (-1 when no process was made) and the errno of the start (0 once it runs the
// program).
struct SpawnReport {
  std::int32_t pid;
  std::int32_t error;
};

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
