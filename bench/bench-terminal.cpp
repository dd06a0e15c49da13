// bench-terminal: the terminal client's channel protocol against the bare socket.
//
//   fetch_ratio_raw / push_ratio_raw   64 MiB through the fake client module over a socketpair
//                                      (the module in a child process) against a raw copy of
//                                      the same bytes over a socketpair in the same run (goal <= 2)
//   fetch_ratio_acked_raw              the fetch against a raw copy in 256 KiB chunks that waits
//                                      for a 344-byte acknowledgement after each: the floor of a
//                                      protocol that has one chunk in flight
//   memory_fetch_peak_chunks           resident memory a 64 MiB fetch into memory adds beyond
//                                      the 64 MiB, in 256 KiB chunks (goal <= 2)
//   push_v7_ratio_compress             a compressed push against CompressStreamInPlace of the
//                                      same file (goal <= 1.2)
//   probe_no_server_ms                 the probe's "no" without a channel endpoint (goal < 1000)
//   probe_refused_ms                   the probe's "no" when the endpoint refuses the channel
//                                      (goal <= 12000; needs root for xrdp's socket folder)
//   detection_ratio_wired              start-up detection against the wired-address list alone,
//                                      100 runs each (goal <= 1.5)
#include "foundation/ip_remote.h"
#include "foundation/stream_helpers.h"
#include "terminal_client/terminal_client.h"
#include "terminal_client/tests/fake_peer.h"
#include "terminal_client/xrdp_channel.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

extern char** environ;

using namespace quor;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t kSize = 64u << 20;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Data() {
  std::mt19937_64 gen(42);
  std::string s(kSize, '\0');
  for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// A child process serving the fake client module on one end of a socketpair; the other end.
// The child moves the configuration out of its copy of this process's memory: copying its files
// there would run while the fetch is timed.
int SpawnPeer(testing::TPeerConfig& aConfig, pid_t& aPid) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  aPid = ::fork();
  if (aPid == 0) {
    ::close(sv[0]);
    testing::TFakePeer peer(sv[1], std::move(aConfig));
    peer.Serve();
    std::_Exit(0);
  }
  ::close(sv[1]);
  return sv[0];
}

void Reap(pid_t pid) {
  int status;
  ::waitpid(pid, &status, 0);
}

// A raw copy of the bytes from a child over a socketpair into memory. aAcked: in 256 KiB
// chunks, the child sending the next one only after a 344-byte acknowledgement (the protocol's
// one chunk in flight, without the protocol's records).
double RawCopyMs(const std::string& data, bool aAcked = false) {
  constexpr std::size_t kChunk = 262144, kAck = 344;
  const std::size_t piece = aAcked ? kChunk : data.size();
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv[0]);
    char ack[kAck];
    for (std::size_t done = 0; done < data.size();) {
      const std::size_t end = std::min(data.size(), done + piece);
      while (done < end) {
        const ssize_t n = ::send(sv[1], data.data() + done, end - done, 0);
        if (n <= 0) std::_Exit(1);
        done += static_cast<std::size_t>(n);
      }
      if (done < data.size() && !testing::RecvAll(sv[1], ack, kAck)) std::_Exit(1);
    }
    std::_Exit(0);
  }
  ::close(sv[1]);
  std::vector<char> into(data.size());
  const char ack[kAck] = {};
  for (std::size_t done = 0; done < into.size();) {
    const std::size_t end = std::min(into.size(), done + piece);
    while (done < end) {
      const ssize_t n = ::recv(sv[0], into.data() + done, std::min<std::size_t>(kChunk, end - done), 0);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done < end) break;
    if (done < into.size() && ::send(sv[0], ack, kAck, MSG_NOSIGNAL) != static_cast<ssize_t>(kAck)) break;
  }
  const double ms = Ms(Clock::now() - start);
  ::close(sv[0]);
  Reap(pid);
  return ms;
}

struct TOneChannel {
  explicit TOneChannel(int fd) : channel(OpenSocketChannel(fd)) {}
  TChannelHolder holder{[this](std::string_view) { return TChannelOpenResult{std::exchange(channel, nullptr), channel ? TOpenFailure::None : TOpenFailure::Unavailable}; },
                        nullptr, [](milliseconds) {}};
  std::shared_ptr<IVirtualChannel> channel;
};

}  // namespace

int main() {
  const std::string data = Data();
  testing::TPeerConfig config;
  config.Files["big"] = data;

  for (int run = 0; run < 3; ++run) {
    // Fetch.
    pid_t pid;
    TOneChannel fetchLink(SpawnPeer(config, pid));
    TClientInformation info;
    TTerminalClient client(nullptr, &fetchLink.holder, &info);
    TMemoryStream into;
    const long before = testing::StatusKiB("VmRSS:");
    testing::ResetPeakMemory();
    auto start = Clock::now();
    const bool ok = client.ReadStreamFromClient(into, "big", milliseconds(30000), "LOAD_CLIENT_FILE");
    const double fetchMs = Ms(Clock::now() - start);
    const long peak = testing::StatusKiB("VmHWM:");
    fetchLink.holder.ReNew();
    Reap(pid);
    const double rawFetch = RawCopyMs(data);
    const double ackedFetch = RawCopyMs(data, true);
    std::printf("fetch_ms: %.1f ms\nfetch_raw_ms: %.1f ms\nfetch_ratio_raw: %.2f ratio\n", fetchMs, rawFetch,
                fetchMs / rawFetch);
    std::printf("fetch_acked_raw_ms: %.1f ms\nfetch_ratio_acked_raw: %.2f ratio\n", ackedFetch, fetchMs / ackedFetch);
    std::printf("memory_fetch_peak_chunks: %.2f chunks\n",
                ((peak - before) * 1024.0 - static_cast<double>(kSize)) / 262144.0);
    if (!ok || into.Size() != static_cast<std::int64_t>(kSize)) std::printf("fetch_failed: 1 flag\n");
    into.SetSize(0);

    // Push (client version 6: raw).
    testing::TPeerConfig receiver;
    TOneChannel pushLink(SpawnPeer(receiver, pid));
    TTerminalClient pusher(nullptr, &pushLink.holder, &info);
    TMemoryStream source;
    source.WriteBuffer(data.data(), data.size());
    start = Clock::now();
    pusher.WriteStreamToClient(source, "big.bin", false);
    pushLink.holder.ReNew();
    Reap(pid);  // the module has taken every byte
    const double pushMs = Ms(Clock::now() - start);
    const double rawPush = RawCopyMs(data);
    std::printf("push_ms: %.1f ms\npush_ratio_raw: %.2f ratio\n", pushMs, pushMs / rawPush);

    // Compressed push (version 7) against the compression alone.
    std::uint8_t rec[276] = {7};
    info.Assign(rec);
    std::string text;
    for (int i = 0; text.size() < (16u << 20); ++i) text += "Zeile " + std::to_string(i) + " eines Berichts\n";
    TMemoryStream report;
    report.WriteBuffer(text.data(), text.size());
    // The module in a thread of its own here, already waiting: only the client's work is timed.
    int zsv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, zsv);
    testing::TFakePeer zipPeer(zsv[1], {});
    zipPeer.Start();
    TOneChannel zipLink(zsv[0]);
    TTerminalClient zipper(nullptr, &zipLink.holder, &info);
    start = Clock::now();
    zipper.WriteStreamToClient(report, "report.pdf", false);
    const double zipPushMs = Ms(Clock::now() - start);
    zipLink.holder.ReNew();
    zipPeer.Stop();
    TMemoryStream alone;
    alone.WriteBuffer(text.data(), text.size());
    start = Clock::now();
    CompressStreamInPlace(alone, nullptr);
    const double compressMs = Ms(Clock::now() - start);
    std::printf("push_v7_ms: %.1f ms\ncompress_ms: %.1f ms\npush_v7_ratio_compress: %.2f ratio\n", zipPushMs, compressMs, zipPushMs / compressMs);
  }

  // The probe without any channel server, and against an endpoint that refuses the channel.
  // xrdp's channel library prints its complaints ("The log reference is NULL ...") on standard
  // output: while it runs, standard output goes to standard error, so the figures stay apart.
  const int figures = ::dup(1);
  const auto libraryQuiet = [&](bool aQuiet) {
    std::fflush(stdout);
    ::dup2(aQuiet ? 2 : figures, 1);
  };
  for (int run = 0; run < 3; ++run) {
    ::unsetenv("DISPLAY");
    TClientInformation info;
    TChannelHolder holder([](std::string_view n) { return OpenXrdpChannel(n); });
    TTerminalClient client(nullptr, &holder, &info);
    libraryQuiet(true);
    auto start = Clock::now();
    client.ProbeTerminalClient(true);
    const double noServerMs = Ms(Clock::now() - start);
    libraryQuiet(false);
    std::printf("probe_no_server_ms: %.0f ms\n", noServerMs);

    const std::string display = std::to_string(9000 + ::getpid() % 1000);
    std::string peerPath = std::string(QUOR_BIN_DIR) + "/quor-t2-peer";
    const char* argv[] = {peerPath.c_str(), "--xrdp-display", display.c_str(), "--refuse", nullptr};
    int out[2];
    ::pipe2(out, O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t peer = -1;
    const bool spawned = ::posix_spawn(&peer, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    char line[16] = {};
    if (spawned && ::read(out[0], line, sizeof line - 1) > 0) {
      ::setenv("DISPLAY", (":" + display).c_str(), 1);
      libraryQuiet(true);
      start = Clock::now();
      client.ProbeTerminalClient(true);
      const double refusedMs = Ms(Clock::now() - start);
      libraryQuiet(false);
      std::printf("probe_refused_ms: %.0f ms\n", refusedMs);
      ::unsetenv("DISPLAY");
    }
    ::close(out[0]);
    if (spawned) {
      ::kill(peer, SIGTERM);
      Reap(peer);
    }
  }

  // Start-up detection against the wired list alone.
  auto start = Clock::now();
  std::size_t sink = 0;
  for (int i = 0; i < 100; ++i) sink += WiredAdapterAddresses(plat::ListNetAdapters()).size();
  const double wired = Ms(Clock::now() - start);
  start = Clock::now();
  for (int i = 0; i < 100; ++i) sink += DetectSession(GatherSessionFacts(), plat::ListNetAdapters()).ClientAddresses.size();
  const double detection = Ms(Clock::now() - start);
  std::printf("detection_ratio_wired: %.2f ratio\n", sink ? detection / wired : 0.0);
  return 0;
}
