// The "Database Login" dialog: its texts, the pre-filled user name, a hidden password, where the
// focus starts, and what OK and Cancel hand back through the default login handler.
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include "dataaccess/dataaccess.h"
#include "dataaccess/login_dialog.h"
#include "fixtures.h"

using namespace dataaccess;

namespace {

// The search is recursive, so labels inside nested widgets count as well.
QStringList labelTexts(const QWidget& w) {
  QStringList texts;
  for (const QLabel* label : w.findChildren<QLabel*>()) texts << label->text();
  return texts;
}

TEST(LoginDialogTest, ShowsTheConnectionNameAndTheOfferedUser) {
  // The dialog is never shown here, so all its texts must be in place once the constructor
  // returns.
  LoginDialog dialog("db", "alice");
  EXPECT_EQ(dialog.windowTitle(), "Database Login");
  const QStringList texts = labelTexts(dialog);
  for (const char* expected : {"Database:", "db", "User Name:", "Password:"})
    EXPECT_TRUE(texts.contains(expected)) << expected;
  EXPECT_EQ(dialog.userNameEdit()->text(), "alice");
  EXPECT_TRUE(dialog.passwordEdit()->text().isEmpty());
  EXPECT_EQ(dialog.passwordEdit()->echoMode(), QLineEdit::Password);
  EXPECT_NE(dialog.buttons()->button(QDialogButtonBox::Ok), nullptr);
  EXPECT_NE(dialog.buttons()->button(QDialogButtonBox::Cancel), nullptr);
}

TEST(LoginDialogTest, FocusStartsWhereTypingIsNeeded) {
  for (const QString& user : {QString("alice"), QString()}) {
    // A fresh dialog for each case: with a user name offered the focus belongs in the password
    // field, without one in the name field.
    LoginDialog dialog("db", user);
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    EXPECT_EQ(dialog.focusWidget(), user.isEmpty() ? dialog.userNameEdit() : dialog.passwordEdit())
        << "user '" << user.toStdString() << "'";
  }
}

class DefaultLoginHandler : public ::testing::Test {
 protected:
  // The hook's lambda captures this fixture, so it is removed before the fixture goes away.
  void TearDown() override { LoginDialog::setShowHook({}); }
  // Answers the next dialog: types `password`, then presses `button`.
  void answer(const QString& user, const QString& password,
              QDialogButtonBox::StandardButton button) {
    // The arguments are captured by copy because the hook runs after answer() has returned.
    LoginDialog::setShowHook([=, this](LoginDialog* dialog) {
      // A zero timer waits until events are next processed, so the typing and the click happen
      // after the hook has returned. With the dialog as context, the call is dropped if the dialog
      // is destroyed first.
      QTimer::singleShot(0, dialog, [=, this] {
        // Read before the next line overwrites it, so the test can see which name the dialog was
        // filled with.
        offered = dialog->userNameEdit()->text();
        dialog->userNameEdit()->setText(user);
        QTest::keyClicks(dialog->passwordEdit(), password);
        dialog->buttons()->button(button)->click();
      });
    });
  }
  QString offered;
};

TEST_F(DefaultLoginHandler, OkHandsBackNameAndPassword) {
  answer("bob", "pw-1", QDialogButtonBox::Ok);
  // The handler takes both by reference: user goes in as the offered name and comes back as the
  // one entered.
  QString user = "alice", password;
  EXPECT_TRUE(defaultLoginHandler()("db", user, password));
  EXPECT_EQ(offered, "alice");
  EXPECT_EQ(user, "bob");
  EXPECT_EQ(password, "pw-1");
}

TEST_F(DefaultLoginHandler, CancelLeavesBothAlone) {
  // Another name and a password are really typed before Cancel, so the unchanged variables show
  // that the entries were discarded.
  answer("bob", "pw-1", QDialogButtonBox::Cancel);
  QString user = "alice", password;
  EXPECT_FALSE(defaultLoginHandler()("db", user, password));
  EXPECT_EQ(user, "alice");
  EXPECT_TRUE(password.isEmpty());
}

}  // namespace
