// The band panels every window is laid out with: a container without bevel, caption or border
// that shows its parent's colour, can keep its margins free inside (UseMargins), and re-fits
// itself and nested bands on request. The framed band adds a one-pixel frame in a shade of its
// colour (darker on light bands, lighter on very dark ones) and keeps children off the frame.
#pragma once

#include "ui_components/align_layout.h"
#include "ui_components/color_helpers.h"

class QPaintEvent;

namespace quor::ui {

class Tzk_CustomBand : public Tzk_WinControl {
 public:
  explicit Tzk_CustomBand(QWidget* parent = nullptr);
  const char* ClassName() const override { return "Tzk_CustomBand"; }

  bool UseMargins() const { return useMargins_; }
  void SetUseMargins(bool on);
  bool UseDefaultColorHandling() const { return useDefaultColorHandling_; }
  void SetUseDefaultColorHandling(bool on) { useDefaultColorHandling_ = on; }
  bool ParentColor() const { return parentColor_; }
  void SetParentColor(bool on);
  // Without a fill of its own the parent's background shows through.
  bool ParentBackground() const { return parentBackground_; }
  void SetParentBackground(bool on);

  // The parent's colour (white without a parent) unless UseDefaultColorHandling is set.
  TColor GetColor() const;
  // Stores what GetColor's rule gives, not `value`, unless UseDefaultColorHandling is set.
  void SetColor(TColor value);

  QRect AdjustClientRect(QRect r) const override;
  // Re-fits the band (when recursive, nested bands first) and realigns now.
  void ReAutoSize(bool recursive) { DoReAutoSize(recursive, 0); }

 protected:
  virtual void DoReAutoSize(bool recursive, int level);
  void paintEvent(QPaintEvent* e) override;
  TColor ParentsColor() const;

 private:
  bool useMargins_ = false;
  bool useDefaultColorHandling_ = false;
  bool parentColor_ = true;
  bool parentBackground_ = false;
  TColor color_ = clBtnFace;
};

class Tzk_Band : public Tzk_CustomBand {
 public:
  using Tzk_CustomBand::Tzk_CustomBand;
  const char* ClassName() const override { return "Tzk_Band"; }
};

class Tzk_CustomFramedBand : public Tzk_CustomBand {
 public:
  using Tzk_CustomBand::Tzk_CustomBand;
  const char* ClassName() const override { return "Tzk_CustomFramedBand"; }
  QRect AdjustClientRect(QRect r) const override;
  // DarkenColor(c, .1) when R+G+B >= 129, else LightenColor(c, .1).
  static TColor FrameColor(TColor c);

 protected:
  void paintEvent(QPaintEvent* e) override;
};

class Tzk_FramedBand : public Tzk_CustomFramedBand {
 public:
  using Tzk_CustomFramedBand::Tzk_CustomFramedBand;
  const char* ClassName() const override { return "Tzk_FramedBand"; }
};

}  // namespace quor::ui
