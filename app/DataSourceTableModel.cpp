/*
 * Serves a flat table whose columns are fixed at construction and whose row count and cell texts
 * are fetched from the owner's callbacks on each request, so no cell is cached here. A view asks
 * rowCount(), then data(), which turns the column number into its identifier before calling the
 * owner. When the owner's rows change, it must call reloadData() so that views ask again.
 */
#include "app/DataSourceTableModel.h"

#include <algorithm>

namespace vigil {

DataSourceTableModel::DataSourceTableModel(std::vector<Column> columns, RowCount rows, Value value,
                                           QObject* parent)
    : QAbstractTableModel(parent),
      _columns(std::move(columns)),
      _rows(std::move(rows)),
      _value(std::move(value)) {}

// The empty reset pair is enough: views drop their selection and indexes and query everything
// anew.
void DataSourceTableModel::reloadData() {
  beginResetModel();
  endResetModel();
}

QString DataSourceTableModel::identifier(int column) const {
  if (column < 0 || static_cast<size_t>(column) >= _columns.size()) return {};
  return _columns[static_cast<size_t>(column)].identifier;
}

void DataSourceTableModel::setHeaderTitle(int column, const QString& title) {
  if (column < 0 || static_cast<size_t>(column) >= _columns.size()) return;
  _columns[static_cast<size_t>(column)].title = title;
  emit headerDataChanged(Qt::Horizontal, column, column);
}

// A valid parent has no rows, which keeps the table flat. A missing callback or a negative count
// gives 0.
int DataSourceTableModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() || !_rows) return 0;
  return std::max(0, _rows());
}

int DataSourceTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_columns.size());
}

QVariant DataSourceTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole)) return {};
  // The owner may have shrunk since the view last asked: with 3 rows left, an index for row 5
  // gives empty text and the owner is not called.
  if (index.row() >= rowCount()) return QString();
  return _value ? _value(identifier(index.column()), index.row()) : QString();
}

QVariant DataSourceTableModel::headerData(int section, Qt::Orientation orientation,
                                          int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) return section + 1;
  if (section < 0 || static_cast<size_t>(section) >= _columns.size()) return {};
  return _columns[static_cast<size_t>(section)].title;
}

Qt::ItemFlags DataSourceTableModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (_setValue && index.isValid()) f |= Qt::ItemIsEditable;
  return f;
}

bool DataSourceTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!_setValue || !index.isValid() || role != Qt::EditRole) return false;
  _setValue(value.toString(), index.column(), index.row());
  return true;
}

}  // namespace vigil
