// Single-instance guard: one abstract Unix-domain socket per name, in place of a global atom
// and a window property.
//
// The socket's name is "\0quor/<uid>/<hash of the machine store root>/<name>", so instances are
// counted per user and per store. Binding is the atomic test-and-take: of any number of
// processes starting at once, exactly one binds; every other one connects to it, asks it to
// restore and raise its window, and is told to end. The kernel frees the name when the owner
// dies, however it dies, so a crashed instance never blocks a start.
//
// Both ends check the peer's credentials (SO_PEERCRED): the owner serves only processes of its
// own user, and a process only asks an owner of its own user. Abstract names carry no
// permissions, so another user may hold the name; that is reported as Foreign and such a
// process is never asked anything.
//
// A raise request that arrives before the window exists is kept and handed to the raise
// handler as soon as one is set.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quor::plat {

enum class InstanceRequest { None, Raise, Close };

// The socket name for `name` in the current user's and machine store's scope (without the
// leading zero byte).
std::string SingleInstanceSocketName(const std::string& name);
std::string SingleInstanceSocketName(const std::string& name, uid_t uid);

class SingleInstanceGuard {
 public:
  enum class Result {
    Acquired,            // this process now holds the name
    OtherInstanceAsked,  // another instance holds it and acknowledged the request
    OtherInstanceSilent, // another instance holds it but did not answer in time
    Foreign,             // a process of another user holds it; nothing was sent
  };

  explicit SingleInstanceGuard(std::string name);
  ~SingleInstanceGuard();  // releases the name
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  const std::string& Name() const { return name_; }

  // Takes the name, or, when another instance holds it, sends it `request` (None: only
  // looks). Already held: Acquired at once.
  Result AcquireOrAsk(InstanceRequest request = InstanceRequest::Raise);
  bool Owned() const;

  // Raise requests are handed to the handler, on the guard's listener thread; a request kept
  // from before is handed over at once, on the calling thread. An empty handler keeps requests
  // again until the next handler.
  void SetRaiseHandler(std::function<void()> handler);
  // Close requests go to this handler (listener thread); without one they are acknowledged
  // and ignored.
  void SetCloseHandler(std::function<void()> handler);

  // Gives the name up; the next process may take it.
  void Release();

  // Sends `request` to the holder of `name` without trying to take it. True when a process of
  // this user holds the name (whether or not it answered).
  static bool Ask(const std::string& name, InstanceRequest request);

 private:
  void Listen();
  void Serve(int client);

  const std::string name_;
  mutable std::mutex mutex_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd that ends the listener
  std::thread listener_;
  std::function<void()> raise_handler_;
  std::function<void()> close_handler_;
  int pending_raises_ = 0;
};

}  // namespace quor::plat
