/*
 * Carries event-log entries from service threads to the log of the service they work for. Both
 * forms of the EventLog_ calls end in WriteEntry, which makes the thread's logger on first use;
 * that logger in turn registers its source on its first entry. Two locks are involved: one guards
 * the making of the logger, the other guards its source handle and server name. An exception that
 * ends a thread takes the same path after being framed as text, and falls back to the base class
 * when the entry cannot be written.
 */
#include "foundation/service_threads.h"

#include "foundation/toolbox.h"
#include "platform/os_error.h"

#include <fmt/format.h>

namespace quor {

// ---- TExtentedEventLogger -------------------------------------------------------------------

TExtentedEventLogger::TExtentedEventLogger(const std::string& Name) : FName(Name) {}

TExtentedEventLogger::~TExtentedEventLogger() { Close(); }

void TExtentedEventLogger::LogMessage(const std::vector<std::string>& aArguments,
                                      std::uint32_t EventType, std::uint16_t Category,
                                      std::uint32_t ID) {
  // Held through registration and reporting, so SetServer or Close on another thread cannot take
  // the handle away while an entry is being written.
  std::lock_guard<std::mutex> l(FLock);
  // Tested for every entry, so a failed registration is tried again by the next one, and an entry
  // after Close opens the source anew.
  if (!FEventLog) {
    plat::EventLogError error;
    FEventLog = plat::RegisterEventSource(FServer, FName, &error);
    if (!FEventLog) plat::EOSError::RaiseOSError(error.code, error.message);
  }
  // Never throws: a busy store ends on standard error and in syslog.
  plat::ReportEvent(FEventLog, static_cast<std::uint16_t>(EventType), Category, ID, aArguments);
}

void TExtentedEventLogger::LogMessage(const std::string& aMessage, std::uint32_t EventType,
                                      std::uint16_t Category, std::uint32_t ID) {
  LogMessage(std::vector<std::string>{aMessage}, EventType, Category, ID);
}

void TExtentedEventLogger::SetServer(const std::string& aServer) {
  std::lock_guard<std::mutex> l(FLock);
  // Naming the current server again keeps the open source and avoids a needless new registration.
  if (aServer == FServer) return;
  // The old handle belongs to the previous server. Nothing is registered here, so an unusable new
  // server shows only when the next entry is logged.
  plat::DeregisterEventSource(FEventLog);
  FServer = aServer;
}

std::string TExtentedEventLogger::Server() const {
  std::lock_guard<std::mutex> l(FLock);
  return FServer;
}

void TExtentedEventLogger::Close() {
  std::lock_guard<std::mutex> l(FLock);
  plat::DeregisterEventSource(FEventLog);
}

// ---- TQuor_Service_Thread -------------------------------------------------------------------

std::string FormatEventLogEntryText(const std::string& Name, const std::string& Msg,
                                    const std::string& Details) {
  // Only the details are cut; name and message stay whole. A framed exception with a long message
  // therefore loses the end of its frame.
  return Name + "\r\n" + Msg + "\r\n" + TToolbox::TrimText(Details, 1000, "...");
}

// The service is not owned and must outlive the thread, because its name is read when the first
// entry is written and again when an unhandled exception is reported.
TQuor_Service_Thread::TQuor_Service_Thread(plat::IServiceObject* aService) : FService(aService) {}

TQuor_Service_Thread::~TQuor_Service_Thread() {
  // Stop while this object's members still exist; the base would wait too late.
  StopIfRunning();
  std::lock_guard<std::mutex> l(FLoggerLock);
  FExtEventLogger.reset();
}

// The common end of all entry calls. Without a service it returns before a logger is made.
void TQuor_Service_Thread::WriteEntry(std::uint16_t eventType,
                                      const std::vector<std::string>& strings,
                                      std::int32_t aCategory, std::int32_t aEventID) {
  if (!FService) return;
  TExtentedEventLogger* logger;
  {
    // Covers only the creation and is released before logging, which has its own lock. The raw
    // pointer stays valid afterwards because the logger is reset only in the destructor, once the
    // thread has been stopped.
    std::lock_guard<std::mutex> l(FLoggerLock);
    if (!FExtEventLogger) FExtEventLogger = std::make_unique<TExtentedEventLogger>(FService->Name());
    logger = FExtEventLogger.get();
  }
  logger->LogMessage(strings, eventType, static_cast<std::uint16_t>(aCategory),
                     static_cast<std::uint32_t>(aEventID));
}

void TQuor_Service_Thread::WriteText(std::uint16_t eventType, const std::string& Name,
                                     const std::string& Msg, const std::string& Details,
                                     std::int32_t aCategory, std::int32_t aEventID) {
  // WriteEntry makes the same test; this one saves formatting a text that nobody would receive.
  if (!FService) return;
  WriteEntry(eventType, {FormatEventLogEntryText(Name, Msg, Details)}, aCategory, aEventID);
}

// Generates both overloads of one operation, so the text form and the argument form cannot differ
// in event type. A new operation needs one line below and two declarations in the class.
#define QUOR_EVENTLOG_OPERATION(Op, Type)                                                      \
  void TQuor_Service_Thread::Op(const std::string& Name, const std::string& Msg,               \
                                const std::string& Details, std::int32_t aCategory,             \
                                std::int32_t aEventID) {                                        \
    WriteText(Type, Name, Msg, Details, aCategory, aEventID);                                   \
  }                                                                                             \
  void TQuor_Service_Thread::Op(const std::vector<std::string>& Args, std::int32_t aCategory,  \
                                std::int32_t aEventID) {                                        \
    WriteEntry(Type, Args, aCategory, aEventID);                                                \
  }

QUOR_EVENTLOG_OPERATION(EventLog_Success, plat::EVENTLOG_SUCCESS)
QUOR_EVENTLOG_OPERATION(EventLog_Error, plat::EVENTLOG_ERROR_TYPE)
QUOR_EVENTLOG_OPERATION(EventLog_Warning, plat::EVENTLOG_WARNING_TYPE)
QUOR_EVENTLOG_OPERATION(EventLog_Information, plat::EVENTLOG_INFORMATION_TYPE)
QUOR_EVENTLOG_OPERATION(EventLog_AuditSuccess, plat::EVENTLOG_AUDIT_SUCCESS)
QUOR_EVENTLOG_OPERATION(EventLog_AuditFailure, plat::EVENTLOG_AUDIT_FAILURE)
#undef QUOR_EVENTLOG_OPERATION

namespace {

// Lines as a string list takes them from a text: CR LF, LF or CR end a line; a final line
// break adds no empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  // Empty lines inside the text are kept: "a\n\nb" gives "a", "" and "b", while "a\r\n" gives only
  // "a".
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      // Skips the LF of a CR LF pair, which would otherwise count as a second line end and add an
      // empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Builds the block as a list of lines and joins them with CR LF. The last element is empty, so the
// block ends with a blank line.
std::string FrameException(const char* className, const std::string& message) {
  const std::string stars(46, '*');
  std::vector<std::string> lines{stars, "|    E X C E P T I O N   R A I S E D", "|",
                                 std::string("|  ExceptionClass: ") + className, stars};
  lines.push_back("|  ");
  // Every line of the message gets its own bar, so a message of several lines stays inside the
  // frame; an empty message adds none.
  for (const auto& l : SplitLines(message)) lines.push_back("|  " + l);
  lines.push_back("|  ");
  lines.push_back(stars);
  lines.push_back("");
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

}  // namespace

std::string TQuor_Service_Thread::FormatExceptionForEventLog(const std::exception& aException) {
  return FrameException(ExceptionClassName(aException), aException.what());
}

// An exception_ptr cannot be inspected directly, so it is rethrown to recover its type. What does
// not derive from std::exception has no message to read and gets a fixed text.
std::string TQuor_Service_Thread::FormatExceptionForEventLog(std::exception_ptr aException) {
  try {
    std::rethrow_exception(aException);
  } catch (const std::exception& e) {
    return FormatExceptionForEventLog(e);
  } catch (...) {
    return FrameException("Exception", "unknown exception");
  }
}

// Being noexcept, it must let nothing escape, or the process would terminate. Registering the
// source can throw, hence the catch around the whole attempt.
void TQuor_Service_Thread::HandleThreadException(std::exception_ptr e) noexcept {
  if (FService) {
    try {
      std::string name = ThreadName();
      // An unnamed thread yields "Unhandled exception in thread" without a trailing space; a
      // thread named Poll yields "Unhandled exception in thread Poll".
      EventLog_Error(FService->Name(),
                     "Unhandled exception in thread" + (name.empty() ? "" : " " + name),
                     FormatExceptionForEventLog(e));
      return;
    } catch (...) {
      // The event log itself failed: standard error below.
    }
  }
  // Reached without a service or after a failed entry; the return above keeps an exception from
  // being reported twice.
  TQuor_CustomServiceThread::HandleThreadException(e);
}

}  // namespace quor
