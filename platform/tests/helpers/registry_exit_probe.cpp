// Returns from main while another thread keeps using the registry, so that the process's exit
// (static destructors included) runs under that thread. Exits 0 unless the exit crashes.
#include "platform/registry.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace quor::plat;

// Outside main's frame: the thread keeps writing it after main has returned.
std::atomic<bool> running{false};

int main() {
  RegistryKey root;
  if (RegistryKey::Open(HKEY_LOCAL_MACHINE, "", KEY_READ, root) != ERROR_SUCCESS) return 2;
  std::thread([] {
    for (;;) {
      RegistryKey key;
      (void)RegistryKey::Open(HKEY_LOCAL_MACHINE, "Software", KEY_READ, key);
      (void)CompareRegistryNames("RestPeriod10", "restperiod2");
      running.store(true);
    }
  }).detach();
  while (!running.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}
