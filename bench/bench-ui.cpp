// Window library figures: a full align-layout pass over a settings-window-sized tree against an
// empty QWidget resize, markup measuring against Qt's own word-wrapped measuring, the gradient
// cache's hit against a miss, the blur's growth with its radius, and the collapsible panel's
// animation driver (timer events while idle, tick rate and step count of a collapse). Runs
// offscreen.
#include "ui_components/align_layout.h"
#include "bench/bench_support.h"
#include "ui_components/band.h"
#include "ui_components/collapse_panel.h"
#include "ui_components/graphic_cache.h"
#include "ui_components/image_helpers.h"
#include "ui_components/markup_text.h"
#include "ui_components/trigger_driver.h"
#include "ui_components/ui_application.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QComboBox>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace quor::ui;
using Clock = std::chrono::steady_clock;

namespace {

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts a copy and returns the upper middle value: for the 1,000 layout samples that is index 500.
// An empty vector would be read out of bounds, so callers must pass at least one sample.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// About twenty widgets in the bands of the settings window: a header, a tool row, a client
// area with labelled fields, a bottom band with version labels and a button.
std::unique_ptr<Tzk_Band> SettingsLikeWindow() {
  // The caller owns only the form; each widget below gets its parent in its constructor and is
  // deleted with it by Qt.
  auto form = std::make_unique<Tzk_Band>();
  form->resize(640, 480);
  Tzk_AlignLayout* fl = form->AlignLayout();
  auto* header = new Tzk_FramedBand(form.get());
  fl->AddWidget(header, TAlign::alTop);
  auto* intro = new QLabel("Sie können Ruhezeiten definieren, in denen keine Datenbankzugriffe erfolgen.", header);
  intro->setWordWrap(true);
  header->SetBorderWidth(5);
  header->SetAutoSize(true);
  header->AlignLayout()->AddWidget(intro, TAlign::alTop);
  auto* tools = new Tzk_Band(form.get());
  fl->AddWidget(tools, TAlign::alTop);
  fl->SetDesignHeight(tools, 30);
  for (const char* t : {"Neu", "Kopieren", "Löschen", "Testen"}) {
    auto* b = new QPushButton(t, tools);
    tools->AlignLayout()->AddWidget(b, TAlign::alLeft);
    tools->AlignLayout()->SetDesignWidth(b, 80);
  }
  auto* bottom = new Tzk_Band(form.get());
  fl->AddWidget(bottom, TAlign::alBottom);
  bottom->SetBorderWidth(3);
  bottom->SetAutoSize(true);
  auto* v1 = new QLabel("Version 1.0.0", bottom);
  auto* v2 = new QLabel("Quor Software", bottom);
  auto* close = new QPushButton("Schließen", bottom);
  // The two labels get no alignment, only fixed positions: both at x 8, one at y 3 and the other
  // at y 15, beside the right-aligned button.
  bottom->AlignLayout()->AddWidget(v1);
  bottom->AlignLayout()->SetDesignPos(v1, {8, 3});
  bottom->AlignLayout()->AddWidget(v2);
  bottom->AlignLayout()->SetDesignPos(v2, {8, 15});
  bottom->AlignLayout()->AddWidget(close, TAlign::alRight);
  bottom->AlignLayout()->SetDesignSize(close, {75, 27});
  auto* left = new Tzk_Band(form.get());
  fl->AddWidget(left, TAlign::alLeft);
  fl->SetDesignWidth(left, 180);
  auto* client = new Tzk_Band(form.get());
  fl->AddWidget(client, TAlign::alClient);
  client->SetBorderWidth(4);
  for (int i = 0; i < 4; ++i) {
    auto* row = new Tzk_Band(client);
    client->AlignLayout()->AddWidget(row, TAlign::alTop);
    client->AlignLayout()->SetDesignHeight(row, 26);
    auto* label = new QLabel("Feld", row);
    // Odd rows get a line edit and even rows a combo box, so two of each. The cast gives both
    // branches of the conditional a common type, without which it does not compile.
    QWidget* field = i % 2 ? static_cast<QWidget*>(new QLineEdit(row)) : new QComboBox(row);
    row->AlignLayout()->AddWidget(label, TAlign::alLeft);
    row->AlignLayout()->SetDesignWidth(label, 120);
    row->AlignLayout()->AddWidget(field, TAlign::alClient);
  }
  auto* check = new QCheckBox("Protokoll schreiben", client);
  client->AlignLayout()->AddWidget(check, TAlign::alTop);
  return form;
}

void BenchLayout() {
  auto form = SettingsLikeWindow();
  QWidget empty;
  // One pass before the loop, so that the first layout of the new tree is not among the samples.
  form->AlignLayout()->Realign();
  int widgets = static_cast<int>(form->findChildren<QWidget*>().size());
  std::vector<double> pass, plain;
  for (int i = 0; i < 1000; ++i) {
    // Two consecutive sizes are never equal, so no resize is a no-op: i = 29 gives 629 x 469, i =
    // 30 gives 630 x 440, and the pair starts again at 600 x 440 after 150 steps.
    const QSize s(600 + (i % 50), 440 + (i % 30));
    auto t0 = Clock::now();
    form->resize(s);
    form->AlignLayout()->Realign();
    auto t1 = Clock::now();
    // The same size change on a widget without children or layout is the baseline; neither it nor
    // the form is shown, so no painting enters either figure.
    empty.resize(s);
    auto t2 = Clock::now();
    pass.push_back(Micros(t1 - t0));
    plain.push_back(Micros(t2 - t1));
  }
  const double p = Median(pass), e = Median(plain);
  std::printf("align_layout_widgets: %d count\n", widgets);
  std::printf("align_layout_pass_us: %.1f us\n", p);
  std::printf("align_layout_pass_ratio_to_empty_resize: %.1f x\n", e > 0 ? p / e : 0);
}

void BenchMarkup() {
  const QString text =
      "<b>Sie können Ruhezeiten definieren</b>, in denen keine Datenbankzugriffe des Quor-Service "
      "erfolgen. Dies ist z.B. notwendig, um Aktionen durchführen zu können, die einen exklusiven "
      "Zugriff auf die Datenbanken benötigen (z.B. Reorganisation, Rücksicherung).";
  QString plainText = text;
  // Qt's measuring would count the tags as visible text, so they are removed to give both sides
  // the same characters.
  plainText.remove("<b>").remove("</b>");
  QImage device(10, 10, QImage::Format_RGB32);
  QFont font("DejaVu Sans");
  font.setPixelSize(11);
  TMarkupCanvas canvas{nullptr, font, Qt::black, &device};
  const int n = 1000;
  QRect sink;
  // The first measure meets an empty cache of word advances; the repeats (as a label measures
  // at every resize and paint) find their words there.
  auto c0 = Clock::now();
  {
    // The rectangle is rebuilt for each call because the call can change it, as the loop below
    // reads its result from there; a reused one would carry the last result into the next measure.
    QRect r(0, 0, 400, 1);
    DrawMarkupText(canvas, text, TMarkupAlignment::taLeftJustify, r, true);
  }
  const double first = Micros(Clock::now() - c0);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    QRect r(0, 0, 400, 1);
    DrawMarkupText(canvas, text, TMarkupAlignment::taLeftJustify, r, true);
    sink = r;
  }
  auto t1 = Clock::now();
  const QFontMetrics fm(font, &device);
  // The height of 10,000 is only ample room; the width of 400 decides the wrapping, as in the
  // markup loop.
  for (int i = 0; i < n; ++i) sink = fm.boundingRect(QRect(0, 0, 400, 10000), Qt::TextWordWrap, plainText);
  auto t2 = Clock::now();
  const double markup = Micros(t1 - t0) / n, qt = Micros(t2 - t1) / n;
  std::printf("markup_text_chars: %d count\n", static_cast<int>(plainText.size()));
  std::printf("markup_measure_first_us: %.1f us\n", first);
  std::printf("markup_measure_us: %.1f us\n", markup);
  std::printf("markup_measure_ratio_qt: %.2f x\n", qt > 0 ? markup / qt : 0);
  (void)sink;
}

void BenchGradient() {
  QImage canvas(400, 20, QImage::Format_RGB32);
  QPainter p(&canvas);
  const int n = 10000;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    GraphicCache().Clear();  // every draw misses and rebuilds its bitmap
    DrawGradientBar(p, canvas.rect(), clWhite, .7f, RGB(0x30, 0x8c, 0xc6));
  }
  auto t1 = Clock::now();
  // The last draw of the loop above left its bitmap in the cache, and the arguments are the same,
  // so the first draw here already hits.
  for (int i = 0; i < n; ++i) DrawGradientBar(p, canvas.rect(), clWhite, .7f, RGB(0x30, 0x8c, 0xc6));
  auto t2 = Clock::now();
  const double miss = Micros(t1 - t0) / n, hit = Micros(t2 - t1) / n;
  std::printf("gradient_miss_us: %.2f us\n", miss);
  std::printf("gradient_hit_us: %.2f us\n", hit);
  // Miss time over hit time, so a larger figure means the cache saves more: 50 us against 2 us
  // gives 25.
  std::printf("gradient_cache_hit_ratio: %.1f x\n", hit > 0 ? miss / hit : 0);
  std::printf("gradient_cache_entries: %d count\n", GraphicCache().Count());
}

void BenchBlur() {
  QImage img(256, 256, QImage::Format_RGB32);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) img.setPixel(x, y, qRgb(x, y, (x * y) & 0xFF));
  // The deep copy is made before the clock starts. A plain QImage assignment would share the
  // pixels and copy them at the first write, inside the timed part, and both radii need the
  // unblurred picture.
  auto time = [&](float r) {
    QImage copy = img.copy();
    auto t0 = Clock::now();
    BlurBitmap(copy, r);
    return Micros(Clock::now() - t0);
  };
  const double r20 = time(20), r99 = time(99);
  std::printf("blur_256_r20_ms: %.1f ms\n", r20 / 1000);
  std::printf("blur_256_r99_ms: %.1f ms\n", r99 / 1000);
  // The radius grows 4.95 times from 20 to 99. A ratio near 1 means a cost independent of the
  // radius, near 5 a linear one, and near 24.5 a quadratic one.
  std::printf("blur_r99_over_r20_ratio: %.2f x\n", r99 / r20);
}

// Runs the event loop for `ms` milliseconds.
void Spin(int ms) {
  // The wait has to run an event loop: with a plain sleep no timer event would be delivered, and
  // the idle count would be zero whatever the driver does. The loop is also the timer's context
  // object, so the shot cannot outlive it.
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

void BenchCollapseAnimation() {
  InitUiComponents();
  TTriggerDriver* driver = TTriggerDriver::Instance();
  // Ticks() is a running total, so both measurements here take the difference of two readings.
  const std::uint64_t idleBefore = driver->Ticks();
  Spin(5000);
  std::printf("trigger_idle_timer_events_5s: %llu count\n",
              static_cast<unsigned long long>(driver->Ticks() - idleBefore));

  Tzk_WinControl form;
  form.resize(300, 400);
  auto* panel = new TCollapsePanel(&form);
  form.AlignLayout()->AddWidget(panel, TAlign::alTop);
  auto* child = new QWidget;
  panel->AlignLayout()->AddWidget(child, TAlign::alTop);
  panel->AlignLayout()->SetDesignHeight(child, 145);  // expanded 180, collapsed 30: 150 pixels
  form.AlignLayout()->Realign();
  panel->Loaded();
  form.show();
  // Read after the form is shown and just before the collapse, so ticks from the set-up are not
  // counted.
  const std::uint64_t before = driver->Ticks();
  QElapsedTimer t;
  t.start();
  // Starts the collapse, which then advances only while events are processed. The loop below ends
  // when the panel stops sizing, or after 10 seconds, so that a stuck animation shows as a long
  // time and not as a hang.
  panel->SetCollapse(true);
  while (panel->Sizing() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  const double seconds = t.nsecsElapsed() / 1e9;
  const auto ticks = driver->Ticks() - before;
  std::printf("collapse_150px_ticks: %llu count\n", static_cast<unsigned long long>(ticks));
  std::printf("collapse_150px_ms: %.0f ms\n", seconds * 1000);
  // The mean rate over the whole collapse: 30 ticks in 0.5 s give 60 per second.
  std::printf("trigger_ticks_per_s: %.0f per_s\n", seconds > 0 ? ticks / seconds : 0);
  // The panel goes before the window library is shut down. Its destructor takes it out of the
  // form's children, so the form, destroyed at the end of the scope, does not delete it again.
  delete panel;
  FinalizeUiComponents();
}

}  // namespace

int main(int argc, char** argv) {
  // Must precede the QApplication, whose constructor chooses the platform; a platform set by the
  // caller is kept.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Declared before the application object, so it is destroyed after it and the temporary store
  // outlives everything that runs below.
  quor::bench::TempStore store("ui");  // the window start-up writes per-user values
  QApplication app(argc, argv);
  BenchLayout();
  BenchMarkup();
  BenchGradient();
  BenchBlur();
  BenchCollapseAnimation();
  return 0;
}
