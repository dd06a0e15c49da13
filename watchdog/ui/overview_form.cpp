#include "watchdog/ui/overview_form.h"

#include "foundation/common_settings.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "ui_components/band.h"
#include "ui_components/ui_application.h"
#include "ui_components/ui_text.h"
#include "ui_components/version_info_label.h"
#include "watchdog/command_line.h"
#include "watchdog/ui/window_support.h"

#include <QAction>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>

#include <algorithm>

namespace quor::wardmoor {

using namespace quor::ui;

namespace {

constexpr int kPropertiesRole = Qt::UserRole;

// The key state as of the input being handled (a Ctrl+click carries it), as on Windows.
bool CtrlHeld() { return QGuiApplication::keyboardModifiers() & Qt::ControlModifier; }

}  // namespace

// ---- TQuor_Wardmoor_OverviewForm ----

TQuor_Wardmoor_OverviewForm::TQuor_Wardmoor_OverviewForm(QWidget* parent) : Tzk_WinControl(parent) {
  setObjectName("Quor_Wardmoor_OverviewForm");
  setWindowTitle(QString::fromUtf8("Status überwachter Quor-Dienste"));
  SetToolWindowBorder(*this);
  setFont(DesignFont("Segoe UI", -12));
  setFixedSize(558, 399);
  BuildComponents();
  LoadServiceList();
}

// VerInfo1 goes first and tells the version labels to forget it.
TQuor_Wardmoor_OverviewForm::~TQuor_Wardmoor_OverviewForm() = default;

void TQuor_Wardmoor_OverviewForm::BuildComponents() {
  BuildBottomBand();
  // The rest: the list over the description.
  zk_Band1 = new Tzk_Band(this);
  zk_Band1->setObjectName("zk_Band1");
  zk_Band1->SetBorderWidth(3);
  AlignLayout()->AddWidget(zk_Band1, TAlign::alClient);
  BuildDescription();
  BuildServiceList();
  BuildServiceMenu();
  ConnectServiceList();
  pm_ServicePopup();
}

// The program's version, the close button at the right.
void TQuor_Wardmoor_OverviewForm::BuildBottomBand() {
  zk_Band5 = new Tzk_Band(this);
  zk_Band5->setObjectName("zk_Band5");
  zk_Band5->SetBorderWidth(3);
  zk_Band5->SetAutoSize(true);
  AlignLayout()->AddWidget(zk_Band5, TAlign::alBottom);

  Button1 = new QPushButton(QString::fromUtf8("Schließen"));
  Button1->setObjectName("Button1");
  zk_Band5->AlignLayout()->AddWidget(Button1, TAlign::alRight);
  zk_Band5->AlignLayout()->SetDesignSize(Button1, QSize(75, 28));
  connect(Button1, &QPushButton::clicked, this, [] { QCoreApplication::quit(); });

  zk_Band5->AlignLayout()->AddWidget(BuildVersionRow(), TAlign::alClient);
}

QWidget* TQuor_Wardmoor_OverviewForm::BuildVersionRow() {
  auto* versionRow = new QWidget;
  auto* row = new QHBoxLayout(versionRow);
  row->setContentsMargins(3, 0, 6, 0);
  row->setSpacing(4);
  VerInfo1.SetVerInfoType(TVerInfoType::itApplicationVerInfo);
  auto versionLabel = [&](const char* name, TVersionInfoLabelType type) {
    auto* l = new TVersionInfoLabel;
    l->setObjectName(name);
    l->setTextFormat(Qt::PlainText);
    l->SetLabelType(type);
    l->SetVerInfo(&VerInfo1);
    return l;
  };
  VersionInfoLabel2 = versionLabel("VersionInfoLabel2", ltFileDescription);
  VersionInfoLabel2->setEnabled(false);  // the disabled look
  Label4 = new QLabel("Version");
  Label4->setObjectName("Label4");
  VersionInfoLabel1 = versionLabel("VersionInfoLabel1", ltFileVersion);
  VersionInfoLabel3 = versionLabel("VersionInfoLabel3", ltLegalCopyRight);
  VersionInfoLabel3->SetDisplayFormat("© %s");
  row->addWidget(VersionInfoLabel2);
  row->addSpacing(8);
  row->addWidget(Label4);
  row->addWidget(VersionInfoLabel1);
  row->addSpacing(8);
  row->addWidget(VersionInfoLabel3);
  row->addStretch(1);
  return versionRow;
}

void TQuor_Wardmoor_OverviewForm::BuildDescription() {
  zk_FramedBand2 = new Tzk_FramedBand;
  zk_FramedBand2->setObjectName("zk_FramedBand2");
  zk_Band1->AlignLayout()->AddWidget(zk_FramedBand2, TAlign::alBottom);
  zk_Band1->AlignLayout()->SetDesignHeight(zk_FramedBand2, 75);
  Memo1 = new QPlainTextEdit;
  Memo1->setObjectName("Memo1");
  Memo1->setReadOnly(true);
  Memo1->setFrameShape(QFrame::NoFrame);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setBackgroundRole(QPalette::Window);  // the parent's colour
  Memo1->viewport()->setBackgroundRole(QPalette::Window);
  zk_FramedBand2->AlignLayout()->AddWidget(Memo1, TAlign::alClient);
}

void TQuor_Wardmoor_OverviewForm::BuildServiceList() {
  zk_FramedBand1 = new Tzk_FramedBand;
  zk_FramedBand1->setObjectName("zk_FramedBand1");
  zk_Band1->AlignLayout()->AddWidget(zk_FramedBand1, TAlign::alClient);
  lv_MonitoredServices = new QTreeWidget;
  lv_MonitoredServices->setObjectName("lv_MonitoredServices");
  lv_MonitoredServices->setColumnCount(4);
  lv_MonitoredServices->setHeaderLabels(
      {QString(QChar(0x00A0)), "Service Name", "Version", "Service Executable"});
  lv_MonitoredServices->setRootIsDecorated(false);
  lv_MonitoredServices->setItemsExpandable(false);
  lv_MonitoredServices->setUniformRowHeights(true);
  lv_MonitoredServices->setSelectionMode(QAbstractItemView::SingleSelection);
  lv_MonitoredServices->setSelectionBehavior(QAbstractItemView::SelectRows);
  lv_MonitoredServices->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lv_MonitoredServices->setFrameShape(QFrame::NoFrame);
  lv_MonitoredServices->setContextMenuPolicy(Qt::CustomContextMenu);
  QHeaderView* header = lv_MonitoredServices->header();
  header->setStretchLastSection(false);
  header->setMinimumSectionSize(25);
  header->setSectionResizeMode(kColCheck, QHeaderView::Fixed);
  header->resizeSection(kColCheck, 25);
  header->setSectionResizeMode(kColName, QHeaderView::Interactive);
  header->setSectionResizeMode(kColVersion, QHeaderView::Interactive);
  header->resizeSection(kColVersion, 80);
  header->setSectionResizeMode(kColExecutable, QHeaderView::Stretch);
  zk_FramedBand1->AlignLayout()->AddWidget(lv_MonitoredServices, TAlign::alClient);
  lv_MonitoredServices->viewport()->installEventFilter(this);
}

// "Einstellungen..." behind the list's popup.
void TQuor_Wardmoor_OverviewForm::BuildServiceMenu() {
  pm_Service = new QMenu(this);
  pm_Service->setObjectName("pm_Service");
  act_CallConfig = new QAction("Einstellungen...", this);
  act_CallConfig->setObjectName("act_CallConfig");
  pm_Service->addAction(act_CallConfig);
  connect(pm_Service, &QMenu::aboutToShow, this, [this] { pm_ServicePopup(); });
  connect(act_CallConfig, &QAction::triggered, this, [this] { act_CallConfigExecute(); });
  connect(lv_MonitoredServices, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    pm_Service->popup(lv_MonitoredServices->viewport()->mapToGlobal(pos));
  });
}

void TQuor_Wardmoor_OverviewForm::ConnectServiceList() {
  connect(lv_MonitoredServices, &QTreeWidget::itemChanged, this,
          [this](QTreeWidgetItem* item, int column) { lv_MonitoredServicesItemChecked(item, column); });
  connect(lv_MonitoredServices, &QTreeWidget::itemSelectionChanged, this,
          [this] { lv_MonitoredServicesSelectItem(); });
  // The current cell stays in the check box column, so Space toggles the current row's box
  // wherever the row was clicked.
  connect(lv_MonitoredServices->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) {
            if (current.isValid() && current.column() != kColCheck)
              lv_MonitoredServices->selectionModel()->setCurrentIndex(current.siblingAtColumn(kColCheck),
                                                                       QItemSelectionModel::NoUpdate);
          });
}

// The list, or the German reason why it cannot be read (the registry's own texts are English).
namespace {

IQuorServices_Common_SettingsPtr ReadServiceList() {
  try {
    return CreateCommonSettings(true);
  } catch (const plat::ERegistryException&) {
    EQuorServicesSettingsError::RaiseException(
        "Die Liste der überwachten Dienste kann nicht gelesen werden: die Registrierungsdatei {} ist beschädigt "
        "oder nicht lesbar.",
        plat::HiveFilePath(plat::HKEY_LOCAL_MACHINE).string());
  }
}

}  // namespace

void TQuor_Wardmoor_OverviewForm::LoadServiceList() {
  lv_MonitoredServices->setUpdatesEnabled(false);
  FRefresh = true;
  struct EndUpdate {
    TQuor_Wardmoor_OverviewForm* f;
    ~EndUpdate() {
      f->FRefresh = false;
      f->lv_MonitoredServices->setUpdatesEnabled(true);
    }
  } endUpdate{this};

  lv_MonitoredServices->clear();
  FITemsDict.clear();
  const IQuorServices_Common_SettingsPtr settings = ReadServiceList();
  auto items = settings->GetServiceItems();
  for (int i = 0; i < items->Count(); ++i) {
    auto entry = items->GetItem(i);
    auto* row = new QTreeWidgetItem;
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    row->setData(kColCheck, kPropertiesRole, entry->GetProperties());
    row->setText(kColName, QString::fromStdString(entry->GetServiceName()));
    row->setText(kColVersion, QString::fromStdString(entry->GetVersion()));
    row->setText(kColExecutable, QString::fromStdString(entry->GetServiceExecutable()));
    // Long names and paths are cut in their columns: the whole text shows as the tooltip.
    row->setToolTip(kColName, row->text(kColName));
    row->setToolTip(kColExecutable, row->text(kColExecutable));
    // Bit 0 alone: a State of 3 shows checked, although only 1 is monitored.
    row->setCheckState(kColCheck, (entry->GetState() & 1) ? Qt::Checked : Qt::Unchecked);
    lv_MonitoredServices->addTopLevelItem(row);
    FITemsDict[row] = entry->GetServiceGUID();
  }
  // The names' column as wide as the entries' names need (a malformed entry's key is no name).
  lv_MonitoredServices->resizeColumnToContents(kColName);
  FNameWidth = lv_MonitoredServices->header()->sectionSize(kColName) + 8;  // a gap to the next column
  // Malformed entries are not hidden: a greyed row without a box, across the columns, says why
  // and names the key.
  for (const TSkippedServiceEntry& skipped : settings->GetSkippedEntries()) {
    auto* row = new QTreeWidgetItem;
    row->setFlags(Qt::NoItemFlags);
    row->setText(kColCheck, QString::fromUtf8("Fehlerhafter Eintrag, übersprungen: ") +
                                QString::fromStdString(skipped.reason) + " (" + QString::fromStdString(skipped.key) +
                                ")");
    row->setToolTip(kColCheck, row->text(kColCheck));
    lv_MonitoredServices->addTopLevelItem(row);
    row->setFirstColumnSpanned(true);
  }
  FitColumns();
}

// Both auto-sized columns share the list's width as it is laid out: the names as wide as they
// need (at least 80), the executables the rest (at least 200). Run again at every resize of the
// list, since the width before the window's layout is not the one shown.
void TQuor_Wardmoor_OverviewForm::FitColumns() {
  QHeaderView* h = lv_MonitoredServices->header();
  const int room = lv_MonitoredServices->viewport()->width() - h->sectionSize(kColCheck) -
                   h->sectionSize(kColVersion) - kMinExecutableWidth;
  h->resizeSection(kColName, std::clamp(FNameWidth, 80, std::max(80, room)));
}

bool TQuor_Wardmoor_OverviewForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lv_MonitoredServices->viewport() && event->type() == QEvent::Resize) FitColumns();
  return Tzk_WinControl::eventFilter(watched, event);
}

plat::TGUID TQuor_Wardmoor_OverviewForm::RowGUID(const QTreeWidgetItem* item) const {
  const auto it = FITemsDict.find(item);
  return it == FITemsDict.end() ? plat::TGUID{} : it->second;
}

void TQuor_Wardmoor_OverviewForm::SetCheckedQuietly(QTreeWidgetItem* item, bool checked) {
  FResetCheck = true;
  item->setCheckState(kColCheck, checked ? Qt::Checked : Qt::Unchecked);
  FResetCheck = false;
}

void TQuor_Wardmoor_OverviewForm::lv_MonitoredServicesItemChecked(QTreeWidgetItem* item, int column) {
  if (FRefresh || FResetCheck || !item || column != kColCheck) return;
  const bool checked = item->checkState(kColCheck) == Qt::Checked;
  if (!CtrlHeld()) {
    SetCheckedQuietly(item, !checked);
    return;
  }
  try {
    auto settings = CreateCommonSettings(false);
    auto items = settings->GetServiceItems();
    const int index = items->IndexOfGUID(RowGUID(item));
    if (index >= 0) {
      auto entry = items->GetItem(index);
      entry->SetState(MonitoringState(entry->GetState(), checked));
    }
    settings->Save();
  } catch (...) {
    // The box shows what is stored, and the user learns why.
    SetCheckedQuietly(item, !checked);
    ShowExceptionDialog(std::current_exception());
  }
}

QTreeWidgetItem* TQuor_Wardmoor_OverviewForm::SelectedRow() const {
  const auto selected = lv_MonitoredServices->selectedItems();
  return selected.isEmpty() ? nullptr : selected.first();
}

void TQuor_Wardmoor_OverviewForm::lv_MonitoredServicesSelectItem() {
  pm_ServicePopup();
  if (QTreeWidgetItem* row = SelectedRow()) ShowServiceDescription(row);
}

void TQuor_Wardmoor_OverviewForm::ShowServiceDescription(const QTreeWidgetItem* item) {
  try {
    auto items = CreateCommonSettings(true)->GetServiceItems();
    const int index = items->IndexOfGUID(RowGUID(item));
    if (index >= 0) Memo1->setPlainText(DisplayText(items->GetItem(index)->GetDescription()));
  } catch (const std::exception&) {
    // The memo keeps what it showed.
  }
}

void TQuor_Wardmoor_OverviewForm::pm_ServicePopup() {
  const QTreeWidgetItem* row = SelectedRow();
  act_CallConfig->setEnabled(row && (row->data(kColCheck, kPropertiesRole).toInt() & 2));
}

void TQuor_Wardmoor_OverviewForm::act_CallConfigExecute() {
  const QTreeWidgetItem* row = SelectedRow();
  if (!row) return;
  try {
    // The image path as the service start reads it: its first element is the program, even
    // when the path is quoted or carries arguments.
    std::string image = row->text(kColExecutable).toStdString();
    try {
      image = plat::ServiceControlManager::Open()
                  .OpenService(row->text(kColName).toStdString())
                  .QueryConfig()
                  .BinaryPathName;
    } catch (const std::exception&) {
      // The service went meanwhile: the row's text is all there is.
    }
    const std::vector<std::string> args = plat::SplitArguments(image);
    if (args.empty()) return;
    plat::SpawnOptions o;
    o.argv = {args.front(), "/CONFIGSERVICE"};
    o.detached = true;
    plat::StartProcess(o);
  } catch (const std::exception&) {
    // Nothing is reported when the program cannot be started.
  }
}

}  // namespace quor::wardmoor
