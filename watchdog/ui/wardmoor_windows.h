// The window modes of QuorWardmoor, each behind its own single-instance guard, so the help and
// the overview may run side by side. Both return the program's exit code: 0 when the window
// was closed or a running one was brought to the front; 1 without a display (a German line on
// standard error) or when the window could not be built (the error is shown first).
#pragma once

namespace quor::wardmoor {

// "/HELP", "/?": the usage window (guard "QUOR_WARDMOOR_HELP").
int RunHelpMode(int argc, char** argv);
// "/CONFIGSERVICE", "/CONFIGSERVER": the overview of monitored services (guard "QUOR_WARDMOOR").
int RunOverviewMode(int argc, char** argv);

}  // namespace quor::wardmoor
