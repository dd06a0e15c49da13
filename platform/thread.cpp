/*
 * Implements events that can be waited on in groups, a real and a hand-driven clock for those
 * waits, a work queue for the main thread, and thread objects built on them. Waits block under one
 * shared event lock and leave the timing to a Clock. Queued work wakes the main thread through an
 * eventfd and runs when that thread calls CheckSynchronize, which TThread::WaitFor also does while
 * it waits there. Threads are detached, so their end is learned from a flag and a condition
 * variable instead of a join.
 */
#include "platform/thread.h"

#include "platform/exception.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <stdexcept>

namespace quor::plat {

// ---------------------------------------------------------------------------------------------
// Events. One process-wide lock for every event keeps waits on several events simple; events
// change rarely, so it is never contended for long.

namespace {
// Process-lifetime objects are never destroyed: detached threads may still use them while
// static destructors run at exit.
std::mutex& EventLock() {
  static auto* m = new std::mutex;
  return *m;
}
}  // namespace

struct TEvent::Impl {
  bool manual;
  bool signaled;
  std::vector<std::condition_variable*> waiters;  // guarded by EventLock()
};

TEvent::TEvent(bool manualReset, bool initialState)
    : impl_(std::make_unique<Impl>(Impl{manualReset, initialState, {}})) {}

TEvent::~TEvent() = default;

// The state stays set until a wait takes it or ResetEvent clears it, so a signal without waiters
// isn't lost. Every waiter is notified, but each looks at the state again under the lock, and an
// auto-reset event lets only the first one through.
void TEvent::SetEvent() {
  std::lock_guard<std::mutex> lock(EventLock());
  impl_->signaled = true;
  for (auto* cv : impl_->waiters) cv->notify_all();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(EventLock());
  impl_->signaled = false;
}

bool TEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(EventLock());
  return impl_->signaled;
}

TWaitResult TEvent::WaitFor(std::uint32_t timeoutMs, Clock* clock) {
  return WaitForAny({this}, timeoutMs, clock) == 0 ? TWaitResult::wrSignaled
                                                  : TWaitResult::wrTimeout;
}

// Hands the pages between the stack's low end and the current frame back to the system; they stay
// mapped and read as zero when next touched. With 4096-byte pages, a low end of 0x10000 and a
// frame at 0x1F123, keep is 0x1F000 - 0x2000 = 0x1D000, and 0xD000 bytes are released. If the
// bounds can't be found, nothing happens.
void ReleaseUnusedStack() noexcept {
  // Before the stack's bounds: for the main thread they are read from /proc/self/maps.
  if (IsMainThread()) return;
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  const bool known = ::pthread_attr_getstack(&attr, &low, &size) == 0;
  ::pthread_attr_destroy(&attr);
  if (!known) return;
  // Two pages below this frame stay for the calls the wait makes (and a signal handler's).
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const auto bottom = (reinterpret_cast<std::uintptr_t>(low) + page - 1) & ~(page - 1);
  const std::uintptr_t keep = (here & ~(page - 1)) - 2 * page;
  if (keep > bottom && here < reinterpret_cast<std::uintptr_t>(low) + size)
    ::madvise(reinterpret_cast<void*>(bottom), keep - bottom, MADV_DONTNEED);
}

// Returns the index of the first signaled event in list order, or -1 on timeout, and consumes only
// that one: with two auto-reset events set, the result is 0 and the second stays set. A timeout of
// 0 just looks at the states.
int WaitForAny(std::initializer_list<TEvent*> events, std::uint32_t timeoutMs, Clock* clock) {
  Clock& c = clock ? *clock : DefaultClock();
  std::unique_lock<std::mutex> lock(EventLock());
  auto signaledIndex = [&]() -> int {
    int i = 0;
    for (TEvent* e : events) {
      if (e->impl_->signaled) return i;
      ++i;
    }
    return -1;
  };
  int index = signaledIndex();
  if (index < 0 && timeoutMs != 0) {
    std::condition_variable cv;
    // The condition variable lives on this stack, so its address must leave the waiter lists
    // before the function returns. The lock is held at that point, and SetEvent can't meet a stale
    // pointer.
    for (TEvent* e : events) e->impl_->waiters.push_back(&cv);
    auto deadline = timeoutMs == INFINITE ? std::chrono::steady_clock::time_point::max()
                                          : c.Now() + std::chrono::milliseconds(timeoutMs);
    c.WaitUntil(lock, cv, deadline, [&] { return signaledIndex() >= 0; });
    for (TEvent* e : events) std::erase(e->impl_->waiters, &cv);
    index = signaledIndex();
  }
  if (index >= 0) {
    TEvent* e = *(events.begin() + index);
    if (!e->impl_->manual) e->impl_->signaled = false;
  }
  return index;
}

// ---------------------------------------------------------------------------------------------
// Clocks

namespace {
class RealClock : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point SystemNow() const override {
    return std::chrono::system_clock::now();
  }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wakeup,
                 std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& ready) override {
    // The maximum stands for no limit and goes to the plain wait, since converting so large a
    // value to another clock could overflow.
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      wakeup.wait(lock, ready);
      return true;
    }
    return wakeup.wait_until(lock, deadline, ready);
  }
};
}  // namespace

Clock& DefaultClock() {
  static auto* clock = new RealClock;
  return *clock;
}

struct ManualClock::Impl {
  mutable std::mutex m;
  std::chrono::steady_clock::time_point now{std::chrono::hours(24)};
  std::chrono::system_clock::time_point systemNow{std::chrono::system_clock::now()};
  std::atomic<int> waiters{0};
};

ManualClock::ManualClock() : impl_(std::make_unique<Impl>()) {}
ManualClock::~ManualClock() = default;

std::chrono::steady_clock::time_point ManualClock::Now() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->now;
}

std::chrono::system_clock::time_point ManualClock::SystemNow() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->systemNow;
}

// The waiter count lets a test see that a thread has got here before it calls Advance. A
// notification still ends the short wait at once; only the passing of manual time depends on the
// poll.
bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wakeup,
                            std::chrono::steady_clock::time_point deadline,
                            const std::function<bool()>& ready) {
  // Time moves only in Advance; a short real poll notices it without a back channel into the
  // waiter's lock (tests only).
  ++impl_->waiters;
  while (!ready() && Now() < deadline) wakeup.wait_for(lock, std::chrono::milliseconds(2));
  --impl_->waiters;
  return ready();
}

void ManualClock::Advance(std::chrono::milliseconds by) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->now += by;
  impl_->systemNow += by;
}

void ManualClock::SetSystemNow(std::chrono::system_clock::time_point t) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->systemNow = t;
}

int ManualClock::Waiters() const { return impl_->waiters.load(); }

// ---------------------------------------------------------------------------------------------
// Main-thread queue

namespace {

std::thread::id& MainThreadId() {
  // Static initialisation runs on the main thread.
  static std::thread::id id = std::this_thread::get_id();
  return id;
}
// Forces the id to be taken during start-up. Otherwise the first caller would decide it, and that
// could be a worker thread.
const bool kMainThreadCaptured = (MainThreadId(), true);

struct SyncItem {
  std::function<void()> fn;
  bool synchronous = false;
  bool done = false;
  std::exception_ptr error;
};

struct MainQueue {
  std::mutex m;
  std::condition_variable doneCv;
  std::deque<std::shared_ptr<SyncItem>> items;
  std::function<void()> wakeHook;
  int fd = -1;

  MainQueue() {
    fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::runtime_error("eventfd for the main-thread queue failed");
  }
};

MainQueue& Q() {
  static MainQueue* q = new MainQueue();  // lives to the very end: threads may still queue
  return *q;
}

// Makes the eventfd readable, then calls the hook on the calling thread. The hook is copied under
// the lock and called outside it, so it may use the queue itself without a deadlock. A full
// counter makes the write fail, but then the descriptor is readable anyway.
void WakeMainThread() {
  std::uint64_t one = 1;
  ssize_t r = ::write(Q().fd, &one, sizeof one);
  (void)r;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(Q().m);
    hook = Q().wakeHook;
  }
  if (hook) hook();
}

void Push(std::shared_ptr<SyncItem> item) {
  {
    std::lock_guard<std::mutex> l(Q().m);
    Q().items.push_back(std::move(item));
  }
  WakeMainThread();
}

thread_local std::shared_ptr<const void> tThreadToken;

}  // namespace

bool IsMainThread() { return std::this_thread::get_id() == MainThreadId(); }

std::weak_ptr<const void> CurrentThreadToken() {
  if (!tThreadToken) tThreadToken = std::make_shared<const char>('\0');
  return tThreadToken;
}

void SetMainThread(std::thread::id id) { MainThreadId() = id; }

int MainThreadQueueFd() { return Q().fd; }

void SetMainThreadWakeHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(Q().m);
  Q().wakeHook = std::move(hook);
}

// Runs the work queued so far and tells whether there was any; off the main thread it returns
// false at once. Work that a callback queues waits for the next call, because the batch was taken
// before, so a callback that queues itself again can't keep this loop going for ever.
bool CheckSynchronize(std::uint32_t timeoutMs) {
  if (!IsMainThread()) return false;
  MainQueue& q = Q();
  bool pending;
  {
    std::lock_guard<std::mutex> l(q.m);
    pending = !q.items.empty();
  }
  if (!pending && timeoutMs != 0) {
    pollfd p{q.fd, POLLIN, 0};
    // A negative timeout means no limit to poll, so values too large for an int are capped:
    // 3,000,000,000 becomes 2,147,483,647.
    int t = timeoutMs == INFINITE ? -1 : static_cast<int>(std::min<std::uint32_t>(timeoutMs, 0x7FFFFFFF));
    while (::poll(&p, 1, t) < 0 && errno == EINTR) {
    }
  }
  // Drain the wake counter before taking the batch: work queued after the take wakes again.
  std::uint64_t counter;
  // The descriptor doesn't block, so reading an empty counter just fails. A wake may also arrive
  // after its item went out with an earlier batch; the next call then returns early with false, so
  // callers waiting for something have to loop.
  ssize_t r = ::read(q.fd, &counter, sizeof counter);
  (void)r;
  std::deque<std::shared_ptr<SyncItem>> batch;
  {
    std::lock_guard<std::mutex> l(q.m);
    batch.swap(q.items);
  }
  for (auto& item : batch) {
    try {
      item->fn();
    } catch (...) {
      if (item->synchronous)
        item->error = std::current_exception();
      else
        ReportThreadException("main-thread queue", std::current_exception());
    }
    // The flag changes under the mutex, so a waiter can't miss the notification between its test
    // and its sleep. Waiting threads share one condition variable, hence notify_all; each looks at
    // its own item.
    if (item->synchronous) {
      std::lock_guard<std::mutex> l(q.m);
      item->done = true;
      q.doneCv.notify_all();
    }
  }
  return !batch.empty();
}

void Synchronize(const std::function<void()>& fn) {
  // Queued from the main thread itself, the call would wait for work that only this thread can
  // run.
  if (IsMainThread()) {
    fn();
    return;
  }
  auto item = std::make_shared<SyncItem>();
  item->fn = fn;
  item->synchronous = true;
  Push(item);
  std::unique_lock<std::mutex> l(Q().m);
  Q().doneCv.wait(l, [&] { return item->done; });
  // Taken out of the item, so that the error ends in this thread and not in the main thread
  // dropping its batch: the error's own count lives in the uninstrumented C++ runtime, where a
  // thread sanitizer cannot see the hand-over.
  const std::exception_ptr error = std::move(item->error);
  l.unlock();
  if (error) std::rethrow_exception(error);
}

void Queue(std::function<void()> fn) {
  auto item = std::make_shared<SyncItem>();
  item->fn = std::move(fn);
  Push(std::move(item));
}

// ---------------------------------------------------------------------------------------------
// Reporting

namespace {
std::mutex& ReporterLock() {
  static auto* m = new std::mutex;
  return *m;
}
ThreadExceptionReporter& Reporter() {
  static auto* r = new ThreadExceptionReporter;
  return *r;
}
}  // namespace

std::string DescribeException(std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const quor::Exception& x) {
    return std::string(x.ClassName()) + ": " + x.what();
  } catch (const std::exception& x) {
    return std::string("Exception: ") + x.what();
  } catch (...) {
    return "Exception: unknown exception";
  }
}

void SetThreadExceptionReporter(ThreadExceptionReporter reporter) {
  std::lock_guard<std::mutex> l(ReporterLock());
  Reporter() = std::move(reporter);
}

// The reporter is copied under the lock and called without it, so it may install another one. If
// none is set or it throws, a line such as "thread worker: Exception: disk full" goes to standard
// error. The last catch is needed because an exception leaving a noexcept function would end the
// program.
void ReportThreadException(const std::string& where, std::exception_ptr e) noexcept {
  try {
    ThreadExceptionReporter r;
    {
      std::lock_guard<std::mutex> l(ReporterLock());
      r = Reporter();
    }
    if (r) {
      r(where, e);
      return;
    }
  } catch (...) {
    // The reporter itself failed: fall through to standard error.
  }
  try {
    std::string text = "thread " + where + ": " + DescribeException(e) + "\n";
    std::fputs(text.c_str(), stderr);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------------------
// Threads

std::string CutThreadName(const std::string& name) {
  // Linux takes thread names of at most 15 bytes plus the terminator. With 14 letters and a
  // two-byte character, byte 15 is a continuation byte, so the cut moves back to 14 and drops the
  // whole character.
  if (name.size() <= 15) return name;
  std::size_t n = 15;
  // Step back over continuation bytes so no UTF-8 sequence is split.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

namespace {
std::mutex& StartHookLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::function<void(TThread&)>& StartHook() {
  static auto* hook = new std::function<void(TThread&)>;
  return *hook;
}
}  // namespace

void SetThreadStartHookForTesting(std::function<void(TThread&)> hook) {
  std::lock_guard<std::mutex> l(StartHookLock());
  StartHook() = std::move(hook);
}

TThread::TThread() = default;

TThread::~TThread() { StopIfRunning(); }

void TThread::Start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  // The new thread records its id before Start returns, and Start touches nothing of the object
  // once the thread runs: a thread that frees itself may be gone already.
  StartHandshake handshake;
  try {
    std::function<void(TThread&)> hook;
    {
      std::lock_guard<std::mutex> l(StartHookLock());
      hook = StartHook();
    }
    // The hook runs on the starting thread before the new one exists; if it throws, Start fails
    // just as it does when the system refuses a thread.
    if (hook) hook(*this);
    std::thread(&TThread::Run, this, &handshake).detach();
  } catch (...) {
    // No thread (the system's limits): the object stays unstarted, so freeing it waits for nothing.
    started_.store(false, std::memory_order_release);
    throw;
  }
  std::unique_lock<std::mutex> l(handshake.m);
  handshake.cv.wait(l, [&] { return handshake.ready; });
}

void TThread::Terminate() {
  terminated_.store(true, std::memory_order_release);
  terminateEvent_.SetEvent();
  try {
    TerminatedSet();
  } catch (...) {
    ReportThreadException(ThreadName(), std::current_exception());
  }
}

int TThread::WaitFor() {
  if (!Started()) return returnValue_;
  if (IsCurrentThread()) throw std::logic_error("a thread cannot wait for itself");
  if (IsMainThread()) {
    // Keep the main-thread queue going: the thread may be waiting in Synchronize.
    while (!Finished()) CheckSynchronize(50);
  }
  // Taking the mutex even after Finished has turned true makes sure that Run has left the block
  // where it sets the flag, so the caller may free the object afterwards.
  std::unique_lock<std::mutex> l(mutex_);
  finishedCv_.wait(l, [&] { return finished_.load(); });
  return returnValue_;
}

std::thread::id TThread::ThreadID() const {
  std::lock_guard<std::mutex> l(mutex_);
  return threadId_;
}

bool TThread::IsCurrentThread() const {
  std::lock_guard<std::mutex> l(mutex_);
  // A finished thread's id may be given to a new thread, so a match counts only while this one
  // runs.
  return !Finished() && std::this_thread::get_id() == threadId_;
}

void TThread::StopAndWait() {
  Terminate();
  WaitFor();
}

void TThread::StopIfRunning() {
  if (Started() && !Finished() && !IsCurrentThread()) StopAndWait();
}

void TThread::SetThreadName(const std::string& name) {
  std::lock_guard<std::mutex> l(mutex_);
  name_ = name;
  // Only the thread itself passes the name to the system here. A name given before Start is
  // applied by Run; one given later from another thread changes just name_.
  if (std::this_thread::get_id() == threadId_)
    pthread_setname_np(pthread_self(), CutThreadName(name).c_str());
}

std::string TThread::ThreadName() const {
  std::lock_guard<std::mutex> l(mutex_);
  return name_;
}

// Run reads deleteSelf_ and sets finished_ under this same mutex, so true is a firm promise that
// Run will delete the object, and false leaves the deletion to the caller.
bool TThread::DeleteWhenFinished() {
  std::lock_guard<std::mutex> l(mutex_);
  if (!Started() || Finished()) return false;
  deleteSelf_ = true;
  return true;
}

void TThread::HandleThreadException(std::exception_ptr e) noexcept {
  std::string name;
  try {
    name = ThreadName();
  } catch (...) {
  }
  ReportThreadException(name.empty() ? "thread" : name, e);
}

void TThread::DoTerminate() {
  // The ending thread waits here until the main thread has run OnTerminate, so the main thread
  // must keep its queue going; WaitFor does that when called there.
  if (OnTerminate) Synchronize([this] { OnTerminate(*this); });
}

bool TThread::Sleep(std::uint32_t ms) {
  if (Terminated()) return false;
  return WaitForAny({&terminateEvent_}, ms, &GetClock()) < 0;
}

TWaitResult TThread::WaitForEvent(TEvent& event, std::uint32_t timeoutMs) {
  // Checked first, so that after termination the event keeps its signal. If both become set during
  // the wait, the event wins because it has index 0.
  if (Terminated()) return TWaitResult::wrAbandoned;
  int i = WaitForAny({&event, &terminateEvent_}, timeoutMs, &GetClock());
  if (i == 0) return TWaitResult::wrSignaled;
  if (i == 1) return TWaitResult::wrAbandoned;
  return TWaitResult::wrTimeout;
}

void TThread::Run(TThread* self, StartHandshake* handshake) {
  std::string name;
  {
    std::lock_guard<std::mutex> l(self->mutex_);
    self->threadId_ = std::this_thread::get_id();
    name = self->name_;
  }
  {
    std::lock_guard<std::mutex> l(handshake->m);
    handshake->ready = true;
    handshake->cv.notify_all();  // under the lock: Start's handshake lives on its stack
  }
  if (!name.empty()) pthread_setname_np(pthread_self(), CutThreadName(name).c_str());
  try {
    self->Execute();
  } catch (...) {
    self->fatalException_ = std::current_exception();
    self->HandleThreadException(self->fatalException_);
  }
  // A separate try, so that DoTerminate runs even after Execute has failed, and an error here
  // doesn't replace the stored fatalException_.
  try {
    self->DoTerminate();
  } catch (...) {
    self->HandleThreadException(std::current_exception());
  }
  tThreadToken.reset();
  bool deleteSelf;
  {
    // The choice is copied out under the lock, because the owner may free the object as soon as
    // the lock is released, and its members can't be read after that.
    std::lock_guard<std::mutex> l(self->mutex_);
    deleteSelf = self->freeOnTerminate_ || self->deleteSelf_;
    self->finished_.store(true, std::memory_order_release);
    self->finishedCv_.notify_all();
  }
  // A main thread pumping in WaitFor notices the end at once. `self` may be gone from here on
  // unless this thread deletes it.
  WakeMainThread();
  if (deleteSelf) delete self;
}

// Waiting comes before delete so that Execute has returned before the first destructor starts. On
// the thread itself that wait is impossible, and DeleteWhenFinished leaves the deletion to Run.
void ThreadDeleter::operator()(TThread* t) const noexcept {
  if (!t) return;
  if (t->IsCurrentThread()) {
    if (t->DeleteWhenFinished()) return;
    delete t;
    return;
  }
  try {
    t->StopAndWait();
  } catch (...) {
  }
  delete t;
}

}  // namespace quor::plat
