// Thread bases of the services and their event-log writer.
//
// TQuor_CustomServiceThread: the base of the service and trigger threads. Threads handed around
// by reference are held as std::shared_ptr made by plat::MakeSharedThread (the last reference
// terminates, waits and frees the thread); threads with one owner are plat::ThreadPtr or free
// themselves (SetFreeOnTerminate).
//
// TQuor_Service_Thread: created suspended, works for one service object (not owned; null means
// nothing is written) and writes event-log entries under the service's name through its own
// logger, made on the first entry. Its EventLog_ calls are safe from the thread itself and from
// the thread that terminates it. An exception that ends Execute is written as an error entry.
//
// TExtentedEventLogger: the writer for one event source. Registering the source can fail (an
// unusable log file): that raises plat::EOSError. Reporting never throws: a store that stays
// busy is retried within a bound and the entry then goes to standard error and syslog.
#pragma once

#include "platform/eventlog.h"
#include "platform/thread.h"
#include "platform/thread_service.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quor {

class TExtentedEventLogger {
 public:
  explicit TExtentedEventLogger(const std::string& Name);
  ~TExtentedEventLogger();
  TExtentedEventLogger(const TExtentedEventLogger&) = delete;
  TExtentedEventLogger& operator=(const TExtentedEventLogger&) = delete;

  // One entry with each argument as one insertion string. Registers the source on first use
  // (raises plat::EOSError when that fails).
  void LogMessage(const std::vector<std::string>& aArguments, std::uint32_t EventType,
                  std::uint16_t Category, std::uint32_t ID);
  void LogMessage(const std::string& aMessage, std::uint32_t EventType, std::uint16_t Category,
                  std::uint32_t ID);

  // Another computer closes the source; the next entry registers it there.
  void SetServer(const std::string& aServer);
  std::string Server() const;
  std::string Name() const { return FName; }
  // Deregisters the source when it is open.
  void Close();

 private:
  const std::string FName;
  mutable std::mutex FLock;  // entries come from the thread and from its terminator
  std::string FServer;
  plat::HEventSource FEventLog;
};

class TQuor_CustomServiceThread : public plat::TThread {
 public:
  TQuor_CustomServiceThread() = default;
};

class TQuor_Service_Thread : public TQuor_CustomServiceThread {
 public:
  explicit TQuor_Service_Thread(plat::IServiceObject* aService);
  ~TQuor_Service_Thread() override;

  // One entry whose single insertion string is "Name\r\nMsg\r\nDetails", the details cut to
  // 1000 characters ("..." at the end).
  void EventLog_Error(const std::string& Name, const std::string& Msg, const std::string& Details,
                      std::int32_t aCategory = 0, std::int32_t aEventID = 0);
  void EventLog_Warning(const std::string& Name, const std::string& Msg,
                        const std::string& Details, std::int32_t aCategory = 0,
                        std::int32_t aEventID = 0);
  void EventLog_Information(const std::string& Name, const std::string& Msg,
                            const std::string& Details, std::int32_t aCategory = 0,
                            std::int32_t aEventID = 0);
  void EventLog_Success(const std::string& Name, const std::string& Msg,
                        const std::string& Details, std::int32_t aCategory = 0,
                        std::int32_t aEventID = 0);
  void EventLog_AuditSuccess(const std::string& Name, const std::string& Msg,
                             const std::string& Details, std::int32_t aCategory = 0,
                             std::int32_t aEventID = 0);
  void EventLog_AuditFailure(const std::string& Name, const std::string& Msg,
                             const std::string& Details, std::int32_t aCategory = 0,
                             std::int32_t aEventID = 0);

  // One entry with each element of Args as one insertion string, unchanged and uncut.
  void EventLog_Error(const std::vector<std::string>& Args, std::int32_t aCategory,
                      std::int32_t aEventID);
  void EventLog_Warning(const std::vector<std::string>& Args, std::int32_t aCategory,
                        std::int32_t aEventID);
  void EventLog_Information(const std::vector<std::string>& Args, std::int32_t aCategory,
                            std::int32_t aEventID);
  void EventLog_Success(const std::vector<std::string>& Args, std::int32_t aCategory,
                        std::int32_t aEventID);
  void EventLog_AuditSuccess(const std::vector<std::string>& Args, std::int32_t aCategory,
                             std::int32_t aEventID);
  void EventLog_AuditFailure(const std::vector<std::string>& Args, std::int32_t aCategory,
                             std::int32_t aEventID);

  // The framed block that describes an exception in an entry.
  static std::string FormatExceptionForEventLog(const std::exception& aException);
  static std::string FormatExceptionForEventLog(std::exception_ptr aException);

  plat::IServiceObject* Service() const { return FService; }

 protected:
  // Writes the exception that ended Execute as an error entry (standard error without a service).
  void HandleThreadException(std::exception_ptr e) noexcept override;

  plat::IServiceObject* const FService;

 private:
  void WriteEntry(std::uint16_t eventType, const std::vector<std::string>& strings,
                  std::int32_t aCategory, std::int32_t aEventID);
  void WriteText(std::uint16_t eventType, const std::string& Name, const std::string& Msg,
                 const std::string& Details, std::int32_t aCategory, std::int32_t aEventID);

  std::mutex FLoggerLock;  // the logger is made on first use by whichever thread writes first
  std::unique_ptr<TExtentedEventLogger> FExtEventLogger;
};

// The entry text of the Name/Msg/Details form.
std::string FormatEventLogEntryText(const std::string& Name, const std::string& Msg,
                                    const std::string& Details);

}  // namespace quor
