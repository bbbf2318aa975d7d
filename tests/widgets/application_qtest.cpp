// The application object and the message boxes: title rule, full-stop rule, the kinds of box and
// what each shows, and the default error display for exceptions escaping event handlers.
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <stdexcept>
#include <vector>

#include "modal_answer.h"
#include "widgets/application.h"
#include "widgets/message_box.h"

using widgets::MessageKind;
using widgets::MessageRequest;

namespace {

// Collects every box through the hook while it lives; answers with the box's default button.
class SeenBoxes {
 public:
  // The hook captures this object's address and is replaced by an empty one in the destructor, not
  // by an earlier hook. Two of these alive at once would therefore interfere: the end of the inner
  // one would also end collection for the outer one.
  SeenBoxes() {
    widgets::setMessageHook([this](const MessageRequest& r) {
      boxes.push_back(r);
      // The answer is read afresh for each box, so a test can change it between two calls. While
      // it is unset, the request's own default button is returned.
      return answer.value_or(r.defaultButton);
    });
  }
  ~SeenBoxes() { widgets::setMessageHook({}); }
  std::vector<MessageRequest> boxes;
  std::optional<QMessageBox::StandardButton> answer;
};

// A button whose click handler throws, as a command handler does on failure; the handler runs
// guarded, as the forms connect theirs.
class ThrowingButton : public QPushButton {
 public:
  ThrowingButton() {
    connect(this, &QPushButton::clicked, this, [this] {
      widgets::runGuarded([this] {
        // Counting comes before the throw, so the count rises on each run of the handler even
        // though none of them finishes normally.
        ++clicks;
        throw std::runtime_error("Table1: Missing TableName property");
      });
    });
  }
  int clicks = 0;
};

// An object whose event handler throws on user events.
class ThrowingReceiver : public QObject {
 public:
  bool event(QEvent* e) override {
    // Nothing guards this throw, so it leaves event() itself and reaches whoever delivered the
    // event. That is the path ThrowingButton does not take, as its exception stays inside
    // runGuarded.
    if (e->type() == QEvent::User) throw std::runtime_error("Cannot connect to database 'db'");
    return QObject::event(e);
  }
};

}  // namespace

// Checks the title and full-stop rules as plain string functions first, then the boxes built on
// them, then the routes by which an exception ends in an error box. Most box tests put a SeenBoxes
// in place so that no window opens; realBoxes leaves the hook out and answers a live box instead.
// A slot with a partner ending in _data runs once for each row of that partner.
class ApplicationTest : public QObject {
  Q_OBJECT
 private slots:
  void titleFromExecutablePath_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("lower case name") << "/usr/bin/kestrel" << "kestrel";
    // The first letter keeps its case and the rest is lowered: KESTREL becomes Kestrel here, while
    // kESTREL further down becomes kestrel.
    QTest::newRow("upper case with extension") << "/opt/KESTREL.EXE" << "Kestrel";
    QTest::newRow("cut at the first full stop") << "/opt/my.tool.bin" << "my";
    // The folder has to be dropped before the cut at the full stop. Cutting the whole path first
    // would stop inside v1.2 and never reach the name.
    QTest::newRow("full stop in a folder only") << "/opt/v1.2/kESTREL" << "kestrel";
    QTest::newRow("mixed case") << "/x/DataMover" << "Datamover";
    QTest::newRow("one letter") << "/x/k" << "k";
    QTest::newRow("accented letters") << "/x/éLAN" << "élan";
    // Only LAN changes. With the row above, this shows that a first letter outside ASCII is also
    // left in the case it came in.
    QTest::newRow("accented capital first") << "/x/ÉLAN" << "Élan";
    QTest::newRow("digit first") << "/x/7ZIP" << "7zip";
    QTest::newRow("no folder") << "kestrel" << "kestrel";
    QTest::newRow("name starting with a full stop") << "/x/.hidden" << "";
  }
  void titleFromExecutablePath() {
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(widgets::titleForExecutable(path), title);
  }

  void runningApplicationTitleIsTheTestProgramsName() {
    // This ties the test to the name of its executable: building it under another name breaks this
    // check and the captions compared further down.
    QCOMPARE(widgets::applicationTitle(), QStringLiteral("application_qtest"));
  }

  void fullStopRule_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    // The rows fit one comparison on the last character: a code above that of the full stop (46)
    // gets a full stop added, and a code of 46 or below leaves the message alone. Letters, digits,
    // the slash (47) and the colon (58) are above it; the minus (45), the comma (44), quotes,
    // blanks and line breaks are not.
    QTest::newRow("letter") << "Table1: Missing TableName property"
                            << "Table1: Missing TableName property.";
    QTest::newRow("digit") << "error 12" << "error 12.";
    QTest::newRow("slash sorts after the full stop") << "c:/" << "c:/.";
    QTest::newRow("colon") << "reason:" << "reason:.";
    QTest::newRow("accented letter") << "café" << "café.";
    QTest::newRow("full stop") << "Done." << "Done.";
    // Just the last character counts, so a run is neither shortened nor extended.
    QTest::newRow("run of full stops") << "loading....." << "loading.....";
    QTest::newRow("closing parenthesis") << "(error $2402)" << "(error $2402)";
    QTest::newRow("single quote") << "Cannot connect to database 'db'"
                                  << "Cannot connect to database 'db'";
    QTest::newRow("double quote") << "name \"x\"" << "name \"x\"";
    QTest::newRow("exclamation mark") << "Stop!" << "Stop!";
    QTest::newRow("blank") << "trailing " << "trailing ";
    QTest::newRow("comma") << "a," << "a,";
    QTest::newRow("minus") << "a-" << "a-";
    QTest::newRow("line break") << "two\nlines\n" << "two\nlines\n";
    QTest::newRow("empty") << "" << "";
  }
  void fullStopRule() {
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(widgets::errorDisplayText(message), shown);
  }

  void eachKindOfBoxHasItsCaptionAndText() {
    SeenBoxes seen;
    widgets::showErrorMessage(QStringLiteral("Boom"));
    widgets::showNotice(QStringLiteral("Please open source db.."));
    // This text ends in a digit, which the full-stop rule would extend if it were an error. It
    // must come back unchanged, which shows that the rule is kept to error boxes.
    widgets::showInformation(QStringLiteral("BatchMove complete. Number of records applied: 3"));
    QCOMPARE(seen.boxes.size(), size_t(3));
    QCOMPARE(seen.boxes[0].kind, MessageKind::Error);
    QCOMPARE(seen.boxes[0].caption, QStringLiteral("application_qtest"));
    QCOMPARE(seen.boxes[0].text, QStringLiteral("Boom."));
    QCOMPARE(seen.boxes[1].kind, MessageKind::Notice);
    QCOMPARE(seen.boxes[1].caption, QStringLiteral("application_qtest"));
    QCOMPARE(seen.boxes[1].text, QStringLiteral("Please open source db.."));
    QCOMPARE(seen.boxes[2].kind, MessageKind::Information);
    QCOMPARE(seen.boxes[2].caption, QStringLiteral("Information"));
    QCOMPARE(seen.boxes[2].text, QStringLiteral("BatchMove complete. Number of records applied: 3"));
    for (const MessageRequest& box : seen.boxes) QCOMPARE(box.buttons, QMessageBox::Ok);
  }

  void confirmationReturnsTheAnswer() {
    SeenBoxes seen;
    // One collector serves both questions; changing its answer in between proves that the result
    // follows the button and not a fixed default.
    seen.answer = QMessageBox::No;
    QVERIFY(!widgets::confirm(QStringLiteral("Delete record?")));
    seen.answer = QMessageBox::Yes;
    QVERIFY(widgets::confirm(QStringLiteral("Delete record?")));
    QCOMPARE(seen.boxes[0].buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(seen.boxes[0].text, QStringLiteral("Delete record?"));
  }

  void realBoxes_data() {
    QTest::addColumn<int>("kind");
    // Both enums travel as int, a type the test data table can store without registering anything;
    // the test casts the kind back.
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("text");
    QTest::newRow("error") << int(MessageKind::Error) << int(QMessageBox::Critical)
                           << "application_qtest" << "It failed.";
    QTest::newRow("notice") << int(MessageKind::Notice) << int(QMessageBox::NoIcon)
                            << "application_qtest" << "Please open source db..";
    QTest::newRow("information") << int(MessageKind::Information)
                                 << int(QMessageBox::Information) << "Information" << "Done";
  }
  // Without a hook the real box opens: icon, caption, text, one OK, modal to the application.
  void realBoxes() {
    QFETCH(int, kind);
    QFETCH(int, icon);
    QFETCH(QString, caption);
    QFETCH(QString, text);
    // The values are copied out while the box is open and compared after it has closed. A failed
    // QCOMPARE inside the callback would leave only the callback, not the test.
    struct Seen {
      int icon = -1;
      QString caption, text;
      QMessageBox::StandardButtons buttons;
      Qt::WindowModality modality = Qt::NonModal;
      QPoint centre, screenCentre;
    } seen;
    bool inspected = false;
    // The callback has to be in place before the box is shown, because the show call does not
    // return until the box has been answered.
    answerNextModal([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      // The comma with void() gives the return expression the type void, as the lambda's other
      // path needs. Closing an unexpected window lets the blocked call end, and the unset flag
      // then fails the test.
      if (box == nullptr) return modal->close(), void();
      inspected = true;
      seen = {int(box->icon()), box->windowTitle(), box->text(), box->standardButtons(),
              box->windowModality(), box->frameGeometry().center(),
              box->screen()->availableGeometry().center()};
      box->button(QMessageBox::Ok)->click();
    });
    // The error row's text column holds the expected result with its full stop, so the input
    // without it is spelled out here. The other two kinds show their text as given.
    if (MessageKind(kind) == MessageKind::Error) widgets::showErrorMessage(QStringLiteral("It failed"));
    if (MessageKind(kind) == MessageKind::Notice) widgets::showNotice(text);
    if (MessageKind(kind) == MessageKind::Information) widgets::showInformation(text);
    QVERIFY(inspected);
    QCOMPARE(seen.icon, icon);
    QCOMPARE(seen.caption, caption);
    QCOMPARE(seen.text, text);
    QCOMPARE(seen.buttons, QMessageBox::Ok);
    QCOMPARE(seen.modality, Qt::ApplicationModal);
    if (MessageKind(kind) == MessageKind::Information) {
      // The distance is the sum of the horizontal and vertical offsets, which leaves room for
      // rounding: 1 and 1 pass, 2 and 1 do not.
      QVERIFY2((seen.centre - seen.screenCentre).manhattanLength() <= 2,
               qPrintable(QString("%1,%2").arg(seen.centre.x()).arg(seen.centre.y())));
    }
  }

  // An exception thrown by a click handler is shown and the loop goes on to the next event.
  void exceptionFromHandlerGoesToTheErrorDisplay() {
    SeenBoxes seen;
    ThrowingButton button;
    button.show();
    QTest::mouseClick(&button, Qt::LeftButton);
    // The second click shows that the first exception left the button and event delivery working.
    QTest::mouseClick(&button, Qt::LeftButton);
    QCOMPARE(button.clicks, 2);
    QCOMPARE(seen.boxes.size(), size_t(2));
    QCOMPARE(seen.boxes[0].kind, MessageKind::Error);
    QCOMPARE(seen.boxes[0].text, QStringLiteral("Table1: Missing TableName property."));
    QCOMPARE(seen.boxes[0].caption, QStringLiteral("application_qtest"));
  }

  // The application's notify is the last net: an exception escaping a receiver is shown and the
  // event counts as not handled.
  void notifyShowsAnExceptionEscapingTheReceiver() {
    SeenBoxes seen;
    ThrowingReceiver receiver;
    QEvent event(QEvent::User);
    // Calling notify directly, instead of posting the event, makes its return value available to
    // check.
    QVERIFY(!qApp->notify(&receiver, &event));
    QCOMPARE(seen.boxes.size(), size_t(1));
    QCOMPARE(seen.boxes[0].kind, MessageKind::Error);
    QCOMPARE(seen.boxes[0].text, QStringLiteral("Cannot connect to database 'db'"));
    QEvent other(QEvent::DynamicPropertyChange);  // ordinary events still pass, unnoticed
    qApp->notify(&receiver, &other);
    QCOMPARE(seen.boxes.size(), size_t(1));
  }
};

int main(int argc, char** argv) {
  // The application object must exist before any widget is made, and it is the one that qApp
  // reaches in the notify test.
  widgets::TApplication app(argc, argv);
  ApplicationTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "application_qtest.moc"
