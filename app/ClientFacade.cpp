/*
 * Holds the process-wide client and its two forms: one that fails logins for want of a library,
 * and one that passes calls to the bridge. BridgeClient turns Qt strings into standard ones and
 * sends most result codes through remember, which keeps the last failure for lastErrorCode and
 * lastErrorText. Each object guards its stored error with its own mutex, since calls and questions
 * may come from different threads.
 */
#include "app/ClientFacade.h"

#include <cstdio>

#include "bridge/VXSClient.h"
#include "bridge/VXSUser.h"
#include "platform/Settings.h"

namespace vigil {

namespace {
std::mutex g_mutex;
std::shared_ptr<ClientFacade> g_client;
}  // namespace

// Makes an UnlinkedClient if nothing was installed before the first call. The reference does not
// keep the client alive: setShared drops the hold on the old one, so install a client before
// others take references.
ClientFacade& ClientFacade::shared() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_client) g_client = std::make_shared<UnlinkedClient>();
  return *g_client;
}

void ClientFacade::setShared(std::shared_ptr<ClientFacade> client) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_client = std::move(client);
}

// Without a server behind it, a client has no account to manage.
int ClientFacade::registerAtDictionary(const Registration&) { return 2; }
int ClientFacade::forgetEMailAtUser(const QString&, QString&) { return 2; }
int ClientFacade::forgetPasswordToEMailAtUser(const QString&) { return 2; }
int ClientFacade::modifyUserPwd(const QString&, const QString&, const QString&) { return 2; }

QString ClientTexts::language() {
  return npc::platform::SettingsStore::shared().string(QStringLiteral("clientlanguage"),
                                                       QStringLiteral("English"));
}

QString ClientTexts::customFlag() {
  return npc::platform::SettingsStore::shared().string(QStringLiteral("clientcustomflag"),
                                                       QStringLiteral("macclient"));
}

int UnlinkedClient::loginWithUser(const QString&, const QString&) {
  std::fprintf(stderr, "login: the client library is not linked yet\n");
  std::lock_guard<std::mutex> lock(_mutex);
  _lastError = 2;
  return 2;
}

// Stays 0 until a login has been tried, then 2.
int UnlinkedClient::lastErrorCode() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _lastError;
}

QString UnlinkedClient::lastErrorText() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _lastError != 0 ? QStringLiteral("the client library is not linked yet") : QString();
}

BridgeClient::BridgeClient() : _vxs(VXSClient::shareClient()) {}

int BridgeClient::initClient() { return remember(_vxs.initClient()); }
void BridgeClient::setAddress(const QString& host) { _vxs.setAddress(host.toStdString()); }
void BridgeClient::setPort(int port) { _vxs.setPort(static_cast<uint32_t>(port)); }
void BridgeClient::setLanguage(const QString& language) { _vxs.setLanguage(language.toStdString()); }
void BridgeClient::setCustomFlag(const QString& flag) { _vxs.setCustomFlag(flag.toStdString()); }
void BridgeClient::setDeviceFlag(const QString& clientId) {
  _vxs.setDeviceFlag(clientId.toStdString());
}
// Gives 0 in every case and does not touch the stored error.
int BridgeClient::startServer() {
  _vxs.startServer();
  return 0;
}
int BridgeClient::loginWithUser(const QString& user, const QString& password) {
  const int code = remember(_vxs.loginWithUser(user.toStdString(), password.toStdString()));
  // lastErrorText takes the mutex itself, which works because remember has released it by now.
  if (code != 0)
    std::fprintf(stderr, "login: failed with code %d (%s)\n", code, qPrintable(lastErrorText()));
  return code;
}
int BridgeClient::fetchDeviceList() { return remember(_vxs.fetchDeviceList()); }
void BridgeClient::startPushMessage() { _vxs.startPushMessage(); }
// The bridge's user name counts only after a successful login; before that the result is empty.
QString BridgeClient::user() const {
  return _vxs.isLoginOK() ? QString::fromStdString(_vxs.user()) : QString();
}
bool BridgeClient::isLoginOK() const { return _vxs.isLoginOK(); }
int BridgeClient::lastErrorCode() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _lastError;
}
QString BridgeClient::lastErrorText() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _lastText;
}
void BridgeClient::shutdown() {
  // Message polling ends before the client it belongs to is shut down.
  _vxs.stopPushMessage();
  _vxs.unInitClient();
}

int BridgeClient::registerAtDictionary(const Registration& record) {
  VXSRegisterDictionary d;
  for (auto it = record.cbegin(); it != record.cend(); ++it)
    d[it.key().toStdString()] = it.value().toStdString();
  // A helper made for this one call on the same bridge client, the one remember then asks for the
  // error text.
  VXSUser user(_vxs);
  return remember(user.registerAtDictionary(&d));
}

int BridgeClient::forgetEMailAtUser(const QString& user, QString& outEmail) {
  std::string email;
  VXSUser calls(_vxs);
  const int code = remember(calls.forgetEMailAtUser(user.toStdString(), email));
  // On failure the caller's text stays as it was; on success the address is added after whatever
  // it already holds.
  if (code == 0) outEmail += QString::fromStdString(email);
  return code;
}

int BridgeClient::forgetPasswordToEMailAtUser(const QString& user) {
  VXSUser calls(_vxs);
  return remember(calls.forgetPasswordToEMailAtUser(user.toStdString()));
}

int BridgeClient::modifyUserPwd(const QString& user, const QString& oldPwd, const QString& newPwd) {
  VXSUser calls(_vxs);
  return remember(calls.modifyUserPwd(user.toStdString(), oldPwd.toStdString(), newPwd.toStdString()));
}

// Keeps the code of the last failing call with the library's text for it,
// read on the thread that made the call.
int BridgeClient::remember(int code) {
  // Success does not clear the stored error: after a 2 and then a 0, lastErrorCode still gives 2.
  // Callers must go by the returned code and ask for the text only after a failure.
  if (code == 0) return 0;
  std::string text;
  // Read before the lock is taken, so readers of the last error never wait for the library.
  _vxs.lastErrorCode(&text);
  std::lock_guard<std::mutex> lock(_mutex);
  _lastError = code;
  _lastText = QString::fromStdString(text);
  // Only code 2 gets a sentence of its own, and only if the library has none; other codes may
  // leave the text empty.
  if (_lastText.isEmpty() && code == 2)
    _lastText = QStringLiteral("no connection to the server could be made");
  return code;
}

std::shared_ptr<ClientFacade> MakeLocalListsClient() {
  VXSClient& vxs = VXSClient::shareClient();
  // Set on the shared instance before the facade exists, so it is in place ahead of initClient. It
  // holds for every BridgeClient on that instance, not just the one returned.
  vxs.setConnectMode(1);
  return std::make_shared<BridgeClient>(vxs);
}

}  // namespace vigil
