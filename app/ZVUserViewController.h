// The "User Management" tab: the signed-in user's password change (old
// password, new password twice). The change runs on the global queue; its
// result is shown on the main thread.
#pragma once

#include <QGroupBox>
#include <QLineEdit>
#include <QProgressBar>

#include "app/ViewControllers.h"

namespace vigil {

class ClientFacade;

class ZVUserViewController : public ZVBaseViewController {
 public:
  explicit ZVUserViewController(ClientFacade& client, QWidget* parent = nullptr);

  void awakeFromNib();
  void onModify();
  // Empties the three fields.
  void onCancel();

  QLineEdit* oldPwdTextField = nullptr;
  QLineEdit* pwdTextField = nullptr;
  QLineEdit* fixedPwdTextField = nullptr;
  QGroupBox* pwdBox = nullptr;
  QProgressBar* progressIndicator = nullptr;

 private:
  void modified(int code, const QString& user, const QString& newPwd, const QString& why);
  ClientFacade& _client;
};

}  // namespace vigil
