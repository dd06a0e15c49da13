// Test program for the single-instance guard: a window program without a window.
//   quor_runonce_probe NAME [--barrier] [--window-after MS] [--run-for MS]
// --barrier waits for end of input before starting (so several start at the same moment).
// Prints "OTHER" and ends when another instance holds NAME; otherwise prints "RUN", creates its
// "window" after MS milliseconds, prints "RAISED" for each raise request, and runs until
// killed (or for --run-for MS, then prints "DONE").
#include "foundation/custom_run_once.h"
#include "platform/thread.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string g_name;

struct ProbeRunOnce : quor::TCustom_ApplicationRunOnce<ProbeRunOnce> {
  static std::string AtomName() { return g_name; }
};

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void PumpFor(long ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (ms < 0 || std::chrono::steady_clock::now() < end) quor::plat::CheckSynchronize(20);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_name = argv[1];
  long window_after = 0, run_for = -1;
  bool barrier = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--barrier") == 0) barrier = true;
    if (std::strcmp(argv[i], "--window-after") == 0 && i + 1 < argc) window_after = std::atol(argv[++i]);
    if (std::strcmp(argv[i], "--run-for") == 0 && i + 1 < argc) run_for = std::atol(argv[++i]);
  }
  quor::plat::SetMainThread();
  if (barrier) {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  if (ProbeRunOnce::ActivateUI()) {
    Say("OTHER");
    return 0;
  }
  ProbeRunOnce::ApplicationAddAtom();
  Say(ProbeRunOnce::HoldsAtom() ? "RUN" : "RUN-UNGUARDED");
  PumpFor(window_after);
  ProbeRunOnce::ApplicationSetProp([] { Say("RAISED"); });
  PumpFor(run_for);
  ProbeRunOnce::ApplicationRemoveProp();
  ProbeRunOnce::ApplicationDeleteAtom();
  Say("DONE");
  return 0;
}
