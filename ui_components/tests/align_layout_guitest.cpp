/*
 * Builds small trees of bands and Qt widgets, runs Realign on them and compares the resulting
 * geometry with positions worked out by hand. A test first sets alignments, design sizes, borders
 * and margins; Realign then applies them at once, so the checks can follow directly. Design values
 * are what scaling multiplies and what later passes start from, while geometry is the outcome. The
 * form scaling test also goes through the main scaler and a screen DPI setting shared by the
 * process.
 */
#include "ui_components/align_layout.h"
#include "ui_components/band.h"
#include "ui_components/component_base.h"
#include "ui_components/scaler.h"
#include "ui_components/tests/gui_test_env.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace quor::ui {
namespace {

// A band of the given size whose children the test adds.
struct BandFixture {
  // The band member is declared last, but its initializer runs before this body, so it can be used
  // here. As Qt parent it also owns the widgets that Add makes.
  explicit BandFixture(QSize size, int border) {
    band->resize(size);
    band->SetBorderWidth(border);
  }
  QWidget* Add(TAlign align, QSize design) {
    auto* w = new Tzk_Band(band.get());
    band->AlignLayout()->AddWidget(w, align);
    // A side that the alignment fills is passed as 0: a top child of {0, 20} takes its width from
    // the band.
    band->AlignLayout()->SetDesignSize(w, design);
    return w;
  }
  void Layout() { band->AlignLayout()->Realign(); }
  std::unique_ptr<Tzk_Band> band = std::make_unique<Tzk_Band>();
};

// Border 3 leaves 194 by 94 pixels, from 3 to 97. The top children take 3 to 23 and 23 to 33, the
// bottom one starts at 97 - 15 = 82, and the client gets the 49 pixels between 33 and 82.
TEST(AlignLayoutTest, TopBottomClientStacking) {
  BandFixture f({200, 100}, 3);
  QWidget* a = f.Add(TAlign::alTop, {0, 20});
  QWidget* b = f.Add(TAlign::alTop, {0, 10});
  QWidget* c = f.Add(TAlign::alBottom, {0, 15});
  QWidget* d = f.Add(TAlign::alClient, {0, 0});
  f.Layout();
  EXPECT_EQ(a->geometry(), QRect(3, 3, 194, 20));
  EXPECT_EQ(b->geometry(), QRect(3, 23, 194, 10));
  EXPECT_EQ(c->geometry(), QRect(3, 82, 194, 15));
  EXPECT_EQ(d->geometry(), QRect(3, 33, 194, 49));

  b->hide();  // re-flows without an event loop
  f.Layout();
  EXPECT_EQ(d->geometry(), QRect(3, 23, 194, 59));
  b->show();
  f.band->AlignLayout()->SetDesignHeight(a, 30);  // a design extent changes: siblings follow
  f.Layout();
  EXPECT_EQ(b->geometry(), QRect(3, 33, 194, 10));
  EXPECT_EQ(d->geometry(), QRect(3, 43, 194, 39));
}

TEST(AlignLayoutTest, FirstBottomChildLiesLowest) {
  BandFixture f({200, 100}, 3);
  QWidget* c1 = f.Add(TAlign::alBottom, {0, 15});
  QWidget* c2 = f.Add(TAlign::alBottom, {0, 10});
  f.Layout();
  EXPECT_EQ(c1->geometry(), QRect(3, 82, 194, 15));
  EXPECT_EQ(c2->geometry(), QRect(3, 72, 194, 10));
}

TEST(AlignLayoutTest, LeftRightClient) {
  BandFixture f({200, 100}, 3);
  QWidget* l = f.Add(TAlign::alLeft, {30, 0});
  QWidget* r = f.Add(TAlign::alRight, {40, 0});
  QWidget* c = f.Add(TAlign::alClient, {0, 0});
  f.Layout();
  EXPECT_EQ(l->geometry(), QRect(3, 3, 30, 94));
  EXPECT_EQ(r->geometry(), QRect(157, 3, 40, 94));
  EXPECT_EQ(c->geometry(), QRect(33, 3, 124, 94));
}

TEST(AlignLayoutTest, MarginsCountWithAlignWithMarginsAndAddUp) {
  BandFixture f({300, 100}, 0);
  QWidget* a = f.Add(TAlign::alTop, {0, 20});
  QWidget* b = f.Add(TAlign::alTop, {0, 10});
  Tzk_AlignLayout* l = f.band->AlignLayout();
  l->SetMargins(a, QMargins(12, 12, 12, 0));
  // Set explicitly because a child's margins do not start at zero: the header in the window test
  // sits at 3, 3 without setting any. Left alone, b would land at 35, not at 12 + 20 = 32.
  l->SetMargins(b, QMargins(0, 0, 0, 0));
  l->SetAlignWithMargins(a, true);
  l->SetAlignWithMargins(b, true);
  f.Layout();
  EXPECT_EQ(a->geometry(), QRect(12, 12, 276, 20));
  EXPECT_EQ(b->geometry().y(), 32);

  l->SetMargins(a, QMargins(0, 0, 0, 10));
  l->SetMargins(b, QMargins(0, 20, 0, 0));
  f.Layout();
  EXPECT_EQ(b->geometry().y(), 50);  // 20 + 10 + 20: margins do not collapse

  l->SetAlignWithMargins(b, false);  // margins without the flag count for nothing
  f.Layout();
  EXPECT_EQ(b->geometry().y(), 30);
}

// The band's margins take 3 from each side, 100 - 6 = 94 wide; a framed band loses one more pixel
// per side to its frame, which gives 92.
TEST(AlignLayoutTest, UseMarginsAndFrameInsetTheClientArea) {
  struct Case { bool framed; QRect want; };
  for (const Case& c : {Case{false, QRect(3, 3, 94, 44)}, Case{true, QRect(4, 4, 92, 42)}}) {
    std::unique_ptr<Tzk_CustomBand> band;
    if (c.framed) band = std::make_unique<Tzk_FramedBand>();
    else band = std::make_unique<Tzk_Band>();
    band->resize(100, 50);
    band->SetUseMargins(true);
    band->SetMargins(QMargins(3, 3, 3, 3));
    auto* child = new QLabel("x", band.get());
    band->AlignLayout()->AddWidget(child, TAlign::alClient);
    band->AlignLayout()->Realign();
    EXPECT_EQ(child->geometry(), c.want) << c.framed;
  }
}

// The band's height follows from the aligned button, 27 + 2 * 3 = 33, so it starts at 267 in the
// form. The button stays inside the border on the right: 538 - 3 - 75 = 460.
TEST(AlignLayoutTest, AutoSizeBandWithAbsoluteLabelsAndAlignedButton) {
  Tzk_Band form;
  form.resize(538, 300);
  auto* band = new Tzk_Band(&form);
  form.AlignLayout()->AddWidget(band, TAlign::alBottom);
  band->SetBorderWidth(3);
  band->SetAutoSize(true);
  auto* l1 = new QLabel("Version 1.0.0", band);
  auto* l2 = new QLabel("Quor Software", band);
  auto* button = new QPushButton("Schließen", band);
  Tzk_AlignLayout* bl = band->AlignLayout();
  bl->AddWidget(l1);
  bl->SetDesignPos(l1, {8, 3});
  bl->AddWidget(l2);
  bl->SetDesignPos(l2, {8, 15});
  bl->AddWidget(button, TAlign::alRight);
  bl->SetDesignSize(button, {75, 27});
  form.AlignLayout()->Realign();
  quor::testing::SaveShot(form, "align_layout_autosize_band");

  EXPECT_EQ(band->geometry(), QRect(0, 300 - 33, 538, 33));
  EXPECT_EQ(button->geometry(), QRect(460, 3, 75, 27));
  // Absolute children sit at the container's corner, not inset by its border.
  EXPECT_EQ(l1->geometry().topLeft(), QPoint(8, 3));
  EXPECT_EQ(l2->geometry().topLeft(), QPoint(8, 15));
}

// A wrapped label gets its height from its width, here 200 - 2 * 4 = 192, so new text needs a
// fresh measurement before the band can fit it. ReAutoSize has to do this at once and leave the
// band's alignment and auto size as they were.
TEST(AlignLayoutTest, ReAutoSizeFollowsAGrowingLabelWithoutEvents) {
  Tzk_Band form;
  form.resize(200, 300);
  auto* band = new Tzk_Band(&form);
  form.AlignLayout()->AddWidget(band, TAlign::alTop);
  band->SetBorderWidth(4);
  band->SetAutoSize(true);
  auto* label = new QLabel("kurz", band);
  label->setWordWrap(true);
  band->AlignLayout()->AddWidget(label, TAlign::alTop);
  form.AlignLayout()->Realign();
  const int oneLine = label->height();
  EXPECT_EQ(band->height(), oneLine + 8);

  label->setText("ein deutlich längerer Text, der an dieser Breite auf mehrere Zeilen umbrechen muss");
  band->ReAutoSize(true);
  EXPECT_GT(label->height(), 2 * oneLine);
  EXPECT_EQ(label->height(), label->heightForWidth(200 - 8));
  EXPECT_EQ(band->height(), label->height() + 8);
  EXPECT_EQ(form.AlignLayout()->Align(band), TAlign::alTop);
  EXPECT_TRUE(band->AutoSize());
}

// The argument decides whether nested bands are measured again. With false the inner band keeps
// its old height although its label has grown; with true it grows, while the outer band stays at
// its design height of 100.
TEST(AlignLayoutTest, ReAutoSizeWithoutRecursionOnAFixedBandChangesNothing) {
  Tzk_Band form;
  form.resize(200, 300);
  auto* outer = new Tzk_Band(&form);
  form.AlignLayout()->AddWidget(outer, TAlign::alTop);
  form.AlignLayout()->SetDesignHeight(outer, 100);
  auto* inner = new Tzk_Band(outer);
  outer->AlignLayout()->AddWidget(inner, TAlign::alTop);
  inner->SetAutoSize(true);
  auto* label = new QLabel("x", inner);
  label->setWordWrap(true);
  inner->AlignLayout()->AddWidget(label, TAlign::alTop);
  form.AlignLayout()->Realign();
  const QRect innerBefore = inner->geometry();

  label->setText("viel mehr Text, der umbricht und umbricht und umbricht und umbricht");
  outer->ReAutoSize(false);
  EXPECT_EQ(inner->geometry(), innerBefore);
  outer->ReAutoSize(true);
  EXPECT_GT(inner->height(), innerBefore.height());
  EXPECT_EQ(outer->geometry(), QRect(0, 0, 200, 100));  // its own Align and size stay
  EXPECT_FALSE(outer->AutoSize());
  EXPECT_EQ(form.AlignLayout()->Align(outer), TAlign::alTop);
}

// At width 200 the child ends at 170 + 20 = 190, 10 short of the right edge. At 300 it has to
// start at 300 - 10 - 20 = 270.
TEST(AlignLayoutTest, AnchoredAbsoluteChildKeepsItsDistanceToTheRightEdge) {
  BandFixture f({200, 100}, 0);
  QWidget* w = f.Add(TAlign::alNone, {20, 10});
  f.band->AlignLayout()->SetDesignPos(w, {170, 5});
  f.band->AlignLayout()->SetAnchors(w, akTop | akRight);
  f.Layout();
  f.band->resize(300, 100);
  f.Layout();
  EXPECT_EQ(w->geometry(), QRect(270, 5, 20, 10));
}

// Qt takes a layout's default margins and spacing from the style, which would shift the pixel
// positions expected in these tests. The minimum size of an empty band is its border alone, 2 * 3
// = 6 each way.
TEST(AlignLayoutTest, QtDefaultsDoNotLeakIn) {
  Tzk_Band band;
  EXPECT_EQ(band.AlignLayout()->contentsMargins(), QMargins());
  EXPECT_EQ(band.AlignLayout()->spacing(), 0);
  band.SetBorderWidth(3);
  EXPECT_EQ(band.AlignLayout()->minimumSize(), QSize(6, 6));
}

// Scaling by 150 / 100 changes the stored values, so a later layout pass keeps the result: border
// 2 becomes 3, height 20 becomes 30 and the font 12 becomes 18 pixels. The child's width follows
// from the band, 300 - 2 * 3 = 294.
TEST(AlignLayoutTest, ChangeScaleScalesDesignValuesAndFonts) {
  BandFixture f({200, 100}, 2);
  QWidget* a = f.Add(TAlign::alTop, {0, 20});
  QFont font("DejaVu Sans");
  font.setPixelSize(12);
  a->setFont(font);
  ChangeScale(f.band.get(), 150, 100);
  f.Layout();
  EXPECT_EQ(f.band->size(), QSize(300, 150));
  EXPECT_EQ(f.band->BorderWidth(), 3);
  EXPECT_EQ(a->geometry(), QRect(3, 3, 294, 30));
  EXPECT_EQ(a->font().pixelSize(), 18);
}

}  // namespace
}  // namespace quor::ui

namespace quor::ui {
namespace {

TEST(ScaleFormTest, ScalesAFormOnceThroughTheMainScaler) {
  Tzk_Band form;
  form.resize(100, 50);
  auto* child = new Tzk_Band(&form);
  form.AlignLayout()->AddWidget(child, TAlign::alTop);
  form.AlignLayout()->SetDesignHeight(child, 20);
  SetScreenDpiForTesting(96);
  // At 96 DPI there is nothing to scale, and this call must not mark the form as done, or the next
  // one at 144 would be refused.
  EXPECT_FALSE(GetMainScaler()->ScaleFormIfNotScaled(&form));
  SetScreenDpiForTesting(144);
  EXPECT_TRUE(GetMainScaler()->ScaleFormIfNotScaled(&form));
  form.AlignLayout()->Realign();
  EXPECT_EQ(form.size(), QSize(150, 75));
  EXPECT_EQ(child->geometry(), QRect(0, 0, 150, 30));
  EXPECT_FALSE(GetMainScaler()->ScaleFormIfNotScaled(&form));  // already scaled
  // The DPI setting outlives this test, so 144 must not stay in force for later ones.
  SetScreenDpiForTesting(0);
}

// The band sits at an absolute position, so no alignment gives it a width. It takes both extents
// from its child's design size plus the border: 60 + 4 = 64 and 25 + 4 = 29.
TEST(AlignLayoutAutoSizeTest, AbsoluteAutoSizeChildTakesItsExtent) {
  Tzk_Band form;
  form.resize(300, 200);
  auto* box = new Tzk_Band(&form);
  form.AlignLayout()->AddWidget(box);
  form.AlignLayout()->SetDesignPos(box, {10, 10});
  box->SetBorderWidth(2);
  box->SetAutoSize(true);
  auto* inner = new Tzk_Band(box);
  box->AlignLayout()->AddWidget(inner, TAlign::alTop);
  box->AlignLayout()->SetDesignSize(inner, {60, 25});
  form.AlignLayout()->Realign();
  EXPECT_EQ(box->geometry(), QRect(10, 10, 64, 29));
}

}  // namespace
}  // namespace quor::ui


namespace quor::ui {
namespace {

// A window in the shape of the settings window, shown offscreen: what the layout gives real
// widgets, and a picture of it.
TEST(AlignLayoutWindowTest, BandsLabelsAndFieldsInAShownWindow) {
  Tzk_Form form;
  form.resize(480, 260);
  QPalette pal = form.palette();
  pal.setColor(QPalette::Window, QColor(0xef, 0xef, 0xef));
  form.setPalette(pal);
  form.setAutoFillBackground(true);
  Tzk_AlignLayout* fl = form.AlignLayout();
  auto* header = new Tzk_FramedBand(&form);
  fl->AddWidget(header, TAlign::alTop);
  fl->SetAlignWithMargins(header, true);
  header->SetBorderWidth(5);
  header->SetAutoSize(true);
  auto* intro = new QLabel(
      "Sie können Ruhezeiten definieren, in denen keine Datenbankzugriffe des Quor-Service erfolgen.", header);
  intro->setWordWrap(true);
  header->AlignLayout()->AddWidget(intro, TAlign::alTop);
  auto* bottom = new Tzk_Band(&form);
  fl->AddWidget(bottom, TAlign::alBottom);
  bottom->SetBorderWidth(3);
  bottom->SetAutoSize(true);
  auto* version = new QLabel("Version 1.0.0", bottom);
  bottom->AlignLayout()->AddWidget(version);
  bottom->AlignLayout()->SetDesignPos(version, {8, 8});
  auto* close = new QPushButton("Schließen", bottom);
  bottom->AlignLayout()->AddWidget(close, TAlign::alRight);
  bottom->AlignLayout()->SetDesignSize(close, {75, 27});
  auto* client = new Tzk_Band(&form);
  fl->AddWidget(client, TAlign::alClient);
  client->SetBorderWidth(6);
  std::vector<QWidget*> rows;
  for (const char* caption : {"Datenbank", "Benutzer", "Intervall"}) {
    auto* row = new Tzk_Band(client);
    client->AlignLayout()->AddWidget(row, TAlign::alTop);
    client->AlignLayout()->SetDesignHeight(row, 26);
    auto* label = new QLabel(caption, row);
    row->AlignLayout()->AddWidget(label, TAlign::alLeft);
    row->AlignLayout()->SetDesignWidth(label, 100);
    QWidget* field = rows.size() == 2 ? static_cast<QWidget*>(new QComboBox(row)) : new QLineEdit(row);
    row->AlignLayout()->AddWidget(field, TAlign::alClient);
    row->AlignLayout()->SetMargins(field, QMargins(0, 2, 0, 2));
    row->AlignLayout()->SetAlignWithMargins(field, true);
    rows.push_back(row);
  }
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  fl->Realign();
  quor::testing::SaveShot(form, "align_layout_window");

  EXPECT_EQ(header->geometry().topLeft(), QPoint(3, 3));
  EXPECT_EQ(header->width(), 474);
  EXPECT_EQ(header->height(), intro->height() + 12);  // border 5 + frame 1, both sides
  EXPECT_EQ(bottom->geometry(), QRect(0, 260 - 33, 480, 33));
  EXPECT_EQ(close->geometry(), QRect(480 - 3 - 75, 3, 75, 27));
  // QRect::bottom() is y + height - 1, hence the + 1; the 3 is the header's lower margin. The
  // client band has no margins in force and reaches down to the bottom band.
  EXPECT_EQ(client->geometry(), QRect(0, header->geometry().bottom() + 1 + 3, 480, bottom->y() - header->geometry().bottom() - 4));
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]->geometry(), QRect(6, 6 + 26 * static_cast<int>(i), 468, 26));
}

}  // namespace
}  // namespace quor::ui

namespace quor::ui {
namespace {

// The page's margins must inset the children a single time. Applied by both the widget and the
// layout, they would put the upper label at 10, 10 with width 180 instead of 190.
TEST(AlignLayoutPlainWidgetTest, AnyWidgetCanHoldTheLayoutAndKeepsItsContentsMargins) {
  QWidget page;
  page.resize(200, 100);
  page.setContentsMargins(5, 5, 5, 5);
  auto* layout = new Tzk_AlignLayout(&page);
  auto* top = new QLabel("oben", &page);
  layout->AddWidget(top, TAlign::alTop);
  layout->SetDesignHeight(top, 20);
  auto* rest = new QLabel("Rest", &page);
  layout->AddWidget(rest, TAlign::alClient);
  layout->Realign();
  EXPECT_EQ(top->geometry(), QRect(5, 5, 190, 20));  // the margins once, not twice
  EXPECT_EQ(rest->geometry(), QRect(5, 25, 190, 70));
}

}  // namespace
}  // namespace quor::ui
