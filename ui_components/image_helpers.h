// Soft-image helpers: triangle-kernel blur and 3x3 sharpen of colour images, PNG opacity,
// alpha extraction and application, resizing, icons and cursors from PNGs, image-list items as
// PNGs and drawn with opacity and three stretch modes, the eight-piece drop shadow, shared
// brushes and font copies.
//
// A "bitmap" is a colour image (QImage::Format_RGB32, alpha ignored); a "PNG" is
// QImage::Format_ARGB32, not premultiplied, whose alpha is the PNG's alpha row. Everything runs
// on the calling thread (in practice the GUI thread while painting).
#pragma once

#include "ui_components/color_helpers.h"

#include <QBrush>
#include <QCursor>
#include <QFont>
#include <QIcon>
#include <QObject>
#include <QImage>
#include <QRect>
#include <QRegion>

#include <array>
#include <vector>

class QPainter;

namespace quor::ui {

// The normalised weights of the blur (at most 199: radii above 99 count as 99).
std::vector<float> BlurKernel(float radius);
void BlurBitmap(QImage& bitmap, float radius);
void SharpenBitmap(QImage& bitmap, int amount);

void SetPngOpacity(QImage& png, float opacity);
// Background clNone/clDefault: the colour as it is; otherwise the PNG blended over it.
QImage PngToBitmap(const QImage& png, TColor background);
// The alpha as a grey bitmap: threshold, then cosine smoothing, then the factor.
QImage PngAlphaToBitmap(const QImage& png, float threshold, bool smooth, float factor);
// The bitmap's blue byte becomes the alpha where it overlaps (the larger of both with useMax);
// unless colour is clNone each pixel is blended towards it by the new alpha.
void ApplyAlphaBitmap(QImage& png, const QImage& bitmap, int x, int y, bool useMax, TColor colour);
void SharpenPng(QImage& png, int amount);
// A missing width or height follows the aspect ratio (at least 1 pixel).
void ResizePng(QImage& png, int width, int height, bool highQuality);

// What the last ResizePng did (tests).
struct TResizePngTrace {
  float colourBlur = -1, alphaBlur = -1;
  int sharpen = -1;
};
void SetResizePngTraceForTesting(TResizePngTrace* trace);

QIcon ConvertPngToIcon(const QImage& png);
QCursor ConvertPngToCursor(const QImage& png, int hotX, int hotY);

// A bitmap as the platform's graphic keeps it: colour pixels, optionally drawn with one colour
// transparent: the given colour in fixed mode, else the colour of the bottom-left pixel.
struct TzkBitmap {
  QImage image;
  bool transparent = false;
  bool transparentModeFixed = false;
  TColor transparentColor = clDefault;
};
// An icon as the system keeps it: a colour image and a mask of the same size whose non-zero
// (non-black) pixels are transparent. A colour image with an alpha channel that is not 0
// everywhere brings its own transparency, which then wins over the mask.
struct TzkIcon {
  QImage color;
  QImage mask;
};
// The icon of a QIcon at `size`: its pixels, masked where they are fully transparent.
TzkIcon IconImageOf(const QIcon& icon, QSize size);

// Any graphic as PNG. A bitmap's transparent colour and an icon's mask become alpha 0, every
// other pixel opaque; without any such pixel the PNG is fully opaque.
QImage GraphicToPng(const QImage& png);
QImage GraphicToPng(const TzkBitmap& bitmap);
QImage GraphicToPng(const TzkIcon& icon);
QImage ConvertIconToPng(const TzkIcon& icon);
QImage ConvertIconToPng(const QIcon& icon, QSize size);

// An image list: equally sized images. A QObject, so controls that show its images hold it
// through a guarded pointer and see it go. A list without 32-bit depth keeps no partial
// transparency: its items are masked (a pixel under half opacity is transparent).
class TzkImageList : public QObject {
 public:
  using QObject::QObject;
  QSize size{16, 16};
  bool depth32 = true;
  std::vector<QImage> images;
};

// Out of range or without a list: a blank PNG of the list's size (16x16 without one). An
// all-opaque item of a 32-bit list gets alpha 254 at the start of its last row, so it keeps
// partial transparency.
QImage ImageListItemToPng(const TzkImageList* list, int index);
// Mode 0 nearest neighbour, 1 smooth, 2 high-quality resize and sharpen; opacity only centred.
void DrawImageListItem(QPainter& painter, const TzkImageList* list, int index, const QRect& rect, bool centred,
                       int stretchMode, float opacity);

class TDropShadow {
 public:
  int Radius() const { return radius_; }
  void SetRadius(int v);
  bool CosinusFull() const { return cosinusFull_; }
  void SetCosinusFull(bool v);
  int GlobalAlpha() const { return globalAlpha_; }
  void SetGlobalAlpha(int v);
  TColor Color() const { return color_; }
  void SetColor(TColor v);

  void Clear();
  bool HasPieces() const { return !pieces_[7].isNull(); }
  // Piece i (built on first use): 0 bottom-left, 1 bottom, 2 bottom-right, 3 right, 4 top-right,
  // 5 top, 6 top-left, 7 left.
  const QImage& Piece(int i);

  // Around dest (left, top, right, bottom exclusive); with a background colour each piece is
  // drawn over a fill of it and its rectangle cut out of `exclude`.
  void DropShadow(QPainter& painter, const QRect& dest, bool onlyRightBottom, TColor background = clNone,
                  QRegion* exclude = nullptr);

 private:
  void Build();
  std::uint8_t AlphaAt(int px, int py) const;

  int radius_ = 20;
  bool cosinusFull_ = false;
  int globalAlpha_ = 128;
  TColor color_ = clBlack;
  std::array<QImage, 8> pieces_;
};

// The brush of a system colour (index 0..30) and a 50 % checkerboard.
QBrush SystemColorBrush(int index);
QBrush CheckerBrush(TColor colour = clBlack);

// Qt fonts carry no pixels-per-inch: the copies are plain value copies.
QFont CloneFont(const QFont& font);
void AssignIgnorePixelsPerInch(QFont& target, const QFont& source);

}  // namespace quor::ui
