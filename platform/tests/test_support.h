// Temporary folders for tests: each test (or test process) works in its own folder, so tests
// can run in parallel and leave nothing behind.
#pragma once

#include <stdlib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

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

// Starts one child per argument vector, all held on their standard input until every one
// exists, then released at the same moment (the input ends); their exit statuses in order
// (128 + the signal for a child a signal ended, -1 for one that could not start).
inline std::vector<int> RunTogether(const std::vector<std::vector<std::string>>& argvs) {
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  std::vector<pid_t> pids;
  for (const auto& argv : argvs) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, gate[0], 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> statuses;
  for (pid_t pid : pids) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
      statuses.push_back(-1);
    else
      statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return statuses;
}

}  // namespace quor::testing
