// Starts like the export program (start parameters, private temporary folder), reports what it
// got and ends as its first argument says: "exit" (a normal end), "exitnow" (the service's
// ExitProcessNow) or "wait" (until killed).
#include "foundation/application_params.h"
#include "foundation/application_utilities.h"
#include "platform/service_app.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace quor;

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}
}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "exit";
  try {
    TApplicationParamList::ApplicationParamList();
    std::printf("folder=%s\n", GetApplicationTempFolder().c_str());
    for (const char* name : {"TEMP", "TMP", "TMPDIR", "ORIGIN_TEMP"})
      std::printf("%s=%s\n", name, Env(name).c_str());
    const std::string file = CreateTempFileName(kTempFileExtension, true, false);
    std::printf("file=%s\n", file.c_str());
    struct stat st {};
    ::stat(file.c_str(), &st);
    std::printf("filemode=%o\n", st.st_mode & 07777);
    ::stat(GetApplicationTempFolder().c_str(), &st);
    std::printf("foldermode=%o\n", st.st_mode & 07777);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof cpus, &cpus);
    unsigned long mask = 0;
    for (int bit = 0; bit < 31; ++bit)
      if (CPU_ISSET(bit, &cpus)) mask |= 1ul << bit;
    std::printf("affinity=%lx\n", mask);
    std::printf("ready\n");
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::printf("error=%s\n", e.what());
    return 2;
  }
  if (mode == "exitnow") plat::ExitProcessNow(0);
  if (mode == "wait")
    for (;;) ::pause();
  return 0;
}
