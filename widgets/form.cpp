/*
 * Gives small dialogs a common font, frame and background, and centres windows on the primary
 * screen. Centring uses the window's current size, so fix the size first.
 */
#include "widgets/form.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>

namespace widgets {

QFont formFont(int pixelSize) {
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelSize);
  return font;
}

void setUpFixedDialog(QDialog* dialog, QSize clientSize) {
  dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  dialog->setFixedSize(clientSize);
  dialog->setFont(formFont());
  QPalette pal = dialog->palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  dialog->setPalette(pal);
}

void centreOnDesktop(QWidget* window) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect desktop = screen->geometry();
  // On a 1920 by 1080 screen at the origin, a 300 by 200 window goes to (809, 439), as QRect's
  // centre there is (959, 539).
  window->move(desktop.center() - QPoint(window->width() / 2, window->height() / 2));
}

}  // namespace widgets
