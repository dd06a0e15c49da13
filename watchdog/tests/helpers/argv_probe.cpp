// Stands in for a service's program: writes its arguments, one per line, to "<its own
// path>.args" (written to a temporary name first, so a reader never sees half of it).
#include "platform/version_resource.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const std::string out = quor::plat::OwnExecutablePath().string() + ".args";
  {
    std::ofstream f(out + ".tmp");
    for (int i = 1; i < argc; ++i) f << argv[i] << '\n';
  }
  return std::rename((out + ".tmp").c_str(), out.c_str()) == 0 ? 0 : 1;
}
