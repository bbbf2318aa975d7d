// The tick picture of the column selection dialog, loaded once at start from "check.bmp" in the
// process's current working folder and drawn transparently (its bottom-left pixel's colour is
// the transparent colour).
//
//   column_selection::LoadCheckBitmap();            // throws when the file is unusable
//   painter.drawImage(cell.topLeft(), *column_selection::CheckBitmap);
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <stdexcept>

namespace column_selection {

// Null until LoadCheckBitmap succeeds; owned by the module.
extern QImage* CheckBitmap;

// Loads "check.bmp" from the current working folder into CheckBitmap. Throws
// InvalidBitmapError when the file is missing, unreadable or not a valid Windows bitmap.
void LoadCheckBitmap();
// Releases CheckBitmap (at the end of the run).
void FreeCheckBitmap();

class InvalidBitmapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decodes the bytes of a Windows bitmap file after checking its headers against each other and
// the data size. Throws InvalidBitmapError naming what is wrong.
QImage decodeBitmap(const QByteArray& bytes);

}  // namespace column_selection
