// Saves a tree of keys under HKLM "Software\QuorTreeTest" again and again, each save inside one
// write transaction, until the stop file exists; the last save carries "Done" = 1.
// Usage: registry_tree_writer STOP_FILE KEYS
#include "platform/registry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace quor::plat;

static void SaveTree(int round, int keys, bool done) {
  RegistryTransaction t(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write);
  TRegistry reg(KEY_READ | KEY_WRITE);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  reg.DeleteKey("\\Software\\QuorTreeTest");
  if (!reg.OpenKey("\\Software\\QuorTreeTest", true)) throw std::runtime_error("open");
  reg.WriteInteger("Round", round);
  for (int i = 0; i < keys; ++i) {
    if (!reg.OpenKey("\\Software\\QuorTreeTest\\Item" + std::to_string(i), true))
      throw std::runtime_error("open item");
    reg.WriteInteger("Round", round);
    reg.WriteString("Text", "round-" + std::to_string(round));
  }
  reg.OpenKey("\\Software\\QuorTreeTest", false);
  reg.WriteInteger("Done", done ? 1 : 0);  // written last: a reader sees it only with the rest
  t.Commit();
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path stop = argv[1];
  const int keys = std::atoi(argv[2]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int round = 0;
  try {
    while (!std::filesystem::exists(stop) && std::chrono::steady_clock::now() < deadline)
      SaveTree(++round, keys, false);
    SaveTree(++round, keys, true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "writer: %s\n", e.what());
    return 1;
  }
  std::printf("rounds=%d\n", round);
  return 0;
}
