/*
 * Keeps secrets per account, either in a mutex-guarded map or in the desktop keyring through
 * QtKeychain. The keyring methods each build one job on the heap, set its key and hand it to Run,
 * which owns it from then on and turns the asynchronous call into a blocking one with a local
 * event loop. The error code Run returns decides the answer, and failures other than a missing
 * entry are logged to stderr.
 */
#include "platform/CredentialStore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <cstdio>
#include <functional>

namespace npc::platform {

// Items survive while the store is switched off: get answers nothing then, and finds them again
// once it is switched back on.
std::optional<std::string> MemoryCredentialStore::get(const std::string& account) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_available) return std::nullopt;
  auto it = _items.find(account);
  if (it == _items.end()) return std::nullopt;
  return it->second;
}

bool MemoryCredentialStore::put(const std::string& account, const std::string& secret) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_available) return false;
  _items[account] = secret;
  return true;
}

// Erasing an absent account is harmless, and unlike get and put this works while the store is
// switched off.
bool MemoryCredentialStore::remove(const std::string& account) {
  std::lock_guard<std::mutex> lock(_mutex);
  _items.erase(account);
  return true;
}

size_t MemoryCredentialStore::size() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _items.size();
}

namespace {
// Runs a keyring job to its end, waiting at most timeoutMs. The job lives on
// the heap: one that has not finished by then is left to delete itself when
// its call comes back, never destroyed while the call is in flight. fill
// reads the result (only when the job finished).
template <class Job>
QKeychain::Error Run(Job* job, int timeoutMs, const std::function<void(Job&)>& fill = {}) {
  if (QCoreApplication::instance() == nullptr) {
    std::fprintf(stderr, "credential store: no application object\n");
    delete job;
    return QKeychain::OtherError;
  }
  // Jobs delete themselves after finishing by default; error() and fill still read this one after
  // the loop, so Run deletes it by hand.
  job->setAutoDelete(false);
  job->setInsecureFallback(false);  // never a plain-text file
  // The loop handles the thread's other events while it waits, so a caller must expect its own
  // slots and timers to run before Run returns.
  QEventLoop loop;
  bool done = false;
  QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
    done = true;
    loop.quit();
  });
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  job->start();
  // A quit() sent before exec() has no effect, so a job that finished inside start() must skip the
  // loop or it would wait for the timer.
  if (!done) loop.exec();
  if (!done) {
    std::fprintf(stderr, "credential store: the keyring did not answer in %d ms\n", timeoutMs);
    // The lambda holds references to done and loop, which die on return. It must be cut off before
    // the job is left to finish and delete itself.
    QObject::disconnect(job, nullptr, &loop, nullptr);
    QObject::connect(job, &QKeychain::Job::finished, job, &QObject::deleteLater);
    // The abandoned job may still complete later, so after a timeout a failed put or remove does
    // not prove that the keyring is unchanged.
    return QKeychain::OtherError;
  }
  const QKeychain::Error e = job->error();
  if (e != QKeychain::NoError && e != QKeychain::EntryNotFound) {
    std::fprintf(stderr, "credential store: %s\n", job->errorString().toUtf8().constData());
  }
  if (e == QKeychain::NoError && fill) fill(*job);
  delete job;
  return e;
}
}  // namespace

KeychainCredentialStore::KeychainCredentialStore(std::string service, int timeoutMs)
    : _service(std::move(service)), _timeoutMs(timeoutMs) {}

std::optional<std::string> KeychainCredentialStore::get(const std::string& account) {
  auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(_service));
  job->setKey(QString::fromStdString(account));
  std::string secret;
  const QKeychain::Error e = Run<QKeychain::ReadPasswordJob>(
      job, _timeoutMs, [&](QKeychain::ReadPasswordJob& j) { secret = j.textData().toStdString(); });
  // A missing entry, a keyring error and a timeout all give nothing.
  if (e != QKeychain::NoError) return std::nullopt;
  return secret;
}

bool KeychainCredentialStore::put(const std::string& account, const std::string& secret) {
  auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(_service));
  job->setKey(QString::fromStdString(account));
  job->setTextData(QString::fromStdString(secret));
  return Run(job, _timeoutMs) == QKeychain::NoError;
}

bool KeychainCredentialStore::remove(const std::string& account) {
  auto* job = new QKeychain::DeletePasswordJob(QString::fromStdString(_service));
  job->setKey(QString::fromStdString(account));
  const QKeychain::Error e = Run(job, _timeoutMs);
  return e == QKeychain::NoError || e == QKeychain::EntryNotFound;
}

bool KeychainCredentialStore::available() {
  // A read of an item that is never written tells whether a keyring answers.
  auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(_service));
  job->setKey(QStringLiteral("\x01availability-probe"));
  const QKeychain::Error e = Run(job, _timeoutMs);
  // A missing entry is still an answer, so it counts as available; a timeout or any other error
  // does not.
  return e == QKeychain::NoError || e == QKeychain::EntryNotFound;
}

}  // namespace npc::platform
