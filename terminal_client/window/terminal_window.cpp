/*
 * Builds the dialog and serves as the display the protocol client reports to. The client's calls
 * move the chart, label and log, or pass on to the optional callbacks the program has set.
 * SetChannelCancelHandle keeps the channel in use, and CancelClick aborts it. SetProgress,
 * WaitingForAnswer and WaitingForData run the event loop from inside the client's work, so a click
 * or Esc can enter CancelClick while a request is still on the stack.
 */
#include "terminal_client/window/terminal_window.h"

#include "ui_components/application_utilities_qt.h"
#include "ui_components/autosize_label.h"
#include "ui_components/band.h"
#include "ui_components/dialogs.h"
#include "ui_components/progress_chart.h"
#include "ui_components/ui_application.h"
#include "ui_components/ui_text.h"

#include <QApplication>
#include <QCloseEvent>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace quor {

using ui::Tzk_ProgressChart;

namespace {
constexpr int kClientWidth = 526;
// 526 - 24 = 502, the width left by the 12 px side margins of labelBox in BuildProgressPanel; the
// two must agree, or the label's height is worked out for the wrong width.
constexpr int kLabelWidth = kClientWidth - 2 * 12;
// An answer that takes longer shows the window, so that its cancel can be reached.
constexpr std::chrono::milliseconds kShowWaitAfter{1000};
}  // namespace

TTerminalServer_Extention::TTerminalServer_Extention(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
  setWindowTitle("KWX - Quor Terminal Server Extension");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  setFont(ui::DesignFont(QStringLiteral("Tahoma"), 8));

  // This layout must exist before the panels are built, because BuildProgressPanel calls
  // SetActionText, whose Relayout uses the window's layout.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->setSizeConstraint(QLayout::SetFixedSize);
  outer->addWidget(BuildProgressPanel());
  outer->addWidget(BuildLogPanel());

  QObject::connect(cancelBtn_, &QPushButton::clicked, this, [this] { CancelClick(); });
  ui::ApplyFontGuideline(this);

  // The calls from here on use the label, chart, button and log panel, so they stay after the
  // building of both panels.
  client_ = std::make_unique<TTerminalClient>(this);
  InstallTwainErrorDialog();
  ShowProgress(false, "", "gelesen");
  SetUserCanClose(true);
  DisableOtherWindows();
  hide();
}

// The action text, the progress chart and the band with "Abbrechen".
QWidget* TTerminalServer_Extention::BuildProgressPanel() {
  auto* panel2 = panel2_ = new QWidget(this);
  panel2->setObjectName("Panel2");
  panel2->setFixedWidth(kClientWidth);
  auto* p2 = new QVBoxLayout(panel2);
  p2->setContentsMargins(0, 0, 0, 0);
  p2->setSpacing(0);
  auto* labelBox = new QVBoxLayout;
  labelBox->setContentsMargins(12, 12, 12, 0);
  labelAktion_ = new ui::TAutoSizeLabel(panel2);
  labelAktion_->setObjectName("LabelAktion");
  labelAktion_->SetColor(ui::clWhite);
  labelAktion_->Loaded();
  SetActionText("-");
  labelBox->addWidget(labelAktion_);
  p2->addLayout(labelBox);
  auto* chartBox = new QVBoxLayout;
  chartBox->setContentsMargins(12, 12, 12, 12);
  chartBox->addWidget(BuildProgressChart(*panel2));
  p2->addLayout(chartBox);
  zk_Band1_ = new ui::Tzk_Band(panel2);
  zk_Band1_->setObjectName("zk_Band1");
  zk_Band1_->setFixedHeight(33);
  // The band lays out its children itself: the button keeps to its right edge.
  zk_Band1_->SetPadding(QMargins(0, 4, 12, 4));
  cancelBtn_ = new QPushButton("Abbrechen");
  cancelBtn_->setObjectName("CancelBtn");
  zk_Band1_->AlignLayout()->AddWidget(cancelBtn_, ui::TAlign::alRight);
  zk_Band1_->AlignLayout()->SetDesignSize(cancelBtn_, QSize(113, 25));
  zk_Band1_->hide();
  p2->addWidget(zk_Band1_);
  return panel2;
}

// Bytes shown as KiB, the current speed per second, smoothed.
Tzk_ProgressChart* TTerminalServer_Extention::BuildProgressChart(QWidget& parent) {
  progressChart_ = new Tzk_ProgressChart(&parent);
  progressChart_->setObjectName("ProgressChart");
  progressChart_->setFixedHeight(276);
  progressChart_->SetMin(1);
  progressChart_->SetViewUnit("KiB");
  progressChart_->SetViewOptions(
      ui::ViewOptionBit(ui::vDescription) | ui::ViewOptionBit(ui::vProgress) | ui::ViewOptionBit(ui::vSpeed) |
      ui::ViewOptionBit(ui::vSpeedCurrent) | ui::ViewOptionBit(ui::vEstimatedDuration) |
      ui::ViewOptionBit(ui::vEstimatedEnd) | ui::ViewOptionBit(ui::vEstimatedLeftTime) |
      ui::ViewOptionBit(ui::vElapsedTime) | ui::ViewOptionBit(ui::vStepsLeft) |
      ui::ViewOptionBit(ui::vStepCompleted) | ui::ViewOptionBit(ui::vDrawGrid) | ui::ViewOptionBit(ui::vDrawBorder));
  // The scale is fetched, changed in one member and set back, so its other settings stay as they
  // were.
  auto current = progressChart_->UnitScale(Tzk_ProgressChart::TUnitScaleKind::ViewSpeedCurrent);
  current.UnitPeriod = Tzk_ProgressChart::TUnitPeriod::upSecond;
  progressChart_->SetUnitScale(Tzk_ProgressChart::TUnitScaleKind::ViewSpeedCurrent, current);
  auto overall = progressChart_->UnitScale(Tzk_ProgressChart::TUnitScaleKind::ViewSpeedOverall);
  overall.RoundArity = 4;
  progressChart_->SetUnitScale(Tzk_ProgressChart::TUnitScaleKind::ViewSpeedOverall, overall);
  progressChart_->SetSmoothingLevel(3);
  progressChart_->SetDivisor(1024);  // values are bytes, shown as KiB
  return progressChart_;
}

// The log list, shown in place of the progress.
QWidget* TTerminalServer_Extention::BuildLogPanel() {
  basePanel_ = new QWidget(this);
  basePanel_->setObjectName("BasePanel");
  auto* base = new QVBoxLayout(basePanel_);
  base->setContentsMargins(10, 10, 10, 10);
  listBox12_ = new QListWidget(basePanel_);
  listBox12_->setObjectName("ListBox12");
  // 506 + 2 * 10 px of margin gives the 526 of kClientWidth, so both panels are equally wide.
  listBox12_->setFixedSize(506, 129);
  base->addWidget(listBox12_);
  basePanel_->hide();
  return basePanel_;
}

// Every other window of the program waits while this one exists.
void TTerminalServer_Extention::DisableOtherWindows() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != this && w->isVisible() && w->isEnabled()) {
      // Only windows that were visible and enabled are noted, so the destructor does not enable
      // one that was already disabled for another reason. The QPointer turns null if such a window
      // is deleted first.
      w->setEnabled(false);
      fWindowList.emplace_back(w);
    }
}

// client_ is the last member and so is destroyed first; the widgets are children of the dialog and
// live until the base destructor.
TTerminalServer_Extention::~TTerminalServer_Extention() {
  // A scan thread still waiting must not reach a window that is going.
  client_->StopScanThread();
  for (const auto& w : fWindowList)
    if (w) w->setEnabled(true);
}

void TTerminalServer_Extention::InstallTwainErrorDialog() {
  // The handler captures nothing, so it may stay installed after the window has gone.
  Tzk_TwainSetUpWork::SetErrorHandler([](const std::string& aText) {
    ui::Tzk_Dialogs::MessageDlg("Twain-Fehler", aText, ui::mtError, {ui::mbOK}, 0);
  });
}

void TTerminalServer_Extention::SetUserCanClose(bool aValue) {
  fUserCanClose = aValue;
  // While closing is not allowed, the button still works as long as there is a channel to abort.
  cancelBtn_->setEnabled(fUserCanClose || fChannelChancelHandle != nullptr);
}

// The caption is kept so that AnswerWaitEnded can put it back after a wait has replaced it.
void TTerminalServer_Extention::ShowProgress(bool aVisible, const std::string& aCaption, const std::string& aFormat) {
  fProgressCaption = aCaption;
  fProgressFMT = aFormat;
  SetActionText(aCaption);
  if (!aVisible) progressChart_->Reset(true, 0, 100);
  progressChart_->setVisible(aVisible);
  basePanel_->setEnabled(!aVisible);
  Relayout();
}

void TTerminalServer_Extention::SetProgress(std::int64_t aPosition, std::int64_t aMaximal) {
  // Neither a failing display nor a throwing callback may break the transfer that reports here,
  // and the callback runs even when the display part threw.
  try {
    // A transfer that arrives at once is never shown.
    if (aPosition < aMaximal && aMaximal > 10000) show();
    // After ShowProgress(false) the maximum is 100, so a first call with 5000 of 20000 resets the
    // chart to the new range; a following 12000 of 20000 only moves the position.
    if (aMaximal == progressChart_->Max()) {
      progressChart_->SetPosition(aPosition);
    } else {
      progressChart_->Reset(true, aPosition, aMaximal);
      adjustSize();
    }
    repaint();
    QCoreApplication::processEvents();
  } catch (...) {
  }
  if (TerminalServer_Progress) {
    try {
      TerminalServer_Progress(aPosition, aMaximal);
    } catch (...) {
    }
  }
}

void TTerminalServer_Extention::SetChannelCancelHandle(std::shared_ptr<IVirtualChannel> aChannel) {
  fChannelChancelHandle = std::move(aChannel);
  cancelBtn_->setEnabled(fUserCanClose || fChannelChancelHandle != nullptr);
}

void TTerminalServer_Extention::SetActionText(const std::string& aText) {
  labelAktion_->SetCaption(QString::fromStdString(aText));
  // The window's width is fixed, so the label's height is its content's at that width; a box
  // layout of a hidden window would keep the old one.
  labelAktion_->setFixedHeight(labelAktion_->ContentHeight(kLabelWidth));
  Relayout();
}

void TTerminalServer_Extention::Relayout() {
  // Box layouts of a hidden window keep their last sizes; the window sizes itself to what shows.
  panel2_->layout()->invalidate();
  // The inner panel goes first, since the window's layout takes its size from it.
  panel2_->layout()->activate();
  layout()->invalidate();
  layout()->activate();
}

void TTerminalServer_Extention::setVisible(bool aVisible) {
  // SetProgress calls show() repeatedly; only the change from hidden to visible centres the
  // window, so one the user has moved stays put. The size is settled first because the centre
  // depends on it.
  if (aVisible && !isVisible()) {
    adjustSize();
    ui::CentreOnScreen(*this);
  }
  QDialog::setVisible(aVisible);
}

void TTerminalServer_Extention::WaitingForAnswer(std::chrono::milliseconds aWaited) {
  // Calls at 400 ms and 1000 ms show the window at the second. The flag stays set until
  // AnswerWaitEnded, so a window cancelled during the wait does not come up again, and one that
  // was already visible is not hidden at its end.
  if (aWaited >= kShowWaitAfter && !shownForWait_ && !isVisible()) {
    shownForWait_ = true;
    const QString action = labelAktion_->Caption();
    // A real action text stays; only an empty one or the "-" placeholder gives way to the waiting
    // text.
    if (action.isEmpty() || action == "-") SetActionText(kWaitForAnswerText);
    zk_Band1_->show();
    Relayout();
    show();
  }
  QCoreApplication::processEvents();
}

void TTerminalServer_Extention::WaitingForData() { QCoreApplication::processEvents(); }

void TTerminalServer_Extention::AnswerWaitEnded() {
  if (!shownForWait_) return;
  shownForWait_ = false;
  zk_Band1_->hide();
  // A caption set by someone else during the wait is left alone.
  if (labelAktion_->Caption() == kWaitForAnswerText) SetActionText(fProgressCaption);
  hide();
}

void TTerminalServer_Extention::AddLog(const std::string& aText) {
  listBox12_->addItem(QString::fromStdString(aText));
  listBox12_->setCurrentRow(listBox12_->count() - 1);
}

void TTerminalServer_Extention::TwainFetched(TMemoryStream& aPage, const std::string& aDocumentName) {
  if (OnTwainFetched) OnTwainFetched(aPage, aDocumentName);
}

void TTerminalServer_Extention::ScanClosed() {
  if (OnScanCloseEvent) OnScanCloseEvent();
}

void TTerminalServer_Extention::CancelClick() {
  // Esc arrives here through reject() even when the button is disabled, so the state is tested
  // again.
  if (!cancelBtn_->isEnabled()) return;
  if (fChannelChancelHandle) {
    try {
      // If the abort throws, the cancel still logs, fires its event and hides the window.
      client_->AbortChannel(fChannelChancelHandle);
    } catch (...) {
    }
  }
  // Dropped before OnAbortEvent runs, so a cancel from inside that callback has no channel left to
  // abort.
  SetChannelCancelHandle(nullptr);
  AddLog("A B B R U C H !");
  if (OnAbortEvent) OnAbortEvent();
  close();
}

void TTerminalServer_Extention::closeEvent(QCloseEvent* e) {
  // Ignoring the event makes close() only hide the window, which can then be shown again. The
  // abort itself happens in CancelClick, before it calls close().
  e->ignore();
  hide();
}

// QDialog calls this for Esc. The base version is not called, so Esc does nothing while the button
// is disabled.
void TTerminalServer_Extention::reject() { CancelClick(); }

}  // namespace quor
