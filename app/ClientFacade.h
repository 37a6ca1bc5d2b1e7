// What the application asks of the monitor client: bring it up, point it at
// the account server, sign in, fetch the device list, poll pushed messages,
// and stop it when the program ends. Windows reach the client only through
// ClientFacade::shared(); tests install a fake.
//
// Every method may be called from any thread: the login runs on the global
// queue. Codes follow the bridge: 0 success, 2 when no link to the server can
// be made, else the library's error code.
#pragma once

#include <QMap>
#include <QString>

#include <memory>
#include <mutex>

class VXSClient;

namespace vigil {

class ClientFacade {
 public:
  virtual ~ClientFacade() = default;

  virtual int initClient() = 0;
  virtual void setAddress(const QString& host) = 0;
  virtual void setPort(int port) = 0;
  virtual void setLanguage(const QString& language) = 0;
  virtual void setCustomFlag(const QString& flag) = 0;
  virtual void setDeviceFlag(const QString& clientId) = 0;
  virtual int startServer() = 0;
  virtual int loginWithUser(const QString& user, const QString& password) = 0;
  virtual int fetchDeviceList() = 0;
  virtual void startPushMessage() = 0;
  // The signed-in user (empty before a login succeeded).
  virtual QString user() const = 0;
  virtual bool isLoginOK() const = 0;
  virtual int lastErrorCode() const = 0;
  // A sentence on the last failure when the code alone says little; may be empty.
  virtual QString lastErrorText() const { return {}; }
  // Stops the client and the bus below it; nothing of it runs afterwards.
  virtual void shutdown() = 0;

  // The account calls. The three that work before a login connect to the
  // server at the client's address and port first (2 when that fails).
  // A new account: "ClientID", "UserID", "UserName", "Password", "Email",
  // "PhoneNumber".
  using Registration = QMap<QString, QString>;
  virtual int registerAtDictionary(const Registration& record);
  // Appends the account's address as the server gives it out (masked).
  virtual int forgetEMailAtUser(const QString& user, QString& outEmail);
  virtual int forgetPasswordToEMailAtUser(const QString& user);
  virtual int modifyUserPwd(const QString& user, const QString& oldPwd, const QString& newPwd);

  static ClientFacade& shared();
  static void setShared(std::shared_ptr<ClientFacade> client);
};

// The texts the client is started with, kept as settings ("clientlanguage",
// "clientcustomflag") so another account service can be served by changing
// them.
struct ClientTexts {
  static QString language();    // "English" when absent
  static QString customFlag();  // "macclient" when absent
};

// Until the monitor client library is linked into the application: starts,
// and fails every login with code 2 and a sentence saying why.
class UnlinkedClient final : public ClientFacade {
 public:
  int initClient() override { return 0; }
  void setAddress(const QString&) override {}
  void setPort(int) override {}
  void setLanguage(const QString&) override {}
  void setCustomFlag(const QString&) override {}
  void setDeviceFlag(const QString&) override {}
  int startServer() override { return 0; }
  int loginWithUser(const QString& user, const QString& password) override;
  int fetchDeviceList() override { return 2; }
  void startPushMessage() override {}
  QString user() const override { return {}; }
  bool isLoginOK() const override { return false; }
  int lastErrorCode() const override;
  QString lastErrorText() const override;
  void shutdown() override {}

 private:
  mutable std::mutex _mutex;
  int _lastError = 0;
};

// The real client: the bridge's VXSClient (the process's one unless given).
class BridgeClient final : public ClientFacade {
 public:
  BridgeClient();
  explicit BridgeClient(VXSClient& client) : _vxs(client) {}
  int initClient() override;
  void setAddress(const QString& host) override;
  void setPort(int port) override;
  void setLanguage(const QString& language) override;
  void setCustomFlag(const QString& flag) override;
  void setDeviceFlag(const QString& clientId) override;
  int startServer() override;
  int loginWithUser(const QString& user, const QString& password) override;
  int fetchDeviceList() override;
  void startPushMessage() override;
  QString user() const override;
  bool isLoginOK() const override;
  int lastErrorCode() const override;
  QString lastErrorText() const override;
  void shutdown() override;
  int registerAtDictionary(const Registration& record) override;
  int forgetEMailAtUser(const QString& user, QString& outEmail) override;
  int forgetPasswordToEMailAtUser(const QString& user) override;
  int modifyUserPwd(const QString& user, const QString& oldPwd, const QString& newPwd) override;

 private:
  int remember(int code);
  VXSClient& _vxs;
  mutable std::mutex _mutex;
  int _lastError = 0;
  QString _lastText;
};

// Local lists and no server: the bridge's client on the library's local
// device and node lists (kept in the application's data folder); a sign-in
// needs no server and the tree is what the local lists hold.
std::shared_ptr<ClientFacade> MakeLocalListsClient();

}  // namespace vigil
