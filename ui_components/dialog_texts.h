// The Qt-free part of the dialogs service: buttons and types with their captions and modal
// results, default buttons, GUID checks, long-run breaking, exception clean-up, the count-down
// text, and the in-memory history with its text form.
#pragma once

#include "platform/exception.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quor::ui {

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// In table order, which is also the order buttons are shown in.
enum TMsgDlgBtn {
  mbYes, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore, mbAll, mbNoToAll, mbYesToAll, mbHelp,
  mbClose
};
inline constexpr int kMsgDlgBtnCount = mbClose + 1;

inline constexpr int mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5,
                     mrYes = 6, mrNo = 7, mrClose = 8, mrAll = 12, mrNoToAll = 13,
                     mrYesToAll = 14, mrHelp = -1;

class TMsgDlgButtons {
 public:
  TMsgDlgButtons() = default;
  TMsgDlgButtons(std::initializer_list<TMsgDlgBtn> buttons) {
    for (TMsgDlgBtn b : buttons) Include(b);
  }
  void Include(TMsgDlgBtn b) { bits_ |= 1u << b; }
  bool Contains(TMsgDlgBtn b) const { return (bits_ >> b) & 1u; }
  bool Empty() const { return bits_ == 0; }
  int Count() const;
  // The members in table order.
  std::vector<TMsgDlgBtn> InOrder() const;
  friend bool operator==(TMsgDlgButtons, TMsgDlgButtons) = default;

 private:
  std::uint32_t bits_ = 0;
};

const char* ButtonCaption(TMsgDlgBtn b);
int ButtonModalResult(TMsgDlgBtn b);
// The type's window caption; empty for mtCustom (which takes the application's title).
const char* DlgTypeCaption(TMsgDlgType t);

TMsgDlgBtn CalcDefaultButton(TMsgDlgButtons buttons);

// Trimmed, upper-cased and formatted back ("{XXXXXXXX-...}"); empty for an empty text; raises
// plat::EConvertError for a text that is no GUID.
std::string ParseGuid(std::string_view value);
// As ParseGuid, but a text that is no GUID gives an empty result; raises when the parsed GUID
// differs from the trimmed, upper-cased text.
std::string CheckGuid(std::string_view value);

// Texts longer than 4096 UTF-16 units get `breakChar` after every 4098th unit of a run without
// separators, so a task dialog can wrap them.
std::string BreakLongRuns(std::string_view text, char16_t breakChar);

// A text whose second line is "EXCEPT_LEER": the lines after it up to the first line starting
// "AT ", joined with CR and trimmed.
std::string ExceptionLeerCleanUp(const std::string& text);

// Delphi's Trim: characters up to the space off both ends.
std::string TrimText(std::string_view text);

// The dialog text while a time-out of `timeoutMs` counts down (`elapsedMs` since the dialog
// opened), and the position of the falling progress bar (100 .. 0).
std::string CountDownText(const std::string& originText, std::int64_t timeoutMs,
                          std::int64_t elapsedMs, const std::string& buttonCaption);
int CountDownPosition(std::int64_t timeoutMs, std::int64_t elapsedMs);

// ---- History ----

struct THistorieItem {
  int fHistorieType = 2;  // 1 exception, 2 message dialog
  std::string fInstruction;
  std::string fContent;
  TMsgDlgType fDlgType = mtCustom;
  TMsgDlgButtons fButtons;
  TMsgDlgBtn fDefaultButton = mbAbort;
  std::string fGuid;
  int fAnswerTyp = 255;  // 0 classic, 1 user, 2 automatic, 3 time-out, 255 not answered
  int fResult = 0;
  std::chrono::system_clock::time_point fTimeStamp = std::chrono::system_clock::now();

  // An item for an exception: its class name and message, no buttons, not answered.
  static THistorieItem FromException(const std::exception& e);
};

// Told when the history changed; while one is registered the history is not trimmed.
class IHistorieView {
 public:
  virtual ~IHistorieView() = default;
  virtual void HistorieChanged() = 0;
};

// Newest item first. Main thread only (the service queues entries from other threads).
class THistorie {
 public:
  static constexpr std::size_t kMaxIndex = 1000;

  void Insert(THistorieItem item);
  // Without a view: items beyond index 1000 go.
  void GarbageCollect();
  void Clear();
  std::size_t Count() const { return items_.size(); }
  const THistorieItem& Item(std::size_t i) const { return items_[i]; }

  void AddView(IHistorieView* view);
  void RemoveView(IHistorieView* view);
  std::size_t ViewCount() const { return views_.size(); }

  // The view's text: per item a head line, the instruction, the indented content, the result
  // and a line of 73 em dashes; lines separated by "\n".
  std::string Text() const;
  static void AppendItemText(const THistorieItem& item, std::string& out);

 private:
  void NotifyViews();
  std::deque<THistorieItem> items_;
  std::vector<IHistorieView*> views_;
};

// "mrOK", "mrCancel", ... or "Unbekannt <n>".
std::string ModalResultName(int result);

}  // namespace quor::ui
