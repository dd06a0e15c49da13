// Temporary folders for tests: each test (or test process) works in its own folder, so tests
// can run in parallel and leave nothing behind.
#pragma once

#include <stdlib.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <stdexcept>
#include <string>

namespace quor::testing {

// A fresh folder under the temporary directory, removed with all it holds at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quor-test") {
    std::string t = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp " + t);
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A private machine store: QUOR_ROOT names a fresh folder. Syslog::Silence points the event
// log's syslog copy at a socket nobody listens on, which keeps test entries out of the
// machine's journal.
enum class Syslog { Keep, Silence };

class TempStoreRoot : public TempDir {
 public:
  explicit TempStoreRoot(const std::string& prefix = "quor-svc", Syslog syslog = Syslog::Keep)
      : TempDir(prefix) {
    ::setenv("QUOR_ROOT", Path().c_str(), 1);
    if (syslog == Syslog::Silence) ::setenv("QUOR_SYSLOG_SOCKET", (Path() / "no-syslog").c_str(), 1);
  }
};

// Waits for a forked child's status; a child still running at the deadline is killed, reaped,
// and reported as nullopt (the test then fails as a hang rather than blocking the suite).
inline std::optional<int> WaitForChildOrKill(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == pid) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

}  // namespace quor::testing
