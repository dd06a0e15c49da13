// Registry throughput on a private machine store: single-value reads through the registry
// class, and single-value writes, each its own committed transaction.
#include "platform/registry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace quor::plat;
using Clock = std::chrono::steady_clock;

namespace {

template <typename F>
double PerSecond(F&& op, std::chrono::milliseconds span) {
  long n = 0;
  auto start = Clock::now();
  auto end = start + span;
  while (Clock::now() < end) {
    for (int i = 0; i < 100; ++i) op(n++);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return n / secs;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/quor-bench-registry-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  ::setenv("QUOR_ROOT", tmpl, 1);
  int rc = 0;
  try {
    TRegistry reg(KEY_READ | KEY_WRITE | KEY_WOW64_64KEY);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!reg.OpenKey("Software\\Quor Software\\Dorvane\\Common", true)) throw std::runtime_error("open");
    for (int i = 0; i < 50; ++i) reg.WriteInteger("Value" + std::to_string(i), i);

    const double reads = PerSecond([&](long n) { (void)reg.ReadInteger("Value" + std::to_string(n % 50)); },
                                   std::chrono::milliseconds(2000));
    const double writes = PerSecond([&](long n) { reg.WriteInteger("Value" + std::to_string(n % 50), static_cast<int>(n)); },
                                    std::chrono::milliseconds(2000));
    std::printf("registry_reads_per_s: %.0f /s\n", reads);
    std::printf("registry_writes_per_s: %.0f /s\n", writes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-registry: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}
