// Test child for process control: reports what it inherited, then waits or exits as asked.
//
// Output (to $PROBE_OUT when set, else stdout), one item a line:
//   arg=<each argument, argv[0] included>  fd=<n> -> <target>  cwd=<folder>
//   sigblk=<hex> sigign=<hex>  pid= ppid= sid=  env=<value of $PROBE_ENV>
// Arguments after the program name: "--wait" sleeps until killed, "--exit N" exits with N.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  std::ostringstream out;
  for (int i = 0; i < argc; ++i) out << "arg=" << argv[i] << "\n";

  DIR* dir = opendir("/proc/self/fd");
  int own = dir ? dirfd(dir) : -1;
  while (dirent* e = dir ? readdir(dir) : nullptr) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[PATH_MAX] = {0};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    out << "fd=" << fd << " -> " << (n > 0 ? std::string(target, n) : std::string("?")) << "\n";
  }
  if (dir) closedir(dir);

  char cwd[PATH_MAX] = {0};
  out << "cwd=" << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) out << "sigblk=" << line.substr(line.find_first_not_of(" \t", 7)) << "\n";
    if (line.rfind("SigIgn:", 0) == 0) out << "sigign=" << line.substr(line.find_first_not_of(" \t", 7)) << "\n";
  }
  out << "pid=" << getpid() << "\nppid=" << getppid() << "\nsid=" << getsid(0) << "\n";
  const char* env = std::getenv("PROBE_ENV");
  out << "env=" << (env ? env : "") << "\n";

  // Written whole, then renamed, so a reader never sees half a report.
  if (const char* path = std::getenv("PROBE_OUT")) {
    std::string tmp = std::string(path) + ".part";
    { std::ofstream f(tmp); f << out.str(); }
    std::rename(tmp.c_str(), path);
  } else {
    std::cout << out.str() << std::flush;
  }

  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--wait") == 0) {
      for (;;) pause();
    }
    if (std::strcmp(argv[i], "--exit") == 0 && i + 1 < argc) return std::atoi(argv[i + 1]);
  }
  return 0;
}
