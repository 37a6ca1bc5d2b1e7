#include "platform/CredentialStore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <cstdio>

namespace npc::platform {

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
// Runs a keyring job to its end. Returns the job's error (NoError on success).
QKeychain::Error Run(QKeychain::Job& job, int timeoutMs) {
  if (QCoreApplication::instance() == nullptr) {
    std::fprintf(stderr, "credential store: no application object\n");
    return QKeychain::OtherError;
  }
  job.setAutoDelete(false);
  job.setInsecureFallback(false);  // never a plain-text file
  QEventLoop loop;
  bool done = false;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
    done = true;
    loop.quit();
  });
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  job.start();
  if (!done) loop.exec();
  if (!done) {
    std::fprintf(stderr, "credential store: the keyring did not answer in %d ms\n", timeoutMs);
    return QKeychain::OtherError;
  }
  return job.error();
}
}  // namespace

KeychainCredentialStore::KeychainCredentialStore(std::string service, int timeoutMs)
    : _service(std::move(service)), _timeoutMs(timeoutMs) {}

std::optional<std::string> KeychainCredentialStore::get(const std::string& account) {
  QKeychain::ReadPasswordJob job(QString::fromStdString(_service));
  job.setKey(QString::fromStdString(account));
  const QKeychain::Error e = Run(job, _timeoutMs);
  if (e != QKeychain::NoError) {
    if (e != QKeychain::EntryNotFound) {
      std::fprintf(stderr, "credential store: read failed: %s\n",
                   job.errorString().toUtf8().constData());
    }
    return std::nullopt;
  }
  return job.textData().toStdString();
}

bool KeychainCredentialStore::put(const std::string& account, const std::string& secret) {
  QKeychain::WritePasswordJob job(QString::fromStdString(_service));
  job.setKey(QString::fromStdString(account));
  job.setTextData(QString::fromStdString(secret));
  const QKeychain::Error e = Run(job, _timeoutMs);
  if (e != QKeychain::NoError) {
    std::fprintf(stderr, "credential store: write failed: %s\n",
                 job.errorString().toUtf8().constData());
    return false;
  }
  return true;
}

bool KeychainCredentialStore::remove(const std::string& account) {
  QKeychain::DeletePasswordJob job(QString::fromStdString(_service));
  job.setKey(QString::fromStdString(account));
  const QKeychain::Error e = Run(job, _timeoutMs);
  if (e == QKeychain::NoError || e == QKeychain::EntryNotFound) return true;
  std::fprintf(stderr, "credential store: delete failed: %s\n",
               job.errorString().toUtf8().constData());
  return false;
}

bool KeychainCredentialStore::available() {
  // A read of an item that is never written tells whether a keyring answers.
  QKeychain::ReadPasswordJob job(QString::fromStdString(_service));
  job.setKey(QStringLiteral("\x01availability-probe"));
  const QKeychain::Error e = Run(job, _timeoutMs);
  return e == QKeychain::NoError || e == QKeychain::EntryNotFound;
}

}  // namespace npc::platform
