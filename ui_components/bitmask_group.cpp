/*
 * Builds a grid of check boxes from lists of names and value texts and keeps their ticks and one
 * stored integer mask in step. New names, values, wrapping or read-only bits all pass through
 * UpdateButtons, which matches the button count to the names and then refreshes values, enabled
 * state, ticks and positions. A click arrives in ButtonClick, which edits the mask, derives all
 * ticks from it again and reduces it to bits that buttons own before the callbacks run. The group
 * also filters its buttons' events, so a descendant can block toggling without disabling anything.
 */
#include "ui_components/bitmask_group.h"

#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>
#include <charconv>

namespace quor::ui {
namespace {

// The platform's integer reading of a trimmed text; 0 when it is not one.
std::int32_t ValueOf(const QString& text) {
  // from_chars accepts neither blanks nor a plus sign, hence the trimming and the skipped '+'. The
  // whole text must be used up: " +8 " gives 8, while "8a" and an overflowing number give 0.
  const std::string s = text.trimmed().toStdString();
  std::int32_t v = 0;
  const char* first = s.data();
  if (!s.empty() && s[0] == '+') ++first;
  const auto [end, ec] = std::from_chars(first, s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && first != end ? v : 0;
}

}  // namespace

Tzk_CustomBitMaskGroup::TGroupButton::TGroupButton(Tzk_CustomBitMaskGroup* group) : QCheckBox(group) {
  hide();
  setEnabled(group->isEnabled());
  installEventFilter(group);
  // clicked is not emitted by setChecked, so ticks set from code do not come back as user clicks.
  connect(this, &QCheckBox::clicked, group, [group, this] { group->ButtonClick(this); });
}

void Tzk_CustomBitMaskGroup::TGroupButton::SetWordWrap(bool on) {
  if (on == wordWrap_) return;
  wordWrap_ = on;
  update();
}

QRect Tzk_CustomBitMaskGroup::TGroupButton::CaptionRect() const {
  QStyleOptionButton opt;
  initStyleOption(&opt);
  return style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, this);
}

void Tzk_CustomBitMaskGroup::TGroupButton::paintEvent(QPaintEvent* e) {
  if (!wordWrap_) {
    QCheckBox::paintEvent(e);
    return;
  }
  // The style draws the box (and focus frame) alone; the caption is laid out here, wrapped.
  QStylePainter p(this);
  QStyleOptionButton opt;
  initStyleOption(&opt);
  const QString caption = opt.text;
  opt.text.clear();
  p.drawControl(QStyle::CE_CheckBox, opt);
  p.drawItemText(CaptionRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap | Qt::TextShowMnemonic,
                 opt.palette, isEnabled(), caption, QPalette::WindowText);
}

bool Tzk_CustomBitMaskGroup::TGroupButton::hitButton(const QPoint& pos) const {
  return wordWrap_ ? rect().contains(pos) : QCheckBox::hitButton(pos);
}

Tzk_CustomBitMaskGroup::Tzk_CustomBitMaskGroup(QWidget* parent) : QGroupBox(parent) {}

void Tzk_CustomBitMaskGroup::SetButtonCount(int count) {
  while (static_cast<int>(buttons_.size()) < count) buttons_.push_back(new TGroupButton(this));
  // Surplus buttons go from the end, so those that stay keep their index and with it their name
  // and value.
  while (static_cast<int>(buttons_.size()) > count) {
    delete buttons_.back();
    buttons_.pop_back();
  }
}

void Tzk_CustomBitMaskGroup::SetChecked(TGroupButton* button, bool checked) {
  // The old flag is restored instead of false, so a nested call does not end the outer one's
  // protection.
  const bool was = changing_;
  changing_ = true;
  button->setChecked(checked);
  QFont bold;  // only the weight: family and size still follow the group
  bold.setBold(checked);
  button->setFont(bold);
  changing_ = was;
}

void Tzk_CustomBitMaskGroup::CheckByMask(std::int32_t mask) {
  // A value of several bits needs all of them: value 6 is ticked for mask 7 (7 & 6 = 6) but not
  // for mask 2 (2 & 6 = 2).
  for (auto* b : buttons_) SetChecked(b, (b->Value() & mask) == b->Value());
}

void Tzk_CustomBitMaskGroup::UpdateEnabled() {
  // One shared bit is enough to lock a button.
  for (auto* b : buttons_) b->setEnabled(isEnabled() && (b->Value() & readOnlyBitMask_) == 0);
}

void Tzk_CustomBitMaskGroup::UpdateButtons() {
  SetButtonCount(static_cast<int>(bitNames_.size()));
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    TGroupButton* b = buttons_[i];
    b->setText(bitNames_[static_cast<qsizetype>(i)]);
    b->SetWordWrap(wordWrap_);
    if (static_cast<qsizetype>(i) < bitValues_.size()) b->SetValue(ValueOf(bitValues_[static_cast<qsizetype>(i)]));
  }
  // Needs the values assigned above, since the read-only test compares them with the mask.
  UpdateEnabled();
  // bitmask_ is only read here, so names may be set before values: the ticks appear once the
  // values arrive.
  for (auto* b : buttons_) SetChecked(b, b->Value() > 0 && (b->Value() & bitmask_) == b->Value());
  ArrangeButtons();
  update();
}

void Tzk_CustomBitMaskGroup::ArrangeButtons() {
  if (buttons_.empty()) return;
  const int n = static_cast<int>(buttons_.size());
  const int h = QFontMetrics(font()).height();
  // Rounded up: 7 buttons in 2 columns give (7 + 1) / 2 = 4, so the columns hold 4 and 3.
  const int perColumn = (n + columns_ - 1) / columns_;
  // A group smaller than its caption gets empty buttons, not negative sizes.
  const int buttonWidth = std::max(0, (width() - 10) / columns_);
  // With height 100, a 16-pixel font and 4 rows, 79 pixels are free: each button gets 19, and half
  // of the remaining 3 moves the top margin from 17 to 18.
  const int freeSpace = std::max(0, height() - h - 5);
  const int buttonHeight = freeSpace / perColumn;
  const int topMargin = h + (freeSpace % perColumn) / 2 + 1;
  for (int k = 0; k < n; ++k) {
    TGroupButton* b = buttons_[static_cast<std::size_t>(k)];
    // Mirrored, a 100-pixel button at 8 in a group 210 wide lands at 210 - 8 - 100 = 102.
    int left = (k / perColumn) * buttonWidth + 8;
    // Qt mirrors layouts, not geometry set by hand.
    if (layoutDirection() == Qt::RightToLeft) left = width() - left - buttonWidth;
    b->setGeometry(left, (k % perColumn) * buttonHeight + topMargin, buttonWidth, buttonHeight);
    const bool visible = !b->text().trimmed().isEmpty();
    // A blank name keeps its place in the grid as a gap, but its hidden button loses the tick.
    if (!visible && b->isChecked()) SetChecked(b, false);
    b->setVisible(visible);
  }
}

void Tzk_CustomBitMaskGroup::SetBitmask(std::int32_t value) {
  // The result is collected from the ticked buttons: with values 1, 2 and 4, setting 13 leaves 5.
  // Without buttons it ends as 0, so names and values have to be set first.
  bitmask_ = std::max<std::int32_t>(0, value);
  CheckByMask(bitmask_);
  std::int32_t mask = 0;
  for (auto* b : buttons_)
    if (b->isChecked()) mask |= b->Value();
  bitmask_ = mask;
}

void Tzk_CustomBitMaskGroup::ButtonClick(TGroupButton* button) {
  if (changing_) return;
  if (button->isChecked())
    bitmask_ |= button->Value();
  else
    bitmask_ &= ~button->Value();
  // Values may overlap: with buttons 1, 2 and 3, ticking 3 also ticks 1 and 2, and unticking 1
  // then unticks 3.
  CheckByMask(bitmask_);
  SetBitmask(bitmask_);
  if (OnChange) OnChange(*this);
  if (OnClick) OnClick(*this);
}

void Tzk_CustomBitMaskGroup::SetColumns(int value) {
  value = std::clamp(value, 1, 16);
  if (value == columns_) return;
  columns_ = value;
  ArrangeButtons();
  update();
}

void Tzk_CustomBitMaskGroup::SetReadOnlyBitMask(std::int32_t value) {
  if (value == readOnlyBitMask_) return;
  readOnlyBitMask_ = value;
  UpdateButtons();
}

void Tzk_CustomBitMaskGroup::SetWordWrap(bool value) {
  if (value == wordWrap_) return;
  wordWrap_ = value;
  UpdateButtons();
}

void Tzk_CustomBitMaskGroup::SetBitNames(const QStringList& names) {
  bitNames_ = names;
  UpdateButtons();
}

void Tzk_CustomBitMaskGroup::SetBitValues(const QStringList& values) {
  bitValues_ = values;
  UpdateButtons();
}

void Tzk_CustomBitMaskGroup::changeEvent(QEvent* e) {
  QGroupBox::changeEvent(e);
  // Buttons were disabled one by one, so Qt does not enable them again with the group; this has to
  // do it.
  if (e->type() == QEvent::EnabledChange) UpdateEnabled();
  if (e->type() == QEvent::FontChange || e->type() == QEvent::LayoutDirectionChange) ArrangeButtons();
}

void Tzk_CustomBitMaskGroup::resizeEvent(QResizeEvent* e) {
  QGroupBox::resizeEvent(e);
  ArrangeButtons();
}

bool Tzk_CustomBitMaskGroup::eventFilter(QObject* watched, QEvent* e) {
  // CanModify is asked at each event, so a changed answer takes effect without a rebuild.
  if (CanModify() || !dynamic_cast<TGroupButton*>(watched)) return QGroupBox::eventFilter(watched, e);
  switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
      return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      const int key = static_cast<QKeyEvent*>(e)->key();
      // Other keys pass, so the focus can still be moved with the keyboard.
      return key == Qt::Key_Space || key == Qt::Key_Backspace;
    }
    default:
      return QGroupBox::eventFilter(watched, e);
  }
}

}  // namespace quor::ui
