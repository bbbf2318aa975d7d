// The file dialogs on the screen (offscreen here): a full path typed into the file name box is
// taken with one Return, also while the completer's list of matching names is showing.
#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include "tests/widgets/modal_answer.h"
#include "widgets/file_dialogs.h"

namespace {

void touch(const QString& file) {
  QFile out(file);
  out.open(QIODevice::WriteOnly);
  out.write("x");
}

// Where a key typed now goes: the open popup (the completer's list) when one shows, as on a
// real screen, else the file name box.
QWidget* keyTarget(QLineEdit* edit) {
  if (QWidget* popup = QApplication::activePopupWidget()) return popup;
  return edit;
}

struct Typed {
  bool listShowed = false;
  QString problem;
};

// Types `text` into the dialog's file name box, waits until the completer's list shows (when
// `expectList`), highlights its first name (when `pick`), presses Return once and, should the
// dialog still be open, closes it.
void typeAndPressReturnOnce(QWidget* dialog, const QString& text, bool expectList, bool pick,
                            Typed& typed) {
  auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  if (!edit) {
    typed.problem = QStringLiteral("no file name box");
    dialog->close();
    return;
  }
  // Typing goes to an active window with the focus in the file name box, as on a screen (the
  // dialog treats the box differently when it has no focus).
  dialog->activateWindow();
  if (!QTest::qWaitForWindowActive(dialog)) typed.problem = QStringLiteral("dialog not active");
  edit->setFocus();
  edit->clear();
  QTest::keyClicks(edit, text);
  if (expectList) {
    QAbstractItemView* list = edit->completer() ? edit->completer()->popup() : nullptr;
    typed.listShowed = QTest::qWaitFor([&] { return list && list->isVisible(); }, 10000);
  }
  if (pick) QTest::keyClick(keyTarget(edit), Qt::Key_Down);
  QTest::keyClick(keyTarget(edit), Qt::Key_Return);
  QTest::qWait(50);
  if (dialog->isVisible()) {
    typed.problem = QStringLiteral("the dialog was still open after one Return");
    QMetaObject::invokeMethod(dialog, "reject");
  }
}

}  // namespace

class FileDialogsTest : public QObject {
  Q_OBJECT
 private slots:
  void oneReturnTakesATypedFullPath_data() {
    QTest::addColumn<bool>("save");
    QTest::addColumn<QStringList>("present");  // files in the folder
    QTest::addColumn<QString>("typed");        // name typed after the folder
    QTest::addColumn<bool>("listShows");
    QTest::addColumn<bool>("pick");       // the first name in the list highlighted with Down
    QTest::addColumn<QString>("chosen");  // name the dialog gives, after the folder
    QTest::newRow("open: the name shares its start with others")
        << false << QStringList{"book.xlsx", "book.xlsx.old", "book2.xlsx"} << "book.xlsx" << true
        << false << "book.xlsx";
    QTest::newRow("open: the only file")
        << false << QStringList{"only.xlsx"} << "only.xlsx" << true << false << "only.xlsx";
    QTest::newRow("open: a name picked in the list")
        << false << QStringList{"sales.xlsx", "other.xlsx"} << "sa" << true << true << "sales.xlsx";
    QTest::newRow("save: a new name that starts others")
        << true << QStringList{"report1.xlsx", "report2.xlsx"} << "report" << true << false
        << "report";
    QTest::newRow("save: an existing file") << true << QStringList{"out.xlsx", "out.xlsx.bak"}
                                            << "out.xlsx" << true << false << "out.xlsx";
    QTest::newRow("save: a name picked in the list")
        << true << QStringList{"plan.xlsx", "other.xlsx"} << "pl" << true << true << "plan.xlsx";
    QTest::newRow("save: a name nothing starts with")
        << true << QStringList{"a.xlsx"} << "new.xlsx" << false << false << "new.xlsx";
  }
  void oneReturnTakesATypedFullPath() {
    QFETCH(bool, save);
    QFETCH(QStringList, present);
    QFETCH(QString, typed);
    QFETCH(bool, listShows);
    QFETCH(bool, pick);
    QFETCH(QString, chosen);
    QTemporaryDir folder;
    for (const QString& name : present) touch(folder.filePath(name));
    const QString path = QDir(folder.path()).filePath(typed);

    widgets::setFileDialogHook({});
    widgets::TFileDialog dialog(save ? widgets::FileDialogKind::Save
                                     : widgets::FileDialogKind::Open);
    Typed result;
    answerNextModal(
        [&](QWidget* modal) { typeAndPressReturnOnce(modal, path, listShows, pick, result); });
    const bool accepted = dialog.execute();

    QVERIFY2(result.problem.isEmpty(), qPrintable(result.problem));
    if (listShows) QVERIFY2(result.listShowed, "the completer's list never showed");
    QVERIFY(accepted);
    QCOMPARE(dialog.fileName(), QDir(folder.path()).filePath(chosen));
  }
};

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  FileDialogsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "file_dialogs_qtest.moc"
