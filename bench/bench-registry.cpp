// Registry throughput on a private machine store: single-value reads through the registry
// class, and single-value writes, each its own committed transaction, also as a share of plain
// SQLite's commit rate for one small row on the same file system.
#include "bench/bench_support.h"
#include "platform/registry.h"

#include <chrono>
#include <cstdio>
#include <string>

using namespace quor::plat;
using quor::bench::PerSecond;

int main() {
  try {
    quor::bench::TempStore store("registry");
    TRegistry reg(KEY_READ | KEY_WRITE | KEY_WOW64_64KEY);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!reg.OpenKey("Software\\Quor Software\\Dorvane\\Common", true)) throw std::runtime_error("open");
    for (int i = 0; i < 50; ++i) reg.WriteInteger("Value" + std::to_string(i), i);

    const double reads = PerSecond([&](long n) { (void)reg.ReadInteger("Value" + std::to_string(n % 50)); },
                                   std::chrono::milliseconds(2000));
    double writes = 0, plain = 0;
    const double ratio = quor::bench::RatioToPlainSqlite(
        store.Path() / "plain.db",
        [&](long n) { reg.WriteInteger("Value" + std::to_string(n % 50), static_cast<int>(n)); },
        &writes, &plain);
    std::printf("registry_reads_per_s: %.0f /s\n", reads);
    std::printf("registry_writes_per_s: %.0f /s\n", writes);
    std::printf("sqlite_commits_per_s: %.0f /s\n", plain);
    std::printf("registry_write_ratio_sqlite: %.2f ratio\n", ratio);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-registry: %s\n", e.what());
    return 1;
  }
  return 0;
}
