// Start-up: the tick picture "check.bmp" from the working folder, the "Runtime error 217" box and
// exit code when it is unusable (the real program under a private X server), and the committed
// button images.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include "column_selection/check_bitmap.h"
#include "widgets/application.h"

namespace {

// The tests judge two things: the real program, started in a private X server through the driver
// script, and the bitmap functions of column_selection, called in this process. Both are fed the
// committed pictures from this folder. Several broken pictures are cut or patched from the good
// check.bmp in memory, so the committed file stays as it is.
const QString kResources = QStringLiteral(KESTREL_RESOURCES);

// A file that cannot be opened gives empty bytes, not a failure, so a caller that depends on the
// content has to check it. For a run that left no "stderr" file this simply means empty text.
QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// Creates the file or empties an existing one. The helper must stay void because QVERIFY returns
// from the enclosing function when it fails.
void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

// Overwrites four bytes from offset `at` in little-endian order, the order of BMP headers. The
// array is taken by value, so one good picture can serve many rows unchanged. The caller must keep
// at + 4 within the array.
QByteArray withU32(QByteArray bytes, int at, quint32 value) {
  qToLittleEndian(value, bytes.data() + at);
  return bytes;
}

// The same for header fields of two bytes, such as the planes at 26 and the bits per pixel at 28.
QByteArray withU16(QByteArray bytes, int at, quint16 value) {
  qToLittleEndian(value, bytes.data() + at);
  return bytes;
}

struct ProgramRun {
  QString output;  // what drive_program.sh printed
  QString stderrText;
  // Stays -1 when the output holds no "exit=" text, so a run that broke off early cannot pass for
  // one that ended with an expected code.
  int exitCode = -1;
};

// Runs the program in `folder` under xvfb-run and answers it as drive_program.sh does.
ProgramRun runProgramOnce(const QString& mode, const QString& program, const QString& folder) {
  // Handed to the script as its output folder. What is needed from it must be read before this
  // function returns, because the folder is removed then.
  QTemporaryDir out;
  QProcess process;
  // Messages of xvfb-run and of the script both end up in `output`, which the tests print when a
  // check fails.
  process.setProcessChannelMode(QProcess::MergedChannels);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // A platform forced on the test run, such as "offscreen", would be inherited by the program and
  // keep its windows off the X server.
  env.remove(QStringLiteral("QT_QPA_PLATFORM"));
  process.setProcessEnvironment(env);
  process.start(QStringLiteral("xvfb-run"),
                {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1280x1024x24"),
                 QStringLiteral("bash"), QStringLiteral(KESTREL_DRIVER_SCRIPT), mode, program, folder,
                 out.path()});
  // Waits up to 400 seconds. A run that has printed no "exit=" text by then keeps the exit code
  // -1.
  process.waitForFinished(400000);
  ProgramRun run;
  run.output = QString::fromUtf8(process.readAll());
  run.stderrText = QString::fromUtf8(readFile(out.filePath(QStringLiteral("stderr"))));
  // The program's code is taken from the script's text because process.exitCode() would be that of
  // xvfb-run. From "exit=217" the capture is "217".
  const QRegularExpressionMatch exit =
      QRegularExpression(QStringLiteral("exit=(\\d+)")).match(run.output);
  if (exit.hasMatch()) run.exitCode = exit.captured(1).toInt();
  return run;
}

// xvfb-run -a can lose the race for a display number against another X server starting at the
// same moment on this machine; such a run never reached the program's own code and is repeated.
ProgramRun runProgram(const QString& mode, const QString& program, const QString& folder) {
  ProgramRun run;
  // At most three runs. The last one is returned even if it lost the race too, and the caller's
  // checks then fail with its output.
  for (int attempt = 0; attempt < 3; ++attempt) {
    run = runProgramOnce(mode, program, folder);
    if (!run.stderrText.contains(QStringLiteral("could not connect to display"))) break;
  }
  return run;
}

// Looks both tools up on PATH. The tests that start the program skip without them, so the rest can
// still run on a machine that lacks them.
bool haveDisplayTools() {
  return !QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty() &&
         !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty();
}

}  // namespace

// QTest calls the private slots as tests. A slot whose name ends in _data fills a table first, and
// the test of the same name then runs once per row, reading its columns with QFETCH.
class StartupTest : public QObject {
  Q_OBJECT
 private slots:
  // `situation` picks the branch that prepares the folders; "missing" matches none, so the working
  // folder stays empty. `reason` is text that standard error must contain.
  void runtimeErrorWhenCheckBitmapIsUnusable_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << "missing" << "No such file or directory";
    // A good picture lies beside the program here. Getting the same reason as for a missing file
    // shows that the program's own folder is not searched.
    QTest::newRow("only in the program's folder") << "program folder" << "No such file or directory";
    QTest::newRow("not a bitmap") << "text" << "not a bitmap file";
    QTest::newRow("bitmap cut short") << "cut" << "cut short";
  }
  void runtimeErrorWhenCheckBitmapIsUnusable() {
    QFETCH(QString, situation);
    QFETCH(QString, reason);
    if (!haveDisplayTools()) QSKIP("xvfb-run or xdotool missing (scripts/install-deps.sh)");
    QTemporaryDir work, programFolder;
    QString program = QStringLiteral(KESTREL_PROGRAM);
    const QByteArray tick = readFile(kResources + "/check.bmp");
    // An unreadable resource would give empty bytes, and the cases below would then run without a
    // real tick.
    QVERIFY(!tick.isEmpty());
    if (situation == "program folder") {
      // The program is copied so that a picture can be put beside it without touching the folder
      // it was built in.
      const QString copy = programFolder.filePath(QStringLiteral("kestrel"));
      QVERIFY(QFile::copy(program, copy));
      QFile(copy).setPermissions(QFile(program).permissions());
      writeFile(programFolder.filePath(QStringLiteral("check.bmp")), tick);
      program = copy;
    } else if (situation == "text") {
      writeFile(work.filePath(QStringLiteral("check.bmp")), "this is not a picture\n");
    } else if (situation == "cut") {
      // Twenty bytes less still leaves the headers whole, so the fault is found in the pixel data
      // and not in the signature.
      writeFile(work.filePath(QStringLiteral("check.bmp")), tick.left(tick.size() - 20));
    }
    const ProgramRun run = runProgram(QStringLiteral("error"), program, work.path());
    QVERIFY2(run.output.contains(QStringLiteral("window=Error")),
             qPrintable(run.output + run.stderrText));
    QVERIFY2(!run.output.contains(QStringLiteral("main-window")), qPrintable(run.output));
    // The error number fits into the eight bits of a Unix exit status, so it arrives unchanged.
    QCOMPARE(run.exitCode, 217);
    // With MultilineOption the message must fill a line of its own, whatever else is on standard
    // error. The address is checked for its form only: eight capital hexadecimal digits.
    const QRegularExpression text(QStringLiteral("^Runtime error 217 at [0-9A-F]{8}$"),
                                  QRegularExpression::MultilineOption);
    QVERIFY2(text.match(run.stderrText).hasMatch(), qPrintable(run.stderrText));
    // The box shows no reason; standard error names the file in the working folder and the fault.
    const QString reasonLine = QStringLiteral(": ") +
                               QDir(work.path()).absoluteFilePath(QStringLiteral("check.bmp")) +
                               QStringLiteral(": ");
    QVERIFY2(run.stderrText.contains(reasonLine), qPrintable(run.stderrText));
    QVERIFY2(run.stderrText.contains(reason), qPrintable(run.stderrText));
  }

  // With check.bmp in the working folder the main window opens and no error box shows.
  void mainWindowOpensWithCheckBitmapInTheWorkingFolder() {
    if (!haveDisplayTools()) QSKIP("xvfb-run or xdotool missing (scripts/install-deps.sh)");
    QTemporaryDir work, config;
    writeFile(work.filePath(QStringLiteral("check.bmp")), readFile(kResources + "/check.bmp"));
    // An empty dBASE folder as the only alias keeps the run away from the user's own data.
    QDir().mkpath(config.filePath(QStringLiteral("data")));
    writeFile(config.filePath(QStringLiteral("kestrel.ini")),
              ("[ONLY]\nTYPE=DBASE\nPATH=" + config.filePath(QStringLiteral("data")) + "\n").toUtf8());
    // Reaches the program because runProgramOnce() hands on this process's environment. It is
    // unset after the run so that later tests do not inherit it.
    qputenv("KESTREL_CONFIG", config.filePath(QStringLiteral("kestrel.ini")).toUtf8());
    const ProgramRun run = runProgram(QStringLiteral("main"), QStringLiteral(KESTREL_PROGRAM), work.path());
    qunsetenv("KESTREL_CONFIG");
    QVERIFY2(run.output.contains(QStringLiteral("window=KESTREL")),
             qPrintable(run.output + run.stderrText));
    QVERIFY2(!run.stderrText.contains(QStringLiteral("Runtime error")), qPrintable(run.stderrText));
  }

  // The offsets are those of a BMP file: pixel offset at 10, then the info header with its size at
  // 14, width at 18, height at 22, planes at 26, bits per pixel at 28 and compression at 30. A
  // patched row changes one field of a good picture, so a refusal points at that field.
  void checkBitmapValidation_data() {
    const QByteArray good = readFile(kResources + "/check.bmp");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::newRow("the committed tick") << good << true;
    QTest::newRow("empty file") << QByteArray() << false;
    QTest::newRow("text") << QByteArray("BM but only words, no header at all") << false;
    QTest::newRow("wrong signature") << QByteArray("XX").append(good.mid(2)) << false;
    QTest::newRow("pixel data cut short") << good.left(good.size() - 1) << false;
    // One more than the 40 bytes of a BITMAPINFOHEADER: a size that is merely large enough does
    // not do.
    QTest::newRow("unknown header size") << withU32(good, 14, 41) << false;
    QTest::newRow("pixel offset past the end") << withU32(good, 10, good.size() + 10) << false;
    QTest::newRow("pixel offset inside the header") << withU32(good, 10, 20) << false;
    QTest::newRow("zero width") << withU32(good, 18, 0) << false;
    // The largest signed 32-bit height. A byte count computed from it in 32 bits would overflow.
    QTest::newRow("huge height") << withU32(good, 22, 0x7fffffff) << false;
    QTest::newRow("two planes") << withU16(good, 26, 2) << false;
    QTest::newRow("seven bits per pixel") << withU16(good, 28, 7) << false;
    QTest::newRow("RLE4 with eight bits") << withU32(good, 30, 2) << false;
    // A negative height is valid and means that the top row is stored first. The image must still
    // come out 12 pixels high.
    QTest::newRow("top-down rows") << withU32(good, 22, quint32(-12)) << true;
  }
  void checkBitmapValidation() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    if (valid) {
      const QImage image = column_selection::decodeBitmap(bytes);
      QCOMPARE(image.size(), QSize(12, 12));
    } else {
      // An exception of another type fails the row as well.
      QVERIFY_THROWS_EXCEPTION(column_selection::InvalidBitmapError,
                               column_selection::decodeBitmap(bytes));
    }
  }

  // Loads from the working folder, marks the bottom-left colour transparent.
  void loadCheckBitmapFromTheWorkingFolder() {
    QTemporaryDir work;
    // LoadCheckBitmap() takes no path, so the whole process has to move into the temporary folder.
    // The old folder is kept to go back to before the temporary one is removed.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));
    // The folder is still empty: a failed load must throw and leave the global pointer null.
    QVERIFY_THROWS_EXCEPTION(column_selection::InvalidBitmapError, column_selection::LoadCheckBitmap());
    QVERIFY(column_selection::CheckBitmap == nullptr);
    writeFile(QStringLiteral("check.bmp"), readFile(kResources + "/check.bmp"));
    column_selection::LoadCheckBitmap();
    QVERIFY(QDir::setCurrent(previous));
    QVERIFY(column_selection::CheckBitmap != nullptr);
    const QImage& tick = *column_selection::CheckBitmap;
    QCOMPARE(qAlpha(tick.pixel(0, tick.height() - 1)), 0);
    int opaque = 0;
    for (int y = 0; y < tick.height(); ++y)
      for (int x = 0; x < tick.width(); ++x) opaque += qAlpha(tick.pixel(x, y)) ? 1 : 0;
    // For a picture of 12 x 12 = 144 pixels, 11 to 71 must stay visible. Fewer would mean that the
    // tick vanished with its background, more that the background stayed.
    QVERIFY(opaque > 10 && opaque < tick.width() * tick.height() / 2);
    column_selection::FreeCheckBitmap();
    QVERIFY(column_selection::CheckBitmap == nullptr);
  }

  void buttonImages_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("EXCEL--> DB") << "excel_to_db.bmp";
    QTest::newRow("DB-->EXCEL") << "db_to_excel.bmp";
    QTest::newRow("DB-->DBF") << "db_to_dbf.bmp";
  }
  // 32 x 32, 8 bits with a 256-colour palette, uncompressed, magenta bottom-left pixel.
  void buttonImages() {
    QFETCH(QString, name);
    const QByteArray bytes = readFile(kResources + "/" + name);
    QVERIFY(bytes.startsWith("BM"));
    // The header fields are read from the raw bytes because the decoded QImage no longer tells how
    // the file was stored.
    QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 14), 40u);  // BITMAPINFOHEADER
    QCOMPARE(qFromLittleEndian<qint32>(bytes.constData() + 18), 32);
    QCOMPARE(qFromLittleEndian<qint32>(bytes.constData() + 22), 32);
    QCOMPARE(qFromLittleEndian<quint16>(bytes.constData() + 28), quint16(8));
    QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 30), 0u);  // BI_RGB
    // The number of palette colours. A BMP may also write 0 for the full 256, but these images
    // have to state it.
    QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 46), 256u);
    const QImage image = column_selection::decodeBitmap(bytes);
    // Setting the alpha bits leaves only the colour to compare, whether or not the pixel is
    // transparent.
    QCOMPARE(image.pixel(0, 31) | 0xff000000u, qRgb(255, 0, 255));
    QVERIFY(image.colorCount() == 256);
  }

  // The committed images are what the committed generator draws.
  void generatorReproducesTheCommittedImages() {
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty()) QSKIP("no python3");
    QTemporaryDir out;
    QCOMPARE(QProcess::execute(QStringLiteral("python3"),
                               {kResources + "/make_images.py", out.path()}), 0);
    for (const char* name : {"excel_to_db.bmp", "db_to_excel.bmp", "db_to_dbf.bmp", "check.bmp"}) {
      // Compared byte for byte, so a change to the generator has to be committed together with the
      // images it draws.
      QCOMPARE(readFile(out.filePath(name)), readFile(kResources + "/" + name));
    }
  }
};

// Written out in place of QTEST_MAIN so that the application object is a widgets::TApplication. It
// has to exist before the tests run and outlive them; the result is 0 when no test failed.
int main(int argc, char** argv) {
  widgets::TApplication app(argc, argv);
  StartupTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "startup_qtest.moc"
