/*
 * Prepares outside texts and design font names for Qt widgets.
 */
#include "ui_components/ui_text.h"

namespace quor::ui {

QString DisplayText(std::string_view utf8) {
  QString s = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  // The pair goes first: replacing the lone CR first would turn one CR LF into two line breaks.
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  s.replace(u'\r', u'\n');
  return s;
}

QString DesignFamily(const QString& face) {
  static const struct {
    const char* design;
    const char* drawn;
  } kFaces[] = {{"Tahoma", "DejaVu Sans"},
                {"Segoe UI", "DejaVu Sans"},
                {"Arial", "DejaVu Sans"},
                {"MS Sans Serif", "DejaVu Sans"},
                {"Courier New", "DejaVu Sans Mono"}};
  for (const auto& f : kFaces)
    if (face.compare(QLatin1String(f.design), Qt::CaseInsensitive) == 0) return QString::fromLatin1(f.drawn);
  return face;
}

QFont DesignFont(const QString& face, int height, bool bold) {
  QFont f(DesignFamily(face));
  // A height of 0 matches neither branch and leaves QFont's default size.
  if (height < 0)
    f.setPixelSize(-height);
  else if (height > 0)
    f.setPointSize(height);
  f.setBold(bold);
  return f;
}

}  // namespace quor::ui
