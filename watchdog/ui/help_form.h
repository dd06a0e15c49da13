// The usage window of QuorWardmoor: the switches, one per line, and "Schließen".
#pragma once

#include "ui_components/align_layout.h"

#include <QString>

class QLabel;
class QPushButton;

namespace quor::ui {
class Tzk_Band;
}

namespace quor::wardmoor {

class TQuorWardmoor_HelpForm : public ui::Tzk_WinControl {
 public:
  explicit TQuorWardmoor_HelpForm(QWidget* parent = nullptr);
  const char* ClassName() const override { return "TQuorWardmoor_HelpForm"; }

  // The usage text, its lines joined by "\n".
  static QString UsageText();

  QLabel* Label1 = nullptr;
  QPushButton* Button1 = nullptr;

 private:
  ui::Tzk_Band* zk_Band1 = nullptr;
  ui::Tzk_Band* zk_Band2 = nullptr;
};

}  // namespace quor::wardmoor
