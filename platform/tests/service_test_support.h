// Shared by the service layer's tests: a private machine store per test, waiting for a
// condition with a generous deadline, and reading the Application log.
#pragma once

#include "platform/eventlog.h"
#include "platform/tests/test_support.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quor::testing {

inline bool Eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

inline std::vector<plat::EventLogRecord> ReadApplicationLog() {
  std::vector<plat::EventLogRecord> out;
  plat::HEventLog log = plat::OpenEventLog("", "Application");
  if (!log) return out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    std::uint32_t read = 0, needed = 0;
    std::uint32_t rc = plat::ReadEventLog(log, plat::EVENTLOG_SEQUENTIAL_READ | plat::EVENTLOG_FORWARDS_READ,
                                          0, buf.data(), static_cast<std::uint32_t>(buf.size()), read, needed);
    if (rc == plat::EventLogResult::InsufficientBuffer) {
      buf.resize(needed);
      continue;
    }
    if (rc != plat::EventLogResult::Success) break;
    plat::EventLogRecord rec;
    if (plat::DecodeEventLogRecord(buf.data(), read, rec)) out.push_back(rec);
  }
  return out;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The command line of a process just started, once its program has it. A start returns while
// the kernel may still be setting up the new program: until then /proc/<pid>/cmdline and
// /proc/<pid>/environ read empty. Empty when it does not come within the bound.
inline std::string CommandLineOf(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
  const std::string file = "/proc/" + std::to_string(pid) + "/cmdline";
  std::string text;
  Eventually([&] { return !(text = ReadFile(file)).empty(); }, deadline);
  return text;
}

}  // namespace quor::testing
