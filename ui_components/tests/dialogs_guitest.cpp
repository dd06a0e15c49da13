/*
 * Drives real dialogs in a running Qt application and compares what they show, return and record.
 * A modal call blocks, so each reaction is installed beforehand: message dialogs are reached
 * through the shown hook, which usually reads the dialog into seen_ and clicks a button, while
 * input and folder dialogs are reached by a zero timer that finds the active modal widget.
 * Afterwards the tests compare the snapshots, the result, the stored answer and the newest history
 * entry. Hook and registry factory are set through static functions, so the fixture resets them
 * after every test.
 */
#include "ui_components/dialogs.h"
#include "ui_components/application_utilities_qt.h"
#include "ui_components/history_view.h"
#include "ui_components/scaler.h"
#include "ui_components/task_dialog.h"
#include "ui_components/tests/gui_test_env.h"
#include "ui_components/ui_application.h"
#include "ui_components/ui_numbers.h"

#include "platform/registry.h"
#include "platform/tests/test_support.h"
#include "platform/thread.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>

namespace quor::ui {
namespace {

using Clock = std::chrono::steady_clock;

// The normalised spelling, with braces and capitals. Answers are stored under this name even when
// a caller passes the GUID in lower case or with blanks around it.
constexpr const char* kGuid = "{59D5FBCE-2288-4146-9FFD-1C106D1579A0}";
constexpr const char* kKey = "Software\\Quor Software\\QuorDialogTest\\Dialogs";

// What the shown hook saw of one dialog.
struct Seen {
  std::string caption, title, text, check;
  std::vector<std::string> buttons;
  std::string defaultButton;
  bool progressShown = false;
  int progress = -1;
  bool mainThread = false;
};

Seen Read(Tzk_CustomTaskDialog& d) {
  Seen s;
  s.caption = d.Caption();
  s.title = d.Title();
  s.text = d.Text();
  // isVisibleTo asks whether the box would show together with the dialog, so the snapshot does not
  // depend on the dialog's own visibility. An unused check box reads as an empty text.
  s.check = d.VerificationBox()->isVisibleTo(&d) ? d.VerificationText() : "";
  for (QPushButton* b : d.Buttons()) {
    s.buttons.push_back(b->text().toStdString());
    if (b->isDefault()) s.defaultButton = b->text().toStdString();
  }
  s.progressShown = d.ProgressBar()->isVisibleTo(&d);
  s.progress = d.ProgressBar()->value();
  s.mainThread = plat::IsMainThread();
  return s;
}

class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The display name serves as the caption of dialogs whose type has none of its own, such as
    // mtCustom.
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Quor-Dorvane"));
    if (!UiComponentsInitialized()) InitUiComponents();
  }
  void TearDown() override {
    // The hook and the factory go first, because processEvents may still run queued work that
    // would otherwise call into a finished test's variables. Only then are the components
    // finalised.
    Tzk_Dialogs::SetShownHookForTesting({});
    Tzk_Dialogs::SetAutoAnswersRegistryCreate({});
    QCoreApplication::processEvents();
    FinalizeUiComponents();
  }
  // Each shown dialog is read, optionally photographed, then answered by `answer` (which may
  // also leave it open by returning 0).
  void Answer(std::function<int(Tzk_CustomTaskDialog&)> answer) {
    // The hook runs after Answer has returned, so it holds its own copy of the function. It stays
    // installed for all later dialogs until it is replaced.
    Tzk_Dialogs::SetShownHookForTesting([this, answer](Tzk_CustomTaskDialog& d) {
      seen_.push_back(Read(d));
      if (!shot_.empty()) {
        quor::testing::SaveShot(d, shot_);
        // Cleared after use, so one name photographs one dialog and a second dialog does not
        // overwrite the picture.
        shot_.clear();
      }
      const int r = answer(d);
      // Clicking is what ends the blocking dialog call. With 0 the dialog stays open, and
      // something else, such as a key press or a time-out, has to end it.
      if (r != 0) d.ClickButton(r);
    });
  }
  std::vector<Seen> seen_;
  std::string shot_;
};

TEST_F(DialogsTest, TitlesCaptionsAndButtonOrder) {
  Answer([](Tzk_CustomTaskDialog&) { return mrOk; });
  struct Case {
    std::string instruction;
    TMsgDlgType type;
    std::string caption, title;
  };
  // An empty instruction falls back to the type's caption as title, while "&" yields an empty
  // title and leaves the caption alone. mtCustom has no type caption, so the application name
  // appears above and the title stays empty.
  const Case cases[] = {
      {"", mtError, "Error", "Error"},
      {"&", mtError, "Error", ""},
      {"", mtCustom, "Quor-Dorvane", ""},
      {"Verbindung", mtWarning, "Warning", "Verbindung"},
      {"", mtConfirmation, "Confirm", "Confirm"},
  };
  for (const auto& c : cases) {
    seen_.clear();
    shot_ = "dialog_title_" + std::to_string(&c - cases);
    EXPECT_EQ(Tzk_Dialogs::MessageDlg(c.instruction, "Die Verbindung <x> ist gestört.", c.type,
                                      {mbOK}, 0),
              mrOk);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].caption, c.caption) << c.instruction << " " << c.type;
    EXPECT_EQ(seen_[0].title, c.title) << c.instruction << " " << c.type;
    EXPECT_EQ(seen_[0].text, "Die Verbindung <x> ist gestört.");
  }

  seen_.clear();
  Answer([](Tzk_CustomTaskDialog&) { return mrNo; });
  shot_ = "dialog_buttons";
  EXPECT_EQ(Tzk_Dialogs::MessageDlg("Frage", "Zeile 1\rZeile 2", mtConfirmation,
                                    {mbHelp, mbCancel, mbNo, mbYes, mbClose}, 0),
            mrNo);
  ASSERT_EQ(seen_.size(), 1u);
  // The set was written in another order; the dialog shows its buttons in the fixed table order,
  // and the first of them, Yes, is the default.
  EXPECT_EQ(seen_[0].buttons, (std::vector<std::string>{"&Yes", "&No", "Cancel", "&Help", "&Close"}));
  EXPECT_EQ(seen_[0].defaultButton, "&Yes");
  // The dialog shows \r as a line break, whereas the history below keeps the text exactly as
  // passed.
  EXPECT_EQ(seen_[0].text, "Zeile 1\nZeile 2");
  const THistorieItem& last = Tzk_Dialogs::GetHistorie().Item(0);
  EXPECT_EQ(last.fInstruction, "Frage");
  EXPECT_EQ(last.fContent, "Zeile 1\rZeile 2");
  // Answer type 1 stands for a button clicked by hand. The other tests expect 2 for a stored
  // answer and 3 for a time-out.
  EXPECT_EQ(last.fAnswerTyp, 1);
  EXPECT_EQ(last.fResult, mrNo);
  EXPECT_EQ(last.fDefaultButton, mbYes);
}

TEST_F(DialogsTest, CallbackRunsAfterTheButtonsAndItsTextsAreOverridden) {
  QImage red(16, 16, QImage::Format_ARGB32);
  red.fill(Qt::red);
  std::vector<std::string> buttonsAtCallback;
  bool customIcon = false;
  Answer([&](Tzk_CustomTaskDialog& d) {
    customIcon = d.HasCustomMainIcon() && d.HasMainIcon();
    return mrOk;
  });
  EXPECT_EQ(Tzk_Dialogs::MessageDlg("Titel", "Inhalt", mtConfirmation, {mbOK, mbCancel}, 0, "",
                                    {}, 0,
                                    [&](Tzk_CustomTaskDialog& d) {
                                      for (QPushButton* b : d.Buttons())
                                        buttonsAtCallback.push_back(b->text().toStdString());
                                      // Both settings are lost: the call's own caption and text
                                      // are applied after the callback, so the snapshot reads
                                      // "Confirm" and "Inhalt". The icon set below survives.
                                      d.SetCaption("vom Callback");
                                      d.SetText("vom Callback");
                                      EXPECT_TRUE(d.IconFromPng(&red));
                                      // A null image is refused and leaves the icon set just
                                      // before in place, as the later check of customIcon shows.
                                      EXPECT_FALSE(d.IconFromPng(nullptr));
                                    }),
            mrOk);
  EXPECT_EQ(buttonsAtCallback, (std::vector<std::string>{"OK", "Cancel"}));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].caption, "Confirm");
  EXPECT_EQ(seen_[0].text, "Inhalt");
  EXPECT_TRUE(customIcon);  // the question mark does not replace a custom icon
}

TEST_F(DialogsTest, EscAndHelpKeepTheirResults) {
  Answer([](Tzk_CustomTaskDialog& d) {
    // Escape ends the dialog with mrCancel although there is no Cancel button. The lambda returns
    // 0 because the key press has already given the answer.
    QTest::keyClick(&d, Qt::Key_Escape);
    return 0;
  });
  EXPECT_EQ(Tzk_Dialogs::MessageDlg("x", mtInformation, {mbYes, mbNo}, 0), mrCancel);
  Answer([](Tzk_CustomTaskDialog&) { return mrHelp; });
  // Help is an answer like the others: it closes the dialog, and the caller receives -1.
  EXPECT_EQ(Tzk_Dialogs::MessageDlg("x", mtInformation, {mbOK, mbHelp}, 0), -1);
}

TEST_F(DialogsTest, ShortTimeOutClicksTheDefaultWithoutCountDown) {
  // Nobody clicks here, so the call can return only through the time-out.
  Answer([](Tzk_CustomTaskDialog&) { return 0; });
  const auto start = Clock::now();
  EXPECT_EQ(Tzk_Dialogs::MessageDlg("", " Kurz ", mtWarning, {mbOK, mbCancel}, 0, "", {}, 1000),
            mrOk);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
  ASSERT_EQ(seen_.size(), 1u);
  // At 1000 ms neither the bar nor the count-down sentence appears; the text is merely trimmed.
  EXPECT_FALSE(seen_[0].progressShown);
  EXPECT_EQ(seen_[0].text, "Kurz");
  EXPECT_EQ(Tzk_Dialogs::GetHistorie().Item(0).fAnswerTyp, 3);
}

TEST_F(DialogsTest, LongTimeOutCountsDownOnTextAndBar) {
  std::vector<int> positions;
  Tzk_Dialogs::SetShownHookForTesting([&](Tzk_CustomTaskDialog& d) {
    seen_.push_back(Read(d));
    quor::testing::SaveShot(d, "dialog_countdown");
    // Watch a few ticks, then answer by hand.
    auto* watch = new QTimer(&d);
    // The timer is a child of the dialog, so it ends with it. Four ticks of 220 ms take about 0.9
    // seconds, well before the 3 seconds are over, so the click by hand comes first.
    QObject::connect(watch, &QTimer::timeout, &d, [&positions, &d] {
      positions.push_back(d.ProgressBar()->value());
      if (positions.size() == 4) d.ClickButton(mrCancel);
    });
    watch->start(220);
  });
  EXPECT_EQ(Tzk_Dialogs::MessageDlg("Achtung", "Inhalt", mtWarning, {mbOK, mbCancel}, 0, "", {},
                                    3000),
            mrCancel);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_TRUE(seen_[0].progressShown);
  EXPECT_EQ(seen_[0].progress, 100);
  EXPECT_EQ(seen_[0].text,
            "Inhalt\n\nDiese Meldung wird in 3 Sekunden automatisch mit \"OK\" beantwortet.");
  ASSERT_EQ(positions.size(), 4u);
  EXPECT_LT(positions.back(), 100);
  // Sorted when read backwards means that the bar never rises from one sample to the next; equal
  // neighbours are allowed.
  EXPECT_TRUE(std::is_sorted(positions.rbegin(), positions.rend()));
  // Answered by hand during the count-down, so it is recorded as type 1 and not as a time-out.
  EXPECT_EQ(Tzk_Dialogs::GetHistorie().Item(0).fAnswerTyp, 1);
}

TEST_F(DialogsTest, NoTimeOutWhenTheDefaultButtonIsMissing) {
  Tzk_Dialogs::SetShownHookForTesting([&](Tzk_CustomTaskDialog& d) {
    seen_.push_back(Read(d));
    // The click comes 400 ms after the requested time-out. If the time-out still ran with its
    // missing OK button, the call would end before this and not with mrNo.
    QTimer::singleShot(700, &d, [&d] { d.ClickButton(mrNo); });
  });
  EXPECT_EQ(Tzk_Dialogs::MessageDlg("", "T", mtWarning, {mbYes, mbNo}, 0, mbOK, "", {}, 300), mrNo);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_FALSE(seen_[0].progressShown);
  EXPECT_EQ(Tzk_Dialogs::GetHistorie().Item(0).fAnswerTyp, 1);
}

// Holds Shift down (as the platform reports it) while it lives.
class ShiftHeld {
 public:
  ShiftHeld() {
    w_.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&w_));
    // The key goes to the window handle, not to the widget, so that it passes through Qt's
    // window-system input and changes keyboardModifiers(), which the next line confirms.
    QTest::keyPress(w_.windowHandle(), Qt::Key_Shift, Qt::ShiftModifier);
    EXPECT_TRUE(QGuiApplication::keyboardModifiers() & Qt::ShiftModifier);
  }
  // Without the release, Shift would stay down for the following dialogs and tests. The window
  // still exists here, as members are destroyed after the destructor's body.
  ~ShiftHeld() { QTest::keyRelease(w_.windowHandle(), Qt::Key_Shift, Qt::NoModifier); }

 private:
  QWidget w_;
};

class RememberedAnswersTest : public DialogsTest {
 protected:
  void SetUp() override {
    DialogsTest::SetUp();
    // The factory hands out a new registry object, already opened at the test key, and the caller
    // owns it. A key that does not open raises here instead of passing on an unopened object.
    Tzk_Dialogs::SetAutoAnswersRegistryCreate([] {
      auto r = std::make_unique<plat::TRegistry>();
      if (!r->OpenKey(kKey, true)) throw std::runtime_error("key");
      return r;
    });
  }
  void Store(int v) {
    plat::TRegistry r;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(r.OpenKey(kKey, true));
    r.WriteInteger(kGuid, v);
  }
  std::optional<int> Stored() {
    plat::TRegistry r;
    // Opening may create the key but not the value, so a missing answer is reported as nullopt and
    // stays distinct from a stored 0.
    if (!r.OpenKey(kKey, true) || !r.ValueExists(kGuid)) return std::nullopt;
    return r.ReadInteger(kGuid);
  }
  int Ask(TMsgDlgButtons save = {mbYes}) {
    // The GUID is passed in lower case with a leading blank, so every use also checks that it is
    // normalised to kGuid. By default just Yes may be remembered.
    return Tzk_Dialogs::MessageDlg("Frage", "Weiter?", mtConfirmation, {mbYes, mbNo}, 0,
                                   " {59d5fbce-2288-4146-9ffd-1c106d1579a0}", save);
  }
  quor::testing::TempStoreRoot root_{"quor-dlg"};
};

TEST_F(RememberedAnswersTest, StoredAnswerOfADialogButtonAnswersWithoutADialog) {
  Answer([](Tzk_CustomTaskDialog&) { return mrYes; });
  // No lies outside Ask's save set and is still accepted: reading requires only that the dialog
  // has such a button, while the save set governs writing.
  Store(mrNo);
  EXPECT_EQ(Ask(), mrNo);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(Tzk_Dialogs::GetHistorie().Item(0).fAnswerTyp, 2);
  EXPECT_EQ(Tzk_Dialogs::GetHistorie().Item(0).fGuid, kGuid);

  // Not a result of [Yes, No]: the dialog shows; unticked, the answer forgets the stored one.
  Store(mrCancel);
  EXPECT_EQ(Ask(), mrYes);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].check, "Dialog immer genauso beantworten.");
  EXPECT_FALSE(Stored());
}

TEST_F(RememberedAnswersTest, ShiftShowsTheDialog) {
  Answer([](Tzk_CustomTaskDialog&) { return mrYes; });
  Store(mrNo);
  int r = 0;
  {
    // Shift overrides the valid stored No, so the user gets to see the question again. The scope
    // ends the key press before the modifiers are checked.
    ShiftHeld shift;
    r = Ask();
  }
  EXPECT_FALSE(QGuiApplication::keyboardModifiers() & Qt::ShiftModifier);
  EXPECT_EQ(r, mrYes);
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(RememberedAnswersTest, TickedAnswerIsSavedOnlyForTheSaveSet) {
  int hints = 0;
  Tzk_Dialogs::SetShownHookForTesting([&](Tzk_CustomTaskDialog& d) {
    // The hint about the saved answer is a dialog of its own and reaches the same hook, so it is
    // told apart by its title and kept out of seen_.
    if (d.Title() == "Hinweis") {
      ++hints;
      d.ClickButton(mrOk);
      return;
    }
    seen_.push_back(Read(d));
    d.VerificationBox()->setChecked(true);
    if (seen_.size() == 1) quor::testing::SaveShot(d, "dialog_remember");
    // The box is ticked every time. The first two questions get Yes, the third gets No.
    d.ClickButton(seen_.size() == 3 ? mrNo : mrYes);
  });
  EXPECT_EQ(Ask(), mrYes);
  EXPECT_EQ(Stored(), mrYes);
  // The hint is awaited in the event loop, since it need not have appeared by the time Ask
  // returns.
  EXPECT_TRUE(QTest::qWaitFor([&] { return hints == 1; }, 10000));

  // A second write shows no hint: the key is not empty any more.
  {
    // The stored Yes would otherwise answer without a dialog, and nothing would be written a
    // second time.
    ShiftHeld shift;
    EXPECT_EQ(Ask(), mrYes);
  }
  // Gives a wrongly queued second hint time to appear before the count is compared.
  QTest::qWait(300);
  EXPECT_EQ(hints, 1);

  // No is not in the save set: the stored answer goes.
  {
    ShiftHeld shift;
    EXPECT_EQ(Ask(), mrNo);
  }
  EXPECT_FALSE(Stored());
  EXPECT_EQ(seen_.size(), 3u);

  Store(mrYes);
  Tzk_Dialogs::AutoAnswersReset();
  EXPECT_FALSE(Stored());
}

class AskingThread : public plat::TThread {
 public:
  // -100 is no result of these dialogs, so it marks that no answer has come yet.
  std::atomic<int> result{-100};
  std::exception_ptr error;

 protected:
  void Execute() override {
    try {
      result = Tzk_Dialogs::MessageDlg("Vom Thread", "x", mtInformation, {mbYes, mbNo}, 0);
    } catch (...) {
      error = std::current_exception();
    }
  }
};

TEST_F(DialogsTest, WorkerDialogRunsOnTheMainThreadWhileItWaitsForTheWorker) {
  // Installed before the worker starts, since the dialog may be requested at any moment after
  // that.
  Answer([](Tzk_CustomTaskDialog&) { return mrNo; });
  AskingThread t;
  t.Start();
  t.WaitFor();  // pumps the main-thread queue: the dialog runs inside
  EXPECT_FALSE(t.error);
  EXPECT_EQ(t.result.load(), mrNo);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_TRUE(seen_[0].mainThread);
  // The worker's history entry arrives through the queue.
  QCoreApplication::processEvents();
  EXPECT_EQ(Tzk_Dialogs::GetHistorie().Item(0).fInstruction, "Vom Thread");
}

TEST_F(DialogsTest, InterfaceTimesOutOnTheMainThread) {
  std::vector<bool> visibleWhileOpen;
  std::shared_ptr<Tzk_Dialogs::Izk_DialogInterface> intf;
  std::atomic<int> callbackResult{-100};
  std::atomic<bool> callbackVisible{true};
  const auto start = Clock::now();
  Tzk_Dialogs::SetShownHookForTesting([&](Tzk_CustomTaskDialog& d) {
    seen_.push_back(Read(d));
    // The hook uses intf, which is assigned only when MessageDlgInterface returns. This works
    // because the dialog shows later, from the event loop.
    visibleWhileOpen.push_back(intf->Visible());
    EXPECT_EQ(intf->CloseDialog(99), 0);  // no button answers 99
    // Half a second before the time-out, which counts from the dialog's creation: on a busy
    // machine the dialog shows well after that.
    const auto probe = std::chrono::duration_cast<std::chrono::milliseconds>(
        start + std::chrono::milliseconds(2500) - Clock::now());
    // The time left is negative when the machine was slow; the timer then fires at once.
    QTimer::singleShot(std::max<std::int64_t>(0, probe.count()), &d,
                       [&] { visibleWhileOpen.push_back(intf->Visible()); });
  });
  intf = Tzk_Dialogs::MessageDlgInterface("Warte", "x", mtInformation, {mbOK, mbCancel}, 0, 3000,
                                          mrCancel);
  // Setting the callback after the call is early enough, because the dialog cannot have shown or
  // ended before the event loop runs.
  intf->SetResultCallback([&](const std::shared_ptr<Tzk_Dialogs::Izk_DialogInterface>& i) {
    callbackResult = i->Result();
    callbackVisible = i->Visible();
  });
  EXPECT_TRUE(intf->Visible());
  EXPECT_TRUE(seen_.empty());  // it returned before the dialog showed
  ASSERT_TRUE(QTest::qWaitFor([&] { return !intf->Visible(); }, 20000));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_EQ(intf->Result(), mrCancel);
  EXPECT_EQ(visibleWhileOpen, (std::vector<bool>{true, true}));
  EXPECT_EQ(callbackResult.load(), mrCancel);
  // Inside the callback the dialog already counts as ended, and its result is readable.
  EXPECT_FALSE(callbackVisible.load());
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_FALSE(seen_[0].progressShown);  // the interface's time-out does not count down
}

// `Visible` is true until the dialog has ended, whatever it ended with, Help (-1) as well: a
// caller polling it is done. CloseDialog from a worker returns once the dialog has ended, with
// its result.
TEST_F(DialogsTest, InterfaceVisibleUntilEndedAndAWorkersCloseWaits) {
  for (const int button : {mrCancel, mrHelp}) {
    SCOPED_TRACE(button);
    std::shared_ptr<Tzk_Dialogs::Izk_DialogInterface> intf;
    std::atomic<int> closeResult{-100};
    std::atomic<bool> closed{false}, visibleWhileOpen{false};
    std::thread closer;
    Tzk_Dialogs::SetShownHookForTesting([&](Tzk_CustomTaskDialog&) {
      visibleWhileOpen = intf->Visible();
      // CloseDialog waits for the dialog to end, and that needs the main thread's event loop. The
      // hook therefore must not call join; this happens after qWaitFor has seen the closed flag.
      closer = std::thread([&] {
        closeResult = intf->CloseDialog(button);
        closed = true;
      });
    });
    intf = Tzk_Dialogs::MessageDlgInterface("", "x", mtInformation, {mbOK, mbCancel, mbHelp}, 0, 0, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed.load(); }, 20000));
    closer.join();
    // The worker receives the same value as Result() gives: Help arrives as -1, not as the code
    // that was clicked.
    const int expected = button == mrHelp ? -1 : mrCancel;
    EXPECT_TRUE(visibleWhileOpen.load());
    EXPECT_EQ(closeResult.load(), expected);
    EXPECT_EQ(intf->Result(), expected);
    EXPECT_FALSE(intf->Visible());
  }
}

// A dialog that goes without an answer ends with 0, and is no longer visible either.
TEST_F(DialogsTest, InterfaceEndedWithoutAnAnswerIsNotVisible) {
  std::shared_ptr<Tzk_Dialogs::Izk_DialogInterface> intf;
  bool visibleWhileOpen = false;
  Tzk_Dialogs::SetShownHookForTesting([&](Tzk_CustomTaskDialog& d) {
    visibleWhileOpen = intf->Visible();
    d.hide();  // taken away as by the system: no button, no result
  });
  intf = Tzk_Dialogs::MessageDlgInterface("", "x", mtInformation, {mbOK, mbCancel}, 0, 0, 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !intf->Visible(); }, 20000)) << "still visible, result " << intf->Result();
  EXPECT_TRUE(visibleWhileOpen);
  // The 0 is the result of the ended dialog here, so callers should poll Visible() and not wait
  // for a nonzero result.
  EXPECT_EQ(intf->Result(), 0);
}

TEST_F(DialogsTest, QueuedDialogReturnsAtOnceAndAnswersOnTheMainThread) {
  Answer([](Tzk_CustomTaskDialog&) { return mrRetry; });
  std::atomic<int> result{-100};
  std::atomic<bool> onMain{false};
  Tzk_Dialogs::MessageDlgQueued("Später", "x", mtError, {mbRetry, mbAbort}, 0, mbRetry, "", {}, 0,
                                [&](int r) {
                                  onMain = plat::IsMainThread();
                                  result = r;
                                });
  // The call has returned without showing anything; the dialog needs the event loop, which
  // qWaitFor runs next.
  EXPECT_TRUE(seen_.empty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return result.load() != -100; }, 20000));
  EXPECT_EQ(result.load(), mrRetry);
  EXPECT_TRUE(onMain.load());
}

// A worker that asks a queued question and, unless told to leave at once, stays until answered.
class AskingWorker : public plat::TThread {
 public:
  AskingWorker(bool waitForAnswer, std::atomic<int>& heard) : wait_(waitForAnswer), heard_(heard) {}
  // Execute and the answer callback use members of this class. The thread has to stop here, before
  // those members are destroyed.
  ~AskingWorker() override { StopIfRunning(); }
  plat::TEvent answered;

 protected:
  void Execute() override {
    // The callback captures this and writes through heard_, so it may run only while the worker
    // object exists. That is why an answer after the worker's end has to be dropped.
    Tzk_Dialogs::MessageDlgQueued("Weiter?", "x", mtConfirmation, {mbYes, mbNo}, 0, mbYes, "", {}, 0,
                                  [this](int r) {
                                    heard_ = r;
                                    answered.SetEvent();
                                  });
    // The wait is bounded, so a lost answer ends the worker after 20 seconds instead of hanging
    // the test.
    if (wait_) WaitForEvent(answered, 20000);
  }

 private:
  bool wait_;
  std::atomic<int>& heard_;
};

TEST_F(DialogsTest, QueuedAnswerIsDroppedWhenTheAskingWorkerHasEnded) {
  // In the first pass the worker stays until it hears mrNo; in the second it ends right after
  // queuing its question, and heard must keep its starting value.
  for (const bool workerWaits : {true, false}) {
    std::atomic<int> heard{-100};
    auto worker = plat::MakeThread<AskingWorker>(workerWaits, heard);
    bool shown = false;
    // The answer comes only once the worker is gone, or while it still waits.
    Tzk_Dialogs::SetShownHookForTesting([&](Tzk_CustomTaskDialog& d) {
      shown = true;
      auto* poll = new QTimer(&d);
      QObject::connect(poll, &QTimer::timeout, &d, [&, workerWaits] {
        if (workerWaits || worker->Finished()) d.ClickButton(mrNo);
      });
      poll->start(5);
    });
    worker->Start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown && (heard.load() != -100 || worker->Finished()); }, 20000));
    if (workerWaits) {
      worker->WaitFor();
      EXPECT_EQ(heard.load(), mrNo);
    } else {
      worker.reset();  // freed: an answer now would write into a gone object
      QTest::qWait(100);
      EXPECT_EQ(heard.load(), -100);
    }
    // The hook refers to variables of this loop pass and must be gone before they are.
    Tzk_Dialogs::SetShownHookForTesting({});
  }
}

TEST_F(DialogsTest, CallbackContinuedFirstBeforeShownThenOnATimer) {
  struct Case {
    int interval, expected;
  };
  // The interval is held between 10 and 5000 ms: 1 is raised to 10, 60000 is lowered to 5000, and
  // 300 passes unchanged.
  for (const Case& c : {Case{1, 10}, Case{60000, 5000}, Case{300, 300}}) {
    const int interval = c.interval;
    std::vector<bool> firstFlags;
    bool visibleAtFirst = true;
    int timerInterval = -1;
    Tzk_Dialogs::SetShownHookForTesting([&](Tzk_CustomTaskDialog& d) {
      if (auto* t = d.findChild<QTimer*>(QStringLiteral("CallbackContinuedTimer")))
        timerInterval = t->interval();
      // With the shortest interval the dialog stays open for 150 ms, room for about 15 ticks of 10
      // ms. The other cases check just the timer's setting and close at once.
      QTimer::singleShot(interval == 1 ? 150 : 0, &d, [&d] { d.ClickButton(mrOk); });
    });
    EXPECT_EQ(Tzk_Dialogs::MessageDlgCallbackContinued(
                  "", "x", mtInformation, {mbOK}, 0, mbOK,
                  [&](Tzk_CustomTaskDialog& d, bool first) {
                    if (first) visibleAtFirst = d.isVisible();
                    firstFlags.push_back(first);
                  },
                  interval),
              mrOk);
    EXPECT_EQ(timerInterval, c.expected);
    ASSERT_FALSE(firstFlags.empty());
    EXPECT_TRUE(firstFlags[0]);
    EXPECT_FALSE(visibleAtFirst);
    EXPECT_EQ(std::count(firstFlags.begin(), firstFlags.end(), true), 1);
    if (interval == 1) {
      // The first call, made before the dialog shows, plus at least three timer ticks. The bound
      // is low so that a busy machine still reaches it.
      EXPECT_GE(firstFlags.size(), 4u);
    }
  }
}

// Runs `check` on the modal dialog once it shows.
void OnModal(std::function<void(QWidget&)> check) {
  // Must be called before the blocking dialog call. The zero timer then fires inside that dialog's
  // own event loop, where the dialog is the active modal widget.
  QTimer::singleShot(0, [check] {
    QWidget* w = QApplication::activeModalWidget();
    if (!w) {
      ADD_FAILURE() << "no modal dialog";
      return;
    }
    check(*w);
  });
}

TEST_F(DialogsTest, InputQueryGeometryInDialogUnits) {
  const QFontMetrics fm(QApplication::font());
  // The geometry below holds for these font metrics alone, so another font stops the test here.
  // 385 pixels over 52 letters give 7 whole pixels per letter; a dialog unit is a quarter of that
  // across and an eighth of the 14 pixel height down. So 315 is 180 units, 287 is 164, and 50
  // units give 87.5, rounded to 88.
  ASSERT_EQ(fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")), 385);
  ASSERT_EQ(fm.height(), 14);
  std::string value = "alt";
  OnModal([](QWidget& w) {
    quor::testing::SaveShot(w, "input_query");
    EXPECT_EQ(w.windowTitle(), "Kennwort");
    EXPECT_EQ(w.width(), 315);
    auto* prompt = w.findChild<QLabel*>(QStringLiteral("Prompt"));
    auto* edit = w.findChild<QLineEdit*>(QStringLiteral("Edit"));
    auto* ok = w.findChild<QPushButton*>(QStringLiteral("OK"));
    auto* cancel = w.findChild<QPushButton*>(QStringLiteral("Cancel"));
    ASSERT_TRUE(prompt && edit && ok && cancel);
    EXPECT_EQ(prompt->pos(), QPoint(14, 14));
    EXPECT_LE(prompt->width(), 287);
    EXPECT_EQ(prompt->height(), 14);  // a short prompt stays on one line
    // QRect::bottom() is the last row inside the rectangle, so adding 6 leaves a gap of 5 pixels.
    // The buttons, at 16, have a gap of 15.
    EXPECT_EQ(edit->geometry(), QRect(14, prompt->geometry().bottom() + 6, 287, edit->height()));
    EXPECT_EQ(edit->selectedText(), "alt");
    EXPECT_EQ(ok->geometry(), QRect(67, edit->geometry().bottom() + 16, 88, 25));
    EXPECT_EQ(cancel->geometry(), QRect(161, ok->y(), 88, 25));
    EXPECT_EQ(w.height(), cancel->geometry().bottom() + 1 + 13);
    EXPECT_TRUE(ok->isDefault());
    // The edited text must be discarded by Cancel, so value still reads "alt" afterwards.
    edit->setText(QStringLiteral("neu"));
    cancel->click();
  });
  EXPECT_FALSE(Tzk_Dialogs::InputQuery("Kennwort", "Bitte das Kennwort eingeben:", value));
  EXPECT_EQ(value, "alt");

  OnModal([](QWidget& w) {
    auto* edit = w.findChild<QLineEdit*>(QStringLiteral("Edit"));
    QApplication::clipboard()->setText(QString(300, QLatin1Char('k')));
    edit->clear();
    // Pasting goes through the field's input limit as typing does: of 300 letters, 255 are kept.
    edit->paste();
    w.findChild<QPushButton*>(QStringLiteral("OK"))->click();
  });
  EXPECT_TRUE(Tzk_Dialogs::InputQuery("Kennwort", "Bitte das Kennwort eingeben:", value));
  EXPECT_EQ(value, std::string(255, 'k'));
}

// The input query's controls and font as laid out at one screen resolution.
struct QueryLayout {
  QSize form;
  std::map<QString, QRect> controls;
  double pointSize = 0;
  int lineHeight = 0;
};

QueryLayout InputQueryLayoutAt(int dpi) {
  // Each query from the same default font: the guideline's first one makes it the default.
  ResetFontGuidelineForTesting();
  SetScreenDpiForTesting(dpi);
  QueryLayout l;
  OnModal([&l, dpi](QWidget& w) {
    quor::testing::SaveShot(w, "input_query_" + std::to_string(dpi) + "dpi");
    l.form = w.size();
    for (const char* name : {"Prompt", "Edit", "OK", "Cancel"})
      if (auto* c = w.findChild<QWidget*>(QString::fromLatin1(name))) l.controls[name] = c->geometry();
    auto* prompt = w.findChild<QLabel*>(QStringLiteral("Prompt"));
    l.pointSize = prompt->font().pointSizeF();
    l.lineHeight = QFontMetrics(prompt->font()).height();
    w.findChild<QPushButton*>(QStringLiteral("Cancel"))->click();
  });
  std::string value = "x";
  Tzk_Dialogs::InputQuery("Kennwort", "Bitte das Kennwort eingeben:", value);
  // The resolution is not tied to this dialog, so it must be put back before anything else lays
  // out its controls.
  SetScreenDpiForTesting(0);
  return l;
}

TEST_F(DialogsTest, InputQueryAt144DpiScalesEveryControlAndTheFont) {
  const QueryLayout at100 = InputQueryLayoutAt(96);
  const QueryLayout at150 = InputQueryLayoutAt(144);
  // Position and size are scaled separately, each with MulDiv's rounding: a height of 25 becomes
  // 37.5 and so 38. Scaling the right or bottom edge instead could be off by a pixel.
  auto s = [](int v) { return MulDiv(v, 150, 100); };
  EXPECT_EQ(at150.form, QSize(s(at100.form.width()), s(at100.form.height())));
  ASSERT_EQ(at100.controls.size(), 4u);
  for (const auto& [name, r] : at100.controls)
    EXPECT_EQ(at150.controls.at(name), QRect(s(r.x()), s(r.y()), s(r.width()), s(r.height()))) << name.toStdString();
  EXPECT_DOUBLE_EQ(at150.pointSize, at100.pointSize * 1.5);
  // A prompt line of the larger font still fits its scaled label.
  EXPECT_GT(at150.lineHeight, at100.lineHeight);
  EXPECT_LE(at150.lineHeight, at150.controls.at("Prompt").height());
}

TEST_F(DialogsTest, SelectDirectoryEndsWithASeparatorAndIsRemembered) {
  quor::testing::TempStoreRoot root("quor-dlg-dir");
  Tzk_Dialogs::SetAutoAnswersRegistryCreate([] {
    auto r = std::make_unique<plat::TRegistry>();
    r->OpenKey(kKey, true);
    return r;
  });
  const QString sub = QString::fromStdString((root.Path() / "Ziel").string());
  QDir().mkpath(sub);
  OnModal([sub](QWidget& w) {
    auto* fd = qobject_cast<QFileDialog*>(&w);
    ASSERT_TRUE(fd);
    EXPECT_EQ(fd->windowTitle(), "Ordner wählen");
    EXPECT_EQ(fd->labelText(QFileDialog::Accept), "Auswählen");
    EXPECT_EQ(fd->fileMode(), QFileDialog::Directory);
    fd->selectFile(sub);
    // QFileDialog declares accept() as protected, while it is public in QDialog. The cast reaches
    // the same virtual method through the base class.
    static_cast<QDialog*>(fd)->accept();
  });
  std::string dir = root.Path().string();
  ASSERT_TRUE(Tzk_Dialogs::SelectDirectory(dir, kGuid, "Ordner wählen"));
  EXPECT_EQ(dir, sub.toStdString() + "/");

  // Next time, without a folder, it starts in the remembered one.
  OnModal([sub](QWidget& w) {
    auto* fd = qobject_cast<QFileDialog*>(&w);
    ASSERT_TRUE(fd);
    EXPECT_EQ(QDir::cleanPath(fd->directory().absolutePath()), sub);
    fd->reject();
  });
  std::string none;
  // The empty path makes the dialog start in the folder stored under the GUID. Rejecting it
  // returns false and leaves the string empty.
  EXPECT_FALSE(Tzk_Dialogs::SelectDirectory(none, kGuid, "Ordner wählen"));
  EXPECT_EQ(none, "");
}

TEST_F(DialogsTest, OverwriteQuestion) {
  quor::testing::TempDir dir("quor-dlg-ow");
  const auto file = dir.Path() / "export.xml";
  Answer([](Tzk_CustomTaskDialog&) { return mrNo; });
  // The file does not exist yet, so the answer is true without a dialog, although the hook would
  // have clicked No.
  EXPECT_TRUE(Tzk_Dialogs::FileOverWriteQuestionWhenExists(file.string()));
  EXPECT_TRUE(seen_.empty());
  // The temporary stream is closed at the end of the statement, so the file exists for the next
  // question.
  std::ofstream(file) << "x";
  shot_ = "overwrite_question";
  EXPECT_FALSE(Tzk_Dialogs::FileOverWriteQuestionWhenExists(file.string()));
  Answer([](Tzk_CustomTaskDialog&) { return mrYes; });
  EXPECT_TRUE(Tzk_Dialogs::FileOverWriteQuestionWhenExists(file.string()));
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].title, "Überschreiben?");
  EXPECT_EQ(seen_[0].caption, "Confirm");
  EXPECT_EQ(seen_[0].text,
            "Die Datei \"export.xml\" ist bereits vorhanden.\nSoll die Datei überschrieben werden?");
}

TEST_F(DialogsTest, HistoryViewKeepsItemsWhileOpen) {
  THistorie& h = Tzk_Dialogs::GetHistorie();
  // The history is shared by all dialogs, so entries of earlier tests have to go before counting.
  h.Clear();
  for (int i = 0; i < 1500; ++i)
    Tzk_Dialogs::AddToHistoryStack("Frage " + std::to_string(i), "Z1\rZ2", mtConfirmation,
                                   {mbYes, mbNo}, mbYes, "", 1, mrYes);
  ASSERT_EQ(h.Count(), 1001u);

  QWidget owner;
  owner.resize(640, 360);
  THistorieFrame* view = Tzk_Dialogs::CreateHistorieView(&owner);
  int changes = 0;
  view->OnChangeHistorie = [&](THistorieFrame& f) {
    ++changes;
    // Collect is called for every change, so the memo can be checked for the new entries below.
    f.Collect();
  };
  owner.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
  EXPECT_EQ(view->Memo()->toPlainText().toStdString(), h.Text());
  // An entry takes six lines: time stamp, question, two lines of content, result and dashes. The
  // final line break adds one empty block.
  EXPECT_EQ(view->Memo()->document()->blockCount(), 1001 * 6 + 1);
  EXPECT_TRUE(view->Memo()->isReadOnly());
  EXPECT_EQ(view->Memo()->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_TRUE(QFontInfo(view->Memo()->font()).fixedPitch());
  EXPECT_EQ(QFontInfo(view->Memo()->font()).family(), "DejaVu Sans Mono");
  EXPECT_EQ(QFontInfo(view->Memo()->font()).pixelSize(), QFontInfo(owner.font()).pixelSize());  // only the face is its own
  quor::testing::SaveShot(owner, "history_view");

  for (int i = 0; i < 10; ++i)
    Tzk_Dialogs::AddToHistoryStack("Mehr", "", mtInformation, {mbOK}, mbOK, "", 3, mrOk);
  // The open view suspends the cap, so the ten new entries come on top of the 1001.
  EXPECT_EQ(h.Count(), 1011u);
  EXPECT_EQ(changes, 10);
  EXPECT_TRUE(view->Memo()->toPlainText().contains(QStringLiteral("MessageDlg TimeOut Dialog\nMehr\nmrOK")));
  // Deleting the view ends its hold on the history, and the next insertion trims the list from
  // 1011 back to 1001. As a child it also leaves its owner's list, so it is not deleted twice.
  delete view;
  Tzk_Dialogs::AddToHistoryStack("Danach", "", mtInformation, {mbOK}, mbOK, "", 1, mrOk);
  EXPECT_EQ(h.Count(), 1001u);
}

}  // namespace
}  // namespace quor::ui
