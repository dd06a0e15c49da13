// Temporary folders for tests (each test, or test process, works in its own folder, so tests
// can run in parallel and leave nothing behind), and running programs to their end.
#pragma once

#include <stdlib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <stdexcept>
#include <string>
#include <string_view>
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

// A datagram socket bound at `path`, standing in for /dev/log; -1 when it cannot be had.
inline int BoundDatagramSocket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// How a child ended: its exit status, 128 + the signal for one a signal ended.
inline int ExitOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 255;
}

inline std::string ReadWholeFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process that has ended but was not yet waited for (a zombie): kill() still finds it. Reaped
// when the object goes.
class Zombie {
 public:
  Zombie() : pid_(::fork()) {
    if (pid_ == 0) ::_exit(0);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  ~Zombie() { ::waitpid(pid_, nullptr, 0); }
  Zombie(const Zombie&) = delete;
  Zombie& operator=(const Zombie&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_;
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

// What a forked child runs under (RunInChild).
struct ChildLimits {
  std::optional<rlim_t> fileSizeLimit;  // RLIMIT_FSIZE with SIGXFSZ ignored: writes fail as on a full disk
  std::optional<uid_t> user;            // the child's user and group (root's rights dropped)
};

// Runs `body` (returning an exit code) in a forked child under `limits`; its exit as ExitOf,
// 125 when a limit could not be set.
template <typename F>
int RunInChild(const ChildLimits& limits, F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (limits.fileSizeLimit) {
      struct rlimit rl {*limits.fileSizeLimit, *limits.fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0 || ::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) ::_exit(125);
    }
    if (limits.user && (::setgid(*limits.user) != 0 || ::setuid(*limits.user) != 0)) ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return ExitOf(status);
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
      statuses.push_back(ExitOf(status));
  }
  return statuses;
}

// A program run to its end. exit: as ExitOf, -1 for one that could not start, -2 for one still
// running at the deadline (then killed).
struct ProgramResult {
  int exit = -1;
  std::string out, err;
};

struct RunOptions {
  std::vector<std::string> env;        // "NAME=value", each in place of the variable of that name
  bool errToOut = false;               // standard error into `out` as well, interleaved
  std::optional<rlim_t> fileSizeLimit;  // RLIMIT_FSIZE with SIGXFSZ ignored: writes fail as on a full disk
  std::chrono::milliseconds deadline = std::chrono::minutes(3);
};

// Standard input is /dev/null; both outputs go to files, so a chatty program never blocks.
inline ProgramResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {}) {
  TempDir dir("quor-run");
  const std::string outPath = (dir.Path() / "out").string(), errPath = (dir.Path() / "err").string();
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : options.env) replaced = replaced || x.rfind(name, 0) == 0;
    if (!replaced) envStore.push_back(entry);
  }
  envStore.insert(envStore.end(), options.env.begin(), options.env.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  int failed[2];  // the child writes its errno here when it cannot start the program
  if (::pipe2(failed, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  const pid_t pid = ::fork();
  if (pid == 0) {  // only async-signal-safe calls up to execve
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = options.errToOut ? ::dup(out) : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool ok = in >= 0 && out >= 0 && err >= 0 && ::dup2(in, 0) >= 0 && ::dup2(out, 1) >= 0 && ::dup2(err, 2) >= 0;
    if (ok && options.fileSizeLimit) {
      struct rlimit rl {*options.fileSizeLimit, *options.fileSizeLimit};
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ok = ::setrlimit(RLIMIT_FSIZE, &rl) == 0 && ::sigaction(SIGXFSZ, &ignore, nullptr) == 0;
    }
    if (ok) ::execve(args[0], args.data(), envp.data());
    const int e = errno;
    [[maybe_unused]] const auto n = ::write(failed[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(failed[1]);
  ProgramResult r;
  if (pid < 0) {
    ::close(failed[0]);
    return r;
  }
  int childErrno = 0;
  const bool notStarted = ::read(failed[0], &childErrno, sizeof childErrno) > 0;
  ::close(failed[0]);
  const auto status = WaitForChildOrKill(pid, options.deadline);
  r.exit = notStarted ? -1 : status ? ExitOf(*status) : -2;
  r.out = ReadWholeFile(outPath);
  if (!options.errToOut) r.err = ReadWholeFile(errPath);
  return r;
}

// The shared objects a program run to its end loaded, at its start and at run time alike: the
// dynamic loader's own account (LD_DEBUG=files): `err` holds only its "file=<object> ..."
// lines.
inline ProgramResult RunTracingLoads(const std::vector<std::string>& argv, RunOptions options = {}) {
  options.env.push_back("LD_DEBUG=files");
  options.errToOut = false;
  ProgramResult r = RunProgram(argv, options);
  std::string loads;
  std::size_t begin = 0;
  while (begin < r.err.size()) {
    std::size_t end = r.err.find('\n', begin);
    if (end == std::string::npos) end = r.err.size();
    const std::string_view line(r.err.data() + begin, end - begin);
    if (line.find("file=") != std::string_view::npos) loads.append(line).push_back('\n');
    begin = end + 1;
  }
  r.err = std::move(loads);
  return r;
}

}  // namespace quor::testing
