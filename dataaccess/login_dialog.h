// The "Database Login" dialog: asks for the user name and password of a connection.
//
//   QString user = "alice", password;
//   if (!LoginDialog::ask("db", user, password)) ...  // cancelled
//
// The password lives only in the dialog's field and the caller's variable; the dialog never
// stores, logs or shows it.
#pragma once

#include <QDialog>
#include <functional>

class QLabel;
class QLineEdit;
class QDialogButtonBox;

namespace dataaccess {

class LoginDialog : public QDialog {
  Q_OBJECT
 public:
  LoginDialog(const QString& databaseName, const QString& userName, QWidget* parent = nullptr);
  ~LoginDialog() override;

  QString userName() const;
  QString password() const;
  QLineEdit* userNameEdit() const { return userEdit_; }
  QLineEdit* passwordEdit() const { return passwordEdit_; }
  QLabel* databaseLabel() const { return databaseLabel_; }
  QDialogButtonBox* buttons() const { return buttons_; }

  // Shows the dialog modally. On OK fills `userName` and `password` and returns true; on Cancel
  // returns false and leaves both as they were.
  static bool ask(const QString& databaseName, QString& userName, QString& password);

  // Tests see each dialog before it runs (to answer it from a timer).
  static void setShowHook(std::function<void(LoginDialog*)> hook);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QLabel* databaseLabel_;
  QLineEdit* userEdit_;
  QLineEdit* passwordEdit_;
  QDialogButtonBox* buttons_;
};

}  // namespace dataaccess
