// The first window: account name and password, the "Keep Password" and
// "Auto Login" choices, and the way to the server window. A login runs on the
// global queue and its result comes back on the main queue.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>

namespace vigil {

class ClientFacade;

// Edits the account server's address and port.
class ServerWindowController : public QDialog {
 public:
  explicit ServerWindowController(QWidget* parent = nullptr);
  void windowDidLoad();
  void onOK();
  void onCancel();

  QLineEdit* portTextField = nullptr;
  QLineEdit* addressTextField = nullptr;
  QPushButton* cancel = nullptr;
  QPushButton* ok = nullptr;
  QLabel* searverPort = nullptr;
  QLabel* searverAddress = nullptr;
};

class LoginWindowController : public QWidget {
 public:
  struct Hooks {
    // Runs on the global queue before the client is asked to log in (waits
    // until the client has started).
    std::function<void()> beforeLogin;
    // Runs on the main thread after a login that succeeded.
    std::function<void()> loggedIn;
    // Runs on the main thread for "Exit".
    std::function<void()> exit;
  };
  LoginWindowController(ClientFacade& client, Hooks hooks, QWidget* parent = nullptr);
  ~LoginWindowController() override;

  // Fills the window from the settings; logs in at once when "Auto Login" is on.
  void windowDidLoad();
  // Texts that take the settings' place when the window loads (this run only).
  void setLaunchTexts(std::optional<QString> user, std::optional<QString> password);
  void initLanguage();

  void onLogin();
  void onExit();
  void onRegister();
  void onForgetPwd();
  void onSetting();
  void onSavePwd();
  void onAutoLogin();

  bool isLogin() const { return _isLogin; }

  QLineEdit* pwdTextField = nullptr;
  QCheckBox* savePwdButton = nullptr;
  QCheckBox* autoPlayButton = nullptr;
  QProgressBar* progressIndicator = nullptr;
  QLineEdit* userTextField = nullptr;
  QPushButton* loginButton = nullptr;
  // A line under the form for what the user should know (no keyring).
  QLabel* statusLabel = nullptr;

 private:
  void loginFinished(int code, const QString& why);
  void setStatus(const QString& s);

  ClientFacade& _client;
  Hooks _hooks;
  bool _isLogin = false;
  std::optional<QString> _launchUser;
  std::optional<QString> _launchPassword;
};

}  // namespace vigil
