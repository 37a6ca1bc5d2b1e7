// A table model that asks its owner for everything, row by row and column by
// column identifier, as a table's data source does: the owner keeps the
// rows, the model only shows them. Cells are plain text (a name a device
// sends is never read as markup).
#pragma once

#include <QAbstractTableModel>
#include <QString>

#include <functional>
#include <vector>

namespace vigil {

class DataSourceTableModel final : public QAbstractTableModel {
 public:
  struct Column {
    QString identifier;
    QString title;
  };
  using RowCount = std::function<int()>;
  using Value = std::function<QString(const QString& identifier, int row)>;
  // Called when a cell is edited; null leaves the cells read-only.
  using SetValue = std::function<void(const QString& value, int column, int row)>;

  DataSourceTableModel(std::vector<Column> columns, RowCount rows, Value value,
                       QObject* parent = nullptr);

  void setEditor(SetValue setValue) { _setValue = std::move(setValue); }
  // Reads every row again (the data source changed).
  void reloadData();
  QString identifier(int column) const;
  void setHeaderTitle(int column, const QString& title);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

 private:
  std::vector<Column> _columns;
  RowCount _rows;
  Value _value;
  SetValue _setValue;
};

}  // namespace vigil
