// A small service for the service layer's tests.
//
//   svc_probe --name NAME [--mode MODE] [--marker FILE] [--err-code N]
// Modes: normal (stops on request), refuse-stop (OnStop refuses: keeps running), hang-stop
// (OnStop never returns), fail-start (OnStart throws), fail-stop (OnStop throws), sync (OnStart
// hands work to the main thread and waits for it), linger (a thread that never ends is left
// behind at the stop), slow-start (OnStart takes 5 s), wait-start (OnStart waits, start-pending,
// until the file "<marker>.go" exists, at most a minute). Each handler appends its name to the
// marker file. --err-code sets the
// service's ErrCode before the handlers run.
#include "platform/service_app.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

using namespace quor::plat;

namespace {
std::string g_marker;
void Mark(const std::string& what) {
  if (g_marker.empty()) return;
  std::ofstream(g_marker, std::ios::app) << what << "\n";
}
// A thread that ignores termination.
class Lingering : public TThread {
 protected:
  void Execute() override {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
};
}  // namespace

int main(int argc, char** argv) {
  std::string name = "QuorProbe", mode = "normal";
  std::uint32_t err_code = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--name")) name = argv[++i];
    else if (!std::strcmp(argv[i], "--mode")) mode = argv[++i];
    else if (!std::strcmp(argv[i], "--marker")) g_marker = argv[++i];
    else if (!std::strcmp(argv[i], "--err-code")) err_code = static_cast<std::uint32_t>(std::stoul(argv[++i]));
  }
  auto svc = std::make_unique<TService>(name);
  svc->ErrCode = err_code;
  svc->OnStart = [mode](TService& s, bool&) {
    Mark("start");
    if (mode == "fail-start") throw std::runtime_error("start refused by probe");
    if (mode == "slow-start") std::this_thread::sleep_for(std::chrono::seconds(5));
    if (mode == "wait-start")
      for (int i = 0; i < 6000 && ::access((g_marker + ".go").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (mode == "sync") Synchronize([] { Mark(IsMainThread() ? "sync-main" : "sync-other"); });
    if (mode == "linger") {
      auto* t = new Lingering();  // never freed: the process ends around it
      t->Start();
      s.JoinOnExit(t);
    }
    s.LogMessage(s.Name() + " probe start", EVENTLOG_INFORMATION_TYPE, 0, 1);
  };
  svc->OnExecute = [](TService& s) {
    while (!s.ServiceThread()->Terminated()) {
      s.ServiceThread()->WaitForRequest(1000);
      s.ServiceThread()->ProcessRequests(false);
    }
  };
  svc->OnStop = [mode](TService&, bool& stopped) {
    Mark("stop");
    if (mode == "refuse-stop") stopped = false;
    if (mode == "fail-stop") throw std::runtime_error("stop refused by probe");
    if (mode == "hang-stop")
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  };
  svc->OnShutdown = [](TService&) { Mark("shutdown"); };
  svc->BeforeInstall = [](TService&) { Mark("before-install"); };
  svc->AfterInstall = [](TService&) { Mark("after-install"); };
  svc->BeforeUninstall = [](TService&) { Mark("before-uninstall"); };
  svc->AfterUninstall = [](TService&) { Mark("after-uninstall"); };
  Application().AddService(std::move(svc));
  Application().ThreadJoinTimeout = std::chrono::milliseconds(300);
  ExitProcessNow(Application().Run(argc, argv));
}
