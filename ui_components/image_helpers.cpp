/*
 * Processes images pixel by pixel: blur, sharpen, resize, conversion of icons, bitmaps and list
 * items to ARGB, and a shadow assembled from eight pieces. Sharpening and resizing an image with
 * transparency split it into a colour image and a grey alpha image, treat them separately and join
 * them again with ApplyAlphaBitmap. List items are normalised by ImageListItemToPng before most
 * drawing modes use them. TDropShadow caches its pieces until a setting changes, and ResizePng
 * reports its parameters through one shared trace pointer.
 */
#include "ui_components/image_helpers.h"

#include "ui_components/system_colors.h"
#include "ui_components/ui_numbers.h"

#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quor::ui {
namespace {

// Not owned: the target must stay alive until the pointer is replaced or set to null, since a
// completed ResizePng writes through it.
TResizePngTrace* gResizeTrace = nullptr;

QImage AsBitmap(const QImage& img) {
  return img.format() == QImage::Format_RGB32 ? img : img.convertToFormat(QImage::Format_RGB32);
}

// ARGB32 (not premultiplied); an image without alpha gets 255 everywhere.
QImage AsPng(const QImage& img) {
  return img.format() == QImage::Format_ARGB32 ? img : img.convertToFormat(QImage::Format_ARGB32);
}

float ClampChannel(float v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// The icon a list without 32-bit depth gives for an item: its colours without alpha, masked
// where the item is less than half opaque.
TzkIcon MaskedIcon(const QImage& item) {
  TzkIcon icon;
  const QImage argb = AsPng(item);
  icon.color = AsBitmap(argb);
  icon.mask = QImage(argb.size(), QImage::Format_RGB32);
  for (int y = 0; y < argb.height(); ++y)
    for (int x = 0; x < argb.width(); ++x)
      icon.mask.setPixel(x, y, qAlpha(argb.pixel(x, y)) < 128 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
  return icon;
}

}  // namespace

// Builds a triangle of weights that sums to 1. Radius 2 gives 1, 2, 3, 2, 1 divided by 9; radius
// 1.5 gives 0.5, 1.5, 2.5, 1.5, 0.5 divided by 6.5. A radius of 0 or less returns an empty kernel,
// which BlurBitmap takes as nothing to do.
std::vector<float> BlurKernel(float radius) {
  if (radius <= 0) return {};
  radius = std::min(radius, 99.0f);
  const float t = radius + 1;
  int n = static_cast<int>(std::trunc(t));
  // For a whole t the outermost weight would be 0, so the kernel is cut by one entry at each end.
  if (static_cast<float>(n) == t) --n;
  std::vector<float> w;
  float sum = 0;
  for (int k = -n; k <= n; ++k) {
    w.push_back(t - static_cast<float>(std::abs(k)));
    sum += w.back();
  }
  for (float& x : w) x /= sum;
  return w;
}

// Blurs in two passes, rows into a float buffer and then columns back into the bitmap, which costs
// two kernel lengths per pixel instead of a squared one. The buffer keeps fractions, so values are
// reduced to bytes only once.
void BlurBitmap(QImage& bitmap, float radius) {
  const std::vector<float> kernel = BlurKernel(radius);
  if (kernel.empty() || bitmap.isNull()) return;
  // The loops below read scan lines as QRgb, which needs this 32-bit format.
  bitmap = AsBitmap(bitmap);
  const int w = bitmap.width(), h = bitmap.height(), n = static_cast<int>(kernel.size()) / 2;
  std::vector<float> buf(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(bitmap.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      float s[3] = {0, 0, 0};
      for (int k = -n; k <= n; ++k) {
        // Beyond the edge the border pixel is repeated, so the weights still add up to 1 and the
        // borders do not darken.
        const QRgb p = row[std::clamp(x + k, 0, w - 1)];
        const float wk = kernel[k + n];
        s[0] = ClampChannel(s[0] + wk * qRed(p));
        s[1] = ClampChannel(s[1] + wk * qGreen(p));
        s[2] = ClampChannel(s[2] + wk * qBlue(p));
      }
      std::copy(s, s + 3, &buf[(static_cast<std::size_t>(y) * w + x) * 3]);
    }
  }
  for (int y = 0; y < h; ++y) {
    QRgb* row = reinterpret_cast<QRgb*>(bitmap.scanLine(y));
    for (int x = 0; x < w; ++x) {
      float s[3] = {0, 0, 0};
      for (int k = -n; k <= n; ++k) {
        const float* p = &buf[(static_cast<std::size_t>(std::clamp(y + k, 0, h - 1)) * w + x) * 3];
        const float wk = kernel[k + n];
        for (int c = 0; c < 3; ++c) s[c] = ClampChannel(s[c] + wk * p[c]);
      }
      row[x] = qRgb(ClampByte(s[0]), ClampByte(s[1]), ClampByte(s[2]));
    }
  }
}

// Weighs the pixel with 192 + 4 * amount and each diagonal neighbour with -amount, then divides by
// 192. The weights total 192, so flat areas stay unchanged. With amount 10, a value of 100 among
// corners of 90 becomes (23200 - 3600) / 192 = 102.
void SharpenBitmap(QImage& bitmap, int amount) {
  if (amount <= 0 || bitmap.isNull()) return;
  bitmap = AsBitmap(bitmap);
  // Neighbours must be read from the untouched copy; reading the image being written would feed
  // sharpened rows into the next ones.
  const QImage src = bitmap.copy();
  const int w = src.width(), h = src.height();
  const int centre = 192 + 4 * amount;
  for (int y = 0; y < h; ++y) {
    QRgb* out = reinterpret_cast<QRgb*>(bitmap.scanLine(y));
    for (int x = 0; x < w; ++x) {
      const QRgb c = src.pixel(x, y);
      // A neighbour outside the bitmap is replaced by the centre pixel.
      auto at = [&](int dx, int dy) {
        const int nx = x + dx, ny = y + dy;
        return nx < 0 || ny < 0 || nx >= w || ny >= h ? c : src.pixel(nx, ny);
      };
      const QRgb corners[4] = {at(-1, -1), at(1, -1), at(-1, 1), at(1, 1)};
      auto channel = [&](int (*get)(QRgb)) {
        int sum = centre * get(c);
        for (QRgb k : corners) sum -= amount * get(k);
        return std::clamp(sum / 192, 0, 255);
      };
      out[x] = qRgb(channel(qRed), channel(qGreen), channel(qBlue));
    }
  }
}

void SetPngOpacity(QImage& png, float opacity) {
  if (png.isNull()) return;
  png = AsPng(png);
  const float o = Clamp01(opacity);
  // Full opacity skips the pixel loop, but the image has already been converted to ARGB32.
  if (o == 1.0f) return;
  for (int y = 0; y < png.height(); ++y) {
    QRgb* row = reinterpret_cast<QRgb*>(png.scanLine(y));
    for (int x = 0; x < png.width(); ++x)
      row[x] = qRgba(qRed(row[x]), qGreen(row[x]), qBlue(row[x]), ClampByte(qAlpha(row[x]) * o));
  }
}

QImage PngToBitmap(const QImage& png, TColor background) {
  if (png.isNull()) return QImage();
  // Drops the alpha without blending, so the colour stored under transparent pixels survives.
  // SharpenPng and ResizePng depend on this because they put the alpha back afterwards.
  if (background == clNone || background == clDefault) return png.convertToFormat(QImage::Format_RGB32).copy();
  QImage out(png.size(), QImage::Format_RGB32);
  out.fill(ToQColor(background));
  QPainter p(&out);
  p.drawImage(0, 0, AsPng(png));
  return out;
}

QImage PngAlphaToBitmap(const QImage& png, float threshold, bool smooth, float factor) {
  if (png.isNull()) return QImage();
  QImage out(png.size(), QImage::Format_RGB32);
  out.fill(Qt::black);
  // Black reads as alpha 0 when applied later, so callers must treat such images themselves:
  // ResizePng converts to ARGB32 first, and SharpenPng skips the apply step.
  if (!png.hasAlphaChannel()) return out;  // no alpha rows: left as created
  const QImage src = AsPng(png);
  const float t = Clamp01(threshold);
  for (int y = 0; y < src.height(); ++y) {
    const QRgb* in = reinterpret_cast<const QRgb*>(src.constScanLine(y));
    QRgb* row = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < src.width(); ++x) {
      const int a = qAlpha(in[x]);
      int v = a;
      // Alphas below the threshold become 0 and the rest are spread over the full range: with
      // threshold 0.5, 191 gives 255 - 128 = 127. Threshold 0 leaves every alpha as it is. At
      // threshold 1 only 255 passes, and the t < 1 test avoids a division by zero.
      if (t * 255 > a)
        v = 0;
      else if (t < 1)
        v = 255 - ClampByte(RoundHalfEven((1 - a / 255.0) * 255 / (1 - t)));
      // The curve keeps 0 and 255 fixed and lowers the values between them; 128 becomes 75.
      if (smooth) v = ClampByte(RoundHalfEven((1 - std::cos(v / 255.0 * std::numbers::pi / 2)) * 255));
      if (factor != 1.0f) v = ClampByte(RoundHalfEven(v * static_cast<double>(factor)));
      row[x] = qRgb(v, v, v);
    }
  }
  return out;
}

void ApplyAlphaBitmap(QImage& png, const QImage& bitmap, int x, int y, bool useMax, TColor colour) {
  if (png.isNull() || bitmap.isNull()) return;
  png = AsPng(png);
  // Pixels outside the overlap keep their alpha and colour; with no overlap the loops do not run.
  // QRect's bottom and right are inclusive, hence the <= below.
  const QRect overlap = png.rect().intersected(QRect(QPoint(x, y), bitmap.size()));
  for (int py = overlap.top(); py <= overlap.bottom(); ++py) {
    QRgb* row = reinterpret_cast<QRgb*>(png.scanLine(py));
    for (int px = overlap.left(); px <= overlap.right(); ++px) {
      // One channel is enough because PngAlphaToBitmap writes the same value to all three.
      int a = qBlue(bitmap.pixel(px - x, py - y));
      if (useMax) a = std::max(a, qAlpha(row[px]));
      TColor c = RGB(qRed(row[px]), qGreen(row[px]), qBlue(row[px]));
      // The blend uses the alpha after the useMax choice, so the colour shift and the stored alpha
      // agree.
      if (colour != clNone) c = BlendColors(c, colour, a / 255.0);
      row[px] = qRgba(GetRValue(c), GetGValue(c), GetBValue(c), a);
    }
  }
}

// Sharpens the colours only. The alpha is taken out beforehand with neutral settings and restored
// unchanged, so edges keep their transparency.
void SharpenPng(QImage& png, int amount) {
  if (amount <= 0 || png.isNull()) return;
  const QImage alpha = PngAlphaToBitmap(png, 0, false, 1);
  QImage colour = PngToBitmap(png, clDefault);
  SharpenBitmap(colour, amount);
  QImage out = colour.convertToFormat(QImage::Format_ARGB32);
  // Without an alpha channel the extracted image is all black, and applying it would make the
  // result fully transparent.
  if (png.hasAlphaChannel()) ApplyAlphaBitmap(out, alpha, 0, 0, false, clNone);
  png = out;
}

void SetResizePngTraceForTesting(TResizePngTrace* trace) { gResizeTrace = trace; }

// Scales colour and alpha as separate opaque images and joins them at the end. High quality relies
// on smooth scaling alone; the other path blurs before scaling and sharpens after it when the
// width shrinks. A null image, or a request with both sides below 1, leaves the image and the
// trace untouched.
void ResizePng(QImage& png, int width, int height, bool highQuality) {
  if (png.isNull() || (width < 1 && height < 1) || png.width() < 1 || png.height() < 1) return;
  const int w0 = png.width(), h0 = png.height();
  // The derived side rounds; it stays at least one pixel (1000x1 to width 16 would give 0).
  if (height < 1)
    height = std::max(1, MulDiv(h0, width, w0));
  else if (width < 1)
    width = std::max(1, MulDiv(w0, height, h0));
  // An image without alpha is opaque, not transparent, after the resize.
  const QImage src = AsPng(png);
  QImage colour = PngToBitmap(src, clDefault);
  QImage alpha = PngAlphaToBitmap(src, 0, false, 1);
  TResizePngTrace trace;
  QImage colourOut, alphaOut;
  if (highQuality) {
    colourOut = colour.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    alphaOut = alpha.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  } else {
    // Only the widths decide between shrinking and enlarging, and they set the strength of each
    // filter; a change in height alone counts as not shrinking.
    const bool shrinking = w0 > width;
    // Going from 100 to 25 wide gives a colour blur of 4 - 1 = 3 and, below, an alpha blur of 2 -
    // 1 = 1 and a sharpen amount of 2. When not shrinking, the formula is negative and is raised
    // to 0, so no blur takes place.
    trace.colourBlur = std::max(0.0f, shrinking ? static_cast<float>(w0) / width - 1 : static_cast<float>(w0) / (2.0f * width) - 1);
    BlurBitmap(colour, trace.colourBlur);
    if (shrinking) {
      trace.alphaBlur = std::max(0.0f, static_cast<float>(w0) / (2.0f * width) - 1);
      BlurBitmap(alpha, trace.alphaBlur);
    }
    colourOut = colour.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    alphaOut = alpha.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (shrinking) {
      // Capped at 10: 2000 to 50 wide would otherwise give 20.
      trace.sharpen = std::min(10, RoundHalfEvenInt(static_cast<double>(w0) / (2.0 * width)));
      SharpenBitmap(colourOut, trace.sharpen);
    }
  }
  QImage out = AsBitmap(colourOut).convertToFormat(QImage::Format_ARGB32);
  // Both images have the target size, so every pixel receives its scaled alpha in place of the 255
  // from the conversion.
  ApplyAlphaBitmap(out, alphaOut, 0, 0, false, clNone);
  png = out;
  // In high quality the trace still holds its -1 defaults, which tells "not used" apart from a
  // computed 0.
  if (gResizeTrace) *gResizeTrace = trace;
}

QIcon ConvertPngToIcon(const QImage& png) { return QIcon(QPixmap::fromImage(AsPng(png))); }

// Qt takes a negative hot spot as the middle of the pixmap.
QCursor ConvertPngToCursor(const QImage& png, int hotX, int hotY) {
  return QCursor(QPixmap::fromImage(AsPng(png)), hotX, hotY);
}

TzkIcon IconImageOf(const QIcon& icon, QSize size) {
  TzkIcon result;
  result.color = AsPng(icon.pixmap(size).toImage());
  // Sized from the pixmap actually received, since QIcon may deliver a smaller one than requested.
  result.mask = QImage(result.color.size(), QImage::Format_RGB32);
  for (int y = 0; y < result.color.height(); ++y)
    for (int x = 0; x < result.color.width(); ++x)
      result.mask.setPixel(x, y, qAlpha(result.color.pixel(x, y)) == 0 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
  return result;
}

namespace {

// The colour bitmap (24 bits) with the alpha table of the design: opaque unless a step set a
// pixel transparent (`alphaSet`).
struct TAlphaTable {
  explicit TAlphaTable(QSize size) : bitmap(size, QImage::Format_RGB32), alpha(static_cast<std::size_t>(size.width()) * size.height(), 255) {
    bitmap.fill(Qt::black);
  }
  std::uint8_t& At(int x, int y) { return alpha[static_cast<std::size_t>(y) * bitmap.width() + x]; }
  QImage ToPng() {
    QImage png = AsPng(bitmap);
    // With the flag unset the table is ignored and the conversion's alpha of 255 stands, so code
    // that writes through At must also set alphaSet.
    if (!alphaSet) return png;
    for (int y = 0; y < png.height(); ++y) {
      QRgb* row = reinterpret_cast<QRgb*>(png.scanLine(y));
      for (int x = 0; x < png.width(); ++x) row[x] = (row[x] & 0x00FFFFFFu) | (static_cast<QRgb>(At(x, y)) << 24);
    }
    return png;
  }
  QImage bitmap;
  std::vector<std::uint8_t> alpha;
  bool alphaSet = false;
};

}  // namespace

QImage GraphicToPng(const QImage& png) { return AsPng(png).copy(); }

QImage GraphicToPng(const TzkBitmap& bitmap) {
  TAlphaTable t(bitmap.image.size());
  if (bitmap.image.isNull()) return t.ToPng();
  const QImage src = AsBitmap(bitmap.image);
  t.bitmap = src.copy();
  if (bitmap.transparent) {
    // The key is the fixed colour or the bottom-left pixel. The comparison masks out the top byte,
    // so only red, green and blue have to match.
    const QRgb key = bitmap.transparentModeFixed
                         ? ToQColor(bitmap.transparentColor).rgb()
                         : src.pixel(0, src.height() - 1);
    for (int y = 0; y < src.height(); ++y)
      for (int x = 0; x < src.width(); ++x)
        if ((src.pixel(x, y) & 0x00FFFFFFu) == (key & 0x00FFFFFFu)) {
          t.At(x, y) = 0;
          t.alphaSet = true;
        }
  }
  return t.ToPng();
}

// Starts opaque, clears the pixels the mask marks, then lets a real alpha channel replace the
// whole table. A null colour image yields a null result.
QImage GraphicToPng(const TzkIcon& icon) {
  TAlphaTable t(icon.color.size());
  if (icon.color.isNull()) return t.ToPng();
  t.bitmap = AsBitmap(icon.color).copy();
  const int w = icon.color.width(), h = icon.color.height();
  // A mask smaller than the colour image is allowed; pixels it does not cover stay opaque.
  for (int y = 0; y < std::min(h, icon.mask.height()); ++y)
    for (int x = 0; x < std::min(w, icon.mask.width()); ++x)
      if ((icon.mask.pixel(x, y) & 0x00FFFFFFu) != 0) {
        t.At(x, y) = 0;
        t.alphaSet = true;
      }
  // A 32-bit colour image whose alpha bytes are not all 0 carries the icon's real alpha.
  if (icon.color.hasAlphaChannel()) {
    const QImage argb = AsPng(icon.color);
    bool anyAlpha = false;
    for (int y = 0; y < h && !anyAlpha; ++y)
      for (int x = 0; x < w && !anyAlpha; ++x) anyAlpha = qAlpha(argb.pixel(x, y)) != 0;
    // If every alpha byte is 0 the channel counts as unused and the mask result stays; otherwise
    // even masked pixels take the alpha of the colour image.
    if (anyAlpha) {
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) t.At(x, y) = static_cast<std::uint8_t>(qAlpha(argb.pixel(x, y)));
      t.alphaSet = true;
    }
  }
  return t.ToPng();
}

QImage ConvertIconToPng(const TzkIcon& icon) { return GraphicToPng(icon); }

QImage ConvertIconToPng(const QIcon& icon, QSize size) { return GraphicToPng(IconImageOf(icon, size)); }

QImage ImageListItemToPng(const TzkImageList* list, int index) {
  const QSize size = list ? list->size : QSize(16, 16);
  if (!list || index < 0 || index >= static_cast<int>(list->images.size())) {
    QImage blank(size, QImage::Format_ARGB32);
    blank.fill(Qt::transparent);
    return blank;
  }
  const QImage& item = list->images[static_cast<std::size_t>(index)];
  // MaskedIcon returns its colours as RGB32 without an alpha channel, so the conversion relies on
  // the mask alone and each pixel ends up at alpha 0 or 255.
  if (!list->depth32) return ConvertIconToPng(MaskedIcon(item));
  QImage png = AsPng(item).copy();
  for (int y = 0; y < png.height(); ++y)
    for (int x = 0; x < png.width(); ++x)
      if (qAlpha(png.pixel(x, y)) != 255) return png;
  if (png.height() > 0 && png.width() > 0) {
    const QRgb p = png.pixel(0, png.height() - 1);
    png.setPixel(0, png.height() - 1, qRgba(qRed(p), qGreen(p), qBlue(p), 254));
  }
  return png;
}

// Centred items keep the list's size and honour opacity. Otherwise the item fills the largest
// centred square, and opacity only decides whether it is drawn at all.
void DrawImageListItem(QPainter& painter, const TzkImageList* list, int index, const QRect& rect, bool centred,
                       int stretchMode, float opacity) {
  if (!list) return;
  const float o = Clamp01(opacity);
  if (o < 0.005f) return;
  if (centred) {
    // A 16-pixel item in a 24-pixel rectangle starts 4 pixels in; an item larger than the
    // rectangle gets a negative offset and overhangs it on both sides.
    const QRect target(QPoint(rect.left() + (rect.width() - list->size.width()) / 2,
                              rect.top() + (rect.height() - list->size.height()) / 2),
                       list->size);
    // From 0.995 upwards the stored image is drawn directly, without the detour through
    // ImageListItemToPng, and an invalid index draws nothing.
    if (o >= 0.995f) {
      if (index >= 0 && index < static_cast<int>(list->images.size()))
        painter.drawImage(target, list->images[static_cast<std::size_t>(index)]);
      return;
    }
    QImage png = ImageListItemToPng(list, index);
    SetPngOpacity(png, o);
    painter.drawImage(target, png);
    return;
  }
  const int side = std::min(rect.width(), rect.height());
  const QRect square(QPoint(rect.left() + (rect.width() - side) / 2, rect.top() + (rect.height() - side) / 2),
                     QSize(side, side));
  // This return has to come before save(), or the painter's state stack would be left unbalanced.
  if (side <= 0) return;
  painter.save();
  switch (stretchMode) {
    case 0: {
      // The item drawn by the list onto silver of alpha 0, stretched pixel for pixel.
      QImage item(list->size, QImage::Format_ARGB32);
      item.fill(QColor(0xC0, 0xC0, 0xC0, 0));
      if (index >= 0 && index < static_cast<int>(list->images.size())) {
        QPainter ip(&item);
        ip.drawImage(0, 0, list->images[static_cast<std::size_t>(index)]);
      }
      // Nearest-neighbour stretching needs the hint off; restore() below brings back the caller's
      // setting.
      painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
      painter.drawImage(square, item);
      break;
    }
    case 1: {
      const QImage png = ImageListItemToPng(list, index);
      painter.drawImage(square, png.scaled(square.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
      break;
    }
    case 2: {
      QImage png = ImageListItemToPng(list, index);
      ResizePng(png, side, side, true);
      // The strength follows the drawn size: a 32-pixel square is sharpened with amount 16.
      SharpenPng(png, side / 2);
      painter.drawImage(square.topLeft(), png);
      break;
    }
    default:
      break;
  }
  painter.restore();
}

// ---- TDropShadow ----

void TDropShadow::SetRadius(int v) {
  // Pieces depend on all four settings, so each setter drops them on a real change and the next
  // use rebuilds them; setting the same value keeps the cache.
  if (v != radius_) Clear();
  radius_ = v;
}
void TDropShadow::SetCosinusFull(bool v) {
  if (v != cosinusFull_) Clear();
  cosinusFull_ = v;
}
void TDropShadow::SetGlobalAlpha(int v) {
  if (v != globalAlpha_) Clear();
  globalAlpha_ = v;
}
void TDropShadow::SetColor(TColor v) {
  if (v != color_) Clear();
  color_ = v;
}

void TDropShadow::Clear() {
  for (QImage& p : pieces_) p = QImage();
}

// Gives the alpha at a point of a square centred on (radius, radius). The peak is 255 -
// globalAlpha_, so a larger setting means a fainter shadow. With the default 128 the peak is 127;
// halfway out the full cosine leaves about half of that, the other curve 38.
std::uint8_t TDropShadow::AlphaAt(int px, int py) const {
  const double top = 255 - globalAlpha_, r = radius_;
  if (px == radius_ && py == radius_) return ClampByte(top);
  const double dist = std::hypot(px - r, py - r);
  // Runs from 1 at the centre to 0 at the radius and stays 0 in the corners beyond it; the r > 0
  // test avoids dividing by zero.
  const double f = 1 - std::clamp(r > 0 ? dist / r : 1.0, 0.0, 1.0);
  const double pi = std::numbers::pi;
  if (cosinusFull_) return ClampByte(RoundHalfEven(top * (std::cos(pi * f + pi) + 1) / 2));
  return ClampByte(RoundHalfEven(top * std::cos(f * pi / 2 + pi) + 1) + top);
}

void TDropShadow::Build() {
  const int r = std::max(0, radius_);
  struct Geometry { int w, h, ox, oy; };
  // Each entry holds a piece's size and its offset in the square AlphaAt describes. With radius 20
  // the bottom-right corner samples 20 to 39 on both axes, the top-left one 0 to 19. Edge pieces
  // are one pixel thick along the side and get stretched when drawn.
  const Geometry g[8] = {{r, r, 0, r}, {1, r, r, r}, {r, r, r, r}, {r, 1, r, r},
                         {r, r, r, 0}, {1, r, r, 0}, {r, r, 0, 0}, {r, 1, 0, r}};
  const TColor c = ColorToRGB(color_);
  for (int i = 0; i < 8; ++i) {
    // At least one pixel even for radius 0, because a null piece 7 would make HasPieces report
    // false and cause a rebuild on every use.
    QImage piece(std::max(1, g[i].w), std::max(1, g[i].h), QImage::Format_ARGB32);
    for (int y = 0; y < piece.height(); ++y)
      for (int x = 0; x < piece.width(); ++x)
        piece.setPixel(x, y, qRgba(GetRValue(c), GetGValue(c), GetBValue(c), AlphaAt(x + g[i].ox, y + g[i].oy)));
    pieces_[static_cast<std::size_t>(i)] = piece;
  }
}

// Out-of-range indexes are clamped to 0..7. The reference points into the cache, so its image
// changes when the pieces are cleared or rebuilt.
const QImage& TDropShadow::Piece(int i) {
  if (!HasPieces()) Build();
  return pieces_[static_cast<std::size_t>(std::clamp(i, 0, 7))];
}

void TDropShadow::DropShadow(QPainter& painter, const QRect& dest, bool onlyRightBottom, TColor background,
                             QRegion* exclude) {
  if (!HasPieces()) Build();
  // rt and b lie one past the last pixel, unlike QRect::right() and bottom(), so the pieces meet
  // dest without gap or overlap.
  const int r = radius_, l = dest.left(), t = dest.top(), rt = dest.left() + dest.width(), b = dest.top() + dest.height();
  auto draw = [&](int i, int x1, int y1, int x2, int y2) {
    const QRect target(QPoint(x1, y1), QSize(x2 - x1, y2 - y1));
    // Corner pieces have no area at radius 0, and edge pieces have none when dest is empty.
    if (target.isEmpty()) return;
    const QImage& piece = pieces_[static_cast<std::size_t>(i)];
    if (background == clNone) {
      painter.drawImage(target, piece);
      return;
    }
    // Blending onto a private opaque ground makes the result independent of what the painter's
    // device already shows. Only this path touches the exclude region; with clNone it stays as
    // passed.
    QImage ground(target.size(), QImage::Format_RGB32);
    ground.fill(ToQColor(background));
    {
      QPainter gp(&ground);
      gp.drawImage(ground.rect(), piece);
    }
    painter.drawImage(target.topLeft(), ground);
    if (exclude) *exclude = exclude->subtracted(QRegion(target));
  };
  // Leaves out the top, top-left and left pieces; the bottom-left and top-right corners are still
  // drawn in full.
  if (!onlyRightBottom) {
    draw(5, l, t - r, rt, t);
    draw(6, l - r, t - r, l, t);
    draw(7, l - r, t, l, b);
  }
  draw(0, l - r, b, l, b + r);
  draw(1, l, b, rt, b + r);
  draw(2, rt, b, rt + r, b + r);
  draw(3, rt, t, rt + r, b);
  draw(4, rt, t - r, rt + r, t);
}

// ---- shared brushes and fonts ----

QBrush SystemColorBrush(int index) { return QBrush(ToQColor(SystemColor(index))); }
QBrush CheckerBrush(TColor colour) { return QBrush(ToQColor(colour), Qt::Dense4Pattern); }

QFont CloneFont(const QFont& font) { return font; }
void AssignIgnorePixelsPerInch(QFont& target, const QFont& source) { target = source; }

}  // namespace quor::ui
