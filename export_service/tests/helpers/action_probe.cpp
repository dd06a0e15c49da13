// Started by the action tests: writes its working folder and then each argument, every one
// followed by a NUL byte, to the file named by ACTION_PROBE_OUT, and exits with the code in
// ACTION_PROBE_EXIT (0 when unset).
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("ACTION_PROBE_OUT");
  if (out != nullptr) {
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    char cwd[PATH_MAX] = {};
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
    file << cwd << '\0';
    for (int i = 1; i < argc; ++i) file << argv[i] << '\0';
  }
  const char* code = std::getenv("ACTION_PROBE_EXIT");
  return code ? std::atoi(code) : 0;
}
