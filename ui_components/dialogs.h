// The dialogs service: every message dialog of the programs as a task dialog, with remembered
// answers (when a provider of them is set), a counting-down time-out, an in-memory history and
// calls from any thread. The dialog always runs on the main thread; a thread's call waits for
// it, and raises EDialogMessageException when no application loop is there to run it.
#pragma once

#include "platform/exception.h"
#include "ui_components/dialog_texts.h"

#include <QFont>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quor::plat {
class TRegistry;
}

class QWidget;

namespace quor::ui {

class Tzk_CustomTaskDialog;
class THistorieFrame;

using Tzk_DialogCallback = std::function<void(Tzk_CustomTaskDialog&)>;
// True for the first call (before the dialog shows), False for the periodic ones.
using Tzk_DialogCallbackContinued = std::function<void(Tzk_CustomTaskDialog&, bool)>;

enum class TDefaultMonitor { dmDesktop, dmPrimary, dmMainForm, dmActiveForm };

class Tzk_Dialogs {
 public:
  QUOR_EXCEPTION_CLASS(EDialogMessageException, Exception);

  using Tzk_Dialog_ThreadResult = std::function<void(int)>;
  using AutoAnswersProvider = std::function<std::unique_ptr<plat::TRegistry>()>;

  class Izk_DialogInterface;
  using Tzk_DialogInterfaceResultCallback =
      std::function<void(const std::shared_ptr<Izk_DialogInterface>&)>;

  // A non-modal dialog's handle. `Visible` is true until the dialog has ended, whatever its
  // result (Help answers -1, a dialog that could not show answers 0).
  class Izk_DialogInterface {
   public:
    virtual ~Izk_DialogInterface() = default;
    virtual bool Visible() const = 0;
    virtual int Result() const = 0;
    // Clicks the open dialog's button with this modal result (on the main thread; nothing when
    // no button has it); returns Result(). From another thread it returns once a clicked
    // dialog has ended, with its result.
    virtual int CloseDialog(int aResult) = 0;
    virtual void SetResultCallback(Tzk_DialogInterfaceResultCallback callback) = 0;
    virtual Tzk_DialogInterfaceResultCallback GetResultCallback() const = 0;
    virtual void SetResult(int value) = 0;
  };

  // ---- The message dialog ----

  static int MessageDlg(const std::string& aInstruction, const std::string& aContent,
                        TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx,
                        TMsgDlgBtn defaultButton, const std::string& aGuid = {},
                        TMsgDlgButtons aSaveAnswerButtons = {}, int aTimeOut = 0,
                        const Tzk_DialogCallback& aCallback = {});
  static int MessageDlg(const std::string& aContent, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                        int helpCtx, TMsgDlgBtn defaultButton, const std::string& aGuid = {},
                        TMsgDlgButtons aSaveAnswerButtons = {}, int aTimeOut = 0,
                        const Tzk_DialogCallback& aCallback = {});
  static int MessageDlg(const std::string& aInstruction, const std::string& aContent,
                        TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx,
                        const std::string& aGuid = {}, TMsgDlgButtons aSaveAnswerButtons = {},
                        int aTimeOut = 0, const Tzk_DialogCallback& aCallback = {});
  static int MessageDlg(const std::string& aContent, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                        int helpCtx, const std::string& aGuid = {},
                        TMsgDlgButtons aSaveAnswerButtons = {}, int aTimeOut = 0,
                        const Tzk_DialogCallback& aCallback = {});

  // X, Y and the help file have no effect: the dialog is centred over the active window.
  static int MessageDlgPosHelp(const std::string& aInstruction, const std::string& aContent,
                               TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx, int x,
                               int y, const std::string& helpFileName, TMsgDlgBtn defaultButton,
                               const std::string& aGuid, TMsgDlgButtons aSaveAnswerButtons,
                               int aTimeOut, const Tzk_DialogCallback& aCallback);

  static void ShowMessage(const std::string& msg);

  // ---- Variants ----

  // Returns at once; the dialog runs on the main thread, then `aMessageResult` there with its
  // result. Asked from a worker thread, the result is dropped when that thread has ended first.
  static void MessageDlgQueued(const std::string& aInstruction, const std::string& aContent,
                               TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx,
                               TMsgDlgBtn defaultButton, const std::string& aGuid,
                               TMsgDlgButtons aSaveAnswerButtons, int aTimeOut,
                               Tzk_Dialog_ThreadResult aMessageResult);

  // Returns at once; the time-out clicks the button whose modal result is aTimeOutResult.
  static std::shared_ptr<Izk_DialogInterface> MessageDlgInterface(
      const std::string& aInstruction, const std::string& aContent, TMsgDlgType dlgType,
      TMsgDlgButtons buttons, int helpCtx, int aTimeOut, int aTimeOutResult,
      Tzk_DialogCallback aCallback = {});
  static std::shared_ptr<Izk_DialogInterface> MessageDlgInterface(
      const std::string& aInstruction, const std::string& aContent, TMsgDlgType dlgType,
      TMsgDlgButtons buttons, int helpCtx, const std::string& aGuid,
      TMsgDlgButtons aSaveAnswerButtons, int aTimeOut, int aTimeOutResult,
      Tzk_DialogCallback aCallback = {});

  // The callback runs with True before the dialog shows, then with False every
  // max(10, min(5000, aInterval)) ms while it is open.
  static int MessageDlgCallbackContinued(const std::string& aInstruction,
                                         const std::string& aContent, TMsgDlgType dlgType,
                                         TMsgDlgButtons buttons, int helpCtx,
                                         TMsgDlgBtn defaultButton,
                                         Tzk_DialogCallbackContinued aCallback, int aInterval);

  // Main thread only.
  static bool InputQuery(const std::string& aCaption, const std::string& aPrompt,
                         std::string& value,
                         TDefaultMonitor aDefaultMonitor = TDefaultMonitor::dmActiveForm);
  // The chosen folder ends with "/".
  static bool SelectDirectory(std::string& aDirectory, const std::string& aGuid,
                              const std::string& aTitle);
  static bool FileOverWriteQuestionWhenExists(const std::string& aFilename);

  // ---- Helpers ----

  static TMsgDlgBtn CalcDefaultButton(TMsgDlgButtons buttons) {
    return quor::ui::CalcDefaultButton(buttons);
  }
  static std::string ParseGuid(const std::string& value) { return quor::ui::ParseGuid(value); }
  static std::string CheckGuid(const std::string& value) { return quor::ui::CheckGuid(value); }
  static std::string ExceptionLeerCleanUp(const std::string& text) {
    return quor::ui::ExceptionLeerCleanUp(text);
  }
  [[noreturn]] static void RaiseMessageDlgException(const std::string& exceptionText);

  // ---- Remembered answers ----

  // Empty by default (no program sets one): no answer is remembered and no check box shows.
  static void SetAutoAnswersRegistryCreate(AutoAnswersProvider provider);
  static bool AutoAnswersRegistryCreateRegistered();
  static void AutoAnswersAdd(const std::string& aGuid, int aResultValue);
  static void AutoAnswersRemove(const std::string& aGuid);
  static void AutoAnswersReset();
  // The provider's registry object, or null without a provider.
  static std::unique_ptr<plat::TRegistry> RememberedAnswersRegistry();

  // ---- History ----

  static THistorie& GetHistorie();
  static THistorieFrame* CreateHistorieView(QWidget* owner);
  static void AddToHistoryStack(const std::string& aInstruction, const std::string& aContent,
                                TMsgDlgType dlgType, TMsgDlgButtons buttons,
                                TMsgDlgBtn defaultButton, const std::string& aGuid,
                                int aAnswerTyp, int aResult);

  // A copy of the application's font, made on first use.
  static QFont GetButtonFont();

  // Whether an application loop runs that can show a dialog for another thread.
  static bool LoopAvailable();

  // Tests: called with each task dialog once it shows (read its texts, click a button).
  static void SetShownHookForTesting(Tzk_DialogCallback hook);

 private:
  static int DoTaskMessageDlgPosHelp(const std::string& aInstruction, const std::string& aContent,
                                     TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx,
                                     TMsgDlgBtn defaultButton, const std::string& aGuid,
                                     TMsgDlgButtons aSaveAnswerButtons, int aTimeOut,
                                     const Tzk_DialogCallback& aCallback);
};

using EDialogMessageException = Tzk_Dialogs::EDialogMessageException;

// Runs `fn` on the main thread and waits for it (at once on the main thread). Raises
// EDialogMessageException, instead of waiting forever, when no application loop can run it
// or the loop ends before it ran.
void RunDialogOnMainThread(const std::function<void()>& fn);

}  // namespace quor::ui
