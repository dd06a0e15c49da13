// The client module's side of the channel, played for tests: the unit tests run it in a thread
// over a socketpair, the helper program quor-t2-peer over a socket of its own (or xrdp's
// endpoint). It answers the requests of the protocol from an in-memory file table, records
// every request and every pushed payload, and misbehaves on purpose where a test asks.
#pragma once

#include "terminal_client/request_record.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quor::testing {

enum class TPeerFault {
  None,
  ShortHeader,    // 300 bytes of the reply header, then the channel closes
  SplitHeader,    // the reply header in writes of 100, 200 and 44 bytes
  CloseMidChunk,  // half of the first chunk, then the channel closes
  BadCount,       // a chunk count that does not fit the total
  HugeChunk,      // a chunk size of 2^40
  SmallChunk,     // announces chunks of 1000 bytes but sends them 262144 bytes long
  SlowReader,     // reads pushes 1 KiB at a time
  Silent,         // never answers
  RefuseVersion,  // closes the channel on "VERSION"
  Overstated,     // announces AnnouncedTotal bytes, sends the real reply, then closes
  DribbleHeader,  // the reply header one byte every PauseMs
  KeepAliveAfterData,  // a keep-alive right behind the last chunk, in the same write
  Trickle,        // the reply header, then its data one byte every PauseMs
};

struct TPeerConfig {
  std::int32_t Version = 15;
  bool Twain = true;
  int Dummies = 0;  // keep-alives before every reply header
  int PauseMs = 0;  // between keep-alives, and between the bytes of a dribbled header or data
  int ReplyDelayMs = 0;  // silence before every reply header (no keep-alives either)
  std::string DelayedName;  // when set, only the reply about this file name is delayed
  std::int32_t ReplyKind = 1;  // the reply header's kind
  std::string ReplyCommand;    // and its command (empty: the request's)
  std::int64_t AnnouncedTotal = 0;  // the total an Overstated reply announces
  std::int64_t AnnouncedChunk = 0;  // and its chunk size (0: the usual one)
  bool DiscardPushes = false;  // pushes are checked on the fly (size, CRC of the content), not kept
  TPeerFault Fault = TPeerFault::None;
  std::map<std::string, std::string> Files;  // client-side name -> content
  std::vector<std::pair<std::string, std::string>> Pages;  // scan pages: name, data
  int VersionRecordSize = 276;
  bool UseReply = false;  // every query and fetch answered with Reply
  std::string Reply;
};

struct TPeerPush {
  std::string FileName;
  std::uint8_t Flag = 0;
  std::string Payload;  // as received
  std::string Content;  // decompressed when it came with the prefix
  bool Compressed = false;
  std::int64_t ContentSize = 0;  // with DiscardPushes: the content's size and CRC-32
  std::uint32_t ContentCrc = 0;
};

// n bytes from a socket; false when it ends first.
inline bool RecvAll(int fd, void* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::recv(fd, static_cast<char*>(p) + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

inline std::string ToBytes(std::span<const std::byte> s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

inline std::string Inflate(const std::string& z) {
  std::string out;
  z_stream s{};
  inflateInit(&s);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  char buf[65536];
  int rc;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&s);
  return out;
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); 0 when missing.
inline long StatusKiB(const char* aField) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(aField, 0) == 0) return std::stol(line.substr(std::strlen(aField)));
  return 0;
}

// The peak resident memory (VmHWM) starts again from the present level.
inline void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The ".JPGSET" form of pages.
inline std::string BuildJpgSet(const std::vector<std::pair<std::string, std::string>>& aPages) {
  std::string out;
  const auto i32 = [&](std::int32_t v) {
    for (int k = 0; k < 4; ++k) out += static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * k)) & 0xFF);
  };
  i32(static_cast<std::int32_t>(aPages.size()));
  for (const auto& [name, data] : aPages) {
    i32(static_cast<std::int32_t>(data.size()));
    if (data.empty()) continue;
    std::string field(65, '\0');
    field[0] = static_cast<char>(name.size());
    std::memcpy(field.data() + 1, name.data(), std::min<std::size_t>(name.size(), 64));
    out += field + data;
  }
  return out;
}

class TFakePeer {
 public:
  TFakePeer(int aFd, TPeerConfig aConfig) : fd_(aFd), config_(std::move(aConfig)) {}
  ~TFakePeer() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
  }

  void Start() { thread_ = std::thread([this] { Serve(); }); }
  void Stop() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  // Serves requests until the channel closes.
  void Serve() {
    try {
      for (;;) {
        TRequestRecord r;
        if (!RecvAll(r.Bytes.data(), r.Bytes.size())) break;
        {
          std::lock_guard<std::mutex> g(lock_);
          requests_.push_back(r);
        }
        if (!Handle(r)) break;
      }
    } catch (...) {
    }
    ::shutdown(fd_, SHUT_RDWR);  // the client sees the end at once
  }

  std::vector<TRequestRecord> Requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }
  std::vector<TPeerPush> Pushes() const {
    std::lock_guard<std::mutex> g(lock_);
    return pushes_;
  }
  // Acknowledgements received during fetches, and whether each equalled the reply header.
  int Acks() const { return acks_; }
  int BadAcks() const { return badAcks_; }

 private:
  bool Handle(const TRequestRecord& r) {
    const std::string cmd = r.Command();
    command_ = cmd;
    name_ = r.FileName();
    if (config_.Fault == TPeerFault::Silent) return true;
    if (cmd == "VERSION") return config_.Fault != TPeerFault::RefuseVersion;
    if (cmd == "LOAD_SERVER_FILE") return ReceivePush(r);
    if (config_.UseReply && r.ChunkSize() == kDefaultChunkSize) return SendData(r.FileName(), config_.Reply);
    if (cmd == "LOAD_CLIENT_FILE") {
      const std::string name = r.FileName();
      if (name == "QUORTERM$VERSION") return SendData(name, VersionRecord());
      // Sent from where it is kept: a copy of a large file would count in a timed fetch.
      static const std::string kNone;
      const auto it = config_.Files.find(name);
      return SendData(name, it == config_.Files.end() ? kNone : it->second);
    }
    if (cmd == "CLIENTFILE_EXISTS") {
      std::string v(4, '\0');
      if (config_.Files.count(r.FileName())) v[0] = '\x01';
      return SendData(r.FileName(), v);
    }
    if (cmd == "CLIENTFILE_SIZE") {
      const auto it = config_.Files.find(r.FileName());
      std::string v(8, '\0');
      const std::uint64_t n = it == config_.Files.end() ? 0 : it->second.size();
      for (int k = 0; k < 8; ++k) v[static_cast<std::size_t>(k)] = static_cast<char>(n >> (8 * k));
      return SendData(r.FileName(), v);
    }
    if (cmd == "CLIENT_USER_NAME") return SendData("", "  anna  ");
    if (cmd == "CLIENT_COMPUTER_NAME") return SendData("", "PC-ANNA");
    if (cmd == "CLIENT_STATION_ID") return SendData("", "7");
    if (cmd == "CLIENTFILES_SELECT") return SendData("", "C:\\a.pdf\r\nC:\\b.pdf");
    if (cmd == "TWAIN_ACQUIRE" || cmd == "CLIENT_SCAN_THREAD") {
      config_.Files["scan.JPGSET"] = BuildJpgSet(config_.Pages);
      const std::int64_t size = static_cast<std::int64_t>(config_.Files["scan.JPGSET"].size());
      return SendHeader(TRequestRecord::Make(cmd, "scan.JPGSET", 0, size, kDefaultChunkSize,
                                             (size + kDefaultChunkSize - 1) / kDefaultChunkSize));
    }
    return true;  // one-way requests: recorded only
  }

  std::string VersionRecord() const {
    std::string v(static_cast<std::size_t>(config_.VersionRecordSize), '\0');
    for (int k = 0; k < 4 && k < config_.VersionRecordSize; ++k)
      v[static_cast<std::size_t>(k)] = static_cast<char>(static_cast<std::uint32_t>(config_.Version) >> (8 * k));
    if (config_.VersionRecordSize > 260) v[260] = config_.Twain ? 1 : 0;
    return v;
  }

  bool SendHeader(TRequestRecord h) {
    if (config_.DelayedName.empty() || config_.DelayedName == name_) PauseFor(config_.ReplyDelayMs);
    for (int i = 0; i < config_.Dummies; ++i) {
      if (!SendAll(KeepAlive().Span())) return false;
      PauseFor(config_.PauseMs);
    }
    if (!config_.ReplyCommand.empty()) {
      const TRequestRecord other = TRequestRecord::Make(config_.ReplyCommand, "", 0, 0, 0, 0);
      std::copy(other.Bytes.begin() + 4, other.Bytes.begin() + 55, h.Bytes.begin() + 4);
    }
    for (int k = 0; k < 4; ++k)
      h.Bytes[static_cast<std::size_t>(k)] =
          static_cast<std::byte>(static_cast<std::uint32_t>(config_.ReplyKind) >> (8 * k));
    // Bytes in the padding and the reserved field: an acknowledgement must carry them back.
    h.Bytes[54] = std::byte{0xAA};
    h.Bytes[340] = std::byte{0x55};
    if (config_.Fault == TPeerFault::ShortHeader) {
      SendAll(std::span(h.Bytes).first(300));
      return false;
    }
    if (config_.Fault == TPeerFault::SplitHeader) {
      const auto s = h.Span();
      return SendAll(s.subspan(0, 100)) && Pause() && SendAll(s.subspan(100, 200)) && Pause() &&
             SendAll(s.subspan(300, 44));
    }
    lastHeader_ = h;
    if (config_.Fault == TPeerFault::DribbleHeader) {
      for (std::size_t i = 0; i < h.Bytes.size(); ++i) {
        if (!SendAll(std::span(h.Bytes).subspan(i, 1))) return false;
        PauseFor(config_.PauseMs);
      }
      return true;
    }
    return SendAll(h.Span());
  }

  bool SendData(const std::string& aName, const std::string& aData) {
    const auto total = static_cast<std::int64_t>(aData.size());
    std::int64_t chunk = kDefaultChunkSize;
    std::int64_t count = (total + chunk - 1) / chunk;
    const std::int64_t sendChunk = chunk;
    if (config_.Fault == TPeerFault::BadCount) count += 1;
    if (config_.Fault == TPeerFault::HugeChunk) chunk = std::int64_t{1} << 40, count = 1;
    if (config_.Fault == TPeerFault::SmallChunk) chunk = 1000, count = (total + 999) / 1000;
    if (config_.Fault == TPeerFault::Overstated) {
      const std::int64_t announced = config_.AnnouncedTotal;
      if (config_.AnnouncedChunk > 0) chunk = config_.AnnouncedChunk;
      if (!SendHeader(TRequestRecord::Make(command_, aName, 0, announced, chunk,
                                           (announced + chunk - 1) / chunk)))
        return false;
      SendAll(std::span(reinterpret_cast<const std::byte*>(aData.data()), aData.size()));
      return false;
    }
    TRequestRecord h = TRequestRecord::Make(command_, aName, 0, total, chunk, count);
    if (!SendHeader(h)) return false;
    h = lastHeader_;
    if (total == 0) return true;
    if (config_.Fault == TPeerFault::Trickle) {
      for (std::size_t i = 0; i < aData.size(); ++i) {
        if (!SendAll(std::span(reinterpret_cast<const std::byte*>(aData.data()) + i, 1))) return false;
        PauseFor(config_.PauseMs);
      }
      return false;
    }
    if (config_.Fault == TPeerFault::SmallChunk) {
      // Every announced 1000-byte chunk goes out 262144 bytes long; acknowledgements are
      // drained beside it.
      std::thread drain([this] {
        char sink[4096];
        while (::recv(fd_, sink, sizeof sink, 0) > 0) {
        }
      });
      const std::string big(static_cast<std::size_t>(kDefaultChunkSize), 'S');
      for (std::int64_t i = 0; i < count; ++i)
        if (!SendAll(std::span(reinterpret_cast<const std::byte*>(big.data()), big.size()))) break;
      ::shutdown(fd_, SHUT_RDWR);
      drain.join();
      return false;
    }
    std::int64_t sent = 0;
    for (std::int64_t i = 0; sent < total; ++i) {
      const std::int64_t n = std::min(sendChunk, total - sent);
      const auto data = std::span(reinterpret_cast<const std::byte*>(aData.data()) + sent, static_cast<std::size_t>(n));
      if (config_.Fault == TPeerFault::CloseMidChunk) {
        SendAll(data.first(data.size() / 2));
        return false;
      }
      if (config_.Fault == TPeerFault::KeepAliveAfterData && sent + n == total) {
        const auto keepAlive = KeepAlive();
        std::string both = ToBytes(data) + ToBytes(keepAlive.Span());
        if (!SendAll(std::span(reinterpret_cast<const std::byte*>(both.data()), both.size()))) return false;
      } else if (!SendAll(data)) {
        return false;
      }
      sent += n;
      if (sent < total) {
        TRequestRecord ack;
        if (!RecvAll(ack.Bytes.data(), ack.Bytes.size())) return false;
        ++acks_;
        if (ack.Bytes != h.Bytes) ++badAcks_;
      }
    }
    return true;
  }

  bool ReceivePush(const TRequestRecord& r) {
    TPeerPush p;
    p.FileName = r.FileName();
    p.Flag = r.Flag();
    const std::int64_t total = r.TotalSize();
    if (config_.DiscardPushes) return DiscardPush(std::move(p), total);
    p.Payload.resize(static_cast<std::size_t>(total));
    const std::size_t step = config_.Fault == TPeerFault::SlowReader ? 1024 : p.Payload.size();
    for (std::size_t got = 0; got < p.Payload.size();) {
      const std::size_t n = std::min(step, p.Payload.size() - got);
      if (!RecvAll(p.Payload.data() + got, n)) return false;
      got += n;
    }
    p.Compressed = p.Payload.rfind("WTS$TRANSFER$ZIP", 0) == 0;
    p.Content = p.Compressed ? Inflate(p.Payload.substr(16)) : p.Payload;
    std::lock_guard<std::mutex> g(lock_);
    pushes_.push_back(std::move(p));
    return true;
  }

  // Reads a push in pieces and keeps only its content's size and CRC-32 (inflated on the fly
  // when it came with the prefix): the peer's own memory stays out of the client's figures.
  bool DiscardPush(TPeerPush p, std::int64_t aTotal) {
    static constexpr char kPrefix[] = "WTS$TRANSFER$ZIP";
    std::vector<char> in(65536), out(65536);
    z_stream z{};
    bool inflating = false;
    std::string head;  // the first 16 bytes, to tell the prefix
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    const auto consume = [&](const char* d, std::size_t n) {
      if (!inflating) {
        crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(d), static_cast<uInt>(n)));
        p.ContentSize += static_cast<std::int64_t>(n);
        return;
      }
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d));
      z.avail_in = static_cast<uInt>(n);
      while (z.avail_in > 0) {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = out.size() - z.avail_out;
        crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(produced)));
        p.ContentSize += static_cast<std::int64_t>(produced);
        if (rc != Z_OK) break;
      }
    };
    for (std::int64_t got = 0; got < aTotal;) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(in.size()), aTotal - got));
      if (!RecvAll(in.data(), n)) return false;
      got += static_cast<std::int64_t>(n);
      std::size_t used = 0;
      if (head.size() < 16) {
        used = std::min(n, 16 - head.size());
        head.append(in.data(), used);
        if (head.size() == 16 || got == aTotal) {
          p.Compressed = head == kPrefix;
          if (p.Compressed) {
            inflating = true;
            inflateInit(&z);
          } else {
            consume(head.data(), head.size());
          }
        }
      }
      consume(in.data() + used, n - used);
    }
    if (inflating) inflateEnd(&z);
    p.ContentCrc = crc;
    std::lock_guard<std::mutex> g(lock_);
    pushes_.push_back(std::move(p));
    return true;
  }

  static TRequestRecord KeepAlive() { return TRequestRecord::Make(kKeepAliveCommand, "", 0, 0, 0, 0); }
  static void PauseFor(int aMs) {
    if (aMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(aMs));
  }
  static bool Pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
  }
  bool SendAll(std::span<const std::byte> s) {
    std::size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool RecvAll(void* p, std::size_t n) { return testing::RecvAll(fd_, p, n); }

  int fd_;
  TPeerConfig config_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<TRequestRecord> requests_;
  std::vector<TPeerPush> pushes_;
  TRequestRecord lastHeader_;
  std::string command_;  // of the request being answered
  std::string name_;     // and its file name
  std::atomic<int> acks_{0}, badAcks_{0};
};

}  // namespace quor::testing
