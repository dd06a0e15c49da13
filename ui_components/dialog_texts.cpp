/*
 * Supplies the texts and bookkeeping behind message dialogs: button captions and results, the
 * default button, GUID checks, clean-up of message texts, the count-down and the history. The text
 * functions keep no state and can be called in any order. The history does: inserting puts an item
 * at the front, drops old ones if no view is registered and then tells the views, while Text joins
 * one block per item.
 */
#include "ui_components/dialog_texts.h"

#include "platform/guid.h"
#include "platform/registry.h"
#include "ui_components/delphi_format.h"
#include "ui_components/ui_numbers.h"
#include "platform/utf16.h"

#include <algorithm>
#include <ctime>

namespace quor::ui {
namespace {

struct ButtonInfo {
  const char* caption;
  int result;
};

// Indexed directly by the TMsgDlgBtn value, so the rows must stay in enum order. The & marks the
// shortcut letter, and CountDownText strips it.
constexpr ButtonInfo kButtons[kMsgDlgBtnCount] = {
    {"&Yes", mrYes},         {"&No", mrNo},          {"OK", mrOk},          {"Cancel", mrCancel},
    {"&Abort", mrAbort},     {"&Retry", mrRetry},    {"&Ignore", mrIgnore}, {"&All", mrAll},
    {"N&o to All", mrNoToAll}, {"Yes to &All", mrYesToAll}, {"&Help", mrHelp}, {"&Close", mrClose},
};

bool IsSeparator(char16_t c, char16_t breakChar) {
  return c == 9 || c == 10 || c == 11 || c == 13 || c == 28 || c == ' ' || c == breakChar;
}

// Lines split at CR LF, CR and LF, as the platform's string lists read a text.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  // A final line break opens no extra line: "a\n" gives one line, "a\n\nb" gives three with an
  // empty one in the middle, and an empty text gives none.
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

std::string Upper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::string StampText(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

int TMsgDlgButtons::Count() const { return __builtin_popcount(bits_); }

std::vector<TMsgDlgBtn> TMsgDlgButtons::InOrder() const {
  std::vector<TMsgDlgBtn> r;
  for (int b = 0; b < kMsgDlgBtnCount; ++b)
    if (Contains(static_cast<TMsgDlgBtn>(b))) r.push_back(static_cast<TMsgDlgBtn>(b));
  return r;
}

const char* ButtonCaption(TMsgDlgBtn b) { return kButtons[b].caption; }
int ButtonModalResult(TMsgDlgBtn b) { return kButtons[b].result; }

const char* DlgTypeCaption(TMsgDlgType t) {
  switch (t) {
    case mtWarning: return "Warning";
    case mtError: return "Error";
    case mtInformation: return "Information";
    case mtConfirmation: return "Confirm";
    case mtCustom: break;
  }
  return "";
}

// OK wins over Yes, and after them the first button in table order: {mbCancel, mbNo} gives mbNo.
// An empty set gives mbAbort although it is not a member.
TMsgDlgBtn CalcDefaultButton(TMsgDlgButtons buttons) {
  if (buttons.Contains(mbOK)) return mbOK;
  if (buttons.Contains(mbYes)) return mbYes;
  const auto order = buttons.InOrder();
  return order.empty() ? mbAbort : order.front();
}

std::string TrimText(std::string_view text) {
  // The casts in both loops matter where char is signed: UTF-8 bytes from 0x80 up would be
  // negative there and get trimmed like control characters.
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

std::string ParseGuid(std::string_view value) {
  const std::string t = Upper(TrimText(value));
  if (t.empty()) return {};
  return plat::GUIDToString(plat::StringToGUID(t));
}

std::string CheckGuid(std::string_view value) {
  const std::string t = Upper(TrimText(value));
  std::string parsed;
  try {
    parsed = ParseGuid(t);
  } catch (const std::exception&) {
    return {};
  }
  // Stands outside the try block, so this exception reaches the caller instead of becoming an
  // empty result. An empty text compares equal and returns empty.
  if (parsed != t) throw Exception("Ungültige GUID in Tzk_Dialogs.MessageDlg");
  return parsed;
}

std::string BreakLongRuns(std::string_view text, char16_t breakChar) {
  std::u16string s = plat::Utf8ToUtf16Lossy(text);
  if (s.size() <= 4096) return std::string(text);
  // The scan's end is fixed before any insertion, so a run at the very end may stay whole.
  const std::size_t end = s.size() - 1;
  int run = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (IsSeparator(s[i], breakChar)) {
      run = 0;
    } else if (run <= 4096) {
      ++run;
    } else {
      // run first climbs to 4097, so the break lands behind the 4098th unit. The next step meets
      // breakChar itself, which counts as a separator.
      s.insert(s.begin() + static_cast<std::ptrdiff_t>(i) + 1, breakChar);
      run = 0;
    }
  }
  return plat::Utf16ToUtf8(s);
}

std::string ExceptionLeerCleanUp(const std::string& text) {
  if (text.find("EXCEPT_LEER") == std::string::npos) return text;
  const auto lines = SplitLines(text);
  // The marker must be the whole second line with at least one line after it. Otherwise the text
  // is only trimmed, whereas a text without the word comes back untouched.
  if (lines.size() <= 2 || lines[1] != "EXCEPT_LEER") return TrimText(text);
  std::string r;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (Upper(lines[i]).rfind("AT ", 0) == 0) break;
    if (i > 2) r += '\r';
    r += lines[i];
  }
  return TrimText(r);
}

std::string CountDownText(const std::string& originText, std::int64_t timeoutMs,
                          std::int64_t elapsedMs, const std::string& buttonCaption) {
  const std::string origin = TrimText(originText);
  if (timeoutMs <= 1000) return origin;
  std::string caption = buttonCaption;
  caption.erase(std::remove(caption.begin(), caption.end(), '&'), caption.end());
  // Stays at zero when the dialog overruns its time. The format then rounds to whole seconds:
  // 10000 ms with 2500 elapsed leaves 7.5 and shows 8.
  const double seconds = std::max(0.0, static_cast<double>(timeoutMs - elapsedMs) / 1000.0);
  return origin + "\r\r" +
         Format("Diese Meldung wird in %.0n Sekunden automatisch mit \"%s\" beantwortet.",
                {seconds, caption});
}

int CountDownPosition(std::int64_t timeoutMs, std::int64_t elapsedMs) {
  // At least 1, so that t can serve as a divisor. With 2500 of 10000 ms elapsed the bar stands at
  // 100 - 25 = 75, and an overrun stays at 0.
  const int t = static_cast<int>(std::clamp<std::int64_t>(timeoutMs, 1, INT32_MAX));
  const int e = static_cast<int>(std::clamp<std::int64_t>(elapsedMs, INT32_MIN, INT32_MAX));
  return 100 - std::clamp(MulDiv(e, 100, t), 0, 100);
}

// ---- History ----

THistorieItem THistorieItem::FromException(const std::exception& e) {
  THistorieItem item;
  item.fHistorieType = 1;
  // std::exception has no ClassName, so exceptions from outside the Exception family are recorded
  // under that plain name.
  const auto* q = dynamic_cast<const Exception*>(&e);
  item.fInstruction = q ? q->ClassName() : "Exception";
  item.fContent = e.what();
  return item;
}

void THistorie::Insert(THistorieItem item) {
  items_.push_front(std::move(item));
  GarbageCollect();
  NotifyViews();
}

void THistorie::GarbageCollect() {
  // RemoveView does not trim, so a history that grew past 1001 items under a view shrinks only at
  // the next Insert or GarbageCollect.
  if (!views_.empty()) return;
  while (items_.size() > kMaxIndex + 1) items_.pop_back();
}

void THistorie::Clear() {
  items_.clear();
  NotifyViews();
}

// Views are not owned, so each must be removed before it is destroyed. A view added twice is told
// twice, and one RemoveView drops both entries.
void THistorie::AddView(IHistorieView* view) { views_.push_back(view); }

void THistorie::RemoveView(IHistorieView* view) {
  views_.erase(std::remove(views_.begin(), views_.end(), view), views_.end());
}

void THistorie::NotifyViews() {
  const auto views = views_;  // a view may leave the list while it is told
  for (IHistorieView* v : views) {
    // An earlier view in this round may have removed this one, and perhaps destroyed it, so the
    // live list is asked before the pointer is used.
    if (std::find(views_.begin(), views_.end(), v) == views_.end()) continue;
    // One failing view neither keeps the others from being told nor makes Insert or Clear fail.
    try {
      v->HistorieChanged();
    } catch (...) {
    }
  }
}

std::string ModalResultName(int result) {
  switch (result) {
    case mrOk: return "mrOK";
    case mrCancel: return "mrCancel";
    case mrAbort: return "mrAbort";
    case mrRetry: return "mrRetry";
    case mrIgnore: return "mrIgnore";
    case mrYes: return "mrYes";
    case mrNo: return "mrNo";
    case mrClose: return "mrClose";
    case mrAll: return "mrAll";
    case mrNoToAll: return "mrNoToAll";
    case mrYesToAll: return "mrYesToAll";
    // mrNone and mrHelp end here as well, so an item that was not answered shows "Unbekannt 0".
    default: return "Unbekannt " + std::to_string(result);
  }
}

void THistorie::AppendItemText(const THistorieItem& item, std::string& out) {
  out += StampText(item.fTimeStamp);
  if (item.fHistorieType == 1) out += " Exception";
  if (item.fHistorieType == 2) out += " MessageDlg";
  switch (item.fAnswerTyp) {
    case 0: out += " OldStyle Dialog"; break;
    case 1: out += " Dialog"; break;
    case 2: out += " Automatisch beantworteter Dialog"; break;
    case 3: out += " TimeOut Dialog"; break;
    default: break;
  }
  out += '\n';
  for (const auto& line : SplitLines(item.fInstruction)) out += line + '\n';
  for (const auto& line : SplitLines(item.fContent)) out += "  " + line + '\n';
  out += ModalResultName(item.fResult) + '\n';
  for (int i = 0; i < 73; ++i) out += "\u2014";
  out += '\n';
}

std::string THistorie::Text() const {
  std::string out;
  out.reserve(items_.size() * 400);
  for (const auto& item : items_) AppendItemText(item, out);
  return out;
}

}  // namespace quor::ui
