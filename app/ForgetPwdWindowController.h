// The window for a forgotten password: shows the e-mail address registered
// for an account (as the server gives it out: masked) and has the server send
// a password reset to that address. Both calls run on the global queue.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <functional>

namespace vigil {

class ClientFacade;

class ForgetPwdWindowController : public QWidget {
 public:
  // beforeCall, when set, runs on the global queue before each server call
  // (the login window's wait until the client has started).
  explicit ForgetPwdWindowController(ClientFacade& client, QWidget* parent = nullptr,
                     std::function<void()> beforeCall = {});

  void windowDidLoad();
  void onQueryEmail();
  void findPassword();

  QLineEdit* userTextField = nullptr;
  QLabel* username = nullptr;
  QPushButton* queryMail = nullptr;
  QPushButton* getbackPwd = nullptr;
  QProgressBar* progressIndicator = nullptr;

 private:
  void setRunning(bool on);
  ClientFacade& _client;
  std::function<void()> _beforeCall;
};

}  // namespace vigil
