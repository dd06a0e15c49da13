// A C++ program that does nothing, built and linked like the project's tools: the benchmarks
// time its start and exit beside a tool's, so that what the tool itself costs shows.
#include <iostream>

int main() {
  std::cout.flush();
  return 0;
}
