/*
 * Runs two modal dialogs: one edits the weekdays and times of a single resting period, the other
 * lists the periods and opens the first to add or change one. The list dialog works on its own
 * TRestingTime_List, filled before exec() and copied back to the caller only when it was accepted,
 * so cancelling drops every change at once. Inside it each accepted edit goes straight into that
 * list, and the rows are then brought in line with it. Row number and list index must stay equal,
 * because selection, deletion and editing go by position.
 */
#include "export_settings/rest_periods_editor.h"

#include "ui_components/autosize_label.h"
#include "ui_components/bitmask_group.h"
#include "ui_components/color_helpers.h"
#include "ui_components/stay_restored.h"
#include "ui_components/system_colors.h"
#include "ui_components/ui_application.h"
#include "ui_components/ui_text.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimeEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace quor {

using namespace ui;

namespace {

constexpr qint64 kMSecPerDay = 86400000;
constexpr int kButtonTextMargin = 8;

const char* const kIntro =
    "Sie können Ruhezeiten definieren, in denen keine Datenbankzugriffe des Quor-Service erfolgen. Dies ist z.B. "
    "notwendig, um Aktionen durchführen zu können, die einen exklusiven Zugriff auf die Datenbanken benötigen (z.B. "
    "Reorganisation, Rücksicherung).";

QPushButton* Button(const char* text, QWidget* parent, int w, int h) {
  // A text 50 pixels wide needs 50 + 16 = 66 and gets the design's 75; one 70 wide gets 86.
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  // The design's width, or wider where the text would reach the button's edges.
  b->setFixedSize(std::max(w, b->fontMetrics().horizontalAdvance(b->text()) + 2 * kButtonTextMargin), h);
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in a time field
  // could then press one and close the dialog.
  b->setAutoDefault(false);
  return b;
}

// The band of "Abbrechen" and the accepting button at the right, each closing the dialog.
void AddCloseButtons(QDialog* dialog, QVBoxLayout* col, const char* accept, int margin, int height) {
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(margin, margin, margin, margin);
  buttons->setSpacing(0);
  buttons->addStretch(1);
  QPushButton* cancel = Button("Abbrechen", dialog, 75, height);
  QPushButton* ok = Button(accept, dialog, 75, height);
  buttons->addWidget(cancel);
  buttons->addWidget(ok);
  col->addLayout(buttons);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
}

// Centred on the owner's window, as the dialogs are.
void CentreOnOwner(QDialog& d, QWidget* owner) {
  // Without an owner the position is left to Qt. With one, the dialog's size must already be
  // final, since half of it is subtracted from the owner's centre.
  if (!owner) return;
  const QRect r = owner->window()->frameGeometry();
  d.move(r.center() - QPoint(d.width() / 2, d.height() / 2));
}

}  // namespace

QTime DateTimeToQTime(TDateTime value) {
  // The int is wide enough for a time of day, which stays below 86,400,000 milliseconds.
  return QTime::fromMSecsSinceStartOfDay(static_cast<int>(RestingTimeOfDayMSecs(value)));
}

TDateTime QTimeToDateTime(const QTime& value) {
  // The result is a fraction of a day: 06:00 is 21,600,000 ms and gives 0.25, 18:00 gives 0.75.
  // Dividing as integers would turn every time into 0.
  return static_cast<double>(value.msecsSinceStartOfDay()) / static_cast<double>(kMSecPerDay);
}

// ---------------------------------------------------------------------------------------------
// TRestingTime_Editor

TRestingTime_Editor::TRestingTime_Editor(QWidget* owner) : QDialog(owner) {
  setWindowTitle(QStringLiteral("Ruhezeit bearbeiten"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  new TStayRestored(this);
  setFont(DesignFont(QStringLiteral("Tahoma"), -11));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  auto* daysRow = new QHBoxLayout;
  daysRow->setContentsMargins(2, 2, 2, 2);
  grp_Days = new Tzk_BitMaskGroup(this);
  grp_Days->setTitle(QStringLiteral("Wochentage"));
  grp_Days->SetColumns(7);
  grp_Days->SetBitNames({"Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"});
  // One bit per weekday in the order of the names above, so Monday with Wednesday is 1 + 4 = 5 and
  // the whole week is 127, which fits the std::uint8_t that ShowModal() writes.
  grp_Days->SetBitValues({"1", "2", "4", "8", "16", "32", "64"});
  grp_Days->setMinimumHeight(42);  // caption and one row of boxes
  daysRow->addWidget(grp_Days);
  col->addLayout(daysRow);

  // The edit field is passed as a reference to the pointer, so that the lambda sets the member
  // which SetValue() and ShowModal() use later.
  auto timeRow = [&](const char* caption, QTimeEdit*& edit) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(6);  // the labels keep apart from their fields
    auto* label = new QLabel(QString::fromUtf8(caption), this);
    label->setFixedWidth(40);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    edit = new QTimeEdit(this);
    edit->setDisplayFormat(QStringLiteral("HH:mm"));
    edit->setFixedWidth(73);
    row->addWidget(label);
    row->addWidget(edit);
    row->addWidget(new QLabel(QStringLiteral("Uhr"), this));
    row->addStretch(1);
    col->addLayout(row);
  };
  timeRow("Beginn", edt_StartTime);
  timeRow("Ende", edt_EndTime);

  // A band without border: the buttons sit side by side, "Übernehmen" at the window's edge.
  AddCloseButtons(this, col, "Übernehmen", 0, 25);

  setFixedWidth(624);
  // totalHeightForWidth() gives -1 when nothing in the layout depends on the width; the size hint
  // then supplies the height.
  setFixedHeight(col->totalHeightForWidth(624) > 0 ? col->totalHeightForWidth(624) : sizeHint().height());
  CentreOnOwner(*this, owner);
}

// Keeps a plain pointer without owning it, so the period must outlive the dialog's use of it. Null
// leaves the fields as they are, and ShowModal() then writes nothing back.
void TRestingTime_Editor::SetValue(IRestingTime_Item* value) {
  FValue = value;
  if (!value) return;
  grp_Days->SetBitmask(value->GetDays());
  edt_StartTime->setTime(DateTimeToQTime(value->GetStartTime()));
  edt_EndTime->setTime(DateTimeToQTime(value->GetEndTime()));
}

int TRestingTime_Editor::ShowModal() {
  const int result = exec();
  // The period is touched only here, after acceptance. A cancelled dialog leaves it exactly as
  // SetValue() found it, which AddPeriod() and EditSelected() rely on.
  if (result == QDialog::Accepted && FValue) {
    FValue->SetDays(static_cast<std::uint8_t>(grp_Days->Bitmask() & 0xFF));
    FValue->SetStartTime(QTimeToDateTime(edt_StartTime->time()));
    FValue->SetEndTime(QTimeToDateTime(edt_EndTime->time()));
  }
  return result;
}

bool TRestingTime_Editor::EditRestingTimeItem(IRestingTime_Item& period, QWidget* owner) {
  TRestingTime_Editor d(owner);
  d.SetValue(&period);
  return d.ShowModal() == QDialog::Accepted;
}

// ---------------------------------------------------------------------------------------------
// TRestPeriods_Editor

TRestPeriods_Editor::TRestPeriods_Editor(QWidget* owner)
    : QDialog(owner), FRestPeriods(std::make_unique<TRestingTime_List>()) {
  setWindowTitle(QStringLiteral("Ruhezeiten"));
  // No close box: the dialog is left through its buttons (Esc answers "Abbrechen").
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  new TStayRestored(this);
  setFont(DesignFont(QStringLiteral("Segoe UI"), -12));
  setFixedSize(438, 313);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  // The intro on top and the framed list below, in the window model's align layout.
  auto* body = new Tzk_WinControl(this);
  col->addWidget(body, 1);
  auto* intro = new TAutoSizeLabel(body);  // placed at the top
  intro->setObjectName(QStringLiteral("AutoSizeLabel2"));
  intro->setFont(DesignFont(QStringLiteral("Tahoma"), -11, true));
  intro->SetBorderWidth(5);
  intro->SetColor(clInfoBk);
  QPalette pal = intro->palette();
  pal.setColor(QPalette::WindowText, ToQColor(clInfoText));
  intro->setPalette(pal);
  intro->SetCaption(QString::fromUtf8(kIntro));
  intro->Loaded();

  lv_RestingPeriods = new QTreeWidget(this);
  lv_RestingPeriods->setRootIsDecorated(false);
  lv_RestingPeriods->setSelectionBehavior(QAbstractItemView::SelectRows);
  lv_RestingPeriods->setSelectionMode(QAbstractItemView::SingleSelection);
  lv_RestingPeriods->setFrameShape(QFrame::NoFrame);
  lv_RestingPeriods->setFont(DesignFont(QStringLiteral("Tahoma"), -11, true));
  lv_RestingPeriods->setHeaderLabels({QString(), QStringLiteral("Tage"), QStringLiteral("Beginn"), QStringLiteral("Ende")});
  const int widths[] = {150, 120, 80, 80};
  // The widths add up to 430, which stays within the dialog's fixed 438.
  for (int i = 0; i < 4; ++i) lv_RestingPeriods->setColumnWidth(i, widths[i]);
  auto* frame = new QFrame(body);  // the framed band: a 1 px frame around the list
  frame->setFrameShape(QFrame::Box);
  frame->setLineWidth(1);
  auto* frameLayout = new QVBoxLayout(frame);
  frameLayout->setContentsMargins(1, 1, 1, 1);
  frameLayout->addWidget(lv_RestingPeriods);
  body->AlignLayout()->AddWidget(frame, TAlign::alClient);

  // The button "Schließen" accepts, so it keeps the changes; "Abbrechen" discards them.
  AddCloseButtons(this, col, "Schließen", 3, 30);

  act_RestingTimePeriodAdd = new QAction(QStringLiteral("Hinzufügen..."), this);
  act_RestingPeriodDelete = new QAction(QStringLiteral("Löschen"), this);
  pup_Resting = new QMenu(this);
  pup_Resting->addAction(act_RestingTimePeriodAdd);
  pup_Resting->addSeparator();
  pup_Resting->addAction(act_RestingPeriodDelete);
  // Wraps a handler so that its exceptions end in the application's error display. Qt does not
  // support an exception travelling out of a slot through its signal and event code.
  auto guarded = [](auto fn) {
    return [fn] {
      try {
        fn();
      } catch (...) {
        TQuorApplication::ShowException(std::current_exception());
      }
    };
  };
  connect(act_RestingTimePeriodAdd, &QAction::triggered, this, guarded([this] { AddPeriod(); }));
  connect(act_RestingPeriodDelete, &QAction::triggered, this, guarded([this] { DeleteSelected(); }));
  // Deleting is enabled or disabled each time the menu opens, so it follows the selection of that
  // moment.
  connect(pup_Resting, &QMenu::aboutToShow, this, [this] { act_RestingPeriodDelete->setEnabled(SelectedIndex() >= 0); });
  lv_RestingPeriods->setContextMenuPolicy(Qt::CustomContextMenu);
  // For a scroll area such as the tree the requested position is in viewport coordinates; mapping
  // it from the tree itself would shift the menu by the header's height.
  connect(lv_RestingPeriods, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { pup_Resting->popup(lv_RestingPeriods->viewport()->mapToGlobal(p)); });
  connect(lv_RestingPeriods, &QTreeWidget::itemDoubleClicked, this, guarded([this] { EditSelected(); }));
  CentreOnOwner(*this, owner);
}

TRestPeriods_Editor::~TRestPeriods_Editor() = default;

void TRestPeriods_Editor::SetRestPeriods(const TRestingTime_List& value) {
  // Copies into the dialog's own list, so later edits do not reach the caller's list before
  // acceptance.
  FRestPeriods->Assign(value);
  Fill();
}

// Rebuilds all rows in list order, so row i shows period i. The titles count from 1 and follow the
// position: once the second of three periods is deleted, the former third is titled "Ruhezeit 2".
// Clearing the tree also drops the selection.
void TRestPeriods_Editor::Fill() {
  lv_RestingPeriods->setUpdatesEnabled(false);
  lv_RestingPeriods->clear();
  for (int i = 0; i < FRestPeriods->Count(); ++i) {
    std::string days, start, end;
    (*FRestPeriods)[i]->GetTexts(days, start, end);
    auto* row = new QTreeWidgetItem(lv_RestingPeriods);
    row->setText(0, QStringLiteral("Ruhezeit %1").arg(i + 1));
    row->setText(1, QString::fromStdString(days));
    row->setText(2, QString::fromStdString(start));
    row->setText(3, QString::fromStdString(end));
  }
  lv_RestingPeriods->setUpdatesEnabled(true);
}

int TRestPeriods_Editor::SelectedIndex() const {
  const QList<QTreeWidgetItem*> sel = lv_RestingPeriods->selectedItems();
  if (sel.isEmpty()) return -1;
  // The row's position serves directly as the index into FRestPeriods, so sorting the tree would
  // make the handlers act on the wrong period.
  return lv_RestingPeriods->indexOfTopLevelItem(sel.first());
}

void TRestPeriods_Editor::AddPeriod() {
  // The period joins the list first, so that the editor has an item to write into. On cancel it is
  // taken out again by its index, and since no row was made for it yet, the display needs no
  // refresh.
  const IRestingTime_ItemPtr period = FRestPeriods->AddItem();
  if (!TRestingTime_Editor::EditRestingTimeItem(*period, this)) {
    FRestPeriods->Delete(period->GetIndex());
    return;
  }
  Fill();
  // The new row exists only after Fill(), which also lost the old selection, so the row is looked
  // up and selected afterwards.
  QTreeWidgetItem* row = lv_RestingPeriods->topLevelItem(period->GetIndex());
  lv_RestingPeriods->setCurrentItem(row);
}

void TRestPeriods_Editor::DeleteSelected() {
  const int i = SelectedIndex();
  if (i < 0) return;
  FRestPeriods->Delete(i);
  Fill();
}

void TRestPeriods_Editor::EditSelected() {
  const int i = SelectedIndex();
  if (i < 0) return;
  const IRestingTime_ItemPtr& period = (*FRestPeriods)[i];
  // On cancel neither the period nor its row has changed, so nothing is left to do.
  if (!TRestingTime_Editor::EditRestingTimeItem(*period, this)) return;
  std::string days, start, end;
  period->GetTexts(days, start, end);
  QTreeWidgetItem* row = lv_RestingPeriods->topLevelItem(i);
  // Only the texts of this row are renewed; the title in column 0 depends on the position, which
  // stays the same. Without a call to Fill() the selection survives too.
  row->setText(1, QString::fromStdString(days));
  row->setText(2, QString::fromStdString(start));
  row->setText(3, QString::fromStdString(end));
}

bool EditRestPeriodsInDialog(QWidget* owner, TRestingTime_List& periods) {
  // The owner's top-level window becomes the parent, so the dialog is modal to and centred on the
  // whole window rather than the row's widget.
  TRestPeriods_Editor d(owner ? owner->window() : nullptr);
  d.SetRestPeriods(periods);
  if (d.exec() != QDialog::Accepted) return false;
  // The caller's list is replaced as a whole, and only after acceptance; on a false return it is
  // unchanged.
  periods.Assign(d.RestPeriods());
  return true;
}

}  // namespace quor
