// The program's entry: the start order and the start-up failure.
//
// Start: the application object; the column selection module loads "check.bmp" from the current
// working folder (without it the program shows "Runtime error 217 at XXXXXXXX", captioned
// "Error", and exits with code 217); the main window is created, which lists the aliases and so
// starts the engine session; it is shown and the message loop runs. Stop: the window and its
// components are destroyed, the engine session ends and the process exits with code 0.
// The program takes no command-line options.
#include <dlfcn.h>

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "column_selection/check_bitmap.h"
#include "dbengine/session.h"
#include "main_window/unit1.h"
#include "widgets/application.h"
#include "widgets/message_box.h"

namespace {

constexpr int kRuntimeError = 217;

// The code address of `function` within the program's image, which locates the failure in a map
// of the executable; the run-time address varies from run to run.
std::uint32_t imageOffset(const void* function) {
  Dl_info info{};
  const auto address = reinterpret_cast<std::uintptr_t>(function);
  if (dladdr(function, &info) != 0 && info.dli_fbase != nullptr) {
    return static_cast<std::uint32_t>(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  }
  return static_cast<std::uint32_t>(address);
}

// "Runtime error 217 at XXXXXXXX", shown in a box captioned "Error" and, as run-time errors
// conventionally are, on standard error.
void reportRuntimeError(int number, const void* failingCode) {
  const QString address =
      QString::number(imageOffset(failingCode), 16).toUpper().rightJustified(8, u'0');
  const QString text = QStringLiteral("Runtime error %1 at %2").arg(number, 3).arg(address);
  std::fprintf(stderr, "%s\n", text.toUtf8().constData());
  widgets::MessageRequest box;
  box.kind = widgets::MessageKind::RuntimeError;
  box.caption = QStringLiteral("Error");
  box.text = text;
  widgets::showMessage(box);
}

// The box leaves the reason out; standard error names the file and what is wrong with it, so
// whoever started the program can mend it.
void reportCheckBitmapFailure(const std::exception& error) {
  const QString path = QDir::current().absoluteFilePath(QStringLiteral("check.bmp"));
  const QFileInfo file(path);
  QString reason = QString::fromUtf8(error.what());
  if (!file.exists())
    reason = QString::fromUtf8(std::strerror(ENOENT));
  else if (!file.isReadable())
    reason = QString::fromUtf8(std::strerror(EACCES));
  std::fprintf(stderr, "%s: %s: %s\n",
               qUtf8Printable(QFileInfo(QCoreApplication::applicationFilePath()).fileName()),
               qUtf8Printable(path), qUtf8Printable(reason));
}

}  // namespace

int main(int argc, char** argv) {
  widgets::TApplication app(argc, argv);

  try {
    column_selection::LoadCheckBitmap();
  } catch (const std::exception& error) {
    // The box shows no reason; the address says where the start failed.
    reportCheckBitmapFailure(error);
    reportRuntimeError(kRuntimeError,
                       reinterpret_cast<const void*>(&column_selection::LoadCheckBitmap));
    return kRuntimeError;
  }

  int result = 0;
  {
    auto form = std::make_unique<main_window::TForm1>();
    main_window::Form1 = form.get();
    form->show();
    result = app.exec();
  }
  column_selection::FreeCheckBitmap();
  dbengine::Session::instance().stop();
  return result;
}
