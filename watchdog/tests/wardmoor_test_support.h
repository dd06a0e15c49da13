// Shared by the watchdog's tests: a private machine store per test, the event log read back,
// programs run to their end and the state of services.
#pragma once

#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/tests/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace quor::wardmoor_test {

using namespace std::chrono_literals;

// A fresh QUOR_ROOT for the lifetime of the object.
class TempRoot {
 public:
  TempRoot() {
    std::string templ = (std::filesystem::temp_directory_path() / "wardmoor-XXXXXX").string();
    char* dir = ::mkdtemp(templ.data());
    EXPECT_NE(dir, nullptr);
    path_ = dir ? dir : "";
    ::setenv("QUOR_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Entry {
  std::uint32_t number;
  std::string source;
  std::uint16_t type;
  std::uint16_t category;
  std::uint32_t id;
  std::string text;  // the insertion strings joined by "\n"
};

// Every entry of the Application log, oldest first, optionally of one source.
inline std::vector<Entry> ReadLog(const std::string& source = {}) {
  std::vector<Entry> out;
  auto log = plat::OpenEventLog("", "Application");
  if (!log) return out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    std::uint32_t read = 0, needed = 0;
    auto rc = plat::ReadEventLog(log, plat::EVENTLOG_SEQUENTIAL_READ | plat::EVENTLOG_FORWARDS_READ,
                                 0, buf.data(), static_cast<std::uint32_t>(buf.size()), read, needed);
    if (rc != 0) {
      if (needed > buf.size()) {
        buf.resize(needed);
        continue;
      }
      break;
    }
    plat::EventLogRecord r;
    if (!plat::DecodeEventLogRecord(buf.data(), read, r)) break;
    if (!source.empty() && r.source != source) continue;
    std::string text;
    for (std::size_t i = 0; i < r.strings.size(); ++i) text += (i ? "\n" : "") + r.strings[i];
    out.push_back({r.number, r.source, r.event_type, r.category, r.event_id, text});
  }
  return out;
}

inline int CountEntries(const std::vector<Entry>& log, const std::string& text, std::uint16_t type) {
  int n = 0;
  for (const auto& e : log) n += (e.text == text && e.type == type);
  return n;
}

// Index of the first entry with that text; -1 when none.
inline int IndexOfEntry(const std::vector<Entry>& log, const std::string& text, int from = 0) {
  for (std::size_t i = static_cast<std::size_t>(from); i < log.size(); ++i)
    if (log[i].text == text) return static_cast<int>(i);
  return -1;
}

// Eventually-true check with a generous deadline (never a timing assertion).
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using quor::testing::RunProgram;

inline plat::ServiceStatus Status(const std::string& name) {
  return plat::ServiceControlManager::Open().OpenService(name).QueryStatus();
}
inline bool Running(const std::string& name) { return Status(name).CurrentState == plat::SERVICE_RUNNING; }
inline bool Stopped(const std::string& name) {
  auto s = Status(name);
  return s.CurrentState == plat::SERVICE_STOPPED && s.ProcessId == 0;
}

}  // namespace quor::wardmoor_test
