// The open and save file dialogs: no filter, no default extension, no initial folder, no
// overwrite prompt; each opens with the name last chosen in it.
//
//   widgets::TSaveDialog dialog;
//   if (dialog.execute()) write(dialog.fileName());
//   widgets::setFileDialogHook([](auto kind, const QString&) { return std::optional("/tmp/a.xlsx"); });
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace widgets {

enum class FileDialogKind { Open, Save };

// When set, answers every file dialog instead of the screen: the chosen name, or nullopt for
// Cancel. It receives the name the dialog would open with.
using FileDialogHook =
    std::function<std::optional<QString>(FileDialogKind kind, const QString& initialName)>;
void setFileDialogHook(FileDialogHook hook);

// A component owned by its form (a QObject child of it), as the form's other components are.
class TFileDialog : public QObject {
 public:
  explicit TFileDialog(FileDialogKind kind, QWidget* parent = nullptr);

  // Shows the dialog modally; true when the user chose a file, whose name fileName() then holds.
  bool execute();
  QString fileName() const { return fileName_; }
  void setFileName(const QString& name) { fileName_ = name; }
  FileDialogKind kind() const { return kind_; }

 private:
  std::optional<QString> ask() const;

  FileDialogKind kind_;
  QWidget* parent_;
  QString fileName_;
};

class TOpenDialog : public TFileDialog {
 public:
  explicit TOpenDialog(QWidget* parent = nullptr) : TFileDialog(FileDialogKind::Open, parent) {}
};

class TSaveDialog : public TFileDialog {
 public:
  explicit TSaveDialog(QWidget* parent = nullptr) : TFileDialog(FileDialogKind::Save, parent) {}
};

}  // namespace widgets
