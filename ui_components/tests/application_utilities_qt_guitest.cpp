// The font guideline from start parameters, the text-height cache and the fitting of a form
// into its screen's work area, on real widgets offscreen.
#include "ui_components/application_utilities_qt.h"

#include "foundation/application_params.h"
#include "ui_components/tests/gui_test_env.h"
#include "ui_components/ui_text.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QVBoxLayout>

namespace quor::ui {
namespace {

// A form as the design builds it: a Tahoma 8 form with a top-aligned label, an edit, a Courier
// memo line and a label that follows its parent.
struct GuidelineForm {
  // The label and the edit start 5 pixels high, too low for their text, so a change of height
  // shows that the adjustment ran. The follower gets no font of its own: setting one would cut it
  // off from the form's font.
  GuidelineForm() {
    form.setFont(DesignFont(QStringLiteral("Tahoma"), 8));
    label = new QLabel(QStringLiteral("Name:"), &form);
    label->setFont(DesignFont(QStringLiteral("Tahoma"), 8));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setGeometry(8, 8, 100, 5);
    edit = new QLineEdit(&form);
    edit->setFont(DesignFont(QStringLiteral("Tahoma"), 8));
    edit->setGeometry(8, 30, 100, 5);
    courier = new QLabel(QStringLiteral("0x1F"), &form);
    courier->setFont(DesignFont(QStringLiteral("Courier New"), 8));
    courier->setGeometry(120, 8, 60, 16);
    follower = new QLabel(QStringLiteral("x"), &form);
    follower->setGeometry(120, 30, 60, 16);
    form.resize(190, 60);
  }
  QWidget form;
  QLabel* label;
  QLineEdit* edit;
  QLabel* courier;
  QLabel* follower;
};

class FontGuidelineTest : public ::testing::Test {
 protected:
  // The setter returns the list it replaces, which TearDown puts back. Whether the guideline is on
  // is held for the whole process, so TearDown also resets it; otherwise one test's choice would
  // decide the next.
  void SetUp() override { saved_ = SetFontGuidelineParamsForTesting(nullptr); }
  void TearDown() override {
    SetFontGuidelineParamsForTesting(saved_);
    ResetFontGuidelineForTesting();
  }
  TApplicationParamList* saved_ = nullptr;
};

TEST_F(FontGuidelineTest, ParameterSets) {
  // Guards the row with the missing face: were it installed, the fallback expected there would be
  // wrong.
  ASSERT_FALSE(QFontDatabase::families().contains(QStringLiteral("Quor Missing Face")));
  // "Segoe UI" is the first installed candidate after the menu font (an alias, no family).
  const std::string fallback =
      QFontDatabase::families().contains(QString::fromStdString(GetMenuFontName())) ? GetMenuFontName() : "Segoe UI";
  struct Case {
    const char* name;
    std::vector<std::string> params;
    std::string face;
    int quality;
    bool on;
  };
  // Two of these names act as keys further down: "forced" picks the screenshot and "forced, other
  // form" the expected charset, so renaming a row changes what is checked. The rows also cover the
  // spellings that must be accepted: a leading slash, a dash or none, with or without $, and
  // blanks around the value.
  const Case cases[] = {
      {"no parameters", {}, fallback, 5, false},
      {"face found", {"/FONT:Arial"}, "Arial", 5, false},
      {"face through $FONT", {"/$FONT: Tahoma "}, "Tahoma", 5, false},
      {"face not installed", {"/FONT:Quor Missing Face"}, fallback, 5, false},
      {"quality 0", {"/FONT:Tahoma", "/$FONTQUALITY:0"}, "Tahoma", 5, false},
      {"quality 3", {"/FONT:Tahoma", "/$FONTQUALITY:3"}, "Tahoma", 3, false},
      {"forced", {"/FONT:Tahoma", "-force_font_guideline"}, "Tahoma", 5, true},
      {"forced, other form", {"FORCE_FONT_GUIDELINE=1", "/$FONTCHARSET:238"}, fallback, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The guideline gets a pointer to this list, so it must live through the calls below. The
    // reset has to come before ApplyFontGuideline, because the on or off choice of the previous
    // row would still hold.
    TApplicationParamList params(c.params);
    SetFontGuidelineParamsForTesting(&params);
    ResetFontGuidelineForTesting();
    GuidelineForm f;
    ApplyFontGuideline(&f.form);
    if (std::string(c.name) == "forced") quor::testing::SaveShot(f.form, "font_guideline_forced");
    const TFontGuidelineData d = DefaultFontData();
    EXPECT_EQ(d.face, c.face);
    EXPECT_EQ(d.quality, c.quality);
    // Pixels at 96 DPI, negative as in Windows font heights: 9 points are 9 * 96 / 72 = 12, and 8
    // points are 10.67, rounded to 11.
    EXPECT_EQ(d.height, c.on ? -12 : -11);
    EXPECT_EQ(FontGuidelineOn(), c.on);
    // The data keeps the face as asked for; the widgets carry the family it is drawn with, which
    // can be a substitute.
    const QString drawn = DesignFamily(QString::fromStdString(c.face));
    for (QWidget* w : {static_cast<QWidget*>(&f.form), static_cast<QWidget*>(f.label), static_cast<QWidget*>(f.edit)}) {
      EXPECT_EQ(w->font().family(), drawn) << w->metaObject()->className();
      EXPECT_EQ(w->font().pointSize(), c.on ? 9 : 8) << w->metaObject()->className();
      EXPECT_EQ(w->font().styleStrategy(), c.quality == 3 ? QFont::NoAntialias : QFont::PreferAntialias);
    }
    EXPECT_EQ(f.courier->font().family(), QStringLiteral("DejaVu Sans Mono"));  // keeps its face
    EXPECT_EQ(f.courier->font().pointSize(), c.on ? 9 : 8);
    EXPECT_FALSE(f.follower->testAttribute(Qt::WA_SetFont));  // still follows the form
    EXPECT_EQ(f.follower->font(), f.form.font());
    // Heights are adjusted only with the guideline on.
    EXPECT_EQ(f.label->height(), c.on ? TDefaultFontSizes::TextHeight(f.label->font()) : 5);
    EXPECT_EQ(f.edit->height(), c.on ? f.edit->sizeHint().height() : 5);
    EXPECT_EQ(d.charset, std::string(c.name) == "forced, other form" ? 238 : -1);
  }
}

TEST_F(FontGuidelineTest, OnOrOffIsDecidedOncePerProcess) {
  // There is no reset between the two forms: the first one fixes the choice at off, and the
  // forcing parameter that arrives later can no longer turn it on, so the second form also stays
  // at 8 points.
  TApplicationParamList plain(std::vector<std::string>{});
  TApplicationParamList forced(std::vector<std::string>{"/FORCE_FONT_GUIDELINE"});
  SetFontGuidelineParamsForTesting(&plain);
  GuidelineForm first;
  ApplyFontGuideline(&first.form);
  EXPECT_FALSE(FontGuidelineOn());
  SetFontGuidelineParamsForTesting(&forced);
  GuidelineForm second;
  ApplyFontGuideline(&second.form);
  EXPECT_FALSE(FontGuidelineOn());
  EXPECT_EQ(second.label->font().pointSize(), 8);
  // The parameter still counts as asked for.
  EXPECT_FALSE(plain.RequestedParams(true).empty());
}

// Fonts made after the guideline start from its default data; a window open before keeps its
// font.
TEST_F(FontGuidelineTest, DefaultFontDataIsUsedByFontsMadeAfterwards) {
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced);
    std::vector<std::string> args{"/FONT:Courier New", "/$FONTQUALITY:3"};
    if (forced) args.push_back("/FORCE_FONT_GUIDELINE");
    TApplicationParamList params(args);
    SetFontGuidelineParamsForTesting(&params);
    ResetFontGuidelineForTesting();
    QWidget openBefore;
    const QFont before = openBefore.font();
    // Without this difference the checks below would prove nothing. In the second pass it also
    // shows that the reset took back the default font, which the first pass had set to this
    // family.
    ASSERT_NE(before.family(), QStringLiteral("DejaVu Sans Mono"));
    GuidelineForm f;
    ApplyFontGuideline(&f.form);
    for (const QFont& made : {QFont(), QWidget().font(), QLabel().font()}) {
      EXPECT_EQ(made.family(), QStringLiteral("DejaVu Sans Mono"));
      EXPECT_EQ(made.pointSize(), forced ? 9 : 8);
      EXPECT_EQ(made.styleStrategy(), QFont::NoAntialias);
    }
    EXPECT_EQ(openBefore.font(), before);
  }
}

// Controls a layout places take their height from it: the guideline's adjustment leaves them.
TEST_F(FontGuidelineTest, AdjustControlHeightsLeavesControlsThatSizeThemselves) {
  const QFont nine = DesignFont(QStringLiteral("Tahoma"), 9);
  QWidget form;
  auto* box = new QVBoxLayout(&form);
  auto* laidOutLabel = new QLabel(QStringLiteral("Name:"));
  auto* laidOutEdit = new QLineEdit;
  box->addWidget(laidOutLabel);
  box->addWidget(laidOutEdit);
  auto* placedLabel = new QLabel(QStringLiteral("Ort:"), &form);
  auto* placedEdit = new QLineEdit(&form);
  // Both labels get the same alignment, so the layout is the one thing that sets them apart.
  for (QLabel* l : {laidOutLabel, placedLabel}) l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  int y = 0;
  for (QWidget* w : std::initializer_list<QWidget*>{laidOutLabel, laidOutEdit, placedLabel, placedEdit}) {
    w->setFont(nine);
    // Placed at y 20, 40, 60 and 80. The form is not shown, so its layout has not yet overwritten
    // these heights, and a remaining 5 means that the adjustment passed the control by.
    w->setGeometry(8, y += 20, 100, 5);  // before the layout has run
  }
  AdjustControlHeights(&form);
  EXPECT_EQ(laidOutLabel->height(), 5);
  EXPECT_EQ(laidOutEdit->height(), 5);
  EXPECT_EQ(placedLabel->height(), TDefaultFontSizes::TextHeight(nine));
  EXPECT_EQ(placedEdit->height(), placedEdit->sizeHint().height());
}

TEST(DefaultFontSizesTest, TextHeightIsMeasuredOncePerFaceAndSize) {
  // The cache is shared by the process; without clearing it, entries from other tests would spoil
  // the counts of 1 and 2.
  TDefaultFontSizes::Clear();
  const QFont tahoma9 = DesignFont(QStringLiteral("Tahoma"), 9);
  const int h = TDefaultFontSizes::TextHeight(tahoma9);
  EXPECT_EQ(h, QFontMetrics(tahoma9).height());
  QFont bold = tahoma9;
  bold.setBold(true);  // same face and size: the cached value
  EXPECT_EQ(TDefaultFontSizes::TextHeight(bold), h);
  EXPECT_EQ(TDefaultFontSizes::CachedEntries(), 1);
  const QFont tahoma12 = DesignFont(QStringLiteral("Tahoma"), 12);
  EXPECT_GT(TDefaultFontSizes::TextHeight(tahoma12), h);
  EXPECT_EQ(TDefaultFontSizes::CachedEntries(), 2);
}

TEST(EnsureFormOnMonitorTest, MovesBackFromBeyondEachEdge) {
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  ASSERT_GT(work.width(), 300);
  ASSERT_GT(work.height(), 200);
  struct Case {
    const char* name;
    QPoint at;
    QSize size;
    QPoint want;
  };
  const QSize small(200, 100);
  // QRect::right() is the last pixel inside, left + width - 1, so a form 200 wide and flush with
  // the edge starts at right() + 1 - 200. In a work area from 0 to 799, a form at 749 goes back to
  // 600. One larger than the area cannot fit, so it goes to the top left corner and keeps its
  // size.
  const Case cases[] = {
      {"beyond the right edge", {work.right() - 50, work.top() + 40}, small, {work.right() + 1 - 200, work.top() + 40}},
      {"beyond the bottom", {work.left() + 30, work.bottom() - 20}, small, {work.left() + 30, work.bottom() + 1 - 100}},
      {"beyond the left edge", {work.left() - 150, work.top() + 40}, small, {work.left(), work.top() + 40}},
      {"above the top", {work.left() + 30, work.top() - 90}, small, {work.left() + 30, work.top()}},
      {"far off at the bottom right", {work.right() + 500, work.bottom() + 500}, small,
       {work.right() + 1 - 200, work.bottom() + 1 - 100}},
      {"inside", {work.left() + 10, work.top() + 10}, small, {work.left() + 10, work.top() + 10}},
      {"larger than the work area", {work.left() + 40, work.top() + 40}, work.size() + QSize(100, 80), work.topLeft()},
  };
  for (const Case& c : cases) {
    QWidget form;
    form.resize(c.size);
    form.move(c.at);
    EnsureFormOnMonitor(&form, false);
    EXPECT_EQ(form.pos(), c.want) << c.name;
    EXPECT_EQ(form.size(), c.size) << c.name;
  }
  // Only when lost: a form whose centre is on the screen stays, even partly outside.
  QWidget partly;
  partly.resize(small);
  // The form's centre lies 100 further right, at work.right() - 20, and so still inside, although
  // 79 pixels stick out. With false as the argument it would have been moved.
  partly.move(work.right() - 120, work.top() + 40);
  EnsureFormOnMonitor(&partly, true);
  EXPECT_EQ(partly.pos(), QPoint(work.right() - 120, work.top() + 40));
  partly.move(work.right() + 300, work.top() + 40);
  EnsureFormOnMonitor(&partly, true);
  EXPECT_EQ(partly.pos(), QPoint(work.right() + 1 - 200, work.top() + 40));
}

// A maximised window gets its geometry from the window system, so moving it to fit could break
// that state.
TEST(EnsureFormOnMonitorTest, AMaximisedFormIsLeftAlone) {
  QWidget form;
  form.resize(200, 100);
  form.showMaximized();
  const QRect before = form.geometry();
  EnsureFormOnMonitor(&form, false);
  EXPECT_EQ(form.geometry(), before);
}

}  // namespace
}  // namespace quor::ui
