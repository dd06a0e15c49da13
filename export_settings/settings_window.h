// The export program's settings window ("Quor_Dorvane /CONFIGSERVICE").
//
// The window holds one writable settings snapshot from its creation to its end. The page
// "Verbindungen" shows one connection in a property inspector, with four commands behind a
// popup that only Ctrl opens enabled (add, delete, export to and import from a ".dvci" file);
// the page "Allgemeine Einstellungen" shows the supervisor's interval. Edits are buffered in
// inspect objects (inspect_objects.h) and reach the snapshot when another connection is shown
// and at the close; the snapshot is saved once, when the window closes, and a failed save is
// shown and remembered (SaveFailed) instead of being lost. A killed process saves nothing.
#pragma once

#include "export_service/dorvane_common_settings.h"
#include "export_settings/inspect_objects.h"
#include "ui_components/component_base.h"
#include "ui_components/inspector.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QComboBox;
class QMenu;
class QPushButton;
class QTabWidget;

namespace quor {

class TVerInfo;

namespace ui {
class TMessageList;
class TMessageObject;
class Tzk_Band;
}  // namespace ui

// The two file dialogs; tests replace them. Each returns the chosen file or nothing.
struct TConnectionFileDialogs {
  std::function<std::optional<std::string>(QWidget* parent)> Save;
  std::function<std::optional<std::string>(QWidget* parent)> Open;
};
// Null restores the real dialogs.
void SetConnectionFileDialogsForTesting(const TConnectionFileDialogs* dialogs);
// A chosen name with another extension than ".dvci" gets it appended.
std::string WithConnectionFileSuffix(const std::string& aFileName);

class TQuor_Dorvane_Settings : public ui::Tzk_Form {
 public:
  // Takes the snapshot (raises when the registry cannot be read) and fills both pages.
  explicit TQuor_Dorvane_Settings(QWidget* parent = nullptr);
  ~TQuor_Dorvane_Settings() override;
  const char* ClassName() const override { return "TQuor_Dorvane_Settings"; }

  void SelectConnection(int index);
  void FillConnections();
  void InspectCommonSettings(IDorvane_Common_SettingsPtr settings);
  void AddConnection();
  void DeleteConnection();
  void ExportConnection();
  void ImportConnection();

  // Applies every buffered edit and saves the snapshot once; raises the store's error in
  // German, naming the hive's file. Runs when the window closes; later calls do nothing.
  void FinishAndSave();
  // Whether the save at the close failed (it was shown to the user).
  bool SaveFailed() const { return FSaveFailed; }
  // The connections the snapshot left out as malformed, with why, in German; empty when none.
  // Shown once when the window is first shown.
  std::string SkippedConnectionsText() const;

  QComboBox& ConnectionsCombo() { return *cb_Connections; }
  ui::Tzk_Inspector& ConnectionInspector() { return *JvInspector2; }
  ui::Tzk_Inspector& GeneralInspector() { return *JvInspector1; }
  QTabWidget& Pages() { return *PageControl1; }
  QMenu& ConnectionsPopup() { return *pup_Connections; }
  QPushButton& CloseButton() { return *Button1; }
  QAction& ActionAdd() { return *act_ConnectionAdd; }
  QAction& ActionDelete() { return *act_ConnectionDelete; }
  QAction& ActionExport() { return *act_ConnectionExport; }
  QAction& ActionImport() { return *act_ConnectionImport; }
  TConnectionInspectObject* InspectedConnection() { return FInspectedConnection.get(); }
  const IDorvane_Common_SettingsPtr& Settings() const { return FCommon; }

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void BuildControls();
  void SetUpWindow();
  void BuildBottomBand(std::vector<ui::Tzk_Band*>& bands);
  void BuildPages(std::vector<ui::Tzk_Band*>& bands);
  void BuildConnectionsPage(ui::Tzk_WinControl& page, std::vector<ui::Tzk_Band*>& bands);
  void BuildGeneralPage(ui::Tzk_WinControl& page, std::vector<ui::Tzk_Band*>& bands);
  void BuildConnectionCommands();
  void SetUpConnectionInspector();
  void ScaleConnectionInspector();
  void ConnectionChanged(TConnectionInspectObject& sender);
  void UpdatePopupActions();
  // Runs a command; its failure is shown, the window stays.
  void Guarded(const std::function<void()>& command);
  void SaveSettings();

  IDorvane_Common_SettingsPtr FCommon;
  std::unique_ptr<TExtendedSettingsInspectObject> FExtSettings;
  std::unique_ptr<TConnectionInspectObject> FInspectedConnection;
  bool FFinished = false;
  bool FSaveFailed = false;
  bool FSkippedShown = false;

  std::unique_ptr<TVerInfo> VerInfo1;
  ui::TMessageList* ML = nullptr;
  ui::TMessageObject* MO_UI_Caption = nullptr;
  QTabWidget* PageControl1 = nullptr;
  QComboBox* cb_Connections = nullptr;
  ui::Tzk_Band* zk_Band13 = nullptr;
  ui::Tzk_Inspector* JvInspector2 = nullptr;
  ui::Tzk_Inspector* JvInspector1 = nullptr;
  QPushButton* Button1 = nullptr;
  QMenu* pup_Connections = nullptr;
  QAction* act_ConnectionAdd = nullptr;
  QAction* act_ConnectionDelete = nullptr;
  QAction* act_ConnectionExport = nullptr;
  QAction* act_ConnectionImport = nullptr;
};

// The whole window mode: single-instance guard, display check, window, event loop, save.
// 0 after a normal end or when a running window was raised instead; 1 without a display, when
// the settings cannot be read, or when the save at the close failed.
int RunSettingsWindowMode(int argc, char** argv);

}  // namespace quor
