// The resting-period dialogs offscreen: day boxes to the day byte, times in and out, the list's
// add, delete, edit and cancel, all driven from inside their modal loops.
#include "export_settings/rest_periods_editor.h"

#include "ui_components/bitmask_group.h"
#include "export_settings/tests/modal_steps.h"
#include "ui_components/tests/minimise_steps.h"
#include "ui_components/tests/gui_test_env.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <QTreeWidget>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quor {
namespace {

// The window start-up's part: the label classes' scalers among it.
class UiComponents : public ::testing::Environment {
 public:
  void SetUp() override { ui::InitUiComponents(); }
  void TearDown() override { ui::FinalizeUiComponents(); }
};
::testing::Environment* const kUiComponents = ::testing::AddGlobalTestEnvironment(new UiComponents);

using quor::testing::Click;
using quor::testing::WhenModal;

void Tick(QWidget* dialog, const std::vector<std::string>& days) {
  for (auto* c : dialog->findChildren<QCheckBox*>())
    for (const auto& d : days)
      if (c->text() == QString::fromStdString(d)) c->click();
}

std::vector<std::string> Rows(QTreeWidget& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.topLevelItemCount(); ++i) {
    const QTreeWidgetItem* r = list.topLevelItem(i);
    out.push_back((r->text(0) + "|" + r->text(1) + "|" + r->text(2) + "|" + r->text(3)).toStdString());
  }
  return out;
}

// Window managers that offer minimise to the dialogs all the same (openbox) take the owner along:
// the modal dialog and its window must come back, or nothing is left to click.
TEST(RestPeriodsDialogsTest, AMinimisedDialogComesBackWithItsOwner) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server";
  QWidget owner;
  owner.resize(640, 480);
  owner.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
  for (bool list : {true, false}) {
    SCOPED_TRACE(list ? "Ruhezeiten" : "Ruhezeit bearbeiten");
    bool checked = false;
    WhenModal([&](QWidget* d) {
      quor::testing::ExpectMinimisedDialogComesBack(d, owner);
      quor::testing::SaveShot(*d, list ? "rest_periods_list_restored" : "rest_period_editor_restored");
      checked = true;
      Click(d, "Abbrechen");
    });
    if (list) {
      TRestPeriods_Editor d(&owner);
      d.exec();
    } else {
      TRestingTime_List periods;
      TRestingTime_Editor::EditRestingTimeItem(*periods.AddItem(), &owner);
    }
    EXPECT_TRUE(checked);
  }
}

TEST(RestingTimeEditorTest, DayBoxesGiveTheDayByte) {
  struct Case {
    std::vector<std::string> ticks;
    int days;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{{"Mo"}, 1, "Mo"}, {{"So"}, 64, "So"}, {{"Sa", "So"}, 96, "Wochenende"},
                                        {{}, 0, ""}}) {
    SCOPED_TRACE(c.days);
    TRestingTime_List list;
    IRestingTime_ItemPtr p = list.AddItem();
    WhenModal([&](QWidget* d) {
      Tick(d, c.ticks);
      Click(d, "Übernehmen");
    });
    EXPECT_TRUE(TRestingTime_Editor::EditRestingTimeItem(*p, nullptr));
    EXPECT_EQ(p->GetDays(), c.days);
    std::string days, start, end;
    p->GetTexts(days, start, end);
    EXPECT_EQ(days, c.text);
  }
}

TEST(RestingTimeEditorTest, TimesRoundTripAndCancelWritesNothing) {
  TRestingTime_List list;
  IRestingTime_ItemPtr p = list.AddItem();
  p->SetDays(31);
  WhenModal([](QWidget* d) {
    auto edits = d->findChildren<QTimeEdit*>();
    ASSERT_EQ(edits.size(), 2);
    edits[0]->setTime(QTime(22, 0));
    edits[1]->setTime(QTime(6, 0));
    quor::testing::SaveShot(*d, "resting_time_editor");
    Click(d, "Übernehmen");
  });
  ASSERT_TRUE(TRestingTime_Editor::EditRestingTimeItem(*p, nullptr));
  std::string days, start, end;
  p->GetTexts(days, start, end);
  EXPECT_EQ(start, "22:00 Uhr");
  EXPECT_EQ(end, "06:00 Uhr");
  EXPECT_EQ(std::llround(p->GetStartTime() * 86400000), 22LL * 3600000);

  // Shown again: the controls carry the values; "Abbrechen" writes nothing.
  WhenModal([](QWidget* d) {
    auto* e = static_cast<TRestingTime_Editor*>(d);
    EXPECT_EQ(e->StartTime().time(), QTime(22, 0));
    EXPECT_EQ(e->EndTime().time(), QTime(6, 0));
    EXPECT_EQ(e->Days().Bitmask(), 31);
    Tick(d, {"So"});
    e->StartTime().setTime(QTime(1, 0));
    Click(d, "Abbrechen");
  });
  EXPECT_FALSE(TRestingTime_Editor::EditRestingTimeItem(*p, nullptr));
  EXPECT_EQ(p->GetDays(), 31);
  EXPECT_EQ(std::llround(p->GetStartTime() * 1440), 22 * 60);
}

// A hand-made time before day 0 shows in the editor as the list shows it, and "Übernehmen"
// stores that time of day.
TEST(RestingTimeEditorTest, ATimeBeforeDayZeroShowsAndStoresAsTheListShowsIt) {
  TRestingTime_List list;
  IRestingTime_ItemPtr p = list.AddItem();
  p->SetStartTime(-0.25);
  p->SetEndTime(-1.75);
  std::string days, start, end;
  p->GetTexts(days, start, end);
  ASSERT_EQ(start, "06:00 Uhr");
  ASSERT_EQ(end, "18:00 Uhr");
  WhenModal([](QWidget* d) {
    auto* e = static_cast<TRestingTime_Editor*>(d);
    EXPECT_EQ(e->StartTime().time(), QTime(6, 0));
    EXPECT_EQ(e->EndTime().time(), QTime(18, 0));
    Click(d, "Übernehmen");
  });
  ASSERT_TRUE(TRestingTime_Editor::EditRestingTimeItem(*p, nullptr));
  EXPECT_DOUBLE_EQ(p->GetStartTime(), 0.25);
  EXPECT_DOUBLE_EQ(p->GetEndTime(), 0.75);
}

TEST(RestPeriodsEditorTest, AddCancelledDeleteRenumbersPopupGate) {
  TRestingTime_List start;
  for (int d : {1, 2, 4}) start.AddItem()->SetDays(static_cast<std::uint8_t>(d));
  TRestPeriods_Editor dlg(nullptr);
  dlg.SetRestPeriods(start);
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  EXPECT_EQ(Rows(dlg.List()),
            (std::vector<std::string>{"Ruhezeit 1|Mo|00:00 Uhr|00:00 Uhr", "Ruhezeit 2|Di|00:00 Uhr|00:00 Uhr",
                                      "Ruhezeit 3|Mi|00:00 Uhr|00:00 Uhr"}));
  quor::testing::SaveShot(dlg, "rest_periods_editor");

  // Popup: "Löschen" only with a selection; "Hinzufügen..." always.
  auto openPopup = [&] {
    dlg.Popup().popup(dlg.mapToGlobal(QPoint(40, 120)));
    const bool add = dlg.ActionAdd().isEnabled(), del = dlg.ActionDelete().isEnabled();
    dlg.Popup().close();
    return std::make_pair(add, del);
  };
  EXPECT_EQ(openPopup(), std::make_pair(true, false));

  // Add, then cancel the period dialog: nothing changes.
  WhenModal([](QWidget* d) {
    Tick(d, {"Fr"});
    Click(d, "Abbrechen");
  });
  dlg.AddPeriod();
  EXPECT_EQ(dlg.RestPeriods().Count(), 3);
  EXPECT_EQ(dlg.List().topLevelItemCount(), 3);

  // Delete the second: the rows are numbered by position again.
  dlg.List().setCurrentItem(dlg.List().topLevelItem(1));
  EXPECT_EQ(openPopup(), std::make_pair(true, true));
  dlg.DeleteSelected();
  // A new one after the delete gets the next number, not a repeated one.
  WhenModal([](QWidget* d) {
    Tick(d, {"Sa"});
    Click(d, "Übernehmen");
  });
  dlg.AddPeriod();
  EXPECT_EQ(Rows(dlg.List()),
            (std::vector<std::string>{"Ruhezeit 1|Mo|00:00 Uhr|00:00 Uhr", "Ruhezeit 2|Mi|00:00 Uhr|00:00 Uhr",
                                      "Ruhezeit 3|Sa|00:00 Uhr|00:00 Uhr"}));
  EXPECT_EQ(start.Count(), 3);  // the dialog works on its own copy
}

TEST(RestPeriodsEditorTest, AnEditInsideACancelledListLeavesTheConnectionsPeriods) {
  TRestingTime_List periods;
  periods.AddItem()->SetDays(1);
  WhenModal([](QWidget* listDialog) {
    auto* e = static_cast<TRestPeriods_Editor*>(listDialog);
    e->List().setCurrentItem(e->List().topLevelItem(0));
    WhenModal([](QWidget* periodDialog) {
      Tick(periodDialog, {"So"});
      Click(periodDialog, "Übernehmen");
    });
    e->EditSelected();
    EXPECT_EQ(Rows(e->List())[0], "Ruhezeit 1|Mo,So|00:00 Uhr|00:00 Uhr");
    Click(listDialog, "Abbrechen");
  });
  EXPECT_FALSE(EditRestPeriodsInDialog(nullptr, periods));
  EXPECT_EQ(periods[0]->GetDays(), 1);

  WhenModal([](QWidget* listDialog) {
    auto* e = static_cast<TRestPeriods_Editor*>(listDialog);
    e->List().setCurrentItem(e->List().topLevelItem(0));
    WhenModal([](QWidget* periodDialog) {
      Tick(periodDialog, {"So"});
      Click(periodDialog, "Übernehmen");
    });
    e->EditSelected();
    Click(listDialog, "Schließen");
  });
  EXPECT_TRUE(EditRestPeriodsInDialog(nullptr, periods));
  EXPECT_EQ(periods[0]->GetDays(), 65);
}

// Both dialogs end in a row of two right-aligned buttons: side by side, the second at the
// right edge, inside the row's border (none in the period dialog, 3 in the list dialog).
TEST(RestingDialogsTest, ButtonsSideBySideAtTheRightEdge) {
  struct Case {
    std::function<std::unique_ptr<QDialog>()> make;
    const char* left;
    const char* right;
    QSize size;
    int border;
  };
  const Case cases[] = {
      {[] { return std::make_unique<TRestingTime_Editor>(nullptr); }, "Abbrechen", "Übernehmen", {75, 25}, 0},
      {[] { return std::make_unique<TRestPeriods_Editor>(nullptr); }, "Abbrechen", "Schließen", {75, 30}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.right);
    std::unique_ptr<QDialog> d = c.make();
    d->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d.get()));
    QPushButton *left = nullptr, *right = nullptr;
    for (auto* b : d->findChildren<QPushButton*>()) {
      if (b->text() == QString::fromUtf8(c.left)) left = b;
      if (b->text() == QString::fromUtf8(c.right)) right = b;
    }
    ASSERT_TRUE(left && right);
    // The design's width, wider only where the text would reach the edges.
    const auto width = [&](QPushButton* b) {
      return std::max(c.size.width(), b->fontMetrics().horizontalAdvance(b->text()) + 16);
    };
    const QRect client = d->rect();
    const QRect wantRight(client.right() - c.border - width(right) + 1,
                          client.bottom() - c.border - c.size.height() + 1, width(right), c.size.height());
    EXPECT_EQ(right->geometry(), wantRight);
    EXPECT_EQ(left->geometry(), QRect(wantRight.left() - width(left), wantRight.top(), width(left), c.size.height()));
  }
}

TEST(RestingTimeConversionTest, WholeMilliseconds) {
  EXPECT_EQ(DateTimeToQTime(0.75), QTime(18, 0));
  EXPECT_EQ(DateTimeToQTime(45000.25), QTime(6, 0));  // the date part does not count
  EXPECT_EQ(DateTimeToQTime(std::nan("")), QTime(0, 0));
  EXPECT_EQ(DateTimeToQTime(1.0 - 1e-12), QTime(0, 0));  // rounds to the next midnight
  EXPECT_DOUBLE_EQ(QTimeToDateTime(QTime(12, 0)), 0.5);
  // The editor shows what the list shows, also for a hand-made time before day 0.
  for (double stored : {-0.25, -1.75, -0.0, 0.25, 45000.999999}) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(DateTimeToQTime(stored).toString(QStringLiteral("HH:mm")).toStdString() + " Uhr",
              RestingTimeToText(stored));
  }
}

}  // namespace
}  // namespace quor
