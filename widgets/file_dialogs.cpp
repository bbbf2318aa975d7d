// File dialogs; see file_dialogs.h.
#include "widgets/file_dialogs.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>

namespace widgets {
namespace {

FileDialogHook& hookSlot() {
  static FileDialogHook hook;
  return hook;
}

// While the completer's list of matching names shows, Return goes to the list. With a name
// highlighted in it (arrow keys, or the mouse resting on it) the completer only puts that name
// into the file name box and closes, so the user had to press Return a second time. Here the
// completer does its part and the same Return then goes on to the file name box, which accepts
// the dialog: one Return takes the typed or picked name.
class ReturnPassesTheCompleter : public QObject {
 public:
  ReturnPassesTheCompleter(QCompleter* completer, QLineEdit* edit)
      : QObject(edit), completer_(completer), list_(completer->popup()), edit_(edit) {
    list_->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != list_ || event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if (list_->currentIndex().isValid())
      static_cast<QObject*>(completer_)->eventFilter(watched, event);  // takes the highlighted name
    list_->hide();
    if (!edit_->window()->isVisible()) return true;  // the completer's part already ended it
    QKeyEvent forwarded(QEvent::KeyPress, key->key(), key->modifiers(), key->text());
    QCoreApplication::sendEvent(edit_, &forwarded);
    return true;
  }

 private:
  QCompleter* completer_;
  QAbstractItemView* list_;
  QLineEdit* edit_;
};

void letOneReturnTakeATypedName(QFileDialog& dialog) {
  auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  if (!edit || !edit->completer() || !edit->completer()->popup()) return;
  new ReturnPassesTheCompleter(edit->completer(), edit);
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
  letOneReturnTakeATypedName(dialog);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return files.front();
}

}  // namespace widgets
