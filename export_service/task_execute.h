// Actions: a program that the export run starts at a fixed stage and waits for.
//
// On Linux an action starts its program directly: `Arguments` is split into an argument
// vector by quote-aware rules (no shell, nothing expanded), `Directory` is the working folder
// and the verb is kept for the settings but has no meaning. An action without a program does
// nothing and succeeds. The started program's exit code is not examined.
//
// Each action runs in a process group of its own. An action started with a TActionStop is
// bounded once that stop is requested: it may run on for the stop's grace (30 seconds), then
// its group (the program and whatever it started and left in the group) gets SIGTERM and, what
// still runs 5 seconds later, SIGKILL; an action not yet started when the grace has passed is
// not started.
// Either is a failure of the action naming the stop's reason. Without a stop the wait has no
// limit.
//
// An action whose program ends while programs it started in the background run on has ended;
// its group is kept by the stop, its program left unreaped (a zombie) while the group runs so
// that the group's id names no other group meanwhile; a group found empty at the end of a later
// action is let go. At the request the kept groups get
// SIGTERM, and EndKeptGroups ends them: SIGKILL to what still runs 5 seconds after the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace quor {

// A stop request for the actions of one worker. Safe from any thread; the first request's time
// and reason stay.
class TActionStop {
 public:
  explicit TActionStop(std::chrono::milliseconds aGrace = std::chrono::seconds(30),
                       std::chrono::milliseconds aKillGrace = std::chrono::seconds(5));
  ~TActionStop();
  TActionStop(const TActionStop&) = delete;
  TActionStop& operator=(const TActionStop&) = delete;

  // aReason completes "Action ended because ..." (e.g. "the service stops").
  void Request(const std::string& aReason);
  bool Requested() const;

  std::chrono::milliseconds Grace() const { return FGrace; }
  std::chrono::milliseconds KillGrace() const { return FKillGrace; }
  // When a running action is ended; none before the request.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  std::string Reason() const;
  // Polls readable once the stop is requested.
  int Fd() const { return FEventFd; }

  // Takes the group of an action whose program has ended (unreaped) while others of its group
  // run on; after the request it gets SIGTERM at once. Groups found empty meanwhile are let go.
  void KeepGroup(plat::ChildProcess aLeader);
  // Lets go the kept groups found empty, reaping their programs: at each action's end, so that a
  // worker's ended scripts do not wait for its end.
  void LetGoEmptyGroups();
  // Requests the stop when nobody did (with aReason), waits until every kept group is empty or
  // the kill grace after the request has passed, then SIGKILLs what is left; none is kept after.
  void EndKeptGroups(const std::string& aReason);

 private:
  // With FLock held.
  void ReleaseEmptyGroups();
  void SignalKeptGroups(int aSignal) noexcept;

  const std::chrono::milliseconds FGrace;
  const std::chrono::milliseconds FKillGrace;
  mutable std::mutex FLock;
  std::optional<std::chrono::steady_clock::time_point> FRequestedAt;
  std::string FReason;
  int FEventFd = -1;
  std::vector<plat::ChildProcess> FKeptGroups;
};

class ITaskItem {
 public:
  virtual ~ITaskItem() = default;

  virtual std::string GetFileName() const = 0;
  virtual void SetFileName(const std::string& value) = 0;
  virtual std::string GetArguments() const = 0;
  virtual void SetArguments(const std::string& value) = 0;
  virtual std::string GetDirectory() const = 0;
  virtual void SetDirectory(const std::string& value) = 0;
  virtual std::string GetVerb() const = 0;
  virtual void SetVerb(const std::string& value) = 0;
  virtual std::int32_t GetEventID() const = 0;
  virtual void SetEventID(std::int32_t value) = 0;
  virtual std::int32_t GetEventCategory() const = 0;
  virtual void SetEventCategory(std::int32_t value) = 0;

  // Copies file name, arguments, directory and verb through the setters; event id and
  // category stay as they are.
  virtual void Assign(const ITaskItem& source) = 0;

  // Load bracket: while open, setters store values without calling Changed. Nests; the
  // depth never falls below 0.
  virtual void BeginUpdate() = 0;
  virtual void EndUpdate() = 0;

  // Starts the program and waits for it to end. True when there is no program or it was
  // started; when it cannot be started, raises EOSError with the system's text
  // (aRaiseOnError) or returns false.
  virtual bool Execute(bool aRaiseOnError) = 0;
  // The same, bounded by aStop: an action ended or not started because of the stop raises
  // EQuorDorvaneException naming the stop's reason (aRaiseOnError) or returns false.
  virtual bool Execute(bool aRaiseOnError, TActionStop& aStop) = 0;
};

using ITaskItemPtr = std::shared_ptr<ITaskItem>;

// An action with no change flags of its own: the settings store rewrites every action on
// each save. Kinds of action derive from it and set their default event id in their
// constructor.
class TTaskItem : public ITaskItem {
 public:
  TTaskItem() = default;
  TTaskItem(const TTaskItem&) = delete;
  TTaskItem& operator=(const TTaskItem&) = delete;

  std::string GetFileName() const override { return FFileName; }
  void SetFileName(const std::string& value) override;
  std::string GetArguments() const override { return FArguments; }
  void SetArguments(const std::string& value) override;
  std::string GetDirectory() const override { return FDirectory; }
  void SetDirectory(const std::string& value) override;
  std::string GetVerb() const override { return FVerb; }
  void SetVerb(const std::string& value) override;
  std::int32_t GetEventID() const override { return FEventID; }
  void SetEventID(std::int32_t value) override;
  std::int32_t GetEventCategory() const override { return FEventCategory; }
  void SetEventCategory(std::int32_t value) override;

  void Assign(const ITaskItem& source) override;
  void BeginUpdate() override;
  void EndUpdate() override;
  bool Execute(bool aRaiseOnError) override;
  bool Execute(bool aRaiseOnError, TActionStop& aStop) override;

 protected:
  // Called after a setter stored a different value while no load bracket is open.
  virtual void Changed() {}

  std::string FFileName;
  std::string FArguments;
  std::string FDirectory;
  std::string FVerb = "open";
  std::int32_t FEventID = 0;
  std::int32_t FEventCategory = 0;
  std::int32_t FLoadingCnt = 0;

 private:
  template <typename V>
  void StoreValue(V& field, const V& value);
  bool Run(bool aRaiseOnError, TActionStop* aStop);
};

// Makes a new action of kind T, handed out as ITaskItem.
template <typename T>
struct TTaskItemFactory {
  static ITaskItemPtr CreateTaskItem() { return std::make_shared<T>(); }
};

}  // namespace quor
