/*
 * Shows a list of resting periods as a count, edits it through a copy, and registers two row
 * classes with the inspector by type name. The list travels in and out of the property as a
 * pointer inside std::any, so both directions depend on the same pointer type.
 */
#include "export_settings/inspector_items.h"

#include <any>
#include <mutex>

namespace quor {

namespace {

TRestPeriodsEditorFn gTestEditor;

}  // namespace

// Defined with the resting-periods dialog.
bool EditRestPeriodsInDialog(QWidget* owner, TRestingTime_List& periods);

QString RestPeriodsText(int count) {
  if (count == 0) return QStringLiteral("keine Ruhezeiten");
  if (count == 1) return QStringLiteral("1 Ruhezeit");
  return QString::number(count) + QStringLiteral(" Ruhezeiten");
}

void SetRestPeriodsEditorForTesting(TRestPeriodsEditorFn editor) { gTestEditor = std::move(editor); }

const TRestingTime_List& TJvInspectorRestPeriodsItem::Periods() const {
  // The cast needs exactly const TRestingTime_List*; a stored TRestingTime_List* would throw
  // std::bad_any_cast.
  return *std::any_cast<const TRestingTime_List*>(std::get<std::any>(Property().Get()));
}

QString TJvInspectorRestPeriodsItem::DisplayValue() const { return RestPeriodsText(Periods().Count()); }

bool TJvInspectorRestPeriodsItem::Edit(QWidget* owner) {
  if (ReadOnly()) return false;
  TRestingTime_List copy;
  copy.Assign(Periods());
  const bool ok = gTestEditor ? gTestEditor(owner, copy) : EditRestPeriodsInDialog(owner, copy);
  if (!ok) return false;
  // The pointer leads to the local copy, which dies on return, so the setter has to copy the list
  // during this call. The static_cast adds the const that Periods() asks for.
  Property().Set(std::any(static_cast<const TRestingTime_List*>(&copy)));
  return true;
}

void RegisterInspectorItems() {
  static std::once_flag once;
  std::call_once(once, [] {
    ui::RegisterAsDefaultItem("TRestingTime_List", "TJvInspectorRestPeriodsItem",
                              [](const ui::TInspectorProperty& p, ui::TInspectorItem* parent) {
                                return std::make_unique<TJvInspectorRestPeriodsItem>(p, parent);
                              });
    ui::RegisterAsDefaultItem("TEventLogNotificationTypes", "TJvInspectorEventTypesItem",
                              [](const ui::TInspectorProperty& p, ui::TInspectorItem* parent) {
                                return std::make_unique<TJvInspectorEventTypesItem>(p, parent);
                              });
  });
}

}  // namespace quor
