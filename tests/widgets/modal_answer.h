// Answers the next modal window that opens: waits for it on a timer, hands it to `inspect`, which
// closes it. Nothing is shown on a real desktop (the tests run offscreen).
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>

inline void answerNextModal(std::function<void(QWidget*)> inspect, int triesLeft = 500) {
  QTimer::singleShot(10, [inspect = std::move(inspect), triesLeft]() mutable {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      inspect(modal);
    } else if (triesLeft > 0) {
      answerNextModal(std::move(inspect), triesLeft - 1);
    }
  });
}
