// The task dialog of the dialogs service: an icon, a larger instruction, a word-wrapped
// content, an optional falling progress bar, an optional check box at the bottom left and the
// buttons in the order they were added. Each button ends the dialog with its modal result; the
// close box and Esc answer Cancel (2). Texts show as plain text, never as markup.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QStyle>

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace quor::ui {

class Tzk_CustomTaskDialog : public QDialog {
 public:
  explicit Tzk_CustomTaskDialog(QWidget* parent = nullptr);
  ~Tzk_CustomTaskDialog() override;

  QPushButton* AddButton(const std::string& caption, int modalResult, bool isDefault);
  const std::vector<QPushButton*>& Buttons() const { return buttons_; }
  QPushButton* ButtonByResult(int modalResult) const;
  int ButtonResult(const QPushButton* button) const;
  // Clicks the enabled button with this modal result; false when there is none.
  bool ClickButton(int modalResult);

  void SetCaption(const std::string& caption);
  std::string Caption() const;
  // An empty title hides the instruction line.
  void SetTitle(const std::string& title);
  std::string Title() const;
  void SetText(const std::string& text);
  std::string Text() const;

  void SetMainIcon(QStyle::StandardPixmap icon);
  void ClearMainIcon();
  bool HasCustomMainIcon() const { return customIcon_; }
  bool HasMainIcon() const;
  // A custom main icon from an image list entry / a PNG image; false (nothing changes) when
  // the list or image is missing or the index is out of range.
  bool IconFromImageList(const std::vector<QPixmap>* imageList, int index);
  bool IconFromPng(const QImage* png);

  QProgressBar* ProgressBar() const { return progress_; }
  void ShowProgressBar(bool show);
  bool ProgressBarShown() const { return progressShown_; }

  // The remember-answer check box (hidden while its text is empty).
  void SetVerificationText(const std::string& text);
  std::string VerificationText() const;
  bool VerificationChecked() const;
  QCheckBox* VerificationBox() const { return check_; }

  // Called every 200 ms while the dialog is open with the milliseconds since it was shown.
  void SetTimerCallback(std::function<void(qint64)> callback);

  // The close box and Esc answer Cancel.
  void reject() override;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void SetIconPixmap(const QPixmap& pixmap);

  QLabel* icon_;
  QLabel* title_;
  QLabel* text_;
  QProgressBar* progress_;
  QCheckBox* check_;
  QWidget* buttonRow_;
  std::vector<QPushButton*> buttons_;
  std::vector<int> results_;
  bool customIcon_ = false;
  bool progressShown_ = false;
  QTimer* tick_;
  QElapsedTimer sinceShown_;
  std::function<void(qint64)> timerCallback_;
};

}  // namespace quor::ui
