// Bitmap buttons, the status bar and the file dialogs, driven offscreen.
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QSizeGrip>
#include <QTest>

#include "modal_answer.h"
#include "widgets/application.h"
#include "widgets/bit_btn.h"
#include "widgets/file_dialogs.h"
#include "widgets/status_bar.h"

using widgets::TBitBtn;

namespace {

// qRgb gives an alpha of 255, so this value can be compared with a whole ARGB pixel and matches
// only where the pixel is opaque.
const QRgb kMagenta = qRgb(255, 0, 255);

// A 32 x 32 picture on magenta: a dark square in the middle and a light one beside it.
QImage pictureOnMagenta() {
  QImage image(32, 32, QImage::Format_Indexed8);
  // In an indexed image setPixel takes a position in this table, not a colour: 0 is the magenta
  // background, 1 black, 2 white and 3 red.
  image.setColorTable({kMagenta, qRgb(0, 0, 0), qRgb(255, 255, 255), qRgb(220, 20, 60)});
  image.fill(0);
  // Rows 8 to 23 and columns 8 to 23 are filled, the left half black and the right half red. That
  // makes 16 * 16 = 256 pixels, a number the glyph test relies on.
  for (int y = 8; y < 24; ++y) {
    for (int x = 8; x < 16; ++x) image.setPixel(x, y, 1);
    for (int x = 16; x < 24; ++x) image.setPixel(x, y, 3);
  }
  // A lone white pixel far from the square shows whether small details survive the removal of the
  // background.
  image.setPixel(30, 2, 2);
  return image;
}

int countPixels(const QImage& image, const std::function<bool(QRgb)>& test) {
  int n = 0;
  // Converting first gives the test function an alpha value whatever format the image came in.
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < argb.height(); ++y)
    for (int x = 0; x < argb.width(); ++x) n += test(argb.pixel(x, y)) ? 1 : 0;
  return n;
}

}  // namespace

// Drives each control as a user would and then reads its state back. Button tests look at pixels,
// geometry and the result of a running dialog; the status bar is checked in a shown window,
// because its panel gets its real width from layout. The file dialogs are tested twice, once
// through a hook that answers at once and once with the real dialog open.
class ControlsTest : public QObject {
  Q_OBJECT
 private slots:
  // Runs after each test function and each data row, even a failed one. The hook set below
  // captures local variables by reference, so it must not outlive its test.
  void cleanup() { widgets::setFileDialogHook({}); }

  // ---- TBitBtn ----

  void glyphBackgroundIsTransparent() {
    TBitBtn button;
    button.setGlyph(pictureOnMagenta());
    const QImage glyph = button.glyph();
    QCOMPARE(glyph.size(), QSize(32, 32));
    QCOMPARE(qAlpha(glyph.pixel(0, 31)), 0);
    // The top-left corner is not the pixel the key is taken from, so this shows that every pixel
    // of that colour is cleared, not just the sampled one.
    QCOMPARE(qAlpha(glyph.pixel(0, 0)), 0);
    QCOMPARE(glyph.pixel(10, 10), qRgb(0, 0, 0));
    // The square's 256 pixels and the single white one stay visible, 257 of 1024; the magenta is
    // gone.
    QCOMPARE(countPixels(glyph, [](QRgb c) { return qAlpha(c) != 0; }), 16 * 16 + 1);
  }

  // The key is the bottom-left pixel's colour, whatever colour that is.
  void transparentColourIsTakenFromTheBottomLeftPixel() {
    QImage image(4, 4, QImage::Format_RGB32);
    // Green also fills the bottom-left pixel (0, 3), so green is the key here and the magenta
    // pixel must survive. A fixed magenta key would fail both checks.
    image.fill(qRgb(0, 128, 0));
    image.setPixel(1, 1, kMagenta);
    const QImage out = widgets::transparentFromBottomLeft(image);
    QCOMPARE(qAlpha(out.pixel(0, 0)), 0);
    QCOMPARE(out.pixel(1, 1), kMagenta);
  }

  void disabledLookIsGreyAndDrawnInstead() {
    TBitBtn button;
    button.setGlyph(pictureOnMagenta());
    const QImage greyed = button.disabledGlyph();
    // Without this check an entirely transparent image would pass the grey test below, as it has
    // no visible pixel to fail it.
    QVERIFY(countPixels(greyed, [](QRgb c) { return qAlpha(c) != 0; }) > 0);
    QCOMPARE(countPixels(greyed, [](QRgb c) {
               return qAlpha(c) != 0 && !(qRed(c) == qGreen(c) && qGreen(c) == qBlue(c));
             }),
             0);
    button.resize(121, 41);
    button.setEnabled(false);
    const QImage drawn = button.grab().toImage();
    // Setting the alpha bits on both sides compares colour alone, whatever alpha the grabbed image
    // carries. The red is the picture's own, so finding it would mean the normal glyph was drawn
    // on the disabled button.
    QCOMPARE(countPixels(drawn, [](QRgb c) { return (c | 0xff000000u) == qRgb(220, 20, 60); }), 0);
    QCOMPARE(countPixels(drawn, [](QRgb c) { return (c | 0xff000000u) == kMagenta; }), 0);
    button.setEnabled(true);
    const QImage enabled = button.grab().toImage();
    // Finding the red once the button is enabled proves that the zero count above was not caused
    // by a glyph that is never drawn.
    QVERIFY(countPixels(enabled, [](QRgb c) { return (c | 0xff000000u) == qRgb(220, 20, 60); }) > 0);
    QCOMPARE(countPixels(enabled, [](QRgb c) { return (c | 0xff000000u) == kMagenta; }), 0);
  }

  void imageSitsFourPixelsLeftOfTheCaptionThePairCentred_data() {
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("width");
    QTest::newRow("EXCEL--> DB") << "EXCEL--> DB" << 121;
    QTest::newRow("DB-->EXCEL") << "DB-->EXCEL" << 113;
    QTest::newRow("DB-->DBF") << "DB-->DBF" << 113;
  }
  void imageSitsFourPixelsLeftOfTheCaptionThePairCentred() {
    QFETCH(QString, caption);
    QFETCH(int, width);
    TBitBtn button;
    QFont font = button.font();
    // Bold changes the caption's width, so the font is set before the rectangles are read; the
    // expected width is measured with the same font.
    font.setBold(true);
    button.setFont(font);
    button.setText(caption);
    button.setGlyph(pictureOnMagenta());
    button.resize(width, 41);
    const QRect image = button.glyphRect();
    const QRect text = button.captionRect();
    QCOMPARE(image.size(), QSize(32, 32));
    // QRect::right() is the last column inside the rectangle, hence the + 1: an image at 10 with
    // width 32 has right() 41, and the gap starts at 42.
    QCOMPARE(text.left() - (image.right() + 1), TBitBtn::kSpacing);
    QCOMPARE(text.width(), button.fontMetrics().horizontalAdvance(caption));
    const int leftMargin = image.left();
    const int rightMargin = width - (text.right() + 1);
    // An odd remainder cannot be split evenly. If image, gap and caption took 106 of 121 pixels,
    // the 15 left over would give margins of 7 and 8.
    QVERIFY2(std::abs(leftMargin - rightMargin) <= 1, qPrintable(QString("%1 vs %2").arg(leftMargin).arg(rightMargin)));
    // Integer division puts the image at 4, with 5 pixels left below it.
    QCOMPARE(image.top(), (41 - 32) / 2);
  }

  void kinds_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("modalResult");
    QTest::addColumn<bool>("isDefault");
    QTest::addColumn<bool>("isCancel");
    QTest::newRow("bkYes") << int(TBitBtn::bkYes) << "&Yes" << int(widgets::mrYes) << true << false;
    QTest::newRow("bkOK") << int(TBitBtn::bkOK) << "OK" << int(widgets::mrOk) << true << false;
    QTest::newRow("bkCancel") << int(TBitBtn::bkCancel) << "Cancel" << int(widgets::mrCancel)
                              << false << true;
  }
  // Each kind has its caption, a glyph, its role, and closes its dialog with its modal result.
  void kinds() {
    QFETCH(int, kind);
    QFETCH(QString, caption);
    QFETCH(int, modalResult);
    QFETCH(bool, isDefault);
    QFETCH(bool, isCancel);
    QDialog dialog;
    auto* button = new TBitBtn(TBitBtn::Kind(kind), &dialog);
    QCOMPARE(button->text(), caption);
    QCOMPARE(button->modalResult(), modalResult);
    QCOMPARE(button->isDefault(), isDefault);
    QCOMPARE(button->isCancel(), isCancel);
    QVERIFY(!button->glyph().isNull());
    QCOMPARE(qAlpha(button->glyph().pixel(0, button->glyph().height() - 1)), 0);
    // exec() blocks, so the click is queued beforehand and fires inside the dialog's own event
    // loop. The dialog returns only if that click closes it.
    QTimer::singleShot(0, button, [button] { QTest::mouseClick(button, Qt::LeftButton); });
    QCOMPARE(dialog.exec(), modalResult);
  }

  void keysPressTheDefaultAndCancelButtons_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("result");
    QTest::newRow("Enter") << int(Qt::Key_Return) << int(widgets::mrYes);
    QTest::newRow("Esc") << int(Qt::Key_Escape) << int(widgets::mrCancel);
  }
  void keysPressTheDefaultAndCancelButtons() {
    QFETCH(int, key);
    QFETCH(int, result);
    QDialog dialog;
    auto* yes = new TBitBtn(TBitBtn::bkYes, &dialog);
    auto* cancel = new TBitBtn(TBitBtn::bkCancel, &dialog);
    cancel->move(100, 0);
    auto* edit = new QLineEdit(&dialog);  // focus elsewhere than on the buttons
    edit->move(0, 40);
    int cancelClicks = 0;
    connect(cancel, &QPushButton::clicked, [&] { ++cancelClicks; });
    QTimer::singleShot(0, &dialog, [&] {
      edit->setFocus();
      QVERIFY(QTest::qWaitForWindowActive(&dialog));
      // The key goes to the widget with the focus, the line edit, and must find its way from there
      // to the right button. Without an active window there might be no focus widget, hence the
      // wait before it.
      QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    });
    QCOMPARE(dialog.exec(), result);
    // Esc must press the Cancel button itself, not merely close the dialog, so its click is
    // counted: one for Esc, none for Enter.
    QCOMPARE(cancelClicks, result == widgets::mrCancel ? 1 : 0);
    Q_UNUSED(yes);
  }

  void customButtonDoesNotCloseItsDialog() {
    QDialog dialog;
    auto* button = new TBitBtn(&dialog);
    button->setText(QStringLiteral("Connect"));
    // Shown with show() and not exec(), so the test carries on and can see that the dialog is
    // still open after the click.
    dialog.show();
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(dialog.isVisible());
    QCOMPARE(button->modalResult(), int(widgets::mrNone));
  }

  // ---- TStatusBar ----

  void statusBarHasOneStretchingPanelAndASizeGrip() {
    QWidget window;
    auto* bar = new widgets::TStatusBar(&window);
    window.resize(396, 306);
    // 287 + 19 = 306, so the bar ends exactly at the window's bottom edge.
    bar->setGeometry(0, 287, 396, 19);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(bar->panelCount(), 1);
    // This is the width set for the panel, not the one on the screen, which the checks below
    // expect to stretch past 300 and then 500 as the bar grows.
    QCOMPARE(bar->panelWidth(0), 50);
    QCOMPARE(bar->panelText(0), QString());
    const QString longText = QStringLiteral("a status text far wider than fifty pixels");
    bar->setPanelText(0, longText);
    QCOMPARE(bar->panelText(0), longText);
    QVERIFY(bar->isSizeGripEnabled());
    QVERIFY(bar->findChild<QSizeGrip*>() != nullptr);
    QTRY_VERIFY(bar->panel(0)->width() > 300);
    bar->resize(600, 19);
    QTRY_VERIFY(bar->panel(0)->width() > 500);
    // With a single panel only index 0 is valid, so 1 is the first index past the end.
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, bar->setPanelText(1, QStringLiteral("x")));
  }

  // ---- File dialogs ----

  void hookAnswersAndTheLastNameComesBack() {
    QStringList offered;
    // One answer is used up per execute(), so the list must hold as many entries as there are
    // calls. The empty one in the middle is turned into nullopt below, which stands for a
    // cancelled dialog.
    QStringList answers = {QStringLiteral("/tmp/first.xlsx"), QString(), QStringLiteral("/tmp/b.dbf")};
    QList<widgets::FileDialogKind> kinds;
    widgets::setFileDialogHook([&](widgets::FileDialogKind kind,
                                   const QString& initial) -> std::optional<QString> {
      offered << initial;
      kinds << kind;
      const QString answer = answers.takeFirst();
      return answer.isEmpty() ? std::nullopt : std::optional<QString>(answer);
    });
    widgets::TSaveDialog dialog;
    QVERIFY(dialog.execute());
    QCOMPARE(dialog.fileName(), QStringLiteral("/tmp/first.xlsx"));
    QVERIFY(!dialog.execute());  // cancelled: the name stays
    QCOMPARE(dialog.fileName(), QStringLiteral("/tmp/first.xlsx"));
    QVERIFY(dialog.execute());
    // Each entry is the name offered at opening. The third is still first.xlsx because the
    // cancelled call in between changed nothing; b.dbf was chosen last and is never offered.
    QCOMPARE(offered, QStringList({QString(), QStringLiteral("/tmp/first.xlsx"),
                                   QStringLiteral("/tmp/first.xlsx")}));
    QCOMPARE(kinds, QList<widgets::FileDialogKind>(3, widgets::FileDialogKind::Save));
  }

  void realDialogs_data() {
    QTest::addColumn<bool>("save");
    QTest::newRow("open") << false;
    QTest::newRow("save") << true;
  }
  // The real dialog: no filter, no default extension, no overwrite prompt, the last name chosen.
  void realDialogs() {
    QFETCH(bool, save);
    QTemporaryDir folder;
    const QString last = folder.filePath(QStringLiteral("book.xlsx"));
    // Leaves an empty file on disk, since the temporary QFile closes at the end of the statement.
    // The open dialog needs an existing file to accept, and for saving it creates the case where
    // an overwrite prompt could appear.
    QFile(last).open(QIODevice::WriteOnly);
    std::unique_ptr<widgets::TFileDialog> dialog;
    if (save) dialog = std::make_unique<widgets::TSaveDialog>();
    else dialog = std::make_unique<widgets::TOpenDialog>();
    dialog->setFileName(last);
    bool inspected = false;
    answerNextModal([&](QWidget* modal) {
      auto* box = qobject_cast<QFileDialog*>(modal);
      QVERIFY(box != nullptr);
      inspected = true;
      QCOMPARE(box->acceptMode(), save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
      QVERIFY(box->testOption(QFileDialog::DontConfirmOverwrite));
      QVERIFY(box->defaultSuffix().isEmpty());
      // Qt may list a catch-all entry of its own when no filter is set, so one entry is allowed.
      QVERIFY(box->nameFilters().size() <= 1);
      QCOMPARE(box->directory().absolutePath(), QFileInfo(folder.path()).absoluteFilePath());
      QCOMPARE(box->selectedFiles().value(0), last);
      // accept() is protected in QFileDialog, so it is called by name through the meta-object.
      QMetaObject::invokeMethod(box, "accept");
    });
    QVERIFY(dialog->execute());
    // Guards against a run in which the callback never reached a file dialog, which would have
    // skipped every check inside it.
    QVERIFY(inspected);
    QCOMPARE(dialog->fileName(), last);
  }
};

int main(int argc, char** argv) {
  widgets::TApplication app(argc, argv);
  ControlsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "controls_qtest.moc"
