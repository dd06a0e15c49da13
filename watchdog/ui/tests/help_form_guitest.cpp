// The usage window offscreen: its text line for line, and a size that shows every line whole
// in the font at hand (at least the design size).
#include "watchdog/ui/help_form.h"

#include "ui_components/tests/gui_test_env.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace quor::wardmoor {
namespace {

TEST(HelpFormTest, UsageTextLineForLine) {
  TQuorWardmoor_HelpForm f;
  EXPECT_EQ(f.windowTitle(), "QuorWardmoor - Hilfe");
  EXPECT_EQ(f.Label1->textFormat(), Qt::PlainText);
  EXPECT_EQ(f.Label1->text().toStdString(),
            "QuorWardmoor [<Parameter>]\n"
            "\n"
            "Parameter:\n"
            "\n"
            "/CONFIGSERVICE  -  Öffnet die Verwaltungsübersicht\n"
            "/DISABLE:[<service_name>]  |  [*]  - deaktiviert einen bzw. alle überwachten Dienste\n"
            "/ENABLE:[<service_name>]  |  [*]  - aktiviert einen bzw. alle überwachten Dienste\n"
            "/STOP - Beendet den Wardmoor selbst (administrative Rechte erforderlich)\n"
            "/START - Startet den Wardmoor selbst (administrative Rechte erforderlich)\n"
            "\n"
            "/HELP bzw. /? - zeigt diese Hilfe an");
  EXPECT_EQ(f.Button1->text().toStdString(), "Schließen");
}

TEST(HelpFormTest, EveryLineFitsAndTheDesignSizeIsTheLeast) {
  TQuorWardmoor_HelpForm f;
  f.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
  quor::testing::SaveShot(f, "help_window");
  EXPECT_GE(f.width(), 452);
  EXPECT_GE(f.height(), 219);
  const QRect contents = f.Label1->contentsRect();
  const QFontMetrics fm(f.Label1->font());
  const QStringList lines = f.Label1->text().split('\n');
  for (const QString& line : lines)
    EXPECT_LE(fm.horizontalAdvance(line), contents.width()) << line.toStdString();
  EXPECT_LE(fm.lineSpacing() * lines.size(), contents.height());
  // Nothing of the label lies under the button's band.
  EXPECT_LE(f.Label1->mapTo(&f, contents.bottomLeft()).y(), f.Button1->mapTo(&f, QPoint()).y());
  EXPECT_EQ(f.Button1->size(), QSize(75, 25));
  EXPECT_EQ(f.Label1->font().pixelSize(), 12);
}

}  // namespace
}  // namespace quor::wardmoor
