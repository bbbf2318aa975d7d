// Message boxes; see message_box.h.
#include "widgets/message_box.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include "widgets/application.h"

namespace widgets {
namespace {

// Created on first use, so a hook can be set without depending on the order of static
// initialisation.
MessageHook& hookSlot() {
  static MessageHook hook;
  return hook;
}

QMessageBox::Icon iconFor(MessageKind kind) {
  switch (kind) {
    case MessageKind::Error:
      return QMessageBox::Critical;
    case MessageKind::Information:
      return QMessageBox::Information;
    case MessageKind::Confirmation:
      return QMessageBox::Question;
    case MessageKind::Notice:
    case MessageKind::RuntimeError:
      break;
  }
  return QMessageBox::NoIcon;
}

// A box that places itself in the middle of the screen once its final size is known.
class CentredMessageBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;
  bool centred = false;

 protected:
  // The base class runs first because it settles the box's size; the frame measured before that
  // could centre wrongly.
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    if (!centred) return;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
};

MessageRequest request(MessageKind kind, const QString& caption, const QString& text) {
  MessageRequest r;
  r.kind = kind;
  r.caption = caption;
  r.text = text;
  return r;
}

}  // namespace

void setMessageHook(MessageHook hook) { hookSlot() = std::move(hook); }

bool hasMessageHook() { return static_cast<bool>(hookSlot()); }

QMessageBox::StandardButton showMessage(const MessageRequest& r) {
  // The hook is asked before any widget is created, so a hooked call opens no window and runs no
  // modal loop.
  if (hookSlot()) return hookSlot()(r);
  // Owned by the application, modal to all of its windows.
  CentredMessageBox box(iconFor(r.kind), r.caption, r.text, r.buttons);
  box.setDefaultButton(r.defaultButton);
  box.setWindowModality(Qt::ApplicationModal);
  box.centred = r.kind == MessageKind::Information;
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

// "Missing name" gains a full stop, while "Done." stays, as its last character equals '.'. A
// closing bracket sorts before '.' and also stays, but a question mark sorts after it and becomes
// "?.". The empty check must come first, since back() needs a character.
QString errorDisplayText(const QString& message) {
  if (!message.isEmpty() && message.back().unicode() > u'.') return message + u'.';
  return message;
}

void showErrorMessage(const QString& message) {
  showMessage(request(MessageKind::Error, applicationTitle(), errorDisplayText(message)));
}

void showNotice(const QString& text) {
  showMessage(request(MessageKind::Notice, applicationTitle(), text));
}

void showInformation(const QString& text) {
  showMessage(request(MessageKind::Information, QStringLiteral("Information"), text));
}

// Yes is the default button, so Enter confirms. Any result other than Yes counts as a refusal.
bool confirm(const QString& text) {
  MessageRequest r = request(MessageKind::Confirmation, applicationTitle(), text);
  r.buttons = QMessageBox::Yes | QMessageBox::No;
  r.defaultButton = QMessageBox::Yes;
  return showMessage(r) == QMessageBox::Yes;
}

}  // namespace widgets
