#include "platform/eventlog_syslog.h"

#include "platform/eventlog.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quor::plat {

// Line breaks become " | " so an entry stays one journal line.
std::string EventTextOnOneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += " | ";
      ++i;
    } else if (s[i] == '\r' || s[i] == '\n') {
      out += " | ";
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

namespace eventlog_detail {

namespace {

int SyslogSeverity(std::uint16_t type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return 3;  // err
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_AUDIT_FAILURE: return 4;  // warning
    case EVENTLOG_AUDIT_SUCCESS: return 5;  // notice
    default: return 6;                      // info
  }
}

std::string SyslogTag(std::string_view source) {
  std::string tag;
  for (char c : source) {
    unsigned char u = static_cast<unsigned char>(c);
    tag.push_back((u < 0x21 || c == ':' || c == '[' || c == ']') ? '_' : c);
  }
  if (tag.empty()) tag = "eventlog";
  return tag;
}

// The socket to syslog, connected once: a connected datagram needs no address lookup per entry.
// It is connected again when the path asked for changes or the receiver went away (a journal
// that restarted binds a new socket at the same path).
class SyslogLink {
 public:
  void Send(const std::string& path, const std::string& msg) {
    std::lock_guard<std::mutex> l(m_);
    if (!connected_ || path != path_) Connect(path);
    if (!connected_) return;
    if (Post(msg) || (errno != ECONNREFUSED && errno != ENOTCONN && errno != ECONNRESET))
      return;
    Connect(path);
    if (connected_) (void)Post(msg);
  }

 private:
  bool Post(const std::string& msg) {
    return ::send(fd_, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
  }
  // A socket that cannot connect (nobody listens) stays as it is: the next entry tries again.
  void Connect(const std::string& path) {
    connected_ = false;
    if (fd_ < 0) fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    path_ = path;
  }

  std::mutex m_;
  int fd_ = -1;
  bool connected_ = false;
  std::string path_;
};

}  // namespace

std::string EntryText(const std::vector<std::string>& strings) {
  std::string text;
  for (const auto& s : strings) {
    if (!text.empty()) text.push_back(' ');
    text += s;
  }
  return text;
}

void SendToSyslog(std::string_view source, std::uint16_t type,
                  const std::vector<std::string>& strings) noexcept {
  try {
    static auto* link = new SyslogLink;  // never destroyed: threads may log during exit
    const char* env = std::getenv("QUOR_SYSLOG_SOCKET");
    std::string path = (env && *env) ? env : "/dev/log";
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return;

    std::string msg = "<" + std::to_string(3 * 8 + SyslogSeverity(type)) + ">" +
                      SyslogTag(source) + ": " + EventTextOnOneLine(EntryText(strings));
    constexpr std::size_t kMax = 8192;
    if (msg.size() > kMax) {
      std::size_t n = kMax;
      while (n > 0 && (static_cast<unsigned char>(msg[n]) & 0xC0) == 0x80) --n;
      msg.resize(n);
    }
    link->Send(path, msg);
  } catch (...) {
    // Best effort.
  }
}
}  // namespace eventlog_detail
}  // namespace quor::plat
