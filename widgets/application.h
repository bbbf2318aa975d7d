// The application object: the message loop, the application title and the default error display
// for exceptions that escape any event handler.
//
//   widgets::TApplication app(argc, argv);   // title "Kestrel" for /usr/bin/kestrel
//   ... create the main window ...
//   return app.exec();
#pragma once

#include <QApplication>
#include <QString>
#include <exception>

namespace widgets {

// The title for an executable path: the file name without folder and without everything from its
// first full stop, the first letter in upper case and every later one in lower case
// ("/opt/kestrel" and "/opt/KESTREL.bin" -> "Kestrel").
QString titleForExecutable(const QString& path);

// The title of the running application; empty before a TApplication exists.
QString applicationTitle();

class TApplication : public QApplication {
  Q_OBJECT
 public:
  TApplication(int& argc, char** argv);
  ~TApplication() override;

  QString title() const { return title_; }

  // Delivers the event; an exception escaping the receiver's handler is shown through the
  // default error display and the event counts as not handled, so the loop goes on.
  bool notify(QObject* receiver, QEvent* event) override;

  // Shows an exception through the default error display.
  static void showException(const std::exception_ptr& error);

 private:
  QString title_;
};

}  // namespace widgets
