// The window half of the application utilities: the font guideline that gives a window its face,
// size and quality from the start parameters, the cached text heights per font, the fitting of
// a window into a monitor's work area, and what the system's menu font and Windows version
// checks become on Qt.
//
// The guideline reads FONT, $FONT, $FONTQUALITY, $FONTCHARSET and FORCE_FONT_GUIDELINE from the
// process's start parameters. A face counts as installed when the face it is drawn with
// (DesignFamily: the design faces map to DejaVu) is one of the system's font families. This
// system counts as a current one (Windows 6.0 or later in the design's terms): "Segoe UI" is
// a candidate and FORCE_FONT_GUIDELINE takes effect. Main thread only.
#pragma once

#include <QFont>

#include <string>

class QWidget;

namespace quor {
class TApplicationParamList;
}

namespace quor::ui {

// The face name of the menu font (QApplication::font("QMenu")); empty without a QApplication.
std::string GetMenuFontName();

// Chooses between the themed and the plain drawing branch. Qt has no themed-text call, so the
// plain branch is always taken: false.
bool IsWindowsVistaOrLater();

// What the guideline chose: the design face (drawn through DesignFamily), the font quality
// (Windows values: 3 no antialiasing, 4 antialiased, 5 ClearType, ...), the charset (-1: the
// default; Qt fonts are Unicode, so it is kept but changes no drawing) and the default height
// (-12 with the guideline on, -11 off; negative: pixels).
struct TFontGuidelineData {
  std::string face;
  int quality = 5;
  int charset = -1;
  int height = -11;
};

// Applies the font guideline to `form` and its control tree (callers pass an empty face and
// -1): the face from FONT, else $FONT, else the first installed of the system menu font,
// "Segoe UI", "Tahoma", "MS Sans Serif", "Arial"; the quality from $FONTQUALITY (0 or less: 5).
// With the guideline on (FORCE_FONT_GUIDELINE, decided once per process) sizes of 8 points rise
// to 9 and AdjustControlHeights runs. Controls whose font follows their parent's keep it, and
// Courier and Wingdings faces keep their face. Nothing changes when no candidate is installed.
void ApplyFontGuideline(QWidget* form, const std::string& aFaceName = {}, int aQuality = -1);
// Whether the guideline is on (decides it on first use).
bool FontGuidelineOn();
// The default font data the guideline last set; an empty face before. It is also the
// application's font from then on (face, quality, 8 or 9 points): every font made afterwards
// starts from it, while the windows already open keep theirs.
TFontGuidelineData DefaultFontData();
// The Qt font of the default font data at the given design height (negative: pixels).
QFont GuidelineFont(const TFontGuidelineData& data, int height);

// Test seams: the start parameters to read (null: the process's list; returns the previous
// ones) and a fresh guideline state.
TApplicationParamList* SetFontGuidelineParamsForTesting(TApplicationParamList* params);
void ResetFontGuidelineForTesting();

class TDefaultFontSizes {
 public:
  // The pixel height of "09gjIJ" in `font`, measured once per face (upper-cased) and size.
  static int TextHeight(const QFont& font);
  static int CachedEntries();
  static void Clear();
};

// Labels of 9 points laid out at the top grow to their text height, single-line edits of 9
// points take their font's height once, unless they size themselves (a layout places them);
// other containers are walked.
void AdjustControlHeights(QWidget* control);

// Moves the form into the work area of the nearest screen: left until its right edge is inside,
// up until its bottom is, right until its left edge is, down until its top is (a form larger
// than the work area ends at its left and top edges). A maximised form is left alone, a
// minimised one restored first; with onlyWhenLost a form whose centre lies on a screen stays.
void EnsureFormOnMonitor(QWidget* form, bool onlyWhenLost);

}  // namespace quor::ui
