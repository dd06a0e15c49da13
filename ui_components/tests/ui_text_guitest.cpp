#include "ui_components/ui_text.h"
#include "ui_components/tests/gui_test_env.h"

#include <QFontInfo>
#include <QFontMetrics>

namespace quor::ui {
namespace {

TEST(UiTextTest, LineBreaksForDisplay) {
  EXPECT_EQ(DisplayText("a\r\nb\rc\nd"), "a\nb\nc\nd");
  EXPECT_EQ(DisplayText("\r\n\r\n"), "\n\n");
  EXPECT_EQ(DisplayText("Gr\xC3\xBC\xC3\x9F" "e <x>"), QString::fromUtf8("Grüße <x>"));
}

TEST(UiTextTest, DesignFontsResolveToDejaVu) {
  struct Case { const char* family; int height; int lineHeight; };
  // Whatever else the machine has installed (CI adds the URW, Liberation and Noto Mono fonts,
  // which fontconfig prefers for "Arial" and fixed faces).
  for (const Case& c : {Case{"Tahoma", -11, 13}, Case{"Segoe UI", -12, 14}, Case{"Arial", -13, 15},
                        Case{"MS Sans Serif", -11, 13}}) {
    const QFont f = DesignFont(c.family, c.height, true);
    EXPECT_EQ(f.pixelSize(), -c.height);
    EXPECT_TRUE(f.bold());
    EXPECT_EQ(QFontInfo(f).family(), "DejaVu Sans") << c.family;
    EXPECT_EQ(QFontMetrics(f).height(), c.lineHeight) << c.family;
  }
  EXPECT_EQ(QFontInfo(DesignFont("Courier New", -12)).family(), "DejaVu Sans Mono");
  EXPECT_TRUE(QFontInfo(DesignFont("courier new", -12)).fixedPitch());
  EXPECT_EQ(DesignFamily("Wingdings"), "Wingdings");  // no design face: left as it is
  EXPECT_EQ(DesignFont("Tahoma", 9).pointSize(), 9);
}

}  // namespace
}  // namespace quor::ui
