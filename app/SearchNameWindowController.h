// The dialog for a found device's new name: the current name beside a field
// for the new one. "Modify" ends it with 1, "Cancel" with 0.
#pragma once

#include <QDialog>

#include "bridge/VXSModelItems.h"

class QLineEdit;

namespace vigil {

class SearchNameWindowController : public QDialog {
 public:
  explicit SearchNameWindowController(QWidget* parent = nullptr);

  void setItem(const VXSDeviceSearchItem& item) { _item = item; }
  const VXSDeviceSearchItem& item() const { return _item; }
  // Shows the item's current name.
  void windowDidLoad();
  void onModify();
  void onCancel();

  QLineEdit* oldNameTextField() const { return _oldNameTextField; }
  QLineEdit* nameTextField() const { return _nameTextField; }

 private:
  QLineEdit* _oldNameTextField = nullptr;
  QLineEdit* _nameTextField = nullptr;
  VXSDeviceSearchItem _item;
};

}  // namespace vigil
