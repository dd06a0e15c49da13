/*
 * Drives a progress chart through resets and positions and checks its numbers, the lines its
 * painter writes and the pixels it draws. Time comes from a manual clock, so speeds and estimates
 * are exact. Text checks grab the host widget first, because the painter's item list is read after
 * a paint; pixel checks sample the grabbed image at places worked out from the painter's layout.
 * Painter classes, ready handlers and the taskbar backend are shared beyond a single chart, so a
 * test that changes them puts them back before it ends.
 */
#include "ui_components/align_layout.h"
#include "ui_components/progress_chart.h"
#include "ui_components/progress_chart_painters.h"
#include "ui_components/scaler.h"
#include "ui_components/taskbar_progress.h"
#include "ui_components/tests/gui_test_env.h"
#include "ui_components/ui_application.h"
#include "ui_components/ui_numbers.h"

#include <QDateTime>
#include <QProgressBar>
#include <QTest>
#include <QTimeZone>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace quor::ui {
namespace {

using namespace std::chrono_literals;
using Kind = Tzk_ProgressChart::TUnitScaleKind;

// A spy attached to a chart: what it was told, and on which thread.
class SpyPainter : public Izk_ProgressChartPainter {
 public:
  void SetViewOptions(Tzk_ProgressChartViewOptions) override {}
  void SetProgressChart(Tzk_ProgressChart*) override {}
  void SetAutoHeight(bool) override {}
  void Detach() override {}
  void Paint() override {}
  void Invalidate() override {}
  void Update() override {}
  void LayoutChanged() override {}
  void ChartReset() override {}
  void PositionChanged() override {
    // Stored before positionChanged, so a thread that sees that flag set also finds the thread
    // answer in place.
    onMainThread = plat::IsMainThread();
    positionChanged.store(true);
  }
  // Both flags are atomic because the worker thread reads while the main thread writes.
  std::atomic<bool> positionChanged{false};
  std::atomic<bool> onMainThread{false};
};

class ProgressChartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetScreenDpiForTesting(96);
    // Has to come before the chart is made: a chart built with no registered class has no painter
    // until it is first painted.
    RegisterDefaultPainters();
    host_ = std::make_unique<QWidget>();
    host_->resize(500, 300);
    chart_ = new Tzk_ProgressChart(host_.get(), &clock_);
  }
  void TearDown() override { SetScreenDpiForTesting(0); }

  // Looks the painter up afresh on each call, since a chart can replace it. Classes derived from
  // the default painter pass the cast too.
  Tzk_ProgressPainterDefault& Painter() {
    auto* p = dynamic_cast<Tzk_ProgressPainterDefault*>(chart_->MainPainterWidget());
    EXPECT_NE(p, nullptr);
    return *p;
  }
  // Paints once and returns what the painter wrote.
  std::vector<Tzk_ProgressCustomPainter::TDrawnItem> Drawn() {
    (void)host_->grab();
    return Painter().LastDrawnItems();
  }
  // Repaints on each call and takes the first line with that option. The fallback text tells a
  // line that was not drawn from one drawn with an empty value.
  std::string DrawnValue(Tzk_ProgressChartViewOption o) {
    for (const auto& d : Drawn())
      if (d.Option == o) return d.Value;
    return "<not drawn>";
  }
  std::string DrawnLabel(Tzk_ProgressChartViewOption o) {
    for (const auto& d : Drawn())
      if (d.Option == o) return d.Label;
    return "<not drawn>";
  }
  // Reads the date and time in the system's own zone, so the cases around midnight lie at local
  // midnight wherever the tests run.
  static std::chrono::system_clock::time_point Local(int y, int mo, int d, int h, int mi) {
    const QDateTime t(QDate(y, mo, d), QTime(h, mi), QTimeZone::systemTimeZone());
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
  }

  // Declared before host_ because members are destroyed in reverse order: the chart is a child of
  // host_ and must go while its clock still exists.
  plat::ManualClock clock_;
  std::unique_ptr<QWidget> host_;
  Tzk_ProgressChart* chart_ = nullptr;
};

TEST_F(ProgressChartTest, Defaults) {
  EXPECT_EQ(chart_->Min(), 1);
  EXPECT_EQ(chart_->Max(), 100);
  // The starting position lies below Min. Clamping comes with SetPosition, which turns a 0 in this
  // range into 1.
  EXPECT_EQ(chart_->Position(), 0);
  EXPECT_EQ(chart_->Caption(), "Fortschritt");
  EXPECT_EQ(chart_->ViewOptions(), 0b11000001011111101u);
  // The chart takes the size its parent has at construction, so the host is resized first.
  EXPECT_EQ(chart_->size(), QSize(500, 300));
  EXPECT_EQ(chart_->GetEffectiveChartColor(), RGB(192, 220, 192));
  // From here on the setters get values outside their range and the getters show what is kept
  // instead: clNone becomes clDefault, a divisor of 0 becomes 1 so that it can still divide, and
  // -500 stops at -100.
  chart_->SetChartColor(clNone);
  EXPECT_EQ(chart_->ChartColor(), clDefault);
  chart_->SetDivisor(0);
  EXPECT_EQ(chart_->Divisor(), 1);
  chart_->SetLineHeightPercent(7);
  EXPECT_EQ(chart_->LineHeightPercent(), 3);
  chart_->SetProgressionsFaktor(-500);
  EXPECT_EQ(chart_->ProgressionsFaktor(), -100);
  chart_->SetSmoothingLevel(11);
  EXPECT_EQ(chart_->SmoothingLevel(), 10);
  EXPECT_STREQ(Tzk_ProgressChart::InfoIntern(), "ENABLE_HOOKS;RTTI_ENABLE");
  EXPECT_EQ(Painter().ClassName(), std::string("Tzk_ProgressPainterDefault"));
}

TEST_F(ProgressChartTest, PositionsAreClampedAndGiveThePercentage) {
  const struct {
    std::int64_t min, max, set, position;
    double percent;
  } cases[] = {{1, 100, 0, 1, 0}, {0, 100, 50, 50, .5}, {0, 100, 150, 100, 1}, {5, 5, 7, 5, 0}};
  for (const auto& c : cases) {
    chart_->Reset(false, c.min, c.max);
    chart_->SetPosition(c.set);
    EXPECT_EQ(chart_->Position(), c.position) << c.min << ".." << c.max << " set " << c.set;
    EXPECT_DOUBLE_EQ(chart_->PercentReal(), c.percent) << c.min << ".." << c.max << " set " << c.set;
  }
  // Still the state of the last case, so the estimate has to cope with the empty range as well.
  EXPECT_EQ(chart_->EstimatedDurationDays(), 0);  // Min = Max
}

TEST_F(ProgressChartTest, ProgressionFactorBendsTheTimeFraction) {
  const struct {
    int factor;
    double percentTime;
  } cases[] = {{10, .475}, {0, .5}, {-100, .75}, {100, .25}};
  for (const auto& c : cases) {
    chart_->Reset(false, 0, 100);
    chart_->SetProgressionsFaktor(c.factor);
    clock_.Advance(1000ms);
    chart_->SetPosition(50);
    EXPECT_DOUBLE_EQ(chart_->PercentTime(), c.percentTime) << c.factor;
    // The estimate is the elapsed time divided by the time fraction. With one second gone, .25
    // gives 4 seconds and .75 gives 1.33; the factor 86400 turns days into seconds.
    EXPECT_DOUBLE_EQ(chart_->EstimatedDurationDays() * 86400.0, 1.0 / c.percentTime) << c.factor;
  }
}

TEST_F(ProgressChartTest, SamplesCommitOnAFractionStepOrAfterThreeSeconds) {
  const struct {
    std::int64_t position;  // of 10000, after a first step to 50
    std::chrono::milliseconds wait;
    std::size_t committed;
  } cases[] = {{90, 0ms, 1}, {100, 0ms, 2}, {56, 0ms, 1}, {56, 3000ms, 2}};
  for (const auto& c : cases) {
    chart_->Reset(false, 0, 10000);
    chart_->SetPosition(40);  // .004: no commit
    EXPECT_EQ(chart_->Samples().Items().size(), 0u);
    chart_->SetPosition(50);  // .005 from 0: commit
    ASSERT_EQ(chart_->Samples().Items().size(), 1u);
    clock_.Advance(c.wait);
    chart_->SetPosition(c.position);
    EXPECT_EQ(chart_->Samples().Items().size(), c.committed) << c.position << " after " << c.wait.count();
  }
  // No increase, no sample change; the average still records it.
  const auto total = chart_->Samples().Current().ProgressTotal;
  // The chart still stands at 56 from the last case, so this is a step back.
  chart_->SetPosition(10);
  EXPECT_EQ(chart_->Samples().Current().ProgressTotal, total);
}

TEST_F(ProgressChartTest, SpeedsOfTheCurrentSample) {
  chart_->Reset(false, 0, 1000);
  for (int i = 1; i <= 3; ++i) {
    // Advancing before the first position makes the overall speed count three seconds. The current
    // speed has only two, because its first entry opens the window without a duration.
    clock_.Advance(1000ms);
    chart_->SetPosition(i * 10);
  }
  EXPECT_FLOAT_EQ(chart_->Samples().Current().SpeedCurrent, 10.0f);  // (10 + 10) / 2 s
  EXPECT_FLOAT_EQ(chart_->Samples().Current().SpeedOverall, 10.0f);  // 30 in 3 s
  EXPECT_DOUBLE_EQ(chart_->Samples().MaxSpeed(), 10.0);
}

TEST_F(ProgressChartTest, FormatSpeed) {
  // Each kind has its own period: 2.5 per second is 150 a minute, and 1 per second is 3600 an
  // hour. The singular name is used when the shown number is 1.
  EXPECT_EQ(chart_->FormatSpeed(Kind::ViewSpeedOverall, 2.5), "150 Dinger je Min.");
  EXPECT_EQ(chart_->FormatSpeed(Kind::ViewSpeedInChart, 1), "1 Ding je Sek.");
  EXPECT_EQ(chart_->FormatSpeed(Kind::ViewSpeedCurrent, 1), "3.600 Dinger je Std.");
  chart_->SetDivisor(1024);
  chart_->SetViewUnit("KiB");
  chart_->SetViewUnitSingular("KiB");
  // 1048576 / 1024 is 1024, which three significant digits turn into 1020, written with a German
  // thousands point.
  EXPECT_EQ(chart_->FormatSpeed(Kind::ViewSpeedInChart, 1048576), "1.020 KiB je Sek.");
  // Two significant digits and one decimal: the same 1024 now reads 1.000,0.
  chart_->SetUnitScale(Kind::ViewSpeedInChart, {2, 1, Tzk_ProgressChart::TUnitPeriod::upSecond});
  EXPECT_EQ(chart_->FormatSpeed(Kind::ViewSpeedInChart, 1048576), "1.000,0 KiB je Sek.");
}

TEST_F(ProgressChartTest, PercentageDecimalsFollowTheEstimate) {
  // The estimates lie on either side of 1000 and just above 10000 and 100000 seconds; each limit
  // passed adds a decimal. At 1001 seconds a tenth of a percent takes about one second, so the
  // shown number keeps moving.
  const struct {
    int estimateSeconds;
    const char* text;
  } cases[] = {{999, "50% abgeschlossen"},
               {1001, "50,0% abgeschlossen"},
               {10001, "50,00% abgeschlossen"},
               {100001, "50,000% abgeschlossen"}};
  // Without a bend, half the progress is half the time, so the estimate is exactly twice the
  // elapsed time.
  chart_->SetProgressionsFaktor(0);
  for (const auto& c : cases) {
    chart_->Reset(false, 0, 100);
    // 500 ms per estimated second is half the estimate: 999 * 500 ms is 499.5 s, which at 50 of
    // 100 projects to 999 s.
    clock_.Advance(std::chrono::milliseconds(c.estimateSeconds * 500));
    chart_->SetPosition(50);
    EXPECT_EQ(DrawnLabel(vProgress), c.text) << c.estimateSeconds;
  }
}

// The days are the span's whole days and the time what is left of it, so the text adds up to
// the span wherever midnight falls.
TEST_F(ProgressChartTest, ElapsedTimeShowsTheSpansDaysAndTime) {
  chart_->SetViewOptions(chart_->ViewOptions() | ViewOptionBit(vElapsedTime));
  const struct {
    std::chrono::system_clock::time_point start;
    std::chrono::milliseconds span;
    const char* text;
  } cases[] = {{Local(2026, 3, 2, 23, 50), 20min, "00:20:00"},
               {Local(2026, 3, 2, 23, 59), 24h, "1 Tage 00:00:00"},
               {Local(2026, 3, 2, 10, 0), 2h, "02:00:00"},
               {Local(2026, 3, 2, 10, 0), 25h, "1 Tage 01:00:00"},
               {Local(2026, 3, 2, 10, 0), 47h, "1 Tage 23:00:00"},
               {Local(2026, 3, 2, 0, 0), 24h * 3 - 1s, "2 Tage 23:59:59"}};
  for (const auto& c : cases) {
    // Reset starts the span, so the wall clock is set before it and the advance alone lies between
    // start and position.
    clock_.SetSystemNow(c.start);
    chart_->Reset(false, 0, 100);
    clock_.Advance(c.span);
    chart_->SetPosition(10);
    EXPECT_EQ(DrawnValue(vElapsedTime), c.text);
  }
  quor::testing::SaveShot(host_->grab().toImage(), "progress_chart_elapsed_time");
}

TEST_F(ProgressChartTest, StepTextsAndCaptionOnlyBeforeTheFirstPosition) {
  chart_->SetViewOptions(chart_->ViewOptions() | ViewOptionBit(vStepAll) | ViewOptionBit(vStepCompleted));
  chart_->SetViewUnit("KiB");
  chart_->Reset(false, 0, 1000);
  const auto before = Drawn();
  // The step options are already on, yet nothing but the caption may appear. A fatal check, since
  // the first entry is read next.
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].Option, vCaption);
  EXPECT_EQ(before[0].Label, "Fortschritt");

  chart_->SetPosition(250);
  using D = Tzk_ProgressCustomPainter::TDrawnItem;
  const auto drawn = Drawn();
  auto has = [&](const D& want) { return std::find(drawn.begin(), drawn.end(), want) != drawn.end(); };
  // Completed and total count both ends of the range: 250 - 0 + 1 = 251 and 1000 - 0 + 1 = 1001.
  // The remaining 750 does not, so 251 + 750 gives the total.
  EXPECT_TRUE(has({vStepsLeft, "Verbleibende KiB", "750"}));
  EXPECT_TRUE(has({vStepCompleted, "KiB abgeschlossen", "251"}));
  EXPECT_TRUE(has({vStepAll, "KiB gesamt", "1.001"}));

  // Lines come top to bottom in the layout's order.
  std::vector<Tzk_ProgressChartViewOption> order;
  for (const auto& d : drawn) order.push_back(d.Option);
  EXPECT_EQ(order, (std::vector<Tzk_ProgressChartViewOption>{vCaption, vProgress, vSpeed, vSpeedCurrent,
                                                             vEstimatedDuration, vEstimatedEnd, vStepAll,
                                                             vStepCompleted, vStepsLeft, vEstimatedLeftTime}));
}

TEST_F(ProgressChartTest, UserLinesAndTheDownloadSink) {
  // One call sets the range to 0..1200 and the position to 300, and switches on the first user
  // line with the status code in its label and the text as its value.
  chart_->OnDownloadProgress(300, 1200, 7, "Daten werden geladen");
  EXPECT_EQ(chart_->Min(), 0);
  EXPECT_EQ(chart_->Max(), 1200);
  EXPECT_EQ(chart_->Position(), 300);
  EXPECT_TRUE(HasViewOption(chart_->ViewOptions(), vUserDefined0));
  EXPECT_EQ(DrawnLabel(vUserDefined0), "Message7");
  EXPECT_EQ(DrawnValue(vUserDefined0), "Daten werden geladen");
}

TEST_F(ProgressChartTest, PainterClassByNameOrTheDefault) {
  // Blanks around the name are trimmed and case is ignored in the lookup, but the spelling that
  // was passed in is what the property returns.
  chart_->SetPainterClass("  <tzk_progresspainterdefault> ");
  EXPECT_EQ(chart_->PainterClass(), "<tzk_progresspainterdefault>");
  EXPECT_EQ(Painter().ClassName(), std::string("Tzk_ProgressPainterDefault"));
  // An unknown name falls back to the default class and is not kept.
  chart_->SetPainterClass("Nope");
  EXPECT_EQ(chart_->PainterClass(), "(Default)");
  EXPECT_NE(chart_->MainPainterWidget(), nullptr);
  // Setting it again replaces the painter instead of stacking a second one.
  EXPECT_EQ(chart_->findChildren<Tzk_ProgressPainterDefault*>().size(), 1);
  // The count above covers the widgets and this one the chart's list, from which the replaced
  // painter must be gone too.
  EXPECT_EQ(chart_->Painters().size(), 1u);
}

TEST_F(ProgressChartTest, CtrlDoubleClickMakesTheLastClassTheDefault) {
  // Differs from the default painter in its class name alone, so the tests can tell which factory
  // ran.
  struct Other : Tzk_ProgressPainterDefault {
    using Tzk_ProgressPainterDefault::Tzk_ProgressPainterDefault;
    const char* ClassName() const override { return "TOtherPainter"; }
  };
  Tzk_ProgressChart::RegisterPainterClass({"TOtherPainter", [](Tzk_ProgressChart* o) -> QWidget* { return new Other(o); }});
  auto* named = new Tzk_ProgressChart(host_.get(), &clock_);
  // A chart that names its class is the control: it must keep its painter when the default
  // changes.
  named->SetPainterClass("<Tzk_ProgressPainterDefault>");
  QTest::mouseDClick(chart_, Qt::LeftButton, Qt::ControlModifier, QPoint(10, 10));
  EXPECT_EQ(Tzk_ProgressChart::DefaultPainterClass()->ClassName, "TOtherPainter");
  EXPECT_EQ(Painter().ClassName(), std::string("TOtherPainter"));
  EXPECT_EQ(dynamic_cast<Tzk_ProgressCustomPainter*>(named->MainPainterWidget())->ClassName(),
            std::string("Tzk_ProgressPainterDefault"));
  // The class list and the chosen default are static. Refilling the list keeps TOtherPainter out
  // of the tests that follow.
  Tzk_ProgressChart::ClearPainterClassesForTesting();
  RegisterDefaultPainters();
}

TEST_F(ProgressChartTest, AChartMadeBeforeThePaintersAreRegisteredGetsOneWhenPainted) {
  Tzk_ProgressChart::ClearPainterClassesForTesting();
  auto* early = new Tzk_ProgressChart(host_.get(), &clock_);
  EXPECT_EQ(early->MainPainterWidget(), nullptr);
  RegisterDefaultPainters();
  // Both charts fill the host, so this one is brought to the front to be the one in the saved
  // image.
  early->raise();
  (void)host_->grab();
  auto* painter = dynamic_cast<Tzk_ProgressPainterDefault*>(early->MainPainterWidget());
  ASSERT_NE(painter, nullptr);
  EXPECT_EQ(early->Painters().size(), 1u);
  const QImage shot = host_->grab().toImage();
  quor::testing::SaveShot(shot, "progress_chart_painter_at_paint");
  bool caption = false;
  for (const auto& d : painter->LastDrawnItems()) caption |= d.Option == vCaption;
  EXPECT_TRUE(caption);
  EXPECT_EQ(early->findChildren<Tzk_ProgressPainterDefault*>().size(), 1);
}

TEST_F(ProgressChartTest, AWidgetThatIsNoPainterGivesNoPainter) {
  // The factory returns a widget that lacks the painter interface. The chart keeps the class name
  // but destroys the widget, which is why no child is left.
  Tzk_ProgressChart::RegisterPainterClass({"TPlain", [](Tzk_ProgressChart* o) -> QWidget* { return new QWidget(o); }});
  chart_->SetPainterClass("<TPlain>");
  EXPECT_EQ(chart_->PainterClass(), "<TPlain>");
  EXPECT_EQ(chart_->MainPainterWidget(), nullptr);
  EXPECT_TRUE(chart_->findChildren<QWidget*>().empty());
  (void)host_->grab();  // painting does not put a default painter in its place
  EXPECT_EQ(chart_->MainPainterWidget(), nullptr);
  Tzk_ProgressChart::ClearPainterClassesForTesting();
  RegisterDefaultPainters();
}

TEST_F(ProgressChartTest, ReadyHandlersFireOnEachUpdateAtMax) {
  int calls = 0;
  // Handlers are registered for all charts, hence the check of the sender. This one captures
  // locals by reference and must be removed before the test returns.
  const int id = AddProgressChartReadyHandler([&](Tzk_ProgressChart& sender, double) {
    EXPECT_EQ(&sender, chart_);
    ++calls;
  });
  chart_->Reset(false, 0, 10);
  chart_->SetPosition(9);
  EXPECT_EQ(calls, 0);
  chart_->SetPosition(10);
  // 12 is cut to 10, so the position does not change, but the handler still fires a second time.
  chart_->SetPosition(12);
  EXPECT_EQ(calls, 2);
  RemoveProgressChartReadyHandler(id);
}

TEST_F(ProgressChartTest, TaskbarPainterMirrorsTheProgress) {
  TRecordingTaskbarProgress fake;
  Tzk_TaskBar3::SetBackendForTesting(&fake);
  chart_->Reset(false, 0, 200);
  chart_->SetShowInTaskBar(true);
  // The taskbar painter joins the main painter in the list instead of replacing it.
  EXPECT_EQ(chart_->Painters().size(), 2u);
  chart_->SetPosition(101);
  using C = TRecordingTaskbarProgress::TCall;
  // 101 of 200 is 50.5 percent and is sent as 50 of 100. The whole list is compared, so neither
  // Reset nor switching on may leave a call of its own.
  EXPECT_EQ(fake.Calls(), (std::vector<C>{{C::Value, 50, 100}, {C::State, 2, 0}}));
  fake.Clear();
  chart_->SetShowInTaskBar(false);
  EXPECT_EQ(fake.Calls(), (std::vector<C>{{C::State, 0, 0}}));
  EXPECT_EQ(chart_->Painters().size(), 1u);
  // The backend pointer refers to a local object and has to be cleared before that goes out of
  // scope.
  Tzk_TaskBar3::SetBackendForTesting(nullptr);
}

TEST_F(ProgressChartTest, AddDrawAreaRefusesTheBottomMode) {
  Tzk_ProgressCustomPainter::TViewItems items;
  // The layout is used on its own here, with no paint running.
  items.BeginLayout(chart_, chart_->font(), {0, 0, 100, 100}, kDefaultViewOptions, 28);
  items.SwitchToBottom();
  try {
    items.AddDrawArea(40);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "AddDrawArea nicht im Bottom-Bereich möglich");
  }
}

// ---- threads ----

TEST_F(ProgressChartTest, AWorkersSetPositionReturnsAfterTheMainThreadRanIt) {
  // The window start-up registers the painters and pumps the main-thread queue from Qt.
  Tzk_ProgressChart::ClearPainterClassesForTesting();
  InitUiComponents();
  EXPECT_EQ(Tzk_ProgressChart::RegisteredPainterClasses(), std::vector<std::string>{"Tzk_ProgressPainterDefault"});
  SpyPainter spy;
  chart_->AddPainter(&spy);
  chart_->Reset(false, 0, 100);
  std::atomic<bool> seenOnReturn{false}, done{false};
  // SetPosition holds the worker until the main thread has run the change, so the main thread must
  // keep pumping events until done is set. Joining first would leave both waiting for each other.
  std::thread worker([&] {
    chart_->SetPosition(50);
    // Read straight after the return: it is true only if the call waited for the painters to be
    // told.
    seenOnReturn = spy.positionChanged.load();
    chart_->Step(5);
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  worker.join();
  EXPECT_TRUE(seenOnReturn);
  EXPECT_TRUE(spy.onMainThread);
  EXPECT_EQ(chart_->Position(), 55);
  // The spy lives on the stack and the chart outlives it, so it is taken out before the test ends.
  chart_->RemovePainter(&spy);
  FinalizeUiComponents();
}

// ---- pixels ----

// The chart rectangle and the middle of a grid cell (20 columns, `rows` rows).
struct Grid {
  TRectI r;
  int rows;
  // The extra half column keeps the sample off the grid lines. With r.L = 0 and a width of 400,
  // column 4 gives 80 + 10 = 90, between the lines at 80 and 100.
  int X(int col) const { return r.L + MulDiv(r.W(), col, 20) + r.W() / 40; }
  int Y(int row) const { return r.T + MulDiv(r.H(), row, rows) + r.H() / (2 * rows); }
  int LineX(int col) const { return r.L + MulDiv(r.W(), col, 20); }
};

class ProgressChartPixelTest : public ProgressChartTest {
 protected:
  void SetUp() override {
    ProgressChartTest::SetUp();
    // The colour checks need flat fills and hard lines; the antialiased modes are compared by
    // relation only.
    chart_->SetDrawMode(Tzk_ProgressChart::TDrawMode::cdmGDI);
    host_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host_.get()));
  }
  // Half done, at a steady 100 per second.
  void RunToHalf() {
    chart_->Reset(false, 0, 1000);
    for (int i = 1; i <= 5; ++i) {
      clock_.Advance(1000ms);
      chart_->SetPosition(i * 100);
    }
  }
  Grid ChartGrid() {
    const TRectI r = Painter().Layout()->ChartRect();
    // Chooses the row count by height: below 60 pixels 4 rows, below 160 pixels 10, otherwise 20.
    // It has to match the painter's grid, or the cell middles would land on lines.
    return {r, r.H() < 30 * 2 ? 4 : (r.H() < 80 * 2 ? 10 : 20)};
  }
  // Takes painter coordinates, as the layout gives them, and shifts them to the host's, which the
  // image uses.
  QColor At(const QImage& img, int x, int y) {
    const QPoint origin = Painter().mapTo(host_.get(), QPoint(0, 0));
    return img.pixelColor(origin.x() + x, origin.y() + y);
  }
};

TEST_F(ProgressChartPixelTest, ColoursOfTheChart) {
  RunToHalf();
  const QImage img = host_->grab().toImage();
  quor::testing::SaveShot(img, "progress_chart_gdi");
  const Grid g = ChartGrid();
  // Below 64 pixels a plain bar is drawn instead, and none of these places would exist.
  ASSERT_GE(g.r.H(), 64);
  // The highest speed sits at 1/1.2 of the chart's height. With a top of 20 and a bottom of 140
  // that is -100 + 140 = 40, 20 pixels below the top.
  const int curveY = std::clamp(RoundHalfEvenInt((g.r.T - g.r.B) / 1.2 + g.r.B), g.r.T, g.r.B);
  // Makes sure the middle of the first row lies above the curve, so that the next sample shows the
  // progress fill alone.
  ASSERT_GT(curveY, g.Y(0) + 3);
  EXPECT_EQ(At(img, g.X(4), g.Y(0)), QColor(246, 250, 246)) << "progress above the curve";
  EXPECT_EQ(At(img, g.X(4), g.Y(g.rows - 3)), QColor(234, 243, 234)) << "inside the curve";
  EXPECT_EQ(At(img, g.LineX(15), g.Y(g.rows - 3)), QColor(249, 252, 249)) << "vertical grid line";
  EXPECT_EQ(At(img, g.X(15), g.r.T), QColor(192, 206, 192)) << "frame";
  // Column 11 lies at 57.5 percent of the width, past the half-way progress, so the line is seen
  // without a fill beneath it.
  EXPECT_EQ(At(img, g.X(11), curveY), QColor(168, 189, 168)) << "current-speed line";
  EXPECT_EQ(At(img, g.X(13), g.Y(g.rows - 3)), QColor(Qt::white)) << "right of the progress";

  chart_->SetChartBackgroundColor(clNone);
  const QImage none = host_->grab().toImage();
  quor::testing::SaveShot(none, "progress_chart_gdi_clnone");
  EXPECT_EQ(At(none, g.X(13), g.Y(g.rows - 3)), QColor(0xef, 0xef, 0xef)) << "clNone: the parent";
  EXPECT_EQ(At(none, g.X(4), g.Y(0)), QColor(0xef, 0xef, 0xef)) << "clNone: no progress fill";
}

TEST_F(ProgressChartPixelTest, AntialiasedModesDrawTheSamePlaces) {
  RunToHalf();
  chart_->SetViewOptions(chart_->ViewOptions() | ViewOptionBit(cDrawLineShadow));
  for (auto mode : {Tzk_ProgressChart::TDrawMode::cdmGDIPlus, Tzk_ProgressChart::TDrawMode::cdmGDIGradient}) {
    chart_->SetDrawMode(mode);
    const QImage img = host_->grab().toImage();
    quor::testing::SaveShot(img, mode == Tzk_ProgressChart::TDrawMode::cdmGDIPlus ? "progress_chart_gdiplus"
                                                                                   : "progress_chart_gradient");
    const Grid g = ChartGrid();
    const QColor progress = At(img, g.X(4), g.Y(0));
    const QColor curve = At(img, g.X(4), g.Y(g.rows - 3));
    const QColor empty = At(img, g.X(13), g.Y(g.rows - 3));
    // Blended colours are not fixed to exact values, so apart from the white background the checks
    // compare tints with each other.
    EXPECT_EQ(empty, QColor(Qt::white));
    EXPECT_LT(progress.green(), 255);   // the progress is tinted
    EXPECT_LT(curve.red(), progress.red());  // the curve's fill is stronger still
    EXPECT_GT(progress.green(), progress.red());  // in the chart's green
  }
}

TEST_F(ProgressChartPixelTest, APlainBarBelowTheChartsMinimumHeight) {
  chart_->resize(500, 170);
  RunToHalf();
  const QImage img = host_->grab().toImage();
  quor::testing::SaveShot(img, "progress_chart_bar");
  const TRectI r = Painter().Layout()->ChartRect();
  // The same measure that chooses the bar: the chart area counts as at least 24 pixels high and
  // must stay below 64.
  ASSERT_LT(std::max(r.B, r.T + 24) - r.T, 64);
  QProgressBar* bar = Painter().StyleBar();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->geometry(), QRect(0, r.T, Painter().width(), 20));
  EXPECT_EQ(bar->maximum(), 10000);
  // The bar counts in hundredths of a percent, so half is 5000 of 10000.
  EXPECT_EQ(bar->value(), 5000);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      ASSERT_NE(c, QColor(192, 206, 192)) << "frame pixel at " << x << "," << y;
      ASSERT_NE(c, QColor(249, 252, 249)) << "grid pixel at " << x << "," << y;
    }
  // Room again: the bar goes.
  chart_->resize(500, 300);
  (void)host_->grab();
  EXPECT_EQ(Painter().StyleBar(), nullptr);
}

TEST_F(ProgressChartPixelTest, AutoHeightFollowsTheContent) {
  Tzk_WinControl form;
  form.resize(500, 600);
  auto* chart = new Tzk_ProgressChart(nullptr, &clock_);
  form.AlignLayout()->AddWidget(chart, TAlign::alTop);
  chart->SetAutoHeight(true);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  chart->Reset(false, 0, 100);
  chart->SetPosition(30);
  QImage img = form.grab().toImage();
  // The second grab draws the chart at the height that the layout of the first one asked for.
  img = form.grab().toImage();
  quor::testing::SaveShot(img, "progress_chart_autoheight");
  auto* painter = dynamic_cast<Tzk_ProgressCustomPainter*>(chart->MainPainterWidget());
  ASSERT_NE(painter, nullptr);
  const auto* items = painter->Layout();
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(chart->height(), items->ContentBottom());
  EXPECT_EQ(items->ChartRect().H(), 140 - 8);
  EXPECT_GT(items->ContentBottom(), items->ChartRect().B);
  EXPECT_EQ(chart->width(), 500);
}

TEST_F(ProgressChartPixelTest, LongTextsAreCutAtTheEnd) {
  host_->resize(300, 300);
  chart_->resize(300, 300);
  chart_->SetViewOptions(chart_->ViewOptions() | ViewOptionBit(vDescription));
  chart_->SetDescription("Die Dateien des Servers werden in den Exportordner übertragen, danach wird geprüft, "
                         "ob alle vollständig angekommen sind.");
  chart_->SetUserDefinedHeader(0, "Eine sehr lange Überschrift, die nicht in die Zeile passt");
  chart_->SetUserDefinedValue(0, "Wert 42");
  RunToHalf();
  const QImage img = host_->grab().toImage();
  quor::testing::SaveShot(img, "progress_chart_long_texts");
  const auto* items = Painter().Layout();
  const auto line = std::find_if(items->Items().begin(), items->Items().end(),
                                 [](const auto& i) { return i.Option == vUserDefined0; });
  ASSERT_NE(line, items->Items().end());
  // The value stands at the right edge; the label ends 5 px before it.
  const QFontMetrics fm(Painter().font());
  // The value is right-aligned, so its left edge follows from its text width.
  const int valueLeft = line->Rect.R - fm.horizontalAdvance("Wert 42");
  // Looks for a dark pixel in the line's columns from x0 up to, but not including, x1.
  auto inkIn = [&](int x0, int x1) {
    for (int x = x0; x < x1; ++x)
      for (int y = line->Rect.T; y < line->Rect.B; ++y)
        if (At(img, x, y).lightness() < 128) return true;
    return false;
  };
  EXPECT_TRUE(inkIn(valueLeft, line->Rect.R));
  // The empty gap shows that the long label was cut and does not run into the value.
  EXPECT_FALSE(inkIn(valueLeft - 5, valueLeft));
  EXPECT_TRUE(inkIn(0, valueLeft - 5));
}

// The fault list of the chart: over-range progress, estimates past the date range.
TEST_F(ProgressChartPixelTest, ProgressBackAndForthStaysInsideTheChart) {
  chart_->Reset(false, 0, 100);
  for (std::int64_t p : {100, 0, 100, 0, 100}) {
    clock_.Advance(1000ms);
    chart_->SetPosition(p);
  }
  // Only the rises add up: three climbs from 0 to 100 make 300 in a range of 100, and the ratio
  // must still stop at 1.
  EXPECT_EQ(chart_->Samples().Current().ProgressTotal, 300);
  EXPECT_EQ(chart_->Samples().ProgressRatio(chart_->Samples().Current()), 1.0);
  EXPECT_EQ(DrawnLabel(vProgress), "100% abgeschlossen");
}

TEST_F(ProgressChartPixelTest, AnEstimatePastTheDateRangeLeavesTheChartDrawn) {
  chart_->SetViewOptions(chart_->ViewOptions() | ViewOptionBit(vElapsedTime));
  // After a year 1000 of 2^60 steps are done, which in a straight line projects to some 10^17
  // days, far past what a date can hold.
  chart_->Reset(false, 0, std::int64_t{1} << 60);
  clock_.Advance(std::chrono::hours(24 * 365));
  chart_->SetPosition(1000);
  const auto drawn = Drawn();
  quor::testing::SaveShot(*host_, "progress_chart_far_estimate");
  bool end = false, left = false;
  for (const auto& d : drawn) {
    // Becomes true only if the line was drawn and its value is empty; a missing line leaves the
    // flag false and fails the test.
    if (d.Option == vEstimatedEnd) end = d.Value.empty();
    if (d.Option == vEstimatedLeftTime) left = d.Value.starts_with("ungefähr ");
  }
  EXPECT_TRUE(end);
  EXPECT_TRUE(left) << "the lines after the estimate are drawn";
  const QImage img = host_->grab().toImage();
  const Grid g = ChartGrid();
  EXPECT_EQ(At(img, g.X(15), g.r.T), QColor(192, 206, 192)) << "frame";
}

}  // namespace
}  // namespace quor::ui
