// The status bar; see status_bar.h.
#include "widgets/status_bar.h"

#include <QLabel>
#include <stdexcept>

namespace widgets {
namespace {
// Serves as the label's minimum width and as panelWidth's answer, so the reported width stays 50
// however far the label has stretched.
constexpr int kDeclaredPanelWidth = 50;
}

TStatusBar::TStatusBar(QWidget* parent) : QStatusBar(parent), panel_(new QLabel(this)) {
  panel_->setObjectName(QStringLiteral("Panel0"));
  panel_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  // Plain text shows angle brackets in a message as typed instead of letting QLabel read them as
  // markup.
  panel_->setTextFormat(Qt::PlainText);
  panel_->setMinimumWidth(kDeclaredPanelWidth);
  addWidget(panel_, 1);
  setSizeGripEnabled(true);
}

void TStatusBar::checkIndex(int index) const {
  // The indexed accessors call this first, so a bad index throws before the panel is touched.
  if (index != 0) throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}

int TStatusBar::panelWidth(int index) const {
  checkIndex(index);
  return kDeclaredPanelWidth;
}

QString TStatusBar::panelText(int index) const {
  checkIndex(index);
  return panel_->text();
}

void TStatusBar::setPanelText(int index, const QString& text) {
  checkIndex(index);
  panel_->setText(text);
}

QLabel* TStatusBar::panel(int index) const {
  checkIndex(index);
  return panel_;
}

}  // namespace widgets
