// The dialog for a found device's new password: the old one, the new one and
// the new one again. "Modify" ends it with 1 only when the two new ones
// agree (otherwise it says so and stays open); "Cancel" ends it with 0.
#pragma once

#include <QDialog>

class QLineEdit;

namespace vigil {

class SearchModifyPwdWindowController : public QDialog {
 public:
  explicit SearchModifyPwdWindowController(QWidget* parent = nullptr);

  void onModify();
  void onCancel();

  QLineEdit* oldPwdTextField() const { return _oldPwdTextField; }
  QLineEdit* nowPwdTextField() const { return _nowPwdTextField; }
  QLineEdit* fixedPwdTextField() const { return _fixedPwdTextField; }

 private:
  QLineEdit* _oldPwdTextField = nullptr;
  QLineEdit* _nowPwdTextField = nullptr;
  QLineEdit* _fixedPwdTextField = nullptr;
};

}  // namespace vigil
