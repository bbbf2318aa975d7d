// Bitmap buttons; see bit_btn.h.
#include "widgets/bit_btn.h"

#include <QAction>
#include <QDialog>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace widgets {
namespace {

constexpr int kGlyphSize = 18;
const QColor kKeyColour(255, 0, 255);

// A kind's glyph, drawn on the transparent key colour without smoothing so that the key colour
// stays exact around the picture.
QImage kindGlyph(TBitBtn::Kind kind) {
  // RGB32 carries no alpha, so the background can only be marked by colour. The strokes stay clear
  // of the bottom-left pixel (0,17), because that pixel is what transparentFromBottomLeft later
  // reads as the key.
  QImage image(kGlyphSize, kGlyphSize, QImage::Format_RGB32);
  image.fill(kKeyColour);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, false);
  if (kind == TBitBtn::bkCancel) {
    p.setPen(QPen(QColor(192, 0, 0), 3, Qt::SolidLine, Qt::SquareCap));
    p.drawLine(4, 4, 13, 13);
    p.drawLine(13, 4, 4, 13);
  } else {
    p.setPen(QPen(QColor(0, 128, 0), 3, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    const QPoint tick[] = {{3, 9}, {7, 13}, {14, 4}};
    p.drawPolyline(tick, 3);
  }
  return image;
}

}  // namespace

QImage transparentFromBottomLeft(const QImage& image) {
  if (image.isNull()) return {};
  QImage out = image.convertToFormat(QImage::Format_ARGB32);
  // Forcing alpha to 255 here and in the loop makes the match depend on colour alone. A pixel of
  // the key colour turns transparent wherever it lies, even inside the picture.
  const QRgb key = out.pixel(0, out.height() - 1) | 0xff000000u;
  for (int y = 0; y < out.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      if ((line[x] | 0xff000000u) == key) line[x] = 0;
    }
  }
  return out;
}

QImage disabledLook(const QImage& image) {
  // The embossed look: dark parts of the picture in shadow grey over a white highlight one pixel
  // down and right; light parts and the background vanish.
  QImage out(image.size(), QImage::Format_ARGB32);
  // A new QImage holds uninitialised pixels, and the loops below write only some of them.
  out.fill(Qt::transparent);
  if (image.isNull()) return out;
  const QImage src = image.convertToFormat(QImage::Format_ARGB32);
  const QRgb highlight = qRgb(255, 255, 255);
  const QRgb shadow = qRgb(128, 128, 128);
  // The alpha test comes first because a cleared pixel has value 0, whose grey level is also 0 and
  // would pass as dark. The cancel red (192,0,0) has grey level 66 and the tick green (0,128,0)
  // has 64, so both count as dark.
  auto isDark = [&](int x, int y) {
    const QRgb c = src.pixel(x, y);
    return qAlpha(c) != 0 && qGray(c) < 192;
  };
  for (int y = 0; y < src.height(); ++y) {
    for (int x = 0; x < src.width(); ++x) {
      if (isDark(x, y) && x + 1 < out.width() && y + 1 < out.height()) {
        out.setPixel(x + 1, y + 1, highlight);
      }
    }
  }
  // Running after the highlights lets shadow win wherever the two overlap, so white remains only
  // along the lower right edges of strokes.
  for (int y = 0; y < src.height(); ++y) {
    for (int x = 0; x < src.width(); ++x) {
      if (isDark(x, y)) out.setPixel(x, y, shadow);
    }
  }
  return out;
}

TBitBtn::TBitBtn(QWidget* parent) : QPushButton(parent) {
  // Slots run in the order they were connected, so handlers attached to clicked later run after
  // the dialog's done() has been called.
  connect(this, &QPushButton::clicked, this, &TBitBtn::closeDialogWithResult);
}

TBitBtn::TBitBtn(Kind kind, QWidget* parent) : TBitBtn(parent) { applyKind(kind); }

// bkCustom leaves caption, result and glyph as they are. A call adds settings without taking back
// those of an earlier kind.
void TBitBtn::applyKind(Kind kind) {
  kind_ = kind;
  switch (kind) {
    case bkOK:
      setText(QStringLiteral("OK"));
      modalResult_ = mrOk;
      setDefault(true);
      break;
    case bkYes:
      setText(QStringLiteral("&Yes"));
      modalResult_ = mrYes;
      setDefault(true);
      break;
    case bkCancel: {
      setText(QStringLiteral("Cancel"));
      modalResult_ = mrCancel;
      cancel_ = true;
      // Esc anywhere in the window presses the cancel button.
      auto* escape = new QAction(this);
      escape->setShortcut(Qt::Key_Escape);
      escape->setShortcutContext(Qt::WindowShortcut);
      connect(escape, &QAction::triggered, this, [this] {
        // Going through click() gives Esc the same path as the mouse, ending in
        // closeDialogWithResult.
        if (isEnabled() && isVisible()) click();
      });
      // A shortcut is active only once its action belongs to a widget; being the action's parent
      // is not enough.
      addAction(escape);
      break;
    }
    case bkCustom:
      return;
  }
  setGlyph(kindGlyph(kind));
}

// With mrNone, or in a window that is not a QDialog, a click closes nothing.
void TBitBtn::closeDialogWithResult() {
  if (modalResult_ == mrNone) return;
  if (auto* dialog = qobject_cast<QDialog*>(window())) dialog->done(modalResult_);
}

void TBitBtn::setGlyph(const QImage& image) {
  glyph_ = transparentFromBottomLeft(image);
  // Must follow the line above, since disabledLook tells background from picture by alpha.
  disabledGlyph_ = disabledLook(glyph_);
  updateGeometry();
  update();
}

// The caption as it appears on screen, for measuring. "&Save && E&xit" becomes "Save & Exit": the
// doubled ampersand is parked as \x01 while the single ones are removed.
QString TBitBtn::plainCaption() const {
  QString caption = text();
  caption.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
  caption.remove(u'&');
  caption.replace(u'\x01', u'&');
  return caption;
}

QSize TBitBtn::contentSize() const {
  const QString caption = plainCaption();
  const int textWidth = caption.isEmpty() ? 0 : fontMetrics().horizontalAdvance(caption);
  const int textHeight = caption.isEmpty() ? 0 : fontMetrics().height();
  int width = textWidth;
  int height = textHeight;
  if (!glyph_.isNull()) {
    width += glyph_.width() + (caption.isEmpty() ? 0 : kSpacing);
    height = std::max(height, glyph_.height());
  }
  return {width, height};
}

QRect TBitBtn::glyphRect() const {
  if (glyph_.isNull()) return {};
  const QSize content = contentSize();
  // Glyph and caption are centred as one group: a button 75 wide with content 50 wide starts at
  // 12. captionRect must compute the same left edge.
  const int left = (width() - content.width()) / 2;
  const int top = (height() - glyph_.height()) / 2;
  return {left, top, glyph_.width(), glyph_.height()};
}

QRect TBitBtn::captionRect() const {
  const QSize content = contentSize();
  int left = (width() - content.width()) / 2;
  if (!glyph_.isNull()) left += glyph_.width() + kSpacing;
  const int textWidth = plainCaption().isEmpty() ? 0 : fontMetrics().horizontalAdvance(plainCaption());
  const int textHeight = fontMetrics().height();
  return {left, (height() - textHeight) / 2, textWidth, textHeight};
}

QSize TBitBtn::sizeHint() const {
  const QSize content = contentSize();
  // Leaves 8 pixels at each side and 4 above and below, with a minimum height of 25. Content 13
  // high gives 25, content 18 high gives 26.
  return {content.width() + 16, std::max(content.height() + 8, 25)};
}

void TBitBtn::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  // With text and icon emptied, the style draws only the button's frame and the content is placed
  // by glyphRect and captionRect.
  option.text.clear();
  option.icon = QIcon();
  painter.drawControl(QStyle::CE_PushButtonBevel, option);

  // A pressed button moves its content one pixel down and right.
  const QPoint shift = isDown() ? QPoint(1, 1) : QPoint(0, 0);
  if (!glyph_.isNull()) {
    painter.drawImage(glyphRect().topLeft() + shift, isEnabled() ? glyph_ : disabledGlyph_);
  }
  const QRect caption = captionRect().translated(shift);
  // Takes the raw text(), not plainCaption(), because TextShowMnemonic itself turns the ampersands
  // into underlines.
  painter.drawItemText(caption.adjusted(0, 0, 1, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic,
                       palette(), isEnabled(), text(), QPalette::ButtonText);
  if (hasFocus()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = rect().adjusted(4, 4, -4, -4);
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
  }
}

}  // namespace widgets
