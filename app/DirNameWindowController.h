// The window that asks for a new directory's name; the opener adds it.
#pragma once

#include <QDialog>

class QLineEdit;

namespace vigil {

class DirNameWindowController : public QDialog {
 public:
  explicit DirNameWindowController(QWidget* parent = nullptr);
  void onAddDir();
  void onCancel();
  QLineEdit* nameTextField() const { return _nameTextField; }

 private:
  QLineEdit* _nameTextField = nullptr;
};

}  // namespace vigil
