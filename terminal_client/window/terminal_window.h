// The terminal client's window: a small stay-on-top window, hidden until a transfer of more
// than 10000 bytes runs, showing the action, the progress chart, a log of scan events and a
// cancel button. It carries the protocol operations (TTerminalClient) and is their progress
// display; while it exists the program's other windows are disabled.
//
// Cancel (Esc, or "Abbrechen") closes the channel the running request or scan waits on, so that
// wait ends at once, logs "A B B R U C H !", fires OnAbortEvent once and hides the window. While
// a request waits for the client, the window handles its messages; when the answer is a second
// in coming, it shows itself with "Abbrechen" until the wait ends. It opens centred on the
// screen, as the program's other windows do.
#pragma once

#include "terminal_client/terminal_client.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class QListWidget;
class QPushButton;
class QWidget;

namespace quor::ui {
class TAutoSizeLabel;
class Tzk_Band;
class Tzk_ProgressChart;
}  // namespace quor::ui

namespace quor {

class TTerminalServer_Extention : public QDialog, public ITerminalClientWindow {
 public:
  explicit TTerminalServer_Extention(QWidget* parent = nullptr);
  ~TTerminalServer_Extention() override;

  TTerminalClient& Client() { return *client_; }

  // ---- ITerminalClientWindow ----
  void ShowProgress(bool aVisible, const std::string& aCaption, const std::string& aFormat) override;
  void SetProgress(std::int64_t aPosition, std::int64_t aMaximal) override;
  void SetChannelCancelHandle(std::shared_ptr<IVirtualChannel> aChannel) override;
  void SetActionText(const std::string& aText) override;
  void AddLog(const std::string& aText) override;
  void TwainFetched(TMemoryStream& aPage, const std::string& aDocumentName) override;
  void ScanClosed() override;
  void HideWindow() override { hide(); }
  void WaitingForAnswer(std::chrono::milliseconds aWaited) override;
  void WaitingForData() override;
  void AnswerWaitEnded() override;
  bool ShowsTransfer() const override { return isVisible(); }

  void setVisible(bool aVisible) override;  // centred each time it appears

  bool UserCanClose() const { return fUserCanClose; }
  void SetUserCanClose(bool aValue);
  const std::string& ReadedFile() const { return client_->ReadedFile(); }

  std::function<void(std::int64_t position, std::int64_t maximal)> TerminalServer_Progress;
  std::function<void(TMemoryStream& M, const std::string& DocumentName)> OnTwainFetched;
  std::function<void()> OnAbortEvent;
  std::function<void()> OnScanCloseEvent;

  // The parts, for tests and pictures.
  ui::TAutoSizeLabel* LabelAktion() const { return labelAktion_; }
  ui::Tzk_ProgressChart* ProgressChart() const { return progressChart_; }
  QPushButton* CancelBtn() const { return cancelBtn_; }
  QListWidget* ListBox12() const { return listBox12_; }
  QWidget* BasePanel() const { return basePanel_; }

  // Routes the scan options' registry errors to the "Twain-Fehler" dialog.
  static void InstallTwainErrorDialog();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void reject() override;  // Esc: the cancel button

 private:
  QWidget* BuildProgressPanel();
  ui::Tzk_ProgressChart* BuildProgressChart(QWidget& parent);
  QWidget* BuildLogPanel();
  void DisableOtherWindows();
  void CancelClick();
  void Relayout();

  QWidget* panel2_ = nullptr;
  ui::TAutoSizeLabel* labelAktion_ = nullptr;
  ui::Tzk_ProgressChart* progressChart_ = nullptr;
  ui::Tzk_Band* zk_Band1_ = nullptr;
  QPushButton* cancelBtn_ = nullptr;
  QWidget* basePanel_ = nullptr;
  QListWidget* listBox12_ = nullptr;

  std::vector<QPointer<QWidget>> fWindowList;  // disabled while this window exists
  std::shared_ptr<IVirtualChannel> fChannelChancelHandle;
  std::string fProgressCaption;
  std::string fProgressFMT;
  bool fUserCanClose = true;
  bool shownForWait_ = false;  // shown by a long wait for an answer, hidden when it ends
  std::unique_ptr<TTerminalClient> client_;
};

}  // namespace quor
