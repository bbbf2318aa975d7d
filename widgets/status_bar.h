// The status bar: one panel that stretches over the whole bar, and a size grip at its right end.
//
//   widgets::TStatusBar bar(window);
//   bar.setPanelText(0, "connected successfully");
#pragma once

#include <QStatusBar>
#include <QString>

class QLabel;

namespace widgets {

class TStatusBar : public QStatusBar {
  Q_OBJECT
 public:
  explicit TStatusBar(QWidget* parent = nullptr);

  int panelCount() const { return 1; }
  // The panel's declared width; being the last panel it stretches over the bar all the same.
  int panelWidth(int index) const;
  // Throws std::out_of_range for an index other than 0.
  QString panelText(int index) const;
  void setPanelText(int index, const QString& text);
  QLabel* panel(int index) const;

 private:
  void checkIndex(int index) const;
  QLabel* panel_;
};

}  // namespace widgets
