// The painters of the progress chart: the base with the text-line layout and the drawing of
// every text line, and the default painter with the progress fill, the speed curve, grid and
// frame, or a plain progress bar where the chart has too little room.
//
// Painters are child widgets without a background fill of their own, so the chart's parent
// shows through where they leave the area unpainted. Qt's backing store double-buffers them.
// Pixel sizes pass through the main scaler. Painting never throws.
#pragma once

#include "ui_components/progress_chart.h"

#include <QFont>
#include <QPolygon>
#include <QRect>

#include <memory>
#include <string>
#include <vector>

class QPainter;
class QProgressBar;

namespace quor::ui {

// Registers the painter classes of this library (the default painter first). Called once at
// window start-up; charts made before it get no painter.
void RegisterDefaultPainters();

// A rectangle with the platform's exclusive right and bottom edges.
struct TRectI {
  int L = 0, T = 0, R = 0, B = 0;
  int W() const { return R - L; }
  int H() const { return B - T; }
  QRect ToQRect() const { return QRect(L, T, R - L, B - T); }
  bool operator==(const TRectI&) const = default;
};

class Tzk_ProgressCustomPainter : public QWidget, public Izk_ProgressChartPainter {
 public:
  explicit Tzk_ProgressCustomPainter(QWidget* parent = nullptr);
  ~Tzk_ProgressCustomPainter() override;
  virtual const char* ClassName() const { return "Tzk_ProgressCustomPainter"; }

  struct TViewItem {
    Tzk_ProgressChartViewOption Option;
    TRectI Rect;
    int ExtraSpace = 0;
  };

  // The line layout.
  class TViewItems {
   public:
    void BeginLayout(Tzk_ProgressChart* chart, const QFont& font, TRectI rect, Tzk_ProgressChartViewOptions options,
                     int reserve);
    bool AddLine(Tzk_ProgressChartViewOption option);
    void AddLines(std::initializer_list<Tzk_ProgressChartViewOption> options, double spacing);
    void AddSpace(double factor);
    void AddDrawArea(int height);
    void SwitchToBottom() { bottomMode_ = true; }
    void EndLayout();

    const std::vector<TViewItem>& Items() const { return items_; }
    TRectI ChartRect() const { return chartRect_; }
    void SetChartRect(TRectI r) { chartRect_ = r; }
    int ContentBottom() const { return contentBottom_; }
    int LineHeight() const { return lineHeight_; }

   private:
    Tzk_ProgressChart* chart_ = nullptr;
    QFont font_;
    Tzk_ProgressChartViewOptions options_ = 0;
    int lineHeight_ = 0;
    TRectI rect_;
    int top_ = 0, bottom_ = 0;
    int reserve_ = 0;
    bool bottomMode_ = false;
    std::vector<std::size_t> bottomItems_;
    TRectI drawArea_;
    bool drawAreaPlaced_ = false;
    int contentBottom_ = 0;
    TRectI chartRect_;
    std::vector<TViewItem> items_;
  };

  // What the last paint wrote, line by line (the caption's and description's text as label).
  struct TDrawnItem {
    Tzk_ProgressChartViewOption Option;
    std::string Label;
    std::string Value;
    bool operator==(const TDrawnItem&) const = default;
  };
  const std::vector<TDrawnItem>& LastDrawnItems() const { return lastDrawn_; }

  Tzk_ProgressChart* ProgressChart() const { return chart_; }
  Tzk_ProgressChartViewOptions ViewOptions() const;
  bool IsAutoHeight() const { return autoHeight_; }
  bool AutoHeightRequested() const { return autoHeightRequested_; }
  // The laid-out lines, made now when missing (null without a chart).
  const TViewItems* Layout();
  static int Scale(int n);

  // Izk_ProgressChartPainter
  void SetViewOptions(Tzk_ProgressChartViewOptions options) override;
  void SetProgressChart(Tzk_ProgressChart* chart) override;
  void SetAutoHeight(bool on) override;
  void Detach() override { SetProgressChart(nullptr); }
  void Paint() override;
  void Invalidate() override;
  void Update() override;
  void LayoutChanged() override;
  void ChartReset() override {}
  void PositionChanged() override {}

 protected:
  // Lays the lines out into `items` (rect: the client area, bottom unbounded with auto height).
  virtual void DoLayout(TViewItems& items) { (void)items; }
  virtual void DoPaint(QPainter& p) { (void)p; }
  // Sizes the chart (or this painter) to the content; true when a height changed.
  bool AdjustHeight(int contentHeight);
  bool IsMainPainter() const;
  void DrawItems(QPainter& p, const TViewItems& items);
  void DrawLabelValue(QPainter& p, const TRectI& r, const std::string& label, const std::string& value);
  // The line texts of one option (label, value); false when the line draws nothing.
  bool LineTexts(Tzk_ProgressChartViewOption option, std::string& label, std::string& value) const;

  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

  std::unique_ptr<TViewItems> items_;

 private:
  void UpdateEffectiveAutoHeight();

  Tzk_ProgressChartViewOptions viewOptions_ = kDefaultViewOptions;
  bool autoHeightRequested_ = false;
  bool autoHeight_ = false;
  bool dirty_ = false;
  Tzk_ProgressChart* chart_ = nullptr;
  std::vector<TDrawnItem> lastDrawn_;
};

class Tzk_ProgressPainterDefault : public Tzk_ProgressCustomPainter {
 public:
  explicit Tzk_ProgressPainterDefault(QWidget* parent = nullptr);
  const char* ClassName() const override { return "Tzk_ProgressPainterDefault"; }
  virtual int ChartAreaHeight() const { return 140; }
  virtual bool ChartFillsClient() const { return true; }

  // The plain bar standing in for the chart while it has too little room (null otherwise).
  QProgressBar* StyleBar() const { return styleBar_; }

  void Invalidate() override;
  void LayoutChanged() override;
  void ChartReset() override;
  void PositionChanged() override;

 protected:
  void DoLayout(TViewItems& items) override;
  void DoPaint(QPainter& p) override;

 private:
  QProgressBar* GetStyleBar();
  void ReleaseStyleBar();
  void PlaceStyleBar();
  int StyleBarValue() const;
  // What the chart's drawing steps share: its rectangle, colours and drawing mode.
  struct TChartPaint {
    TRectI Rect;
    TColor Color = 0;
    TColor Background = 0;
    bool Plus = false;      // anti-aliased, with alpha
    bool Gradient = false;  // and with gradients
  };
  void FillProgress(QPainter& p, const TChartPaint& cp);
  QPolygon CurvePoints(const TRectI& r);
  void FillUnderCurve(QPainter& p, const TChartPaint& cp, const QPolygon& curve);
  void DrawGridAndFrame(QPainter& p, const TChartPaint& cp);
  void DrawCurve(QPainter& p, const TChartPaint& cp, const QPolygon& curve);
  void DrawCurrentSpeedLine(QPainter& p, const TChartPaint& cp, int y);
  void DrawSpeedText(QPainter& p, const TRectI& r, int y);
  void DrawGrid(QPainter& p, const TRectI& r, TColor c, TColor bg, bool plus);
  void DrawFrame(QPainter& p, const TRectI& r, TColor c, bool plus);

  QProgressBar* styleBar_ = nullptr;
};

}  // namespace quor::ui
