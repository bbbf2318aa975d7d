// The application object; see application.h.
#include "widgets/application.h"

#include <QFont>
#include <stdexcept>

#include "widgets/message_box.h"

namespace widgets {
namespace {

QString& titleSlot() {
  static QString title;
  return title;
}

QString messageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("Unknown exception");
  }
}

}  // namespace

QString titleForExecutable(const QString& path) {
  QString name = path;
  const qsizetype slash = name.lastIndexOf(u'/');
  if (slash >= 0) name = name.mid(slash + 1);
  const qsizetype dot = name.indexOf(u'.');
  if (dot >= 0) name.truncate(dot);
  if (!name.isEmpty()) name = name.left(1) + name.mid(1).toLower();
  return name;
}

QString applicationTitle() { return titleSlot(); }

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // argv[0] is how the program was called; the executable's own path is what names it.
  QString path = QApplication::applicationFilePath();
  if (path.isEmpty() && argc > 0) path = QString::fromLocal8Bit(argv[0]);
  title_ = titleForExecutable(path);
  titleSlot() = title_;
  // The forms ask for "MS Sans Serif"; where it is missing, a sans font of similar width keeps
  // captions inside controls sized for it.
  QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                             {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Liberation Sans"),
                              QStringLiteral("Arimo"), QStringLiteral("DejaVu Sans Condensed")});
}

TApplication::~TApplication() { titleSlot().clear(); }

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    showException(std::current_exception());
    return false;
  }
}

void TApplication::showException(const std::exception_ptr& error) {
  showErrorMessage(messageOf(error));
}

}  // namespace widgets
