/*
 * Decides whether a moment lies in a weekly window, renders such windows as German text and keeps
 * them in lists that report changes. A list asks its periods in turn until one covers the moment,
 * and each passes its values to the free functions, which compare whole milliseconds. Period and
 * list point at each other, and SetList keeps both sides in step. Listeners are called
 * synchronously, often in the middle of an operation.
 */
#include "export_service/resting_time.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace quor {
namespace {

constexpr std::int64_t kMSecsPerDay = 86'400'000;

// German whatever the process locale: a service usually runs in the C locale.
constexpr std::array<const char*, 7> kShortDayNames{"Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"};

// The fraction of a date-time (value minus its integer part) in whole milliseconds, rounded.
std::int64_t FractionMSecs(double value) {
  return std::llround((value - std::trunc(value)) * static_cast<double>(kMSecsPerDay));
}

// ISO weekday (Monday 1 .. Sunday 7); day 0 (30 December 1899) was a Saturday.
int IsoWeekday(double value) {
  auto day = static_cast<std::int64_t>(std::floor(value));
  // Day 0 gives 5 + 1 = 6, Saturday. The second modulo serves earlier days: day -6 gives -1, then
  // 6, and so 7, Sunday.
  return static_cast<int>(((day + 5) % 7 + 7) % 7) + 1;
}

// Without the cast, the bytes of "ä" would be negative where char is signed and count as blanks.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string Trimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && IsBlankOrControl(text[begin])) ++begin;
  while (end > begin && IsBlankOrControl(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

std::string DaySetToText(std::uint8_t days) {
  switch (days) {
    case kRestDaysEveryDay: return "Täglich";
    case kRestDaysMondayToSaturday: return "Werktags";
    case kRestDaysMondayToFriday: return "Wochentags";
    case kRestDaysWeekend: return "Wochenende";
    default: break;
  }
  std::string text;
  for (int bit = 0; bit < 7; ++bit) {
    if ((days & (1u << bit)) == 0) continue;
    if (!text.empty()) text += ',';
    text += kShortDayNames[static_cast<std::size_t>(bit)];
  }
  return text;
}

std::int64_t RestingTimeOfDayMSecs(TDateTime time) {
  // llround has no defined result for such values. The closing modulo turns a time rounded up to
  // 86,400,000 into 0, so the result stays below a full day.
  if (!std::isfinite(time)) return 0;
  // Rounded to the millisecond first, so 05:59:59.9996 reads 06:00.
  return std::llround(std::fabs(time - std::trunc(time)) * static_cast<double>(kMSecsPerDay)) % kMSecsPerDay;
}

std::string RestingTimeToText(TDateTime time) {
  if (!std::isfinite(time)) return {};
  const std::int64_t ms = RestingTimeOfDayMSecs(time);
  return fmt::format("{:02d}:{:02d} Uhr", ms / 3'600'000, (ms / 60'000) % 60);
}

bool RestingTimeCovers(std::uint8_t days, TDateTime startTime, TDateTime endTime, TDateTime at) {
  if (!std::isfinite(startTime) || !std::isfinite(endTime) || !std::isfinite(at)) return false;
  std::int64_t s = FractionMSecs(startTime);
  std::int64_t e = FractionMSecs(endTime);
  double day = std::floor(at);
  std::int64_t t = std::llround((at - day) * static_cast<double>(kMSecsPerDay));
  if (t == kMSecsPerDay) {  // rounded up to the next midnight: that day's first millisecond
    t = 0;
    day += 1;
  }
  int d = IsoWeekday(day);
  // Monday 22:00 to 06:00, asked on Tuesday at 05:00: the end becomes 108,000,000, the time
  // 104,400,000 and the weekday 1, so Monday's bit decides. Tuesday noon becomes 129,600,000, past
  // the end, and is not covered.
  if (s >= e) {
    // Over midnight (or 24 hours): the part after midnight belongs to the previous day.
    e += kMSecsPerDay;
    if (s > t) {
      t += kMSecsPerDay;
      d = d == 1 ? 7 : d - 1;
    }
  }
  return s <= t && t <= e && (days & (1u << (d - 1))) != 0;
}

// --- TRestingTime_Item ---

void TRestingTime_Item::Changed() {
  if (FLoadingCnt == 0 && FList != nullptr) FList->Notify();
}

void TRestingTime_Item::SetDays(std::uint8_t value) {
  if (value == FDays) return;
  FDays = value;
  Changed();
}

// A value that is not a number never equals the held one, so it is always stored.
void TRestingTime_Item::SetEndTime(TDateTime value) {
  if (value == FEndTime) return;
  FEndTime = value;
  Changed();
}

void TRestingTime_Item::SetStartTime(TDateTime value) {
  if (value == FStartTime) return;
  FStartTime = value;
  Changed();
}

int TRestingTime_Item::GetIndex() const { return FList ? FList->IndexOf(this) : -1; }

void TRestingTime_Item::GetTexts(std::string& days, std::string& start, std::string& end) const {
  days = DaySetToText(FDays);
  start = RestingTimeToText(FStartTime);
  end = RestingTimeToText(FEndTime);
}

std::string TRestingTime_Item::AsText() const {
  std::string days, start, end;
  GetTexts(days, start, end);
  // No days leave a leading blank and a non-finite end time a trailing one; both are cut off here.
  return Trimmed(fmt::format("{} von {} bis {}", days, start, end));
}

// The period must be owned by a shared_ptr, or shared_from_this throws. FList is cleared before
// the old list drops the entry and set before the new one appends it, so either listener sees a
// matching state.
void TRestingTime_Item::SetList(TRestingTime_List* list) {
  if (list == FList) return;
  auto self = shared_from_this();  // keeps the period alive while it changes lists
  TRestingTime_List* old = FList;
  FList = nullptr;
  if (old) old->RemoveEntry(this);
  FList = list;
  if (list && list->IndexOf(this) < 0) list->AppendEntry(self);
}

void TRestingTime_Item::Assign(const IRestingTime_Item& source) {
  SetDays(source.GetDays());
  SetStartTime(source.GetStartTime());
  SetEndTime(source.GetEndTime());
}

void TRestingTime_Item::BeginUpdate() { ++FLoadingCnt; }

// Changes stored inside the bracket are not reported afterwards, not even when the outermost one
// closes.
void TRestingTime_Item::EndUpdate() {
  if (FLoadingCnt > 0) --FLoadingCnt;
}

bool TRestingTime_Item::Covers(TDateTime at) const { return RestingTimeCovers(FDays, FStartTime, FEndTime, at); }

// --- TRestingTime_List ---

TRestingTime_List::~TRestingTime_List() {
  // Periods that outlive the list must not point at it; no notification on the way out.
  OnChanged = nullptr;
  // With the entries moved out first, RemoveEntry, called through SetList, searches an empty
  // vector and cannot disturb this loop.
  auto items = std::move(FItems);
  FItems.clear();
  for (auto& item : items) item->SetList(nullptr);
}

void TRestingTime_List::Notify() {
  if (OnChanged) OnChanged(*this);
}

void TRestingTime_List::AppendEntry(const IRestingTime_ItemPtr& item) {
  FItems.push_back(item);
  Notify();
}

void TRestingTime_List::RemoveEntry(const IRestingTime_Item* item) {
  for (auto it = FItems.begin(); it != FItems.end(); ++it) {
    if (it->get() != item) continue;
    auto keep = *it;  // the entry may hold the last reference
    FItems.erase(it);
    Notify();
    return;
  }
}

IRestingTime_ItemPtr TRestingTime_List::NewItem() { return std::make_shared<TRestingTime_Item>(); }

IRestingTime_ItemPtr TRestingTime_List::AddItem() {
  auto item = NewItem();
  item->SetList(this);
  return item;
}

void TRestingTime_List::Add(const IRestingTime_ItemPtr& item) {
  if (!item) return;
  if (item->GetList() == this) {
    if (IndexOf(item.get()) < 0) AppendEntry(item);
    return;
  }
  item->SetList(this);
}

int TRestingTime_List::IndexOf(const IRestingTime_Item* item) const {
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].get() == item) return static_cast<int>(i);
  return -1;
}

void TRestingTime_List::Delete(int index) {
  // A bad index, negative ones included, throws here before anything is erased. The copy keeps the
  // period alive through the callback.
  auto item = FItems.at(static_cast<std::size_t>(index));
  FItems.erase(FItems.begin() + index);
  Notify();
  // The listener may have moved the period to another list by now; then it stays there.
  if (item->GetList() == this) item->SetList(nullptr);
}

void TRestingTime_List::Remove(const IRestingTime_Item* item) {
  int index = IndexOf(item);
  if (index >= 0) Delete(index);
}

void TRestingTime_List::Clear() {
  while (!FItems.empty()) Delete(Count() - 1);
}

void TRestingTime_List::Assign(const TRestingTime_List& source) {
  // Clearing would otherwise empty the source as well. A source period with days 31, start 0.25
  // and end 0 raises three notifications: one for joining and one for each value that differs from
  // its default.
  if (&source == this) return;
  Clear();
  for (const auto& from : source.FItems) {
    auto item = AddItem();
    item->SetDays(from->GetDays());
    item->SetStartTime(from->GetStartTime());
    item->SetEndTime(from->GetEndTime());
  }
}

bool TRestingTime_List::IsRestingTime(TDateTime aDateTime) const {
  for (const auto& item : FItems)
    if (item->Covers(aDateTime)) return true;
  return false;
}

}  // namespace quor
