// Writes pictures of the two dialogs for the documentation: the column selection dialog over a
// small orders table (one field unmarked) and the field comparison dialog between a staging
// table and that table. Run under a display (xvfb-run), from any folder:
//
//   xvfb-run -a dialog_screenshots <output folder>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>

#include "column_selection/check_bitmap.h"
#include "column_selection/unit3.h"
#include "field_comparison/unit2.h"
#include "tests/column_selection/dialog_fixture.h"

namespace {

// Grabs the next modal dialog once it has painted, saves it and closes it with `close`.
void grabNextModal(const QString& file, std::function<void(QWidget*)> prepare) {
  QTimer::singleShot(300, [file, prepare] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) {
      grabNextModal(file, prepare);
      return;
    }
    prepare(modal);
    QTest::qWait(200);
    if (!modal->grab().save(file)) std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
    modal->close();
  });
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
  qputenv("KESTREL_CONFIG", (home.path() + "/no-such-config.ini").toUtf8());
  QApplication app(argc, argv);
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();

  // The tick picture is loaded from the working folder, as at program start.
  QFile::copy(QStringLiteral(KESTREL_SOURCE_DIR "/resources/check.bmp"),
              home.filePath("check.bmp"));
  const QString previous = QDir::currentPath();
  QDir::setCurrent(home.path());
  column_selection::LoadCheckBitmap();
  QDir::setCurrent(previous);

  dialog_test::DialogTables tables(
      "create table orders (ORDER_NO INT, CUSTOMER VARCHAR(30), ORDERED DATETIME,"
      " AMOUNT NUMERIC(10,2), PAID BOOLEAN, NOTES TEXT);"
      "create table staging (ORDER_NO REAL, CUSTOMER VARCHAR(30), ORDERED DATE,"
      " AMOUNT REAL);");
  auto orders = tables.open("orders");
  auto staging = tables.open("staging");

  grabNextModal(out + "/column_selection.png", [](QWidget* modal) {
    auto* dialog = qobject_cast<column_selection::TCOL_SEL*>(modal);
    const QPoint notes = dialog->S1->cellRect(2, 3).toQRect().center();
    QTest::mouseClick(dialog->S1->viewport(), Qt::LeftButton, Qt::NoModifier, notes);
  });
  column_selection::ShowColumnSelection(orders.get());

  grabNextModal(out + "/field_comparison.png", [](QWidget*) {});
  field_comparison::ShowFieldDefDialog(staging.get(), orders.get());

  column_selection::FreeCheckBitmap();
  return 0;
}
