// The overview of the watchdog's monitored services: one row per entry of the list with its
// monitoring check box, name, version and executable, the selected service's description, and
// "Einstellungen..." to open that service's own settings window.
//
// The rows are filled once, from a read-only snapshot; there is no refresh. A plain click on a
// check box flips it back at once (a plain click never changes monitoring); Ctrl+click (or
// Ctrl+Space) sets or clears bit 0 of the entry's State and saves the list, which the running
// watchdog follows. A save that fails puts the box back and shows the error.
#pragma once

#include "foundation/version_info.h"
#include "platform/guid.h"
#include "ui_components/align_layout.h"

#include <QTreeWidget>

#include <map>
#include <string>

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;

namespace quor::ui {
class Tzk_Band;
class Tzk_FramedBand;
class TVersionInfoLabel;
}  // namespace quor::ui

namespace quor::wardmoor {

class TQuor_Wardmoor_OverviewForm : public ui::Tzk_WinControl {
 public:
  // Fills the rows; raises the registry's error when the list cannot be read.
  explicit TQuor_Wardmoor_OverviewForm(QWidget* parent = nullptr);
  ~TQuor_Wardmoor_OverviewForm() override;
  const char* ClassName() const override { return "TQuor_Wardmoor_OverviewForm"; }

  // Column of the check box, and of the row's sub-items.
  static constexpr int kColCheck = 0, kColName = 1, kColVersion = 2, kColExecutable = 3;
  static constexpr int kMinExecutableWidth = 200;

  QTreeWidget* lv_MonitoredServices = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QMenu* pm_Service = nullptr;
  QAction* act_CallConfig = nullptr;
  QPushButton* Button1 = nullptr;
  ui::TVersionInfoLabel* VersionInfoLabel1 = nullptr;  // file version
  ui::TVersionInfoLabel* VersionInfoLabel2 = nullptr;  // file description
  ui::TVersionInfoLabel* VersionInfoLabel3 = nullptr;  // legal copyright, "© %s"
  QLabel* Label4 = nullptr;

  // The entry a row stands for.
  plat::TGUID RowGUID(const QTreeWidgetItem* item) const;
  // Enables "Einstellungen..." for the selected row (the popup menu calls it as it opens).
  void pm_ServicePopup();
  // Starts the selected row's program with "/CONFIGSERVICE"; a failure is not reported.
  void act_CallConfigExecute();

 private:
  void BuildComponents();
  void BuildBottomBand();
  QWidget* BuildVersionRow();
  void BuildDescription();
  void BuildServiceList();
  void BuildServiceMenu();
  void ConnectServiceList();
  void LoadServiceList();
  void FitColumns();
  bool eventFilter(QObject* watched, QEvent* event) override;
  void lv_MonitoredServicesItemChecked(QTreeWidgetItem* item, int column);
  void lv_MonitoredServicesSelectItem();
  void ShowServiceDescription(const QTreeWidgetItem* item);
  void SetCheckedQuietly(QTreeWidgetItem* item, bool checked);
  QTreeWidgetItem* SelectedRow() const;

  ui::Tzk_Band* zk_Band5 = nullptr;
  ui::Tzk_Band* zk_Band1 = nullptr;
  ui::Tzk_FramedBand* zk_FramedBand1 = nullptr;
  ui::Tzk_FramedBand* zk_FramedBand2 = nullptr;
  TVerInfo VerInfo1;
  // Keyed by the row itself, so a row stays bound to its entry whatever the rows' order.
  std::map<const QTreeWidgetItem*, plat::TGUID> FITemsDict;
  int FNameWidth = 80;  // what the names need
  bool FRefresh = false;
  bool FResetCheck = false;
};

}  // namespace quor::wardmoor
