// Both exports through the real main window onto a file the user already has: whatever fails on
// the way (a query the engine refuses, a disk that fills up under the writer, a save that is
// refused), the earlier file stays byte for byte as it was; a successful export replaces it
// without a question.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QTest>

#include "tests/main_window/commands_fixture.h"

using namespace commands_test;

namespace {

// Files may not grow beyond `bytes` while it lives: every write past that fails (EFBIG), as a
// full disk fails the writer, in whatever file the command writes. SIGXFSZ is ignored meanwhile,
// so the failure reaches the writer as an error.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  sighandler_t previousHandler_ = SIG_DFL;
};

// Holds a lock on a file, as another program's open table does.
class FileHeldOpen {
 public:
  explicit FileHeldOpen(const QString& path) : fd_(::open(path.toLocal8Bit().constData(), O_RDWR)) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd_ < 0 || ::fcntl(fd_, F_OFD_SETLK, &lock) != 0)
      qFatal("cannot lock %s", qPrintable(path));
  }
  ~FileHeldOpen() { ::close(fd_); }
  FileHeldOpen(const FileHeldOpen&) = delete;
  FileHeldOpen& operator=(const FileHeldOpen&) = delete;

 private:
  int fd_;
};

constexpr char kEarlierText[] = "an earlier file the user keeps\0\x01\x02\xff and more\r\n";
const QByteArray kEarlierBytes(kEarlierText, sizeof kEarlierText - 1);

void writeEarlierFile(const QString& path) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  QCOMPARE(file.write(kEarlierBytes), kEarlierBytes.size());
}

}  // namespace

class ExportFailuresTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { resetTables(); }

  void failedExportLeavesTheEarlierFileAsItWas_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("failure");
    for (const char* command : {"DB-->DBF", "DB-->EXCEL"}) {
      // No column marked: "select  from orders", which the engine refuses.
      QTest::addRow("%s, invalid query", command) << command << "invalid query";
      QTest::addRow("%s, disk full", command) << command << "disk full";
      QTest::addRow("%s, save refused", command) << command << "save refused";
    }
  }
  void failedExportLeavesTheEarlierFileAsItWas() {
    QFETCH(QString, command);
    QFETCH(QString, failure);
    const bool dbf = command == "DB-->DBF";
    const QString chosen = scratchPath(dbf ? "out/earlier.dbf" : "out/earlier.xlsx");
    writeEarlierFile(chosen);
    Script script;
    script.saveAnswers = {chosen};
    if (failure == "invalid query") script.unmark = {"ID", "NAME", "QTY"};
    Window w("LITE", "orders");
    QVERIFY(w.form.Table1->active());
    {
      // The dBASE answer fails at its header; the workbook export gets its answer table and
      // staging text written and fails in the workbook's save.
      std::optional<FileSizeLimit> diskFull;
      if (failure == "disk full") diskFull.emplace(dbf ? 64 : 2048);
      std::optional<FileHeldOpen> inUse;
      if (failure == "save refused") inUse.emplace(chosen);

      click(dbf ? w.form.DB_DBF : w.form.DB_TO_EXCEL);
    }

    QCOMPARE(script.errors().size(), 1);
    QCOMPARE(fileBytes(chosen), kEarlierBytes);
    // Nothing of the failed export is left beside it.
    QCOMPARE(QDir(scratchPath("out")).entryList(QDir::Files | QDir::Hidden),
             QStringList({QFileInfo(chosen).fileName()}));
  }

  void successfulExportReplacesTheEarlierFileWithoutAsking_data() {
    QTest::addColumn<QString>("command");
    QTest::newRow("DB-->DBF") << "DB-->DBF";
    QTest::newRow("DB-->EXCEL") << "DB-->EXCEL";
  }
  void successfulExportReplacesTheEarlierFileWithoutAsking() {
    QFETCH(QString, command);
    const bool dbf = command == "DB-->DBF";
    const QString chosen = scratchPath(dbf ? "out/earlier.dbf" : "out/earlier.xlsx");
    writeEarlierFile(chosen);
    Script script;
    script.saveAnswers = {chosen};
    Window w("LITE", "orders");

    click(dbf ? w.form.DB_DBF : w.form.DB_TO_EXCEL);

    QCOMPARE(script.errors(), QStringList());
    QVERIFY(script.boxes.empty());
    QVERIFY(fileBytes(chosen) != kEarlierBytes);
    if (dbf)
      QCOMPARE(readDbase(chosen).rows, QStringList({"1|bolt|10", "2||20", "3|Zoë|30"}));
    else
      QVERIFY(fileBytes(chosen).startsWith("PK\x03\x04"));
  }
};

int main(int argc, char** argv) {
  return runCommandTests<ExportFailuresTest>(argc, argv);
}

#include "commands_export_failures_qtest.moc"
