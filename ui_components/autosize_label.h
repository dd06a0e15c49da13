// A panel showing a markup caption, an optional description below it and, on its left, an
// image of an image list or a highlight bar, whose height is what that content needs at its
// width (through height-for-width in the align layout). Every pixel size passes through the
// label class's own scaler; a change of that scaler re-lays out every live label.
#pragma once

#include "ui_components/align_layout.h"
#include "ui_components/color_helpers.h"
#include "ui_components/image_helpers.h"
#include "ui_components/markup_text.h"
#include "ui_components/scaler.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <vector>

class QPainter;

namespace quor::ui {

enum class TAutoSizeLabelDrawOption { dmNone = 0, dmImage = 1, dmHighLight = 2, dmHighLightAndColor = 3 };

// The label class's scaler: its percent lives under HKCU "Scaling" like every derived
// scaler's; a change re-lays out every label, a label that fails does not stop the others.
class TAutoSizeLabelScaler : public Tzk_ScalerWork {
 public:
  const char* ClassName() const override { return "TAutoSizeLabelScaler"; }
  void SetScalePercent(int value) override;
  void WriteScalePercent(int value) override { SetScalePercent(value); }
  std::string GetScalerGUID() const override { return "{DD5602F9-0055-4247-8C0A-E92D0EB1A487}"; }
};

class TAutoSizeLabel : public Tzk_WinControl {
 public:
  // Placed at the top of its parent's align layout when the parent has one.
  explicit TAutoSizeLabel(QWidget* parent = nullptr);
  ~TAutoSizeLabel() override;
  const char* ClassName() const override { return "TAutoSizeLabel"; }

  // The class's scaler (between InitUiComponents and FinalizeUiComponents) and the live labels.
  static TAutoSizeLabelScaler* Scaler();
  static const std::vector<TAutoSizeLabel*>& Labels();
  static void CreateScaler();
  static void FreeScaler() noexcept;

  const QString& Caption() const { return fCaption; }
  void SetCaption(const QString& value);
  const QString& Description() const { return fDescription; }
  void SetDescription(const QString& value);
  // Not owned; a list that goes reads as no images.
  TzkImageList* Images() const { return fImages.data(); }
  void SetImages(TzkImageList* value);
  int ImageIndex() const { return fImageIndex; }
  void SetImageIndex(int value);
  int ImageSpace() const { return fImageSpace; }
  void SetImageSpace(int value);
  int DescriptionSpace() const { return fDescriptionSpace; }
  void SetDescriptionSpace(int value);
  TAutoSizeLabelDrawOption DrawOption() const { return fDrawOption; }
  void SetDrawOption(TAutoSizeLabelDrawOption value);
  // clDefault: orange; clNone: no bar and no tint, the text still leaves the bar's space.
  TColor HighLightColor() const { return fHighLightColor; }
  void SetHighLightColor(TColor value);
  int HighLightWidth() const { return fHighLightWidth; }
  void SetHighLightWidth(int value);
  TMarkupAlignment Alignment() const { return fAlignment; }
  void SetAlignment(TMarkupAlignment value);
  // The label's own spacing on every side (design pixels), not a frame.
  int BorderWidth() const { return fBorderWidth; }
  void SetBorderWidth(int value);
  TColor Color() const { return fColor; }
  void SetColor(TColor value);
  bool AutoHeight() const { return fAutoHeight; }
  void SetAutoHeight(bool value);
  // The label sizes itself through AutoHeight: AutoSize always reads false.
  bool AutoSize() const { return false; }
  void SetAutoSize(bool) {}
  // Client alignment becomes top; only none, top, bottom and custom have a managed height.
  TAlign Align() const;
  void SetAlign(TAlign value);

  // Called by window code once the label's properties are set: the height is updated with force.
  void Loaded();

  // The content rectangle at a client width: empty (top == bottom) without content.
  QRect CalcContentRect(int clientWidth) const;
  // The height the content needs at a client width (0 without content).
  int ContentHeight(int clientWidth) const;

  // Background painting: the event, then the function; clearing DefaultDraw skips the fill.
  using TDrawBackgroundEvent = std::function<void(TAutoSizeLabel& sender, QPainter& canvas, bool& defaultDraw)>;
  TDrawBackgroundEvent OnDrawBackground;
  TDrawBackgroundEvent OnDrawBackgroundProc;
  // After the label has re-laid itself out on a size or scale change.
  std::function<void(TAutoSizeLabel&)> OnResize;

  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  friend class TAutoSizeLabelScaler;
  int S(int v) const;
  QFont ScaledFont() const;
  bool HasImage() const;
  bool HeightManaged() const;
  // Recomputes after a change of content or scale and resizes the label when AutoHeight is on.
  void AdjustHeight();
  void Changed();
  void ResizeHandling();
  int Measure(const QString& text, const QFont& font, int left, int top, int right) const;

  TAutoSizeLabelDrawOption fDrawOption = TAutoSizeLabelDrawOption::dmImage;
  QPointer<TzkImageList> fImages;
  int fImageIndex = -1;
  int fImageSpace = 5;
  TColor fHighLightColor = clDefault;
  int fHighLightWidth = 6;
  TMarkupAlignment fAlignment = TMarkupAlignment::taLeftJustify;
  int fBorderWidth = 3;
  bool fInternalResize = false;
  bool fAutoHeight = true;
  QString fCaption;
  QString fDescription;
  int fDescriptionSpace = 3;
  TColor fColor = clBtnFace;
  TAlign fAlign = TAlign::alTop;
  mutable std::map<int, int> heightCache_;
};

}  // namespace quor::ui
