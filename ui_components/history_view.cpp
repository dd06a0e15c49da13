/*
 * Shows the dialog history in a read-only memo that fits itself into its owner. The constructor
 * prepares and places the memo, loads the text and registers with the history last; the destructor
 * unregisters. A change notice only reaches OnChangeHistorie, and the text stays as it was until
 * Collect runs.
 */
#include "ui_components/history_view.h"

#include "ui_components/dialogs.h"
#include "ui_components/ui_text.h"

#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace quor::ui {

THistorieFrame::THistorieFrame(QWidget* owner) : Tzk_Frame(owner), fMemo(new QPlainTextEdit(this)) {
  fMemo->setReadOnly(true);
  fMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
  fMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  fMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Only the face: the memo keeps its parent's size, as a memo given just a face name does.
  QFont fixed;
  fixed.setFamily(DesignFamily(QStringLiteral("Courier New")));
  fMemo->setFont(fixed);
  AlignLayout()->AddWidget(fMemo, TAlign::alClient);
  if (owner) {
    // An owner that already has some other kind of layout gets no placement here; its creator must
    // add the frame.
    if (Tzk_AlignLayout* l = AlignLayoutOf(owner)) {
      l->AddWidget(this, TAlign::alClient);
      l->SetAlignWithMargins(this, true);
    } else if (!owner->layout()) {
      auto* l2 = new QVBoxLayout(owner);
      l2->setContentsMargins(Margins());
      l2->addWidget(this);
    }
  }
  Collect();
  Tzk_Dialogs::GetHistorie().AddView(this);
}

THistorieFrame::~THistorieFrame() { Tzk_Dialogs::GetHistorie().RemoveView(this); }

void THistorieFrame::Collect() {
  fMemo->setPlainText(QString::fromStdString(Tzk_Dialogs::GetHistorie().Text()));
}

// Empties only the memo; the history keeps its text, and the next Collect shows it again.
void THistorieFrame::Clear() { fMemo->clear(); }

void THistorieFrame::HistorieChanged() {
  if (OnChangeHistorie) OnChangeHistorie(*this);
}

THistorieFrame* Tzk_Dialogs::CreateHistorieView(QWidget* owner) {
  auto* frame = new THistorieFrame(owner);
  frame->show();
  return frame;
}

}  // namespace quor::ui
