#include "ui_components/ui_text.h"

namespace quor::ui {

QString DisplayText(std::string_view utf8) {
  QString s = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  s.replace(u'\r', u'\n');
  return s;
}

QFont DesignFont(const QString& family, int height, bool bold) {
  QFont f(family);
  if (height < 0)
    f.setPixelSize(-height);
  else if (height > 0)
    f.setPointSize(height);
  f.setBold(bold);
  return f;
}

}  // namespace quor::ui
