// Message boxes of the program: the default error display, the plain notice, the information
// message and yes/no confirmations, all through one entry point so tests can see and answer
// every box without a modal loop.
//
//   widgets::showErrorMessage("Table1: Missing TableName property");  // adds the full stop
//   widgets::setMessageHook([](const widgets::MessageRequest& r) { seen << r; return r.defaultButton; });
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

namespace widgets {

enum class MessageKind {
  Error,         // critical icon, OK, application title
  Notice,        // no icon, OK, application title
  Information,   // information icon, "Information", OK, centred on the screen
  Confirmation,  // question icon, Yes/No, application title
  RuntimeError,  // no icon, OK, "Error"; shown when the program cannot start
};

struct MessageRequest {
  MessageKind kind = MessageKind::Notice;
  QString caption;
  QString text;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  QMessageBox::StandardButton defaultButton = QMessageBox::Ok;
};

// When a hook is set it receives every box instead of the screen and returns the button pressed.
using MessageHook = std::function<QMessageBox::StandardButton(const MessageRequest&)>;
void setMessageHook(MessageHook hook);
bool hasMessageHook();

// Shows the box (or hands it to the hook) and returns the button pressed.
QMessageBox::StandardButton showMessage(const MessageRequest& request);

// The error text as the default error display shows it: a full stop is added when the last
// character sorts after '.' in character code order.
QString errorDisplayText(const QString& message);

// The default error display: critical icon, OK, caption = the application title.
void showErrorMessage(const QString& message);
// A plain notice: no icon, OK, caption = the application title.
void showNotice(const QString& text);
// The information message: information icon, caption "Information", OK, centred on the screen.
void showInformation(const QString& text);
// A yes/no question captioned with the application title; true for Yes.
bool confirm(const QString& text);

}  // namespace widgets
