// File dialogs; see file_dialogs.h.
#include "widgets/file_dialogs.h"

#include <QFileDialog>
#include <QFileInfo>

namespace widgets {
namespace {

FileDialogHook& hookSlot() {
  static FileDialogHook hook;
  return hook;
}

}  // namespace

void setFileDialogHook(FileDialogHook hook) { hookSlot() = std::move(hook); }

TFileDialog::TFileDialog(FileDialogKind kind, QWidget* parent)
    : QObject(parent), kind_(kind), parent_(parent) {}

bool TFileDialog::execute() {
  std::optional<QString> chosen = ask();
  if (!chosen || chosen->isEmpty()) return false;
  fileName_ = *chosen;
  return true;
}

std::optional<QString> TFileDialog::ask() const {
  if (hookSlot()) return hookSlot()(kind_, fileName_);
  // Qt's own dialog: no desktop portal or helper program is started.
  QFileDialog dialog(parent_);
  dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
  if (kind_ == FileDialogKind::Save) {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
  } else {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
  }
  if (!fileName_.isEmpty()) {
    const QFileInfo last(fileName_);
    dialog.setDirectory(last.absolutePath());
    dialog.selectFile(last.fileName());
  }
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return files.front();
}

}  // namespace widgets
