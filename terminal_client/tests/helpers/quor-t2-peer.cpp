// quor-t2-peer: plays the client module on the far end of the QUOR_T2 channel for tests and
// benchmarks. With --xrdp-display N it also plays xrdp's channel endpoint: it listens at
// /run/xrdp/sockdir/xrdpapi_N and answers the channel library's open handshake, so the real
// library path runs without an RDP client; with --socket PATH it listens there without a
// handshake. Each connection is served as the fake peer of the unit tests serves it.
//
//   quor-t2-peer (--xrdp-display N | --socket PATH) [--version N] [--twain 0|1] [--files DIR]
//                [--dummies K] [--pages f1,f2] [--fault NAME] [--refuse] [--log FILE]
//
// Files of DIR are served under their own names; pushed files are written to DIR/pushed/.
// Prints "ready" on standard output once it listens; ends on SIGTERM or SIGINT.
#include "foundation/digests/hash_hex.h"
#include "terminal_client/tests/fake_peer.h"
#include "terminal_client/xrdp_channel.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace quor;
using namespace quor::testing;
namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TPeerFault FaultByName(const std::string& n) {
  static const std::map<std::string, TPeerFault> kFaults = {
      {"short-header", TPeerFault::ShortHeader},      {"split-header", TPeerFault::SplitHeader},
      {"close-mid-chunk", TPeerFault::CloseMidChunk}, {"bad-count", TPeerFault::BadCount},
      {"huge-chunk", TPeerFault::HugeChunk},          {"small-chunk", TPeerFault::SmallChunk},
      {"slow-reader", TPeerFault::SlowReader},        {"silent", TPeerFault::Silent},
      {"refuse-version", TPeerFault::RefuseVersion}};
  const auto it = kFaults.find(n);
  if (it == kFaults.end()) {
    std::fprintf(stderr, "quor-t2-peer: unknown fault %s\n", n.c_str());
    std::exit(2);
  }
  return it->second;
}

// The channel library's open: u32 length, u32 version, u32 name length, name, u32 flags;
// the answer u32 0 opens the channel.
bool Handshake(int fd, bool refuse, std::string& name) {
  std::uint32_t length = 0, version = 0, nameLength = 0, flags = 0;
  if (!RecvAll(fd, &length, 4) || !RecvAll(fd, &version, 4) || !RecvAll(fd, &nameLength, 4) || nameLength > 64)
    return false;
  name.resize(nameLength);
  if (!RecvAll(fd, name.data(), nameLength) || !RecvAll(fd, &flags, 4)) return false;
  const std::uint32_t answer = refuse ? 1 : 0;
  return ::send(fd, &answer, 4, MSG_NOSIGNAL) == 4 && !refuse;
}

std::FILE* gLog = nullptr;
std::mutex gLogLock;

void Log(const std::string& line) {
  if (!gLog) return;
  std::lock_guard<std::mutex> g(gLogLock);
  std::fprintf(gLog, "%s\n", line.c_str());
  std::fflush(gLog);
}

}  // namespace

int main(int argc, char** argv) {
  TPeerConfig config;
  std::string socketPath, filesDir;
  bool xrdp = false, refuse = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quor-t2-peer: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--xrdp-display") {
      socketPath = "/run/xrdp/sockdir/xrdpapi_" + next();
      xrdp = true;
    } else if (a == "--socket") {
      socketPath = next();
    } else if (a == "--version") {
      config.Version = std::stoi(next());
    } else if (a == "--twain") {
      config.Twain = next() != "0";
    } else if (a == "--files") {
      filesDir = next();
    } else if (a == "--dummies") {
      config.Dummies = std::stoi(next());
    } else if (a == "--pages") {
      std::string list = next();
      for (std::size_t s = 0; s <= list.size();) {
        const std::size_t e = std::min(list.find(',', s), list.size());
        const fs::path p = list.substr(s, e - s);
        config.Pages.emplace_back(p.filename().string(), ReadFile(p));
        s = e + 1;
      }
    } else if (a == "--fault") {
      config.Fault = FaultByName(next());
    } else if (a == "--refuse") {
      refuse = true;
    } else if (a == "--log") {
      gLog = std::fopen(next().c_str(), "a");
    } else {
      std::fprintf(stderr, "usage: quor-t2-peer (--xrdp-display N | --socket PATH) [options]\n");
      return 2;
    }
  }
  if (socketPath.empty()) {
    std::fprintf(stderr, "quor-t2-peer: no endpoint given\n");
    return 2;
  }
  if (!filesDir.empty())
    for (const auto& e : fs::directory_iterator(filesDir))
      if (e.is_regular_file()) config.Files[e.path().filename().string()] = ReadFile(e.path());

  fs::create_directories(fs::path(socketPath).parent_path());
  ::unlink(socketPath.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    std::perror("quor-t2-peer: listen");
    return 1;
  }
  // Ends on SIGTERM/SIGINT: the endpoint goes with it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([&] {
    int sig;
    sigwait(&set, &sig);
    ::unlink(socketPath.c_str());
    std::_Exit(0);
  }).detach();
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd, xrdp, refuse, config, filesDir] {
      std::string name;
      if (xrdp && !Handshake(fd, refuse, name)) {
        Log("open refused " + name);
        ::close(fd);
        return;
      }
      if (xrdp) Log("open " + name);
      TFakePeer peer(fd, config);
      peer.Serve();
      for (const auto& r : peer.Requests()) Log("record " + BytesToHexUpper(r.Bytes.data(), r.Bytes.size()));
      for (const auto& p : peer.Pushes()) {
        Log("push " + p.FileName + " " + HashHex(kHashTypeSHA256, p.Content) + (p.Compressed ? " compressed" : ""));
        if (!filesDir.empty()) {
          const std::string base = p.FileName.substr(p.FileName.find_last_of("\\/:") + 1);
          fs::create_directories(fs::path(filesDir) / "pushed");
          std::ofstream(fs::path(filesDir) / "pushed" / base, std::ios::binary) << p.Content;
        }
      }
    }).detach();
  }
}
