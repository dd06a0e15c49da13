// Where a settings unit sends the problems it meets while reading or while saving on release
// (where it may not throw): a reporter the program sets, standard error until then. Each unit
// keeps one; a problem that would recur at every read is reported once per process.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace quor {

class TSettingsProblems {
 public:
  using TReporter = std::function<void(const std::string&)>;

  // aStderrPrefix goes before a text written to standard error.
  explicit TSettingsProblems(std::string aStderrPrefix) : FStderrPrefix(std::move(aStderrPrefix)) {}

  void SetReporter(TReporter aReporter);
  // Never throws: a reporter that throws (or none) leaves the text on standard error.
  void Report(const std::string& aText);
  // Reports aText only the first time aOnce is given in the process.
  void ReportOnce(const std::string& aOnce, const std::string& aText);

 private:
  const std::string FStderrPrefix;
  std::mutex FMutex;
  TReporter FReporter;
  std::set<std::string> FReported;
};

}  // namespace quor
