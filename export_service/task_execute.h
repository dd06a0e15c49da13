// Actions: a program that the export run starts at a fixed stage and waits for.
//
// On Linux an action starts its program directly: `Arguments` is split into an argument
// vector by quote-aware rules (no shell, nothing expanded), `Directory` is the working folder
// and the verb is kept for the settings but has no meaning. An action without a program does
// nothing and succeeds. The started program's exit code is not examined.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quor {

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
};

// Makes a new action of kind T, handed out as ITaskItem.
template <typename T>
struct TTaskItemFactory {
  static ITaskItemPtr CreateTaskItem() { return std::make_shared<T>(); }
};

}  // namespace quor
