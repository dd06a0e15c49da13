// The scan options, kept per user in HKCU "Software\Quor Software\Twain" as decimal strings
// (Booleans "1"/"0", read as true when not 0; a missing or non-numeric value keeps the current
// one), and in a 15-byte stream form:
//
//   word 1 (marker), int32 Version, byte ShowDialog, byte QuestIterate, byte RemoveEmptyPages,
//   byte PanAndScan, int32 Rand, byte DetectSeperateSheet        (little-endian)
//
// Only Version is read by this system (which scan commands newer clients get); the others are
// kept for the client. A setter saves all options, and only when the value changed. Registry
// errors go to the error handler (the window library shows the "Twain-Fehler" dialog) and do
// not propagate.
#pragma once

#include "foundation/stream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quor {

enum class Tzk_TwainVersion : std::int32_t { TwainVersionOld = 0, TwainVersionNew = 1 };

class Tzk_TwainSetUp {
 public:
  virtual ~Tzk_TwainSetUp() = default;
  virtual bool GetQuestIterate() const = 0;
  virtual bool GetShowDialog() const = 0;
  virtual Tzk_TwainVersion GetVersion() const = 0;
  virtual void SetQuestIterate(bool aValue) = 0;
  virtual void SetShowDialog(bool aValue) = 0;
  virtual void SetVersion(Tzk_TwainVersion aValue) = 0;
  virtual bool GetRemoveEmptyPages() const = 0;
  virtual void SetRemoveEmptyPages(bool aValue) = 0;
  virtual bool GetDetectSeperateSheet() const = 0;
  virtual void SetDetectSeperateSheet(bool aValue) = 0;
  virtual bool GetPanAndScan() const = 0;
  virtual void SetPanAndScan(bool aValue) = 0;
  virtual std::int32_t GetRand() const = 0;
  virtual void SetRand(std::int32_t aValue) = 0;
  virtual bool GetModified() const = 0;
  virtual void SetModified(bool aValue) = 0;
  virtual void SaveToStream(TStream& AStream) = 0;
  virtual void LoadFromStream(TStream& AStream) = 0;
};

class Tzk_TwainSetUpWork : public Tzk_TwainSetUp {
 public:
  // Defaults, then the registry.
  Tzk_TwainSetUpWork();

  // The process's options, made on first use.
  static Tzk_TwainSetUpWork& Instance();
  // Shows a registry error text; null restores the default (standard error).
  using TErrorHandler = std::function<void(const std::string& aText)>;
  static void SetErrorHandler(TErrorHandler aHandler);

  bool GetQuestIterate() const override { return fQuestIterate; }
  bool GetShowDialog() const override { return fShowDialog; }
  Tzk_TwainVersion GetVersion() const override { return fVersion; }
  void SetQuestIterate(bool aValue) override { Change(fQuestIterate, aValue); }
  void SetShowDialog(bool aValue) override { Change(fShowDialog, aValue); }
  void SetVersion(Tzk_TwainVersion aValue) override { Change(fVersion, aValue); }
  bool GetRemoveEmptyPages() const override { return fRemoveEmptyPages; }
  void SetRemoveEmptyPages(bool aValue) override { Change(fRemoveEmptyPages, aValue); }
  bool GetDetectSeperateSheet() const override { return fDetectSeperateSheet; }
  void SetDetectSeperateSheet(bool aValue) override { Change(fDetectSeperateSheet, aValue); }
  bool GetPanAndScan() const override { return fPanAndScan; }
  void SetPanAndScan(bool aValue) override { Change(fPanAndScan, aValue); }
  std::int32_t GetRand() const override { return fRand; }
  void SetRand(std::int32_t aValue) override { Change(fRand, aValue); }
  bool GetModified() const override { return fModified; }
  void SetModified(bool aValue) override { fModified = aValue; }
  void SaveToStream(TStream& AStream) override;
  void LoadFromStream(TStream& AStream) override;

  virtual void LoadFromRegistry();
  virtual void SaveToRegistry();

 private:
  template <typename T>
  void Change(T& aField, T aValue) {
    if (aField == aValue) return;
    aField = aValue;
    SaveToRegistry();
  }
  static void ReportError(const std::string& aOperation, const std::string& aMessage);

  bool fModified = true;
  Tzk_TwainVersion fVersion = Tzk_TwainVersion::TwainVersionNew;
  bool fShowDialog = true;
  bool fQuestIterate = true;
  bool fRemoveEmptyPages = false;
  bool fPanAndScan = false;
  std::int32_t fRand = 20;
  bool fDetectSeperateSheet = true;
};

}  // namespace quor
