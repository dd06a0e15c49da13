// quor-sc: the service control tool, in the forms and output of the Windows service tool.
//
//   quor-sc query [NAME]      status of NAME, or of every installed service
//   quor-sc queryex [NAME]    the same with process id and flags
//   quor-sc start NAME        start request; prints the pending status
//   quor-sc stop NAME         stop request; prints the pending status
//   quor-sc qc NAME           configuration
//   quor-sc qdescription NAME description
// Errors print "[SC] <call> FAILED <number>:" and the system's text to standard error; exit
// status 1. A usage error prints the usage there too.
#include "platform/service_control.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace quor::plat;

namespace {

// A state outside the seven gives an empty string, so the STATE line then shows the bare number.
// SERVICE_RUNNING, which is 4, comes out as "4  RUNNING".
const char* StateName(std::uint32_t s) {
  switch (s) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "";
  }
}

const char* StartTypeName(std::uint32_t t) {
  switch (t) {
    case SERVICE_BOOT_START: return "BOOT_START";
    case SERVICE_SYSTEM_START: return "SYSTEM_START";
    case SERVICE_AUTO_START: return "AUTO_START";
    case SERVICE_DEMAND_START: return "DEMAND_START";
    case SERVICE_DISABLED: return "DISABLED";
    default: return "";
  }
}

const char* ErrorControlName(std::uint32_t e) {
  switch (e) {
    case 0: return "IGNORE";
    case 1: return "NORMAL";
    case 2: return "SEVERE";
    case 3: return "CRITICAL";
    default: return "";
  }
}

// The number is hexadecimal without a prefix: 0x10 gives "10  WIN32_OWN_PROCESS". The test is for
// equality, not for a bit, so a value with further bits set prints its number and no name.
std::string TypeText(std::uint32_t type) {
  return fmt::format("{:x}  {}", type, type == SERVICE_WIN32_OWN_PROCESS ? "WIN32_OWN_PROCESS" : "");
}

// "        KEY                : value", without a trailing blank when the value is empty.
void Line(const char* key, const std::string& value) {
  // The key is padded to 19 characters, which puts the colon in the same column for every key used
  // here; a longer key would push it to the right.
  std::string l = fmt::format("        {:<19}:", key);
  if (!value.empty()) l += " " + value;
  std::printf("%s\n", l.c_str());
}

// Shared by the query commands and by start and stop. A null displayName leaves out the
// DISPLAY_NAME line, and `ex` adds the two lines at the end.
void PrintStatus(const std::string& name, const ServiceStatus& s, bool ex,
                 const std::string* displayName) {
  std::printf("SERVICE_NAME: %s\n", name.c_str());
  if (displayName) std::printf("DISPLAY_NAME: %s\n", displayName->c_str());
  Line("TYPE", TypeText(s.ServiceType));
  Line("STATE", fmt::format("{}  {}", s.CurrentState, StateName(s.CurrentState)));
  // Each bit is tested on its own: a service that accepts just a stop prints (STOPPABLE,
  // NOT_PAUSABLE, IGNORES_SHUTDOWN).
  std::printf("                                (%s, %s, %s)\n",
              (s.ControlsAccepted & SERVICE_ACCEPT_STOP) ? "STOPPABLE" : "NOT_STOPPABLE",
              (s.ControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) ? "PAUSABLE" : "NOT_PAUSABLE",
              (s.ControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
  // The same value in decimal and hexadecimal: 1077 prints as "1077  (0x435)".
  Line("WIN32_EXIT_CODE", fmt::format("{}  (0x{:x})", s.Win32ExitCode, s.Win32ExitCode));
  Line("SERVICE_EXIT_CODE",
       fmt::format("{}  (0x{:x})", s.ServiceSpecificExitCode, s.ServiceSpecificExitCode));
  Line("CHECKPOINT", fmt::format("0x{:x}", s.CheckPoint));
  Line("WAIT_HINT", fmt::format("0x{:x}", s.WaitHint));
  if (ex) {
    Line("PID", std::to_string(s.ProcessId));
    // No flags value is read from the status; the key is printed with nothing after the colon.
    Line("FLAGS", "");
  }
}

// Standard output is buffered, so it is flushed first; otherwise status blocks already printed
// could appear after the error when both streams go to one place. The result is the exit status,
// which callers return as it is.
int Fail(const char* call, std::uint32_t code, const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "[SC] %s FAILED %u:\n\n%s\n\n", call, code, text.c_str());
  return 1;
}

// The exception carries the number and the text but the caller supplies the call's name, so each
// step needs its own try block to be reported under the right one.
int Fail(const char* call, const EServiceControlError& e) { return Fail(call, e.ErrorCode(), e.what()); }

int Usage() {
  std::fprintf(stderr,
      "DESCRIPTION:\n"
      "        quor-sc is a command line program used for communicating with the\n"
      "        service control layer and services.\n"
      "USAGE:\n"
      "        quor-sc <command> [service name]\n\n"
      "        Commands:\n"
      "          query-----------Queries the status for a service, or\n"
      "                          enumerates the status for every installed service.\n"
      "          queryex---------Queries the extended status for a service, or\n"
      "                          enumerates the status for every installed service.\n"
      "          start-----------Starts a service.\n"
      "          stop------------Sends a STOP request to a service.\n"
      "          qc--------------Queries the configuration information for a service.\n"
      "          qdescription----Queries the description for a service.\n");
  return 1;
}

// args still holds the program and command names, so the service name is args[2]. With a name one
// block is printed; without one, a block for each installed service.
int Query(const std::vector<std::string>& args, bool ex) {
  auto scm = ServiceControlManager::Open();
  if (args.size() >= 3) {
    ServiceHandle svc = scm.OpenService(args[2]);
    ServiceStatus s;
    try {
      s = svc.QueryStatus();
    } catch (const EServiceControlError& e) {
      return Fail(ex ? "QueryServiceStatusEx" : "QueryServiceStatus", e);
    }
    std::printf("\n");
    PrintStatus(svc.Name(), s, ex, nullptr);
    std::printf("\n");
    return 0;
  }
  std::vector<std::string> names;
  try {
    names = scm.ServiceNames();
  } catch (const EServiceControlError& e) {
    return Fail("EnumServicesStatus", e);
  }
  for (const auto& name : names) {
    try {
      ServiceHandle svc = scm.OpenService(name);
      // The configuration is read before anything is printed, so a service that is gone by now
      // leaves no trace in the listing.
      std::string display = svc.QueryConfig().DisplayName;
      std::printf("\n");
      PrintStatus(svc.Name(), svc.QueryStatus(), ex, &display);
    } catch (const EServiceControlError& e) {
      if (e.ErrorCode() == ServiceErrors::DoesNotExist ||
          e.ErrorCode() == ServiceErrors::MarkedForDelete)
        continue;  // went while listing
      // Another error ends the whole listing with status 1; the blocks printed so far stay in the
      // output.
      return Fail("EnumServicesStatus", e);
    }
  }
  std::printf("\n");
  return 0;
}

// start or stop: the status the request left, as the Windows tool prints it.
int StartOrStop(const ServiceHandle& svc, bool start) {
  try {
    ServiceStatus s = start ? svc.Start() : svc.Control(SERVICE_CONTROL_STOP);
    std::printf("\n");
    // `start` also serves as the `ex` argument: a start request shows PID and FLAGS, a stop
    // request does not.
    PrintStatus(svc.Name(), s, start, nullptr);
    std::printf("\n");
  } catch (const EServiceControlError& e) {
    return Fail(start ? "StartService" : "ControlService", e);
  }
  return 0;
}

// The configuration is fetched before the first line is printed, so a failure never follows a
// SUCCESS line.
int ShowConfig(const ServiceHandle& svc) {
  ServiceConfig c;
  try {
    c = svc.QueryConfig();
  } catch (const EServiceControlError& e) {
    return Fail("QueryServiceConfig", e);
  }
  std::printf("[SC] QueryServiceConfig SUCCESS\n\n");
  std::printf("SERVICE_NAME: %s\n", svc.Name().c_str());
  Line("TYPE", TypeText(c.ServiceType));
  // Numbers align right by default in fmt, hence the "<": start type 2 prints as "2   AUTO_START",
  // with the name in the fifth column.
  Line("START_TYPE", fmt::format("{:<4}{}", c.StartType, StartTypeName(c.StartType)));
  Line("ERROR_CONTROL", fmt::format("{:<4}{}", c.ErrorControl, ErrorControlName(c.ErrorControl)));
  Line("BINARY_PATH_NAME", c.BinaryPathName);
  Line("LOAD_ORDER_GROUP", c.LoadOrderGroup);
  Line("TAG", std::to_string(c.TagId));
  Line("DISPLAY_NAME", c.DisplayName);
  Line("DEPENDENCIES", c.Dependencies);
  Line("SERVICE_START_NAME", c.ServiceStartName);
  return 0;
}

int ShowDescription(const ServiceHandle& svc) {
  std::string d;
  try {
    d = svc.QueryDescription();
  } catch (const EServiceControlError& e) {
    return Fail("QueryServiceConfig2", e);
  }
  std::printf("[SC] QueryServiceConfig2 SUCCESS\n\n");
  std::printf("SERVICE_NAME: %s\n", svc.Name().c_str());
  // The two blanks belong to the text, so an empty description ends the line right at the colon.
  // The temporary string lives until printf returns.
  std::printf("DESCRIPTION:%s\n", d.empty() ? "" : ("  " + d).c_str());
  return 0;
}

// The command and its argument count are checked before the service manager is opened, so a usage
// error needs no access to it. Arguments after the service name are ignored.
int Run(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage();
  const std::string& cmd = args[1];
  // The query commands can do without a name; for the others a missing one is a usage error.
  bool needsName = cmd != "query" && cmd != "queryex";
  if (cmd != "query" && cmd != "queryex" && cmd != "start" && cmd != "stop" && cmd != "qc" &&
      cmd != "qdescription")
    return Usage();
  if (needsName && args.size() < 3) return Usage();

  // This call has no handler here: its exception travels to main, which reports it as
  // OpenSCManager.
  ServiceControlManager scm = ServiceControlManager::Open();
  if (cmd == "query" || cmd == "queryex") {
    if (args.size() >= 3) {
      try {
        // The returned handle is dropped at once. The call is there so that a name that can't be
        // opened is reported as OpenService; Query opens the service again outside its try block.
        scm.OpenService(args[2]);
      } catch (const EServiceControlError& e) {
        return Fail("OpenService", e);
      }
    }
    return Query(args, cmd == "queryex");
  }

  // The optional lets the handle be assigned inside the try block and used after it, without
  // needing a default-constructed ServiceHandle.
  std::optional<ServiceHandle> svc;
  try {
    svc = scm.OpenService(args[2]);
  } catch (const EServiceControlError& e) {
    return Fail("OpenService", e);
  }
  if (cmd == "start" || cmd == "stop") return StartOrStop(*svc, cmd == "start");
  if (cmd == "qc") return ShowConfig(*svc);
  // Just qdescription can reach this line, because unknown commands were turned away above. A
  // command added to that check needs its own branch before this one.
  return ShowDescription(*svc);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  try {
    return Run(args);
  } catch (const EServiceControlError& e) {
    // Service errors that no inner handler caught arrive here, chiefly from opening the manager,
    // hence the call name.
    return Fail("OpenSCManager", e);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "[SC] FAILED: %s\n", e.what());
    return 1;
  }
}
