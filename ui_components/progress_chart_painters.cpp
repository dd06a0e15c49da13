/*
 * Lays out and paints a progress chart: text lines, a speed curve over a grid, and a plain
 * progress bar where the chart area is too low for a curve. A base painter keeps one cached
 * layout, which is dropped when the size, chart or options change and rebuilt on the next request.
 * A paint takes that layout from DoLayout and hands it to the drawing steps, so measuring and
 * drawing share the same rectangles. With auto height the layout pass may resize the widget
 * instead of returning a layout, and the drawing then waits for the next paint.
 */
#include "ui_components/progress_chart_painters.h"

#include "foundation/toolbox.h"
#include "ui_components/align_layout.h"
#include "ui_components/delphi_format.h"
#include "ui_components/scaler.h"
#include "ui_components/system_colors.h"
#include "ui_components/ui_numbers.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <QProgressBar>
#include <QResizeEvent>
#include <QTextLayout>

#include <algorithm>
#include <climits>
#include <cmath>

namespace quor::ui {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

QFont BoldFont(QFont f) {
  f.setBold(true);
  return f;
}

// The font of the percentage line: 1.2 times the size.
QFont ProgressFont(QFont f) {
  // A font sized in pixels reports a negative point size, so it takes the other branch. A 9 point
  // font gives 10.8 and becomes 11 points.
  if (f.pointSizeF() > 0) f.setPointSize(RoundHalfEvenInt(f.pointSizeF() * 1.2));
  else f.setPixelSize(RoundHalfEvenInt(f.pixelSize() * 1.2));
  return f;
}

int TextHeight(const QFont& f) { return QFontMetrics(f).height(); }

QColor Alpha(TColor c, int alpha) {
  QColor q = ToQColor(c);
  q.setAlpha(alpha);
  return q;
}

// Divisions of a length: none below 10 steps, then 4, 10 and 20.
int Divisions(int length, int step) {
  if (length < 10 * step) return 0;
  if (length < 30 * step) return 4;
  if (length < 80 * step) return 10;
  return 20;
}

}  // namespace

// The factory passes the chart as the widget's parent, so Qt's parent-child ownership deletes the
// painter along with the chart.
void RegisterDefaultPainters() {
  Tzk_ProgressChart::RegisterPainterClass(
      {"Tzk_ProgressPainterDefault", [](Tzk_ProgressChart* owner) -> QWidget* { return new Tzk_ProgressPainterDefault(owner); }});
}

// ---- TViewItems ----

void Tzk_ProgressCustomPainter::TViewItems::BeginLayout(Tzk_ProgressChart* chart, const QFont& font, TRectI rect,
                                                        Tzk_ProgressChartViewOptions options, int reserve) {
  // Resets the whole state, so one object can be laid out again. The chart must not be null, as
  // its line height factor is read below; Layout checks this before it calls DoLayout.
  chart_ = chart;
  font_ = font;
  rect_ = rect;
  options_ = options;
  top_ = rect.T;
  bottom_ = rect.B;
  reserve_ = reserve;
  bottomMode_ = false;
  bottomItems_.clear();
  drawAreaPlaced_ = false;
  drawArea_ = {};
  items_.clear();
  lineHeight_ = RoundHalfEvenInt(TextHeight(font) * chart->LineHeightPercent());
}

// Reserves room for one line and tells whether it was added. An option that is switched off, a
// blank description or a lack of room leaves the layout untouched, so a later and lower line may
// still fit.
bool Tzk_ProgressCustomPainter::TViewItems::AddLine(Tzk_ProgressChartViewOption option) {
  if (!HasViewOption(options_, option)) return false;
  if (option == vDescription && TToolbox::TrimBlanks(chart_->Description()).empty()) return false;
  int h = lineHeight_;
  if (option == vCaption) h = TextHeight(BoldFont(font_));
  else if (option == vProgress) h = TextHeight(ProgressFont(font_));
  // The comparison is strict: with a reserve of 28 and a line of 16, at least 45 pixels must be
  // free. The reserve is what remains for the chart.
  if (!(h + reserve_ < bottom_ - top_)) return false;
  TViewItem item{option, {}, 0};
  if (bottomMode_) {
    // In bottom mode lines stack upwards from the lower edge, so the first one added lies lowest
    // for now. EndLayout turns the order round.
    item.Rect = {rect_.L, bottom_ - h, rect_.R, bottom_};
    bottom_ -= h;
    bottomItems_.push_back(items_.size());
  } else {
    item.Rect = {rect_.L, top_, rect_.R, top_ + h};
    top_ += h;
  }
  items_.push_back(item);
  return true;
}

void Tzk_ProgressCustomPainter::TViewItems::AddLines(std::initializer_list<Tzk_ProgressChartViewOption> options,
                                                     double spacing) {
  bool any = false;
  // AddLine stands first so that it runs for each option. With the operands swapped, the first
  // success would short-circuit the rest away.
  for (auto o : options) any = AddLine(o) || any;
  if (any && spacing > 0.00001) AddSpace(spacing);
}

void Tzk_ProgressCustomPainter::TViewItems::AddSpace(double factor) {
  const int px = RoundHalfEvenInt(lineHeight_ * factor);
  // The gap is also stored on the line before it, because EndLayout needs it again when it places
  // the bottom lines anew. AddLines calls this only after a line was added, so the gap belongs to
  // its group.
  if (!items_.empty()) items_.back().ExtraSpace += px;
  if (bottomMode_) bottom_ -= px;
  else top_ += px;
}

void Tzk_ProgressCustomPainter::TViewItems::AddDrawArea(int height) {
  // Bottom mode leaves the chart the space between the two stacks, so a fixed area has no place
  // there.
  if (bottomMode_) throw Exception("AddDrawArea nicht im Bottom-Bereich möglich");
  if (drawAreaPlaced_) return;
  // The height is taken as given and not checked against the lower edge. A second call changes
  // nothing.
  drawArea_ = {rect_.L, top_, rect_.R, top_ + height};
  drawAreaPlaced_ = true;
  top_ += height;
}

// Finishes the rectangles and must follow the last AddLines, since the chart area and content
// height are valid only after it.
void Tzk_ProgressCustomPainter::TViewItems::EndLayout() {
  if (!bottomItems_.empty()) {
    // Restores reading order from the topmost edge down. With a bottom of 300, lines of 20 and a
    // gap of 10 after the second, A, B and C stand at 280, 260 and 230. Restarting at 230 puts A
    // at 230, B at 250 and C at 280, which ends at 300 again.
    int y = INT_MAX;
    for (std::size_t i : bottomItems_) y = std::min(y, items_[i].Rect.T);
    for (std::size_t i : bottomItems_) {
      TRectI& r = items_[i].Rect;
      const int h = r.H();
      r.T = y;
      r.B = y + h;
      y = r.B + items_[i].ExtraSpace;
    }
  }
  // The gap after the last line does not count, so auto height adds no empty strip below the text.
  contentBottom_ = items_.empty() ? rect_.T : items_.back().Rect.B;
  if (drawAreaPlaced_) {
    chartRect_ = drawArea_;
    contentBottom_ = std::max(contentBottom_, drawArea_.B);
  } else {
    // Without a fixed area the chart gets whatever lies between the upper and lower lines.
    chartRect_ = {rect_.L, top_, rect_.R, bottom_};
  }
}

// ---- Tzk_ProgressCustomPainter ----

Tzk_ProgressCustomPainter::Tzk_ProgressCustomPainter(QWidget* parent) : QWidget(parent) {
  setAutoFillBackground(false);
}

Tzk_ProgressCustomPainter::~Tzk_ProgressCustomPainter() {
  if (chart_) chart_->RemovePainter(this);
}

int Tzk_ProgressCustomPainter::Scale(int n) { return GetMainScaler()->ScaleValue(n); }

bool Tzk_ProgressCustomPainter::IsMainPainter() const { return chart_ && chart_->MainPainter() == this; }

Tzk_ProgressChartViewOptions Tzk_ProgressCustomPainter::ViewOptions() const {
  // For the main painter the chart's options count, and the painter's own stored set is not used
  // for layout or drawing.
  return IsMainPainter() ? chart_->ViewOptions() : viewOptions_;
}

void Tzk_ProgressCustomPainter::SetViewOptions(Tzk_ProgressChartViewOptions options) {
  if (options == viewOptions_) return;
  viewOptions_ = options;
  LayoutChanged();
  Invalidate();
  if (IsMainPainter()) chart_->SetViewOptions(options);
}

void Tzk_ProgressCustomPainter::SetProgressChart(Tzk_ProgressChart* chart) {
  if (chart == chart_) return;
  // The old chart is left before the pointer changes and the new one joined after it. Auto height
  // comes last, because it depends on whether this is now the chart's main painter.
  if (chart_) chart_->RemovePainter(this);
  chart_ = chart;
  if (chart_) chart_->AddPainter(this);
  UpdateEffectiveAutoHeight();
  LayoutChanged();
  Invalidate();
}

void Tzk_ProgressCustomPainter::SetAutoHeight(bool on) {
  autoHeightRequested_ = on;
  UpdateEffectiveAutoHeight();
}

// Keeps the wish for auto height apart from its effect. A widget aligned to the left, right or
// client area has its height set by the layout, so the wish rests there. For the main painter the
// chart's alignment decides, since the chart is what gets resized.
void Tzk_ProgressCustomPainter::UpdateEffectiveAutoHeight() {
  auto alignOk = [](const QWidget* w) {
    const Tzk_AlignLayout* l = w ? AlignLayoutOf(w->parentWidget()) : nullptr;
    const TAlign a = l ? l->Align(const_cast<QWidget*>(w)) : TAlign::alNone;
    return a == TAlign::alNone || a == TAlign::alTop || a == TAlign::alBottom;
  };
  const bool effective = autoHeightRequested_ && (IsMainPainter() ? alignOk(chart_) : alignOk(this));
  if (effective == autoHeight_) return;
  autoHeight_ = effective;
  LayoutChanged();
  Invalidate();
}

void Tzk_ProgressCustomPainter::Paint() { repaint(); }

void Tzk_ProgressCustomPainter::Invalidate() {
  // The flag stays set until paintEvent runs, which lets Update repaint at once only when
  // something is still pending.
  dirty_ = true;
  update();
}

void Tzk_ProgressCustomPainter::Update() {
  if (dirty_) repaint();
}

// Only drops the cache and schedules no paint, so setters call Invalidate as well. Pointers
// obtained from Layout end here.
void Tzk_ProgressCustomPainter::LayoutChanged() { items_.reset(); }

void Tzk_ProgressCustomPainter::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  LayoutChanged();
}

// Returns the cached layout or builds it. The result is null without a chart and also right after
// auto height changed the size, so callers must check it.
const Tzk_ProgressCustomPainter::TViewItems* Tzk_ProgressCustomPainter::Layout() {
  if (!chart_) return nullptr;
  if (!items_) {
    // Built in a local object, because a resize during AdjustHeight calls LayoutChanged, which
    // resets the member.
    auto items = std::make_unique<TViewItems>();
    DoLayout(*items);
    // Auto height resizes the chart, which drops any layout; the next paint makes it again.
    if (autoHeight_ && AdjustHeight(items->ContentBottom())) return nullptr;
    items_ = std::move(items);
  }
  return items_.get();
}

// Fits the chart, or this widget if it is not the main painter, to the content. True means that
// the layout just made must be dropped, even when the resize did not succeed.
bool Tzk_ProgressCustomPainter::AdjustHeight(int contentHeight) {
  if (!autoHeight_) return false;
  QWidget* target = IsMainPainter() ? static_cast<QWidget*>(chart_) : this;
  auto clientHeight = [&] { return target == chart_ ? chart_->PainterRect().height() : height(); };
  if (clientHeight() == contentHeight) return false;
  // The content height leaves out the chart's border, so content of 200 with a border of 1 asks
  // for 202.
  const int want = contentHeight + (target == chart_ ? 2 * chart_->BorderWidth() : 0);
  if (Tzk_AlignLayout* l = AlignLayoutOf(target->parentWidget()); l && l->indexOf(target) >= 0) {
    // An align layout sets the geometry itself, so the height is given to it as the design height;
    // a direct resize could be undone at the next realign.
    l->SetDesignHeight(target, want);
    l->Realign();
  } else {
    target->resize(target->width(), want);
  }
  update();
  if (clientHeight() != contentHeight) {
    // Constraints keep the height: stop trying instead of resizing on every paint.
    autoHeightRequested_ = autoHeight_ = false;
    // Clears the chart's own setting too, so that it agrees with the painter. The next layout then
    // uses the real height instead of the unlimited one.
    if (chart_ && IsMainPainter()) chart_->SetAutoHeight(false);
  }
  return true;
}

void Tzk_ProgressCustomPainter::paintEvent(QPaintEvent*) {
  // Cleared before drawing, so an Invalidate during the paint marks the widget again.
  dirty_ = false;
  try {
    if (!chart_) return;
    QPainter p(this);
    p.setFont(font());
    DoPaint(p);
  } catch (...) {
    // a paint never throws; what was drawn so far stays
  }
}

namespace {

// A span's whole days, when there is one, before its time of day.
std::string SpanText(double days) {
  const TSpanParts p = SplitSpan(days);
  return (p.Days > 0 ? Format("%d Tage ", {static_cast<long long>(p.Days)}) : std::string()) + FormatSpanTime(p);
}

std::string StepsText(const Tzk_ProgressChart& c, std::int64_t steps) {
  // Steps are divided by the chart's divisor and shown without decimals. A negative count shows as
  // zero.
  return Format("%.0n", {std::max(0.0, static_cast<double>(steps) / static_cast<double>(c.Divisor()))});
}

QDateTime LocalTime(std::chrono::system_clock::time_point t) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// The end's time, with seconds near the end; "Morgen " or its date before it on another day.
// Past the date range there is no value.
std::string EstimatedEndText(const Tzk_ProgressChart& c) {
  bool ok = false;
  const auto end = c.EstimatedEnd(&ok);
  if (!ok) return {};
  const QDateTime endTime = LocalTime(end);
  const QDate today = LocalTime(c.SystemNow()).date();
  // Remaining time is in days: 0.001 is 86.4 seconds and shows seconds once half the work is done,
  // while 0.002 is 172.8 seconds and does not.
  const bool seconds = c.PercentReal() >= 0.5 && c.RemainingDays() * 86400.0 <= 120.0;
  std::string prefix;
  // Calendar dates are compared, not spans of 24 hours: at 23:50 an end at 00:10 already counts as
  // tomorrow.
  if (endTime.date() == today.addDays(1)) prefix = "Morgen ";
  else if (endTime.date() != today) prefix = endTime.toString("dd.MM.yyyy ").toStdString();
  return prefix + endTime.toString(seconds ? "HH:mm:ss" : "HH:mm").toStdString();
}

}  // namespace

// Gives the label and value of a two-column line. For the caption, description and percentage it
// returns false and leaves both strings alone, as DrawItems draws those itself. The chart must be
// set.
bool Tzk_ProgressCustomPainter::LineTexts(Tzk_ProgressChartViewOption option, std::string& label,
                                          std::string& value) const {
  const Tzk_ProgressChart& c = *chart_;
  const auto set = [&](std::string l, std::string v) {
    label = std::move(l);
    value = std::move(v);
    return true;
  };
  using K = Tzk_ProgressChart::TUnitScaleKind;
  const Tzk_ProgressChartItem& sample = c.Samples().Current();
  switch (option) {
    case vSpeed: return set("Geschwindigkeit", c.FormatSpeed(K::ViewSpeedOverall, sample.SpeedOverall));
    case vSpeedCurrent:
      return set("Geschwindigkeit momentan", c.FormatSpeed(K::ViewSpeedCurrent, sample.SpeedCurrent));
    case vEstimatedDuration: return set("Gesamtdauer geschätzt", SpanText(c.EstimatedDurationDays()));
    case vEstimatedEnd: return set("Geschätzte Fertigstellung", EstimatedEndText(c));
    case vEstimatedLeftTime: return set("Restdauer", FormatApproxDuration(c.RemainingDays()));
    // The span's own days: a run of 20 minutes across midnight has none.
    case vElapsedTime: return set("Verstrichene Zeit", SpanText(c.ElapsedDays()));
    // The current position counts as completed, so left and completed add up to the total. With 1
    // to 100 and position 40 the three lines show 60, 40 and 100 at a divisor of 1.
    case vStepsLeft: return set(Format("Verbleibende %s", {c.ViewUnit()}), StepsText(c, c.Max() - c.Position()));
    case vStepCompleted:
      return set(Format("%s abgeschlossen", {c.ViewUnit()}), StepsText(c, c.Position() - c.Min() + 1));
    case vStepAll: return set(Format("%s gesamt", {c.ViewUnit()}), StepsText(c, c.Max() - c.Min() + 1));
    case vUserDefined0:
    case vUserDefined1:
    case vUserDefined2: {
      // The index is a difference of enumerators, so the three user options must stay consecutive
      // and in this order.
      const auto& u = c.UserDefined(option - vUserDefined0);
      return set(u.Header, u.Value);
    }
    default: return false;
  }
}

void Tzk_ProgressCustomPainter::DrawItems(QPainter& p, const TViewItems& items) {
  // Records the texts of this pass as they are drawn, before any shortening to the available
  // width.
  lastDrawn_.clear();
  const QFont base = font();
  p.setBrush(Qt::NoBrush);
  p.setPen(palette().color(QPalette::WindowText));
  for (const TViewItem& item : items.Items()) {
    // Before a position is set only the caption and description appear. The other lines keep their
    // reserved space, so nothing moves when they come in.
    if (!chart_->PositionSet() && item.Option != vCaption && item.Option != vDescription) continue;
    const QRect r = item.Rect.ToQRect();
    switch (item.Option) {
      case vCaption:
        p.setFont(BoldFont(base));
        p.drawText(r, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip, Q(chart_->Caption()));
        lastDrawn_.push_back({item.Option, chart_->Caption(), {}});
        break;
      case vDescription: {
        // Word-wrapped; the last line that fits ends with an ellipsis when text is left over.
        const QString text = Q(chart_->Description());
        QFontMetrics fm(base);
        QTextLayout layout(text, base);
        layout.beginLayout();
        int y = r.top();
        while (true) {
          QTextLine line = layout.createLine();
          if (!line.isValid()) break;
          line.setLineWidth(r.width());
          // QRect's bottom is the last row inside, hence the added 1. In a box of 40 with lines of
          // 16, the line at 0 has room for another (32), but the one at 16 does not (48) and
          // becomes the last.
          const bool nextFits = y + 2 * fm.height() <= r.bottom() + 1;
          const int end = line.textStart() + line.textLength();
          if (!nextFits && end < text.size()) {
            p.drawText(QRect(r.left(), y, r.width(), fm.height()), Qt::AlignLeft | Qt::TextSingleLine,
                       fm.elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, r.width()));
            break;
          }
          p.drawText(QRect(r.left(), y, r.width(), fm.height()), Qt::AlignLeft | Qt::TextSingleLine,
                     text.mid(line.textStart(), line.textLength()).trimmed());
          y += fm.height();
          if (y + fm.height() > r.bottom() + 1) break;
        }
        layout.endLayout();
        lastDrawn_.push_back({item.Option, chart_->Description(), {}});
        break;
      }
      case vProgress: {
        // Written as a negation so that a ratio that is not a number is skipped as well.
        if (!(chart_->Samples().ProgressRatio(chart_->Samples().Current()) > 0)) break;
        const std::string text = Format("%.*n%% abgeschlossen", {std::min(chart_->PercentDecimals(), 3),
                                                                 chart_->PercentReal() * 100.0});
        p.setFont(ProgressFont(base));
        p.drawText(r, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip, Q(text));
        lastDrawn_.push_back({item.Option, text, {}});
        break;
      }
      default: {
        std::string label, value;
        if (!LineTexts(item.Option, label, value)) break;
        DrawLabelValue(p, item.Rect, label, value);
        lastDrawn_.push_back({item.Option, label, value});
        break;
      }
    }
    // DrawLabelValue measures with the painter's font, so the bold or enlarged font must not carry
    // over to the next line.
    p.setFont(base);
  }
}

// The value has priority over the label. It starts in a common column, moves left when it would
// pass the right edge, and is shortened only if the whole width is too small.
void Tzk_ProgressCustomPainter::DrawLabelValue(QPainter& p, const TRectI& r, const std::string& label,
                                               const std::string& value) {
  const QFontMetrics fm(p.font());
  const QString l = Q(label), v = Q(value);
  int valueLeft = r.L + std::max(Scale(250), fm.horizontalAdvance(l + "_"));
  const int valueWidth = fm.horizontalAdvance(v);
  // With a left edge of 0, a right edge of 300 and a value 80 wide, a start at 250 would end at
  // 330, so it moves to 220. At a scale of 1 that leaves the label 215.
  if (valueLeft + valueWidth > r.R) valueLeft = std::max(r.L, r.R - valueWidth);
  const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine;
  // Measured widths are whole pixels, the elision's are not: a text that fits by the former
  // stays whole.
  auto fit = [&](const QString& t, int width) {
    return fm.horizontalAdvance(t) <= width ? t : fm.elidedText(t, Qt::ElideRight, width);
  };
  p.drawText(QRect(valueLeft, r.T, r.R - valueLeft, r.H()), flags | Qt::TextDontClip, fit(v, r.R - valueLeft));
  const int labelRight = valueLeft - Scale(5);
  // A label left with no more than a few pixels is dropped, as only an ellipsis would remain.
  if (labelRight - r.L > Scale(10))
    p.drawText(QRect(r.L, r.T, labelRight - r.L, r.H()), flags, fit(l, labelRight - r.L));
}

// ---- Tzk_ProgressPainterDefault ----

Tzk_ProgressPainterDefault::Tzk_ProgressPainterDefault(QWidget* parent) : Tzk_ProgressCustomPainter(parent) {}

void Tzk_ProgressPainterDefault::DoLayout(TViewItems& items) {
  TRectI client{0, 0, width(), height()};
  // Auto height lays out without a lower limit, so each enabled line finds room. Half of the
  // largest integer leaves space for additions without overflow.
  if (IsAutoHeight()) client.B = INT_MAX / 2;
  items.BeginLayout(ProgressChart(), font(), client, ViewOptions(), Scale(28));
  items.AddLines({vCaption, vDescription}, 0.25);
  items.AddLines({vProgress}, 0.25);
  // With auto height the free space is practically endless, so the chart needs a fixed height.
  // Otherwise it fills what the texts leave, and the lines below are stacked from the bottom.
  if (!ChartFillsClient() || IsAutoHeight()) items.AddDrawArea(Scale(ChartAreaHeight()));
  else items.SwitchToBottom();
  items.AddLines({vSpeed, vSpeedCurrent}, 0.5);
  items.AddLines({vEstimatedDuration, vElapsedTime, vEstimatedEnd}, 0.5);
  items.AddLines({vStepAll, vStepCompleted, vStepsLeft}, 0.5);
  items.AddLines({vEstimatedLeftTime}, 0.5);
  items.AddLines({vUserDefined0, vUserDefined1, vUserDefined2}, 0.5);
  items.EndLayout();
  TRectI r = items.ChartRect();
  // At a scale of 1, an area of 20 grows to 24 and the margins then take it to 16. DoPaint and
  // Invalidate raise it to 24 again.
  r.B = std::max(r.B, r.T + Scale(24));
  r.T += Scale(4);
  r.B -= Scale(4);
  items.SetChartRect(r);
}

void Tzk_ProgressPainterDefault::DoPaint(QPainter& p) {
  Tzk_ProgressChart& chart = *ProgressChart();
  const TColor own = FromQColor(palette().color(QPalette::Window));
  const TColor cbg = chart.ChartBackgroundColor();
  TChartPaint cp;
  // This colour is what the opaque blends mix with, so it needs a real value even when no chart
  // background is filled.
  cp.Background = cbg == clDefault ? clWhite : (cbg == clNone ? own : ColorToRGB(cbg));
  cp.Plus = chart.DrawMode() != Tzk_ProgressChart::TDrawMode::cdmGDI;
  cp.Gradient = chart.DrawMode() == Tzk_ProgressChart::TDrawMode::cdmGDIGradient;
  p.setRenderHint(QPainter::Antialiasing, cp.Plus);
  p.setRenderHint(QPainter::SmoothPixmapTransform, cp.Plus);
  // Filled before the layout is requested, so a paint that ends early for a resize still has its
  // background. With clNone nothing is filled and the parent shows through.
  if (cbg != clNone) p.fillRect(rect(), ToQColor(own));

  const TViewItems* items = Layout();
  if (!items) return;
  cp.Rect = items->ChartRect();
  TRectI& r = cp.Rect;
  // Reaches the drawing steps through the reference into cp. The same minimum and the threshold of
  // 64 below appear in Invalidate; they must agree, or the bar would be made in one place and
  // dropped in the other.
  r.B = std::max(r.B, r.T + Scale(24));

  const bool hasChart = r.H() >= Scale(64);
  if (cbg != clNone && hasChart) p.fillRect(r.ToQRect(), ToQColor(cbg == clDefault ? clWindow : cbg));

  const Tzk_ProgressChartArray& samples = chart.Samples();
  cp.Color = chart.GetEffectiveChartColor();

  if (hasChart) {
    ReleaseStyleBar();
    if (cbg != clNone) FillProgress(p, cp);
  } else {
    GetStyleBar();
    // An existing bar may still stand where LayoutChanged put it, so it is placed again now that
    // the layout is known.
    PlaceStyleBar();
  }

  if (hasChart && samples.MaxSpeed() > 0 && r.H() > Scale(64)) {
    const QPolygon curve = CurvePoints(r);
    // The order sets what covers what: the area lies under the grid, and the curve and its speed
    // text lie over both.
    FillUnderCurve(p, cp, curve);
    DrawGridAndFrame(p, cp);
    DrawCurve(p, cp, curve);
    DrawSpeedText(p, r, curve.back().y());
  } else if (hasChart) {
    DrawGridAndFrame(p, cp);
  }

  DrawItems(p, *items);
}

// The part of the chart the progress has reached.
void Tzk_ProgressPainterDefault::FillProgress(QPainter& p, const TChartPaint& cp) {
  const Tzk_ProgressChartArray& samples = ProgressChart()->Samples();
  TRectI progress = cp.Rect;
  // The width is cut to whole pixels, so a very small ratio gives 0 and nothing is filled.
  progress.R = cp.Rect.L + static_cast<int>(cp.Rect.W() * samples.ProgressRatio(samples.Current()));
  if (progress.W() <= 0) return;
  if (!cp.Plus) {
    p.fillRect(progress.ToQRect(), ToQColor(BlendColors(cp.Color, cp.Background, 0.15)));
  } else if (cp.Gradient) {
    QLinearGradient g(progress.L, 0, progress.R, 0);
    g.setColorAt(0, Alpha(cp.Color, 20));
    g.setColorAt(1, Alpha(cp.Color, 60));
    p.fillRect(progress.ToQRect(), g);
  } else {
    // An alpha of 38 out of 255 is about 0.15, the blend factor of the branch without
    // transparency.
    p.fillRect(progress.ToQRect(), Alpha(cp.Color, 38));
  }
}

// The speed curve over the progress: committed samples, then the current one (the last point),
// smoothed in the mode of the current speed.
QPolygon Tzk_ProgressPainterDefault::CurvePoints(const TRectI& r) {
  Tzk_ProgressChart& chart = *ProgressChart();
  const Tzk_ProgressChartArray& samples = chart.Samples();
  std::vector<const Tzk_ProgressChartItem*> src;
  for (const auto& s : samples.Items()) src.push_back(&s);
  // The current sample is added even when none is committed, so the result is never empty and
  // callers may use its last point.
  src.push_back(&samples.Current());
  double largest = 0;
  for (const auto* s : src) largest = std::max(largest, samples.SpeedRatio(*s));
  // The factor leaves headroom. Between 10 and 130 the highest speed lands at 130 - 120 / 1.2 =
  // 30, not at the top edge. A largest ratio of 0 is replaced by 1 to avoid dividing by zero.
  const double div = 1.2 * (largest == 0 ? 1.0 : largest);
  QPolygon pts;
  for (const auto* s : src) {
    const int x = r.L + RoundHalfEvenInt(r.W() * samples.ProgressRatio(*s));
    const int y = std::clamp(RoundHalfEvenInt(samples.SpeedRatio(*s) * (r.T - r.B) / div + r.B), r.T, r.B);
    pts.append(QPoint(x, y));
  }
  const int cur = static_cast<int>(pts.size()) - 1;
  // The curve starts at the left edge even if the first sample came later. A first speed of zero
  // takes the second point's height, which avoids a steep rise at the start.
  pts[0].setX(r.L);
  if (cur > 0 && pts[0].y() == r.B) pts[0].setY(pts[1].y());
  const std::int64_t n = chart.SmoothingLevel();
  if (chart.Mode() == Tzk_ProgressChart::TModes::cmCurrent && n > 0 && samples.Items().size() > 2 &&
      chart.Max() - chart.Min() > 5) {
    // Each pass weights a point double against its neighbours: 60 between two points at 100
    // becomes 80. It works in place, so the left neighbour is already smoothed. Both end points
    // stay fixed, which keeps the last one at the level used for the speed line and text.
    for (std::int64_t k = 0; k < n; ++k)
      for (int i = 1; i < cur; ++i)
        pts[i].setY(RoundHalfEvenInt((2.0 * pts[i].y() + pts[i - 1].y() + pts[i + 1].y()) / 4.0));
  }
  return pts;
}

void Tzk_ProgressPainterDefault::FillUnderCurve(QPainter& p, const TChartPaint& cp, const QPolygon& curve) {
  const TRectI& r = cp.Rect;
  QPolygon poly = curve;
  // Closes the outline along the last pixel row inside the area. The polygon is a copy, so the
  // curve itself stays open for DrawCurve.
  poly.append(QPoint(curve.back().x(), r.B - 1));
  poly.append(QPoint(r.L, r.B - 1));
  p.setPen(Qt::NoPen);
  if (cp.Plus) {
    if (cp.Gradient) {
      QLinearGradient g(0, r.T, 0, r.B);
      g.setColorAt(0, Alpha(cp.Color, 125));
      g.setColorAt(1, Alpha(cp.Color, 0));
      p.setBrush(g);
    } else {
      p.setBrush(Alpha(cp.Color, 75));
    }
  } else {
    p.setBrush(ToQColor(BlendColors(cp.Color, cp.Background, 0.33)));
  }
  p.drawPolygon(poly);
  p.setBrush(Qt::NoBrush);
}

void Tzk_ProgressPainterDefault::DrawGridAndFrame(QPainter& p, const TChartPaint& cp) {
  if (HasViewOption(ViewOptions(), vDrawGrid)) DrawGrid(p, cp.Rect, cp.Color, cp.Background, cp.Plus);
  if (HasViewOption(ViewOptions(), vDrawBorder)) DrawFrame(p, cp.Rect, cp.Color, cp.Plus);
}

// The curve and the level line of the current speed: the line under the curve with smoothing,
// over it without.
void Tzk_ProgressPainterDefault::DrawCurve(QPainter& p, const TChartPaint& cp, const QPolygon& curve) {
  const int w3 = Scale(3);
  if (cp.Plus) {
    // Pixel centres lie on whole coordinates in the design's drawing model.
    auto shifted = [](const QPolygon& poly, double dx, double dy) {
      QPolygonF f;
      for (const QPoint& pt : poly) f.append(QPointF(pt.x() + dx, pt.y() + dy));
      return f;
    };
    if (HasViewOption(ViewOptions(), cDrawLineShadow)) {
      p.setPen(QPen(QColor(0, 0, 0, 128), w3, Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin));
      // The shadow is the same curve moved left and down by one scaled pixel, drawn first so that
      // the curve covers most of it.
      p.drawPolyline(shifted(curve, 0.5 - Scale(1), 0.5 + Scale(1)));
    }
    p.setPen(QPen(ToQColor(cp.Color), w3, Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin));
    p.drawPolyline(shifted(curve, 0.5, 0.5));
    DrawCurrentSpeedLine(p, cp, curve.back().y());
  } else {
    DrawCurrentSpeedLine(p, cp, curve.back().y());
    p.setPen(QPen(ToQColor(cp.Color), w3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(curve);
  }
}

void Tzk_ProgressPainterDefault::DrawCurrentSpeedLine(QPainter& p, const TChartPaint& cp, int y) {
  const TRectI& r = cp.Rect;
  p.save();
  const int fw = ProgressChart()->FrameLineWidth();
  // The clip keeps the line off the frame, and at zero speed, where y equals the lower edge, the
  // line is not visible. Save and restore confine the clip and the disabled antialiasing to this
  // line.
  p.setClipRect(QRect(r.L + fw, r.T + fw, r.W() - 2 * fw, r.H() - 2 * fw));
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(QPen(ToQColor(BlendColors(cp.Color, RGB(0x60, 0x60, 0x60), 0.75)), 1));
  p.drawLine(r.L + 1, y, r.R - 2, y);
  p.restore();
}

// The speed the curve ends at, right-aligned above its level line.
void Tzk_ProgressPainterDefault::DrawSpeedText(QPainter& p, const TRectI& r, int y) {
  Tzk_ProgressChart& chart = *ProgressChart();
  const Tzk_ProgressChartItem& now = chart.Samples().Current();
  const double speed = chart.Mode() == Tzk_ProgressChart::TModes::cmCurrent ? now.SpeedCurrent : now.SpeedOverall;
  const QString text = Q(chart.FormatSpeed(Tzk_ProgressChart::TUnitScaleKind::ViewSpeedInChart, speed));
  p.setPen(palette().color(QPalette::WindowText));
  const QFontMetrics fm(p.font());
  // The box ends at y, so the text stands on the level line.
  p.drawText(QRect(r.L, y - fm.height(), r.W(), fm.height()), Qt::AlignRight | Qt::AlignBottom | Qt::TextSingleLine,
             text);
}

void Tzk_ProgressPainterDefault::DrawGrid(QPainter& p, const TRectI& r, TColor c, TColor bg, bool plus) {
  if (!(r.H() > Scale(50))) return;
  p.save();
  if (plus) {
    p.setPen(QPen(Alpha(c, 32), Scale(1)));
    p.translate(0.5, 0.5);
  } else {
    p.setPen(QPen(ToQColor(BlendColors(bg, c, 0.9)), 1));
  }
  const int nx = Divisions(r.W(), Scale(5));
  for (int i = 1; i < nx; ++i) {
    // Each position is computed from the index rather than by adding a rounded step, so rounding
    // errors do not build up towards the right edge.
    const int x = r.L + MulDiv(r.W(), i, nx);
    p.drawLine(x, r.T + 1, x, r.B - 2);
  }
  const int ny = Divisions(r.H(), Scale(2));
  for (int j = 1; j < ny; ++j) {
    const int y = r.T + MulDiv(r.H(), j, ny);
    p.drawLine(r.L + 1, y, r.R - 2, y);
  }
  p.restore();
}

void Tzk_ProgressPainterDefault::DrawFrame(QPainter& p, const TRectI& r, TColor c, bool plus) {
  const int fw = ProgressChart()->FrameLineWidth();
  const int w = Scale(fw);
  TRectI f = r;
  // A pen is centred on its path, so moving in by half its width keeps the outer half inside the
  // area. At a width of 1 the shift is 0.
  f.L += w / 2;
  f.T += w / 2;
  f.R -= w / 2;
  f.B -= w / 2;
  p.save();
  p.setBrush(Qt::NoBrush);
  if (plus) {
    p.setPen(QPen(Alpha(BlendWithGray(c, 0.5), 160), w));
    p.drawRect(QRectF(f.L + 0.5, f.T + 0.5, f.W() - 1, f.H() - 1));
  } else {
    p.setPen(QPen(ToQColor(BlendColors(c, clSilver, 0.5)), fw));
    p.drawRect(QRect(f.L, f.T, f.W() - 1, f.H() - 1));
  }
  p.restore();
}

int Tzk_ProgressPainterDefault::StyleBarValue() const {
  // The bar counts in hundredths of a percent, so 0.4567 becomes 4567 of 10000.
  return RoundHalfEvenInt(ProgressChart()->PercentReal() * 10000);
}

// Creates the bar on first need and afterwards returns the same one. It is placed before it is
// shown, and show is needed because a child added to a visible parent stays hidden.
QProgressBar* Tzk_ProgressPainterDefault::GetStyleBar() {
  if (!styleBar_) {
    styleBar_ = new QProgressBar(this);
    styleBar_->setTextVisible(false);
    styleBar_->setRange(0, 10000);
    styleBar_->setValue(ProgressChart() ? StyleBarValue() : 0);
    PlaceStyleBar();
    styleBar_->show();
  }
  return styleBar_;
}

void Tzk_ProgressPainterDefault::ReleaseStyleBar() {
  if (!styleBar_) return;
  // Deleted later: this may run inside a paint of its parent.
  styleBar_->hide();
  styleBar_->deleteLater();
  // Cleared at once, so a later GetStyleBar makes a new bar instead of using the one awaiting
  // deletion.
  styleBar_ = nullptr;
}

void Tzk_ProgressPainterDefault::PlaceStyleBar() {
  if (!styleBar_) return;
  const int top = items_ ? items_->ChartRect().T : 0;
  styleBar_->setGeometry(0, top, width(), Scale(20));
}

void Tzk_ProgressPainterDefault::Invalidate() {
  Tzk_ProgressCustomPainter::Invalidate();
  // The bar is a child widget: made or dropped here rather than only inside a paint.
  if (const TViewItems* items = ProgressChart() ? Layout() : nullptr) {
    TRectI r = items->ChartRect();
    r.B = std::max(r.B, r.T + Scale(24));
    if (r.H() >= Scale(64)) ReleaseStyleBar();
    else GetStyleBar();
  }
}

void Tzk_ProgressPainterDefault::LayoutChanged() {
  Tzk_ProgressCustomPainter::LayoutChanged();
  // The layout has just been dropped, so the bar takes the new width but sits at the top until
  // DoPaint places it again.
  PlaceStyleBar();
}

void Tzk_ProgressPainterDefault::ChartReset() {
  if (!styleBar_ || !ProgressChart()) return;
  styleBar_->setRange(0, 10000);
  styleBar_->setValue(StyleBarValue());
}

// Moves only the bar, and only when its value differs. Repainting the texts and the curve is left
// to Invalidate.
void Tzk_ProgressPainterDefault::PositionChanged() {
  if (!styleBar_ || !ProgressChart()) return;
  if (styleBar_->value() != StyleBarValue()) styleBar_->setValue(StyleBarValue());
}

}  // namespace quor::ui
