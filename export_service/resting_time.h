// Resting periods: weekly time windows in which a connection's database is left alone.
//
// A period is a set of weekdays with a start and an end time of day (date-time doubles,
// days since 30 December 1899; only the fraction counts). When the end is not later than the
// start the window runs over midnight and belongs to the weekday on which it begins; a period
// whose start equals its end covers 24 hours. Times are compared in whole milliseconds
// (rounded), both ends included. A stored time that is not a finite number covers nothing.
//
// Texts are German whatever the process locale ("Mo".."So", "22:00 Uhr").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quor {

using TDateTime = double;

// Day byte: bit n (0..6) stands for ISO weekday n+1, Monday bit 0, Sunday bit 6.
inline constexpr std::uint8_t kRestDaysEveryDay = 127;
inline constexpr std::uint8_t kRestDaysMondayToSaturday = 63;
inline constexpr std::uint8_t kRestDaysMondayToFriday = 31;
inline constexpr std::uint8_t kRestDaysWeekend = 96;

// "Täglich", "Werktags", "Wochentags", "Wochenende" for the named combinations; otherwise
// the short day names of the set days, Monday first, joined by ","; no days give "".
std::string DaySetToText(std::uint8_t days);

// The time of day a stored time stands for, in milliseconds after midnight: the absolute
// fraction of the value (a date-time's fraction counts from midnight also before day 0, so
// -0.25 is 06:00), rounded to the millisecond; 0 for a value that is not a finite number.
// The list's text and the period editor both read a stored time through this.
std::int64_t RestingTimeOfDayMSecs(TDateTime time);

// A time of day (RestingTimeOfDayMSecs) as "hh:mm Uhr"; the empty text for a value that is not
// a finite number.
std::string RestingTimeToText(TDateTime time);

// Whether a period with these values covers the local date and time `at`.
bool RestingTimeCovers(std::uint8_t days, TDateTime startTime, TDateTime endTime, TDateTime at);

class TRestingTime_List;

class IRestingTime_Item {
 public:
  virtual ~IRestingTime_Item() = default;

  virtual void SetDays(std::uint8_t value) = 0;
  virtual std::uint8_t GetDays() const = 0;
  virtual void SetEndTime(TDateTime value) = 0;
  virtual TDateTime GetEndTime() const = 0;
  virtual void SetStartTime(TDateTime value) = 0;
  virtual TDateTime GetStartTime() const = 0;
  // Position in the owning list; -1 without a list.
  virtual int GetIndex() const = 0;
  // "Werktags von 22:00 Uhr bis 06:00 Uhr".
  virtual std::string AsText() const = 0;
  virtual void GetTexts(std::string& days, std::string& start, std::string& end) const = 0;
  // Moves the period into `list` (nullptr: into no list).
  virtual void SetList(TRestingTime_List* list) = 0;
  virtual TRestingTime_List* GetList() const = 0;
  // Copies day byte, start and end through the setters.
  virtual void Assign(const IRestingTime_Item& source) = 0;
  // Load bracket: while open, setters store values without notifying the list. Nests; the
  // depth never falls below 0.
  virtual void BeginUpdate() = 0;
  virtual void EndUpdate() = 0;
  // Whether this period covers the local date and time `at`.
  virtual bool Covers(TDateTime at) const = 0;
};

using IRestingTime_ItemPtr = std::shared_ptr<IRestingTime_Item>;

class TRestingTime_Item : public IRestingTime_Item, public std::enable_shared_from_this<TRestingTime_Item> {
 public:
  TRestingTime_Item() = default;
  TRestingTime_Item(const TRestingTime_Item&) = delete;
  TRestingTime_Item& operator=(const TRestingTime_Item&) = delete;

  void SetDays(std::uint8_t value) override;
  std::uint8_t GetDays() const override { return FDays; }
  void SetEndTime(TDateTime value) override;
  TDateTime GetEndTime() const override { return FEndTime; }
  void SetStartTime(TDateTime value) override;
  TDateTime GetStartTime() const override { return FStartTime; }
  int GetIndex() const override;
  std::string AsText() const override;
  void GetTexts(std::string& days, std::string& start, std::string& end) const override;
  void SetList(TRestingTime_List* list) override;
  TRestingTime_List* GetList() const override { return FList; }
  void Assign(const IRestingTime_Item& source) override;
  void BeginUpdate() override;
  void EndUpdate() override;
  bool Covers(TDateTime at) const override;

 private:
  friend class TRestingTime_List;
  void Changed();

  std::int32_t FLoadingCnt = 0;
  TRestingTime_List* FList = nullptr;  // not owned; the list detaches its items when it goes
  std::uint8_t FDays = 0;
  TDateTime FStartTime = 0;
  TDateTime FEndTime = 0;
};

// The periods of one connection. Used by one thread at a time.
class TRestingTime_List {
 public:
  using TNotifyEvent = std::function<void(TRestingTime_List& sender)>;

  TRestingTime_List() = default;
  ~TRestingTime_List();
  TRestingTime_List(const TRestingTime_List&) = delete;
  TRestingTime_List& operator=(const TRestingTime_List&) = delete;

  // A new period with the defaults that belongs to no list.
  static IRestingTime_ItemPtr NewItem();
  // A new period joined to this list.
  IRestingTime_ItemPtr AddItem();
  // Empties this list, then adds a copy of every period of `source` in order.
  void Assign(const TRestingTime_List& source);
  // True when any period covers the local date and time; false for an empty list.
  bool IsRestingTime(TDateTime aDateTime) const;

  int Count() const { return static_cast<int>(FItems.size()); }
  const IRestingTime_ItemPtr& operator[](int index) const { return FItems.at(static_cast<std::size_t>(index)); }
  const std::vector<IRestingTime_ItemPtr>& Items() const { return FItems; }
  int IndexOf(const IRestingTime_Item* item) const;
  // Adds a period (leaving its former list); nothing when it is already in this list.
  void Add(const IRestingTime_ItemPtr& item);
  void Delete(int index);
  void Remove(const IRestingTime_Item* item);
  // Removes every period, notifying once per removal.
  void Clear();

  // Called after every addition and removal and by the periods' setters.
  TNotifyEvent OnChanged;

 private:
  friend class TRestingTime_Item;
  void Notify();
  void AppendEntry(const IRestingTime_ItemPtr& item);
  void RemoveEntry(const IRestingTime_Item* item);

  std::vector<IRestingTime_ItemPtr> FItems;
};

}  // namespace quor
