/*
 * Paints bands on parents of a known colour and compares single pixels, then checks update
 * counting, unique names and control paths, which need no painting. Parent() supplies the coloured
 * widget; a band placed on it is grabbed through that widget or by itself, and its effective
 * colour is also read with GetColor(). The small subclasses exist for their ClassName(), because
 * names and paths are built from that string. Objects made with new belong to a Qt parent unless
 * the test deletes them.
 */
#include "ui_components/band.h"
#include "ui_components/component_base.h"
#include "ui_components/system_colors.h"
#include "ui_components/tests/gui_test_env.h"

#include <QImage>
#include <QLabel>

#include <memory>

namespace quor::ui {
namespace {

std::unique_ptr<QWidget> Parent(QColor colour) {
  auto p = std::make_unique<QWidget>();
  QPalette pal = p->palette();
  pal.setColor(QPalette::Window, colour);
  p->setPalette(pal);
  p->setAutoFillBackground(true);
  p->resize(120, 80);
  return p;
}

TEST(BandTest, FillsWithTheParentsColourWhateverWasSet) {
  auto grey = Parent(QColor(0xef, 0xef, 0xef));
  auto* band = new Tzk_Band(grey.get());
  band->setGeometry(10, 10, 60, 40);
  // The white is remembered but not shown while there is a parent. It comes back only below, once
  // the band has none.
  band->SetColor(clWhite);
  QImage img = grey->grab().toImage();
  quor::testing::SaveShot(img, "band_on_grey");
  EXPECT_EQ(img.pixelColor(40, 30), QColor(0xef, 0xef, 0xef));
  EXPECT_EQ(band->GetColor(), RGB(0xef, 0xef, 0xef));

  auto white = Parent(Qt::white);
  band->setParent(white.get());
  band->setGeometry(10, 10, 60, 40);
  // setParent() hides a widget, so without show() the grab would miss the band.
  band->show();
  EXPECT_EQ(white->grab().toImage().pixelColor(40, 30), QColor(Qt::white));

  band->setParent(nullptr);
  EXPECT_EQ(band->GetColor(), clWhite);
  // After setParent(nullptr) nothing owns the band any more, so the test has to delete it.
  delete band;
}

// The inner band reaches the red through the outer one. Its own colour counts only after default
// handling is switched on and ParentColor is off.
TEST(BandTest, NestedBandsFollowTheOuterBand) {
  auto red = Parent(QColor(200, 10, 10));
  auto* outer = new Tzk_Band(red.get());
  auto* inner = new Tzk_Band(outer);
  EXPECT_EQ(inner->GetColor(), RGB(200, 10, 10));
  inner->SetUseDefaultColorHandling(true);
  inner->SetParentColor(false);
  inner->SetColor(clBlue);
  EXPECT_EQ(inner->GetColor(), clBlue);
}

TEST(BandTest, ParentBackgroundDrawsNothing) {
  auto green = Parent(QColor(0, 128, 0));
  auto* band = new Tzk_Band(green.get());
  band->setGeometry(10, 10, 60, 40);
  band->SetParentBackground(true);
  // With this attribute set, Qt would not paint the parent beneath the band, and a band that draws
  // nothing would leave undefined pixels.
  EXPECT_FALSE(band->testAttribute(Qt::WA_OpaquePaintEvent));
  EXPECT_EQ(green->grab().toImage().pixelColor(40, 30), QColor(0, 128, 0));
}

TEST(FramedBandTest, FrameShadeFlipsAtChannelSum129) {
  struct Case { QColor parent; QColor frame; };
  const Case cases[] = {
      {Qt::white, QColor(230, 230, 230)},
      {Qt::black, QColor(26, 26, 26)},
      {QColor(128, 0, 0), QColor(166, 0, 0)},  // sum 128: lighter
      {QColor(129, 0, 0), QColor(117, 0, 0)},  // sum 129: darker
  };
  for (const Case& c : cases) {
    auto parent = Parent(c.parent);
    auto* band = new Tzk_FramedBand(parent.get());
    band->setGeometry(0, 0, 50, 30);
    const QImage img = band->grab().toImage();
    quor::testing::SaveShot(parent->grab().toImage(), "framed_band_" + c.parent.name().mid(1).toStdString());
    EXPECT_EQ(img.pixelColor(0, 0), c.frame) << c.parent.name().toStdString();
    // The opposite corner belongs to the frame as well, while (1, 1) already shows the parent's
    // colour, so the frame is one pixel wide.
    EXPECT_EQ(img.pixelColor(49, 29), c.frame) << c.parent.name().toStdString();
    EXPECT_EQ(img.pixelColor(1, 1), c.parent) << c.parent.name().toStdString();
  }
}

class TMessageObject : public Tzk_Component {
 public:
  using Tzk_Component::Tzk_Component;
  const char* ClassName() const override { return "TMessageObject"; }
};

// The surplus EndUpdate() is swallowed. If it counted to -1, the calls after it would end at 0
// instead of 1.
TEST(ComponentTest, UpdateCounterNeverBelowZero) {
  Tzk_Component c;
  c.EndUpdate();
  EXPECT_EQ(c.UpdateCount(), 0);
  c.BeginUpdate();
  c.BeginUpdate();
  c.EndUpdate();
  EXPECT_EQ(c.UpdateCount(), 1);
}

// The name is the class name without its T plus the first free number among the owner's children.
// Case is ignored and a plain QObject counts too, so "messageobject1" blocks 1. A base name passed
// in is used as it stands, and without an owner there is nothing to search, which raises.
TEST(ComponentTest, GetUniqueName) {
  QObject owner;
  auto* m1 = CreateComponent<TMessageObject>(&owner);
  m1->setObjectName("MessageObject1");
  auto* m2 = CreateComponent<TMessageObject>(&owner);
  m2->setObjectName("MessageObject2");
  auto* fresh = CreateComponent<TMessageObject>(&owner);
  EXPECT_EQ(Tzk_CustomComponent::GetUniqueName(*fresh), "MessageObject3");

  QObject other;
  auto* lower = new QObject(&other);
  lower->setObjectName("messageobject1");
  auto* next = CreateComponent<TMessageObject>(&other);
  EXPECT_EQ(Tzk_CustomComponent::GetUniqueName(*next), "MessageObject2");

  EXPECT_EQ(Tzk_CustomComponent::GetUniqueName(fresh, "xFoo"), "xFoo1");
  EXPECT_EQ(Tzk_CustomComponent::GetUniqueName(fresh, "tFoo"), "tFoo1");

  TMessageObject orphan;
  EXPECT_THROW(Tzk_CustomComponent::GetUniqueName(orphan), EComponentError);
}

class TMainForm : public Tzk_Form {
 public:
  const char* ClassName() const override { return "TMainForm"; }
};
class TMyFrame : public Tzk_Frame {
 public:
  using Tzk_Frame::Tzk_Frame;
  const char* ClassName() const override { return "TMyFrame"; }
};

// The path starts at the form and names the frames down to the control. The band and the label
// leave no trace in it, and without a form it is empty.
TEST(RegistryOptionsTest, ControlPathFromFormToInnerFrame) {
  TMainForm form;
  auto* frame = new TMyFrame(&form);
  frame->setObjectName("Frame1");
  auto* band = new Tzk_Band(frame);
  auto* label = new QLabel(band);
  EXPECT_EQ(TQuorRegistryOptions::GetControlPath(label), "TMainForm\\TMyFrame(Frame1)\\");

  Tzk_Band loose;
  auto* inner = new QLabel(&loose);
  EXPECT_EQ(TQuorRegistryOptions::GetControlPath(inner), "");

  QCoreApplication::setApplicationName("Quor_Dorvane");
  EXPECT_EQ(TQuorRegistryOptions::GetApplicationName(), "Quor_Dorvane");
}

}  // namespace
}  // namespace quor::ui
