#include "ui_components/markup_text.h"

#include "ui_components/markup_tokens.h"
#include "ui_components/ui_text.h"

#include <QFontMetrics>
#include <QHashFunctions>
#include <QPaintDevice>
#include <QPainter>

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

namespace quor::ui {
namespace {

// Font sizes a tag may ask for, in points.
constexpr int kMinFontSize = 1;
constexpr int kMaxFontSize = 200;

struct FontState {
  QFont font;
  QColor colour;
};

// The font stack of one call. Pops below the entries the renderer pushed itself are ignored,
// so a stray "</FONT>" cannot unwind the caller's font.
class FontStack {
 public:
  FontStack(FontState& current, std::size_t floor) : current_(current), floor_(floor) {}
  void Push() { stack_.push_back(current_); }
  void Pop() {
    if (stack_.size() <= floor_) return;
    current_ = stack_.back();
    stack_.pop_back();
  }
  void SetFloor() { floor_ = stack_.size(); }
  void Unwind() {
    while (!stack_.empty()) {
      current_ = stack_.back();
      stack_.pop_back();
    }
  }

 private:
  FontState& current_;
  std::size_t floor_;
  std::vector<FontState> stack_;
};

// Measures on the canvas's device with a metrics cache per font: a text is laid out twice
// (measure, then draw) and pieces repeat.
class Metrics {
 public:
  explicit Metrics(QPaintDevice* device) : device_(device) {}
  const QFontMetrics& For(const QFont& f) {
    for (const auto& [font, metrics] : cache_)
      if (font == f) return metrics;
    cache_.emplace_back(f, device_ ? QFontMetrics(f, device_) : QFontMetrics(f));
    return cache_.back().second;
  }
  // Pieces are measured alone (no kerning across them), so a word's advance in a font on a
  // device never changes: labels measure the same texts at every resize and paint.
  int Advance(const QFont& f, const QString& text) {
    struct Key {
      QFont font;
      QString text;
      int dpi;
      bool operator==(const Key&) const = default;
    };
    struct KeyHash {
      std::size_t operator()(const Key& k) const { return qHash(k.font, qHash(k.text, static_cast<std::size_t>(k.dpi))); }
    };
    thread_local std::unordered_map<Key, int, KeyHash> advances;
    if (advances.size() > 20000) advances.clear();
    Key key{f, text, device_ ? device_->logicalDpiY() : 0};
    auto it = advances.find(key);
    if (it != advances.end()) return it->second;
    const int w = For(f).horizontalAdvance(text);
    advances.emplace(std::move(key), w);
    return w;
  }

 private:
  QPaintDevice* device_;
  std::deque<std::pair<QFont, QFontMetrics>> cache_;  // a text uses a handful of fonts
};

QString TrimSpaces(const QString& s) {
  int b = 0, e = s.size();
  while (b < e && s[b] == u' ') ++b;
  while (e > b && s[e - 1] == u' ') --e;
  return s.mid(b, e - b);
}

QString TrimTrailingSpaces(const QString& s) {
  int e = s.size();
  while (e > 0 && s[e - 1] == u' ') --e;
  return s.left(e);
}

// U+00AD has no advance in Qt and draws nothing; where it ends a piece it stands for the hyphen
// that shows at the end of a wrapped line.
QString Visible(const QString& s) {
  if (!s.isEmpty() && s.back() == QChar(kSoftHyphen)) return s.left(s.size() - 1) + u'-';
  return s;
}

int ParseHexPair(const QString& s, int from, int fallback) {
  const QString pair = s.mid(from, 2);
  bool ok = false;
  const int v = pair.toInt(&ok, 16);
  return ok && !pair.isEmpty() && !pair.startsWith(u'-') && !pair.startsWith(u'+') ? v : fallback;
}

void ApplyFontAttributes(const QString& tag, FontState& state) {
  for (const std::u16string& raw : FontTagParts(tag.toStdU16String())) {
    const QString part = QString::fromStdU16String(raw);
    if (part.left(6).toUpper() == "COLOR=") {
      const QString hex = part.toUpper().remove(u'#').mid(6, 200).trimmed();
      state.colour = QColor(ParseHexPair(hex, 0, state.colour.red()), ParseHexPair(hex, 2, state.colour.green()),
                            ParseHexPair(hex, 4, state.colour.blue()));
    } else if (part.left(5).toUpper() == "FACE=") {
      state.font.setFamily(DesignFamily(part.mid(5, 200).trimmed()));
    } else if (part.left(5).toUpper() == "SIZE=") {
      bool ok = false;
      const int size = part.mid(5, 200).trimmed().toInt(&ok);
      if (ok) state.font.setPointSize(std::clamp(size, kMinFontSize, kMaxFontSize));
    }
  }
}

// One piece in measuring (layout) or drawing mode; tags change the current font either way.
void ProcessPiece(TMarkupPiece& piece, FontState& state, FontStack& stack, Metrics& metrics, int rectWidth,
                  QPainter* drawOn) {
  if (piece.tag) {
    const QString& t = piece.text;
    if (t == "<B>") state.font.setBold(true);
    else if (t == "</B>") state.font.setBold(false);
    else if (t == "<I>") state.font.setItalic(true);
    else if (t == "</I>") state.font.setItalic(false);
    else if (t == "<U>") state.font.setUnderline(true);
    else if (t == "</U>") state.font.setUnderline(false);
    else if (t == "<S>") state.font.setStrikeOut(true);
    else if (t == "</S>") state.font.setStrikeOut(false);
    else if (t == "</FONT>") stack.Pop();
    else if (t.startsWith("<FONT")) {
      stack.Push();
      ApplyFontAttributes(t, state);
    } else if (t == "<BR>") {
      if (!drawOn) {
        piece.y += metrics.For(state.font).height();
        piece.x = 0;
      }
    } else {
      piece.tag = false;  // unknown: drawn as text from here on
    }
    if (piece.tag) return;
  }
  piece.font = state.font;
  piece.colour = state.colour;
  const QFontMetrics& fm = metrics.For(state.font);
  if (drawOn) {
    drawOn->setFont(state.font);
    drawOn->setPen(state.colour);
    drawOn->drawText(QPoint(piece.x, piece.y + fm.ascent()), TrimTrailingSpaces(Visible(piece.text)));
    return;
  }
  const QString visible = Visible(piece.text);
  piece.w = metrics.Advance(state.font, visible);
  piece.h = fm.height();
  const int inkWidth = visible.endsWith(u' ') ? metrics.Advance(state.font, TrimTrailingSpaces(visible)) : piece.w;
  // Too wide for the rest of its line: on to the next, even from a line's start (a word wider
  // than the rectangle then leaves an empty line above it).
  if (piece.x + inkWidth > rectWidth) {
    piece.y += piece.h;
    piece.x = 0;
  }
}

void LayoutPass(std::vector<TMarkupPiece>& pieces, FontState& state, FontStack& stack, Metrics& metrics, int rectWidth) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    TMarkupPiece& piece = pieces[i];
    TMarkupPiece* prev = i > 0 ? &pieces[i - 1] : nullptr;
    if (prev) {
      piece.x = prev->x + prev->w;
      piece.y = prev->y;
    }
    ProcessPiece(piece, state, stack, metrics, rectWidth, nullptr);
    if (!prev) continue;
    if (piece.y > prev->y) {
      prev->lastInLine = true;
      prev->text = TrimSpaces(prev->text);
      if (!prev->tag) prev->w = metrics.Advance(prev->font, Visible(prev->text));
    } else if (!prev->text.isEmpty() && prev->text.back() == QChar(kSoftHyphen)) {
      // Mid-line the hyphen goes; the piece moves back by what the hyphen added to the width
      // (kerning makes that differ from the width of a lone '-').
      prev->text.chop(1);
      const int without = metrics.Advance(prev->font, prev->text);
      piece.x -= prev->w - without;
      prev->w = without;
    }
  }
}

void AlignLines(std::vector<TMarkupPiece>& pieces, TMarkupAlignment alignment, int rectWidth) {
  if (alignment == TMarkupAlignment::taLeftJustify) return;
  std::size_t i = 0;
  while (i < pieces.size()) {
    if (pieces[i].tag) {
      ++i;
      continue;
    }
    const int y = pieces[i].y;
    std::size_t end = i;
    int lineWidth = 0;
    for (std::size_t k = i; k < pieces.size(); ++k) {
      if (pieces[k].tag) continue;
      if (pieces[k].y != y) break;
      lineWidth = std::max(lineWidth, pieces[k].x + pieces[k].w);
      end = k + 1;
    }
    int shift = rectWidth - lineWidth;
    if (alignment == TMarkupAlignment::taCenter) shift /= 2;
    for (std::size_t k = i; k < end; ++k)
      if (!pieces[k].tag) pieces[k].x += shift;
    i = end;
  }
}

std::vector<TMarkupPiece> Pieces(const QString& text) {
  std::vector<TMarkupPiece> pieces;
  for (const TMarkupToken& t : TokenizeMarkup(PrepareMarkup(text.toStdU16String()))) {
    TMarkupPiece p;
    p.text = QString::fromStdU16String(t.text);
    p.tag = t.tag;
    pieces.push_back(std::move(p));
  }
  return pieces;
}

}  // namespace

TMarkupLayout LayoutMarkupText(const TMarkupCanvas& canvas, const QString& text, TMarkupAlignment alignment,
                               const QRect& rect) {
  TMarkupLayout out;
  out.pieces = Pieces(text);
  out.bottom = rect.top();
  if (out.pieces.empty()) return out;
  FontState state{canvas.font, canvas.pen};
  FontStack stack(state, 0);
  stack.Push();
  stack.SetFloor();
  Metrics metrics(canvas.device);
  LayoutPass(out.pieces, state, stack, metrics, rect.width());
  AlignLines(out.pieces, alignment, rect.width());
  for (TMarkupPiece& p : out.pieces) {
    if (p.tag) continue;
    p.x += rect.left();
    p.y += rect.top();
    out.bottom = std::max(out.bottom, p.y + p.h);
  }
  return out;
}

void DrawMarkupText(TMarkupCanvas& canvas, const QString& text, TMarkupAlignment alignment, QRect& rect,
                    bool measureOnly) {
  TMarkupLayout layout = LayoutMarkupText(canvas, text, alignment, rect);
  if (measureOnly) {
    rect.setBottom(layout.bottom - 1);  // QRect's bottom is inclusive: bottom() + 1 is the edge
    return;
  }
  if (!canvas.painter || layout.pieces.empty()) return;
  QPainter& p = *canvas.painter;
  p.save();
  p.setBrush(Qt::NoBrush);
  FontState state{canvas.font, canvas.pen};
  FontStack stack(state, 0);
  stack.Push();
  stack.SetFloor();
  Metrics metrics(canvas.device ? canvas.device : p.device());
  for (TMarkupPiece& piece : layout.pieces) ProcessPiece(piece, state, stack, metrics, rect.width(), &p);
  stack.Unwind();
  p.restore();
}

}  // namespace quor::ui
