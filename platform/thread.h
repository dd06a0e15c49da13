// Threads with the platform thread's semantics, the main-thread queue, events and clocks.
//
// TThread: created suspended (no OS thread until Start), Terminate sets Terminated and wakes
// every wait the thread makes through its own Sleep/WaitFor helpers, so long waits end at once.
// Execute's exceptions are caught at the thread's edge, kept as FatalException and reported
// (ReportThreadException); nothing ends the process silently.
//
// Main-thread queue: Synchronize blocks the calling thread until the main thread has run the
// function (called on the main thread, it runs at once); Queue returns at once. The main thread
// pumps with CheckSynchronize (the service loop) or through the wake hook (an event loop).
// TThread::WaitFor called on the main thread keeps pumping, so a thread that synchronises while
// the main thread waits for it does not deadlock.
//
// Lifetime: a thread object must outlive its OS thread. Use ThreadPtr / MakeThread (the deleter
// terminates and waits before deleting), FreeOnTerminate (the thread deletes itself after
// Execute; allocate with new, never touch it after Start), or call Terminate/WaitFor before the
// object goes. The base destructor also terminates and waits, but by then a derived class's
// members are gone: derived classes that are destroyed while running must stop in their own
// destructor (StopIfRunning).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quor::plat {

inline constexpr std::uint32_t INFINITE = 0xFFFFFFFF;

enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

class Clock;
class TEvent;

// For a thread about to wait long: gives the system back the pages of its stack below the
// caller's frames (a stack keeps every page it has ever touched, and a thread that waits for
// days needs little of it; what it uses again later is zero-filled anew). Nothing on the
// process's main thread.
void ReleaseUnusedStack() noexcept;

// Waits until one of `events` is signalled (returns its index; an auto-reset event is consumed)
// or the timeout passes (returns -1). Waits on the given clock (the default clock when null).
int WaitForAny(std::initializer_list<TEvent*> events, std::uint32_t timeoutMs,
               Clock* clock = nullptr);

// ---- Events ----

// An event object: manual reset (stays signalled until ResetEvent) or auto reset (one waiter
// consumes the signal). Several events can be waited on together (WaitForAny).
class TEvent {
 public:
  explicit TEvent(bool manualReset = true, bool initialState = false);
  ~TEvent();
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  bool IsSet() const;
  // Waits on the given clock (the default clock when null).
  TWaitResult WaitFor(std::uint32_t timeoutMs = INFINITE, Clock* clock = nullptr);

 private:
  friend int WaitForAny(std::initializer_list<TEvent*>, std::uint32_t, Clock*);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Clocks ----

// Time and timed waits, injectable so that tests can move time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time.
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // Wall-clock time (UTC).
  virtual std::chrono::system_clock::time_point SystemNow() const = 0;
  // Blocks until `ready()` holds or `deadline` (on this clock) passes; `wakeup` is the condition
  // variable signalled when `ready()` may have changed, with `lock` held by the caller.
  // Returns ready().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wakeup,
                         std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& ready) = 0;
};

// The real clock.
Clock& DefaultClock();

// A clock moved by hand: waits with a timeout end only when Advance reaches their deadline.
class ManualClock : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;
  std::chrono::steady_clock::time_point Now() const override;
  std::chrono::system_clock::time_point SystemNow() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wakeup,
                 std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& ready) override;
  void Advance(std::chrono::milliseconds by);
  void SetSystemNow(std::chrono::system_clock::time_point t);
  // Number of waits currently blocked on this clock (tests wait for a thread to park).
  int Waiters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Main thread ----

// The process's main thread (the thread that ran static initialisation); a program may name
// another thread as main once, before any thread synchronises.
bool IsMainThread();
void SetMainThread(std::thread::id id = std::this_thread::get_id());

// Runs work handed to the main thread; waits up to `timeoutMs` for some to arrive when none is
// pending. Returns true when anything ran. Call it on the main thread only. Exceptions of
// queued work are reported; those of synchronised work go back to the waiting thread.
bool CheckSynchronize(std::uint32_t timeoutMs = 0);

// A descriptor that polls readable while work for the main thread is pending (for loops that
// wait on several descriptors; call CheckSynchronize when it fires).
int MainThreadQueueFd();

// Called (from any thread) each time work is handed to the main thread; an event loop installs
// it to get woken (e.g. a Qt queued call that runs CheckSynchronize). Null removes it.
void SetMainThreadWakeHook(std::function<void()> hook);

// A token alive while the calling thread runs: a TThread's ends once its Execute and
// DoTerminate are done (before a FreeOnTerminate object deletes itself), any other thread's when
// it exits. Work run on the main thread on a worker's behalf holds it weakly and is dropped
// once it has expired, so it never reaches a worker that is gone.
std::weak_ptr<const void> CurrentThreadToken();

// Runs `fn` on the main thread and waits for it; its exception is rethrown here.
void Synchronize(const std::function<void()>& fn);
// Hands `fn` to the main thread and returns at once.
void Queue(std::function<void()> fn);

// ---- Reporting ----

// Reports an exception caught at a thread's edge (`where`: thread name or context). Default:
// standard error. Programs install a reporter that also writes the event log.
using ThreadExceptionReporter = std::function<void(const std::string& where, std::exception_ptr)>;
void SetThreadExceptionReporter(ThreadExceptionReporter reporter);
void ReportThreadException(const std::string& where, std::exception_ptr e) noexcept;

// "<class name>: <message>" of an exception_ptr (class names as designed for quor::Exception).
std::string DescribeException(std::exception_ptr e);

// ---- Threads ----

class TThread {
 public:
  // Suspended until Start, like every thread of the programs.
  TThread();
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Creates the OS thread and runs Execute. A second call does nothing. When the system cannot
  // create the thread, throws std::system_error and the object stays unstarted.
  void Start();
  // Sets Terminated, calls TerminatedSet and wakes the thread's waits. Safe from any thread.
  void Terminate();
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  // Waits until the thread has finished (at once when it never started); returns ReturnValue.
  // On the main thread it keeps pumping the main-thread queue while it waits.
  int WaitFor();
  // Terminate, then WaitFor (not from the thread itself).
  void StopAndWait();
  // StopAndWait when the thread runs and this is another thread: what the destructor of a
  // derived class does while its members still exist.
  void StopIfRunning();

  bool Started() const { return started_.load(std::memory_order_acquire); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }

  // Delete the object when the thread ends (set before Start or from Execute). Nobody may wait
  // for or touch such a thread once it runs.
  void SetFreeOnTerminate(bool value) { freeOnTerminate_.store(value); }
  bool FreeOnTerminate() const { return freeOnTerminate_.load(); }
  // Runs on the main thread (synchronised) after Execute.
  std::function<void(TThread&)> OnTerminate;

  // Name given to the OS (cut to 15 bytes, never inside a UTF-8 sequence) and used in reports.
  void SetThreadName(const std::string& name);
  std::string ThreadName() const;

  // The exception that ended Execute, if any.
  std::exception_ptr FatalException() const { return fatalException_; }
  int ReturnValue() const { return returnValue_; }
  std::thread::id ThreadID() const;
  // True on this object's OS thread while it runs (an ended thread's id may be reused).
  bool IsCurrentThread() const;

  // Clock for this thread's Sleep and waits (tests inject a ManualClock). Set before Start.
  void SetClock(Clock* clock) { clock_ = clock; }
  Clock& GetClock() const { return clock_ ? *clock_ : DefaultClock(); }

  // Hands work to the main thread (see the free functions).
  static void Synchronize(const std::function<void()>& fn) { plat::Synchronize(fn); }
  static void Queue(std::function<void()> fn) { plat::Queue(std::move(fn)); }

  // Marks the object to be deleted by its own thread when Execute ends (used by deleters that
  // run on the thread itself). Returns false when the thread has already finished or never ran.
  bool DeleteWhenFinished();

 protected:
  virtual void Execute() = 0;
  // After Execute: runs OnTerminate on the main thread.
  virtual void DoTerminate();
  // Called by Terminate after the flag is set.
  virtual void TerminatedSet() {}
  // Reports an exception that ended Execute or DoTerminate (default: ReportThreadException).
  // Service threads write it to the event log.
  virtual void HandleThreadException(std::exception_ptr e) noexcept;

  // Sleeps `ms`; returns false at once when the thread is (or becomes) terminated.
  bool Sleep(std::uint32_t ms);
  // Waits for `event` or termination: wrSignaled for the event, wrAbandoned for termination,
  // wrTimeout.
  TWaitResult WaitForEvent(TEvent& event, std::uint32_t timeoutMs);
  void SetReturnValue(int value) { returnValue_ = value; }
  // The event set by Terminate (for WaitForAny with others).
  TEvent& TerminateEvent() { return terminateEvent_; }

 private:
  struct StartHandshake {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
  };
  static void Run(TThread* self, StartHandshake* handshake);

  std::atomic<bool> terminated_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> deleteSelf_{false};
  std::atomic<bool> freeOnTerminate_{false};
  int returnValue_ = 0;
  std::exception_ptr fatalException_;
  std::thread::id threadId_;
  Clock* clock_ = nullptr;
  TEvent terminateEvent_{true, false};
  mutable std::mutex mutex_;  // guards name_, threadId_ and the end of the run
  std::condition_variable finishedCv_;
  std::string name_;
};

// Deleter for owned threads: terminate, wait, delete. Run on the thread itself it hands the
// deletion to the thread's end instead of waiting for itself.
struct ThreadDeleter {
  void operator()(TThread* t) const noexcept;
};
template <typename T>
using ThreadPtr = std::unique_ptr<T, ThreadDeleter>;

template <typename T, typename... Args>
ThreadPtr<T> MakeThread(Args&&... args) {
  return ThreadPtr<T>(new T(std::forward<Args>(args)...));
}

// Shared (reference-counted) threads: the last reference terminates, waits and deletes.
template <typename T, typename... Args>
std::shared_ptr<T> MakeSharedThread(Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), ThreadDeleter{});
}

// Cuts a thread name to the 15 bytes Linux allows without splitting a UTF-8 sequence.
std::string CutThreadName(const std::string& name);

// Test seam: called by Start before the OS thread is created; what it throws, Start throws, as
// when the system refuses a thread (std::system_error). Null removes it.
void SetThreadStartHookForTesting(std::function<void(TThread&)> hook);

}  // namespace quor::plat
