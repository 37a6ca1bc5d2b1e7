// Shared pieces of the application's tests: a fake client, an alert sink that
// records, private settings and credentials, and a wait that runs the event
// loop.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ClientFacade.h"
#include "platform/Alerts.h"
#include "platform/CredentialStore.h"
#include "platform/Dispatch.h"
#include "platform/Identity.h"
#include "platform/Settings.h"

namespace vigil::test {

// Runs the event loop until cond holds or timeoutMs passed.
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Records every call in order ("initClient", "setAddress:host", ...).
class FakeClient final : public ClientFacade {
 public:
  int initClient() override { return log("initClient"), 0; }
  void setAddress(const QString& h) override { log("setAddress:" + h.toStdString()); }
  void setPort(int p) override { log("setPort:" + std::to_string(p)); }
  void setLanguage(const QString& l) override { log("setLanguage:" + l.toStdString()); }
  void setCustomFlag(const QString& f) override { log("setCustomFlag:" + f.toStdString()); }
  void setDeviceFlag(const QString& f) override { log("setDeviceFlag:" + f.toStdString()); }
  int startServer() override { return log("startServer"), 0; }
  int loginWithUser(const QString& user, const QString& password) override {
    log("login:" + user.toStdString() + "/" + password.toStdString());
    std::unique_lock<std::mutex> lock(_mutex);
    ++_loginsStarted;
    _cv.notify_all();
    _cv.wait(lock, [this] { return !_holdLogin; });
    if (loginCode == 0) _user = user;
    return loginCode;
  }
  int fetchDeviceList() override { return log("fetchDeviceList"), fetchCode; }
  void startPushMessage() override { log("startPushMessage"); }
  QString user() const override {
    std::lock_guard<std::mutex> lock(_mutex);
    return _user;
  }
  bool isLoginOK() const override { return !user().isEmpty(); }
  int lastErrorCode() const override { return loginCode; }
  void shutdown() override {
    log("shutdown");
    if (onShutdown) onShutdown();
  }

  // Logins wait until released.
  void holdLogins() {
    std::lock_guard<std::mutex> lock(_mutex);
    _holdLogin = true;
  }
  void releaseLogins() {
    std::lock_guard<std::mutex> lock(_mutex);
    _holdLogin = false;
    _cv.notify_all();
  }
  int loginsStarted() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _loginsStarted;
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _calls;
  }
  bool called(const std::string& c) const {
    for (const auto& s : calls())
      if (s == c) return true;
    return false;
  }
  void setUser(const QString& u) {
    std::lock_guard<std::mutex> lock(_mutex);
    _user = u;
  }

  int loginCode = 0;
  int fetchCode = 0;
  std::function<void()> onShutdown;

 private:
  void log(const std::string& s) {
    std::lock_guard<std::mutex> lock(_mutex);
    _calls.push_back(s);
  }
  mutable std::mutex _mutex;
  std::condition_variable _cv;
  std::vector<std::string> _calls;
  QString _user;
  bool _holdLogin = false;
  int _loginsStarted = 0;
};

class RecordingAlertSink final : public npc::platform::AlertSink {
 public:
  void show(const QString& title, const QString& message, bool) override {
    titles << title;
    messages << message;
  }
  QStringList titles;
  QStringList messages;
};

// Private settings file, memory credential store, recording alerts and a
// fixed client identity for the length of a test.
class AppSandbox {
 public:
  AppSandbox() {
    settings = std::make_shared<npc::platform::SettingsStore>(dir.filePath("settings.ini"));
    npc::platform::SettingsStore::setShared(settings);
    credentials = std::make_shared<npc::platform::MemoryCredentialStore>();
    npc::platform::SettingsStore::setCredentials(credentials);
    alerts = std::make_shared<RecordingAlertSink>();
    npc::platform::AlertSink::setShared(alerts);
    npc::platform::PlatformIdentity::setOverride("test-client-id");
    client = std::make_shared<FakeClient>();
    ClientFacade::setShared(client);
  }
  ~AppSandbox() {
    client->releaseLogins();
    npc::platform::Dispatch::globalPool().waitIdle();
    QCoreApplication::processEvents();
    ClientFacade::setShared(nullptr);
    npc::platform::PlatformIdentity::setOverride("");
    npc::platform::AlertSink::setShared(nullptr);
    npc::platform::DialogRunner::setShared(nullptr);
    npc::platform::SettingsStore::setCredentials(nullptr);
    npc::platform::SettingsStore::setShared(nullptr);
  }
  QTemporaryDir dir;
  std::shared_ptr<npc::platform::SettingsStore> settings;
  std::shared_ptr<npc::platform::MemoryCredentialStore> credentials;
  std::shared_ptr<RecordingAlertSink> alerts;
  std::shared_ptr<FakeClient> client;
};

}  // namespace vigil::test
