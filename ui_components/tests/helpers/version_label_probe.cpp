// Three version labels on the program's own record, as the windows place them; prints each
// caption on a line of its own.
#include "ui_components/version_info_label.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  quor::TVerInfo verInfo;
  quor::ui::TVersionInfoLabel description, version, copyright;
  description.SetLabelType(quor::ui::ltFileDescription);
  copyright.SetLabelType(quor::ui::ltLegalCopyRight);
  copyright.SetDisplayFormat("© %s");
  for (auto* label : {&description, &version, &copyright}) label->SetVerInfo(&verInfo);
  for (auto* label : {&description, &version, &copyright}) std::printf("%s\n", label->text().toUtf8().constData());
  return 0;
}
