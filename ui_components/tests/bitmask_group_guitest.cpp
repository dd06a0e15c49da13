// The bit-mask group on real check boxes, offscreen: geometry, mask and boxes in step, user
// clicks and keys, read-only bits.
#include "ui_components/bitmask_group.h"

#include "ui_components/tests/gui_test_env.h"

#include <gtest/gtest.h>

#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

namespace quor::ui {
namespace {

const QStringList kDays = {"Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"};
// The line at index i holds 2 to the power of i and belongs to the name at the same index, so "Mi"
// at index 2 is bit 4.
const QStringList kDayValues = {"1", "2", "4", "8", "16", "32", "64"};

// At 13 px the font is 15 px high. The expected rows build on that, with the first one starting at
// 15 + 1 = 16.
QFont Font13() {
  QFont f("DejaVu Sans");
  f.setPixelSize(13);
  return f;
}

class BitMaskGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    group.setFont(Font13());
    group.setTitle("Wochentage");
    group.resize(620, 35);
    group.SetColumns(7);
    group.SetBitNames(kDays);
    group.SetBitValues(kDayValues);
    // Counts user clicks and checks that the handler is handed this very group. Setting the mask
    // from code must leave the counter alone.
    group.OnClick = [this](Tzk_CustomBitMaskGroup& g) {
      ++clicks;
      EXPECT_EQ(&g, &group);
    };
  }
  // Asks the group anew on each call, because SetBitNames can change the number of buttons.
  Tzk_CustomBitMaskGroup::TGroupButton* Day(int i) { return group.Buttons()[static_cast<std::size_t>(i)]; }
  std::vector<bool> Checked() {
    std::vector<bool> r;
    for (auto* b : group.Buttons()) r.push_back(b->isChecked());
    return r;
  }
  // A click where the user clicks: on the box's indicator.
  void Click(QCheckBox* b) {
    // The style is asked where it draws the box, so the click lands on it whatever the width of
    // the button or the style in use.
    QStyleOptionButton o;
    o.initFrom(b);
    const QRect r = b->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &o, b);
    QTest::mouseClick(b, Qt::LeftButton, {}, r.center());
  }
  Tzk_BitMaskGroup group;
  int clicks = 0;
};

// Seven columns of 87 px start at x = 8 and end at 617. Right to left, each x becomes 620 - x -
// 87, so the first button moves from 8 to 525 and the last from 530 to 3.
TEST_F(BitMaskGroupTest, WeekdayGeometryAndItsMirror) {
  ASSERT_EQ(QFontMetrics(group.font()).height(), 15);
  const int lefts[] = {8, 95, 182, 269, 356, 443, 530};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(Day(i)->geometry(), QRect(lefts[i], 16, 87, 15)) << i;
    EXPECT_TRUE(Day(i)->isVisibleTo(&group));
  }
  group.setLayoutDirection(Qt::RightToLeft);
  EXPECT_EQ(Day(0)->geometry(), QRect(525, 16, 87, 15));
  EXPECT_EQ(Day(6)->geometry(), QRect(3, 16, 87, 15));
  group.setLayoutDirection(Qt::LeftToRight);
  group.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&group));
  group.SetBitmask(5);
  quor::testing::SaveShot(group, "bitmask_weekdays");
}

// Seven buttons in three columns need three rows, so the first two columns are full and the
// seventh button stands alone at x = 200. Column counts outside 1 to 16 are pulled to the nearer
// end.
TEST_F(BitMaskGroupTest, ColumnsFillTopToBottomAndClamp) {
  group.resize(300, 100);
  group.SetColumns(3);
  const QPoint tops[] = {{8, 17}, {8, 43}, {8, 69}, {104, 17}, {104, 43}, {104, 69}, {200, 17}};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Day(i)->geometry(), QRect(tops[i], QSize(96, 26))) << i;
  group.SetColumns(0);
  EXPECT_EQ(group.Columns(), 1);
  group.SetColumns(20);
  EXPECT_EQ(group.Columns(), 16);
  group.SetColumns(-5);
  EXPECT_EQ(group.Columns(), 1);
}

// There is no room left for any button here. The sizes must stop at 0 and not turn negative, while
// the top still lies below the caption.
TEST_F(BitMaskGroupTest, GroupSmallerThanItsCaptionGetsEmptyButtons) {
  group.show();
  group.resize(6, 10);
  for (auto* b : group.Buttons()) {
    EXPECT_EQ(b->width(), 0);
    EXPECT_EQ(b->height(), 0);
  }
  EXPECT_EQ(Day(0)->y(), 15 + 1);
}

// Bits that no button stands for are dropped, so 127 | 256 reads back as 127 and 128 as 0. A
// negative mask counts as 0, although -3 has the bits of several buttons set.
TEST_F(BitMaskGroupTest, BitmaskChecksTheButtonsWhoseBitsAreSet) {
  struct Case {
    std::int32_t assigned;
    std::vector<bool> checked;
    std::int32_t reads;
  } cases[] = {
      {5, {true, false, true, false, false, false, false}, 5},
      {128, {false, false, false, false, false, false, false}, 0},
      {-3, {false, false, false, false, false, false, false}, 0},
      {127 | 256, {true, true, true, true, true, true, true}, 127},
  };
  for (const auto& c : cases) {
    group.SetBitmask(c.assigned);
    EXPECT_EQ(Checked(), c.checked) << c.assigned;
    EXPECT_EQ(group.Bitmask(), c.reads) << c.assigned;
  }
  group.SetBitmask(2);
  EXPECT_TRUE(Day(1)->font().bold());
  EXPECT_FALSE(Day(0)->font().bold());
  EXPECT_EQ(Day(1)->font().pixelSize(), 13);  // bold only; the size still follows the group
  EXPECT_EQ(clicks, 0);
}

TEST_F(BitMaskGroupTest, UserClicksSetAndClearTheirBits) {
  group.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&group));
  int changes = 0;
  group.OnChange = [&](Tzk_CustomBitMaskGroup&) {
    ++changes;
    // At the first click changes is already 1 while clicks is still 0.
    EXPECT_EQ(clicks, changes - 1);  // the change notification comes before OnClick
  };
  Click(Day(1));
  EXPECT_EQ(group.Bitmask(), 2);
  Click(Day(0));
  EXPECT_EQ(group.Bitmask(), 3);
  EXPECT_EQ(clicks, 2);
  Click(Day(1));
  EXPECT_EQ(group.Bitmask(), 1);
  EXPECT_FALSE(Day(1)->isChecked());
  EXPECT_FALSE(Day(1)->font().bold());
  EXPECT_EQ(changes, 3);
  // The keyboard: Space on the focused box.
  Day(6)->setFocus();
  QTest::keyClick(Day(6), Qt::Key_Space);
  // Space on the seventh box adds 64 to the 1 left by the clicks.
  EXPECT_EQ(group.Bitmask(), 65);
}

class ReadOnlyGroup : public Tzk_BitMaskGroup {
 public:
  using Tzk_BitMaskGroup::Tzk_BitMaskGroup;
  bool CanModify() const override { return false; }
};

// CanModify() stops mouse and keyboard before box, mask or OnClick change, but does not bind code
// that calls SetBitmask. The test builds its own group, as the one in the fixture lacks the
// override.
TEST_F(BitMaskGroupTest, WithoutCanModifyClicksAndSpaceDoNothing) {
  ReadOnlyGroup ro;
  ro.resize(620, 35);
  ro.SetColumns(7);
  ro.SetBitNames(kDays);
  ro.SetBitValues(kDayValues);
  int roClicks = 0;
  ro.OnClick = [&](Tzk_CustomBitMaskGroup&) { ++roClicks; };
  ro.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&ro));
  auto* mo = ro.Buttons()[0];
  Click(mo);
  mo->setFocus();
  QTest::keyClick(mo, Qt::Key_Space);
  EXPECT_FALSE(mo->isChecked());
  EXPECT_EQ(ro.Bitmask(), 0);
  EXPECT_EQ(roClicks, 0);
  ro.SetBitmask(1);  // code still may
  EXPECT_TRUE(mo->isChecked());
}

// The mask 64 is the value of "So". Enabling the whole group again must not bring that button
// back.
TEST_F(BitMaskGroupTest, ReadOnlyBitsStayDisabledThroughTheGroupsEnabledState) {
  group.SetReadOnlyBitMask(64);
  EXPECT_FALSE(Day(6)->isEnabled());
  EXPECT_TRUE(Day(5)->isEnabled());
  group.setEnabled(false);
  for (auto* b : group.Buttons()) EXPECT_FALSE(b->isEnabled());
  group.setEnabled(true);
  EXPECT_FALSE(Day(6)->isEnabled());
  EXPECT_TRUE(Day(0)->isEnabled());
  EXPECT_TRUE(Day(5)->isEnabled());
}

TEST_F(BitMaskGroupTest, BlankNamesHideAndOddValuesReadZero) {
  group.SetBitmask(2);
  // Three names leave three buttons. The blank one is hidden and unchecked, yet its bit 2 stays in
  // the mask, so hiding a button loses no data.
  group.SetBitNames({"Mo", "  ", "Mi"});
  EXPECT_EQ(group.Buttons().size(), 3u);
  EXPECT_FALSE(Day(1)->isVisibleTo(&group));
  EXPECT_FALSE(Day(1)->isChecked());
  EXPECT_EQ(group.Bitmask(), 2);  // a hidden button's bits stay

  group.SetBitNames(kDays);
  // Blanks around a number are ignored and text that is no number reads as 0. Only three lines are
  // given, so the seventh button still has 64.
  group.SetBitValues({"1", "x", " 4 "});  // buttons beyond the lines keep their values
  EXPECT_EQ(Day(1)->Value(), 0);
  EXPECT_EQ(Day(2)->Value(), 4);
  EXPECT_EQ(Day(6)->Value(), 64);
  EXPECT_FALSE(Day(1)->isChecked());  // a rebuild checks only values above 0
  group.SetBitmask(4);
  // The test for a checked button is whether all bits of its value are set, which is trivially
  // true for a value of 0.
  EXPECT_TRUE(Day(1)->isChecked());  // all of no bits are set
  EXPECT_TRUE(Day(2)->isChecked());
  EXPECT_EQ(group.Bitmask(), 4);
}

// The bounding box of the caption's dark pixels inside the button's caption rectangle.
QRect CaptionInk(Tzk_CustomBitMaskGroup::TGroupButton* b) {
  const QImage img = b->grab().toImage();
  // Clipping to the image keeps every pixel() call in range. When nothing is dark enough the
  // result is a null rectangle.
  const QRect area = b->CaptionRect() & img.rect();
  QRect ink;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (qGray(img.pixel(x, y)) < 128) ink |= QRect(x, y, 1, 1);
  return ink;
}

TEST_F(BitMaskGroupTest, WordWrapBreaksALongCaptionInsideItsButton) {
  group.resize(260, 90);
  group.SetColumns(2);
  group.SetBitNames({"Ein sehr langer Name eines Wochentags", "Di"});
  group.SetBitValues({"1", "2"});
  group.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&group));
  auto* longOne = Day(0);
  const int line = QFontMetrics(longOne->font()).height();
  // Two columns of 125 px and a single row 70 px high leave space for several lines. This has to
  // hold before the ink is measured.
  ASSERT_EQ(longOne->geometry(), QRect(8, 16, 125, 70));

  // Without wrapping the caption runs into the button's right edge on one line.
  quor::testing::SaveShot(group, "bitmask_no_wordwrap");
  QRect ink = CaptionInk(longOne);
  EXPECT_LE(ink.height(), line);
  // The ink reaches the right edge to within a pixel, which shows that the text is cut off there
  // and not merely short.
  EXPECT_GE(ink.right(), longOne->CaptionRect().right() - 1);

  group.SetWordWrap(true);
  EXPECT_TRUE(longOne->WordWrap());
  quor::testing::SaveShot(group, "bitmask_wordwrap");
  // Wrapping moves the text, so the ink is measured again before it is used to judge the lines and
  // to aim the click.
  ink = CaptionInk(longOne);
  EXPECT_GT(ink.height(), line + line / 2);  // more than one line
  EXPECT_LT(ink.right(), longOne->CaptionRect().right() - 2);
  // Centred vertically beside the box.
  EXPECT_NEAR(ink.center().y(), longOne->CaptionRect().center().y(), line / 2);

  // The last line takes a click too.
  QTest::mouseClick(longOne, Qt::LeftButton, {}, QPoint(ink.left() + 5, ink.bottom() - 2));
  EXPECT_EQ(group.Bitmask(), 1);
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace quor::ui
