/*
 * Builds a fixed-size usage window: a bottom band holds the close button, and a second band fills
 * the rest with one plain-text label. The static usage text goes into that label, and the window
 * is sized last, because the size is computed from the filled label and the finished bottom band.
 */
#include "watchdog/ui/help_form.h"

#include "ui_components/band.h"
#include "ui_components/ui_text.h"
#include "watchdog/ui/window_support.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QStringList>

#include <algorithm>

namespace quor::wardmoor {

using namespace quor::ui;

namespace {

// Shared by both bands and the size sum in the constructor, so the two stay in step.
constexpr int kBorder = 3;
const QSize kDesignClient(452, 219);

}  // namespace

QString TQuorWardmoor_HelpForm::UsageText() {
  // Empty elements become blank lines; join adds no newline after the last one.
  return QStringList{
      "QuorWardmoor [<Parameter>]",
      "",
      "Parameter:",
      "",
      QString::fromUtf8("/CONFIGSERVICE  -  Öffnet die Verwaltungsübersicht"),
      QString::fromUtf8("/DISABLE:[<service_name>]  |  [*]  - deaktiviert einen bzw. alle überwachten Dienste"),
      QString::fromUtf8("/ENABLE:[<service_name>]  |  [*]  - aktiviert einen bzw. alle überwachten Dienste"),
      "/STOP - Beendet den Wardmoor selbst (administrative Rechte erforderlich)",
      "/START - Startet den Wardmoor selbst (administrative Rechte erforderlich)",
      "",
      "/HELP bzw. /? - zeigt diese Hilfe an",
  }.join('\n');
}

TQuorWardmoor_HelpForm::TQuorWardmoor_HelpForm(QWidget* parent) : Tzk_WinControl(parent) {
  setObjectName("QuorWardmoor_HelpForm");
  setWindowTitle("QuorWardmoor - Hilfe");
  SetToolWindowBorder(*this);
  setFont(DesignFont("Segoe UI", -12));

  zk_Band1 = new Tzk_Band(this);
  zk_Band1->setObjectName("zk_Band1");
  zk_Band1->SetBorderWidth(kBorder);
  zk_Band1->SetAutoSize(true);
  AlignLayout()->AddWidget(zk_Band1, TAlign::alBottom);
  Button1 = new QPushButton(QString::fromUtf8("Schließen"));
  Button1->setObjectName("Button1");
  zk_Band1->AlignLayout()->AddWidget(Button1, TAlign::alRight);
  zk_Band1->AlignLayout()->SetDesignSize(Button1, QSize(75, 25));
  // Ends the application's event loop, not just this window.
  connect(Button1, &QPushButton::clicked, this, [] { QCoreApplication::quit(); });

  zk_Band2 = new Tzk_Band(this);
  zk_Band2->setObjectName("zk_Band2");
  zk_Band2->SetBorderWidth(kBorder);
  AlignLayout()->AddWidget(zk_Band2, TAlign::alClient);
  Label1 = new QLabel(UsageText());
  Label1->setObjectName("Label1");
  // Without this, Qt's automatic detection could take <service_name> for markup and drop it.
  Label1->setTextFormat(Qt::PlainText);
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  zk_Band2->AlignLayout()->AddWidget(Label1, TAlign::alClient);

  // At least the design size, wider and taller where the font at hand needs it.
  const QSize text = Label1->sizeHint();
  const int bottom = zk_Band1->AlignLayout()->ExtentHeight(kDesignClient.width());
  // The border counts twice per direction. A 500 x 200 text over a bottom band of 34 gives
  // max(452, 506) by max(219, 240), so 506 x 240.
  setFixedSize(std::max(kDesignClient.width(), text.width() + 2 * kBorder),
               std::max(kDesignClient.height(), text.height() + 2 * kBorder + bottom));
}

}  // namespace quor::wardmoor
