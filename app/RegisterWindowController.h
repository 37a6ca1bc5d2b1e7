// The window in which a new cloud account is registered: account name,
// password twice, e-mail, name and phone, and the agreement to the privacy
// policy, which must be ticked before "Register" can be pressed. The input is
// checked here; the registration itself runs on the global queue.
#pragma once

#include <QCheckBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <functional>

namespace vigil {

class ClientFacade;

class RegisterWindowController : public QWidget {
 public:
  // beforeCall, when set, runs on the global queue before each server call
  // (the login window's wait until the client has started).
  explicit RegisterWindowController(ClientFacade& client, QWidget* parent = nullptr,
                     std::function<void()> beforeCall = {});

  void windowDidLoad();
  void onRegister();
  void onPrivacy();
  void onCheckPrivacy();
  void onClose();
  // A modal note with the message.
  void MyAlert(const QString& message);

  QLineEdit* userTextField = nullptr;
  QLineEdit* passwordTextField = nullptr;
  QLineEdit* fixPasswordTextField = nullptr;
  QLineEdit* emailTextField = nullptr;
  QLineEdit* nameTextField = nullptr;
  QLineEdit* phoneTextField = nullptr;
  QCheckBox* checkButton = nullptr;
  QPushButton* privacyButton = nullptr;
  QProgressBar* progressIndicator = nullptr;

  // The register button (tag 7).
  QPushButton* registerButton() const;

 private:
  void registered(int code, const QString& why);
  ClientFacade& _client;
  std::function<void()> _beforeCall;
};

}  // namespace vigil
