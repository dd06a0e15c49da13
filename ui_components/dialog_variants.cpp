// The queued, non-modal and periodically called-back dialogs, the input query, the folder
// picker and the overwrite question.
#include "platform/registry.h"
#include "platform/thread.h"
#include "ui_components/application_utilities_qt.h"
#include "ui_components/delphi_format.h"
#include "ui_components/dialogs.h"
#include "ui_components/scaler.h"
#include "ui_components/stay_restored.h"
#include "ui_components/task_dialog.h"
#include "ui_components/ui_numbers.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace quor::ui {
namespace {

// The handle a caller keeps while its dialog runs on the main thread. MessageDlgInterface creates
// it, Attach ties it to the dialog once that exists, and Ended publishes the result. The result
// and the ended flag are atomic so that other threads can poll them, while m_ guards the callback
// and the wait in CloseDialog. It must be owned by a shared_ptr, because Ended passes
// shared_from_this to the callback.
class Tzk_DialogInterface : public Tzk_Dialogs::Izk_DialogInterface,
                            public std::enable_shared_from_this<Tzk_DialogInterface> {
 public:
  // True from creation on, even before the dialog has been shown, until Ended has run.
  bool Visible() const override { return !ended_.load(); }
  int Result() const override { return fResult.load(); }
  int CloseDialog(int aResult) override {
    bool clicked = false;
    const auto click = [&] { clicked = dialog_ && dialog_->ClickButton(aResult); };
    if (plat::IsMainThread()) {
      click();  // the dialog ends when the main thread is back in its loop
      return Result();
    }
    try {
      RunDialogOnMainThread(click);
    } catch (const Tzk_Dialogs::EDialogMessageException&) {
      return Result();  // no loop any more: the dialog is gone
    }
    // The click ends the dialog's loop; a worker hears the result it ended with.
    if (clicked) {
      // Waits only after a click that reached the dialog; if none was attached, the current result
      // is returned at once. The predicate covers an Ended that ran before the wait began.
      std::unique_lock<std::mutex> l(m_);
      endedCv_.wait(l, [&] { return ended_.load(); });
    }
    return Result();
  }
  void SetResultCallback(Tzk_Dialogs::Tzk_DialogInterfaceResultCallback callback) override {
    std::lock_guard<std::mutex> l(m_);
    fResultCallback = std::move(callback);
  }
  Tzk_Dialogs::Tzk_DialogInterfaceResultCallback GetResultCallback() const override {
    std::lock_guard<std::mutex> l(m_);
    return fResultCallback;
  }
  void SetResult(int value) override { fResult.store(value); }

  // Main thread.
  void Attach(Tzk_CustomTaskDialog& dlg) { dialog_ = &dlg; }
  // The result is stored before the flag, so whoever sees the flag set reads a finished result.
  // The flag is set under m_ although it is atomic; otherwise a waiter could test it, miss the
  // notification and sleep on.
  void Ended(int result) {
    SetResult(result);
    {
      std::lock_guard<std::mutex> l(m_);
      ended_.store(true);
    }
    endedCv_.notify_all();
    // Works on a copy with m_ released, so the callback may itself use SetResultCallback or
    // GetResultCallback without a deadlock. A callback set after this point is not called.
    if (auto cb = GetResultCallback()) cb(shared_from_this());
  }

 private:
  std::atomic<int> fResult{0};
  std::atomic<bool> ended_{false};
  mutable std::mutex m_;
  std::condition_variable endedCv_;
  Tzk_Dialogs::Tzk_DialogInterfaceResultCallback fResultCallback;
  QPointer<Tzk_CustomTaskDialog> dialog_;  // main thread only; null once the dialog is gone
};

QScreen* MonitorFor(TDefaultMonitor m) {
  QWidget* active = QApplication::activeWindow();
  // dmMainForm is treated like dmActiveForm, and without an active window both fall back to the
  // primary screen.
  if ((m == TDefaultMonitor::dmActiveForm || m == TDefaultMonitor::dmMainForm) && active &&
      active->screen())
    return active->screen();
  return QGuiApplication::primaryScreen();
}

}  // namespace

void Tzk_Dialogs::MessageDlgQueued(const std::string& aInstruction, const std::string& aContent,
                                   TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx,
                                   TMsgDlgBtn defaultButton, const std::string& aGuid,
                                   TMsgDlgButtons aSaveAnswerButtons, int aTimeOut,
                                   Tzk_Dialog_ThreadResult aMessageResult) {
  // Checked before queueing, so the exception reaches the caller and not the main thread later.
  if (!LoopAvailable())
    throw EDialogMessageException(
        "Der Dialog kann nicht angezeigt werden: keine laufende Anwendung mit Ereignisschleife.");
  // A worker's answer is tied to the worker: one that has ended meanwhile never hears it.
  const bool tied = !plat::IsMainThread();
  const std::weak_ptr<const void> caller = tied ? plat::CurrentThreadToken() : std::weak_ptr<const void>();
  // Copies the arguments, since the referenced strings may be gone when the job runs.
  plat::Queue([=] {
    const int r = MessageDlg(aInstruction, aContent, dlgType, buttons, helpCtx, defaultButton,
                             aGuid, aSaveAnswerButtons, aTimeOut);
    // For a main-thread caller the weak pointer is empty and would count as expired, so tied is
    // tested first. The dialog is shown either way; only the answer is dropped.
    if (aMessageResult && !(tied && caller.expired())) aMessageResult(r);
  });
}

std::shared_ptr<Tzk_Dialogs::Izk_DialogInterface> Tzk_Dialogs::MessageDlgInterface(
    const std::string& aInstruction, const std::string& aContent, TMsgDlgType dlgType,
    TMsgDlgButtons buttons, int helpCtx, int aTimeOut, int aTimeOutResult,
    Tzk_DialogCallback aCallback) {
  return MessageDlgInterface(aInstruction, aContent, dlgType, buttons, helpCtx, std::string(), {},
                             aTimeOut, aTimeOutResult, std::move(aCallback));
}

std::shared_ptr<Tzk_Dialogs::Izk_DialogInterface> Tzk_Dialogs::MessageDlgInterface(
    const std::string& aInstruction, const std::string& aContent, TMsgDlgType dlgType,
    TMsgDlgButtons buttons, int helpCtx, const std::string& aGuid,
    TMsgDlgButtons aSaveAnswerButtons, int aTimeOut, int aTimeOutResult,
    Tzk_DialogCallback aCallback) {
  if (!LoopAvailable())
    throw EDialogMessageException(
        "Der Dialog kann nicht angezeigt werden: keine laufende Anwendung mit Ereignisschleife.");
  // The queued job shares ownership, so the handle lives until the dialog has ended even if the
  // caller drops it.
  auto intf = std::make_shared<Tzk_DialogInterface>();
  plat::Queue([=] {
    auto inner = [&](Tzk_CustomTaskDialog& dlg) {
      // Runs before Attach, so a CloseDialog called from this callback finds no dialog and clicks
      // nothing.
      if (aCallback) aCallback(dlg);
      intf->Attach(dlg);
      // The timer belongs to the dialog, so it can never fire at a dialog that is gone.
      if (aTimeOut > 0)
        QTimer::singleShot(aTimeOut, Qt::PreciseTimer, &dlg, [&dlg, aTimeOutResult] { dlg.ClickButton(aTimeOutResult); });
    };
    int r = 0;
    try {
      // The time-out goes in as 0 because the timer set up in inner handles it by clicking
      // aTimeOutResult.
      r = MessageDlg(aInstruction, aContent, dlgType, buttons, helpCtx, aGuid, aSaveAnswerButtons,
                     0, inner);
    } catch (...) {
      // Ended must run on failure too: it turns Visible to false, wakes a worker waiting in
      // CloseDialog and calls the result callback, with 0 as the result.
      intf->Ended(0);
      throw;
    }
    intf->Ended(r);
  });
  return intf;
}

int Tzk_Dialogs::MessageDlgCallbackContinued(const std::string& aInstruction,
                                             const std::string& aContent, TMsgDlgType dlgType,
                                             TMsgDlgButtons buttons, int helpCtx,
                                             TMsgDlgBtn defaultButton,
                                             Tzk_DialogCallbackContinued aCallback,
                                             int aInterval) {
  // Keeps the timer within 10 to 5000 ms: 0 becomes 10 and 60000 becomes 5000.
  const int interval = std::max(10, std::min(5000, aInterval));
  return MessageDlg(aInstruction, aContent, dlgType, buttons, helpCtx, defaultButton,
                    std::string(), {}, 0, [&](Tzk_CustomTaskDialog& dlg) {
                      if (!aCallback) return;
                      // The first call, marked true, comes before the timer exists; each tick
                      // afterwards passes false.
                      aCallback(dlg, true);
                      // Owned by the dialog: it stops and goes with it.
                      auto* timer = new QTimer(&dlg);
                      timer->setObjectName(QStringLiteral("CallbackContinuedTimer"));
                      timer->setInterval(interval);
                      // The slot keeps its own copy of the callback. With the dialog as context
                      // object the connection ends when the dialog goes, so the captured reference
                      // is not used after that.
                      QObject::connect(timer, &QTimer::timeout, &dlg,
                                       [&dlg, cb = aCallback] { cb(dlg, false); });
                      timer->start();
                    });
}

// Builds the form by hand in dialog units, a quarter of the average letter width across and an
// eighth of the font height down, and blocks until it closes. value presets the field and is
// written only on OK.
bool Tzk_Dialogs::InputQuery(const std::string& aCaption, const std::string& aPrompt,
                             std::string& value, TDefaultMonitor aDefaultMonitor) {
  QDialog form(nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                            Qt::WindowCloseButtonHint);
  form.setObjectName(QStringLiteral("InputQuery"));
  new TStayRestored(&form);
  form.setWindowTitle(QString::fromStdString(aCaption));
  // The dialog units are measured with the form's font as it was before the guideline.
  const QFont canvasFont = form.font();
  ApplyFontGuideline(&form);
  const QFontMetrics fm(canvasFont);
  // Average width over the 52 letters. With x = 7 the left margin of 8 units is 14 pixels and the
  // form's 180 units are 315.
  const int x = fm.horizontalAdvance(
                    QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52;
  const int y = fm.height();

  auto* prompt = new QLabel(&form);
  prompt->setObjectName(QStringLiteral("Prompt"));
  prompt->setTextFormat(Qt::PlainText);
  prompt->setWordWrap(true);
  prompt->setText(QString::fromStdString(aPrompt));
  const int maxWidth = MulDiv(164, x, 4);
  // Qt lays text out with fractional advances: round up so a line that fits is not wrapped.
  const int promptWidth = std::min(
      maxWidth, std::max(1, static_cast<int>(std::ceil(QFontMetricsF(form.font()).boundingRect(
                                QRectF(0, 0, maxWidth, 1 << 20), Qt::TextWordWrap, prompt->text()).width())) + 1));
  prompt->setGeometry(MulDiv(8, x, 4), MulDiv(8, y, 8), promptWidth,
                      prompt->heightForWidth(promptWidth));

  auto* edit = new QLineEdit(&form);
  edit->setObjectName(QStringLiteral("Edit"));
  // A longer preset is cut to 255 characters, and OK then writes the cut text back to value.
  edit->setMaxLength(255);
  edit->setText(QString::fromStdString(value));
  edit->selectAll();
  // QRect's bottom is the last row inside the rectangle, so + 1 gives the first row below it. The
  // button row and the form height are worked out the same way.
  edit->setGeometry(prompt->x(), prompt->geometry().bottom() + 1 + 5, maxWidth,
                    edit->sizeHint().height());

  const int buttonTop = edit->geometry().bottom() + 1 + 15;
  const int bw = MulDiv(50, x, 4), bh = MulDiv(14, y, 8);
  auto* ok = new QPushButton(QStringLiteral("OK"), &form);
  ok->setObjectName(QStringLiteral("OK"));
  ok->setDefault(true);
  ok->setGeometry(MulDiv(38, x, 4), buttonTop, bw, bh);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), &form);
  cancel->setObjectName(QStringLiteral("Cancel"));
  // 38 units left of OK, 4 between the buttons and 38 right of this one centre the pair in the 180
  // units.
  cancel->setGeometry(MulDiv(92, x, 4), buttonTop, bw, bh);
  QObject::connect(ok, &QPushButton::clicked, &form, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &form, &QDialog::reject);
  form.setFixedSize(MulDiv(180, x, 4), cancel->geometry().bottom() + 1 + 13);

  // Scaling comes before centring, so that the frame measured below already has its scaled size.
  GetMainScaler()->ScaleWinControl(&form);
  QScreen* screen = MonitorFor(aDefaultMonitor);
  if (screen) {
    QRect r = form.frameGeometry();
    r.moveCenter(screen->availableGeometry().center());
    form.move(r.topLeft());
  }
  EnsureFormOnMonitor(&form, false);
  edit->setFocus();

  if (form.exec() != QDialog::Accepted) return false;
  value = edit->text().toStdString();
  return true;
}

// Starts in the caller's directory or, if that is empty, in the one remembered under aGuid. On
// success aDirectory ends in a slash; on cancel it keeps its value, even if that directory does
// not exist.
bool Tzk_Dialogs::SelectDirectory(std::string& aDirectory, const std::string& aGuid,
                                  const std::string& aTitle) {
  namespace fs = std::filesystem;
  std::string start = aDirectory;
  std::unique_ptr<plat::TRegistry> reg;
  if (start.empty() && !aGuid.empty() && AutoAnswersRegistryCreateRegistered()) {
    reg = RememberedAnswersRegistry();
    if (reg && reg->ValueExists(aGuid)) start = reg->ReadString(aGuid);
  }
  std::error_code ec;
  if (!start.empty() && !fs::is_directory(start, ec)) start.clear();

  QFileDialog dlg(nullptr, QString::fromStdString(aTitle), QString::fromStdString(start));
  dlg.setObjectName(QStringLiteral("SelectDirectory"));
  new TStayRestored(&dlg);
  dlg.setOption(QFileDialog::DontUseNativeDialog, true);
  dlg.setOption(QFileDialog::ShowDirsOnly, true);
  dlg.setFileMode(QFileDialog::Directory);
  dlg.setAcceptMode(QFileDialog::AcceptOpen);
  dlg.setLabelText(QFileDialog::Accept, QStringLiteral("Auswählen"));
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
  std::string chosen = QDir::cleanPath(dlg.selectedFiles().front()).toStdString();
  // cleanPath drops a trailing slash except at the root, so /srv/data becomes /srv/data/ while /
  // stays single.
  if (chosen.empty() || chosen.back() != '/') chosen += '/';
  aDirectory = chosen;
  if (!aGuid.empty() && AutoAnswersRegistryCreateRegistered() && fs::is_directory(chosen, ec)) {
    // Still null when the caller gave a start directory, because the lookup above was skipped. The
    // choice is remembered in that case too.
    if (!reg) reg = RememberedAnswersRegistry();
    if (reg) reg->WriteString(aGuid, chosen);
  }
  return true;
}

// True means the file may be written: a file that does not exist needs no question, and an answer
// other than Yes gives false.
bool Tzk_Dialogs::FileOverWriteQuestionWhenExists(const std::string& aFilename) {
  std::error_code ec;
  if (!std::filesystem::exists(aFilename, ec)) return true;
  const std::string name = std::filesystem::path(aFilename).filename().string();
  return MessageDlg("Überschreiben?",
                    Format("Die Datei \"%s\" ist bereits vorhanden.\rSoll die Datei überschrieben "
                           "werden?",
                           {name}),
                    mtConfirmation, {mbYes, mbNo}, 0, mbYes) == mrYes;
}

}  // namespace quor::ui
