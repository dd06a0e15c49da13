// The collapsible panel: a header that collapses the panel to itself and expands it to fit its
// children with an eased animation (trigger_driver.h), optionally remembering its state per
// user under HKCU. Its look comes from an exchangeable style object that one holder keeps for
// every panel; styles are created by name through a registry. No window of the programs places
// a panel, but window modes create the holder, the registry, the start-up style and the panel
// scaler (InitUiComponents), and the band colour rule consults the holder's style.
#pragma once

#include "ui_components/align_layout.h"
#include "ui_components/color_helpers.h"
#include "ui_components/image_helpers.h"
#include "ui_components/scaler.h"

#include <QMargins>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

class QPainter;
class QScrollArea;

namespace quor::ui {

class TCollapsePanel;

// The look of the panels: sizes, colours and painting. The base is a plain frame-less look.
class TCollapsStyle {
 public:
  TCollapsStyle() = default;
  virtual ~TCollapsStyle() = default;
  TCollapsStyle(const TCollapsStyle&) = delete;
  TCollapsStyle& operator=(const TCollapsStyle&) = delete;
  virtual const char* ClassName() const { return "TCollapsStyle"; }

  virtual void SkinChanged() {}
  virtual TColor GetInnerColor() const { return clBtnFace; }
  virtual QRect GetClientRect(const TCollapsePanel& panel) const;
  virtual void Paint(TCollapsePanel&, QPainter&) {}
  virtual int GetCollapsePanelHeaderHeight(const TCollapsePanel&) const { return 16; }
  virtual int GetCollapsePanelCollapseHeight(const TCollapsePanel& panel) const;
  virtual int GetCollapsePanelBottomSpace(const TCollapsePanel&) const { return 5; }
  virtual QRect GetCollapsePanelHeaderRect(const TCollapsePanel& panel) const;
  virtual void AfterExpand(TCollapsePanel&) {}
  virtual void AfterCollapse(TCollapsePanel&) {}
  virtual void ColorChange(TCollapsePanel&) {}
  virtual bool IsLookAndSkin() const { return false; }

  // Left, top, right, bottom as margins.
  QMargins fOuterBevel, fInnerBevel;
  int fFrameWidth = 0;
  TColor fBaseColor = clBtnFace, fFontColor = clBlack, fFontShadowColor = clNone;
  TColor fFrameColor = clBlack, fFrameColorTop = clBlack;
  int fHeaderHeight = 0, fHeaderHeightExpandOffset = 0, fShadowWidth = 0;
  TColor fShadowColor = clBlack;
  int fShadowGlobalAlpha = 128;
  bool fShadowCosinusFull = false;
};

// The framed look: a gradient header with a bold caption in the menu font, a U-shaped frame
// and a soft shadow to the right and below. Registered as "Standard".
class TCollapsStyleStandard : public TCollapsStyle {
 public:
  TCollapsStyleStandard();
  const char* ClassName() const override { return "TCollapsStyleStandard"; }
  QRect GetClientRect(const TCollapsePanel& panel) const override;
  void Paint(TCollapsePanel& panel, QPainter& painter) override;
  int GetCollapsePanelHeaderHeight(const TCollapsePanel& panel) const override;
  int GetCollapsePanelBottomSpace(const TCollapsePanel& panel) const override;
  QRect GetCollapsePanelHeaderRect(const TCollapsePanel& panel) const override;

  std::string fFontName;
  int fFontSize = 9;  // points

 private:
  std::unique_ptr<TDropShadow> fShadow;
};

// The start-up style of the holder; not registered, so the holder's style name reads "".
class TCollapsStyleInvert : public TCollapsStyleStandard {
 public:
  const char* ClassName() const override { return "TCollapsStyleInvert"; }
};

// Style classes by name (compared without case), in registration order.
class TCollapsStyles {
 public:
  using Factory = std::function<std::unique_ptr<TCollapsStyle>()>;
  // Adds the name when it is new: at position 0 with `first`, else at the end.
  void RegisterCollapsStyle(const std::string& name, std::type_index styleClass, Factory factory, bool first = false);
  template <typename T>
  void RegisterCollapsStyle(const std::string& name, bool first = false) {
    RegisterCollapsStyle(name, typeid(T), [] { return std::unique_ptr<TCollapsStyle>(new T()); }, first);
  }
  // Raises for an unknown name.
  std::unique_ptr<TCollapsStyle> CreateStyleObject(const std::string& name) const;
  // The name the object's class is registered under, or "".
  std::string NameOf(const TCollapsStyle* style) const;
  std::vector<std::string> Names() const;

 private:
  struct Entry {
    std::string name;
    std::type_index styleClass;
    Factory factory;
  };
  std::vector<Entry> entries_;
};

// Keeps the current style for every live panel.
class TCollapseHolder {
 public:
  TCollapseHolder();
  ~TCollapseHolder();

  const std::vector<TCollapsePanel*>& Panels() const { return panels_; }
  void Add(TCollapsePanel* panel);
  void Remove(TCollapsePanel* panel);

  TCollapsStyle* CollapsStyleObj() const { return fCollapsStyle.get(); }
  // A different, non-null object replaces the current one; every panel then repaints, re-lays
  // out and re-expands (a panel that fails does not stop the others).
  void SetCollapsStyleObj(std::unique_ptr<TCollapsStyle> value);
  // The registered name of the current style's class, or "".
  std::string CollapsStyle() const;
  // A style of the named class becomes current; an unknown name changes nothing.
  void SetCollapsStyle(const std::string& name);
  // Replaces the current style by a new one of its class, when that class is registered.
  void InvalidateStyle();
  const std::string& SkinName() const { return fSkinName; }
  void SetSkinName(const std::string& value);
  bool SkinLoading() const { return fSkinLoading; }
  std::vector<std::string> RegisteredStyles() const;
  // Repaints every panel.
  void WMSYSCOLORCHANGE();

 private:
  std::vector<TCollapsePanel*> panels_;
  bool fSkinLoading = false;
  std::string fSkinName;
  std::unique_ptr<TCollapsStyle> fCollapsStyle;
};

// The panel class's scaler: a change sets the holder's style anew by its name (sizes follow
// the new percent) and repaints every panel.
class TCollapsePanelScaler : public Tzk_ScalerWork {
 public:
  const char* ClassName() const override { return "TCollapsePanelScaler"; }
  void SetScalePercent(int value) override;
  void WriteScalePercent(int value) override { SetScalePercent(value); }
  std::string GetScalerGUID() const override { return "{5DBF3177-2536-4093-BDDF-CAB96415D72E}"; }
};

// The process's holder, style registry and panel scaler (window modes), or null.
TCollapseHolder* CollapseHolder();
TCollapsStyles* CollapsStyles();
TCollapsePanelScaler* CollapsePanelScaler();
// Created in InitUiComponents, freed in FinalizeUiComponents (which also ends every pending
// animation through the driver).
void CreateCollapsePanelUnit();
void FreeCollapsePanelUnit() noexcept;

// A design size through the panel scaler (the main scaler without one).
int CollapseScale(int v);

class TCollapsePanel : public Tzk_WinControl {
 public:
  using TNotifyEvent = std::function<void(TCollapsePanel&)>;

  // Raises "Kein gültiger Layoutkomponente für TCollapsePanel" without the holder.
  explicit TCollapsePanel(QWidget* parent = nullptr);
  ~TCollapsePanel() override;
  const char* ClassName() const override { return "TCollapsePanel"; }

  bool Collapse() const { return fCollapsed; }
  void SetCollapse(bool value);
  bool Expand() const { return !fCollapsed; }
  void SetExpand(bool value) { SetCollapse(!value); }
  // Without animation: the height changes and the after-event fires at once.
  void SetExpandImmediately(bool value);
  int ExpandSteps() const { return fExpandSteps; }
  void SetExpandSteps(int value) { fExpandSteps = value; }
  bool AsPanel() const { return fAsPanel; }
  void SetAsPanel(bool value);
  bool CollapseOtherPanels() const { return fCollapseOtherPanels; }
  void SetCollapseOtherPanels(bool value);
  bool AutoConstraint() const { return fAutoConstraint; }
  void SetAutoConstraint(bool value) { fAutoConstraint = value; }
  // Kept as designed; nothing reads it (entering expands only with AutoCollapseOnLostFocus).
  bool AutoExpandOnFocus() const { return FAutoExpandOnFocus; }
  void SetAutoExpandOnFocus(bool value) { FAutoExpandOnFocus = value; }
  bool AutoCollapseOnLostFocus() const { return FAutoCollapseOnLostFocus; }
  void SetAutoCollapseOnLostFocus(bool value) { FAutoCollapseOnLostFocus = value; }
  const std::string& AutoSaveByName() const { return fAutoSaveByName; }
  void SetAutoSaveByName(const std::string& value);
  bool AutoLoad() const { return fAutoLoad; }
  void SetAutoLoad(bool value) { fAutoLoad = value; }
  bool AutoSave() const { return fAutoSave; }
  void SetAutoSave(bool value) { fAutoSave = value; }
  TColor Color() const;
  void SetColor(TColor value);
  bool ParentColor() const { return fParentColor; }
  void SetParentColor(bool value);
  QString Caption() const { return fCaption; }
  void SetCaption(const QString& value);

  TNotifyEvent OnBeforeCollapse, OnAfterCollapse, OnBeforeExpand, OnAfterExpand;

  // Called by window code once the panel's properties are set: AutoLoad, the children's
  // colours, the height for the state.
  void Loaded();
  // Writes the state (HKCU, default value, REG_DWORD 1 = collapsed); raises on failure. Call it
  // where the failure can be shown (on close); the destructor saves only what is left.
  void SaveState();
  void LoadEinstellungen();
  std::string GetIniPfad();

  // Sets the height for the current state (expanded height or collapse height).
  void ReExpand();
  void ScrollInView();
  bool IsVisible() const;
  QRect FullRect() const { return rect(); }
  QString CaptionDoubleAmpersand() const;
  void DoCollapseOtherPanels();
  // Makes `fontColor` stand out from `baseColor` by at least `minKontrast` in brightness.
  static TColor MakeFontKontrast(TColor fontColor, TColor baseColor, float minKontrast);

  // Steps of an animation over `distance` pixels: expandSteps (at most 100), or when negative
  // 15 from 300 pixels on and below that round((d * 15 / 300 * 2 + 15) / 3), halves to even.
  static int AnimationSteps(int expandSteps, int distance);

  int GetHeightExpanded() const;
  int CollapseHeight() const;
  // 0 collapsed .. 1 expanded; while sizing, the animation's progress.
  float GetExpandSingle() const;
  bool Sizing() const { return fSizeing; }
  int Height() const;

  // For the animation driver.
  void SetSizing(bool value);
  void SetExpandProgress(float value) { fExpandProgress = value; }
  void SetPanelHeight(int h);
  bool AutoScrollInView() const { return FAutoScrollInView; }

  QRect AdjustClientRect(QRect r) const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  bool event(QEvent* e) override;

 private:
  void ReadyHandling(bool collapsed);
  void RealignChildren();
  void FocusChanged(QWidget* old, QWidget* now);
  QScrollArea* ParentScrollingWinControl();
  void ApplyConstraint();
  void WriteEinstellungen();

  bool fPrivResize = false;
  bool fAsPanel = false;
  bool fCollapseOtherPanels = false;
  bool fCollapsed = false;
  int fExpandSteps = -1;
  bool fSizeing = false;
  float fExpandProgress = 1;
  std::string fAutoSaveByName;
  bool fAutoLoad = false, fAutoSave = false;
  std::string fIniPfad;
  bool FAutoExpandOnFocus = true;
  bool FAutoCollapseOnLostFocus = false;
  bool fAutoConstraint = true;
  std::optional<QPointer<QScrollArea>> fParentScrollingWinControl;
  bool FAutoScrollInView = false;
  bool fDestroying = false;
  bool fLoading = false;
  bool fParentColor = true;
  TColor fColor = clBtnFace;
  QString fCaption;
  std::optional<bool> fSavedState;
};

}  // namespace quor::ui
