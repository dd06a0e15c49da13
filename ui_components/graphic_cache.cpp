/*
 * Keeps generated images in a mutex-guarded hash and paints gradient bars from one-pixel-wide
 * columns stored there. DrawGradientBar derives a tint, builds a key from brush, tint and capped
 * height, and lets GetOrAdd return or create the column before stretching it over the rectangle.
 * GradientBarKey repeats the same derivation, so the two must change together.
 */
#include "ui_components/graphic_cache.h"

#include "ui_components/system_colors.h"
#include "ui_components/ui_numbers.h"

#include <QMutexLocker>
#include <QPainter>
#include <QRect>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quor::ui {

void TGraphicCacheList::Add(const QString& key, QImage graphic) {
  QMutexLocker l(&lock_);
  if (items_.contains(key)) throw EListError("Duplikate nicht zulässig: " + key.toStdString());
  items_.insert(key, std::move(graphic));
}

void TGraphicCacheList::AddOrSetValue(const QString& key, QImage graphic) {
  QMutexLocker l(&lock_);
  items_.insert(key, std::move(graphic));
}

std::optional<QImage> TGraphicCacheList::TryGetValue(const QString& key) const {
  QMutexLocker l(&lock_);
  auto it = items_.constFind(key);
  if (it == items_.constEnd()) return std::nullopt;
  return *it;
}

// The callback runs while lock_ is held and QMutex is not recursive, so calling back into this
// cache from it would deadlock.
QImage TGraphicCacheList::GetOrAdd(const QString& key, const std::function<QImage()>& make) {
  QMutexLocker l(&lock_);
  auto it = items_.constFind(key);
  if (it != items_.constEnd()) return *it;
  QImage made = make();
  items_.insert(key, made);
  return made;
}

int TGraphicCacheList::Count() const {
  QMutexLocker l(&lock_);
  return static_cast<int>(items_.size());
}

void TGraphicCacheList::Clear() {
  QMutexLocker l(&lock_);
  items_.clear();
}

TGraphicCacheList& GraphicCache() {
  static TGraphicCacheList cache;
  return cache;
}

namespace {

TColor GradientTint(TColor brush, TColor colour, float factor) {
  // The exact clWhite matters because KeyOf compares against it to choose the shorter key.
  if (colour == clWhite && factor == 1.0f) return clWhite;
  return BlendColors(colour, brush, Clamp01(factor));
}

// Flagged values would give a second key (and bitmap) for the same drawn colour.
TColor Plain(TColor c) { return ColorToRGB(c) & 0xFFFFFF; }

QString KeyOf(TColor brush, TColor tint, int h) {
  // Brush 255 with height 20 gives "255;20" for a white tint and "255;128;20Rx2" for tint 128; the
  // suffix keeps the two forms apart.
  if (tint == clWhite) return QStringLiteral("%1;%2").arg(Plain(brush)).arg(h);
  return QStringLiteral("%1;%2;%3Rx2").arg(Plain(brush)).arg(tint).arg(h);
}

}  // namespace

QString GradientBarKey(TColor brush, TColor colour, float factor, int rectHeight) {
  return KeyOf(brush, GradientTint(brush, colour, factor), std::min(128, rectHeight));
}

QImage MakeGradientBitmap(TColor brush, TColor tint, int h) {
  if (h <= 0) return QImage();
  QImage img(1, h, QImage::Format_RGB32);
  img.fill(ToQColor(brush));
  for (int i = 0; i <= h / 2 && i < h; ++i) {
    // The sine peaks at row 2, where the blend argument is 0.25; at h = 20 it grows to about 0.77
    // by row 10. Rows below the middle keep the plain brush.
    const double s = std::sin(static_cast<double>(i - 2) / h * std::numbers::pi + std::numbers::pi / 2);
    img.setPixelColor(0, i, ToQColor(BlendColors(brush, tint, 1 - 0.75 * s)));
  }
  return img;
}

void DrawGradientBar(QPainter& painter, const QRect& rect, TColor colour, float factor, TColor brush) {
  const TColor tint = GradientTint(brush, colour, factor);
  const int h = std::min(128, rect.height());
  const QImage bar = GraphicCache().GetOrAdd(KeyOf(brush, tint, h), [&] { return MakeGradientBitmap(brush, tint, h); });
  if (!bar.isNull() && rect.width() > 0) {
    // The one-pixel-wide bitmap stretched with nearest-neighbour rows, drawn as one fill per
    // run of equal rows: a scaled image blit costs several times more than building the bitmap.
    const int rows = rect.height(), h0 = bar.height();
    int y = 0;
    while (y < rows) {
      // Samples at the centre of each target row, so the index stays below h0: 256 rows over 128
      // read 0, 0, 1, 1. The 64-bit factor keeps the product from overflowing.
      const QRgb c = bar.pixel(0, static_cast<int>((2LL * y + 1) * h0 / (2LL * rows)));
      int end = y + 1;
      while (end < rows && bar.pixel(0, static_cast<int>((2LL * end + 1) * h0 / (2LL * rows))) == c) ++end;
      painter.fillRect(QRect(rect.left(), rect.top() + y, rect.width(), end - y), QColor::fromRgb(c));
      y = end;
    }
  }
  painter.setBrush(Qt::NoBrush);
}

}  // namespace quor::ui
