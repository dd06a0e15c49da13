// The request protocol over the virtual channel, without the window: fetches (chunked, with
// acknowledgements), pushes (compressed for clients from version 7), one-way requests, queries
// with version gates, the probe, and the scans. The window (terminal_client/window) shows the
// progress and log through ITerminalClientWindow.
//
// Every length the peer sends is checked before bytes are taken: 0 < chunk size <= 16 MiB,
// count = ceil(total / chunk), total <= 1 GiB into memory (64 GiB into a file), and a query's
// reply no more than the query can use (kFixedReplyLimit and the like). Memory is taken as bytes
// arrive, never for what a header only announces. The reply header is read as exactly 344
// bytes, skipping "(DUMMY)" keep-alives; whatever else comes is the answer (the client fills its
// command; nothing binds it to echo the request's), and its data go where the request asked.
// The wait for the answer ends when the client has sent nothing at all for the request's
// time-out, and never before kSilenceFloor (a client that answers late still counts); every
// byte, keep-alives too, starts that silence anew, up to the request's overall bound
// (kRequestLimit from its start). In the data each read may wait the time-out; while the window
// shows the transfer only silence and its cancel end it, else the overall bound holds too.
// The probe's requests share one overall bound. With a window, the waits run in short slices
// between which it handles its messages (it shows itself when an answer is long in coming),
// so its cancel reaches them. A keep-alive right after the last chunk leaves the fetch whole. A
// fetch that fails keeps only the whole chunks that arrived.
// A fetch or push is cancelled by closing its channel (CancelTransfer, or the window's cancel
// handle). After an error, a time-out or a cancel in the middle of an exchange the channel is
// closed rather than handed back for reuse.
//
// Errors of the channel raise the extension error (kExtensionErrorText); a file name with a
// character outside Windows-1252 raises plat::ECodePageError before anything is sent.
#pragma once

#include "foundation/stream.h"
#include "terminal_client/channel_holder.h"
#include "terminal_client/client_information.h"
#include "terminal_client/request_record.h"
#include "terminal_client/twain_options.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quor {

inline constexpr const char* kExtensionErrorText =
    "Terminal Server Extention Library ist nicht installiert oder Verbindung konnte nicht hergestellt werden.";
inline constexpr const char* kTwainMissingText = "RemoteScanModul QuorTS_Twain.dll nicht installiert";
inline constexpr const char* kWaitForScanText = "Warte auf Scandokument....";
inline constexpr const char* kWaitForAnswerText = "Warte auf die Antwort des Clients...";
inline constexpr std::int64_t kMaxChunkSize = 16 << 20;
inline constexpr std::int64_t kMaxMemoryTransfer = std::int64_t{1} << 30;
inline constexpr std::int64_t kMaxFileTransfer = std::int64_t{64} << 30;
inline constexpr std::int64_t kScanMemoryLimit = 8388608;  // larger scan results go to a file
inline constexpr std::chrono::milliseconds kQueryTimeout{2000};
inline constexpr std::chrono::milliseconds kLongTimeout{240000};
inline constexpr std::chrono::milliseconds kScanReplyTimeout{600000};
inline constexpr std::chrono::hours kRequestLimit{1};
// The least silence a wait for an answer allows, whatever the request's time-out.
inline constexpr std::chrono::milliseconds kSilenceFloor{5000};
// What a query's reply may hold: a fixed field (an int32, an int64, a 65-byte text) with room
// for a fuller record, a text, a list of file names.
inline constexpr std::size_t kFixedReplyLimit = 1024;
inline constexpr std::size_t kTextReplyLimit = 64 << 10;
inline constexpr std::size_t kListReplyLimit = 16 << 20;

// What the window does for the protocol. Calls come on the main thread (scan threads
// synchronise theirs); the defaults do nothing.
class ITerminalClientWindow {
 public:
  virtual ~ITerminalClientWindow() = default;
  virtual void ShowProgress(bool /*aVisible*/, const std::string& /*aCaption*/, const std::string& /*aFormat*/) {}
  virtual void SetProgress(std::int64_t /*aPosition*/, std::int64_t /*aMaximal*/) {}
  // The channel the cancel button closes (null: none).
  virtual void SetChannelCancelHandle(std::shared_ptr<IVirtualChannel> /*aChannel*/) {}
  virtual void SetActionText(const std::string& /*aText*/) {}  // LabelAktion
  virtual void AddLog(const std::string& /*aText*/) {}
  virtual void TwainFetched(TMemoryStream& /*aPage*/, const std::string& /*aDocumentName*/) {}
  virtual void ScanClosed() {}
  virtual void HideWindow() {}
  // Called a few times a second while the answer to a request is awaited (aWaited: since the
  // wait began), and while the data pause: the window handles its messages; its cancel closes
  // the channel, which ends the wait.
  virtual void WaitingForAnswer(std::chrono::milliseconds /*aWaited*/) {}
  virtual void WaitingForData() {}
  // The wait for the answer is over (answered, cancelled or given up).
  virtual void AnswerWaitEnded() {}
  // Whether the window shows the running transfer, so that a person can cancel it.
  virtual bool ShowsTransfer() const { return false; }
};

// Raises the extension error.
[[noreturn]] void RaiseExtensionError();

// The scan commands by client version and the options' Version.
std::string TwainAcquireCommand(std::int32_t aClientVersion, Tzk_TwainVersion aVersion);
std::string TwainSelectSourceCommand(std::int32_t aClientVersion, Tzk_TwainVersion aVersion);

// The pages of a ".JPGSET" result file from its position: int32 count; per page int32 size
// and, when above 0, a 65-byte name (length byte + at most 64 ANSI characters) and the data.
// Each page goes to aPage with its name; the walk stops at a page whose size or name length
// cannot be, after the pages before it, and says so through aLog. Returns the pages delivered.
int WalkJpgSet(TStream& aFile, const std::function<void(TMemoryStream&, const std::string&)>& aPage,
               const std::function<void(const std::string&)>& aLog);
// "SCAN <name> erhalten <KiB, thousands separated> KiB".
std::string ScanReceivedText(const std::string& aName, std::int64_t aBytes);

class TWaitingThread;

class TTerminalClient {
 public:
  // aHolder, aInfo: process-wide ones by default; aWindow may be null.
  explicit TTerminalClient(ITerminalClientWindow* aWindow = nullptr, TChannelHolder* aHolder = nullptr,
                           TClientInformation* aInfo = nullptr);
  ~TTerminalClient();
  TTerminalClient(const TTerminalClient&) = delete;
  TTerminalClient& operator=(const TTerminalClient&) = delete;

  TChannelHolder& Holder() { return holder_; }
  TClientInformation& ClientInformation() { return info_; }
  const std::string& ReadedFile() const { return fReadedFile; }
  // The window's check for a usable channel handle.
  static std::shared_ptr<IVirtualChannel> CheckChannel(std::shared_ptr<IVirtualChannel> aChannel);
  bool CheckMinimalVersion(std::int32_t aMinVersion) const { return info_.Version() >= aMinVersion; }
  // Cancel: the channel's exchange is ended and the channel closed.
  void AbortChannel(const std::shared_ptr<IVirtualChannel>& aChannel) { holder_.Discard(aChannel); }
  // Ends the running fetch or push from any thread: its channel is closed; a fetch still waiting
  // for the reply header answers false, one receiving chunks raises the extension error.
  void CancelTransfer();
  // The overall bound of a request from its start: of the wait for its answer, and of its data
  // while no window shows them (test seam; kRequestLimit by default).
  void SetRequestLimit(std::chrono::milliseconds aLimit) { requestLimit_ = aLimit; }

  // ---- Transfers ----
  bool ReadStreamFromClient(TStream& Destination, const std::string& FileName, std::chrono::milliseconds ATimeOut,
                            const std::string& AResponseType);
  bool WriteStreamToClient(TStream& ASource, const std::string& FileName, bool Execute);
  bool CopyFileFromClientToServer(const std::string& ALocalClientFilename, const std::string& ATSServerFilename);
  bool CopyFileFromServerToClient(const std::string& ALocalClient, const std::string& ATSServerFilename,
                                  bool DeleteIfExists);

  // ---- One-way requests (client version 3) ----
  bool SendCommand(const std::string& ACommand, const std::string& AFileName);
  bool FileFromClientDelete(const std::string& AFileName);
  bool FileFromClientRun(const std::string& AFileName, bool ABlocked);

  // ---- Queries ----
  bool FileFromClientExists(const std::string& AFileName);
  std::string FileFromClientVersion(const std::string& AFileName);
  std::int64_t FileFromClientSize(const std::string& AFileName);
  std::string FileFromClientMD5(const std::string& AFileName);
  std::string ClientUSER_ID();
  std::string ClientSTATION_ID();
  std::string ClientUSER_NAME();
  std::string ClientCOMPUTER_NAME();
  bool DirectoryFromClientSelect(std::string& ADirectory);
  std::optional<std::vector<std::string>> FileListFromClient(const std::string& AFilter);

  // ---- Probe ----
  // Whether the client accepted the "VERSION" request; fills the client and user information.
  // Outside a remote session false at once. Ends at the first open that finds no channel
  // server at all.
  bool ProbeTerminalClient(bool aRemoteSession);
  const TTerminalClient_UserInfo& UserInfo() const { return userInfo_; }

  // ---- Scanning ----
  void CheckTwainInstalled() const;
  bool TwainSelectSource(Tzk_TwainVersion aVersion);
  std::unique_ptr<TStream> TwainAcquireNew() { return StreamFromRequest("TWAIN_ACQUIRE"); }
  std::unique_ptr<TStream> StreamFromRequest(const std::string& ARequest);
  // Starts the threaded scan; its pages arrive through the window's TwainFetched, its end
  // through ScanClosed. False when the thread could not start (the window is hidden).
  bool TwainAcquireObsolet(Tzk_TwainVersion aVersion);
  // Ends a running scan thread's wait and waits for the thread (the window is going).
  void StopScanThread();
  // The scan-finished step (main thread): fetch the ".JPGSET" the reply named and hand out its
  // pages; "SCAN Closed" in every case.
  void ScanFinished(const TRequestRecord& aReply, bool aSuccess);

  // How long a wait for the client's bytes may last: it ends after Silence without a byte, never
  // passes Deadline, and runs Pump (when given) at least once a short slice, however busy the
  // channel (NextPump: when it is due).
  using TClock = std::chrono::steady_clock;
  struct TWait {
    std::chrono::milliseconds Silence;
    TClock::time_point Deadline;
    std::function<void()> Pump;
    TClock::time_point NextPump;
  };
  // The wait for an answer to a request with time-out aTimeout (kSilenceFloor at least).
  static TWait AnswerWait(std::chrono::milliseconds aTimeout, TClock::time_point aDeadline,
                          std::function<void()> aPump = nullptr);
  // At least one byte (Ok), or Timeout when the wait ran out, or the channel's Closed/Failed.
  static TChannelIo ReadSome(IVirtualChannel& aChannel, std::span<std::byte> aRoom, TWait& aWait);
  // The reply header: keep-alives skipped, 344 bytes exactly.
  enum class THeaderStatus { Ok, TimedOut, Closed, Failed };
  static THeaderStatus ReadReplyHeader(IVirtualChannel& aChannel, TRequestRecord& aHeader, TWait aWait);

 private:
  friend class TWaitingThread;
  class TTransferScope;
  class TAnswerWaitScope;
  static void WriteOrRaise(IVirtualChannel& aChannel, std::span<const std::byte> aData);
  // ReadStreamFromClient with a bound on the reply's size (aLimit bytes).
  bool Fetch(TStream& aDestination, const std::string& aFileName, std::chrono::milliseconds aTimeOut,
             const std::string& aCommand, std::int64_t aLimit);
  void ReceiveChunks(IVirtualChannel& aChannel, const TRequestRecord& aHeader, TStream& aDestination,
                     std::chrono::milliseconds aTimeout, TClock::time_point aDeadline, std::int64_t aLimit);
  // The deadline of a request starting now (within the probe's, while one runs).
  TClock::time_point RequestDeadline() const;
  // The wait for the answer to a request sent now; the window's message handling as its pump.
  TWait WindowAnswerWait(std::chrono::milliseconds aTimeout);
  // ReadReplyHeader, the window told when the wait is over, however it ended.
  THeaderStatus AwaitAnswer(IVirtualChannel& aChannel, TRequestRecord& aHeader, const TWait& aWait);
  bool OneWay(const char* aCommand, const std::string& aFileName, std::uint8_t aFlag);
  std::vector<std::uint8_t> Query(const std::string& aCommand, const std::string& aArgument,
                                  std::chrono::milliseconds aTimeout, std::size_t aLimit);
  std::string RequestClientText(const std::string& aCommand, const std::string& aArgument);
  void Window(const std::function<void(ITerminalClientWindow&)>& aCall);
  // The progress hidden, the channel handed back, or closed when its exchange broke off.
  void EndTransfer(const std::shared_ptr<IVirtualChannel>& aChannel, bool aBroken, const char* aFormat);

  ITerminalClientWindow* window_;
  TChannelHolder& holder_;
  TClientInformation& info_;
  std::string fReadedFile;
  std::chrono::milliseconds requestLimit_ = kRequestLimit;
  TClock::time_point probeDeadline_ = TClock::time_point::max();
  std::mutex transferLock_;
  std::shared_ptr<IVirtualChannel> transfer_;  // the running fetch's or push's channel
  TTerminalClient_UserInfo userInfo_;
  std::mutex scanLock_;
  plat::ThreadPtr<TWaitingThread> scanThread_;
};

// The process's answer, cached: in a remote session the probe's (an error counts as no),
// outside one no, without opening a channel. aReset forgets the cached answer and the client
// information.
bool TerminalServerExtensionAvailable(bool aReset);
// Test seam: the remote flag the availability check uses (nullopt: the detected one).
void SetRemoteSessionForTesting(std::optional<bool> aRemote);

// The start-up step of the export program: detection, client information reset, the toolbox's
// TerminalModeRunning answer. Opens no channel and waits for nothing.
void InitializeTerminalClient();

}  // namespace quor
