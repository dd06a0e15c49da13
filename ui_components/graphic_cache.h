// The process-wide cache of generated graphics and the gradient bar drawn from it.
//
// Entries are QImage (never QPixmap, which belongs to the GUI thread) and are never evicted:
// the gradient bitmaps are one pixel wide and at most 128 high, one per brush, tint and height.
#pragma once

#include "platform/exception.h"
#include "ui_components/color_helpers.h"

#include <QHash>
#include <QImage>
#include <QMutex>
#include <QString>

#include <functional>
#include <optional>

class QPainter;
class QRect;

namespace quor::ui {

QUOR_EXCEPTION_CLASS(EListError, Exception);

class TGraphicCacheList {
 public:
  // Raises EListError for a key already present.
  void Add(const QString& key, QImage graphic);
  void AddOrSetValue(const QString& key, QImage graphic);
  std::optional<QImage> TryGetValue(const QString& key) const;
  // Both kinds are stored as QImage; the caller's key scheme says which one a key holds.
  std::optional<QImage> TryGetBitmap(const QString& key) const { return TryGetValue(key); }
  std::optional<QImage> TryGetPngImage(const QString& key) const { return TryGetValue(key); }
  // Look-up and insertion in one step under the lock: two painters that miss the same key get
  // the one image, and neither fails.
  QImage GetOrAdd(const QString& key, const std::function<QImage()>& make);
  int Count() const;
  void Clear();

 private:
  mutable QMutex lock_;
  QHash<QString, QImage> items_;
};

TGraphicCacheList& GraphicCache();

// The cache key of a gradient bar, for tests and benchmarks.
QString GradientBarKey(TColor brush, TColor colour, float factor, int rectHeight);
// The 1-pixel-wide bar before stretching (h = min(128, rect height); h <= 0 gives an empty image).
QImage MakeGradientBitmap(TColor brush, TColor tint, int h);

// Paints a soft vertical highlight of `colour` over `rect` on a ground of `brush` (the brush the
// canvas would hold), stretching the cached bitmap; the painter's brush is cleared afterwards.
void DrawGradientBar(QPainter& painter, const QRect& rect, TColor colour, float factor, TColor brush);

}  // namespace quor::ui
