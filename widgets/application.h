// The application object: the message loop, the application title and the default error display
// for exceptions that escape any event handler.
//
//   widgets::TApplication app(argc, argv);   // title "kestrel" for /usr/bin/kestrel
//   ... create the main window ...
//   return app.exec();
#pragma once

#include <QApplication>
#include <QString>
#include <exception>
#include <utility>

namespace widgets {

// The title for an executable path: the file name without folder and without everything from its
// first full stop, the first letter as it is and every later one in lower case
// ("/opt/kestrel" -> "kestrel", "/opt/KESTREL.bin" -> "Kestrel").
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

// Runs `handler`; an exception it throws goes to the default error display, just as one escaping
// into TApplication::notify would. Event handlers run through this so that an error never
// unwinds through the GUI library's own frames, which are built without exception cleanup.
template <typename Handler>
void runGuarded(Handler&& handler) {
  try {
    std::forward<Handler>(handler)();
  } catch (...) {
    TApplication::showException(std::current_exception());
  }
}

}  // namespace widgets
