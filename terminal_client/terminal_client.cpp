// Divisions: helpers; reply header and fetch; push and copies; one-way requests and queries;
// probe and availability; scanning (result stream, waiting thread, ".JPGSET" pages); start-up.
#include "terminal_client/terminal_client.h"

#include "foundation/application_utilities.h"
#include "foundation/ip_remote.h"
#include "foundation/named_thread.h"
#include "foundation/stream_helpers.h"
#include "foundation/toolbox.h"
#include "platform/ansi_codepage.h"
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <zlib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <filesystem>
#include <optional>
#include <system_error>

namespace quor {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::chrono::milliseconds kWriteStall{60000};
constexpr const char* kCompressedPrefix = "WTS$TRANSFER$ZIP";

std::int32_t Int32At(const std::vector<std::uint8_t>& b) {
  return static_cast<std::int32_t>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                                   std::uint32_t{b[3]} << 24);
}

// The upper-cased extension of a client-side (Windows) file name.
std::string ClientExtension(const std::string& aName) {
  const auto delimiter = aName.find_last_of("\\/:");
  const auto dot = aName.rfind('.');
  if (dot == std::string::npos || (delimiter != std::string::npos && dot < delimiter)) return {};
  return TToolbox::UpperCaseAscii(aName.substr(dot));
}

// A fresh 0600 file in aFolder named aPrefix + unique part + aSuffix.
std::string MakeUniqueFile(const std::string& aFolder, const std::string& aPrefix, const std::string& aSuffix) {
  std::string name = (fs::path(aFolder) / (aPrefix + "XXXXXX" + aSuffix)).string();
  const int fd = ::mkostemps(name.data(), static_cast<int>(aSuffix.size()), O_CLOEXEC);
  if (fd < 0) throw EFCreateError("Datei " + name + " kann nicht erstellt werden. " + std::strerror(errno));
  ::close(fd);
  return name;
}

// The compressed payload: the prefix, then the zlib form of the source (the bytes of the
// in-place compression), made from the source in blocks. It is kept as chunks, because the
// header announces its size before the first chunk leaves; each chunk is freed once sent.
class TCompressedPayload {
 public:
  explicit TCompressedPayload(TStream& aSource) {
    Append(reinterpret_cast<const std::uint8_t*>(kCompressedPrefix), std::strlen(kCompressedPrefix));
    CompressStreamTo(aSource, [this](const std::uint8_t* p, std::size_t n) { Append(p, n); });
  }
  std::int64_t Size() const { return size_; }
  std::size_t Count() const { return chunks_.size(); }
  // Chunk i (every one but the last is full); handed out once.
  std::unique_ptr<std::byte[]> Take(std::size_t i) { return std::move(chunks_[i]); }

 private:
  static constexpr auto kChunk = static_cast<std::size_t>(kDefaultChunkSize);
  void Append(const std::uint8_t* aData, std::size_t aSize) {
    while (aSize > 0) {
      const auto fill = static_cast<std::size_t>(size_ % kDefaultChunkSize);
      // Left uninitialised: a page is taken only when compressed bytes reach it.
      if (fill == 0) chunks_.emplace_back(new std::byte[kChunk]);
      const std::size_t n = std::min(aSize, kChunk - fill);
      std::memcpy(chunks_.back().get() + fill, aData, n);
      size_ += static_cast<std::int64_t>(n);
      aData += n;
      aSize -= n;
    }
  }
  std::vector<std::unique_ptr<std::byte[]>> chunks_;
  std::int64_t size_ = 0;
};

// Deletes its file when it goes.
struct TFileRemover {
  std::string Name;
  ~TFileRemover() {
    if (!Name.empty()) ::unlink(Name.c_str());
  }
};

}  // namespace

void RaiseExtensionError() { throw Exception(kExtensionErrorText); }

std::string TwainAcquireCommand(std::int32_t aClientVersion, Tzk_TwainVersion aVersion) {
  return aClientVersion >= 15 && aVersion == Tzk_TwainVersion::TwainVersionNew ? "TWAIN_ACQUIRE" : "CLIENT_SCAN_THREAD";
}

std::string TwainSelectSourceCommand(std::int32_t aClientVersion, Tzk_TwainVersion aVersion) {
  return aClientVersion >= 15 && aVersion == Tzk_TwainVersion::TwainVersionNew ? "TWAIN_SELECT_SOURCE"
                                                                                : "CLIENT_SCANSELECT";
}

// ---- The client object ----

TTerminalClient::TTerminalClient(ITerminalClientWindow* aWindow, TChannelHolder* aHolder, TClientInformation* aInfo)
    : window_(aWindow),
      holder_(aHolder ? *aHolder : TChannelHolder::Instance()),
      info_(aInfo ? *aInfo : TClientInformation::Instance()) {}

TTerminalClient::~TTerminalClient() { StopScanThread(); }

void TTerminalClient::Window(const std::function<void(ITerminalClientWindow&)>& aCall) {
  if (window_) aCall(*window_);
}

std::shared_ptr<IVirtualChannel> TTerminalClient::CheckChannel(std::shared_ptr<IVirtualChannel> aChannel) {
  if (!aChannel) RaiseExtensionError();
  return aChannel;
}

void TTerminalClient::WriteOrRaise(IVirtualChannel& aChannel, std::span<const std::byte> aData) {
  if (aChannel.WriteAll(aData, kWriteStall).Status != TChannelIo::Ok) RaiseExtensionError();
}

void TTerminalClient::EndTransfer(const std::shared_ptr<IVirtualChannel>& aChannel, bool aBroken,
                                  const char* aFormat) {
  try {
    Window([aFormat](ITerminalClientWindow& w) { w.ShowProgress(false, "", aFormat); });
  } catch (...) {
  }
  if (aBroken)
    holder_.Discard(aChannel);
  else
    holder_.CloseVirtualChannel(aChannel);
}

// ---- Reply header and fetch ----

void TTerminalClient::CancelTransfer() {
  std::shared_ptr<IVirtualChannel> channel;
  {
    std::lock_guard<std::mutex> g(transferLock_);
    channel = transfer_;
  }
  if (channel) channel->Abort();  // the transfer sees a closed channel and ends as a broken one
}

// The channel a transfer runs on, offered for cancelling (CancelTransfer, the window's cancel
// button) while it runs.
class TTerminalClient::TTransferScope {
 public:
  TTransferScope(TTerminalClient& aClient, const std::shared_ptr<IVirtualChannel>& aChannel) : client_(aClient) {
    Offer(aChannel);
  }
  ~TTransferScope() { Offer(nullptr); }
  TTransferScope(const TTransferScope&) = delete;
  TTransferScope& operator=(const TTransferScope&) = delete;

 private:
  void Offer(const std::shared_ptr<IVirtualChannel>& aChannel) noexcept {
    {
      std::lock_guard<std::mutex> g(client_.transferLock_);
      client_.transfer_ = aChannel;
    }
    try {
      client_.Window([&](ITerminalClientWindow& w) { w.SetChannelCancelHandle(aChannel); });
    } catch (...) {
    }
  }
  TTerminalClient& client_;
};

namespace {
// How long a wait with a window runs before the window handles its messages again.
constexpr milliseconds kPumpSlice{50};
}  // namespace

TTerminalClient::TWait TTerminalClient::AnswerWait(milliseconds aTimeout, TClock::time_point aDeadline,
                                                   std::function<void()> aPump) {
  return {std::max(aTimeout, kSilenceFloor), aDeadline, std::move(aPump), TClock::now() + kPumpSlice};
}

TTerminalClient::TWait TTerminalClient::WindowAnswerWait(milliseconds aTimeout) {
  std::function<void()> pump;
  if (window_) {
    pump = [this, start = TClock::now()] {
      const auto waited = std::chrono::duration_cast<milliseconds>(TClock::now() - start);
      Window([&](ITerminalClientWindow& w) { w.WaitingForAnswer(waited); });
    };
  }
  return AnswerWait(aTimeout, RequestDeadline(), std::move(pump));
}

TChannelIo TTerminalClient::ReadSome(IVirtualChannel& aChannel, std::span<std::byte> aRoom, TWait& aWait) {
  const auto end = std::min(TClock::now() + aWait.Silence, aWait.Deadline);
  for (;;) {
    // Also between bytes: a client whose keep-alives come faster than the slices would
    // otherwise keep the window from its messages, and its cancel from the wait.
    if (aWait.Pump && TClock::now() >= aWait.NextPump) {
      aWait.Pump();
      aWait.NextPump = TClock::now() + kPumpSlice;
    }
    const auto left = std::chrono::ceil<milliseconds>(end - TClock::now());
    if (left <= milliseconds(0)) return {TChannelIo::Timeout, 0, 0};
    const TChannelIo r = aChannel.Read(aRoom, aWait.Pump ? std::min(left, kPumpSlice) : left);
    if (r.Status != TChannelIo::Timeout) return r;
  }
}

TTerminalClient::THeaderStatus TTerminalClient::ReadReplyHeader(IVirtualChannel& aChannel, TRequestRecord& aHeader,
                                                                TWait aWait) {
  for (;;) {
    for (std::size_t got = 0; got < aHeader.Bytes.size();) {
      const TChannelIo r = ReadSome(aChannel, aHeader.Span().subspan(got), aWait);
      switch (r.Status) {
        case TChannelIo::Ok: break;
        case TChannelIo::Timeout: return THeaderStatus::TimedOut;
        case TChannelIo::Closed: return THeaderStatus::Closed;  // also a cancel
        case TChannelIo::Failed: return THeaderStatus::Failed;
      }
      got += r.Bytes;
    }
    if (!aHeader.IsKeepAlive()) return THeaderStatus::Ok;
  }
}

TTerminalClient::TClock::time_point TTerminalClient::RequestDeadline() const {
  return std::min(TClock::now() + requestLimit_, probeDeadline_);
}

// Tells the window that the wait for an answer is over, however it ended.
class TTerminalClient::TAnswerWaitScope {
 public:
  explicit TAnswerWaitScope(TTerminalClient& aClient) : client_(aClient) {}
  ~TAnswerWaitScope() {
    try {
      client_.Window([](ITerminalClientWindow& w) { w.AnswerWaitEnded(); });
    } catch (...) {
    }
  }
  TAnswerWaitScope(const TAnswerWaitScope&) = delete;
  TAnswerWaitScope& operator=(const TAnswerWaitScope&) = delete;

 private:
  TTerminalClient& client_;
};

TTerminalClient::THeaderStatus TTerminalClient::AwaitAnswer(IVirtualChannel& aChannel, TRequestRecord& aHeader,
                                                            const TWait& aWait) {
  const TAnswerWaitScope waiting(*this);
  return ReadReplyHeader(aChannel, aHeader, aWait);
}

bool TTerminalClient::ReadStreamFromClient(TStream& Destination, const std::string& FileName, milliseconds ATimeOut,
                                           const std::string& AResponseType) {
  return Fetch(Destination, FileName, ATimeOut, AResponseType, std::numeric_limits<std::int64_t>::max());
}

bool TTerminalClient::Fetch(TStream& aDestination, const std::string& aFileName, milliseconds aTimeOut,
                            const std::string& aCommand, std::int64_t aLimit) {
  fReadedFile.clear();
  // Built first: a name the code page lacks is refused before the channel is touched.
  const TRequestRecord request = TRequestRecord::Make(aCommand, aFileName, 0, 0, kDefaultChunkSize, 0);
  auto channel = CheckChannel(holder_.OpenVirtualChannel());
  bool broken = true;  // the exchange ended in its middle: the channel is not reused
  bool result = false;
  const auto finish = [&] { EndTransfer(channel, broken, "gelesen"); };
  try {
    const TTransferScope scope(*this, channel);
    WriteOrRaise(*channel, request.Span());
    const TWait wait = WindowAnswerWait(2 * aTimeOut);
    TRequestRecord header;
    if (AwaitAnswer(*channel, header, wait) == THeaderStatus::Ok) {  // else no answer: false
      if (header.TotalSize() > 0) {
        ReceiveChunks(*channel, header, aDestination, aTimeOut, wait.Deadline, aLimit);
        result = true;
      }
      broken = false;
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return result;
}

namespace {

// Where a fetch's chunks go, from the destination's position. A memory stream's own buffer is
// read into directly: it is reserved for the announced size as address space only (a page is
// touched when bytes arrive in it, so an overstated header costs nothing, and a true one is
// filled without being moved). Any other stream is written through a buffer of one piece.
class TChunkSink {
 public:
  TChunkSink(TStream& aDestination, std::int64_t aTotal, std::int64_t aChunk)
      : destination_(aDestination),
        memory_(dynamic_cast<TMemoryStream*>(&aDestination)),
        start_(aDestination.Position()),
        piece_(static_cast<std::size_t>(std::min(aChunk, kDefaultChunkSize))) {
    if (memory_) {
      memory_->SwapContent(data_);
      data_.resize(static_cast<std::size_t>(start_));
      data_.reserve(static_cast<std::size_t>(start_ + aTotal));
    } else {
      buffer_.resize(piece_);
    }
  }
  // Gives the memory back to its stream if End was not reached.
  ~TChunkSink() {
    if (memory_ && !ended_) memory_->SwapContent(data_);
  }
  TChunkSink(const TChunkSink&) = delete;
  TChunkSink& operator=(const TChunkSink&) = delete;

  // Receives aLength bytes through aRead (which fills a span completely; it gets the span's
  // offset in the chunk) in pieces of one read at most, so memory grows only as bytes come;
  // aWhole runs once they are in, before the last piece is stored.
  void Chunk(std::int64_t aLength, const std::function<void(std::span<std::byte>, std::int64_t)>& aRead,
             const std::function<void()>& aWhole) {
    const auto length = static_cast<std::size_t>(aLength);
    for (std::size_t got = 0; got < length;) {
      const std::size_t n = std::min(length - got, piece_);
      std::span<std::byte> room;
      if (memory_) {
        data_.resize(data_.size() + n);  // within the reservation: nothing moves
        room = std::as_writable_bytes(std::span(data_)).last(n);
      } else {
        room = std::span(buffer_).first(n);
      }
      aRead(room, static_cast<std::int64_t>(got));
      got += n;
      if (got == length) aWhole();
      if (!memory_) destination_.WriteBuffer(buffer_.data(), n);
    }
  }
  // The destination ends aKept bytes after the start (at the end of the fetch, or after a
  // failure: the whole chunks that arrived).
  void End(std::int64_t aKept) {
    const auto end = static_cast<std::size_t>(start_ + aKept);
    if (!memory_) {
      destination_.SetSize(static_cast<std::int64_t>(end));
      return;
    }
    data_.resize(end);
    if (data_.capacity() > end) data_.shrink_to_fit();
    ended_ = true;
    memory_->SwapContent(data_);
    memory_->SetPosition(static_cast<std::int64_t>(end));
  }

 private:
  TStream& destination_;
  TMemoryStream* memory_;
  std::int64_t start_;
  std::size_t piece_;
  std::vector<std::uint8_t> data_;
  std::vector<std::byte> buffer_;
  bool ended_ = false;
};

}  // namespace

void TTerminalClient::ReceiveChunks(IVirtualChannel& aChannel, const TRequestRecord& aHeader, TStream& aDestination,
                                    milliseconds aTimeout, TClock::time_point aDeadline, std::int64_t aLimit) {
  const std::int64_t total = aHeader.TotalSize();
  const std::int64_t chunk = aHeader.ChunkSize();
  const std::int64_t count = aHeader.ChunkCount();
  const bool memory = dynamic_cast<TMemoryStream*>(&aDestination) != nullptr;
  const std::int64_t cap = std::min(aLimit, memory ? kMaxMemoryTransfer : kMaxFileTransfer);
  if (chunk <= 0 || chunk > kMaxChunkSize || total > cap || count != (total + chunk - 1) / chunk)
    RaiseExtensionError();

  std::int64_t received = 0;  // in whole chunks
  TChunkSink sink(aDestination, total, chunk);
  try {
    fReadedFile = aHeader.FileName();
    Window([](ITerminalClientWindow& w) { w.ShowProgress(true, "Datei vom Client", "gelesen"); });
    // One read of up to aRoom's size, waiting at most the time-out for the next byte; past the
    // deadline only while the window shows the transfer, where a person can cancel it.
    const auto readSome = [&](std::span<std::byte> aRoom) {
      bool shown = false;
      Window([&](ITerminalClientWindow& w) { shown = w.ShowsTransfer(); });
      std::function<void()> pump;
      if (window_) pump = [this] { Window([](ITerminalClientWindow& w) { w.WaitingForData(); }); };
      TWait wait{aTimeout, shown ? TClock::time_point::max() : aDeadline, pump, TClock::now() + kPumpSlice};
      const TChannelIo r = ReadSome(aChannel, aRoom, wait);
      if (r.Status != TChannelIo::Ok || r.Bytes == 0) RaiseExtensionError();
      return r.Bytes;
    };
    // Fills aRoom (never more than the chunk still lacks: surplus bytes belong to what follows);
    // aOffset: where it lies in the chunk, for the progress.
    const auto read = [&](std::span<std::byte> aRoom, std::int64_t aOffset) {
      for (std::size_t got = 0; got < aRoom.size();) {
        got += readSome(aRoom.subspan(got));
        const std::int64_t position = received + aOffset + static_cast<std::int64_t>(got);
        Window([&](ITerminalClientWindow& w) { w.SetProgress(position, total); });
      }
    };
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t length = i < count - 1 ? chunk : total - (count - 1) * chunk;
      // The acknowledgement leaves as soon as the chunk is in, before its bytes are stored.
      sink.Chunk(length, read, [&] {
        if (i < count - 1) WriteOrRaise(aChannel, aHeader.Span());
      });
      received += length;
    }
    // Bytes already waiting after the last chunk: a keep-alive the client sent while it
    // finished leaves the data whole (it is taken off the channel; later ones are skipped by the
    // next request). Anything else means the peer and this side disagree on the chunks.
    TRequestRecord after;
    const TChannelIo first = aChannel.Read(after.Span(), milliseconds(0));
    if (first.Status == TChannelIo::Ok) {
      try {
        for (std::size_t got = first.Bytes; got < after.Bytes.size();) got += readSome(after.Span().subspan(got));
        if (!after.IsKeepAlive()) RaiseExtensionError();
      } catch (...) {
        received = 0;  // what arrived does not fit together
        throw;
      }
    }
    sink.End(total);
    Window([&](ITerminalClientWindow& w) { w.SetProgress(total, total); });
  } catch (...) {
    try {
      sink.End(received);
    } catch (...) {
    }
    throw;
  }
}

// ---- Push and copies ----

bool TTerminalClient::WriteStreamToClient(TStream& ASource, const std::string& FileName, bool Execute) {
  if (ASource.Size() == 0) return false;
  CutToAnsi(FileName, 255);  // refused before the channel is touched
  auto channel = holder_.OpenVirtualChannel();
  holder_.Sleep(milliseconds(100));
  CheckChannel(channel);
  bool broken = true;
  const auto finish = [&] { EndTransfer(channel, broken, "geschrieben"); };
  try {
    const TTransferScope scope(*this, channel);
    Window([](ITerminalClientWindow& w) { w.ShowProgress(true, "Datei zum Client", "geschrieben"); });
    const std::string ext = ClientExtension(FileName);
    std::optional<TCompressedPayload> packed;
    if (CheckMinimalVersion(7) && ext != ".KTZ" && ext != ".ZIP") packed.emplace(ASource);
    const std::int64_t size = packed ? packed->Size() : ASource.Size();
    const std::int64_t count = (size + kDefaultChunkSize - 1) / kDefaultChunkSize;
    WriteOrRaise(*channel,
                 TRequestRecord::Make("LOAD_SERVER_FILE", FileName, Execute ? 1 : 0, size, kDefaultChunkSize, count).Span());
    std::unique_ptr<std::byte[]> buffer;
    if (!packed) {
      buffer.reset(new std::byte[static_cast<std::size_t>(std::min(size, kDefaultChunkSize))]);
      ASource.SetPosition(0);
    }
    std::int64_t position = 0;
    for (std::int64_t i = 0; i < count; ++i) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kDefaultChunkSize, size - position));
      const std::unique_ptr<std::byte[]> chunk = packed ? packed->Take(static_cast<std::size_t>(i)) : nullptr;
      // A source that shrank while being sent raises here instead of sending less than announced.
      if (!chunk) ASource.ReadBuffer(buffer.get(), n);
      WriteOrRaise(*channel, std::span<const std::byte>(chunk ? chunk.get() : buffer.get(), n));
      position += static_cast<std::int64_t>(n);
      Window([&](ITerminalClientWindow& w) { w.SetProgress(position, size); });
    }
    Window([&](ITerminalClientWindow& w) { w.SetProgress(size, size); });
    broken = false;
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return true;
}

bool TTerminalClient::CopyFileFromClientToServer(const std::string& ALocalClientFilename,
                                                 const std::string& ATSServerFilename) {
  const std::string target = TToolbox::ExpandEnvironmentVar(ATSServerFilename);
  const fs::path folder = fs::path(target).parent_path();
  if (!folder.empty()) fs::create_directories(folder);
  std::error_code ec;
  fs::remove(target, ec);
  if (fs::exists(fs::symlink_status(target, ec))) return false;
  // Filled unnamed in the folder and named when whole (atomic_file.h; a transfer, not synced): a
  // failed transfer leaves no file under the final name, one ended by a signal none at all.
  auto notCreated = [&](const std::system_error& e) {
    return EFCreateError("Datei " + target + " kann nicht erstellt werden. " + std::strerror(e.code().value()));
  };
  std::optional<plat::AtomicFileWriter> part;
  try {
    part.emplace(target, plat::Durability::ReadersOnly, plat::Naming::Unnamed);
  } catch (const std::system_error& e) {
    throw notCreated(e);
  }
  bool ok = false;
  {
    TFileStream stream(part->TempName(), TFileMode::fmOpenReadWrite);
    ok = ReadStreamFromClient(stream, ALocalClientFilename, kLongTimeout, "LOAD_CLIENT_FILE");
  }
  if (!ok) return false;
  try {
    part->Commit();
  } catch (const std::system_error& e) {
    throw notCreated(e);
  }
  return true;
}

bool TTerminalClient::CopyFileFromServerToClient(const std::string& ALocalClient, const std::string& ATSServerFilename,
                                                 bool DeleteIfExists) {
  const std::string source = TToolbox::ExpandEnvironmentVar(ATSServerFilename);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return false;
  TFileStream stream(source, TFileMode::fmOpenRead);
  if (DeleteIfExists) {
    try {
      if (FileFromClientExists(ALocalClient)) FileFromClientDelete(ALocalClient);
    } catch (...) {
    }
  }
  return WriteStreamToClient(stream, ALocalClient, false);
}

// ---- One-way requests and queries ----

bool TTerminalClient::OneWay(const char* aCommand, const std::string& aFileName, std::uint8_t aFlag) {
  if (!CheckMinimalVersion(3)) return false;
  const TRequestRecord record = TRequestRecord::Make(aCommand, aFileName, aFlag, 0, kCommandChunkSize, 0);
  auto channel = CheckChannel(holder_.OpenVirtualChannel());
  try {
    WriteOrRaise(*channel, record.Span());
  } catch (...) {
    holder_.Discard(channel);
    throw;
  }
  holder_.CloseVirtualChannel(channel);
  return true;
}

bool TTerminalClient::SendCommand(const std::string& ACommand, const std::string& AFileName) {
  return OneWay(ACommand.c_str(), AFileName, 0);
}

bool TTerminalClient::FileFromClientDelete(const std::string& AFileName) {
  return OneWay("CLIENTFILE_DELETE", AFileName, 0);
}

bool TTerminalClient::FileFromClientRun(const std::string& AFileName, bool ABlocked) {
  return OneWay("CLIENTFILE_EXECUTE", AFileName, ABlocked ? 1 : 2);
}

std::vector<std::uint8_t> TTerminalClient::Query(const std::string& aCommand, const std::string& aArgument,
                                                 milliseconds aTimeout, std::size_t aLimit) {
  TMemoryStream reply;
  Fetch(reply, aArgument, aTimeout, aCommand, static_cast<std::int64_t>(aLimit));
  std::vector<std::uint8_t> bytes;
  reply.SwapContent(bytes);
  return bytes;
}

bool TTerminalClient::FileFromClientExists(const std::string& AFileName) {
  if (!CheckMinimalVersion(3)) return false;
  const auto reply = Query("CLIENTFILE_EXISTS", AFileName, kQueryTimeout, kFixedReplyLimit);
  return reply.size() >= 4 && Int32At(reply) != 0;
}

std::string TTerminalClient::FileFromClientVersion(const std::string& AFileName) {
  if (!CheckMinimalVersion(3)) return {};
  const auto reply = Query("CLIENTFILE_VERSION", AFileName, kQueryTimeout, kFixedReplyLimit);
  if (reply.empty()) return {};
  // The length byte is the client's word: never past the field or the reply.
  const std::size_t n = std::min<std::size_t>({reply[0], 64, reply.size() - 1});
  return TToolbox::TrimBlanks(plat::Windows1252ToUtf8(std::string_view(reinterpret_cast<const char*>(reply.data()) + 1, n)));
}

std::int64_t TTerminalClient::FileFromClientSize(const std::string& AFileName) {
  if (!CheckMinimalVersion(3)) return 0;
  const auto reply = Query("CLIENTFILE_SIZE", AFileName, kQueryTimeout, kFixedReplyLimit);
  if (reply.size() < 8) return 0;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{reply[static_cast<std::size_t>(i)]} << (8 * i);
  return static_cast<std::int64_t>(v);
}

std::string TTerminalClient::RequestClientText(const std::string& aCommand, const std::string& aArgument) {
  if (!CheckMinimalVersion(10)) return {};
  const auto reply = Query(aCommand, aArgument, kQueryTimeout, kTextReplyLimit);
  return TToolbox::TrimBlanks(plat::Windows1252ToUtf8(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size())));
}

std::string TTerminalClient::FileFromClientMD5(const std::string& AFileName) {
  return RequestClientText("CLIENTFILE_MD5", AFileName);
}
std::string TTerminalClient::ClientUSER_ID() { return RequestClientText("CLIENT_USER_ID", ""); }
std::string TTerminalClient::ClientSTATION_ID() { return RequestClientText("CLIENT_STATION_ID", ""); }
std::string TTerminalClient::ClientUSER_NAME() { return RequestClientText("CLIENT_USER_NAME", ""); }
std::string TTerminalClient::ClientCOMPUTER_NAME() { return RequestClientText("CLIENT_COMPUTER_NAME", ""); }

bool TTerminalClient::DirectoryFromClientSelect(std::string& ADirectory) {
  const std::string answer = RequestClientText("CLIENT_SELECTDIRECTORY", ADirectory);
  if (answer.empty()) return false;
  ADirectory = answer;
  return true;
}

std::optional<std::vector<std::string>> TTerminalClient::FileListFromClient(const std::string& AFilter) {
  if (!CheckMinimalVersion(14)) return std::nullopt;
  std::vector<std::uint8_t> reply;
  try {
    reply = Query("CLIENTFILES_SELECT", AFilter, kLongTimeout, kListReplyLimit);
  } catch (const std::exception&) {
    return std::nullopt;  // the list's answer to every error
  }
  if (reply.size() <= 1) return std::nullopt;
  const std::string text = plat::Windows1252ToUtf8(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end;
    if (start < text.size() && text[start] == '\r') ++start;
    if (start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

// ---- Probe and availability ----

bool TTerminalClient::ProbeTerminalClient(bool aRemoteSession) {
  info_.Reset();
  if (!aRemoteSession) return false;
  // Its requests wait for a silent client as any request does, but all of them together no
  // longer than one request may take.
  struct TProbeDeadline {
    TTerminalClient& client;
    ~TProbeDeadline() { client.probeDeadline_ = TClock::time_point::max(); }
  } const probeDeadline{*this};
  probeDeadline_ = TClock::now() + requestLimit_;
  bool accepted = false;
  for (int round = 0; round < 4 && !accepted; ++round) {
    try {
      std::shared_ptr<IVirtualChannel> channel;
      for (int attempt = 0; attempt < 4 && !channel; ++attempt) {
        channel = holder_.OpenVirtualChannel();
        // Without a channel server nothing will answer: no point in the other attempts.
        if (!channel && holder_.LastOpenFailure() == TOpenFailure::Unavailable) return false;
        if (!channel) holder_.Sleep(milliseconds(100));
      }
      if (channel) {
        const TRequestRecord version = TRequestRecord::Make("VERSION", "", 0, 0, kDefaultChunkSize, 0);
        if (channel->WriteAll(version.Span(), kWriteStall).Status != TChannelIo::Ok) {
          holder_.Discard(channel);
          RaiseExtensionError();
        }
        holder_.CloseVirtualChannel(channel);
        accepted = true;
      }
      if (accepted) {
        TMemoryStream record;
        for (int attempt = 0; attempt < 4; ++attempt) {
          record.SetSize(0);
          if (Fetch(record, "QUORTERM$VERSION", milliseconds(276), "LOAD_CLIENT_FILE", kFixedReplyLimit)) break;
          holder_.Sleep(milliseconds(100));
        }
        info_.Assign(record.Memory());
        userInfo_ = {};
        try {
          userInfo_.CLIENT_STATION_ID = ClientSTATION_ID();
        } catch (...) {
        }
        try {
          userInfo_.CLIENT_COMPUTER_NAME = ClientCOMPUTER_NAME();
        } catch (...) {
        }
        try {
          userInfo_.CLIENT_USER_NAME = ClientUSER_NAME();
        } catch (...) {
        }
      }
    } catch (...) {
      accepted = false;
      holder_.Sleep(milliseconds(100));
    }
  }
  return accepted;
}

namespace {
std::atomic<int> gProbeCache{-1};  // -1 unknown, 0 no, 1 yes
std::mutex gProbeLock;
std::optional<bool> gRemoteForTesting;
}  // namespace

void SetRemoteSessionForTesting(std::optional<bool> aRemote) {
  std::lock_guard<std::mutex> g(gProbeLock);
  gRemoteForTesting = aRemote;
}

bool TerminalServerExtensionAvailable(bool aReset) {
  std::lock_guard<std::mutex> g(gProbeLock);
  if (aReset) {
    gProbeCache = -1;
    TClientInformation::Instance().Reset();
  }
  if (gProbeCache == -1) {
    const bool remote = gRemoteForTesting ? *gRemoteForTesting : IsRemoteSession();
    bool answer = false;
    if (remote) {
      try {
        TTerminalClient client;
        answer = client.ProbeTerminalClient(true);
      } catch (...) {
        answer = false;
      }
    }
    gProbeCache = answer ? 1 : 0;
  }
  return gProbeCache == 1;
}

void InitializeTerminalClient() {
  SessionDetection();
  TClientInformation::Instance().Reset();
  TToolbox::SetTerminalModeHook([] { return IsRemoteSession() && TerminalServerExtensionAvailable(false); });
}

// ---- Scanning ----

void TTerminalClient::CheckTwainInstalled() const {
  if (!info_.TwainInstalled()) throw Exception(kTwainMissingText);
}

bool TTerminalClient::TwainSelectSource(Tzk_TwainVersion aVersion) {
  CheckTwainInstalled();
  const TRequestRecord record =
      TRequestRecord::Make(TwainSelectSourceCommand(info_.Version(), aVersion), "", 0, 0, kDefaultChunkSize, 0);
  auto channel = CheckChannel(holder_.OpenVirtualChannel());
  try {
    WriteOrRaise(*channel, record.Span());
    holder_.Sleep(milliseconds(500));
  } catch (...) {
    holder_.Discard(channel);
    throw;
  }
  holder_.CloseVirtualChannel(channel);
  return true;
}

std::unique_ptr<TStream> TTerminalClient::StreamFromRequest(const std::string& ARequest) {
  Window([](ITerminalClientWindow& w) {
    w.SetActionText(kWaitForScanText);
    w.AddLog("Start Scannen...");
  });
  const TRequestRecord request = TRequestRecord::Make(ARequest, "", 0, 0, kDefaultChunkSize, 0);
  std::shared_ptr<IVirtualChannel> channel;
  const auto finish = [&] {
    try {
      Window([](ITerminalClientWindow& w) {
        w.SetChannelCancelHandle(nullptr);
        w.SetActionText("");
      });
    } catch (...) {
    }
    if (channel) holder_.Discard(channel);
  };
  try {
    channel = CheckChannel(holder_.OpenVirtualChannel());
    Window([&](ITerminalClientWindow& w) { w.SetChannelCancelHandle(channel); });
    WriteOrRaise(*channel, request.Span());
    holder_.Sleep(milliseconds(200));
    TRequestRecord reply;
    std::unique_ptr<TStream> result;
    if (AwaitAnswer(*channel, reply, WindowAnswerWait(kScanReplyTimeout)) != THeaderStatus::Ok) {
      result = std::make_unique<TMemoryStream>();  // nothing arrived (cancel, time-out, closed)
    } else {
      holder_.CloseVirtualChannel(std::exchange(channel, nullptr));
      if (reply.TotalSize() > kScanMemoryLimit)
        result = std::make_unique<TFileStreamTemp>(".quortmp");
      else
        result = std::make_unique<TMemoryStream>();
      ReadStreamFromClient(*result, reply.FileName(), kLongTimeout, "LOAD_CLIENT_FILE");
      result->SetPosition(0);
    }
    finish();
    return result;
  } catch (...) {
    finish();
    throw;
  }
}

std::string ScanReceivedText(const std::string& aName, std::int64_t aBytes) {
  const auto kib = static_cast<std::int64_t>(std::llround(static_cast<double>(aBytes) / 1024.0));
  std::string digits = std::to_string(kib < 0 ? -kib : kib);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += FormatSettings().ThousandSeparator;
    grouped += digits[i];
  }
  return "SCAN " + aName + " erhalten " + (kib < 0 ? "-" : "") + grouped + " KiB";
}

int WalkJpgSet(TStream& aFile, const std::function<void(TMemoryStream&, const std::string&)>& aPage,
               const std::function<void(const std::string&)>& aLog) {
  const auto rest = [&] { return aFile.Size() - aFile.Position(); };
  if (rest() < 4) return 0;
  const std::int32_t count = ReadInteger(aFile);
  int delivered = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const auto stop = [&](const std::string& why) {
      if (aLog) aLog("SCAN Seite " + std::to_string(i + 1) + " fehlerhaft (" + why + "), Rest verworfen");
    };
    if (rest() < 4) {
      stop("Datei zu kurz");
      break;
    }
    const std::int32_t size = ReadInteger(aFile);
    if (size <= 0) continue;
    std::uint8_t nameField[65];
    if (rest() < 65) {
      stop("Datei zu kurz");
      break;
    }
    aFile.ReadBuffer(nameField, sizeof nameField);
    if (nameField[0] > 64) {
      stop("Namenslänge " + std::to_string(nameField[0]));
      break;
    }
    if (size > rest()) {
      stop("Größe " + std::to_string(size));
      break;
    }
    const std::string name =
        plat::Windows1252ToUtf8(std::string_view(reinterpret_cast<const char*>(nameField) + 1, nameField[0]));
    TMemoryStream page;
    page.CopyFrom(aFile, size);
    page.SetPosition(0);
    aPage(page, name);
    ++delivered;
  }
  return delivered;
}

// The thread that waits for the client's scan answer, so the window stays usable meanwhile.
class TWaitingThread : public Tzk_Thread {
 public:
  TWaitingThread(TTerminalClient& aClient, std::shared_ptr<IVirtualChannel> aChannel, const std::string& aCommand,
                 milliseconds aReplyTimeOut)
      : Tzk_Thread("TWaitingThread"),
        client_(aClient),
        fRecord(TRequestRecord::Make(aCommand, "", 0, 0, kDefaultChunkSize, 0)),
        fChannel(std::move(aChannel)),
        fReplyTimeOut(aReplyTimeOut),
        fRequestLimit(aClient.requestLimit_) {}

  // The window is going: the synchronised steps no longer reach it.
  void Detach() { detached_ = true; }
  const std::shared_ptr<IVirtualChannel>& Channel() const { return fChannel; }

 protected:
  void Execute() override {
    Step([&] {
      client_.Window([&](ITerminalClientWindow& w) {
        w.SetChannelCancelHandle(fChannel);
        w.SetActionText(kWaitForScanText);
        w.AddLog("Start Scannen...");
      });
    });
    try {
      if (fChannel->WriteAll(fRecord.Span(), kWriteStall).Status == TChannelIo::Ok) {
        const auto deadline = TTerminalClient::TClock::now() + fRequestLimit;
        Sleep(200);
        fSuccess = TTerminalClient::ReadReplyHeader(*fChannel, fRecord,
                                                    TTerminalClient::AnswerWait(fReplyTimeOut, deadline)) ==
                   TTerminalClient::THeaderStatus::Ok;
      }
    } catch (...) {
      fSuccess = false;
    }
    if (fSuccess)
      client_.holder_.CloseVirtualChannel(fChannel);
    else
      client_.holder_.Discard(fChannel);
    Step([&] {
      client_.Window([](ITerminalClientWindow& w) {
        w.SetChannelCancelHandle(nullptr);
        w.SetActionText("");
      });
    });
    Step([&] { client_.ScanFinished(fRecord, fSuccess); });
    Step([&] { client_.Window([](ITerminalClientWindow& w) { w.HideWindow(); }); });
  }

 private:
  // A step on the main thread; its errors are swallowed, as every error of the thread.
  void Step(const std::function<void()>& aStep) {
    try {
      Synchronize([&] {
        if (!detached_) aStep();
      });
    } catch (...) {
    }
  }

  TTerminalClient& client_;
  bool fSuccess = false;
  TRequestRecord fRecord;
  std::shared_ptr<IVirtualChannel> fChannel;
  milliseconds fReplyTimeOut;
  milliseconds fRequestLimit;  // read on the main thread, where it is set
  std::atomic<bool> detached_{false};
};

bool TTerminalClient::TwainAcquireObsolet(Tzk_TwainVersion aVersion) {
  CheckTwainInstalled();
  StopScanThread();
  auto channel = CheckChannel(holder_.OpenVirtualChannel());
  holder_.CloseVirtualChannel(channel);
  channel = CheckChannel(holder_.OpenVirtualChannel());
  try {
    std::lock_guard<std::mutex> g(scanLock_);
    scanThread_ = plat::MakeThread<TWaitingThread>(*this, channel, TwainAcquireCommand(info_.Version(), aVersion),
                                                   kScanReplyTimeout);
    scanThread_->Start();
  } catch (...) {
    holder_.CloseVirtualChannel(channel);
    Window([](ITerminalClientWindow& w) { w.HideWindow(); });
    return false;
  }
  return true;
}

void TTerminalClient::StopScanThread() {
  plat::ThreadPtr<TWaitingThread> thread;
  {
    std::lock_guard<std::mutex> g(scanLock_);
    thread = std::move(scanThread_);
  }
  if (!thread) return;
  if (!thread->Finished()) {
    thread->Detach();
    holder_.Discard(thread->Channel());
  }
  thread.reset();  // waits for it
}

void TTerminalClient::ScanFinished(const TRequestRecord& aReply, bool aSuccess) {
  try {
    if (aReply.ChunkCount() > 0 && aSuccess) {
      // Scanned documents: 0600 in the process's own temporary folder, deleted in every case.
      std::string folder = GetApplicationTempFolder();
      if (folder.empty()) folder = SystemTempFolder();
      TFileRemover file{MakeUniqueFile(folder, "QUOR_TERM$TMP", ".JPGSET")};
      TFileStream stream(file.Name, TFileMode::fmOpenReadWrite);
      if (ReadStreamFromClient(stream, aReply.FileName(), kLongTimeout, "LOAD_CLIENT_FILE") && stream.Size() > 4) {
        stream.SetPosition(0);
        WalkJpgSet(
            stream,
            [&](TMemoryStream& page, const std::string& name) {
              Window([&](ITerminalClientWindow& w) {
                w.AddLog(ScanReceivedText(name, page.Size()));
                w.TwainFetched(page, name);
              });
            },
            [&](const std::string& text) { Window([&](ITerminalClientWindow& w) { w.AddLog(text); }); });
      }
    }
  } catch (...) {
  }
  Window([](ITerminalClientWindow& w) {
    w.AddLog("SCAN Closed");
    w.ScanClosed();
  });
}

}  // namespace quor
