/*
 * Texts pass through ReportOnce's filter of known keys into Report, which picks the receiver; one
 * mutex guards both the reporter and those keys.
 */
#include "foundation/settings_problems.h"

#include <cstdio>

namespace quor {

void TSettingsProblems::SetReporter(TReporter aReporter) {
  std::lock_guard lock(FMutex);
  FReporter = std::move(aReporter);
}

void TSettingsProblems::Report(const std::string& aText) {
  TReporter reporter;
  {
    // The reporter runs as a copy outside the lock, so it may call back into this object without
    // deadlock.
    std::lock_guard lock(FMutex);
    reporter = FReporter;
  }
  if (reporter) {
    try {
      reporter(aText);
      return;
    } catch (...) {
    }
  }
  std::fprintf(stderr, "%s%s\n", FStderrPrefix.c_str(), aText.c_str());
}

void TSettingsProblems::ReportOnce(const std::string& aOnce, const std::string& aText) {
  {
    std::lock_guard lock(FMutex);
    if (!FReported.insert(aOnce).second) return;
  }
  Report(aText);
}

}  // namespace quor
