/*
 * Shows message dialogs on the main thread and hands the modal result back to whichever thread
 * asked. The MessageDlg overloads fill in defaults and funnel into MessageDlgPosHelp, which goes
 * through RunDialogOnMainThread to DoTaskMessageDlgPosHelp; that either returns a remembered
 * answer or builds, places and executes a task dialog, and records the outcome in the history both
 * on return and on an exception. Two locks are involved: LoopState::m for calls handed over by
 * other threads, StateLock for the answers provider and the test hook. Neither is held while a
 * dialog, provider or hook runs.
 */
#include "ui_components/dialogs.h"

#include "platform/registry.h"
#include "platform/thread.h"
#include "ui_components/task_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace quor::ui {
namespace {

// ---- Calls from other threads ----
//
// plat::Synchronize waits without limit, so a thread asking for a dialog after the loop has
// ended (or in a process without one) would hang. Calls are queued instead and their callers
// wait here; when the loop ends, every call the main thread has not started yet is abandoned
// and its caller raises.

struct MainCall {
  // A call goes from Pending to Running to Done, or from Pending straight to Abandoned. Each
  // change is made under LoopState::m, so a call that has started can no longer be abandoned.
  enum class State { Pending, Running, Done, Abandoned };
  State state = State::Pending;
  // Carries an exception thrown on the main thread to the waiting thread; it is set before the
  // state becomes Done.
  std::exception_ptr error;
};

// The mutex guards the flag, the list and the state of each listed call. The condition variable is
// shared by all waiting threads, so it is signalled with notify_all and each waiter checks its own
// call.
struct LoopState {
  std::mutex m;
  std::condition_variable cv;
  bool alive = false;
  std::vector<std::shared_ptr<MainCall>> pending;
};

LoopState& Loop() {
  static auto* s = new LoopState;  // threads may still ask after static destruction began
  return *s;
}

// Connected to two signals and so may run twice; the second run finds the list empty and changes
// nothing.
void MarkLoopEnded() {
  LoopState& s = Loop();
  std::lock_guard<std::mutex> l(s.m);
  s.alive = false;
  for (auto& c : s.pending)
    if (c->state == MainCall::State::Pending) c->state = MainCall::State::Abandoned;
  s.pending.clear();
  s.cv.notify_all();
}

// Runs in every QCoreApplication's constructor, on the main thread.
void OnApplicationStarted() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  // With a plain QCoreApplication the flag stays false, so calls from other threads raise at once
  // instead of waiting for a dialog that cannot be shown.
  if (!app) return;
  {
    std::lock_guard<std::mutex> l(Loop().m);
    Loop().alive = true;
  }
  QObject::connect(app, &QCoreApplication::aboutToQuit, &MarkLoopEnded);
  // Covers an application object that is destroyed without aboutToQuit having been emitted, for
  // example when exec() was never entered.
  QObject::connect(app, &QObject::destroyed, &MarkLoopEnded);
}
Q_COREAPP_STARTUP_FUNCTION(OnApplicationStarted)

bool WidgetsUsable() {
  return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr &&
         !QCoreApplication::closingDown();
}

[[noreturn]] void RaiseNoLoop() {
  throw EDialogMessageException(
      "Der Dialog kann nicht angezeigt werden: keine laufende Anwendung mit Ereignisschleife.");
}

// ---- Class-wide state (main thread, except the provider and the hook) ----

std::mutex& StateLock() {
  // Never deleted, like the two objects it guards, so a thread still running during static
  // destruction finds them intact.
  static auto* m = new std::mutex;
  return *m;
}
Tzk_Dialogs::AutoAnswersProvider& Provider() {
  static auto* p = new Tzk_Dialogs::AutoAnswersProvider;
  return *p;
}
Tzk_DialogCallback& ShownHook() {
  static auto* h = new Tzk_DialogCallback;
  return *h;
}
// Returns a copy, so callers run the provider without holding the lock; a provider that itself
// calls SetAutoAnswersRegistryCreate therefore does not deadlock.
Tzk_Dialogs::AutoAnswersProvider CurrentProvider() {
  std::lock_guard<std::mutex> l(StateLock());
  return Provider();
}

QStyle::StandardPixmap TypeIcon(TMsgDlgType t) {
  switch (t) {
    case mtWarning: return QStyle::SP_MessageBoxWarning;
    case mtError: return QStyle::SP_MessageBoxCritical;
    case mtInformation: return QStyle::SP_MessageBoxInformation;
    case mtConfirmation: return QStyle::SP_MessageBoxQuestion;
    case mtCustom: break;
  }
  // Reached for mtCustom, which has no standard icon; FillTaskDialog clears the icon for that type
  // instead of asking here.
  return QStyle::SP_CustomBase;
}

std::string ApplicationTitle() { return QGuiApplication::applicationDisplayName().toStdString(); }

// Over the active modal dialog, else the active window; otherwise Qt centres on the screen.
void PlaceOverOwner(QWidget& dlg) {
  QWidget* owner = QApplication::activeModalWidget();
  if (!owner) owner = QApplication::activeWindow();
  // Gives the dialog its final size first, because the centring below works from its frame size.
  dlg.adjustSize();
  if (!owner || owner == &dlg) return;
  QRect r = dlg.frameGeometry();
  r.moveCenter(owner->frameGeometry().center());
  if (QScreen* s = owner->screen()) {
    const QRect avail = s->availableGeometry();
    // Keeps the whole dialog on the owner's screen. With an available area from 0 to 1919 and a
    // dialog 400 wide, the left edge is limited to 0..1519. The inner max keeps the upper bound
    // from falling below the lower one, which std::clamp requires, so a dialog wider than the
    // screen starts at the left edge.
    r.moveLeft(std::clamp(r.left(), avail.left(), std::max(avail.left(), avail.right() - r.width())));
    r.moveTop(std::clamp(r.top(), avail.top(), std::max(avail.top(), avail.bottom() - r.height())));
  }
  dlg.move(r.topLeft());
}

// Counts the dialog down and clicks its button when the time is up.
class TMessageDlgTimeOutHandler {
 public:
  TMessageDlgTimeOutHandler(Tzk_CustomTaskDialog& dlg, QPushButton* button, std::string text,
                            std::int64_t timeOut)
      : fOriginMesssage(std::move(text)), fTimeOut(timeOut), fTaskDialog(dlg), fButton(button) {
    // The callback keeps this handler's address, so the handler must stay where it was built: it
    // may not be copied or moved.
    fTaskDialog.SetTimerCallback([this](qint64 elapsed) { Tick(elapsed); });
    // Time-outs of 1000 or less count down without a visible bar; its range and value are set all
    // the same.
    if (fTimeOut > 1000) fTaskDialog.ShowProgressBar(true);
    fTaskDialog.ProgressBar()->setRange(0, 100);
    fTaskDialog.ProgressBar()->setValue(100);
    UpdateText(0);
  }
  bool TimeOutRaised() const { return fTimeOutRaised; }

 private:
  void UpdateText(std::int64_t elapsed) {
    fTaskDialog.SetText(
        CountDownText(fOriginMesssage, fTimeOut, elapsed, fButton->text().toStdString()));
  }
  void Tick(std::int64_t elapsed) {
    // The limit itself still counts as running: with a time-out of 5000, a tick at 5000 updates
    // the text and one at 5001 clicks.
    if (fTimeOut < elapsed) {
      // Taken off before the click, so a further tick cannot click a second time while the click
      // is being handled.
      fTaskDialog.SetTimerCallback({});
      fTaskDialog.SetText(fOriginMesssage);
      // Set before the click, since the click can end the dialog and DoTaskMessageDlgPosHelp reads
      // the flag right after exec().
      fTimeOutRaised = true;
      if (fButton) fButton->click();
      return;
    }
    fTaskDialog.ProgressBar()->setValue(CountDownPosition(fTimeOut, elapsed));
    UpdateText(elapsed);
  }

  std::string fOriginMesssage;
  std::int64_t fTimeOut;
  Tzk_CustomTaskDialog& fTaskDialog;
  // Turns null by itself if the button is deleted while the countdown runs.
  QPointer<QPushButton> fButton;
  bool fTimeOutRaised = false;
};

}  // namespace

void RunDialogOnMainThread(const std::function<void()>& fn) {
  if (plat::IsMainThread()) {
    if (!WidgetsUsable()) RaiseNoLoop();
    fn();
    return;
  }
  LoopState& s = Loop();
  // Shared with the queued closure, which may still sit in the queue after an abandoned caller has
  // left.
  auto call = std::make_shared<MainCall>();
  {
    // Checking the flag and joining the list happen under one lock. Otherwise the loop could end
    // between the two, and the call would be missed by MarkLoopEnded and waited for without end.
    std::lock_guard<std::mutex> l(s.m);
    if (!s.alive) RaiseNoLoop();
    s.pending.push_back(call);
  }
  plat::Queue([call, fn] {
    LoopState& s = Loop();
    {
      std::lock_guard<std::mutex> l(s.m);
      // The caller of an abandoned call has already raised, and what fn refers to on that caller's
      // stack may be gone, so fn must not run.
      if (call->state != MainCall::State::Pending) return;
      call->state = MainCall::State::Running;
      s.pending.erase(std::remove(s.pending.begin(), s.pending.end(), call), s.pending.end());
    }
    // The lock is free while fn runs. A dialog's nested loop can last long, other threads must be
    // able to queue calls meanwhile, and MarkLoopEnded may be entered on this same thread, where
    // locking the mutex again would deadlock.
    std::exception_ptr error;
    try {
      // The application can have begun closing after the call was queued; the exception then
      // reaches the caller like one thrown by fn.
      if (!WidgetsUsable()) RaiseNoLoop();
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> l(s.m);
    call->error = error;
    call->state = MainCall::State::Done;
    s.cv.notify_all();
  });
  std::unique_lock<std::mutex> l(s.m);
  // The predicate covers a call that finished before the wait began as well as wake-ups meant for
  // other threads' calls.
  s.cv.wait(l, [&] {
    return call->state == MainCall::State::Done || call->state == MainCall::State::Abandoned;
  });
  if (call->state == MainCall::State::Abandoned) RaiseNoLoop();
  if (call->error) std::rethrow_exception(call->error);
}

// For other threads this is a snapshot: the loop may end right afterwards, so
// RunDialogOnMainThread checks again and can still raise.
bool Tzk_Dialogs::LoopAvailable() {
  if (plat::IsMainThread()) return WidgetsUsable();
  std::lock_guard<std::mutex> l(Loop().m);
  return Loop().alive;
}

// ---- MessageDlg ----

int Tzk_Dialogs::MessageDlg(const std::string& aInstruction, const std::string& aContent,
                            TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx,
                            TMsgDlgBtn defaultButton, const std::string& aGuid,
                            TMsgDlgButtons aSaveAnswerButtons, int aTimeOut,
                            const Tzk_DialogCallback& aCallback) {
  std::string guid = quor::ui::TrimText(aGuid);
  // Only ASCII letters are raised, for example 'a' (97) to 'A' (65), so one GUID written in either
  // case leads to the same stored value. Bytes of other characters stay as they are.
  std::transform(guid.begin(), guid.end(), guid.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  if (!guid.empty()) guid = quor::ui::CheckGuid(guid);
  return MessageDlgPosHelp(aInstruction, aContent, dlgType, buttons, helpCtx, -1, -1, {},
                           defaultButton, guid, aSaveAnswerButtons, aTimeOut, aCallback);
}

int Tzk_Dialogs::MessageDlg(const std::string& aContent, TMsgDlgType dlgType,
                            TMsgDlgButtons buttons, int helpCtx, TMsgDlgBtn defaultButton,
                            const std::string& aGuid, TMsgDlgButtons aSaveAnswerButtons,
                            int aTimeOut, const Tzk_DialogCallback& aCallback) {
  // An empty instruction makes FillTaskDialog use the type's caption as the title, or no title for
  // mtCustom.
  return MessageDlg(std::string(), aContent, dlgType, buttons, helpCtx, defaultButton, aGuid,
                    aSaveAnswerButtons, aTimeOut, aCallback);
}

int Tzk_Dialogs::MessageDlg(const std::string& aInstruction, const std::string& aContent,
                            TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx,
                            const std::string& aGuid, TMsgDlgButtons aSaveAnswerButtons,
                            int aTimeOut, const Tzk_DialogCallback& aCallback) {
  return MessageDlg(aInstruction, aContent, dlgType, buttons, helpCtx,
                    quor::ui::CalcDefaultButton(buttons), aGuid, aSaveAnswerButtons, aTimeOut,
                    aCallback);
}

int Tzk_Dialogs::MessageDlg(const std::string& aContent, TMsgDlgType dlgType,
                            TMsgDlgButtons buttons, int helpCtx, const std::string& aGuid,
                            TMsgDlgButtons aSaveAnswerButtons, int aTimeOut,
                            const Tzk_DialogCallback& aCallback) {
  return MessageDlg(std::string(), aContent, dlgType, buttons, helpCtx, aGuid, aSaveAnswerButtons,
                    aTimeOut, aCallback);
}

int Tzk_Dialogs::MessageDlgPosHelp(const std::string& aInstruction, const std::string& aContent,
                                   TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx,
                                   int /*x*/, int /*y*/, const std::string& /*helpFileName*/,
                                   TMsgDlgBtn defaultButton, const std::string& aGuid,
                                   TMsgDlgButtons aSaveAnswerButtons, int aTimeOut,
                                   const Tzk_DialogCallback& aCallback) {
  int result = 0;
  // Capturing by reference works because this call does not return until the lambda has finished,
  // or has been abandoned and will not run.
  RunDialogOnMainThread([&] {
    result = DoTaskMessageDlgPosHelp(aInstruction, aContent, dlgType, buttons, helpCtx,
                                     defaultButton, aGuid, aSaveAnswerButtons, aTimeOut, aCallback);
  });
  return result;
}

void Tzk_Dialogs::ShowMessage(const std::string& msg) {
  // The "&" is not displayed: FillTaskDialog takes it as the request for no title. The empty GUID
  // selects the overload that works out the default button and keeps the answer from being
  // remembered.
  MessageDlg("&", msg, mtCustom, {mbOK}, 0, std::string());
}

namespace {

// The stored answer for `aGuid` when it is one of `buttons`' results; Shift held asks anew.
std::optional<int> RememberedAnswer(const Tzk_Dialogs::AutoAnswersProvider& provider, const std::string& aGuid,
                                    TMsgDlgButtons buttons) {
  // The key state as of the last input handled, as Windows keeps it for a thread.
  if (QGuiApplication::keyboardModifiers() & Qt::ShiftModifier) return std::nullopt;
  std::unique_ptr<plat::TRegistry> reg = provider();
  if (!reg || !reg->ValueExists(aGuid)) return std::nullopt;
  const int stored = reg->ReadInteger(aGuid);
  // A stored value counts only while the dialog still offers it. If Yes was stored and the dialog
  // now has just an OK button, the user is asked again.
  for (TMsgDlgBtn b : buttons.InOrder())
    if (ButtonModalResult(b) == stored) return stored;
  return std::nullopt;
}

// Buttons, then the caller's callback, then caption, icon, text and title (a callback's own
// icon stays).
void FillTaskDialog(Tzk_CustomTaskDialog& dlg, const std::string& aInstruction, const std::string& text,
                    TMsgDlgType dlgType, TMsgDlgButtons buttons, TMsgDlgBtn defaultButton,
                    const Tzk_DialogCallback& aCallback) {
  dlg.setFont(Tzk_Dialogs::GetButtonFont());
  for (TMsgDlgBtn b : buttons.InOrder())
    dlg.AddButton(ButtonCaption(b), ButtonModalResult(b), b == defaultButton);
  // Runs once the buttons exist, so the callback can look them up or disable them. A caption, text
  // or title it sets is overwritten below.
  if (aCallback) aCallback(dlg);

  dlg.SetCaption(dlgType == mtCustom ? BreakLongRuns(ApplicationTitle(), u'\r')
                                     : std::string(DlgTypeCaption(dlgType)));
  if (!dlg.HasCustomMainIcon()) {
    if (dlgType == mtCustom)
      dlg.ClearMainIcon();
    else
      dlg.SetMainIcon(TypeIcon(dlgType));
  }
  dlg.SetText(text);
  // Without an instruction, typed dialogs repeat their caption as the title and mtCustom has none;
  // "&" gives no title for any type.
  if (aInstruction.empty() && dlgType != mtCustom)
    dlg.SetTitle(dlg.Caption());
  else if (aInstruction == "&" || aInstruction.empty())
    dlg.SetTitle({});
  else
    dlg.SetTitle(BreakLongRuns(aInstruction, u'\r'));
}

// The test hook sees the dialog once it shows.
void ArmShownHook(Tzk_CustomTaskDialog& dlg) {
  Tzk_DialogCallback hook;
  {
    std::lock_guard<std::mutex> l(StateLock());
    hook = ShownHook();
  }
  if (hook) {
    // The zero timer fires once exec() processes events. With the dialog as its context it is
    // dropped if the dialog is destroyed first, so the captured reference is not used after that.
    QTimer::singleShot(0, &dlg, [&dlg, hook] {
      if (dlg.isVisible()) hook(dlg);
    });
  }
}

// A checked box keeps the answer when it is one of `aSaveAnswerButtons` (none listed: any);
// otherwise a stored answer is forgotten.
void KeepOrForgetAnswer(const Tzk_CustomTaskDialog& dlg, const std::string& aGuid, TMsgDlgButtons aSaveAnswerButtons,
                        int result) {
  // With mbYes as the only listed button and the box checked, answering No saves nothing and also
  // deletes an earlier stored Yes.
  bool save = false;
  if (dlg.VerificationChecked()) {
    save = aSaveAnswerButtons.Empty();
    for (TMsgDlgBtn b : aSaveAnswerButtons.InOrder())
      if (ButtonModalResult(b) == result) save = true;
  }
  if (save)
    Tzk_Dialogs::AutoAnswersAdd(aGuid, result);
  else
    Tzk_Dialogs::AutoAnswersRemove(aGuid);
}

}  // namespace

int Tzk_Dialogs::DoTaskMessageDlgPosHelp(const std::string& aInstruction,
                                         const std::string& aContent, TMsgDlgType dlgType,
                                         TMsgDlgButtons buttons, int /*helpCtx*/,
                                         TMsgDlgBtn defaultButton, const std::string& aGuid,
                                         TMsgDlgButtons aSaveAnswerButtons, int aTimeOut,
                                         const Tzk_DialogCallback& aCallback) {
  int result = 0;
  // Tells the history how the answer came about: 1 from the dialog, 2 remembered, 3 by time-out.
  // 255 stays when an exception comes before any answer.
  int answerTyp = 255;
  try {
    const AutoAnswersProvider provider = CurrentProvider();
    const bool remembering = provider && !aGuid.empty();
    const std::optional<int> remembered =
        remembering ? RememberedAnswer(provider, aGuid, buttons) : std::nullopt;
    if (remembered) {
      result = *remembered;
      answerTyp = 2;
    } else {
      Tzk_CustomTaskDialog dlg;
      const std::string text = BreakLongRuns(aContent, u'\r');
      FillTaskDialog(dlg, aInstruction, text, dlgType, buttons, defaultButton, aCallback);

      // Declared after the dialog and so destroyed before it, as it holds a reference to it.
      std::optional<TMessageDlgTimeOutHandler> timeOut;
      // The countdown needs a default button that is really in the dialog and enabled. The
      // caller's callback has already run and may have changed that, in which case the dialog
      // waits without a time-out.
      if (aTimeOut > 0 && buttons.Contains(defaultButton)) {
        QPushButton* b = dlg.ButtonByResult(ButtonModalResult(defaultButton));
        if (b && b->isEnabled()) timeOut.emplace(dlg, b, text, aTimeOut);
      }
      if (remembering)
        dlg.SetVerificationText(buttons.Count() < 2 ? "Dialog nicht mehr anzeigen."
                                                    : "Dialog immer genauso beantworten.");

      // Comes after all texts and the check box are set, because they influence the size that is
      // centred.
      PlaceOverOwner(dlg);
      ArmShownHook(dlg);
      result = dlg.exec();
      answerTyp = timeOut && timeOut->TimeOutRaised() ? 3 : 1;
      // A result of 0 leaves a stored answer untouched. An answer given by the time-out is treated
      // like a click and is kept if the box is checked.
      if (remembering && result != 0) KeepOrForgetAnswer(dlg, aGuid, aSaveAnswerButtons, result);
    }
  } catch (...) {
    // Failed dialogs are recorded too, with whatever type and result were reached, before the
    // exception goes on to the caller.
    AddToHistoryStack(aInstruction, aContent, dlgType, buttons, defaultButton, aGuid, answerTyp,
                      result);
    throw;
  }
  AddToHistoryStack(aInstruction, aContent, dlgType, buttons, defaultButton, aGuid, answerTyp,
                    result);
  return result;
}

void Tzk_Dialogs::RaiseMessageDlgException(const std::string& exceptionText) {
  throw EDialogMessageException(quor::ui::ExceptionLeerCleanUp(exceptionText));
}

// ---- Remembered answers ----

void Tzk_Dialogs::SetAutoAnswersRegistryCreate(AutoAnswersProvider provider) {
  // Replaces the previous provider; an empty one switches remembering off for dialogs started
  // afterwards.
  std::lock_guard<std::mutex> l(StateLock());
  Provider() = std::move(provider);
}

bool Tzk_Dialogs::AutoAnswersRegistryCreateRegistered() { return static_cast<bool>(CurrentProvider()); }

std::unique_ptr<plat::TRegistry> Tzk_Dialogs::RememberedAnswersRegistry() {
  const AutoAnswersProvider provider = CurrentProvider();
  return provider ? provider() : nullptr;
}

void Tzk_Dialogs::AutoAnswersAdd(const std::string& aGuid, int aResultValue) {
  const std::string guid = quor::ui::CheckGuid(aGuid);
  const AutoAnswersProvider provider = CurrentProvider();
  if (!provider || guid.empty()) return;
  bool first = false;
  {
    std::unique_ptr<plat::TRegistry> reg = provider();
    if (!reg) return;
    // Must be read before the write below, after which the list of names is no longer empty.
    first = reg->GetValueNames().empty();
    reg->WriteInteger(guid, aResultValue);
  }
  if (first) {
    // Queued so that storing an answer does not wait for the notice. Its own GUID is empty, so it
    // is not remembered and cannot lead back here. Once the stored answers have been emptied, the
    // next one added shows it again.
    MessageDlgQueued("Hinweis",
                     "Sie können alle gespeicherten Antworten im Ribbon unter unter Optionen - "
                     "Dialogantworten zurücksetzen.\rDiese Meldung wird nur beim ersten "
                     "Hinzufügen einer automatischen Antwort angezeigt.",
                     mtInformation, {mbOK}, 0, mbOK, {}, {}, 0, {});
  }
}

void Tzk_Dialogs::AutoAnswersRemove(const std::string& aGuid) {
  const std::string guid = quor::ui::CheckGuid(aGuid);
  const AutoAnswersProvider provider = CurrentProvider();
  if (!provider || guid.empty()) return;
  std::unique_ptr<plat::TRegistry> reg = provider();
  if (reg && reg->ValueExists(guid)) reg->DeleteValue(guid);
}

void Tzk_Dialogs::AutoAnswersReset() {
  const AutoAnswersProvider provider = CurrentProvider();
  if (!provider) return;
  std::unique_ptr<plat::TRegistry> reg = provider();
  if (!reg) return;
  // Deletes every value found, whatever its name, so the provider must supply a key that holds
  // nothing but answers.
  for (const std::string& name : reg->GetValueNames()) reg->DeleteValue(name);
}

// ---- History ----

THistorie& Tzk_Dialogs::GetHistorie() {
  static auto* h = new THistorie;  // queued entries may still arrive during shut-down
  return *h;
}

void Tzk_Dialogs::AddToHistoryStack(const std::string& aInstruction, const std::string& aContent,
                                    TMsgDlgType dlgType, TMsgDlgButtons buttons,
                                    TMsgDlgBtn defaultButton, const std::string& aGuid,
                                    int aAnswerTyp, int aResult) {
  THistorieItem item;
  item.fHistorieType = 2;
  item.fInstruction = aInstruction;
  item.fContent = aContent;
  item.fDlgType = dlgType;
  item.fButtons = buttons;
  item.fDefaultButton = defaultButton;
  item.fGuid = aGuid;
  item.fAnswerTyp = aAnswerTyp;
  item.fResult = aResult;
  // The history is changed on the main thread alone and therefore has no lock here. An entry from
  // another thread is moved into the queue and appears once the main thread gets to it.
  if (plat::IsMainThread())
    GetHistorie().Insert(std::move(item));
  else
    plat::Queue([item = std::move(item)]() mutable { GetHistorie().Insert(std::move(item)); });
}

QFont Tzk_Dialogs::GetButtonFont() {
  static std::optional<QFont> font;
  // Later changes of the application font are not picked up, and the first call must come after
  // the font has been set.
  if (!font) font = QApplication::font();
  return *font;
}

void Tzk_Dialogs::SetShownHookForTesting(Tzk_DialogCallback hook) {
  // Affects dialogs armed from now on; ArmShownHook has already copied the earlier hook for those
  // in progress. An empty hook turns the calls off.
  std::lock_guard<std::mutex> l(StateLock());
  ShownHook() = std::move(hook);
}

}  // namespace quor::ui
