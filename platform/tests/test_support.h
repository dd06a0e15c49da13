// Temporary folders for tests: each test (or test process) works in its own folder, so tests
// can run in parallel and leave nothing behind.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace quor::testing {

// A fresh folder under the temporary directory, removed with all it holds at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quor-test") {
    std::string t = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp " + t);
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A private machine store: QUOR_ROOT names a fresh folder. Syslog::Silence points the event
// log's syslog copy at a socket nobody listens on, which keeps test entries out of the
// machine's journal.
enum class Syslog { Keep, Silence };

class TempStoreRoot : public TempDir {
 public:
  explicit TempStoreRoot(const std::string& prefix = "quor-svc", Syslog syslog = Syslog::Keep)
      : TempDir(prefix) {
    ::setenv("QUOR_ROOT", Path().c_str(), 1);
    if (syslog == Syslog::Silence) ::setenv("QUOR_SYSLOG_SOCKET", (Path() / "no-syslog").c_str(), 1);
  }
};

}  // namespace quor::testing
