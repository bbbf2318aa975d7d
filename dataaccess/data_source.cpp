// TDataSource: hands a table's data events on to controls and to its OnDataChange handler.
#include "dataaccess/dataaccess.h"

namespace dataaccess {

TDataSource::TDataSource(QObject* parent) : QObject(parent) {}

void TDataSource::setDataSet(TTable* table) {
  if (dataSet_ == table) return;
  if (dataSet_) disconnect(dataSet_, nullptr, this, nullptr);
  const bool wasOpen = dataSet_ && dataSet_->active();
  dataSet_ = table;
  if (dataSet_) {
    connect(dataSet_, &TTable::dataEvent, this, &TDataSource::onTableEvent);
    connect(dataSet_, &TTable::afterOpen, this, [this] {
      if (!dataSet_->controlsDisabled()) emit tableOpened();
    });
    connect(dataSet_, &TTable::afterClose, this, &TDataSource::tableClosed);
    connect(dataSet_, &QObject::destroyed, this, [this] {
      dataSet_ = nullptr;
      emit tableClosed();
    });
  }
  // Controls start over with the new table; that is no data change of it.
  if (wasOpen && !(dataSet_ && dataSet_->active())) emit tableClosed();
  if (dataSet_ && dataSet_->active() && !dataSet_->controlsDisabled())
    emit dataEvent(TDataEvent::deDataSetChange, nullptr);
}

void TDataSource::onTableEvent(TDataEvent event, TField* field) {
  if (!dataSet_ || dataSet_->controlsDisabled()) return;
  emit dataEvent(event, field);
  if (event == TDataEvent::deUpdateState || !dataSet_->active()) return;
  if (onDataChange_) onDataChange_(this, event == TDataEvent::deFieldChange ? field : nullptr);
}

}  // namespace dataaccess
