#include "platform/child_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace quor::plat {

namespace {

[[noreturn]] void Fail(const ChildStart& start, int report_fd, ChildStage stage, int error) {
  if (start.failure) {
    start.failure->stage = stage;
    start.failure->error = error;
    start.failure->pid = 0;
  }
  if (report_fd >= 0) {
    const ChildReport report{stage, error, 0};
    while (::write(report_fd, &report, sizeof report) < 0 && errno == EINTR) {
    }
  }
  ::_exit(127);
}

}  // namespace

void RunChildStart(const ChildStart& start) noexcept {
  // Above the descriptors set up below: they would replace it, and a failure would be reported
  // into the program's output instead of to the parent.
  const int lowest = start.pass_fd >= 0 ? 4 : 3;
  int report_fd = start.report_fd;
  if (report_fd >= 0 && report_fd < lowest) {
    const int moved = ::fcntl(report_fd, F_DUPFD_CLOEXEC, lowest);
    if (moved < 0) Fail(start, report_fd, kChildStdio, errno);
    report_fd = moved;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // the C library's reserved signals refuse; that is fine
  }
  if (start.new_session && ::setsid() < 0) Fail(start, report_fd, kChildSession, errno);
  if (start.new_process_group && !start.new_session && ::setpgid(0, 0) < 0)
    Fail(start, report_fd, kChildGroup, errno);
  if (start.hook) {
    if (const int error = start.hook(start.hook_context); error != 0) Fail(start, report_fd, kChildHook, error);
  }

  // Duplicated above 2 first: a given descriptor may itself be one of 0..2.
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = -1;
    if (start.stdio[i] >= 0) {
      src[i] = ::fcntl(start.stdio[i], F_DUPFD_CLOEXEC, 3);
    } else if (start.null_stdio) {
      src[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    }
    if ((start.stdio[i] >= 0 || start.null_stdio) && src[i] < 0) Fail(start, report_fd, kChildStdio, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) Fail(start, report_fd, kChildStdio, errno);
  }

  if (start.working_directory && *start.working_directory && ::chdir(start.working_directory) < 0)
    Fail(start, report_fd, kChildChdir, errno);

  int first_closed = 3;
  if (start.pass_fd >= 0) {
    // dup2 onto itself would leave its close-on-exec flag set.
    if (start.pass_fd != 3 ? ::dup2(start.pass_fd, 3) < 0 : ::fcntl(3, F_SETFD, 0) < 0)
      Fail(start, report_fd, kChildStdio, errno);
    first_closed = 4;
  }
  // Nothing else above 2 survives the exec; the report descriptor is close-on-exec like the rest.
  if (::syscall(SYS_close_range, static_cast<unsigned>(first_closed), ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
    for (int fd = first_closed; fd < start.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int error = ENOENT;
  for (const char* const* path = start.candidates; path && *path; ++path) {
    ::execve(*path, start.argv, start.envp);
    if (errno == ENOENT || errno == ENOTDIR) continue;
    error = errno;
    if (errno != EACCES) break;  // EACCES: a later candidate may still do
  }
  Fail(start, report_fd, kChildExec, error);
}

}  // namespace quor::plat
