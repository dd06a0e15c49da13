// The settings window's own inspector item classes: the resting-periods row (a count, edited in
// the resting-periods dialog), the event-types set row and the masked password row.
#pragma once

#include "export_service/resting_time.h"
#include "ui_components/inspector.h"

#include <functional>

namespace quor {

// "keine Ruhezeiten", "1 Ruhezeit", "<n> Ruhezeiten".
QString RestPeriodsText(int count);

// Edits `periods` (a copy) in a dialog owned by `owner`; true when it was closed with OK.
using TRestPeriodsEditorFn = std::function<bool(QWidget* owner, TRestingTime_List& periods)>;
// Null restores the resting-periods dialog.
void SetRestPeriodsEditorForTesting(TRestPeriodsEditorFn editor);

class TJvInspectorRestPeriodsItem : public ui::TInspectorClassItem {
 public:
  using TInspectorClassItem::TInspectorClassItem;
  const char* ClassName() const override { return "TJvInspectorRestPeriodsItem"; }
  QString DisplayValue() const override;
  bool HasEditButton() const override { return true; }
  // Opens the dialog on a copy; OK sets the property to the dialog's list.
  bool Edit(QWidget* owner) override;
  const TRestingTime_List& Periods() const;
};

class TJvInspectorEventTypesItem : public ui::TInspectorSetItem {
 public:
  using TInspectorSetItem::TInspectorSetItem;
  const char* ClassName() const override { return "TJvInspectorEventTypesItem"; }
};

// Shows one '*' per character; its editor is masked by the window's BeforeEdit hook.
class TJvPasswordItem : public ui::TInspectorStringItem {
 public:
  TJvPasswordItem(ui::TInspectorProperty aProperty, ui::TInspectorItem* aParent)
      : TInspectorStringItem(std::move(aProperty), aParent) {
    SetMasked(true);
  }
  const char* ClassName() const override { return "TJvPasswordItem"; }
};

// Registers the resting-periods and event-types items for their types (once per process).
void RegisterInspectorItems();

}  // namespace quor
