// The texts a window shows to its user, kept as components of the window: a TMessageList holds
// TMessageObject items (owned, as QObject children, by the list's owner); each item offers the
// dialog, message and exception operations with its own Title and Text, and a Fmt twin of
// each that formats Text first (a format error surfaces before anything shows).
#pragma once

#include "ui_components/component_base.h"
#include "ui_components/delphi_format.h"
#include "ui_components/dialogs.h"

#include <QPointer>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

class QMessageBox;

namespace quor::ui {

class TMessageList;
using TFormatArgs = std::initializer_list<TFormatArg>;

class TMessageObject : public Tzk_Component {
 public:
  explicit TMessageObject(QObject* owner = nullptr);
  ~TMessageObject() override;
  const char* ClassName() const override { return "TMessageObject"; }

  const std::string& Text() const { return fText; }
  void SetText(const std::string& value);
  const std::string& Title() const { return fTitle; }
  void SetTitle(const std::string& value);
  TMessageList* MessageList() const { return fMessageList; }
  std::function<void(TMessageObject&)> OnChange;

  // Copies Text (not Title) and fires OnChange.
  void Assign(const TMessageObject& source);
  // Leaves the current list and joins `parent` when given.
  void SetParentComponent(TMessageList* parent);
  bool BeingDestroyed() const { return destroying_; }

  // Raises "<format error>\r\n\r\n<name>.Text\r\n\r\n<text>" when Text does not fit the arguments.
  std::string TextFmt(TFormatArgs args) const;

  // Through the dialogs service, Title as instruction; -1 (Help) comes back as 65535.
  std::uint16_t MessageDlg(TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx,
                           const std::string& aGuid = {}, TMsgDlgButtons aSaveAnswerButtons = {},
                           int aTimeOut = 0) const;
  std::uint16_t MessageDlgFmt(TFormatArgs args, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                              int helpCtx, const std::string& aGuid = {},
                              TMsgDlgButtons aSaveAnswerButtons = {}, int aTimeOut = 0) const;
  void MessageDlgQueued(TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx,
                        TMsgDlgBtn aDefaultButton, const std::string& aGuid,
                        TMsgDlgButtons aSaveAnswerButtons, int aTimeOut,
                        Tzk_Dialogs::Tzk_Dialog_ThreadResult aFuncMessageResult) const;
  void MessageDlgQueuedFmt(TFormatArgs args, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                           int helpCtx, TMsgDlgBtn aDefaultButton, const std::string& aGuid,
                           TMsgDlgButtons aSaveAnswerButtons, int aTimeOut,
                           Tzk_Dialogs::Tzk_Dialog_ThreadResult aFuncMessageResult) const;

  // The platform's own message boxes (no window of the programs uses them).
  std::uint16_t MessageDlgPos(TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx, int x,
                              int y) const;
  std::uint16_t MessageDlgPosFmt(TFormatArgs args, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                                 int helpCtx, int x, int y) const;
  int TaskMessageDlg(TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx) const;
  int TaskMessageDlg(TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx,
                     TMsgDlgBtn defaultButton) const;
  int TaskMessageDlgFmt(TFormatArgs args, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                        int helpCtx) const;
  int TaskMessageDlgFmt(TFormatArgs args, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                        int helpCtx, TMsgDlgBtn defaultButton) const;
  int TaskMessageDlgPos(TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx, int x,
                        int y) const;
  int TaskMessageDlgPos(TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx, int x, int y,
                        TMsgDlgBtn defaultButton) const;
  int TaskMessageDlgPosFmt(TFormatArgs args, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                           int helpCtx, int x, int y) const;
  int TaskMessageDlgPosFmt(TFormatArgs args, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                           int helpCtx, int x, int y, TMsgDlgBtn defaultButton) const;
  int TaskMessageDlgPosHelp(TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx, int x,
                            int y, const std::string& helpFileName) const;
  int TaskMessageDlgPosHelp(TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx, int x,
                            int y, const std::string& helpFileName,
                            TMsgDlgBtn defaultButton) const;
  int TaskMessageDlgPosHelpFmt(TFormatArgs args, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                               int helpCtx, int x, int y, const std::string& helpFileName) const;
  int TaskMessageDlgPosHelpFmt(TFormatArgs args, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                               int helpCtx, int x, int y, const std::string& helpFileName,
                               TMsgDlgBtn defaultButton) const;
  void ShowMessage() const;
  void ShowMessageFmt(TFormatArgs args) const;
  // The message box for Text, not shown; each button's modal result is in its "modalResult"
  // property.
  std::unique_ptr<QMessageBox> CreateMessageDialog(TMsgDlgType dlgType, TMsgDlgButtons buttons) const;
  std::unique_ptr<QMessageBox> CreateMessageDialogFmt(TFormatArgs args, TMsgDlgType dlgType,
                                                      TMsgDlgButtons buttons) const;

  template <typename E = Exception>
  [[noreturn]] void RaiseException() const {
    throw E(fText);
  }
  template <typename E = Exception>
  [[noreturn]] void RaiseExceptionFmt(TFormatArgs args) const {
    throw E(TextFmt(args));
  }

 private:
  friend class TMessageList;
  void DoChange();

  std::string fText;
  std::string fTitle;
  QPointer<TMessageList> fMessageList;
  bool destroying_ = false;
};

class TMessageList : public Tzk_Component {
 public:
  explicit TMessageList(QObject* owner = nullptr);
  ~TMessageList() override;
  const char* ClassName() const override { return "TMessageList"; }

  // A new item owned by the list's owner, named MessageObject<n>; OnChange does not fire.
  TMessageObject* Add(const std::string& aText);
  int AddItem(TMessageObject* item);
  void RemoveItem(TMessageObject* item);
  // Removes the item and frees it unless it is being destroyed already.
  void Delete(TMessageObject* item);
  void Clear();
  int IndexOf(const TMessageObject* item) const;
  int Count() const { return static_cast<int>(fMessages.size()); }
  // Raise EArgumentOutOfRangeException outside 0..Count-1.
  TMessageObject* GetItem(int index) const;
  void SetItem(int index, const TMessageObject& value);

 private:
  void CheckIndex(int index) const;
  std::vector<TMessageObject*> fMessages;
};

QUOR_EXCEPTION_CLASS(EArgumentOutOfRangeException, Exception);

}  // namespace quor::ui
