// The application's settings: one INI file through QSettings, read and written
// by the helpers below under the key names the windows share. The kept login
// password is not a setting: it lives in the credential store.
#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/CredentialStore.h"

namespace npc::platform {

// The integer value of a text as the settings files have always read it:
// leading blanks, an optional sign, then the digits that follow (" 8300x"
// gives 8300, "abc" gives 0); clamped to the int range.
int nsIntValue(const QString& text);

class SettingsStore {
 public:
  // The file of the program's settings (QSettings' user scope, INI format).
  SettingsStore();
  // A given file (tests).
  explicit SettingsStore(const QString& iniPath);

  bool contains(const QString& key) const;
  QVariant value(const QString& key) const;
  QString string(const QString& key, const QString& absent = {}) const;
  bool boolean(const QString& key) const;
  int64_t integer(const QString& key, int64_t absent = 0) const;
  // Writes and flushes to disk (sync) unless told not to.
  void set(const QString& key, const QVariant& v, bool sync = true);
  void remove(const QString& key);
  void sync();
  QString fileName() const;

  // The process-wide store and credential store; tests install their own.
  static SettingsStore& shared();
  static void setShared(std::shared_ptr<SettingsStore> store);
  static CredentialStore& credentials();
  static void setCredentials(std::shared_ptr<CredentialStore> store);

 private:
  mutable std::mutex _mutex;
  std::unique_ptr<QSettings> _s;
};

// The built-in cloud server of this build.
struct DRFWConfig {
  static QString serverAddress();
  static int serverPort();
};

// Settings of login and devices.
struct ZVServerInfo {
  static void setServerAddress(const QString& v);
  static QString serverAddress();
  static void setServerPort(const QString& v);  // written, not flushed
  static QString serverPort();
  static void setUser(const QString& v);
  static QString user();
  // The last password kept with "Keep Password", in the credential store;
  // an empty password removes it. False when it could not be kept.
  static bool setPassword(const QString& v);
  static QString password();
  static void setIsAutoPlay(bool v);
  static bool isAutoPlay();
  static void setIsSavePassword(bool v);
  static bool isSavePassword();
  static int ptzSpeed();  // 1 to 10
  static void setParentNodeId(uint64_t v);
  static uint64_t parentNodeId();
};

// Program information and the application's own settings.
struct ConfigParamTool {
  static QString appName();
  static QString version();
  static void setIsAutoPlay(bool v);
  static bool isAutoPlay();
  static void setMaxSecondRecord(int64_t seconds);
  static int64_t maxSecondRecord();  // 900 when absent
  static void setPriority(int64_t v);
  static int64_t priority();  // 0 RealTime, 1 Fluency
};

// Folders of snapshots and recordings.
struct FilePathManager {
  static QString imageFolderPath();
  static QString videoFolderPath();
  static void saveImageFolderPath(const QString& path);
  static void saveVideoFolderPath(const QString& path);
};

bool isValidEmail(const QString& text);

}  // namespace npc::platform
