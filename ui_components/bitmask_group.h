// A captioned group of check boxes, one per bit value, kept in step with an integer mask: the
// user ticks boxes and Bitmask follows; code sets Bitmask and the boxes follow. The boxes fill
// the columns from top to bottom, placed by hand (mirrored for right-to-left); bits of
// ReadOnlyBitMask cannot be changed by the user.
#pragma once

#include <QCheckBox>
#include <QGroupBox>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

namespace quor::ui {

class Tzk_CustomBitMaskGroup : public QGroupBox {
 public:
  // One bit button; its value is 0 until the group gives it one.
  class TGroupButton : public QCheckBox {
   public:
    explicit TGroupButton(Tzk_CustomBitMaskGroup* group);
    std::int32_t Value() const { return value_; }
    void SetValue(std::int32_t v) { value_ = v; }
    // A wrapping caption breaks at blanks into as many lines as the button's height holds,
    // centred vertically beside the box; the whole button takes clicks.
    bool WordWrap() const { return wordWrap_; }
    void SetWordWrap(bool on);
    // Where the caption is drawn (the button's coordinates).
    QRect CaptionRect() const;

   protected:
    void paintEvent(QPaintEvent* e) override;
    bool hitButton(const QPoint& pos) const override;

   private:
    std::int32_t value_ = 0;
    bool wordWrap_ = false;
  };

  explicit Tzk_CustomBitMaskGroup(QWidget* parent = nullptr);
  virtual const char* ClassName() const { return "Tzk_CustomBitMaskGroup"; }

  std::int32_t Bitmask() const { return bitmask_; }
  // Negative becomes 0; bits that belong to no button are dropped.
  virtual void SetBitmask(std::int32_t value);
  int Columns() const { return columns_; }
  void SetColumns(int value);  // clamped to 1..16
  std::int32_t ReadOnlyBitMask() const { return readOnlyBitMask_; }
  void SetReadOnlyBitMask(std::int32_t value);
  // Passed to every button on rebuild: long captions wrap instead of being cut.
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool value);
  // One button per line; values are decimal texts ("x" reads 0), lines beyond the names unused.
  const QStringList& BitNames() const { return bitNames_; }
  void SetBitNames(const QStringList& names);
  const QStringList& BitValues() const { return bitValues_; }
  void SetBitValues(const QStringList& values);

  // Whether the user may toggle boxes; a descendant may forbid it.
  virtual bool CanModify() const { return true; }

  const std::vector<TGroupButton*>& Buttons() const { return buttons_; }

  // After a user change of Bitmask, in this order.
  std::function<void(Tzk_CustomBitMaskGroup&)> OnChange;
  std::function<void(Tzk_CustomBitMaskGroup&)> OnClick;

  void UpdateButtons();
  void ArrangeButtons();

 protected:
  void changeEvent(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void SetButtonCount(int count);
  void ButtonClick(TGroupButton* button);
  void SetChecked(TGroupButton* button, bool checked);
  // Every button checked exactly when all bits of its value are in `mask`.
  void CheckByMask(std::int32_t mask);
  void UpdateEnabled();

  std::vector<TGroupButton*> buttons_;
  QStringList bitNames_, bitValues_;
  std::int32_t bitmask_ = 0;
  int columns_ = 1;
  bool changing_ = false;  // the group sets check states itself: no click is handled
  bool wordWrap_ = false;
  std::int32_t readOnlyBitMask_ = 0;
};

// The bit-mask group the windows place (the weekdays of a resting period).
class Tzk_BitMaskGroup : public Tzk_CustomBitMaskGroup {
 public:
  using Tzk_CustomBitMaskGroup::Tzk_CustomBitMaskGroup;
  const char* ClassName() const override { return "Tzk_BitMaskGroup"; }
};

}  // namespace quor::ui
