/*
 * Builds a message dialog whose parts all exist from the start; the optional ones stay hidden
 * until a setter gives them content. Buttons and their results sit in two parallel vectors, and a
 * click ends the dialog with the result of its button. A timer reports the milliseconds since the
 * first showing to a callback, and runs only once the dialog has been shown and a callback is set.
 */
#include "ui_components/task_dialog.h"

#include "ui_components/image_helpers.h"
#include "ui_components/stay_restored.h"
#include "ui_components/ui_text.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace quor::ui {
namespace {

constexpr int kIconSize = 32;

}  // namespace

Tzk_CustomTaskDialog::Tzk_CustomTaskDialog(QWidget* parent)
    : QDialog(parent),
      icon_(new QLabel(this)),
      title_(new QLabel(this)),
      text_(new QLabel(this)),
      progress_(new QProgressBar(this)),
      check_(new QCheckBox(this)),
      buttonRow_(new QWidget(this)),
      tick_(new QTimer(this)) {
  setObjectName(QStringLiteral("TaskDialog"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // The dialog becomes its parent and deletes it, so no pointer is kept.
  new TStayRestored(this);

  auto* content = new QWidget(this);
  content->setObjectName(QStringLiteral("ContentArea"));
  // A child widget doesn't paint its background by default; without this the Base colour set below
  // wouldn't show.
  content->setAutoFillBackground(true);
  QPalette pal = content->palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Base));
  content->setPalette(pal);

  icon_->setFixedSize(kIconSize, kIconSize);
  icon_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  icon_->hide();
  for (QLabel* l : {title_, text_}) {
    // Markup in a message is shown as typed instead of being interpreted.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    l->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  }
  title_->setObjectName(QStringLiteral("Instruction"));
  text_->setObjectName(QStringLiteral("Content"));
  title_->hide();
  // Keeps the wrapping text from being squeezed into a narrow column.
  text_->setMinimumWidth(300);
  progress_->setRange(0, 100);
  progress_->setValue(100);
  progress_->setTextVisible(false);
  progress_->hide();
  check_->hide();

  auto* textCol = new QVBoxLayout;
  textCol->setSpacing(10);
  textCol->addWidget(title_);
  textCol->addWidget(text_);
  textCol->addWidget(progress_);
  textCol->addStretch(1);
  auto* contentRow = new QHBoxLayout(content);
  contentRow->setContentsMargins(12, 12, 12, 16);
  contentRow->setSpacing(12);
  contentRow->addWidget(icon_, 0, Qt::AlignTop);
  contentRow->addLayout(textCol, 1);

  auto* buttons = new QHBoxLayout(buttonRow_);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->addWidget(check_);
  // The stretch follows the check box, and AddButton appends after it, so buttons gather on the
  // right in the order they were added.
  buttons->addStretch(1);

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(12, 10, 12, 10);
  footer->addWidget(buttonRow_);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  root->addWidget(content, 1);
  root->addLayout(footer);
  // Ties the dialog to its size hint: it grows and shrinks as parts are shown, hidden or refilled,
  // and the user can't resize it.
  root->setSizeConstraint(QLayout::SetFixedSize);

  tick_->setInterval(200);
  connect(tick_, &QTimer::timeout, this, [this] {
    if (timerCallback_) timerCallback_(sinceShown_.elapsed());
  });
}

Tzk_CustomTaskDialog::~Tzk_CustomTaskDialog() = default;

QPushButton* Tzk_CustomTaskDialog::AddButton(const std::string& caption, int modalResult,
                                             bool isDefault) {
  auto* b = new QPushButton(QString::fromStdString(caption), buttonRow_);
  // Push buttons in a QDialog are auto-default unless told otherwise, and would take over the
  // Enter key on getting the focus.
  b->setAutoDefault(false);
  b->setDefault(isDefault);
  static_cast<QHBoxLayout*>(buttonRow_->layout())->addWidget(b);
  // Both vectors must grow together, as the lookups use one index for the two.
  buttons_.push_back(b);
  results_.push_back(modalResult);
  connect(b, &QPushButton::clicked, this, [this, modalResult] { done(modalResult); });
  if (isDefault) b->setFocus();
  return b;
}

// When several buttons share a result, the one added first is found.
QPushButton* Tzk_CustomTaskDialog::ButtonByResult(int modalResult) const {
  for (std::size_t i = 0; i < buttons_.size(); ++i)
    if (results_[i] == modalResult) return buttons_[i];
  return nullptr;
}

int Tzk_CustomTaskDialog::ButtonResult(const QPushButton* button) const {
  for (std::size_t i = 0; i < buttons_.size(); ++i)
    if (buttons_[i] == button) return results_[i];
  // An unknown button gives 0, the same as a button that was added with 0.
  return 0;
}

bool Tzk_CustomTaskDialog::ClickButton(int modalResult) {
  QPushButton* b = ButtonByResult(modalResult);
  if (!b || !b->isEnabled()) return false;
  // Goes through the clicked signal, so the dialog ends just as it does for a user's click.
  b->click();
  return true;
}

void Tzk_CustomTaskDialog::SetCaption(const std::string& caption) {
  setWindowTitle(QString::fromStdString(caption));
}
std::string Tzk_CustomTaskDialog::Caption() const { return windowTitle().toStdString(); }

void Tzk_CustomTaskDialog::SetTitle(const std::string& title) {
  title_->setText(DisplayText(title));
  title_->setVisible(!title.empty());
  // Starts from the dialog's font and not the label's, so repeated calls don't compound the
  // factor: 16 px gives 20 px each time.
  QFont f = font();
  // pixelSize() is -1 for a font set in points; QFontInfo then supplies the size in pixels.
  f.setPixelSize(qRound((f.pixelSize() > 0 ? f.pixelSize() : QFontInfo(f).pixelSize()) * 1.25));
  f.setBold(true);
  title_->setFont(f);
  QPalette pal = title_->palette();
  pal.setColor(QPalette::WindowText, QColor(0x00, 0x33, 0x99));
  title_->setPalette(pal);
}
std::string Tzk_CustomTaskDialog::Title() const {
  // isVisibleTo ignores whether the dialog itself is on screen, so the title can be read before it
  // is shown.
  return title_->isVisibleTo(this) ? title_->text().toStdString() : std::string();
}

void Tzk_CustomTaskDialog::SetText(const std::string& text) { text_->setText(DisplayText(text)); }
std::string Tzk_CustomTaskDialog::Text() const { return text_->text().toStdString(); }

void Tzk_CustomTaskDialog::SetIconPixmap(const QPixmap& pixmap) {
  // Keeps the proportions: a 64 x 32 picture becomes 32 x 16.
  icon_->setPixmap(pixmap.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  icon_->setVisible(!pixmap.isNull());
}

void Tzk_CustomTaskDialog::SetMainIcon(QStyle::StandardPixmap icon) {
  SetIconPixmap(style()->standardIcon(icon, nullptr, this).pixmap(kIconSize, kIconSize));
}

void Tzk_CustomTaskDialog::ClearMainIcon() {
  icon_->clear();
  icon_->hide();
  customIcon_ = false;
}

bool Tzk_CustomTaskDialog::HasMainIcon() const { return icon_->isVisibleTo(this); }

bool Tzk_CustomTaskDialog::IconFromImageList(const std::vector<QPixmap>* imageList, int index) {
  // A missing list or an index out of range leaves the present icon as it is.
  if (!imageList || index < 0 || index >= static_cast<int>(imageList->size())) return false;
  customIcon_ = true;
  SetIconPixmap((*imageList)[static_cast<std::size_t>(index)]);
  return true;
}

bool Tzk_CustomTaskDialog::IconFromPng(const QImage* png) {
  if (!png || png->isNull()) return false;
  customIcon_ = true;
  SetIconPixmap(ConvertPngToIcon(*png).pixmap(kIconSize, kIconSize));
  return true;
}

void Tzk_CustomTaskDialog::ShowProgressBar(bool show) {
  progressShown_ = show;
  progress_->setVisible(show);
}

void Tzk_CustomTaskDialog::SetVerificationText(const std::string& text) {
  check_->setText(QString::fromStdString(text));
  check_->setVisible(!text.empty());
}
std::string Tzk_CustomTaskDialog::VerificationText() const { return check_->text().toStdString(); }
bool Tzk_CustomTaskDialog::VerificationChecked() const { return check_->isChecked(); }

void Tzk_CustomTaskDialog::SetTimerCallback(std::function<void(qint64)> callback) {
  timerCallback_ = std::move(callback);
  // Before the first showing the clock isn't valid yet, and showEvent starts the timer instead.
  // The callback can thus be set before or after the dialog appears.
  if (timerCallback_ && sinceShown_.isValid()) tick_->start();
  if (!timerCallback_) tick_->stop();
}

void Tzk_CustomTaskDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Started once only, so hiding the dialog and showing it again doesn't reset the elapsed time.
  if (!sinceShown_.isValid()) sinceShown_.start();
  if (timerCallback_) tick_->start();
}

// Escape and the window's close button end up here. They give 2, like a button added with that
// result, where QDialog itself would give 0.
void Tzk_CustomTaskDialog::reject() { done(2); }

}  // namespace quor::ui
