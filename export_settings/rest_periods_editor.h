// The two dialogs that edit a connection's weekly resting periods. Both work on copies: the
// period dialog writes its controls to the period only on "Übernehmen", and the list dialog
// holds its own list, which the caller takes only when it was closed with "Schließen".
#pragma once

#include "export_service/resting_time.h"

#include <QDialog>

#include <memory>

class QAction;
class QMenu;
class QTimeEdit;
class QTreeWidget;

namespace quor {

namespace ui {
class Tzk_BitMaskGroup;
}

// "Ruhezeit bearbeiten": weekdays, start and end of one period.
class TRestingTime_Editor : public QDialog {
 public:
  explicit TRestingTime_Editor(QWidget* owner);

  // Shows `period` modally; on OK writes day byte, start and end to it (no checks). True on OK.
  static bool EditRestingTimeItem(IRestingTime_Item& period, QWidget* owner);

  void SetValue(IRestingTime_Item* value);
  // exec(), then on OK the controls' values go to Value.
  int ShowModal();

  ui::Tzk_BitMaskGroup& Days() { return *grp_Days; }
  QTimeEdit& StartTime() { return *edt_StartTime; }
  QTimeEdit& EndTime() { return *edt_EndTime; }

 private:
  IRestingTime_Item* FValue = nullptr;
  ui::Tzk_BitMaskGroup* grp_Days;
  QTimeEdit* edt_StartTime;
  QTimeEdit* edt_EndTime;
};

// "Ruhezeiten": the list of a connection's periods, with add, delete and edit.
class TRestPeriods_Editor : public QDialog {
 public:
  explicit TRestPeriods_Editor(QWidget* owner);
  ~TRestPeriods_Editor() override;

  // The dialog's own list (valid while the dialog lives).
  TRestingTime_List& RestPeriods() { return *FRestPeriods; }
  // Copies `value` in and fills the rows.
  void SetRestPeriods(const TRestingTime_List& value);

  void AddPeriod();
  void DeleteSelected();
  void EditSelected();

  QTreeWidget& List() { return *lv_RestingPeriods; }
  QMenu& Popup() { return *pup_Resting; }
  QAction& ActionAdd() { return *act_RestingTimePeriodAdd; }
  QAction& ActionDelete() { return *act_RestingPeriodDelete; }

 private:
  // The rows anew, numbered by position.
  void Fill();
  int SelectedIndex() const;

  std::unique_ptr<TRestingTime_List> FRestPeriods;
  QTreeWidget* lv_RestingPeriods;
  QMenu* pup_Resting;
  QAction* act_RestingTimePeriodAdd;
  QAction* act_RestingPeriodDelete;
};

// A stored time <-> the editor's QTime, through whole milliseconds. A stored time reads as the
// list shows it (RestingTimeOfDayMSecs: -0.25 is 06:00); a value that is not a finite number
// gives 00:00.
QTime DateTimeToQTime(TDateTime value);
TDateTime QTimeToDateTime(const QTime& value);

// The list dialog on `periods`, owned by `owner`'s window; true (and `periods` replaced) on OK.
bool EditRestPeriodsInDialog(QWidget* owner, TRestingTime_List& periods);

}  // namespace quor
