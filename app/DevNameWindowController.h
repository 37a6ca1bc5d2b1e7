// The rename window: shows the node's type and name; "Modify" renames it at
// the server (off the main thread, the window waiting) and closes with 1 on
// success; a refused name keeps the window open as it was.
#pragma once

#include <QDialog>

#include "bridge/VXSModelItems.h"

class QLineEdit;
class QPushButton;

namespace vigil {

class DevNameWindowController : public QDialog {
 public:
  explicit DevNameWindowController(VXSDevNodeRef item, QWidget* parent = nullptr);
  void windowDidLoad();
  void onModifyName();
  void onCancel();
  QLineEdit* typeTextField() const { return _typeTextField; }
  QLineEdit* nameTextField() const { return _nameTextField; }
  QPushButton* modifyButton() const { return _modify; }
  bool busy() const { return _busy; }

 private:
  QLineEdit* _typeTextField = nullptr;
  QLineEdit* _nameTextField = nullptr;
  QPushButton* _modify = nullptr;
  QPushButton* _cancel = nullptr;
  VXSDevNodeRef _item;
  bool _busy = false;
};

}  // namespace vigil
