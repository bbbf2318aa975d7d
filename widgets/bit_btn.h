// Buttons that show an image to the left of their caption.
//
// The image is drawn 4 pixels left of the caption, the pair centred in the button. The colour of
// the image's bottom-left pixel is its transparent colour. A disabled button shows a greyed look
// generated from the same image. The kinds bkYes, bkCancel and bkOK give the caption, the glyph,
// the dialog role (default button for Enter, cancel button for Esc) and the modal result that
// closes a dialog holding the button.
//
//   auto* b = new widgets::TBitBtn(groupBox);
//   b->setGlyph(QImage(":/images/db_to_excel.bmp"));
//   auto* yes = new widgets::TBitBtn(widgets::TBitBtn::bkYes, dialog);
#pragma once

#include <QImage>
#include <QPixmap>
#include <QPushButton>

namespace widgets {

// Modal results of the old class library; the value a dialog closes with.
enum TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6 };

// Transparent copy of `image`: every pixel of the bottom-left pixel's colour becomes clear.
QImage transparentFromBottomLeft(const QImage& image);
// The greyed look of a disabled button, generated from the (transparent) image.
QImage disabledLook(const QImage& transparentImage);

class TBitBtn : public QPushButton {
  Q_OBJECT
 public:
  enum Kind { bkCustom, bkOK, bkCancel, bkYes };
  static constexpr int kSpacing = 4;  // pixels between image and caption

  explicit TBitBtn(QWidget* parent = nullptr);
  TBitBtn(Kind kind, QWidget* parent = nullptr);

  Kind kind() const { return kind_; }
  int modalResult() const { return modalResult_; }
  void setModalResult(int result) { modalResult_ = result; }
  bool isCancel() const { return cancel_; }

  // Takes the image; its bottom-left pixel's colour is made transparent.
  void setGlyph(const QImage& image);
  QImage glyph() const { return glyph_; }
  QImage disabledGlyph() const { return disabledGlyph_; }

  // Where image and caption are drawn inside the button (for layout checks).
  QRect glyphRect() const;
  QRect captionRect() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void applyKind(Kind kind);
  void closeDialogWithResult();
  QSize contentSize() const;
  QString plainCaption() const;

  Kind kind_ = bkCustom;
  int modalResult_ = mrNone;
  bool cancel_ = false;
  QImage glyph_;
  QImage disabledGlyph_;
};

}  // namespace widgets
