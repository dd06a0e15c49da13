// The progress chart: keeps the numbers of a long operation (position, percentages, a 5-second
// speed average, speed samples, the time estimate) and hands the drawing to painter widgets
// (progress_chart_painters.h) attached to it. Reset, SetPosition and Step may be called from
// any thread: they run on the main thread and return when it has run them (the program's event
// loop must pump the platform's main-thread queue). Everything else is main-thread only.
//
// Times come from an injectable clock: its monotonic time drives the speed average, the sample
// store and the stopwatch, its wall-clock time the start, the estimate and the elapsed time.
#pragma once

#include "platform/thread.h"
#include "ui_components/color_helpers.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quor::ui {

// Bit numbers of the view options.
enum Tzk_ProgressChartViewOption : int {
  vCaption, vDescription, vProgress, vSpeed, vSpeedCurrent, vEstimatedDuration, vEstimatedEnd,
  vEstimatedLeftTime, vElapsedTime, vStepsLeft, vStepCompleted, vStepAll, vUserDefined0,
  vUserDefined1, vUserDefined2, vDrawGrid, vDrawBorder, cDrawLineShadow
};
using Tzk_ProgressChartViewOptions = std::uint32_t;

constexpr Tzk_ProgressChartViewOptions ViewOptionBit(Tzk_ProgressChartViewOption o) {
  return Tzk_ProgressChartViewOptions{1} << o;
}
constexpr bool HasViewOption(Tzk_ProgressChartViewOptions set, Tzk_ProgressChartViewOption o) {
  return (set & ViewOptionBit(o)) != 0;
}
inline constexpr Tzk_ProgressChartViewOptions kDefaultViewOptions =
    ViewOptionBit(vCaption) | ViewOptionBit(vProgress) | ViewOptionBit(vSpeed) |
    ViewOptionBit(vSpeedCurrent) | ViewOptionBit(vEstimatedDuration) | ViewOptionBit(vEstimatedEnd) |
    ViewOptionBit(vEstimatedLeftTime) | ViewOptionBit(vStepsLeft) | ViewOptionBit(vDrawGrid) |
    ViewOptionBit(vDrawBorder);

class Tzk_ProgressChart;

// What a painter is told by its chart. The chart broadcasts Paint .. PositionChanged to every
// attached painter; a painter joins and leaves the chart's list in SetProgressChart.
class Izk_ProgressChartPainter {
 public:
  virtual ~Izk_ProgressChartPainter() = default;
  virtual void SetViewOptions(Tzk_ProgressChartViewOptions options) = 0;
  virtual void SetProgressChart(Tzk_ProgressChart* chart) = 0;
  virtual void SetAutoHeight(bool on) = 0;
  // The chart is going away: forget it without touching its list.
  virtual void Detach() = 0;
  virtual void Paint() = 0;
  virtual void Invalidate() = 0;
  virtual void Update() = 0;
  virtual void LayoutChanged() = 0;
  virtual void ChartReset() = 0;
  virtual void PositionChanged() = 0;
};

// A registered painter class: its name and how to make one for a chart (the chart owns it).
// A factory may make a widget that is no painter; the chart then drops it.
struct Tzk_ProgressChartPainterClass {
  std::string ClassName;
  std::function<QWidget*(Tzk_ProgressChart* owner)> Create;
};

// A span of days split into parts after rounding to whole milliseconds (halves away from zero);
// negative spans count as 0, spans past ~3 million years are cut there.
struct TSpanParts {
  std::int64_t Days = 0;
  int Hours = 0, Minutes = 0, Seconds = 0, Milliseconds = 0;
};
TSpanParts SplitSpan(double days);
// "hh:nn:ss" of the parts below a day.
std::string FormatSpanTime(const TSpanParts& p);

// "1 Minute und 30 Sekunden", "ungefähr 2 Stunden und 10 Minuten"; "" for 0 or less.
std::string FormatApproxDuration(double days);

// The speed average over the last 5000 ms of the monotonic clock.
class TFloatAVG {
 public:
  explicit TFloatAVG(const plat::Clock& clock) : clock_(clock) {}
  void Add(double value);
  void Clear() { items_.clear(); }
  double DurationSeconds() const;
  double Sum() const;
  double Average() const;
  std::size_t Count() const { return items_.size(); }

 private:
  struct TFloatAVGItem {
    std::int64_t timeMs;
    double value;
  };
  std::int64_t NowMs() const;
  const plat::Clock& clock_;
  std::vector<TFloatAVGItem> items_;
};

// One speed sample (units per second).
struct Tzk_ProgressChartItem {
  float SpeedOverall = 0;
  float SpeedCurrent = 0;
  std::int64_t StartMs = 0;
  std::int64_t ProgressTotal = 0;  // the sum of every position increase since the reset
};

class Tzk_ProgressChartArray {
 public:
  explicit Tzk_ProgressChartArray(Tzk_ProgressChart& chart) : chart_(chart) {}
  void Clear();
  void Receive(double fraction, std::int64_t increase, double average);
  const Tzk_ProgressChartItem& Current() const { return current_; }
  const std::vector<Tzk_ProgressChartItem>& Items() const { return items_; }
  double MaxSpeed() const { return maxSpeed_; }
  // The sample's speed for the chart's mode over the largest speed (0 when that is 0).
  double SpeedRatio(const Tzk_ProgressChartItem& item) const;
  // The sample's total over Max - Min, kept within 0..1 for drawing (0 for an empty range).
  double ProgressRatio(const Tzk_ProgressChartItem& item) const;

 private:
  Tzk_ProgressChart& chart_;
  Tzk_ProgressChartItem current_;
  std::vector<Tzk_ProgressChartItem> items_;
  double maxSpeed_ = 0;
  double lastFraction_ = 0;
};

// Ready handlers: called with the chart and the estimated duration (days) on each update that
// lands on Max.
using Tzk_ProgressChartReadyEvent = std::function<void(Tzk_ProgressChart& sender, double durationDays)>;
int AddProgressChartReadyHandler(Tzk_ProgressChartReadyEvent handler);
void RemoveProgressChartReadyHandler(int id);

class Tzk_ProgressTaskBar;

class Tzk_ProgressChart : public QWidget {
 public:
  enum class TDrawMode { cdmGDIPlus, cdmGDI, cdmGDIGradient };
  enum class TModes { cmCurrent, cmAverage };
  enum class TUnitPeriod { upSecond, upMinute, upHour };

  struct TUnitScale {
    int RoundArity = 3;
    int DecimalPlaces = 0;
    TUnitPeriod UnitPeriod = TUnitPeriod::upSecond;
  };
  struct TUserDefinedItem {
    std::string Header;
    std::string Value;
  };
  enum class TUnitScaleKind { ViewSpeedCurrent, ViewSpeedOverall, ViewSpeedInChart };

  // `clock` (not owned) for tests; null: the real clock.
  explicit Tzk_ProgressChart(QWidget* parent = nullptr, plat::Clock* clock = nullptr);
  ~Tzk_ProgressChart() override;

  // ---- any thread ----
  void Reset(bool repaint = true, std::int64_t newMin = -1, std::int64_t newMax = -1);
  void SetPosition(std::int64_t value);
  void Step(std::int64_t increment);

  // ---- main thread ----
  std::int64_t Min() const { return min_; }
  std::int64_t Max() const { return max_; }
  std::int64_t Position() const { return position_; }
  void SetMin(std::int64_t v);
  void SetMax(std::int64_t v);
  double PercentReal() const { return percentReal_; }
  double PercentTime() const { return percentTime_; }
  bool PositionSet() const { return positionSet_; }

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& v);
  const std::string& Description() const { return description_; }
  void SetDescription(const std::string& v);
  Tzk_ProgressChartViewOptions ViewOptions() const { return viewOptions_; }
  void SetViewOptions(Tzk_ProgressChartViewOptions v);
  TModes Mode() const { return mode_; }
  void SetMode(TModes v);
  TDrawMode DrawMode() const { return drawMode_; }
  void SetDrawMode(TDrawMode v);
  TColor ChartColor() const { return chartColor_; }
  void SetChartColor(TColor v);
  TColor ChartBackgroundColor() const { return chartBackgroundColor_; }
  void SetChartBackgroundColor(TColor v);
  std::int64_t Divisor() const { return divisor_; }
  void SetDivisor(std::int64_t v);
  double LineHeightPercent() const { return lineHeightPercent_; }
  void SetLineHeightPercent(double v);
  int ProgressionsFaktor() const { return progressionsFaktor_; }
  void SetProgressionsFaktor(int v);
  std::int16_t SmoothingLevel() const { return smoothingLevel_; }
  void SetSmoothingLevel(int v);
  const std::string& PainterClass() const { return painterClass_; }
  void SetPainterClass(const std::string& v);
  bool AutoHeight() const { return autoHeight_; }
  void SetAutoHeight(bool v);
  bool ShowInTaskBar() const { return taskBar_ != nullptr; }
  void SetShowInTaskBar(bool v);
  bool ForcedUpdate() const { return forcedUpdate_; }
  void SetForcedUpdate(bool v) { forcedUpdate_ = v; }
  int BorderWidth() const { return borderWidth_; }
  void SetBorderWidth(int v);
  static const char* InfoIntern() { return "ENABLE_HOOKS;RTTI_ENABLE"; }

  // Unit texts and scales.
  const std::string& ViewUnit() const { return viewUnit_; }
  void SetViewUnit(const std::string& v);
  const std::string& ViewUnitSingular() const { return viewUnitSingular_; }
  void SetViewUnitSingular(const std::string& v);
  const TUnitScale& UnitScale(TUnitScaleKind k) const { return scales_[static_cast<int>(k)]; }
  void SetUnitScale(TUnitScaleKind k, const TUnitScale& s);

  // The user lines 0..2.
  const TUserDefinedItem& UserDefined(int index) const { return userDefined_.at(index); }
  void SetUserDefinedHeader(int index, const std::string& header);
  void SetUserDefinedValue(int index, const std::string& value);

  // A download reporting to the chart.
  void OnDownloadProgress(std::int64_t progress, std::int64_t progressMax, int statusCode,
                          const std::string& statusText);

  // Numbers for the painters.
  double EstimatedDurationDays() const { return estimatedDays_; }
  std::chrono::system_clock::time_point StartTime() const { return startTime_; }
  std::chrono::system_clock::time_point SystemNow() const { return clock_.SystemNow(); }
  // Start plus the estimate; `ok` false when that lies past the date range.
  std::chrono::system_clock::time_point EstimatedEnd(bool* ok = nullptr) const;
  double RemainingDays() const;
  double ElapsedDays() const;
  int PercentDecimals() const;
  std::string FormatSpeed(TUnitScaleKind k, double unitsPerSecond) const;
  const Tzk_ProgressChartArray& Samples() const { return samples_; }
  TColor GetEffectiveChartColor() const;
  int FrameLineWidth() const { return 1; }
  std::int64_t StopwatchMs() const;
  const plat::Clock& GetClock() const { return clock_; }

  // Painters.
  void CreatePainter(const Tzk_ProgressChartPainterClass* cls = nullptr);
  QWidget* MainPainterWidget() const { return mainPainterWidget_; }
  Izk_ProgressChartPainter* MainPainter() const { return mainPainter_; }
  void AddPainter(Izk_ProgressChartPainter* p);
  void RemovePainter(Izk_ProgressChartPainter* p);
  std::vector<Izk_ProgressChartPainter*> Painters() const { return painters_; }
  // The client rectangle the main painter fills (inside the border).
  QRect PainterRect() const;

  // The painter-class registry: the first class is the default.
  static void RegisterPainterClass(const Tzk_ProgressChartPainterClass& cls, bool makeDefault = false);
  static const Tzk_ProgressChartPainterClass* DefaultPainterClass();
  static void MakeDefaultPainterClass(const Tzk_ProgressChartPainterClass& cls);
  static std::vector<std::string> RegisteredPainterClasses();
  static void ClearPainterClassesForTesting();
  // The colour of charts without their own (initially $C0DCC0).
  static void SetDefaultChartColor(TColor c);

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;
  // A chart made while no painter class was registered gets its painter here.
  void paintEvent(QPaintEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  void DoReset(bool repaint, std::int64_t newMin, std::int64_t newMax);
  void UpdatePosition(std::int64_t value, bool force);
  void BroadcastLayoutChanged();
  void InvalidatePainters();
  void RepaintPainters();
  template <typename Fn>
  void ForEachPainter(Fn fn) const;
  void PlaceMainPainter();
  void ReplaceDefaultPainter();

  plat::Clock& clock_;
  std::int64_t min_ = 1, max_ = 100, position_ = 0;
  double percentReal_ = 0, percentTime_ = 0;
  std::string caption_ = "Fortschritt", description_;
  Tzk_ProgressChartViewOptions viewOptions_ = kDefaultViewOptions;
  TModes mode_ = TModes::cmCurrent;
  TDrawMode drawMode_ = TDrawMode::cdmGDIPlus;
  TColor chartColor_ = clDefault, chartBackgroundColor_ = clDefault;
  std::int64_t divisor_ = 1;
  double lineHeightPercent_ = 1.1;
  int progressionsFaktor_ = 10;
  std::int16_t smoothingLevel_ = 1;
  std::string painterClass_ = "(Default)";
  bool autoHeight_ = false;
  bool forcedUpdate_ = true;
  int borderWidth_ = 0;
  std::string viewUnit_ = "Dinger", viewUnitSingular_ = "Ding";
  TUnitScale scales_[3] = {{3, 0, TUnitPeriod::upHour}, {3, 0, TUnitPeriod::upMinute},
                           {3, 0, TUnitPeriod::upSecond}};
  std::vector<TUserDefinedItem> userDefined_{3};

  std::chrono::system_clock::time_point startTime_;
  double estimatedDays_ = 0;
  std::chrono::steady_clock::time_point stopwatchStart_;
  bool positionSet_ = false;
  bool destroying_ = false;
  QWidget* mainPainterWidget_ = nullptr;
  bool painterPending_ = false;  // no painter class was registered when the painter was made
  Izk_ProgressChartPainter* mainPainter_ = nullptr;
  std::unique_ptr<Tzk_ProgressTaskBar> taskBar_;
  std::vector<Izk_ProgressChartPainter*> painters_;
  TFloatAVG average_;
  Tzk_ProgressChartArray samples_;
};

// Mirrors the chart's progress on the taskbar (Tzk_TaskBar3).
class Tzk_ProgressTaskBar final : public Izk_ProgressChartPainter {
 public:
  Tzk_ProgressTaskBar() = default;
  ~Tzk_ProgressTaskBar() override;
  void SetViewOptions(Tzk_ProgressChartViewOptions) override {}
  void SetProgressChart(Tzk_ProgressChart* chart) override;
  void SetAutoHeight(bool) override {}
  void Detach() override { chart_ = nullptr; }
  void Paint() override { Refresh(); }
  void Invalidate() override {}
  void Update() override { Refresh(); }
  void LayoutChanged() override {}
  void ChartReset() override {}
  void PositionChanged() override {}

 private:
  void Refresh();
  Tzk_ProgressChart* chart_ = nullptr;
};

}  // namespace quor::ui
