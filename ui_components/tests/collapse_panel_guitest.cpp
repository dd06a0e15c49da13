// The collapsible panel on a real align layout, its animation stepped by hand through the
// driver, its state in a real HKCU under a private QUOR_ROOT.
#include "ui_components/collapse_panel.h"

#include "platform/registry.h"
#include "platform/tests/test_support.h"
#include "ui_components/band.h"
#include "ui_components/application_utilities_qt.h"
#include "ui_components/component_base.h"
#include "ui_components/system_colors.h"
#include "ui_components/tests/gui_test_env.h"
#include "ui_components/trigger_driver.h"
#include "ui_components/ui_application.h"

#include <gtest/gtest.h>

#include <fstream>

#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

namespace quor::ui {
namespace {

// The pause fills up 15 ms since the last tick but is at least 10, so 2 ms elapsed give 13 and 13
// ms give 10. The difference is taken in unsigned 32 bit arithmetic: from 0xFFFFFFFE to 0 is 2 ms,
// and from 5 to 4 is a huge span that ends at the minimum.
TEST(TriggerSleepTest, AtLeastTenMillisecondsAndFifteenBeforeTheFirst) {
  struct Case {
    std::uint32_t last, now, ms;
  } cases[] = {
      {1000, 1000, 15}, {1000, 1002, 13}, {1000, 1013, 10}, {1000, 1004, 11}, {1000, 1005, 10},
      {0xFFFFFFFB, 3, 10},            // the counter wrapped
      {0xFFFFFFFF, 0xFFFFFFFF, 15},
      {0xFFFFFFFE, 0, 13},            // wrapped two milliseconds ago
      {0xFFFFFFFF, 0x7FFFFFFF, 10},   // no huge sleep from signed arithmetic
      {5, 4, 10},                     // a clock that went back reads as far in the past
  };
  for (const auto& c : cases) EXPECT_EQ(NextSleepMs(c.last, c.now), c.ms) << c.last << " -> " << c.now;
}

// With -1 the distance decides: the values fit 5 + d / 30, halves rounded to the even number, and
// at most 15. So 15 px give 5.5 and thus 6, while 45 px give 6.5 and also 6. A count set by hand
// is kept up to 100, and 0 stays 0.
TEST(CollapseStepsTest, StepCountsByDistance) {
  const std::pair<int, int> cases[] = {{0, 5}, {15, 6}, {45, 6}, {150, 10}, {299, 15}, {300, 15}, {1000, 15}};
  for (auto [d, steps] : cases) EXPECT_EQ(TCollapsePanel::AnimationSteps(-1, d), steps) << d;
  EXPECT_EQ(TCollapsePanel::AnimationSteps(80, 500), 80);  // the animation clamps to 50
  EXPECT_EQ(TCollapsePanel::AnimationSteps(500, 10), 100);
  EXPECT_EQ(TCollapsePanel::AnimationSteps(0, 10), 0);
}

TEST(CollapsePanelWithoutHolderTest, RaisesItsMessage) {
  // Nothing has called InitUiComponents here, so there is no holder. A holder left over from
  // another test would make the constructor succeed and the test pointless.
  ASSERT_EQ(CollapseHolder(), nullptr);
  try {
    TCollapsePanel panel;
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Kein gültiger Layoutkomponente für TCollapsePanel");
  }
}

// The class name ends up in the registry path of the saved state. Another test file has a class of
// the same name, which does not clash because both lie in unnamed namespaces.
class TMainForm : public Tzk_Form {
 public:
  const char* ClassName() const override { return "TMainForm"; }
};

// Panels live on the form, the driver is stepped by calling Tick(), and the handlers from NewPanel
// write to events, so a test can check heights and the order of notifications without waiting for
// a timer.
class CollapsePanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application name is part of the path under which panels keep their state, so the
    // registry tests rely on it.
    QCoreApplication::setApplicationName("App");
    InitUiComponents();
    driver = TTriggerDriver::Instance();
    ASSERT_NE(driver, nullptr);
    form = std::make_unique<TMainForm>();
    form->resize(300, 700);
  }
  void TearDown() override {
    // The form goes first, since a panel that dies in mid-animation takes its animation off the
    // driver, which must still exist then.
    form.reset();
    FinalizeUiComponents();
    SetScreenDpiForTesting(0);
  }
  // A top-aligned panel holding one top-aligned child of `childHeight`: expanded it is
  // 24 + childHeight + 10 + 1 high.
  TCollapsePanel* NewPanel(int childHeight, const char* name = "Panel1") {
    // With a child of 145 the panel is 24 + 145 + 10 + 1 = 180 high. A childHeight of 0 leaves it
    // without a child, which SetCollapse treats differently.
    auto* p = new TCollapsePanel(form.get());
    p->setObjectName(name);
    p->SetCaption("Einstellungen & mehr");
    form->AlignLayout()->AddWidget(p, TAlign::alTop);
    if (childHeight > 0) {
      auto* child = new QWidget;
      p->AlignLayout()->AddWidget(child, TAlign::alTop);
      p->AlignLayout()->SetDesignHeight(child, childHeight);
    }
    p->OnBeforeCollapse = [this](TCollapsePanel&) { events.push_back("before collapse"); };
    p->OnAfterCollapse = [this](TCollapsePanel&) { events.push_back("after collapse"); };
    p->OnBeforeExpand = [this](TCollapsePanel&) { events.push_back("before expand"); };
    p->OnAfterExpand = [this](TCollapsePanel&) { events.push_back("after expand"); };
    form->AlignLayout()->Realign();
    // Loaded() comes last, when child, handlers and height are in place. A test that needs auto
    // load must build its panel by hand, because here it would be switched on too late.
    p->Loaded();
    return p;
  }
  // Ticks until nothing is pending; the panel's height after each tick.
  std::vector<int> TickToEnd(TCollapsePanel* p, int limit = 200) {
    std::vector<int> heights;
    // The limit ends the loop when an animation never finishes, so a failure shows in the heights
    // and does not hang the run. With nothing pending the result is empty.
    while (!driver->Pending().empty() && limit-- > 0) {
      driver->Tick();
      heights.push_back(p->height());
    }
    return heights;
  }
  TTriggerDriver* driver = nullptr;
  std::unique_ptr<TMainForm> form;
  std::vector<std::string> events;
};

TEST_F(CollapsePanelTest, DefaultsAndStartUpObjects) {
  auto* p = NewPanel(145);
  EXPECT_EQ(p->ExpandSteps(), -1);
  EXPECT_TRUE(p->AutoExpandOnFocus());
  EXPECT_FALSE(p->AutoCollapseOnLostFocus());
  EXPECT_FALSE(p->CollapseOtherPanels());
  EXPECT_FALSE(p->AsPanel());
  EXPECT_FALSE(p->AutoLoad());
  EXPECT_FALSE(p->AutoSave());
  EXPECT_TRUE(p->AutoConstraint());
  EXPECT_TRUE(p->ParentColor());
  EXPECT_FALSE(p->Collapse());
  EXPECT_EQ(p->height(), 180);
  // The start-up style is not registered: its name reads empty.
  EXPECT_EQ(std::string(CollapseHolder()->CollapsStyleObj()->ClassName()), "TCollapsStyleInvert");
  EXPECT_EQ(CollapseHolder()->CollapsStyle(), "");
  EXPECT_EQ(CollapseHolder()->RegisteredStyles(), std::vector<std::string>{"Standard"});
  EXPECT_EQ(ScaleClasses()->Find(typeid(TCollapsePanel)), CollapsePanelScaler());
  EXPECT_FALSE(driver->TimerActive());  // nothing pending, nothing scheduled
}

// The panel is 300 x 180. The style's client rectangle starts at (9, 23) and is 279 x 147; the
// area for children lies one pixel further in on each side, which makes (10, 24) and 277 x 145,
// just the height of the child.
TEST_F(CollapsePanelTest, GeometryAt100Percent) {
  auto* p = NewPanel(145);
  EXPECT_EQ(p->CollapseHeight(), 30);
  const TCollapsStyle& s = *CollapseHolder()->CollapsStyleObj();
  EXPECT_EQ(s.GetClientRect(*p), QRect(9, 23, 300 - 21, 180 - 33));
  EXPECT_EQ(s.GetCollapsePanelBottomSpace(*p), 10);
  EXPECT_EQ(s.GetCollapsePanelHeaderRect(*p), QRect(6, 3, 300 - 9 - 6, 20));
  EXPECT_EQ(p->AdjustClientRect(p->rect()), QRect(10, 24, 300 - 23, 180 - 35));
  EXPECT_EQ(p->AlignLayout()->itemAt(0)->widget()->geometry(), QRect(10, 24, 277, 145));
  p->SetExpandImmediately(false);
  EXPECT_EQ(p->height(), 30);
  // A collapsed panel pushes its children 5000 px down.
  EXPECT_EQ(p->AlignLayout()->itemAt(0)->widget()->y(), 24 + 5000);  // out of sight
  // Colours of the standard look (Highlight #308cc6 offscreen stands in for the caption colour).
  EXPECT_EQ(ToQColor(s.fFrameColor), QColor(32, 95, 133));
  EXPECT_EQ(ToQColor(s.fFrameColorTop), QColor(172, 209, 232));
  EXPECT_EQ(s.fShadowGlobalAlpha, 96);
  EXPECT_EQ(s.fFontColor, clWhite);
}

// The steps get smaller towards the end: the first tick takes 59 px, the second 24, the last 1.
// Expanding uses the same steps from the other end, so each height and its partner add up to 210,
// as in 121 + 89.
TEST_F(CollapsePanelTest, HeightsOfTenSteps) {
  auto* p = NewPanel(145);
  p->SetExpandSteps(10);
  p->SetCollapse(true);
  EXPECT_TRUE(p->Sizing());
  EXPECT_EQ(TickToEnd(p), (std::vector<int>{121, 97, 79, 65, 54, 45, 38, 34, 31, 30}));
  EXPECT_FALSE(p->Sizing());
  p->SetExpand(true);
  EXPECT_EQ(TickToEnd(p), (std::vector<int>{89, 113, 131, 145, 156, 165, 172, 176, 179, 180}));
  // The before event comes with the call and the after event with the last tick, each once per
  // direction.
  EXPECT_EQ(events, (std::vector<std::string>{"before collapse", "after collapse", "before expand", "after expand"}));
  EXPECT_FALSE(driver->TimerActive());
}

TEST_F(CollapsePanelTest, DefaultStepsAndTheFiftyStepCap) {
  auto* p = NewPanel(145);  // 150 pixels: 10 steps
  p->SetCollapse(true);
  ASSERT_EQ(driver->Pending().size(), 1u);
  EXPECT_EQ(driver->Pending()[0]->Steps(), 10);
  EXPECT_EQ(TickToEnd(p).size(), 10u);

  // The first panel has finished, so the only pending entry is the tall one's. It goes from 530 to
  // 30, and its 80 steps are cut to 50 when the animation is made, not in the setter.
  auto* tall = NewPanel(495, "Tall");  // 500 pixels
  tall->SetExpandSteps(80);
  tall->SetCollapse(true);
  ASSERT_EQ(driver->Pending()[0]->Steps(), 50);
  const std::vector<int> heights = TickToEnd(tall);
  EXPECT_LE(heights.size(), 50u);
  EXPECT_EQ(heights.back(), 30);
}

// Without steps the height, both events and the end of sizing are done when SetCollapse returns.
TEST_F(CollapsePanelTest, ZeroStepsAndImmediateChangesDoNotAnimate) {
  auto* p = NewPanel(145);
  p->SetExpandSteps(0);
  p->SetCollapse(true);
  EXPECT_EQ(p->height(), 30);
  EXPECT_FALSE(p->Sizing());
  EXPECT_TRUE(driver->Pending().empty());
  EXPECT_EQ(events, (std::vector<std::string>{"before collapse", "after collapse"}));
  p->SetExpandSteps(-1);
  p->SetExpandImmediately(true);
  EXPECT_EQ(p->height(), 180);
  // An immediate change must leave the step setting as it was, or later changes would no longer
  // animate.
  EXPECT_EQ(p->ExpandSteps(), -1);
  EXPECT_EQ(events.back(), "after expand");
}

TEST_F(CollapsePanelTest, ZeroDistanceAnimationEndsAtItsFirstTick) {
  auto* p = NewPanel(145);
  // The distance is now 0, which still gives 5 steps. The first tick finds the target reached and
  // ends it, and the after event must come all the same.
  p->SetPanelHeight(30);  // already at the collapse height
  p->SetCollapse(true);
  ASSERT_EQ(driver->Pending().size(), 1u);
  EXPECT_EQ(driver->Pending()[0]->Steps(), 5);
  driver->Tick();
  EXPECT_TRUE(driver->Pending().empty());
  EXPECT_FALSE(p->Sizing());
  EXPECT_EQ(events.back(), "after collapse");
  EXPECT_FALSE(driver->TimerActive());
}

// The new expansion announces itself before the old collapse is closed, hence the order of the
// events. It starts from the 79 px reached after three ticks, so the panel does not jump to 30
// first.
TEST_F(CollapsePanelTest, ExpandingDuringACollapseEndsTheCollapseFirst) {
  auto* p = NewPanel(145);
  p->SetExpandSteps(10);
  p->SetCollapse(true);
  driver->Tick();
  driver->Tick();
  driver->Tick();
  ASSERT_EQ(p->height(), 79);
  p->SetExpand(true);
  EXPECT_EQ(events, (std::vector<std::string>{"before collapse", "before expand", "after collapse"}));
  ASSERT_EQ(driver->Pending().size(), 1u);
  EXPECT_EQ(driver->Pending()[0]->ValueFrom(), 79);
  EXPECT_EQ(driver->Pending()[0]->ValueTo(), 180);
  EXPECT_EQ(TickToEnd(p).back(), 180);
  EXPECT_EQ(events.back(), "after expand");
}

// A client-aligned panel refuses before any event. A panel that holds a client-aligned child
// refuses only after the before event, so a handler must not count on an after event to follow.
TEST_F(CollapsePanelTest, ClientAlignedPanelsAndChildrenStopACollapse) {
  auto* client = NewPanel(145, "Client");
  form->AlignLayout()->SetAlign(client, TAlign::alClient);
  client->SetCollapse(true);
  EXPECT_FALSE(client->Collapse());
  EXPECT_TRUE(events.empty());

  auto* holding = NewPanel(0, "Holding");
  auto* fill = new QWidget;
  holding->AlignLayout()->AddWidget(fill, TAlign::alClient);
  holding->SetCollapse(true);
  EXPECT_FALSE(holding->Collapse());
  EXPECT_EQ(events, std::vector<std::string>{"before collapse"});
  EXPECT_TRUE(driver->Pending().empty());
}

// With no child there is nothing to move: the flag changes, the before events come, but neither an
// animation nor an after event.
TEST_F(CollapsePanelTest, ChildlessPanelOnlyRecordsItsState) {
  auto* p = NewPanel(0);
  const int h = p->height();
  p->SetCollapse(true);
  EXPECT_TRUE(p->Collapse());
  EXPECT_EQ(p->height(), h);
  p->SetCollapse(false);
  EXPECT_FALSE(p->Collapse());
  EXPECT_EQ(p->height(), h);
  EXPECT_EQ(events, (std::vector<std::string>{"before collapse", "before expand"}));
  EXPECT_TRUE(driver->Pending().empty());
}

TEST_F(CollapsePanelTest, StateSavedToAndLoadedFromHkcu) {
  auto* p = NewPanel(145);
  p->SetAutoSave(true);
  EXPECT_EQ(p->GetIniPfad(), "Software\\Quor Software\\App\\CollapsePanels\\TMainForm\\Panel1");
  p->SetExpandImmediately(false);
  p->SaveState();
  {
    // The block closes this key before the panel is deleted and the state is written again.
    plat::TRegistry reg(plat::KEY_READ);
    ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Quor Software\\App\\CollapsePanels\\TMainForm\\Panel1"));
    EXPECT_EQ(reg.GetDataType(""), plat::TRegDataType::rdInteger);
    // Collapsed is stored as 1. The second half of the test reads 0 for an expanded panel.
    EXPECT_EQ(reg.ReadInteger(""), 1);
  }
  delete p;

  // Built by hand because auto load has to be on before Loaded(), the call that reads the state
  // back.
  auto* again = new TCollapsePanel(form.get());
  again->setObjectName("Panel1");
  form->AlignLayout()->AddWidget(again, TAlign::alTop);
  auto* child = new QWidget;
  again->AlignLayout()->AddWidget(child, TAlign::alTop);
  again->AlignLayout()->SetDesignHeight(child, 145);
  again->SetAutoLoad(true);
  again->SetAutoSave(true);
  again->Loaded();
  EXPECT_TRUE(again->Collapse());
  EXPECT_EQ(again->height(), 30);
  EXPECT_TRUE(driver->Pending().empty());  // loading does not animate
  // The destructor saves what changed since.
  again->SetExpandImmediately(true);
  delete again;
  plat::TRegistry reg(plat::KEY_READ);
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Quor Software\\App\\CollapsePanels\\TMainForm\\Panel1"));
  EXPECT_EQ(reg.ReadInteger(""), 0);

  auto* named = NewPanel(10, "Other");
  // The blanks around the name are trimmed, and the name replaces both the form's class and the
  // panel's object name in the path.
  named->SetAutoSaveByName("  Eigener Name ");
  EXPECT_EQ(named->GetIniPfad(), "Software\\Quor Software\\App\\CollapsePanels\\Eigener Name");
}

TEST_F(CollapsePanelTest, ASaveThatFailsRaisesFromSaveStateButNeverFromTheDestructor) {
  auto* p = NewPanel(145);
  p->SetAutoSave(true);
  p->SetExpandImmediately(false);
  // A store root below a plain file cannot be written.
  quor::testing::TempDir dir("quor-collapse");
  { std::ofstream(dir.Path() / "file") << "x"; }
  // The value is copied into a string before setenv changes the variable, since the pointer from
  // getenv may not outlive that. QUOR_ROOT must be set when the test starts.
  const std::string root = std::getenv("QUOR_ROOT");
  ::setenv("QUOR_ROOT", (dir.Path() / "file" / "root").c_str(), 1);
  // These two are EXPECT and not ASSERT because a failed ASSERT would leave the function before
  // QUOR_ROOT is put back, and later tests would write to a dead root.
  EXPECT_ANY_THROW(p->SaveState());
  // An exception leaving a destructor would end the program, so the failed save has to be
  // swallowed here.
  EXPECT_NO_THROW(delete p);
  ::setenv("QUOR_ROOT", root.c_str(), 1);
}

// Deleting the panel after one of its ticks takes the animation off the list without reporting an
// end. The extra Tick() checks that an empty list is no problem and does not start the timer.
TEST_F(CollapsePanelTest, NoUserEventOnAPanelBeingDestroyed) {
  auto* p = NewPanel(145);
  p->SetCollapse(true);
  driver->Tick();
  delete p;
  EXPECT_EQ(events, std::vector<std::string>{"before collapse"});
  EXPECT_TRUE(driver->Pending().empty());
  driver->Tick();
  EXPECT_FALSE(driver->TimerActive());
}

// The driver's list changes while Tick() walks through it. A has a single step and finishes first,
// and its handler then removes B's entry and replaces the collapse of C by an expansion.
TEST_F(CollapsePanelTest, ReadyHandlerMayEndOrStartOtherAnimations) {
  auto* a = NewPanel(145, "A");
  auto* b = NewPanel(145, "B");
  auto* c = NewPanel(145, "C");
  a->SetExpandSteps(1);
  b->SetExpandSteps(10);
  c->SetExpandSteps(10);
  c->SetCollapse(true);
  b->SetCollapse(true);
  a->SetCollapse(true);  // last in the list: stepped first
  // A's end frees B (pending) and starts an expansion of C's sibling... and of C itself.
  a->OnAfterCollapse = [&](TCollapsePanel&) {
    // B is still collapsing, so its entry must leave the list before the running Tick() comes to
    // it.
    delete b;
    b = nullptr;
    c->SetExpand(true);
  };
  driver->Tick();
  EXPECT_EQ(a->height(), 30);
  ASSERT_EQ(driver->Pending().size(), 1u);  // only C's expansion
  EXPECT_EQ(driver->Pending()[0]->Control(), c);
  EXPECT_EQ(TickToEnd(c).back(), 180);
}

// Here the real timer drives the animation. The limit of 30 seconds only guards against a hang on
// a slow machine; 150 px need ten steps, hence at least ten ticks.
TEST_F(CollapsePanelTest, RealTimerRunsTheAnimationAndStopsWhenItEnds) {
  auto* p = NewPanel(145);
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  const QImage shot = form->grab().toImage();
  quor::testing::SaveShot(shot, "collapse_expanded");
  // The frame's right edge ends at W - 9; the shadow lies right against it, darker than the base.
  const QColor base = ToQColor(CollapseHolder()->CollapsStyleObj()->fBaseColor);
  EXPECT_EQ(QColor(shot.pixel(290, 100)), QColor(32, 95, 133));
  EXPECT_LT(QColor(shot.pixel(291, 100)).lightness(), base.lightness() - 40);
  EXPECT_EQ(QColor(shot.pixel(295, 1)), base);  // above the shadow
  p->SetCollapse(true);
  EXPECT_TRUE(driver->TimerActive());
  EXPECT_EQ(driver->TimerIntervalMs(), 15);
  QTRY_VERIFY_WITH_TIMEOUT(!p->Sizing(), 30000);
  EXPECT_EQ(p->height(), 30);
  EXPECT_FALSE(driver->TimerActive());
  EXPECT_GE(driver->Ticks(), 10u);
  quor::testing::SaveShot(*form, "collapse_collapsed");
}

// The panel lies below a spacer of 1000 px in a view 200 px high. Expanding it with a click must
// scroll it into view, so the bar has to stand far down.
TEST_F(CollapsePanelTest, LeftClickTogglesAndScrollsIntoView) {
  QScrollArea area;
  area.resize(320, 200);
  auto* inner = new Tzk_WinControl;
  inner->resize(300, 1500);
  auto* spacer = new QWidget;
  inner->AlignLayout()->AddWidget(spacer, TAlign::alTop);
  inner->AlignLayout()->SetDesignHeight(spacer, 1000);
  auto* p = new TCollapsePanel(inner);
  inner->AlignLayout()->AddWidget(p, TAlign::alTop);
  auto* child = new QWidget;
  p->AlignLayout()->AddWidget(child, TAlign::alTop);
  p->AlignLayout()->SetDesignHeight(child, 145);
  p->SetExpandSteps(0);
  inner->AlignLayout()->Realign();
  p->Loaded();
  p->SetCollapse(true);
  area.setWidget(inner);
  area.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
  // The point (50, 10) lies in the header, which covers rows 3 to 22. With no steps set, the click
  // takes effect at once.
  QTest::mouseClick(p, Qt::LeftButton, {}, QPoint(50, 10));
  EXPECT_FALSE(p->Collapse());
  EXPECT_GT(area.verticalScrollBar()->value(), 800);  // scrolled to the panel
  QTest::mouseClick(p, Qt::LeftButton, {}, QPoint(50, 10));
  EXPECT_TRUE(p->Collapse());
}

TEST_F(CollapsePanelTest, CaptionAmpersandsAndFontContrast) {
  auto* p = NewPanel(10);
  p->SetCaption("A & B");
  // A single ampersand is doubled. A text that already holds a double one is taken as prepared and
  // left alone, even if it also contains a single one.
  EXPECT_EQ(p->CaptionDoubleAmpersand(), "A && B");
  p->SetCaption("A && B & C");
  EXPECT_EQ(p->CaptionDoubleAmpersand(), "A && B & C");
  // Enough contrast: unchanged.
  EXPECT_EQ(TCollapsePanel::MakeFontKontrast(clBlack, clWhite, 0.5f), clBlack);
  // A system colour as the base: every step answers a plain RGB colour, never a system colour.
  const TColor f = TCollapsePanel::MakeFontKontrast(clBtnFace, clBtnFace, 0.9f);
  // The colour is measured against itself, so there is no contrast to begin with and it has to be
  // changed. The high byte, which marks system colours, must be empty in the result.
  EXPECT_EQ(f & 0xFF000000, 0);
}

// Stands in for a skinned look: once it is the current style, a band takes GetInnerColor() in
// place of its parent's colour.
class TLookAndSkinStyle : public TCollapsStyle {
 public:
  TColor GetInnerColor() const override { return RGB(1, 2, 3); }
  bool IsLookAndSkin() const override { return true; }
};

TEST_F(CollapsePanelTest, StylesByNameAndTheBandColourRule) {
  TCollapseHolder& h = *CollapseHolder();
  TCollapsStyle* startUp = h.CollapsStyleObj();
  // Only a registered style can be made again by name. The start-up object is not registered, so
  // it survives the change of scale.
  CollapsePanelScaler()->SetScalePercent(150);  // the unregistered start-up style stays
  EXPECT_EQ(h.CollapsStyleObj(), startUp);
  h.SetCollapsStyle("nonsense");
  EXPECT_EQ(h.CollapsStyleObj(), startUp);
  h.SetCollapsStyle("STANDARD");  // names without case
  EXPECT_EQ(h.CollapsStyle(), "Standard");
  TCollapsStyle* standard = h.CollapsStyleObj();
  EXPECT_EQ(standard->fHeaderHeight, 30);  // made at 150 %
  // This replaces the style object, so the pointer fetched above must not be used any further. The
  // header is 20 px again in place of 20 * 1.5 = 30.
  CollapsePanelScaler()->SetScalePercent(100);  // a registered style is made anew
  EXPECT_EQ(h.CollapsStyleObj()->fHeaderHeight, 20);

  CollapsStyles()->RegisterCollapsStyle<TLookAndSkinStyle>("Skin", /*first*/ true);
  // Names are compared without case, so this second registration changes nothing and the list
  // keeps two entries.
  CollapsStyles()->RegisterCollapsStyle<TCollapsStyleStandard>("skin");  // the name exists
  EXPECT_EQ(h.RegisteredStyles(), (std::vector<std::string>{"Skin", "Standard"}));
  Tzk_Band band(form.get());
  EXPECT_EQ(band.GetColor(), FromQColor(form->palette().color(form->backgroundRole())));
  h.SetCollapsStyle("skin");
  // The band itself was not touched in between: it looks up the current style each time it is
  // asked for its colour.
  EXPECT_EQ(band.GetColor(), RGB(1, 2, 3));
}

TEST_F(CollapsePanelTest, FocusLeavingCollapsesAndEnteringExpands) {
  auto* p = NewPanel(0);
  auto* edit = new QLineEdit;
  p->AlignLayout()->AddWidget(edit, TAlign::alTop);
  auto* outside = new QLineEdit(form.get());
  form->AlignLayout()->AddWidget(outside, TAlign::alTop);
  p->SetExpandSteps(0);
  p->SetAutoCollapseOnLostFocus(true);
  form->show();
  form->activateWindow();
  // Qt hands out keyboard focus only in an active window, so the focus steps below make no sense
  // until this holds.
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  edit->setFocus();
  QTRY_VERIFY(edit->hasFocus());
  EXPECT_FALSE(p->Collapse());
  outside->setFocus();
  QTRY_VERIFY(p->Collapse());
  EXPECT_EQ(p->height(), 30);
  // The edit can still take focus because collapsing moves the children out of sight and does not
  // hide them. AutoExpandOnFocus is on by default and opens the panel.
  edit->setFocus();  // focus moving into the panel's subtree, not onto the panel itself
  QTRY_VERIFY(p->Expand());
}

// Loaded() switches bands that show their parent's background to its colour instead. It reaches
// only bands placed straight on the panel; those under a plain widget or inside a frame keep their
// settings.
TEST_F(CollapsePanelTest, LoadedBandsShowWhatTheyLieOn) {
  auto* p = new TCollapsePanel(form.get());
  form->AlignLayout()->AddWidget(p, TAlign::alTop);
  auto* band = new Tzk_Band;
  p->AlignLayout()->AddWidget(band, TAlign::alTop);
  // ParentColor starts switched off here, so the change made by Loaded() can be seen.
  band->SetUseDefaultColorHandling(true);
  band->SetParentColor(false);
  band->SetColor(clBtnFace);
  band->SetParentBackground(true);
  auto* label = new QWidget;  // not a panel: not visited, nothing below it either
  p->AlignLayout()->AddWidget(label, TAlign::alTop);
  auto* hidden = new Tzk_Band(label);
  hidden->SetParentBackground(true);
  // A frame on the panel is visited, but nothing inside it: neither its band nor a frame in it.
  auto* frame = new Tzk_Frame;
  p->AlignLayout()->AddWidget(frame, TAlign::alTop);
  auto* inFrame = new Tzk_Band;
  frame->AlignLayout()->AddWidget(inFrame, TAlign::alTop);
  auto* innerFrame = new Tzk_Frame;
  frame->AlignLayout()->AddWidget(innerFrame, TAlign::alTop);
  auto* inInnerFrame = new Tzk_Band;
  innerFrame->AlignLayout()->AddWidget(inInnerFrame, TAlign::alTop);
  for (Tzk_Band* b : {inFrame, inInnerFrame}) {
    b->SetUseDefaultColorHandling(true);
    b->SetParentColor(false);
    b->SetColor(clBtnFace);
    b->SetParentBackground(true);
  }
  p->Loaded();
  EXPECT_FALSE(band->ParentBackground());
  EXPECT_TRUE(band->ParentColor());
  EXPECT_TRUE(hidden->ParentBackground());
  for (Tzk_Band* b : {inFrame, inInnerFrame}) {
    EXPECT_TRUE(b->ParentBackground());
    EXPECT_FALSE(b->ParentColor());
  }
}

TEST_F(CollapsePanelTest, MenuFontAndThePlainDrawingBranch) {
  EXPECT_EQ(GetMenuFontName(), QApplication::font("QMenu").family().toStdString());
  EXPECT_FALSE(GetMenuFontName().empty());
  EXPECT_FALSE(IsWindowsVistaOrLater());
  // The cast is not checked at run time, so it holds only as long as the start-up style derives
  // from TCollapsStyleStandard.
  EXPECT_EQ(static_cast<const TCollapsStyleStandard*>(CollapseHolder()->CollapsStyleObj())->fFontName,
            GetMenuFontName());
}

TEST_F(CollapsePanelTest, VisibleWhenOnItsScreenTopToBottom) {
  auto* p = NewPanel(145);
  form->move(0, 0);
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  EXPECT_TRUE(p->IsVisible());
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // Only about 50 px of the form stay on the screen, less than the 180 px of the panel. The move
  // may arrive later, so the next line waits for it.
  form->move(0, screen.bottom() - 50);  // the panel's bottom below the screen
  QTRY_VERIFY(!p->IsVisible());
}

// The DPI must be set before the base SetUp, because InitUiComponents makes the start-up style and
// that object is not remade when the scale changes.
class CollapsePanel150Test : public CollapsePanelTest {
 protected:
  void SetUp() override {
    SetScreenDpiForTesting(144);
    CollapsePanelTest::SetUp();
  }
};

TEST_F(CollapsePanel150Test, GeometryAt150Percent) {
  const TCollapsStyle& s = *CollapseHolder()->CollapsStyleObj();
  EXPECT_EQ(s.fOuterBevel, QMargins(9, 5, 0, -3));
  EXPECT_EQ(s.fShadowWidth, 14);
  EXPECT_EQ(s.fFrameWidth, 5);
  EXPECT_EQ(s.fHeaderHeight, 30);
  auto* p = NewPanel(100);
  // The height is 46 and not 30 * 1.5 = 45, so it is not scaled as one number. The margins above
  // show the rounding: 3 becomes 4.5 and then 5.
  EXPECT_EQ(p->CollapseHeight(), 46);
  EXPECT_EQ(s.GetClientRect(*p).topLeft(), QPoint(9 + 5, 5 + 30));
}

}  // namespace
}  // namespace quor::ui
