/*
 * Turns position updates of a long operation into percentages, speeds and a time estimate, and
 * tells attached painters when to redraw. Each update runs through UpdatePosition, which clamps
 * the value, derives the estimate, feeds the 5-second average, passes that average to the sample
 * store and then notifies the painters. A reset restarts both clocks' start points and empties the
 * average and the samples, so figures never mix two runs. Painter classes, live charts, ready
 * handlers and the default colour are process-wide and have no lock, so they rely on main-thread
 * use.
 */
#include "ui_components/progress_chart.h"

#include "foundation/application_utilities.h"
#include "foundation/toolbox.h"
#include "ui_components/align_layout.h"
#include "ui_components/delphi_format.h"
#include "ui_components/taskbar_progress.h"

#include <QApplication>
#include <QMouseEvent>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>
#include <map>

namespace quor::ui {
namespace {

constexpr double kMsPerDay = 86400000.0;
// Spans are cut here before they become whole milliseconds (about 3 million years).
constexpr double kMaxSpanMs = 1e17;
// 9999-12-31 23:59:59.999 UTC, the end of the date range.
constexpr double kLastDateMs = 253402300799999.0;

// The order carries meaning: the front entry is the default class. Pointers into this vector, such
// as the one DefaultPainterClass returns, hold only until the list next changes.
std::vector<Tzk_ProgressChartPainterClass>& PainterClasses() {
  static std::vector<Tzk_ProgressChartPainterClass> classes;
  return classes;
}

// Each chart enters in its constructor and leaves in its destructor, so the pointers stay valid
// for the double-click handler that walks them.
std::vector<Tzk_ProgressChart*>& LiveCharts() {
  static std::vector<Tzk_ProgressChart*> charts;
  return charts;
}

// Ids count up from 1 and are not reused after a removal. The map is ordered by id, so handlers
// run in the order they were added.
struct ReadyHandlers {
  int nextId = 1;
  std::map<int, Tzk_ProgressChartReadyEvent> handlers;
};
ReadyHandlers& Ready() {
  static ReadyHandlers r;
  return r;
}

TColor gDefaultChartColor = RGB(192, 220, 192);

std::string Upper(const std::string& s) { return TToolbox::UpperCaseAscii(s); }

// The epoch of the monotonic clock is arbitrary, so only differences between two of these values
// mean anything.
std::int64_t SteadyMs(const plat::Clock& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.Now().time_since_epoch()).count();
}

double SystemMs(std::chrono::system_clock::time_point t) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// Zero takes the plural: 1 gives "1 Tag", 0 gives "0 Tage".
std::string Part(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// ---- spans ----

TSpanParts SplitSpan(double days) {
  double ms = days * kMsPerDay;
  // Written as a negated test so that NaN ends here too, along with zero and negative spans.
  if (!(ms > 0)) return {};
  // The cut comes before the integer conversion, which would be undefined for an infinite or huge
  // span. 1.5 days is 129600000 ms and splits into 1 day and 12 hours.
  ms = std::round(std::min(ms, kMaxSpanMs));  // halves away from zero
  auto total = static_cast<std::int64_t>(ms);
  TSpanParts p;
  p.Days = total / 86400000;
  total %= 86400000;
  p.Hours = static_cast<int>(total / 3600000);
  total %= 3600000;
  p.Minutes = static_cast<int>(total / 60000);
  total %= 60000;
  p.Seconds = static_cast<int>(total / 1000);
  p.Milliseconds = static_cast<int>(total % 1000);
  return p;
}

// Days are left out, not folded into the hours: a span of 25 hours prints as "01:00:00".
std::string FormatSpanTime(const TSpanParts& p) {
  return Format("%.2d:%.2d:%.2d", {p.Hours, p.Minutes, p.Seconds});
}

std::string FormatApproxDuration(double days) {
  const TSpanParts p = SplitSpan(days);
  const std::int64_t values[4] = {p.Days, p.Hours, p.Minutes, p.Seconds};
  static const char* const kOne[4] = {"Tag", "Stunde", "Minute", "Sekunde"};
  static const char* const kMany[4] = {"Tage", "Stunden", "Minuten", "Sekunden"};
  int first = 0;
  while (first < 4 && values[first] == 0) ++first;
  // No unit from days down to seconds is filled, so a positive span that rounds to less than a
  // second, such as 400 ms, also gives an empty text.
  if (first == 4) return {};
  // Exactly 30 minutes still counts as precise; one millisecond more adds the "ungefähr".
  const bool approx = p.Days > 0 || p.Hours > 0 || p.Minutes > 30 ||
                      (p.Minutes == 30 && (p.Seconds > 0 || p.Milliseconds > 0));
  std::string text = approx ? "ungefähr " : "";
  text += Part(values[first], kOne[first], kMany[first]);
  // The next smaller unit follows only while the leading one is 4 or less: 5 hours 50 minutes
  // reads "ungefähr 5 Stunden", while 2 hours sharp reads "ungefähr 2 Stunden und 0 Minuten".
  // Seconds have no smaller unit here, and the index test keeps the lookup inside the array.
  if (values[first] <= 4 && first < 3)
    text += " und " + Part(values[first + 1], kOne[first + 1], kMany[first + 1]);
  return text;
}

// ---- speed average ----

std::int64_t TFloatAVG::NowMs() const { return SteadyMs(clock_); }

void TFloatAVG::Add(double value) {
  const std::int64_t now = NowMs();
  items_.push_back({now, value});
  // Items stand in time order, so everything before the first recent one can go. An item exactly
  // 5000 ms old is dropped; the one just added always stays.
  auto keep = std::find_if(items_.begin(), items_.end(), [&](const TFloatAVGItem& i) { return i.timeMs > now - 5000; });
  items_.erase(items_.begin(), keep);
}

double TFloatAVG::DurationSeconds() const {
  if (items_.size() < 2) return 0;
  // Measured up to the present moment, not to the last item, so the average sinks when it is asked
  // for after a pause.
  return static_cast<double>(NowMs() - items_.front().timeMs) / 1000.0;
}

double TFloatAVG::Sum() const {
  double s = 0;
  // The first item only marks where the window starts; its value was gained before that time. With
  // 10 at 0 ms, 20 at 1000 ms and 30 at 2000 ms, the sum is 50 over 2 seconds, an average of 25.
  for (std::size_t i = 1; i < items_.size(); ++i) s += items_[i].value;
  return s;
}

double TFloatAVG::Average() const {
  const double d = DurationSeconds();
  // Several items can share one millisecond, which would make the divisor zero.
  return items_.size() > 1 && d != 0 ? Sum() / d : 0;
}

// ---- samples ----

void Tzk_ProgressChartArray::Clear() {
  current_ = {};
  current_.StartMs = SteadyMs(chart_.GetClock());
  items_.clear();
  maxSpeed_ = 0;
  lastFraction_ = 0;
}

// Keeps one open sample, current_, and files it in items_ once progress has moved far enough.
// Steps backwards or in place are ignored. On a range of 0..1000, an advance of 5 closes the
// sample at once, while an advance of 1 closes it only when it is at least 3 seconds old.
void Tzk_ProgressChartArray::Receive(double fraction, std::int64_t increase, double average) {
  if (increase <= 0) return;
  const std::int64_t now = SteadyMs(chart_.GetClock());
  const double step = std::fabs(fraction - lastFraction_);
  // The small tolerance keeps a step of exactly 0.005 from missing by a rounding error.
  if (step >= 0.005 - 1e-12 || (step >= 0.0005 - 1e-12 && now - current_.StartMs >= 3000)) {
    // Filed before the new increase is added, so the stored sample ends where the previous update
    // left it. ProgressTotal is deliberately carried into the next sample because it is a running
    // sum.
    items_.push_back(current_);
    lastFraction_ = fraction;
    current_.StartMs = now;
    current_.SpeedOverall = current_.SpeedCurrent = 0;
  }
  current_.ProgressTotal += increase;
  const std::int64_t elapsed = chart_.StopwatchMs();
  // Total units over the time since the last reset: 500 units after 2000 ms give 250 per second.
  // With no whole millisecond elapsed the speed is 0.
  current_.SpeedOverall = elapsed > 0 ? static_cast<float>(static_cast<double>(current_.ProgressTotal) * 1000.0 / static_cast<double>(elapsed)) : 0.0f;
  current_.SpeedCurrent = static_cast<float>(average);
  const float s = chart_.Mode() == Tzk_ProgressChart::TModes::cmCurrent ? current_.SpeedCurrent : current_.SpeedOverall;
  // The peak follows the speed of the mode in force at this moment and only grows until Clear.
  maxSpeed_ = std::max(maxSpeed_, static_cast<double>(s));
}

double Tzk_ProgressChartArray::SpeedRatio(const Tzk_ProgressChartItem& item) const {
  if (maxSpeed_ == 0) return 0;
  const float s = chart_.Mode() == Tzk_ProgressChart::TModes::cmCurrent ? item.SpeedCurrent : item.SpeedOverall;
  return s / maxSpeed_;
}

double Tzk_ProgressChartArray::ProgressRatio(const Tzk_ProgressChartItem& item) const {
  const std::int64_t range = chart_.Max() - chart_.Min();
  // An empty or inverted range has no meaningful share and would make the division below fail.
  if (range <= 0) return 0;
  // The total counts every increase, so a position that went back and forth passes the range.
  return std::clamp(static_cast<double>(item.ProgressTotal) / static_cast<double>(range), 0.0, 1.0);
}

// ---- ready handlers ----

int AddProgressChartReadyHandler(Tzk_ProgressChartReadyEvent handler) {
  const int id = Ready().nextId++;
  Ready().handlers[id] = std::move(handler);
  return id;
}

// An unknown or already removed id has no effect.
void RemoveProgressChartReadyHandler(int id) { Ready().handlers.erase(id); }

// ---- the chart ----

Tzk_ProgressChart::Tzk_ProgressChart(QWidget* parent, plat::Clock* clock)
    : QWidget(parent),
      clock_(clock ? *clock : plat::DefaultClock()),
      average_(clock_),
      samples_(*this) {
  resize(500, 300);
  // Calls the worker directly, since a chart is built on the main thread. No painter is attached
  // yet, so the broadcasts inside reach nobody.
  DoReset(false, 1, 100);
  LiveCharts().push_back(this);
  CreatePainter();
}

Tzk_ProgressChart::~Tzk_ProgressChart() {
  destroying_ = true;
  std::erase(LiveCharts(), this);
  // Painters must forget the chart before its members and child widgets are destroyed. The taskbar
  // painter goes after this body has run, and its destructor would otherwise call RemovePainter on
  // a chart already being torn down.
  for (Izk_ProgressChartPainter* p : std::vector(painters_)) p->Detach();
  painters_.clear();
  mainPainter_ = nullptr;
}

template <typename Fn>
void Tzk_ProgressChart::ForEachPainter(Fn fn) const {
  // A painter may leave the list while it is told something.
  for (Izk_ProgressChartPainter* p : std::vector(painters_)) fn(*p);
}

// Null and repeated registrations are ignored, so each painter is told of a change once per
// broadcast.
void Tzk_ProgressChart::AddPainter(Izk_ProgressChartPainter* p) {
  if (p && std::find(painters_.begin(), painters_.end(), p) == painters_.end()) painters_.push_back(p);
}

// Only unlinks the painter; deleting it is left to its owner. When it was the main one, both
// pointers to it are cleared together.
void Tzk_ProgressChart::RemovePainter(Izk_ProgressChartPainter* p) {
  std::erase(painters_, p);
  if (p == mainPainter_) {
    mainPainter_ = nullptr;
    mainPainterWidget_ = nullptr;
  }
}

void Tzk_ProgressChart::BroadcastLayoutChanged() {
  ForEachPainter([](Izk_ProgressChartPainter& p) {
    p.LayoutChanged();
    p.Invalidate();
  });
}

void Tzk_ProgressChart::InvalidatePainters() {
  ForEachPainter([](Izk_ProgressChartPainter& p) { p.Invalidate(); });
}

// The chart's own area is merely scheduled for repainting, while the painters are asked to paint
// at once.
void Tzk_ProgressChart::RepaintPainters() {
  update();
  ForEachPainter([](Izk_ProgressChartPainter& p) { p.Paint(); });
}

std::int64_t Tzk_ProgressChart::StopwatchMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - stopwatchStart_).count();
}

void Tzk_ProgressChart::Reset(bool repaint, std::int64_t newMin, std::int64_t newMax) {
  // Capturing by reference is sound here because Synchronize returns only after the lambda has
  // run, while the arguments still exist.
  if (plat::IsMainThread()) DoReset(repaint, newMin, newMax);
  else plat::Synchronize([&] { DoReset(repaint, newMin, newMax); });
}

void Tzk_ProgressChart::DoReset(bool repaint, std::int64_t newMin, std::int64_t newMax) {
  BroadcastLayoutChanged();
  average_.Clear();
  startTime_ = clock_.SystemNow();
  estimatedDays_ = 0;
  // -1 means "keep the present bound", so it cannot itself be set as a bound through a reset.
  if (newMax != -1) max_ = newMax;
  if (newMin != -1) min_ = newMin;
  // The position becomes 0 even when Min is higher. UpdatePosition clamps it before measuring, so
  // with Min 1 a first SetPosition(10) counts as an increase of 9.
  position_ = 0;
  percentTime_ = percentReal_ = 0;
  stopwatchStart_ = clock_.Now();
  samples_.Clear();
  positionSet_ = false;
  ForEachPainter([](Izk_ProgressChartPainter& p) { p.ChartReset(); });
  if (repaint && !destroying_) RepaintPainters();
}

void Tzk_ProgressChart::SetPosition(std::int64_t value) {
  auto run = [this, value] {
    positionSet_ = true;
    UpdatePosition(value, true);
  };
  if (plat::IsMainThread()) run();
  else plat::Synchronize(run);
}

void Tzk_ProgressChart::Step(std::int64_t increment) {
  auto run = [this, increment] {
    positionSet_ = true;
    // position_ is read inside the lambda, on the main thread, so steps from several threads add
    // up instead of overwriting each other.
    UpdatePosition(position_ + increment, true);
  };
  if (plat::IsMainThread()) run();
  else plat::Synchronize(run);
}

void Tzk_ProgressChart::UpdatePosition(std::int64_t value, bool force) {
  // Yields Min when the bounds are inverted, a case in which std::clamp would be undefined.
  auto clampPos = [this](std::int64_t v) { return std::max(std::min(v, max_), min_); };
  const std::int64_t now = clampPos(value);
  const std::int64_t old = clampPos(position_);
  if (!force && now == old) return;
  // Equal bounds would divide by zero below, so percentages and estimate are set to 0.
  if (max_ == min_) {
    percentReal_ = percentTime_ = estimatedDays_ = 0;
  } else {
    const double p = static_cast<double>(now - min_) / static_cast<double>(max_ - min_);
    percentReal_ = p;
    // Bends the time percentage away from the real one, with no change at either end. A positive
    // factor lowers it: at the default 10, p = 0.5 becomes 0.5 - 0.25 * 0.1 = 0.475. The estimate
    // divides elapsed time by this figure, so it then comes out longer.
    percentTime_ = progressionsFaktor_ != 0
                       ? std::min(1.0, p + p * (1 - p) * (-progressionsFaktor_ / 100.0))
                       : p;
    estimatedDays_ = percentTime_ > 0 ? ElapsedDays() / percentTime_ : 0;
  }
  const std::int64_t increase = now - old;
  // The average must take in this step before it is handed to the samples. A step backwards enters
  // the average as a negative value but leaves the samples untouched.
  average_.Add(static_cast<double>(increase));
  samples_.Receive(percentReal_, increase, average_.Average());
  // Stored before the broadcast, so painters that read Position() see the new value.
  position_ = now;
  ForEachPainter([](Izk_ProgressChartPainter& p) { p.PositionChanged(); });
  if (now > 0 && now == max_) {
    // Works on a copy so that a handler may add or remove handlers while the loop runs; such
    // changes count from the next round.
    auto handlers = Ready().handlers;
    for (auto& [id, h] : handlers) h(*this, estimatedDays_);
  }
  InvalidatePainters();
  // Invalidate only requests a redraw; this asks for it immediately. The taskbar painter ignores
  // Invalidate and PositionChanged and follows the position through this call.
  if (forcedUpdate_) ForEachPainter([](Izk_ProgressChartPainter& p) { p.Update(); });
}

// Only the drawing is refreshed: percentages, estimate and position keep their values until the
// next position update. SetMax works the same way.
void Tzk_ProgressChart::SetMin(std::int64_t v) {
  if (v == min_) return;
  min_ = v;
  InvalidatePainters();
}

void Tzk_ProgressChart::SetMax(std::int64_t v) {
  if (v == max_) return;
  max_ = v;
  InvalidatePainters();
}

void Tzk_ProgressChart::SetCaption(const std::string& v) {
  caption_ = v;
  BroadcastLayoutChanged();
}

void Tzk_ProgressChart::SetDescription(const std::string& v) {
  description_ = v;
  BroadcastLayoutChanged();
}

void Tzk_ProgressChart::SetViewOptions(Tzk_ProgressChartViewOptions v) {
  if (v == viewOptions_) return;
  viewOptions_ = v;
  // Only the main painter takes view options; others in the list, such as the taskbar one, are not
  // told.
  if (mainPainter_) mainPainter_->SetViewOptions(v);
}

void Tzk_ProgressChart::SetMode(TModes v) {
  mode_ = v;
  InvalidatePainters();
}

void Tzk_ProgressChart::SetDrawMode(TDrawMode v) {
  drawMode_ = v;
  InvalidatePainters();
}

void Tzk_ProgressChart::SetChartColor(TColor v) {
  // clNone is stored as clDefault, so either value makes the chart follow the shared default
  // colour.
  chartColor_ = v == clNone ? clDefault : v;
  InvalidatePainters();
}

void Tzk_ProgressChart::SetChartBackgroundColor(TColor v) {
  chartBackgroundColor_ = v;
  InvalidatePainters();
}

void Tzk_ProgressChart::SetDivisor(std::int64_t v) {
  // Kept at 1 or more because FormatSpeed divides by it.
  divisor_ = v <= 0 ? 1 : v;
  InvalidatePainters();
}

void Tzk_ProgressChart::SetLineHeightPercent(double v) {
  lineHeightPercent_ = std::clamp(v, 1.0, 3.0);
  BroadcastLayoutChanged();
}

void Tzk_ProgressChart::SetProgressionsFaktor(int v) {
  progressionsFaktor_ = std::clamp(v, -100, 100);
  // Runs the update again at the same position to bring percentTime_ and the estimate in line with
  // the new factor. It counts as an increase of 0, and a chart standing at a positive Max calls
  // the ready handlers again.
  UpdatePosition(position_, true);
  InvalidatePainters();
}

void Tzk_ProgressChart::SetSmoothingLevel(int v) {
  smoothingLevel_ = static_cast<std::int16_t>(std::clamp(v, 0, 10));
  InvalidatePainters();
}

void Tzk_ProgressChart::SetAutoHeight(bool v) {
  autoHeight_ = v;
  if (mainPainter_) mainPainter_->SetAutoHeight(v);
}

void Tzk_ProgressChart::SetShowInTaskBar(bool v) {
  if (v == ShowInTaskBar()) return;
  // Whether taskBar_ exists is the setting itself. Attaching puts it in the painter list;
  // switching off takes it out first, and its destructor then clears the taskbar state.
  if (v) {
    taskBar_ = std::make_unique<Tzk_ProgressTaskBar>();
    taskBar_->SetProgressChart(this);
  } else {
    taskBar_->SetProgressChart(nullptr);
    taskBar_.reset();
  }
}

void Tzk_ProgressChart::SetBorderWidth(int v) {
  borderWidth_ = std::max(0, v);
  PlaceMainPainter();
  BroadcastLayoutChanged();
}

void Tzk_ProgressChart::SetViewUnit(const std::string& v) {
  viewUnit_ = v;
  InvalidatePainters();
}

void Tzk_ProgressChart::SetViewUnitSingular(const std::string& v) {
  viewUnitSingular_ = v;
  InvalidatePainters();
}

void Tzk_ProgressChart::SetUnitScale(TUnitScaleKind k, const TUnitScale& s) {
  // The enum value is the array index, so the order of TUnitScaleKind and of the scales_
  // initialisers must match.
  scales_[static_cast<int>(k)] = s;
  InvalidatePainters();
}

void Tzk_ProgressChart::SetUserDefinedHeader(int index, const std::string& header) {
  // at() throws for an index outside 0..2. A redraw is requested only when the line is being
  // shown.
  TUserDefinedItem& item = userDefined_.at(index);
  if (item.Header == header) return;
  item.Header = header;
  if (HasViewOption(viewOptions_, static_cast<Tzk_ProgressChartViewOption>(vUserDefined0 + index))) InvalidatePainters();
}

void Tzk_ProgressChart::SetUserDefinedValue(int index, const std::string& value) {
  TUserDefinedItem& item = userDefined_.at(index);
  if (item.Value == value) return;
  item.Value = value;
  const auto option = static_cast<Tzk_ProgressChartViewOption>(vUserDefined0 + index);
  // Giving a hidden line a new value also switches its view option on, so the caller need not do
  // it. An unchanged value returns earlier and leaves the options alone.
  if (HasViewOption(viewOptions_, option)) InvalidatePainters();
  else SetViewOptions(viewOptions_ | ViewOptionBit(option));
}

void Tzk_ProgressChart::OnDownloadProgress(std::int64_t progress, std::int64_t progressMax, int statusCode,
                                           const std::string& statusText) {
  // A different maximum is taken as the start of a new download: range, clocks and samples begin
  // afresh before the position is applied.
  if (progressMax != max_) Reset(false, 0, progressMax);
  SetPosition(progress);
  if (!statusText.empty()) {
    // The status goes to the first user line; code 200 gives the header "Message200".
    SetUserDefinedHeader(0, "Message" + std::to_string(statusCode));
    SetUserDefinedValue(0, statusText);
  }
}

double Tzk_ProgressChart::ElapsedDays() const {
  return (SystemMs(clock_.SystemNow()) - SystemMs(startTime_)) / kMsPerDay;
}

std::chrono::system_clock::time_point Tzk_ProgressChart::EstimatedEnd(bool* ok) const {
  const double endMs = SystemMs(startTime_) + estimatedDays_ * kMsPerDay;
  // Tested before the conversion to whole milliseconds, which a huge estimate could overflow. Out
  // of range, the caller gets the start time and must look at `ok`.
  const bool inRange = endMs <= kLastDateMs;
  if (ok) *ok = inRange;
  if (!inRange) return startTime_;
  return startTime_ + std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(estimatedDays_ * kMsPerDay)));
}

// Counts down between updates as elapsed time grows, and stays at 0 once the estimate is overrun.
double Tzk_ProgressChart::RemainingDays() const { return std::max(0.0, estimatedDays_ - ElapsedDays()); }

// The longer the estimated run, the more decimals, so that the shown percentage still moves
// visibly. A two-hour estimate is 7200 seconds and gets one decimal.
int Tzk_ProgressChart::PercentDecimals() const {
  const double s = estimatedDays_ * 86400.0;
  if (s > 100000) return 3;
  if (s > 10000) return 2;
  if (s > 1000) return 1;
  return 0;
}

// Divides by the divisor, then scales to the unit's period: 0.5 per second is 30 per minute before
// rounding. The singular name is chosen after rounding, so it agrees with the rounded number.
std::string Tzk_ProgressChart::FormatSpeed(TUnitScaleKind k, double unitsPerSecond) const {
  const TUnitScale& s = UnitScale(k);
  double v = unitsPerSecond / static_cast<double>(divisor_);
  const char* period = "Sek.";
  if (s.UnitPeriod == TUnitPeriod::upMinute) {
    v *= 60;
    period = "Min.";
  } else if (s.UnitPeriod == TUnitPeriod::upHour) {
    v *= 3600;
    period = "Std.";
  }
  v = RoundToNiceValue(v, s.RoundArity, 1);
  return Format("%.*n %s je %s", {s.DecimalPlaces, v, v == 1 ? viewUnitSingular_ : viewUnit_, period});
}

// The chart's own colour wins, then the shared default. The constant at the end covers a shared
// default that was itself set to clDefault or clNone.
TColor Tzk_ProgressChart::GetEffectiveChartColor() const {
  auto unset = [](TColor c) { return c == clDefault || c == clNone; };
  if (!unset(chartColor_)) return chartColor_;
  if (!unset(gDefaultChartColor)) return gDefaultChartColor;
  return RGB(192, 220, 192);
}

// Requests no redraw; charts pick the colour up when they are next drawn.
void Tzk_ProgressChart::SetDefaultChartColor(TColor c) { gDefaultChartColor = c; }

QRect Tzk_ProgressChart::PainterRect() const {
  return rect().adjusted(borderWidth_, borderWidth_, -borderWidth_, -borderWidth_);
}

void Tzk_ProgressChart::PlaceMainPainter() {
  if (mainPainterWidget_) mainPainterWidget_->setGeometry(PainterRect());
}

void Tzk_ProgressChart::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  PlaceMainPainter();
}

void Tzk_ProgressChart::paintEvent(QPaintEvent* e) {
  // Retries only if the registry was empty at the last attempt. A factory that failed does not set
  // the flag, so it is not called again on every paint.
  if (!mainPainter_ && painterPending_) CreatePainter();
  QWidget::paintEvent(e);
}

void Tzk_ProgressChart::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::FontChange) BroadcastLayoutChanged();
}

// ---- painters ----

void Tzk_ProgressChart::CreatePainter(const Tzk_ProgressChartPainterClass* cls) {
  if (!cls) cls = DefaultPainterClass();
  painterPending_ = !cls;
  if (!cls) return;
  // A second painter class replaces the first instead of drawing over it.
  if (mainPainterWidget_) {
    // The pointer is saved first because detaching makes the painter leave the list, and
    // RemovePainter then clears mainPainterWidget_.
    QWidget* old = mainPainterWidget_;
    mainPainter_->SetProgressChart(nullptr);
    delete old;
  }
  // The former painter is already gone here, so a factory that returns null or a widget that is no
  // painter leaves the chart without a main painter.
  QWidget* w = cls->Create(this);
  if (!w) return;
  auto* painter = dynamic_cast<Izk_ProgressChartPainter*>(w);
  if (!painter) {
    delete w;
    return;
  }
  // Both pointers are set before the painter is attached, so anything it asks of the chart while
  // joining finds it as the main painter.
  mainPainterWidget_ = w;
  mainPainter_ = painter;
  w->setParent(this);
  w->setGeometry(PainterRect());
  painter->SetProgressChart(this);
  painter->SetViewOptions(viewOptions_);
  painter->SetAutoHeight(autoHeight_);
  // In place of a disabled child: mouse input goes to the chart, the colours stay enabled.
  w->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  // Qt keeps a child hidden when it is added to a parent already on screen, as happens when a
  // painter is made late or swapped.
  w->show();
}

// Expects "(Default)" or a registered name in angle brackets, compared without regard to ASCII
// case. A name that is not registered falls back to "(Default)", and the stored text then says so.
void Tzk_ProgressChart::SetPainterClass(const std::string& v) {
  painterClass_ = TToolbox::TrimBlanks(v);
  const Tzk_ProgressChartPainterClass* found = nullptr;
  if (Upper(painterClass_) != "(DEFAULT)") {
    for (const auto& c : PainterClasses())
      if (Upper("<" + c.ClassName + ">") == Upper(painterClass_)) found = &c;
    if (!found) painterClass_ = "(Default)";
  }
  CreatePainter(found);
}

void Tzk_ProgressChart::ReplaceDefaultPainter() { CreatePainter(nullptr); }

void Tzk_ProgressChart::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && (e->modifiers() & Qt::ControlModifier) && painterClass_ == "(Default)" &&
      PainterClasses().size() > 1) {
    // Moving the last class to the front steps through all of them: A, B, C becomes C, A, B, then
    // B, C, A.
    MakeDefaultPainterClass(PainterClasses().back());
    // Every live chart on the default follows the switch, not just the one clicked. The loop uses
    // a copy because building painters runs outside code that could change the list.
    for (Tzk_ProgressChart* c : std::vector(LiveCharts())) {
      if (c->painterClass_ != "(Default)") continue;
      try {
        c->ReplaceDefaultPainter();
      } catch (const std::exception&) {
        // one chart's failure leaves the others to follow
      }
    }
  }
  QWidget::mouseDoubleClickEvent(e);
}

// Class names are unique. Registering a known name keeps the existing factory, though makeDefault
// still moves that entry to the front.
void Tzk_ProgressChart::RegisterPainterClass(const Tzk_ProgressChartPainterClass& cls, bool makeDefault) {
  auto& list = PainterClasses();
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.ClassName == cls.ClassName; });
  if (it == list.end()) {
    list.push_back(cls);
    // push_back may have moved the storage, so the iterator is taken anew.
    it = list.end() - 1;
  }
  // Rotation brings the entry to the front and keeps the others in their relative order.
  if (makeDefault && it != list.begin()) std::rotate(list.begin(), it, it + 1);
}

const Tzk_ProgressChartPainterClass* Tzk_ProgressChart::DefaultPainterClass() {
  return PainterClasses().empty() ? nullptr : &PainterClasses().front();
}

void Tzk_ProgressChart::MakeDefaultPainterClass(const Tzk_ProgressChartPainterClass& cls) {
  const Tzk_ProgressChartPainterClass copy = cls;  // `cls` may live in the list
  RegisterPainterClass(copy, true);
}

std::vector<std::string> Tzk_ProgressChart::RegisteredPainterClasses() {
  std::vector<std::string> names;
  for (const auto& c : PainterClasses()) names.push_back(c.ClassName);
  return names;
}

void Tzk_ProgressChart::ClearPainterClassesForTesting() { PainterClasses().clear(); }

// ---- taskbar painter ----

Tzk_ProgressTaskBar::~Tzk_ProgressTaskBar() {
  // chart_ is null if the chart was destroyed first, since Detach cleared it.
  if (chart_) chart_->RemovePainter(this);
  Tzk_TaskBar3::SetProgressState(0);
}

void Tzk_ProgressTaskBar::SetProgressChart(Tzk_ProgressChart* chart) {
  if (chart == chart_) return;
  // Leaves the old chart's list before joining the new one, so only one chart drives the taskbar
  // through this object.
  if (chart_) chart_->RemovePainter(this);
  chart_ = chart;
  if (chart_) chart_->AddPainter(this);
}

void Tzk_ProgressTaskBar::Refresh() {
  // At or below Min there is nothing to show, so the state is cleared. Otherwise the percentage is
  // cut, not rounded: 99.9 shows as 99, and 100 appears only at the very end.
  if (chart_ && chart_->Min() < chart_->Position()) {
    Tzk_TaskBar3::SetProgressValue(static_cast<std::uint64_t>(std::trunc(chart_->PercentReal() * 100)), 100);
    Tzk_TaskBar3::SetProgressState(2);
  } else {
    Tzk_TaskBar3::SetProgressState(0);
  }
}

}  // namespace quor::ui
