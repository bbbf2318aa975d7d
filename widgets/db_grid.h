// The data grid: shows a table through a data source, follows its current record and edits it in
// place.
//
//   widgets::TDBGrid grid(parent);
//   grid.setDataSource(&dataSource1);   // shows Table1 whenever it is open
//
// Rows are read by position only when they are painted, a block at a time, and only a few blocks
// are kept, so a table of a million records opens and scrolls without reading them all. The
// vertical header is the record indicator: a triangle on the current record, "I" while it is
// being edited, "*" on a record being inserted. Typing into a cell edits the current record;
// moving to another row posts the edit; Esc drops it; Insert inserts a record; Down on the last
// row appends one; Ctrl+Del deletes the current record after the question "Delete record?".
// While the table's controls are disabled the grid stands still and shows what it had; enabling
// them refreshes it once.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QStringList>
#include <QTableView>
#include <vector>

#include "dataaccess/dataaccess.h"

namespace widgets {

class DBGridModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  static constexpr int kBlockRows = 64;  // rows read together
  static constexpr int kMaxBlocks = 16;  // blocks kept at most

  explicit DBGridModel(QObject* parent = nullptr);
  void setDataSource(dataaccess::TDataSource* source);
  dataaccess::TDataSource* dataSource() const { return source_; }
  // The table shown; null while none is open.
  dataaccess::TTable* table() const;
  // The row of the table's current record, or -1.
  int currentRow() const;
  // Rows held in the read cache (for tests and diagnostics).
  int cachedRowCount() const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // Moves the table to the row when needed and sets the field from the text. Returns false and
  // shows the error when the text does not fit the field or the move fails.
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

 signals:
  // The table's current record is now at `row` (-1: none); the view follows.
  void currentRowChanged(int row);

 private:
  struct Block {
    std::vector<dbengine::Row> rows;
    quint64 lastUse = 0;
  };
  void onDataEvent(dataaccess::TDataEvent event, dataaccess::TField* field);
  void onTableClosed();
  void reload();
  void refreshRows();
  int tableRows() const;
  const dbengine::Row* cachedRow(int row) const;
  bool editingRow(int row) const;

  dataaccess::TDataSource* source_ = nullptr;
  int rows_ = 0;
  int columns_ = 0;
  int indicatorRow_ = -1;
  mutable QHash<int, Block> blocks_;
  mutable quint64 useCounter_ = 0;
  mutable dbengine::Row scratch_;
};

class TDBGrid : public QTableView {
  Q_OBJECT
 public:
  explicit TDBGrid(QWidget* parent = nullptr);
  void setDataSource(dataaccess::TDataSource* source);
  dataaccess::TDataSource* dataSource() const { return model_->dataSource(); }
  DBGridModel* gridModel() const { return model_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

 private:
  void followTable(int row);
  void applyColumnWidths();
  // Runs `action` on the table, showing an error instead of letting it escape.
  template <typename F>
  bool guarded(F action);

  DBGridModel* model_;
  bool following_ = false;
  QStringList columnsSized_;  // field names the column widths were set for
};

}  // namespace widgets
