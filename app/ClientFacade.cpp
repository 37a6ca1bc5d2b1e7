#include "app/ClientFacade.h"

#include <cstdio>

#include "platform/Settings.h"

namespace vigil {

namespace {
std::mutex g_mutex;
std::shared_ptr<ClientFacade> g_client;
}  // namespace

ClientFacade& ClientFacade::shared() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_client) g_client = std::make_shared<UnlinkedClient>();
  return *g_client;
}

void ClientFacade::setShared(std::shared_ptr<ClientFacade> client) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_client = std::move(client);
}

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

int UnlinkedClient::lastErrorCode() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _lastError;
}

QString UnlinkedClient::lastErrorText() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _lastError != 0 ? QStringLiteral("the client library is not linked yet") : QString();
}

int LocalListsClient::loginWithUser(const QString& user, const QString&) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (user.isEmpty()) return 2;
  _user = user;
  return 0;
}

QString LocalListsClient::user() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _user;
}

bool LocalListsClient::isLoginOK() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return !_user.isEmpty();
}

}  // namespace vigil
