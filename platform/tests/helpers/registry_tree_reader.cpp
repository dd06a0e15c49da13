// Loads the tree that registry_tree_writer saves, each load inside one read transaction, and
// checks that every load is one complete save: the same round everywhere, every key present.
// Creates the stop file once it has seen MIN_ROUNDS different rounds; ends at "Done" = 1.
// Usage: registry_tree_reader STOP_FILE KEYS MIN_ROUNDS
// Prints "loads=N rounds=M torn=T"; exits 0 only when T is 0.
#include "platform/registry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

using namespace quor::plat;

namespace {
enum class Load { Missing, Whole, Torn };

Load LoadTree(int keys, int& round, bool& done) {
  RegistryTransaction t(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Read);
  TRegistry reg(KEY_READ);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!reg.OpenKey("\\Software\\QuorTreeTest", false)) return Load::Missing;
  if (!reg.ValueExists("Round") || !reg.ValueExists("Done")) return Load::Torn;
  round = reg.ReadInteger("Round");
  done = reg.ReadInteger("Done") == 1;
  auto names = reg.GetKeyNames();
  if (static_cast<int>(names.size()) != keys) return Load::Torn;
  for (const auto& name : names) {
    if (!reg.OpenKey("\\Software\\QuorTreeTest\\" + name, false)) return Load::Torn;
    if (!reg.ValueExists("Round") || reg.ReadInteger("Round") != round) return Load::Torn;
    if (reg.ReadString("Text") != "round-" + std::to_string(round)) return Load::Torn;
  }
  t.Commit();
  return Load::Whole;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string stop = argv[1];
  const int keys = std::atoi(argv[2]);
  const std::size_t minRounds = static_cast<std::size_t>(std::atoi(argv[3]));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::set<int> rounds;
  long loads = 0, torn = 0;
  try {
    for (;;) {
      int round = 0;
      bool done = false;
      Load l = LoadTree(keys, round, done);
      if (l == Load::Torn) ++torn;
      if (l != Load::Whole) {
        if (l == Load::Missing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (std::chrono::steady_clock::now() > deadline) break;
        continue;
      }
      ++loads;
      rounds.insert(round);
      if (rounds.size() >= minRounds) std::ofstream(stop) << "stop\n";
      if (done || std::chrono::steady_clock::now() > deadline) break;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reader: %s\n", e.what());
    return 1;
  }
  std::printf("loads=%ld rounds=%zu torn=%ld\n", loads, rounds.size(), torn);
  return torn == 0 ? 0 : 1;
}
