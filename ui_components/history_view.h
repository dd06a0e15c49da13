// The view of the dialog history: a read-only monospace memo with both scroll bars. While a
// view exists the history keeps every item. The view does not refresh itself: its owner calls
// Collect from OnChangeHistorie.
#pragma once

#include "ui_components/component_base.h"
#include "ui_components/dialog_texts.h"

#include <functional>

class QPlainTextEdit;

namespace quor::ui {

class THistorieFrame : public Tzk_Frame, public IHistorieView {
 public:
  // Fills the memo once and registers with the history; inside an owner it fills the owner's
  // client area with margins.
  explicit THistorieFrame(QWidget* owner = nullptr);
  ~THistorieFrame() override;
  const char* ClassName() const override { return "THistorieFrame"; }

  void Collect();
  void Clear();
  QPlainTextEdit* Memo() const { return fMemo; }

  std::function<void(THistorieFrame&)> OnChangeHistorie;

 private:
  void HistorieChanged() override;
  QPlainTextEdit* fMemo;
};

}  // namespace quor::ui
