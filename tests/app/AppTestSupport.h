// Shared pieces of the application's tests: a fake client, an alert sink that
// records, private settings and credentials, and a wait that runs the event
// loop.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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
  // The condition is tested before the clock, so one that already holds returns true without
  // running an event, and one met during the last round still counts after the time is up.
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > timeoutMs) return false;
    // Handles events of the calling thread, for at most 20 ms a round, and returns sooner when
    // none are pending. It must run on the thread that owns the widgets, and cond should be cheap
    // because it is polled in a tight loop.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The window of that class among the owner's children (the window classes
// carry no meta-object of their own, so by their C++ type), or null.
template <class W>
W* ChildWindow(QWidget* owner) {
  // findChildren searches the whole subtree, not just direct children, and leaves out the owner
  // itself. With several windows of the class, the first one found is returned.
  for (QWidget* w : owner->findChildren<QWidget*>())
    if (auto* hit = dynamic_cast<W*>(w)) return hit;
  return nullptr;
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
  // log() takes and releases _mutex itself, so it has to run before the lock here; the mutex is
  // not recursive. The wait gives the mutex up, so a test can go on reading calls() and
  // loginsStarted() while a login is held.
  int loginWithUser(const QString& user, const QString& password) override {
    log("login:" + user.toStdString() + "/" + password.toStdString());
    std::unique_lock<std::mutex> lock(_mutex);
    ++_loginsStarted;
    _cv.notify_all();
    _cv.wait(lock, [this] { return !_holdLogin; });
    // A failed login leaves the earlier user in place, and since isLoginOK() is derived from the
    // user, it then keeps its earlier answer too.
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
    // Runs after log() has let go of the mutex, so the hook may itself call calls() or setUser().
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
    // calls() hands back a copy, so the loop needs no lock and ignores calls recorded meanwhile.
    for (const auto& s : calls())
      if (s == c) return true;
    return false;
  }
  void setUser(const QString& u) {
    std::lock_guard<std::mutex> lock(_mutex);
    _user = u;
  }

  // The account calls: each is recorded (never a password) and answers its
  // code; while holdAccountCalls() is on they wait to be released.
  int registerAtDictionary(const Registration& record) override {
    // The call is visible in calls() while it is held, but the record joins registrations() only
    // after the release.
    accountCall("register:" + record.value(QStringLiteral("UserID")).toStdString());
    std::lock_guard<std::mutex> lock(_mutex);
    _registrations.push_back(record);
    return registerCode;
  }
  int forgetEMailAtUser(const QString& user, QString& outEmail) override {
    accountCall("queryEmail:" + user.toStdString());
    // The address is appended to what the caller passed in, and a nonzero code leaves that text
    // untouched.
    if (emailCode == 0) outEmail += maskedEmail;
    return emailCode;
  }
  int forgetPasswordToEMailAtUser(const QString& user) override {
    accountCall("resetMail:" + user.toStdString());
    return resetCode;
  }
  int modifyUserPwd(const QString& user, const QString& oldPwd, const QString& newPwd) override {
    accountCall("modifyPwd:" + user.toStdString());
    std::lock_guard<std::mutex> lock(_mutex);
    _passwordChanges.push_back({oldPwd, newPwd});
    return modifyCode;
  }
  QString lastErrorText() const override { return errorText; }
  void holdAccountCalls() {
    std::lock_guard<std::mutex> lock(_mutex);
    _holdAccount = true;
  }
  void releaseAccountCalls() {
    std::lock_guard<std::mutex> lock(_mutex);
    _holdAccount = false;
    _cv.notify_all();
  }
  std::vector<Registration> registrations() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _registrations;
  }
  std::vector<std::pair<QString, QString>> passwordChanges() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _passwordChanges;
  }
  int callsStarting(const std::string& prefix) const {
    int n = 0;
    // rfind with position 0 can match only at the start, so the comparison is a prefix test that
    // adds 1 or 0. With "setPort:", the entry "setPort:8300" counts and "setAddress:host" does
    // not.
    for (const auto& c : calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  // The answers are plain fields that tests write without the mutex. Set them before the call
  // starts or while it is held; releasing it through the mutex then orders the write before the
  // read.
  int loginCode = 0;
  int fetchCode = 0;
  int registerCode = 0;
  int emailCode = 0;
  int resetCode = 0;
  int modifyCode = 0;
  QString maskedEmail = QStringLiteral("d***@example.com");
  QString errorText;
  std::function<void()> onShutdown;

 private:
  void log(const std::string& s) {
    std::lock_guard<std::mutex> lock(_mutex);
    _calls.push_back(s);
  }
  // Records first and waits second, so a test can see that a held call has begun. The mutex is
  // free again on return, which is why callers lock it anew to store their data.
  void accountCall(const std::string& s) {
    log(s);
    std::unique_lock<std::mutex> lock(_mutex);
    _cv.wait(lock, [this] { return !_holdAccount; });
  }
  bool _holdAccount = false;
  std::vector<Registration> _registrations;
  std::vector<std::pair<QString, QString>> _passwordChanges;
  mutable std::mutex _mutex;
  // Shared by held logins and held account calls, which wait on different flags; a release
  // therefore wakes all waiters and each checks its own flag again.
  std::condition_variable _cv;
  std::vector<std::string> _calls;
  QString _user;
  bool _holdLogin = false;
  int _loginsStarted = 0;
};

// The two lists grow together, so titles[i] belongs to messages[i]. They have no lock, so a test
// must not read them while another thread may be showing an alert.
class RecordingAlertSink final : public npc::platform::AlertSink {
 public:
  void show(const QString& title, const QString& message, bool) override {
    titles << title;
    messages << message;
    // The alert is already in the lists when the hook runs, so the hook can count or inspect it
    // there.
    if (onShow) onShow(message);
  }
  // Runs as each alert shows (while it would be on screen).
  std::function<void(const QString&)> onShow;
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
    // Held calls are let go before the pool is awaited; a pool job still blocked in the fake would
    // keep waitIdle() from returning.
    client->releaseLogins();
    client->releaseAccountCalls();
    npc::platform::Dispatch::globalPool().waitIdle();
    // Delivers what the finished jobs posted to this thread while the fakes are still installed.
    QCoreApplication::processEvents();
    ClientFacade::setShared(nullptr);
    npc::platform::PlatformIdentity::setOverride("");
    npc::platform::AlertSink::setShared(nullptr);
    // The constructor installs no dialog runner, but a test may have, and it must not reach the
    // next test.
    npc::platform::DialogRunner::setShared(nullptr);
    npc::platform::SettingsStore::setCredentials(nullptr);
    npc::platform::SettingsStore::setShared(nullptr);
  }
  // Declared first and so destroyed last: the directory is removed after this object has dropped
  // its hold on the settings store that points into it.
  QTemporaryDir dir;
  std::shared_ptr<npc::platform::SettingsStore> settings;
  std::shared_ptr<npc::platform::MemoryCredentialStore> credentials;
  std::shared_ptr<RecordingAlertSink> alerts;
  std::shared_ptr<FakeClient> client;
};

}  // namespace vigil::test
