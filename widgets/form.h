// The frame that the program's small fixed-size dialogs share: a dialog border with a close box
// and no minimise or maximise box, the button-face background, the form font, and the place at
// the centre of the desktop.
#pragma once

#include <QDialog>
#include <QFont>
#include <QSize>

namespace widgets {

// "MS Sans Serif" at `pixelSize`, falling back to the nearest sans font where it is missing.
QFont formFont(int pixelSize = 11);

// Gives `dialog` the fixed-size dialog border, `clientSize`, the form font and the button-face
// background colour.
void setUpFixedDialog(QDialog* dialog, QSize clientSize);

// Places a fixed-size top-level window at the centre of the primary screen (no-op without one).
void centreOnDesktop(QWidget* window);

}  // namespace widgets
