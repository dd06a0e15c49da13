/*
 * Builds the settings window and runs it as a program mode of its own. Data flows from the
 * settings snapshot into inspect objects, whose properties the two inspectors show as rows; edits
 * go back through Apply when the shown object is replaced, cleared or exported.
 * SelectConnection(-1) and InspectCommonSettings(nullptr) therefore double as the flush that has
 * to come before a save. Closing the window flushes and saves, the destructor flushes if no close
 * did, and the window mode turns the outcome into an exit code. User commands pass through
 * Guarded, so a failing one leaves the window open.
 */
#include "export_settings/settings_window.h"

#include "export_settings/inspector_items.h"
#include "foundation/custom_run_once.h"
#include "foundation/version_info.h"
#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "ui_components/band.h"
#include "ui_components/color_helpers.h"
#include "ui_components/dialogs.h"
#include "ui_components/message_container.h"
#include "ui_components/password_edit.h"
#include "ui_components/scaler.h"
#include "ui_components/system_colors.h"
#include "ui_components/ui_application.h"
#include "ui_components/ui_text.h"
#include "ui_components/version_info_label.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quor {

using namespace ui;

namespace {

const char* const kConnectionFileFilter = "Dorvane Connection Item (*.dvci)";
// Borrowed, not owned: the struct must live as long as it is set here. Save and Open are tested
// one by one, so a struct that fills only one of them keeps the real dialog for the other.
const TConnectionFileDialogs* gTestDialogs = nullptr;

// Runs Qt's file dialog modally and gives the first chosen path as UTF-8, or nothing on cancel.
std::optional<std::string> RunFileDialog(QWidget* parent, bool save) {
  QFileDialog d(parent);
  d.setNameFilter(QString::fromLatin1(kConnectionFileFilter));
  // Qt appends this only to a typed name that has no suffix at all; "a.txt" comes back as it is
  // and gets its ending from WithConnectionFileSuffix.
  d.setDefaultSuffix(QStringLiteral("dvci"));
  if (save) {
    d.setAcceptMode(QFileDialog::AcceptSave);
    d.setFileMode(QFileDialog::AnyFile);  // asks before overwriting
  } else {
    d.setAcceptMode(QFileDialog::AcceptOpen);
    d.setFileMode(QFileDialog::ExistingFile);
  }
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return std::nullopt;
  return d.selectedFiles().first().toStdString();
}

std::optional<std::string> ChooseSaveFile(QWidget* parent) {
  if (gTestDialogs && gTestDialogs->Save) return gTestDialogs->Save(parent);
  return RunFileDialog(parent, true);
}

std::optional<std::string> ChooseOpenFile(QWidget* parent) {
  if (gTestDialogs && gTestDialogs->Open) return gTestDialogs->Open(parent);
  return RunFileDialog(parent, false);
}

// A band in `parent`'s align layout, remembered in `bands`.
Tzk_Band* AddBand(std::vector<Tzk_Band*>& bands, QWidget* parent, TAlign align, int border) {
  auto* b = new Tzk_Band(parent);
  // The cast is unchecked, so callers must pass a parent that really is a Tzk_WinControl.
  static_cast<Tzk_WinControl*>(parent)->AlignLayout()->AddWidget(b, align);
  b->SetBorderWidth(border);
  bands.push_back(b);
  return b;
}

// Every Boolean row at or below `item` shows as a check box.
void ShowBooleansAsCheckBoxes(TInspectorItem& item) {
  // Other row types fall through the cast untouched, but their children are still visited, so
  // Booleans inside groups are found too.
  if (auto* b = dynamic_cast<TInspectorBooleanItem*>(&item)) b->SetShowAsCheckBox(true);
  for (const auto& c : item.Children()) ShowBooleansAsCheckBoxes(*c);
}

}  // namespace

void SetConnectionFileDialogsForTesting(const TConnectionFileDialogs* dialogs) { gTestDialogs = dialogs; }

// Looks at the part after the last slash only, so a dot in a directory name has no effect.
// "/tmp/a.dvci" stays, "/tmp/a.txt" becomes "/tmp/a.txt.dvci". The comparison is case-sensitive:
// "a.DVCI" becomes "a.DVCI.dvci".
std::string WithConnectionFileSuffix(const std::string& aFileName) {
  const std::string kSuffix = ".dvci";
  const std::size_t slash = aFileName.find_last_of('/');
  const std::string base = slash == std::string::npos ? aFileName : aFileName.substr(slash + 1);
  // The base must be longer than the suffix: a file named just ".dvci" has no name before the
  // ending and becomes ".dvci.dvci".
  if (base.size() > kSuffix.size() && base.compare(base.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    return aFileName;
  return aFileName + kSuffix;
}

// ---------------------------------------------------------------------------------------------
// Creation

TQuor_Dorvane_Settings::TQuor_Dorvane_Settings(QWidget* parent) : Tzk_Form(parent) {
  RegisterInspectorItems();
  BuildControls();
  // FormCreate
  FCommon = GetCommonSettings(false);
  // Needs both the controls and the snapshot; it also selects the first connection, so the
  // inspector has its rows from here on.
  FillConnections();
  InspectCommonSettings(FCommon);
  // AfterConstruction
  zk_Band13->SetAutoSize(false);
  zk_Band13->SetAutoSize(true);
  // Must run once only: it reads the current divider, row height and font back and scales them, so
  // a second call would scale the scaled values again.
  ScaleConnectionInspector();
  // Wherever it is started from (the overview, a shell, a VNC session without a window manager).
  CentreOnScreen(*this);
}

// The order matters: SetUpWindow makes the version info and the fixed width that the later steps
// read, and BuildPages makes JvInspector2, which the commands and the inspector set-up attach to.
void TQuor_Dorvane_Settings::BuildControls() {
  SetUpWindow();
  std::vector<Tzk_Band*> bands;
  BuildBottomBand(bands);
  BuildPages(bands);
  BuildConnectionCommands();
  // The bands show their parents' colour and draw no fill of their own.
  for (Tzk_Band* b : bands) {
    b->SetParentColor(false);
    b->SetParentBackground(true);
  }
  SetUpConnectionInspector();
}

void TQuor_Dorvane_Settings::SetUpWindow() {
  // CustomizeWindowHint switches off the default decorations, so only the title and the close
  // button named here are asked for, with no minimize or maximize button.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("Quor Dorvane Einstellungen"));
  setFont(DesignFont(QStringLiteral("Segoe UI"), -12));
  // BuildConnectionsPage reads this width to limit the combo's drop-down, so the size has to be
  // set before the pages are built.
  setFixedSize(538, 517);

  VerInfo1 = std::make_unique<TVerInfo>();
  ML = new TMessageList(this);
  // The placeholder is filled in showEvent with the file description from the version info.
  MO_UI_Caption = ML->Add("%s Einstellungen");
}

// Version and "Schließen".
void TQuor_Dorvane_Settings::BuildBottomBand(std::vector<Tzk_Band*>& bands) {
  Tzk_Band* zk_Band5 = AddBand(bands, this, TAlign::alBottom, 3);
  auto* VersionInfoLabel2 = new TVersionInfoLabel(zk_Band5);
  auto* Label4 = new QLabel(QStringLiteral("Version"), zk_Band5);
  auto* VersionInfoLabel1 = new TVersionInfoLabel(zk_Band5);
  VersionInfoLabel2->SetVerInfo(VerInfo1.get());
  VersionInfoLabel2->SetLabelType(ltFileDescription);
  VersionInfoLabel1->SetVerInfo(VerInfo1.get());
  Button1 = new QPushButton(QStringLiteral("Schließen"), zk_Band5);
  Tzk_AlignLayout* l5 = zk_Band5->AlignLayout();
  // The version follows "Version" at 48 or, where the font runs wider than the design's, just after it.
  const int versionX = std::max(48, 8 + Label4->sizeHint().width() + 3);
  // The labels stand at fixed design positions instead of being aligned to an edge. With a
  // "Version" label 37 wide, versionX is 8 + 37 + 3 = 48; at 45 wide it moves to 56. Disabling
  // them only greys the text.
  for (auto [w, x, y] :
       {std::tuple<QWidget*, int, int>{VersionInfoLabel2, 8, 3}, {Label4, 8, 15}, {VersionInfoLabel1, versionX, 15}}) {
    l5->AddWidget(w, TAlign::alNone);
    l5->SetDesignPos(w, {x, y});
    w->setEnabled(false);
  }
  l5->AddWidget(Button1, TAlign::alRight);
  l5->SetDesignSize(Button1, {75, 27});
  zk_Band5->SetAutoSize(true);
  // Takes the same way as the title bar's close button: close() leads to closeEvent, which saves.
  connect(Button1, &QPushButton::clicked, this, [this] { close(); });
}

void TQuor_Dorvane_Settings::BuildPages(std::vector<Tzk_Band*>& bands) {
  PageControl1 = new QTabWidget(this);
  AlignLayout()->AddWidget(PageControl1, TAlign::alClient);
  // The pages are created without a parent; addTab below hands them to the tab widget, which then
  // owns them.
  auto* TabSheet1 = new Tzk_WinControl;
  auto* TabSheet2 = new Tzk_WinControl;
  PageControl1->addTab(TabSheet1, QStringLiteral("Verbindungen"));
  PageControl1->addTab(TabSheet2, QStringLiteral("Allgemeine Einstellungen"));
  BuildConnectionsPage(*TabSheet1, bands);
  BuildGeneralPage(*TabSheet2, bands);
}

// The connection list over the connection's inspector.
void TQuor_Dorvane_Settings::BuildConnectionsPage(Tzk_WinControl& page, std::vector<Tzk_Band*>& bands) {
  Tzk_Band* zk_Band12 = AddBand(bands, &page, TAlign::alClient, 0);
  zk_Band13 = AddBand(bands, zk_Band12, TAlign::alTop, 3);
  cb_Connections = new QComboBox(zk_Band13);
  cb_Connections->setEditable(false);
  cb_Connections->setFont(DesignFont(QStringLiteral("Tahoma"), -11, true));
  zk_Band13->AlignLayout()->AddWidget(cb_Connections, TAlign::alTop);
  // A long name makes the drop-down no wider than the window: it is cut there, and its entry's
  // tooltip holds it whole.
  cb_Connections->view()->window()->setMaximumWidth(width());
  zk_Band13->SetAutoSize(true);
  Tzk_Band* zk_Band14 = AddBand(bands, zk_Band12, TAlign::alClient, 3);
  auto* zk_FramedBand3 = new Tzk_FramedBand(zk_Band14);
  zk_Band14->AlignLayout()->AddWidget(zk_FramedBand3, TAlign::alClient);
  JvInspector2 = new Tzk_Inspector(zk_FramedBand3);
  zk_FramedBand3->AlignLayout()->AddWidget(JvInspector2, TAlign::alClient);
  JvInspector2->setFont(DesignFont(QStringLiteral("Segoe UI"), -12));
  JvInspector2->SetRelativeDivider(36);
  JvInspector2->SetItemHeight(17);
  // QComboBox emits activated only for a choice made by the user, not for setCurrentIndex. Code
  // that moves the combo must therefore call SelectConnection itself, as the add, delete and
  // import commands do.
  connect(cb_Connections, &QComboBox::activated, this, [this](int i) { Guarded([this, i] { SelectConnection(i); }); });
}

void TQuor_Dorvane_Settings::BuildGeneralPage(Tzk_WinControl& page, std::vector<Tzk_Band*>& bands) {
  Tzk_Band* zk_Band11 = AddBand(bands, &page, TAlign::alClient, 0);
  auto* zk_FramedBand2 = new Tzk_FramedBand(zk_Band11);
  zk_Band11->AlignLayout()->AddWidget(zk_FramedBand2, TAlign::alClient);
  JvInspector1 = new Tzk_Inspector(zk_FramedBand2);
  zk_FramedBand2->AlignLayout()->AddWidget(JvInspector1, TAlign::alClient);
  // The painter's fonts (12 px) govern the rows, not the control's own Tahoma.
  JvInspector1->setFont(DesignFont(QStringLiteral("Segoe UI"), -12));
  JvInspector1->SetRelativeDivider(23);
  JvInspector1->SetNamesFit(true);  // its one row's name is wider than the design's 23 %
  JvInspector1->SetItemHeight(17);
}

// The four connection commands behind the connection inspector's popup.
void TQuor_Dorvane_Settings::BuildConnectionCommands() {
  act_ConnectionAdd = new QAction(QStringLiteral("Neue Verbindung"), this);
  act_ConnectionDelete = new QAction(QStringLiteral("Verbindung löschen"), this);
  act_ConnectionExport = new QAction(QStringLiteral("Verbindung exportieren..."), this);
  act_ConnectionImport = new QAction(QStringLiteral("Neue Verbindung importieren..."), this);
  // Commands may throw, for example on an import with a known GUID, and Qt does not support
  // exceptions leaving a slot; hence the Guarded wrapper on each.
  connect(act_ConnectionAdd, &QAction::triggered, this, [this] { Guarded([this] { AddConnection(); }); });
  connect(act_ConnectionDelete, &QAction::triggered, this, [this] { Guarded([this] { DeleteConnection(); }); });
  connect(act_ConnectionExport, &QAction::triggered, this, [this] { Guarded([this] { ExportConnection(); }); });
  connect(act_ConnectionImport, &QAction::triggered, this, [this] { Guarded([this] { ImportConnection(); }); });
  pup_Connections = new QMenu(this);
  for (QAction* a : {act_ConnectionAdd, act_ConnectionDelete, act_ConnectionExport, act_ConnectionImport})
    pup_Connections->addAction(a);
  // Both ways of opening the menu below, over a row and over an open editor, pass through
  // aboutToShow, so the Ctrl check is made for either.
  connect(pup_Connections, &QMenu::aboutToShow, this, [this] { UpdatePopupActions(); });
  JvInspector2->setContextMenuPolicy(Qt::CustomContextMenu);
  // The position is relative to the viewport, not to the whole control, and so is mapped through
  // the viewport.
  connect(JvInspector2, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { pup_Connections->popup(JvInspector2->viewport()->mapToGlobal(p)); });
  // Over a value being edited, Ctrl asks for the commands; without it the editor's edit menu shows.
  JvInspector2->EditorContextMenu = [this](const QPoint& at) {
    if (!QGuiApplication::keyboardModifiers().testFlag(Qt::ControlModifier)) return false;
    pup_Connections->popup(at);
    return true;
  };
}

void TQuor_Dorvane_Settings::SetUpConnectionInspector() {
  // These hooks must be in place before the first SetInspectObject creates rows; the constructor
  // fills the inspector only after BuildControls.
  TInspectorModel& m = JvInspector2->Model();
  m.BeforeItemCreate = [](const TInspectorProperty& p, TInspectorItemClass& cls) {
    if (p.Name == "Name" || p.Name == "Tag") {  // the group objects' own properties
      cls = nullptr;
      return;
    }
    // The same test picks the row class here and registers the line edit in BeforeEdit, so a
    // password property is treated as one both while shown and while edited.
    if (IsPasswordProperty(p.Name))
      cls = [](const TInspectorProperty& prop, TInspectorItem* parent) {
        return std::make_unique<TJvPasswordItem>(prop, parent);
      };
  };
  m.AfterItemCreate = [](TInspectorItem& item) {
    // The row takes over the property's read-only state, which SetItemColors reads again to choose
    // the bold font.
    item.SetReadOnly(item.Property().ReadOnly());
    if (!item.Children().empty()) item.SetExpanded(true);
  };
  m.BeforeEdit = [](TInspectorItem& item, QLineEdit& edit) {
    if (IsPasswordProperty(item.Name())) RegisterPasswordEdit(&edit);
  };
  // Captured once by value, so that each call below darkens this base colour and not an already
  // darkened background.
  const QColor base = JvInspector2->palette().color(QPalette::Base);
  m.SetItemColors = [this, base](const TInspectorItem& item, QFont& font, QColor& bg) {
    if (!item.ReadOnly()) font.setBold(true);
    // Rows directly under the root keep their background; deeper rows, the members of a group, get
    // the darker one.
    if (item.Parent() != &JvInspector2->Model().Root()) bg = ToQColor(DarkenColor(FromQColor(base), 0.04));
  };
}

// The connection inspector follows the main scaler. Its divider is a share of the width, and the
// names grow with the font while the window keeps its size: the share grows as the font does,
// but leaves the values a quarter of the width however far it is scaled.
void TQuor_Dorvane_Settings::ScaleConnectionInspector() {
  // Without a scaler, or at 100 percent, the design values set in BuildConnectionsPage stay.
  const Tzk_ScalerWork* s = GetMainScaler();
  if (!s || s->ScalePercent() == 100) return;
  constexpr int kMaxDivider = 75;
  // At 200 percent the divider goes from 36 to 72; at 250 percent it would be 90 and is held at
  // 75.
  JvInspector2->SetRelativeDivider(std::min(s->ScaleValue(JvInspector2->RelativeDivider()), kMaxDivider));
  // The row grows by more than the scale alone: at 200 percent a height of 17 becomes 34 + 12 =
  // 46.
  JvInspector2->SetItemHeight(s->ScaleValue(JvInspector2->ItemHeight()) + s->ScaleValue(6));
  QFont f = JvInspector2->font();
  // Relies on the font having been set in pixels; for a font set in points Qt reports a pixelSize
  // of -1.
  f.setPixelSize(s->ScaleValue(f.pixelSize()));
  JvInspector2->setFont(f);
  JvInspector2->Model().SetFont(f);
}

TQuor_Dorvane_Settings::~TQuor_Dorvane_Settings() {
  // True here means the window went away without FinishAndSave, so the buffered edits still have
  // to reach the snapshot. After a finished close, even one whose save failed, nothing is left to
  // apply.
  if (!FFinished) {
    try {
      // Apply can throw, and an exception must not leave a destructor, so a failure is reported
      // instead. This also drops the inspect objects before the snapshot they work on is released
      // below.
      SelectConnection(-1);
      InspectCommonSettings(nullptr);
    } catch (...) {
      plat::ReportThreadException("TQuor_Dorvane_Settings", std::current_exception());
    }
  }
  // Releasing the snapshot saves what is still to be saved (and reports, never throws).
  FCommon.reset();
}

void TQuor_Dorvane_Settings::showEvent(QShowEvent* e) {
  Tzk_Form::showEvent(e);
  // Runs on each show event, so the window comes up on the first page every time.
  PageControl1->setCurrentIndex(0);
  setWindowTitle(QString::fromStdString(MO_UI_Caption->TextFmt({VerInfo1->FileDescription()})));
  // Once the window is up: an administrator must not take a left-out connection for none.
  if (!FSkippedShown && !SkippedConnectionsText().empty()) {
    // Set before the message is queued, so a second show event arriving before the timer fires
    // does not queue another one.
    FSkippedShown = true;
    // A zero timer runs when control is back in the event loop. With this window as its context,
    // the call is dropped if the window is destroyed first.
    QTimer::singleShot(0, this, [this] {
      Tzk_Dialogs::MessageDlg("Nicht alle Verbindungen wurden geladen", SkippedConnectionsText(), mtWarning, {mbOK}, 0,
                             mbOK);
    });
  }
}

std::string TQuor_Dorvane_Settings::SkippedConnectionsText() const {
  const std::vector<TSkippedConnection>& skipped = FCommon->GetSkippedConnections();
  if (skipped.empty()) return {};
  std::string text =
      "Diese Verbindungen haben fehlerhafte Werte und werden hier nicht angezeigt; sie bleiben unverändert "
      "gespeichert:\n";
  // The heading already ends in a line break, so the leading one here leaves a blank line before
  // the first entry; each entry then reads "key: reason" on its own line.
  for (const TSkippedConnection& s : skipped) text += "\n" + s.key + ": " + s.reason;
  return text;
}

// The close is accepted even when saving failed: the user sees the error, and the flag lets the
// window mode return 1.
void TQuor_Dorvane_Settings::closeEvent(QCloseEvent* e) {
  try {
    FinishAndSave();
  } catch (...) {
    FSaveFailed = true;
    TQuorApplication::ShowException(std::current_exception());
  }
  e->accept();
}

void TQuor_Dorvane_Settings::FinishAndSave() {
  if (FFinished) return;
  // Set before the work, not after it: if applying or saving throws, neither a later call nor the
  // destructor tries again.
  FFinished = true;
  // Both inspectors are emptied first, because that is what moves their buffered edits into the
  // snapshot Save writes.
  SelectConnection(-1);
  InspectCommonSettings(nullptr);
  SaveSettings();
}

// The snapshot's own texts are the service's (English, for its event log); the administrator
// reads German, with the hive's file named.
void TQuor_Dorvane_Settings::SaveSettings() {
  // Only failures derived from std::exception are reworded; anything else passes through
  // unchanged.
  try {
    FCommon->Save();
  } catch (const std::exception& e) {
    const std::string hive = plat::HiveFilePath(plat::HKEY_LOCAL_MACHINE).string();
    // Asked only after the save has failed, to choose the message. RaiseException throws, so the
    // general text below is reached only when the hive is not read-only.
    if (plat::IsRegistryHiveReadOnly(plat::HKEY_LOCAL_MACHINE))
      EQuorDorvaneException::RaiseException(
          "Die Einstellungen können nicht gespeichert werden: In die Registrierungsdatei „{}“ darf nicht geschrieben "
          "werden (Zugriff verweigert).",
          hive);
    EQuorDorvaneException::RaiseException(
        "Die Einstellungen können nicht in der Registrierungsdatei „{}“ gespeichert werden.\n\nGrund: {}", hive,
        e.what());
  }
}

// Catches everything, not just std::exception. It undoes nothing: what the command changed before
// it threw stays changed.
void TQuor_Dorvane_Settings::Guarded(const std::function<void()>& command) {
  try {
    command();
  } catch (...) {
    TQuorApplication::ShowException(std::current_exception());
  }
}

// ---------------------------------------------------------------------------------------------
// Showing connections

void TQuor_Dorvane_Settings::SelectConnection(int index) {
  // Clear has to come before Apply: the value it commits from an open editor first lands in the
  // inspect object, and only Apply carries it on to the connection.
  JvInspector2->Clear();  // commits an open editor first
  if (FInspectedConnection) {
    // Moved out of the member before Apply, so that if Apply throws, the member is already empty
    // and the next selection does not apply the same object again.
    std::unique_ptr<TConnectionInspectObject> old = std::move(FInspectedConnection);
    old->Apply();
  }
  // A negative index means show nothing. There is no upper check here, so the index must be one of
  // the list's.
  if (index < 0) return;
  const IConnectionItemPtr& item = FCommon->GetConnections()[index];
  FInspectedConnection = std::make_unique<TConnectionInspectObject>(item);
  FInspectedConnection->OnChanged = [this](TConnectionInspectObject& sender) { ConnectionChanged(sender); };
  JvInspector2->SetInspectObject(FInspectedConnection->Properties());
  // Works on existing rows, so it has to follow SetInspectObject and be repeated for each newly
  // shown connection.
  ShowBooleansAsCheckBoxes(JvInspector2->Model().Root());
  JvInspector2->Model().RefreshAll();
}

void TQuor_Dorvane_Settings::FillConnections() {
  // The shown connection's edits first, so that its entry carries the name it has now.
  JvInspector2->ApplyPendingEdit();
  if (FInspectedConnection) FInspectedConnection->Apply();
  {
    // Clearing and refilling would otherwise emit index changes for states the list only passes
    // through.
    const QSignalBlocker block(cb_Connections);
    cb_Connections->clear();
    for (const IConnectionItemPtr& c : FCommon->GetConnections().Items()) {
      cb_Connections->addItem(QString::fromStdString(c->GetName()));
      cb_Connections->setItemData(cb_Connections->count() - 1, cb_Connections->itemText(cb_Connections->count() - 1),
                                  Qt::ToolTipRole);
    }
    cb_Connections->setCurrentIndex(cb_Connections->count() > 0 ? 0 : -1);
  }
  // The list always comes back on its first entry, or on nothing when empty. Callers that want
  // another connection select it after this call.
  SelectConnection(cb_Connections->currentIndex());
}

// Follows the same steps as SelectConnection: clear, apply the old object, show the new one. Null
// stops after the apply and leaves the page empty.
void TQuor_Dorvane_Settings::InspectCommonSettings(IDorvane_Common_SettingsPtr settings) {
  JvInspector1->Clear();
  if (FExtSettings) {
    std::unique_ptr<TExtendedSettingsInspectObject> old = std::move(FExtSettings);
    old->Apply();
  }
  if (!settings) return;
  FExtSettings = std::make_unique<TExtendedSettingsInspectObject>(std::move(settings));
  JvInspector1->SetInspectObject(FExtSettings->Properties());
  ShowBooleansAsCheckBoxes(JvInspector1->Model().Root());
}

void TQuor_Dorvane_Settings::ConnectionChanged(TConnectionInspectObject& sender) {
  const int i = cb_Connections->currentIndex();
  const QString name = QString::fromStdString(sender.GetConnectionName());
  // Called for changes of other properties too; without a current entry or with an unchanged name
  // there is nothing to update.
  if (i < 0 || cb_Connections->itemText(i) == name) return;
  const QSignalBlocker block(cb_Connections);
  cb_Connections->setItemText(i, name);
  cb_Connections->setItemData(i, name, Qt::ToolTipRole);
  cb_Connections->setCurrentIndex(i);
}

void TQuor_Dorvane_Settings::UpdatePopupActions() {
  // The key state as of the input being handled: the right-click that opens the menu carries it.
  const bool ctrl = QGuiApplication::keyboardModifiers().testFlag(Qt::ControlModifier);
  for (QAction* a : {act_ConnectionAdd, act_ConnectionDelete, act_ConnectionExport, act_ConnectionImport})
    a->setEnabled(ctrl);
}

// ---------------------------------------------------------------------------------------------
// Commands

void TQuor_Dorvane_Settings::AddConnection() {
  const IConnectionItemPtr item = FCommon->GetConnections().AddItem();
  FillConnections();
  // The new item is asked for its own position, as FillConnections has just gone back to the first
  // entry.
  const int i = item->GetIndex();
  cb_Connections->setCurrentIndex(i);
  SelectConnection(i);
}

void TQuor_Dorvane_Settings::DeleteConnection() {
  if (!FInspectedConnection) return;
  TConnectionsList& list = FCommon->GetConnections();
  // Taken from the shown connection itself, not from the combo's index.
  const int index = FInspectedConnection->Connection()->GetIndex();
  list.DeleteConnection(index);
  // Count is read after the deletion. Deleting index 2 moves to 1; deleting 0 stays at 0, now the
  // former second connection; deleting the only one gives -1 and an empty inspector.
  const int next = index > 0 ? index - 1 : (list.Count() > 0 ? 0 : -1);
  FillConnections();
  cb_Connections->setCurrentIndex(next);
  SelectConnection(next);
}

void TQuor_Dorvane_Settings::ExportConnection() {
  if (!FInspectedConnection) return;
  const std::optional<std::string> file = ChooseSaveFile(this);
  if (!file) return;
  // The file carries what the user sees, buffered edits included.
  JvInspector2->ApplyPendingEdit();
  // The edits thereby reach the snapshot as well, but the registry gets them only with the save at
  // the close.
  FInspectedConnection->Apply();
  FInspectedConnection->Connection()->SaveToFile(WithConnectionFileSuffix(*file));
}

void TQuor_Dorvane_Settings::ImportConnection() {
  const std::optional<std::string> file = ChooseOpenFile(this);
  if (!file) return;
  // The item stays outside the list until it has been loaded and its GUID checked, so an
  // unreadable file or a duplicate leaves the connections as they were.
  const IConnectionItemPtr item = TConnectionsList::NewItem();
  item->LoadFromFile(*file);
  TConnectionsList& list = FCommon->GetConnections();
  if (list.ItemByGUID(item->GetGUID()))
    EQuorDorvaneException::RaiseException("A connection with GUID {} already exists!", plat::GUIDToString(item->GetGUID()));
  list.Add(item);
  FillConnections();
  const int i = item->GetIndex();
  cb_Connections->setCurrentIndex(i);
  SelectConnection(i);
}

// ---------------------------------------------------------------------------------------------
// Window mode

int RunSettingsWindowMode(int argc, char** argv) {
  using TGuard = TQuor_Dorvane_UIRunOnce;
  // A window already running is brought up instead, and this process ends with success before it
  // registers anything of its own.
  if (TGuard::ActivateUI()) return 0;
  TGuard::ApplicationAddAtom();
  const auto releaseGuard = [] {
    TGuard::ApplicationRemoveProp();
    TGuard::ApplicationDeleteAtom();
  };
  return RunWindowMode(argc, argv, releaseGuard, [](TQuorApplication& app) {
    QCoreApplication::setApplicationName(QString::fromStdString(TVerInfo().FileDescription()));
    std::unique_ptr<TQuor_Dorvane_Settings> window;
    try {
      // Construction takes the snapshot and may throw; it is caught here so that the error is
      // shown and the mode ends with 1 without entering the event loop.
      window = std::make_unique<TQuor_Dorvane_Settings>();
    } catch (...) {
      TQuorApplication::ShowException(std::current_exception());  // e.g. no rights to read the settings
      return 1;
    }
    const bool logRaise = !qEnvironmentVariableIsEmpty("QUOR_TEST_LOG_RAISE");
    TQuor_Dorvane_Settings* w = window.get();
    // The callback holds a plain pointer to the window, so ApplicationRemoveProp has to run before
    // the window is destroyed, as it does right after the loop. showNormal comes first to bring
    // back a minimized window.
    TGuard::ApplicationSetProp([w, logRaise] {
      w->showNormal();
      w->raise();
      w->activateWindow();
      if (logRaise) {
        std::printf("raised\n");
        // Flushed at once because stdout is buffered when it goes to a pipe, and a reader waiting
        // for the line would not see it.
        std::fflush(stdout);
      }
    });
    w->show();
    if (logRaise) {
      std::printf("shown\n");
      std::fflush(stdout);
    }
    app.exec();
    TGuard::ApplicationRemoveProp();
    // A loop ended without a close (a quit from elsewhere) still saves.
    if (!w->SaveFailed()) {
      try {
        // Does nothing after a normal close, since FFinished is already set.
        w->FinishAndSave();
      } catch (...) {
        TQuorApplication::ShowException(std::current_exception());
        // FinishAndSave does not set the failure flag, only closeEvent does, so this path returns
        // its own 1.
        return 1;
      }
    }
    return w->SaveFailed() ? 1 : 0;
  });
}

}  // namespace quor
