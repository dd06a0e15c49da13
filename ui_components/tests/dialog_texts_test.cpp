/*
 * Checks the parts of the dialog code that work without a running application: default buttons,
 * text preparation, GUID checking, count-down wording, the history and message objects. The
 * history cases share the rule that the newest item has index 0 and that an open view suspends the
 * cap. The last tests rely on there being no application object, since a dialog call must then
 * raise instead of waiting for an answer.
 */
#include "ui_components/dialog_texts.h"
#include "ui_components/dialogs.h"
#include "ui_components/message_container.h"

#include "platform/guid.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <QObject>

#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

namespace quor::ui {
namespace {

TEST(DialogTextsTest, DefaultButtonTable) {
  struct Case {
    TMsgDlgButtons buttons;
    TMsgDlgBtn expected;
  };
  // The choice does not depend on the order in which the set is written: {mbCancel, mbNo} gives
  // mbNo. An empty set still yields mbAbort, so the result is no proof that the dialog has that
  // button.
  const Case cases[] = {
      {{mbYes, mbNo}, mbYes},     {{mbOK, mbCancel}, mbOK}, {{mbRetry, mbIgnore}, mbRetry},
      {{mbCancel, mbNo}, mbNo},   {{mbClose, mbHelp}, mbHelp}, {{}, mbAbort},
  };
  for (const auto& c : cases) EXPECT_EQ(CalcDefaultButton(c.buttons), c.expected);
}

TEST(DialogTextsTest, ButtonsKeepTableOrderAndSignedResults) {
  const TMsgDlgButtons all{mbClose, mbHelp, mbYesToAll, mbNoToAll, mbAll, mbIgnore,
                           mbRetry, mbAbort, mbCancel,  mbOK,      mbNo,  mbYes};
  // InOrder walks the buttons in their fixed order, not in the order given above. Help maps to -1,
  // so results must be kept in a signed type.
  std::vector<int> results;
  for (TMsgDlgBtn b : all.InOrder()) results.push_back(ButtonModalResult(b));
  EXPECT_EQ(results, (std::vector<int>{6, 7, 1, 2, 3, 4, 5, 12, 13, 14, -1, 8}));
  EXPECT_STREQ(ButtonCaption(mbNoToAll), "N&o to All");
  EXPECT_STREQ(DlgTypeCaption(mtConfirmation), "Confirm");
}

// Returns byte offsets into the finished string, so every break already inserted shifts the later
// offsets by one.
std::vector<std::size_t> BreakPositions(const std::string& s) {
  std::vector<std::size_t> r;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\r') r.push_back(i);
  return r;
}

TEST(DialogTextsTest, BreakLongRuns) {
  const std::string a4096(4096, 'a');
  EXPECT_EQ(BreakLongRuns(a4096, u'\r'), a4096);

  const std::string broken = BreakLongRuns(std::string(10000, 'a'), u'\r');
  EXPECT_EQ(broken.size(), 10002u);
  // After units 4098 and 8196 of the original text.
  EXPECT_EQ(BreakPositions(broken), (std::vector<std::size_t>{4098, 4098 + 1 + 4098}));

  // The space ends the first run and the count starts again. The second run begins at offset 5001,
  // moved by one through the first break, and is itself cut 4098 units later.
  const std::string twoRuns = BreakLongRuns(std::string(5000, 'a') + " " + std::string(5000, 'a'), u'\r');
  EXPECT_EQ(BreakPositions(twoRuns), (std::vector<std::size_t>{4098, 5001 + 1 + 4098}));

  // Units, not bytes: 5000 two-byte letters are 5000 units.
  std::string umlauts;
  for (int i = 0; i < 5000; ++i) umlauts += "\xC3\xA4";
  const std::string brokenUmlauts = BreakLongRuns(umlauts, u'\r');
  // Each umlaut takes two bytes, so the cut after 4098 units lies at byte 8196. Counting bytes
  // would cut too early.
  EXPECT_EQ(BreakPositions(brokenUmlauts), (std::vector<std::size_t>{4098 * 2}));
}

TEST(DialogTextsTest, ExceptionLeerCleanUp) {
  EXPECT_EQ(ExceptionLeerCleanUp("x"), "x");
  // Only the lines between the marker and the line starting with "at" survive, joined by \r. The
  // head before the marker goes as well.
  EXPECT_EQ(ExceptionLeerCleanUp("Head\nEXCEPT_LEER\nl1\nl2\nat 0x1\nz"), "l1\rl2");
  // The marker must fill its whole line. With one more letter the text counts as unmarked and is
  // merely trimmed at its ends.
  EXPECT_EQ(ExceptionLeerCleanUp("  Head\nEXCEPT_LEERx\nl1 "), "Head\nEXCEPT_LEERx\nl1");
  // Carriage returns and indentation are tolerated, and the closing "at" is found in either case.
  EXPECT_EQ(ExceptionLeerCleanUp("Head\r\nEXCEPT_LEER\r\n  l1\r\nAT x"), "l1");
  try {
    Tzk_Dialogs::RaiseMessageDlgException("Head\nEXCEPT_LEER\nl1\nAT 1");
    FAIL();
  } catch (const EDialogMessageException& e) {
    EXPECT_STREQ(e.what(), "l1");
    EXPECT_STREQ(e.ClassName(), "EDialogMessageException");
  }
}

TEST(DialogTextsTest, CheckGuid) {
  EXPECT_EQ(CheckGuid(" {59d5fbce-2288-4146-9ffd-1c106d1579a0} "),
            "{59D5FBCE-2288-4146-9FFD-1C106D1579A0}");
  // The braces are required. CheckGuid answers malformed input with an empty string, whereas
  // ParseGuid raises for it and lets an empty input through.
  EXPECT_EQ(CheckGuid("59D5FBCE-2288-4146-9FFD-1C106D1579A0"), "");
  EXPECT_EQ(CheckGuid("x"), "");
  EXPECT_EQ(ParseGuid(""), "");
  EXPECT_THROW(ParseGuid("x"), plat::EConvertError);
}

TEST(DialogTextsTest, CountDownTextAndBar) {
  const std::string prefix = "Text\r\rDiese Meldung wird in ";
  struct Case {
    std::int64_t elapsed;
    const char* seconds;
  };
  // Seconds are rounded, not cut: after 500 of 5000 ms, 4.5 seconds remain and show as 5. Past the
  // end the display stays at 0 instead of going negative.
  for (const Case& c : {Case{0, "5"}, Case{500, "5"}, Case{5000, "0"}, Case{6000, "0"}})
    EXPECT_EQ(CountDownText(" Text\r", 5000, c.elapsed, "&OK"),
              prefix + c.seconds + " Sekunden automatisch mit \"OK\" beantwortet.")
        << c.elapsed;
  EXPECT_EQ(CountDownText("T", 1234567, 0, "&Yes"),
            "T\r\rDiese Meldung wird in 1.235 Sekunden automatisch mit \"Yes\" beantwortet.");
  // A time-out of 1000 ms gets no count-down sentence, just the trimmed text.
  EXPECT_EQ(CountDownText(" T ", 1000, 0, "&Yes"), "T");

  // 4975 of 5000 ms are left, which is 99.5 percent; the bar position is cut down to 99.
  EXPECT_EQ(CountDownPosition(5000, 25), 99);
  EXPECT_EQ(CountDownPosition(5000, 2500), 50);
  EXPECT_EQ(CountDownPosition(5000, 6000), 0);
  // A zero duration must not lead to a division by zero; the bar counts as full.
  EXPECT_EQ(CountDownPosition(0, 0), 100);
}

class CountingView : public IHistorieView {
 public:
  void HistorieChanged() override {
    // Counts before throwing, so the call is recorded even though the notification fails.
    ++calls;
    throw std::runtime_error("ignored");
  }
  int calls = 0;
};

THistorieItem Numbered(int n) {
  THistorieItem item;
  item.fInstruction = std::to_string(n);
  return item;
}

TEST(DialogHistoryTest, CapAt1001UnlessAViewIsOpen) {
  THistorie h;
  for (int i = 0; i < 1500; ++i) h.Insert(Numbered(i));
  // Items go in at the front and the oldest drop out: of 0 to 1499, the numbers 1499 down to 499
  // remain.
  ASSERT_EQ(h.Count(), 1001u);
  EXPECT_EQ(h.Item(0).fInstruction, "1499");
  EXPECT_EQ(h.Item(1000).fInstruction, "499");

  THistorie kept;
  CountingView view;
  kept.AddView(&view);
  for (int i = 0; i < 1500; ++i) kept.Insert(Numbered(i));
  EXPECT_EQ(kept.Count(), 1500u);
  EXPECT_EQ(view.calls, 1500);  // its exceptions are swallowed
  kept.RemoveView(&view);
  // With the view gone, the next insertion cuts the list from 1500 back to the cap in one go.
  kept.Insert(Numbered(1500));
  EXPECT_EQ(kept.Count(), 1001u);
  EXPECT_EQ(kept.Item(0).fInstruction, "1500");
}

// The entry's time is written in local time, so the zone is set to UTC first; otherwise the
// expected text would depend on the machine.
TEST(DialogHistoryTest, TextForm) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string dashes = [] {
    std::string d;
    for (int i = 0; i < 73; ++i) d += "\u2014";
    return d;
  }();
  THistorieItem item;
  item.fHistorieType = 2;
  item.fAnswerTyp = 3;
  item.fInstruction = "Frage";
  item.fContent = "Z1\rZ2";
  item.fResult = 6;
  item.fTimeStamp = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14 22:13:20
  std::string text;
  THistorie::AppendItemText(item, text);
  EXPECT_EQ(text, "2023-11-14 22:13:20 MessageDlg TimeOut Dialog\nFrage\n  Z1\n  Z2\nmrYes\n" +
                      dashes + "\n");

  struct Case {
    int result;
    const char* line;
  };
  // Results without a name are written as a number, including -1, which is what a Help button
  // returns.
  for (const Case& c : {Case{0, "Unbekannt 0"}, Case{-1, "Unbekannt -1"}, Case{8, "mrClose"},
                        Case{14, "mrYesToAll"}}) {
    THistorieItem plain;
    plain.fAnswerTyp = 255;
    plain.fResult = c.result;
    plain.fTimeStamp = item.fTimeStamp;
    std::string t;
    THistorie::AppendItemText(plain, t);
    EXPECT_EQ(t, std::string("2023-11-14 22:13:20 MessageDlg\n") + c.line + "\n" + dashes + "\n");
  }
  std::string ex;
  THistorie::AppendItemText(THistorieItem::FromException(EDialogMessageException("boom")), ex);
  // This entry carries the current time, so the search starts after the time stamp.
  EXPECT_NE(ex.find(" Exception\nEDialogMessageException\n  boom\nUnbekannt 0\n"), std::string::npos);
}

TEST(MessageObjectTest, TextFmt) {
  QObject owner;
  TMessageList list(&owner);
  TMessageObject* item = list.Add("%s Einstellungen");
  EXPECT_EQ(item->TextFmt({"Quor-Dorvane"}), "Quor-Dorvane Einstellungen");
  item->SetText("%d");
  std::string formatError;
  try {
    Format("%d", {"x"});
  } catch (const EConvertError& e) {
    formatError = e.what();
  }
  try {
    item->TextFmt({"x"});
    FAIL();
  } catch (const Exception& e) {
    // TextFmt adds the item's name and its raw template to the original message, so that the
    // faulty text can be found.
    EXPECT_EQ(std::string(e.what()), formatError + "\r\n\r\nMessageObject1.Text\r\n\r\n%d");
  }
  // A Fmt twin raises before any dialog (there is no application to show one).
  EXPECT_THROW(item->MessageDlgFmt({"x"}, mtError, {mbOK}, 0), Exception);
  // Tells the two errors apart: showing the dialog without an application would raise
  // EDialogMessageException, which must not happen before the arguments have been formatted.
  try {
    item->MessageDlgFmt({"x"}, mtError, {mbOK}, 0);
  } catch (const EDialogMessageException&) {
    FAIL() << "the format error must come first";
  } catch (const Exception&) {
  }
}

TEST(DialogThreadsTest, NoApplicationRaisesInsteadOfBlocking) {
  // An exception leaving a std::thread function would terminate the process, so it is carried over
  // to the test thread and rethrown there.
  std::exception_ptr seen;
  std::thread t([&] {
    try {
      Tzk_Dialogs::MessageDlg("x", mtError, {mbOK}, 0);
    } catch (...) {
      seen = std::current_exception();
    }
  });
  t.join();
  ASSERT_TRUE(seen);
  EXPECT_THROW(std::rethrow_exception(seen), EDialogMessageException);
  EXPECT_THROW(Tzk_Dialogs::MessageDlg("x", mtError, {mbOK}, 0), EDialogMessageException);
  EXPECT_THROW(Tzk_Dialogs::MessageDlgQueued("", "x", mtError, {mbOK}, 0, mbOK, "", {}, 0, {}),
               EDialogMessageException);
}

}  // namespace
}  // namespace quor::ui
