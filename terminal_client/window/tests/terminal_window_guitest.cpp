#include "terminal_client/window/terminal_window.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "ui_components/autosize_label.h"

#include "platform/tests/test_support.h"
#include "terminal_client/tests/fake_peer.h"
#include "ui_components/progress_chart.h"
#include "ui_components/tests/gui_test_env.h"

namespace quor {
namespace {

using testing::TFakePeer;
using testing::TPeerConfig;
using testing::TPeerFault;

// The process's holder opens socketpairs with fake peers on the other end.
class PeerOpener {
 public:
  explicit PeerOpener(TPeerConfig aConfig) : config_(std::move(aConfig)) {
    TChannelHolder::Instance().ReNew();
    TChannelHolder::Instance().SetOpener([this](std::string_view) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return TChannelOpenResult{nullptr, TOpenFailure::Transient};
      peers_.push_back(std::make_unique<TFakePeer>(sv[1], config_));
      peers_.back()->Start();
      return TChannelOpenResult{OpenSocketChannel(sv[0]), TOpenFailure::None};
    });
    std::uint8_t rec[276] = {15};
    rec[260] = 1;
    TClientInformation::Instance().Assign(rec);
  }
  ~PeerOpener() {
    TChannelHolder::Instance().ReNew();
    TChannelHolder::Instance().SetOpener(nullptr);
    TClientInformation::Instance().Reset();
  }

 private:
  TPeerConfig config_;
  std::vector<std::unique_ptr<TFakePeer>> peers_;
};

class TerminalWindow : public ::testing::Test {
 protected:
  void SetUp() override { ui::InitUiComponents(); }
  void TearDown() override { ui::FinalizeUiComponents(); }
  testing::TempStoreRoot root_{"quor-tw"};
};

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < deadline) QTest::qWait(20);
  return done();
}

// Centred on the screen's work area as the program's other windows are, its title bar
// whole on the screen once the window manager has framed it.
void ExpectCentredOnScreen(QWidget& w) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  const QRect area = w.screen()->availableGeometry();
  // The frame arrives after the window is exposed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (w.frameGeometry() == w.geometry() && std::chrono::steady_clock::now() < deadline) QTest::qWait(20);
  const QRect frame = w.frameGeometry();
  EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
  const QPoint off = frame.center() - area.center();
  // The window manager may shift it by the frame it adds.
  EXPECT_LE(std::abs(off.x()), 40) << off.x();
  EXPECT_LE(std::abs(off.y()), 40) << off.y();
}

TEST_F(TerminalWindow, ShownOnlyForLongTransfers) {
  struct Case {
    std::int64_t position, maximal;
    bool visible;
  } cases[] = {{5000, 20000, true}, {5000, 8000, false}, {20000, 20000, false}};
  for (const auto& c : cases) {
    TTerminalServer_Extention w;
    EXPECT_FALSE(w.isVisible());
    w.ShowProgress(true, "Datei vom Client", "gelesen");
    w.SetProgress(c.position, c.maximal);
    EXPECT_EQ(w.isVisible(), c.visible) << c.position << "/" << c.maximal;
    if (c.visible) {
      EXPECT_EQ(w.width(), 526);
      ExpectCentredOnScreen(w);
      EXPECT_EQ(w.windowTitle(), "KWX - Quor Terminal Server Extension");
      EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
      EXPECT_FALSE(w.windowFlags() & Qt::WindowCloseButtonHint);
      EXPECT_EQ(w.ProgressChart()->Max(), 20000);
      EXPECT_EQ(w.ProgressChart()->Divisor(), 1024);
      EXPECT_EQ(w.ProgressChart()->height(), 276);
      w.SetProgress(12000, 20000);
      EXPECT_EQ(w.ProgressChart()->Position(), 12000);
      // The action text sits above the chart, never under it.
      EXPECT_LE(w.LabelAktion()->geometry().bottom(), w.ProgressChart()->geometry().top());
      EXPECT_GT(w.LabelAktion()->height(), 0);
      testing::SaveShot(w, "terminal_window_progress");
    }
  }
}

TEST_F(TerminalWindow, OtherWindowsWaitWhileItExists) {
  QWidget other;
  other.show();
  QWidget hidden;
  {
    TTerminalServer_Extention w;
    EXPECT_FALSE(other.isEnabled());
    EXPECT_TRUE(hidden.isEnabled());
  }
  EXPECT_TRUE(other.isEnabled());
}

TEST_F(TerminalWindow, CancelEndsTheScanWaitAtOnce) {
  TPeerConfig cfg;
  cfg.Fault = TPeerFault::Silent;  // the scan's answer never comes
  PeerOpener opener(cfg);
  QWidget other;
  other.show();
  int aborts = 0, closes = 0;
  {
    TTerminalServer_Extention w;
    w.OnAbortEvent = [&] { ++aborts; };
    w.OnScanCloseEvent = [&] { ++closes; };
    w.show();
    ASSERT_TRUE(w.Client().TwainAcquireObsolet(Tzk_TwainVersion::TwainVersionNew));
    ASSERT_TRUE(WaitFor([&] { return w.ListBox12()->count() >= 1; }));
    EXPECT_EQ(w.ListBox12()->item(0)->text(), "Start Scannen...");
    EXPECT_TRUE(w.CancelBtn()->isEnabled());
    // "Abbrechen" keeps to its band's right edge, 12 px in, 4 px from its top (the band is
    // hidden by design; shown here to see where its layout puts the button).
    QWidget* band = w.CancelBtn()->parentWidget();
    band->show();
    ASSERT_TRUE(WaitFor([&] { return band->width() > 113; }));
    EXPECT_EQ(w.CancelBtn()->geometry(), QRect(band->width() - 12 - 113, 4, 113, 25));
    testing::SaveShot(w, "terminal_window_cancel");
    const auto start = std::chrono::steady_clock::now();
    w.CancelBtn()->click();
    EXPECT_EQ(aborts, 1);
    EXPECT_FALSE(w.isVisible());
    ASSERT_TRUE(WaitFor([&] { return closes == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // not the 600 s wait
    QStringList log;
    for (int i = 0; i < w.ListBox12()->count(); ++i) log << w.ListBox12()->item(i)->text();
    EXPECT_TRUE(log.contains("A B B R U C H !")) << log.join("|").toStdString();
    EXPECT_EQ(log.last(), "SCAN Closed");
    EXPECT_EQ(aborts, 1);
    EXPECT_FALSE(other.isEnabled());
  }
  EXPECT_TRUE(other.isEnabled());
}

TEST_F(TerminalWindow, ScanPagesArriveThroughTheWindow) {
  TPeerConfig cfg;
  cfg.Pages = {{"seite1.jpg", std::string(3000, 'j')}, {"seite2.jpg", std::string(1500000, 'k')}};
  cfg.Dummies = 2;
  PeerOpener opener(cfg);
  TTerminalServer_Extention w;
  std::vector<std::pair<std::string, std::int64_t>> pages;
  int closes = 0;
  w.OnTwainFetched = [&](TMemoryStream& m, const std::string& name) { pages.emplace_back(name, m.Size()); };
  w.OnScanCloseEvent = [&] { ++closes; };
  w.BasePanel()->show();
  ASSERT_TRUE(w.Client().TwainAcquireObsolet(Tzk_TwainVersion::TwainVersionNew));
  ASSERT_TRUE(WaitFor([&] { return closes == 1; }));
  EXPECT_EQ(pages, (std::vector<std::pair<std::string, std::int64_t>>{{"seite1.jpg", 3000}, {"seite2.jpg", 1500000}}));
  QStringList log;
  for (int i = 0; i < w.ListBox12()->count(); ++i) log << w.ListBox12()->item(i)->text();
  // German forms of the window library: "." groups thousands.
  EXPECT_TRUE(log.contains("SCAN seite2.jpg erhalten 1.465 KiB")) << log.join("|").toStdString();
  w.show();
  // Without the chart the window is the log and little more.
  EXPECT_LT(w.height(), 250);
  testing::SaveShot(w, "terminal_window_log");
}

// A request whose answer does not come keeps the window handling its messages: after a second
// it shows itself, centred, with "Abbrechen", and Esc ends the wait at once.
TEST_F(TerminalWindow, AWaitForAnAnswerShowsTheWindowAndEscEndsIt) {
  TPeerConfig cfg;
  cfg.Fault = TPeerFault::Silent;
  PeerOpener opener(cfg);
  TTerminalServer_Extention w;
  int aborts = 0;
  w.OnAbortEvent = [&] { ++aborts; };
  bool shown = false;
  QString action;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, &w, [&] {
    if (!w.isVisible() || shown) return;
    shown = true;
    ExpectCentredOnScreen(w);
    action = w.LabelAktion()->Caption();
    EXPECT_TRUE(w.CancelBtn()->isVisible());
    EXPECT_TRUE(w.CancelBtn()->isEnabled());
    testing::SaveShot(w, "terminal_window_waiting");
    testing::SaveShot(w.screen()->grabWindow(0).toImage(), "terminal_window_waiting_screen");  // with the frame
    QTest::keyClick(&w, Qt::Key_Escape);
  });
  timer.start(100);
  TMemoryStream m;
  const auto start = std::chrono::steady_clock::now();
  // 240 s of time-out: the silence alone would end it after 480 s.
  EXPECT_FALSE(w.Client().ReadStreamFromClient(m, "f", kLongTimeout, "LOAD_CLIENT_FILE"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(shown);
  EXPECT_EQ(action, kWaitForAnswerText);
  EXPECT_EQ(aborts, 1);
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(w.ListBox12()->item(w.ListBox12()->count() - 1)->text(), "A B B R U C H !");
  EXPECT_EQ(TChannelHolder::Instance().GetChannel(), nullptr);  // closed, not kept
}

}  // namespace
}  // namespace quor
