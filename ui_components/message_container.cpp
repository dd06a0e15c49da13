/*
 * Shows the stored texts as dialogs and keeps the list that holds them. A message item either
 * passes its title and text to Tzk_Dialogs or has a QMessageBox built and run by the local
 * helpers, where PlatformDialog moves the work to the main thread. The Fmt variants go through
 * TextFmt first and then follow the same path as their plain twins. List and item point at each
 * other, and AddItem and RemoveItem are the places that set and clear both sides, so membership
 * changes have to go through them.
 */
#include "ui_components/message_container.h"

#include "ui_components/ui_text.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QVariant>

#include <algorithm>

namespace quor::ui {
namespace {

// mtCustom leaves the switch and ends up without an icon, as would a value outside the
// enumeration.
QMessageBox::Icon BoxIcon(TMsgDlgType t) {
  switch (t) {
    case mtWarning: return QMessageBox::Warning;
    case mtError: return QMessageBox::Critical;
    case mtInformation: return QMessageBox::Information;
    case mtConfirmation: return QMessageBox::Question;
    case mtCustom: break;
  }
  return QMessageBox::NoIcon;
}

// The role, not the order of adding, lets Qt place a button as the platform expects. A single
// button with the reject role also becomes the one that Escape triggers.
QMessageBox::ButtonRole BoxRole(TMsgDlgBtn b) {
  switch (b) {
    case mbYes: case mbYesToAll: case mbAll: return QMessageBox::YesRole;
    case mbNo: case mbNoToAll: return QMessageBox::NoRole;
    case mbOK: return QMessageBox::AcceptRole;
    case mbCancel: case mbAbort: case mbClose: return QMessageBox::RejectRole;
    case mbHelp: return QMessageBox::HelpRole;
    default: return QMessageBox::ActionRole;
  }
}


// Builds the box without showing it. With an empty title the text is the main text; otherwise the
// title takes that place and the text moves below it as informative text. The window caption comes
// from dlgType in both cases.
std::unique_ptr<QMessageBox> MakeBox(const std::string& title, const std::string& text,
                                     TMsgDlgType dlgType, TMsgDlgButtons buttons,
                                     TMsgDlgBtn defaultButton) {
  auto box = std::make_unique<QMessageBox>();
  // Without this Qt would guess the format and could render a text containing tags as rich text.
  box->setTextFormat(Qt::PlainText);
  box->setIcon(BoxIcon(dlgType));
  box->setWindowTitle(dlgType == mtCustom ? QGuiApplication::applicationDisplayName()
                                          : QString::fromLatin1(DlgTypeCaption(dlgType)));
  if (title.empty()) {
    box->setText(DisplayText(text));
  } else {
    box->setText(DisplayText(title));
    box->setInformativeText(DisplayText(text));
  }
  for (TMsgDlgBtn b : buttons.InOrder()) {
    QPushButton* pb = box->addButton(QString::fromLatin1(ButtonCaption(b)), BoxRole(b));
    pb->setProperty("modalResult", ButtonModalResult(b));
    // A defaultButton that is not among the buttons has no effect here, and the choice is left to
    // Qt.
    if (b == defaultButton) box->setDefaultButton(pb);
  }
  return box;
}

// Runs the box modally and returns the modal result stored on the clicked button. A negative
// coordinate means "not given": with x = 100 and y = -1 the box moves to 100 and keeps its own y,
// and with both negative Qt places it.
int RunBox(QMessageBox& box, int x, int y) {
  if (x >= 0 || y >= 0) {
    box.adjustSize();
    box.move(x >= 0 ? x : box.x(), y >= 0 ? y : box.y());
  }
  box.exec();
  // Null when the box closed without a button being clicked, which counts as cancel.
  QAbstractButton* clicked = box.clickedButton();
  return clicked ? clicked->property("modalResult").toInt() : mrCancel;
}

// The box is created, run and destroyed inside the lambda because Qt widgets may only be used on
// the GUI thread. The lambda captures by reference and r is read right after the call, so
// RunDialogOnMainThread has to finish the work before it returns.
int PlatformDialog(const std::string& title, const std::string& text, TMsgDlgType dlgType,
                   TMsgDlgButtons buttons, TMsgDlgBtn defaultButton, int x, int y) {
  int r = 0;
  RunDialogOnMainThread([&] {
    auto box = MakeBox(title, text, dlgType, buttons, defaultButton);
    r = RunBox(*box, x, y);
  });
  return r;
}

}  // namespace

// ---- TMessageObject ----

TMessageObject::TMessageObject(QObject* owner) : Tzk_Component(owner) {}

// The flag is set first so that Delete or Clear on the list, if reached from here on, only
// detaches the item and does not delete it a second time. OnChange is dropped so that no handler
// runs on a half-destroyed item.
TMessageObject::~TMessageObject() {
  destroying_ = true;
  OnChange = nullptr;
  if (fMessageList) fMessageList->RemoveItem(this);
}

void TMessageObject::SetText(const std::string& value) {
  if (value == fText) return;
  fText = value;
  DoChange();
}

void TMessageObject::SetTitle(const std::string& value) {
  if (value == fTitle) return;
  fTitle = value;
  DoChange();
}

void TMessageObject::DoChange() {
  if (OnChange) OnChange(*this);
}

// Unlike SetText, this fires OnChange even when the text stays the same.
void TMessageObject::Assign(const TMessageObject& source) {
  fText = source.fText;
  DoChange();
}

// Detaching comes first even if parent is the current list, because AddItem does not look for an
// existing entry and would list the item twice. The item thus moves to the end. With a null parent
// it just leaves its list and is not freed.
void TMessageObject::SetParentComponent(TMessageList* parent) {
  if (fMessageList) fMessageList->RemoveItem(this);
  if (parent) parent->AddItem(this);
}

// Any standard exception from Format is rethrown as Exception with the object's name and the raw
// text added, so the faulty message can be found; the original exception type is lost.
std::string TMessageObject::TextFmt(TFormatArgs args) const {
  try {
    return Format(fText, args);
  } catch (const std::exception& e) {
    throw Exception(Format("%s\r\n\r\n%s.Text\r\n\r\n%s",
                           {std::string(e.what()), objectName().toStdString(), fText}));
  }
}

std::uint16_t TMessageObject::MessageDlg(TMsgDlgType dlgType, TMsgDlgButtons buttons,
                                         int helpCtx, const std::string& aGuid,
                                         TMsgDlgButtons aSaveAnswerButtons, int aTimeOut) const {
  return static_cast<std::uint16_t>(Tzk_Dialogs::MessageDlg(
      fTitle, fText, dlgType, buttons, helpCtx, aGuid, aSaveAnswerButtons, aTimeOut));
}

std::uint16_t TMessageObject::MessageDlgFmt(TFormatArgs args, TMsgDlgType dlgType,
                                            TMsgDlgButtons buttons, int helpCtx,
                                            const std::string& aGuid,
                                            TMsgDlgButtons aSaveAnswerButtons,
                                            int aTimeOut) const {
  const std::string text = TextFmt(args);
  return static_cast<std::uint16_t>(Tzk_Dialogs::MessageDlg(
      fTitle, text, dlgType, buttons, helpCtx, aGuid, aSaveAnswerButtons, aTimeOut));
}

void TMessageObject::MessageDlgQueued(TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx,
                                      TMsgDlgBtn aDefaultButton, const std::string& aGuid,
                                      TMsgDlgButtons aSaveAnswerButtons, int aTimeOut,
                                      Tzk_Dialogs::Tzk_Dialog_ThreadResult aFuncMessageResult) const {
  Tzk_Dialogs::MessageDlgQueued(fTitle, fText, dlgType, buttons, helpCtx, aDefaultButton, aGuid,
                                aSaveAnswerButtons, aTimeOut, std::move(aFuncMessageResult));
}

void TMessageObject::MessageDlgQueuedFmt(TFormatArgs args, TMsgDlgType dlgType,
                                         TMsgDlgButtons buttons, int helpCtx,
                                         TMsgDlgBtn aDefaultButton, const std::string& aGuid,
                                         TMsgDlgButtons aSaveAnswerButtons, int aTimeOut,
                                         Tzk_Dialogs::Tzk_Dialog_ThreadResult aFuncMessageResult) const {
  // Formatted now, in the caller: args refers to a temporary array that usually ends with the
  // calling expression, so it could not be kept for a queued dialog. A format error also reaches
  // the caller directly this way.
  const std::string text = TextFmt(args);
  Tzk_Dialogs::MessageDlgQueued(fTitle, text, dlgType, buttons, helpCtx, aDefaultButton, aGuid,
                                aSaveAnswerButtons, aTimeOut, std::move(aFuncMessageResult));
}

// Passes an empty title, so Text becomes the main text and Title is not shown. The help context is
// ignored.
std::uint16_t TMessageObject::MessageDlgPos(TMsgDlgType dlgType, TMsgDlgButtons buttons,
                                            int /*helpCtx*/, int x, int y) const {
  return static_cast<std::uint16_t>(
      PlatformDialog({}, fText, dlgType, buttons, CalcDefaultButton(buttons), x, y));
}
std::uint16_t TMessageObject::MessageDlgPosFmt(TFormatArgs args, TMsgDlgType dlgType,
                                               TMsgDlgButtons buttons, int /*helpCtx*/, int x,
                                               int y) const {
  const std::string text = TextFmt(args);
  return static_cast<std::uint16_t>(
      PlatformDialog({}, text, dlgType, buttons, CalcDefaultButton(buttons), x, y));
}

// The TaskMessageDlg overloads only fill in missing arguments and end in the two longest PosHelp
// forms: -1, -1 stands for no position, and CalcDefaultButton supplies a default button that was
// not given.
int TMessageObject::TaskMessageDlg(TMsgDlgType t, TMsgDlgButtons b, int h) const {
  return TaskMessageDlgPosHelp(t, b, h, -1, -1, {}, CalcDefaultButton(b));
}
int TMessageObject::TaskMessageDlg(TMsgDlgType t, TMsgDlgButtons b, int h, TMsgDlgBtn d) const {
  return TaskMessageDlgPosHelp(t, b, h, -1, -1, {}, d);
}
int TMessageObject::TaskMessageDlgFmt(TFormatArgs a, TMsgDlgType t, TMsgDlgButtons b, int h) const {
  return TaskMessageDlgPosHelpFmt(a, t, b, h, -1, -1, {}, CalcDefaultButton(b));
}
int TMessageObject::TaskMessageDlgFmt(TFormatArgs a, TMsgDlgType t, TMsgDlgButtons b, int h,
                                      TMsgDlgBtn d) const {
  return TaskMessageDlgPosHelpFmt(a, t, b, h, -1, -1, {}, d);
}
int TMessageObject::TaskMessageDlgPos(TMsgDlgType t, TMsgDlgButtons b, int h, int x, int y) const {
  return TaskMessageDlgPosHelp(t, b, h, x, y, {}, CalcDefaultButton(b));
}
int TMessageObject::TaskMessageDlgPos(TMsgDlgType t, TMsgDlgButtons b, int h, int x, int y,
                                      TMsgDlgBtn d) const {
  return TaskMessageDlgPosHelp(t, b, h, x, y, {}, d);
}
int TMessageObject::TaskMessageDlgPosFmt(TFormatArgs a, TMsgDlgType t, TMsgDlgButtons b, int h,
                                         int x, int y) const {
  return TaskMessageDlgPosHelpFmt(a, t, b, h, x, y, {}, CalcDefaultButton(b));
}
int TMessageObject::TaskMessageDlgPosFmt(TFormatArgs a, TMsgDlgType t, TMsgDlgButtons b, int h,
                                         int x, int y, TMsgDlgBtn d) const {
  return TaskMessageDlgPosHelpFmt(a, t, b, h, x, y, {}, d);
}
int TMessageObject::TaskMessageDlgPosHelp(TMsgDlgType t, TMsgDlgButtons b, int h, int x, int y,
                                          const std::string& f) const {
  return TaskMessageDlgPosHelp(t, b, h, x, y, f, CalcDefaultButton(b));
}
// End of the chain for the plain overloads. Title is the main text with Text below it; help
// context and help file are accepted but not used.
int TMessageObject::TaskMessageDlgPosHelp(TMsgDlgType t, TMsgDlgButtons b, int /*h*/, int x,
                                          int y, const std::string& /*f*/, TMsgDlgBtn d) const {
  return PlatformDialog(fTitle, fText, t, b, d, x, y);
}
int TMessageObject::TaskMessageDlgPosHelpFmt(TFormatArgs a, TMsgDlgType t, TMsgDlgButtons b,
                                             int h, int x, int y, const std::string& f) const {
  return TaskMessageDlgPosHelpFmt(a, t, b, h, x, y, f, CalcDefaultButton(b));
}
int TMessageObject::TaskMessageDlgPosHelpFmt(TFormatArgs a, TMsgDlgType t, TMsgDlgButtons b,
                                             int /*h*/, int x, int y, const std::string& /*f*/,
                                             TMsgDlgBtn d) const {
  const std::string text = TextFmt(a);
  return PlatformDialog(fTitle, text, t, b, d, x, y);
}

// mtCustom gives a box without an icon, captioned with the application's display name.
void TMessageObject::ShowMessage() const {
  PlatformDialog({}, fText, mtCustom, {mbOK}, mbOK, -1, -1);
}
void TMessageObject::ShowMessageFmt(TFormatArgs args) const {
  const std::string text = TextFmt(args);
  PlatformDialog({}, text, mtCustom, {mbOK}, mbOK, -1, -1);
}

// The caller owns the box. It is built directly on the calling thread, without the hop
// PlatformDialog makes, so this has to be called on the GUI thread.
std::unique_ptr<QMessageBox> TMessageObject::CreateMessageDialog(TMsgDlgType dlgType,
                                                                 TMsgDlgButtons buttons) const {
  return MakeBox({}, fText, dlgType, buttons, CalcDefaultButton(buttons));
}
std::unique_ptr<QMessageBox> TMessageObject::CreateMessageDialogFmt(TFormatArgs args,
                                                                    TMsgDlgType dlgType,
                                                                    TMsgDlgButtons buttons) const {
  const std::string text = TextFmt(args);
  return MakeBox({}, text, dlgType, buttons, CalcDefaultButton(buttons));
}

// ---- TMessageList ----

TMessageList::TMessageList(QObject* owner) : Tzk_Component(owner) {}

TMessageList::~TMessageList() { Clear(); }

// The item becomes a QObject child of the list's own parent, not of the list, so it is a sibling
// of the list.
TMessageObject* TMessageList::Add(const std::string& aText) {
  auto* item = new TMessageObject(parent());
  if (parent()) {
    item->setObjectName(QString::fromStdString(Tzk_CustomComponent::GetUniqueName(*item)));
  } else {
    // Without an owner, the names only have to differ within the list.
    for (int n = 1;; ++n) {
      // Takes the lowest free number: with MessageObject1 and MessageObject3 in the list, the new
      // item becomes MessageObject2.
      const QString name = QStringLiteral("MessageObject%1").arg(n);
      if (std::none_of(fMessages.begin(), fMessages.end(),
                       [&](const TMessageObject* m) { return m->objectName() == name; })) {
        item->setObjectName(name);
        break;
      }
    }
  }
  AddItem(item);
  item->fText = aText;
  return item;
}

// Appends the item and returns its index, taking it out of another list first. The item must not
// be null or already in this list. Its QObject parent does not change.
int TMessageList::AddItem(TMessageObject* item) {
  if (item->fMessageList && item->fMessageList != this) item->fMessageList->RemoveItem(item);
  fMessages.push_back(item);
  item->fMessageList = this;
  return Count() - 1;
}

// Only detaches; the item is not freed. An item that is not in the list, or null, is ignored.
void TMessageList::RemoveItem(TMessageObject* item) {
  auto it = std::find(fMessages.begin(), fMessages.end(), item);
  if (it == fMessages.end()) return;
  fMessages.erase(it);
  item->fMessageList = nullptr;
}

// Items of other lists are left alone. Detaching before the delete clears the item's back pointer,
// so its destructor does not call into this list again.
void TMessageList::Delete(TMessageObject* item) {
  if (IndexOf(item) < 0) return;
  RemoveItem(item);
  if (!item->BeingDestroyed()) delete item;
}

// Reads the last item anew in each round instead of holding an iterator, which each removal would
// invalidate. Items already being destroyed are only detached, since their destructor is running.
void TMessageList::Clear() {
  while (!fMessages.empty()) {
    TMessageObject* item = fMessages.back();
    RemoveItem(item);
    if (!item->BeingDestroyed()) delete item;
  }
}

int TMessageList::IndexOf(const TMessageObject* item) const {
  auto it = std::find(fMessages.begin(), fMessages.end(), item);
  return it == fMessages.end() ? -1 : static_cast<int>(it - fMessages.begin());
}

// With three items the indexes 0 to 2 pass; an empty list rejects every index.
void TMessageList::CheckIndex(int index) const {
  if (index < 0 || index >= Count())
    throw EArgumentOutOfRangeException("Argument außerhalb des Bereichs");
}

TMessageObject* TMessageList::GetItem(int index) const {
  CheckIndex(index);
  return fMessages[static_cast<std::size_t>(index)];
}

// Copies the text into the item already at this index, so pointers to it stay valid and its own
// OnChange fires.
void TMessageList::SetItem(int index, const TMessageObject& value) {
  CheckIndex(index);
  fMessages[static_cast<std::size_t>(index)]->Assign(value);
}

}  // namespace quor::ui
