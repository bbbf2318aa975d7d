// The "Database Login" dialog.
#include "dataaccess/login_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace dataaccess {

namespace {
// A static inside the function is created on first use, so setShowHook() can be called during
// start-up of other static objects. It is shared by each dialog that ask() creates.
std::function<void(LoginDialog*)>& showHook() {
  static std::function<void(LoginDialog*)> hook;
  return hook;
}
}  // namespace

LoginDialog::LoginDialog(const QString& databaseName, const QString& userName, QWidget* parent)
    : QDialog(parent),
      databaseLabel_(new QLabel(databaseName, this)),
      userEdit_(new QLineEdit(userName, this)),
      passwordEdit_(new QLineEdit(this)),
      buttons_(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)) {
  setWindowTitle(QStringLiteral("Database Login"));
  setObjectName(QStringLiteral("LoginDialog"));
  userEdit_->setObjectName(QStringLiteral("UserName"));
  passwordEdit_->setObjectName(QStringLiteral("Password"));
  passwordEdit_->setEchoMode(QLineEdit::Password);

  // The form has no parent of its own yet; addLayout() puts it under the dialog's layout, which
  // the dialog owns.
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Database:"), databaseLabel_);
  form->addRow(QStringLiteral("User Name:"), userEdit_);
  form->addRow(QStringLiteral("Password:"), passwordEdit_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons_);
  // accept() and reject() end exec() with the result that ask() compares.
  connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

  // Focus goes where typing is still needed.
  QLineEdit* first = userName.isEmpty() ? userEdit_ : passwordEdit_;
  setFocusProxy(first);
  first->setFocus();
}

LoginDialog::~LoginDialog() {
  // Leaves no copy of the password in the field's buffer.
  passwordEdit_->setText(QString(passwordEdit_->text().size(), QChar(0)));
  passwordEdit_->clear();
}

QString LoginDialog::userName() const {
  return userEdit_->text();
}
QString LoginDialog::password() const {
  return passwordEdit_->text();
}

// The choice is made again here because a show hook may have filled in the user name after the
// constructor ran.
void LoginDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  (userEdit_->text().isEmpty() ? userEdit_ : passwordEdit_)->setFocus();
}

// `userName` serves both ways: it fills the field beforehand and receives the answer. The dialog
// lives on the stack, so its fields are gone once the function returns.
bool LoginDialog::ask(const QString& databaseName, QString& userName, QString& password) {
  LoginDialog dialog(databaseName, userName);
  // The hook runs before exec(), which blocks until the dialog is closed; a timer set in the hook
  // fires inside exec().
  if (showHook()) showHook()(&dialog);
  if (dialog.exec() != QDialog::Accepted) return false;
  userName = dialog.userName();
  password = dialog.password();
  return true;
}

// An empty function removes the hook, since ask() tests it before calling.
void LoginDialog::setShowHook(std::function<void(LoginDialog*)> hook) {
  showHook() = std::move(hook);
}

}  // namespace dataaccess
