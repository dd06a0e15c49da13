// Signals delivered as readable events.
//
// Handlers are installed with sigaction and write the signal number into a process-wide
// non-blocking self-pipe; a loop waits on ReadFd() with poll() and drains it. No signal is
// blocked: threads may exist before main runs, so a signalfd (which needs the signal blocked in
// every thread) could miss deliveries. The handler only calls write(), so it is safe whatever
// the interrupted thread was doing. A full pipe drops the newest byte; a signal that is already
// pending is not lost, because PendingSignals() also reports the per-signal flags.
#pragma once

#include <initializer_list>
#include <vector>

namespace quor::plat {

class SignalPipe {
 public:
  // Installs the handler for each signal (idempotent). Throws std::system_error when the pipe
  // cannot be made or sigaction fails.
  static void Install(std::initializer_list<int> signals);
  // Restores the default disposition of each signal.
  static void Uninstall(std::initializer_list<int> signals);
  // Read end of the pipe (non-blocking, close-on-exec); -1 before the first Install.
  static int ReadFd();
  // Empties the pipe and returns the signals seen since the last call, each once, in
  // ascending order.
  static std::vector<int> PendingSignals();
};

}  // namespace quor::plat
