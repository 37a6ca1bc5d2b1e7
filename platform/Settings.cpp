/*
 * Stores typed values as texts in an INI file and reads them back leniently, with a fallback for
 * absent keys. The static helpers at the end each tie a fixed key to the process-wide store, which
 * is created on first use unless one was installed. Each store serializes its own QSettings calls
 * with a mutex, while a second, global mutex guards only which store and credential store are
 * current. The login password takes a separate path through the credential store, with the
 * settings file consulted only when nothing is kept there.
 */
#include "platform/Settings.h"

#include <QRegularExpression>

#include <climits>

#include "platform/Folders.h"
#include "platform/Version.h"

#ifndef NPC_DEFAULT_SERVER_HOST
#define NPC_DEFAULT_SERVER_HOST "localhost"
#endif
#ifndef NPC_DEFAULT_SERVER_PORT
#define NPC_DEFAULT_SERVER_PORT 8300
#endif

namespace npc::platform {

namespace {
// Keys of the settings file.
const QString kServerAddress = QStringLiteral("serveraddress");
const QString kServerPort = QStringLiteral("serverport");
const QString kServerUser = QStringLiteral("serveruser");
// Only read and removed below, never written: new passwords go to the credential store.
const QString kLegacyPassword = QStringLiteral("serverpassword");
const QString kServerAutoLogin = QStringLiteral("serverautoplay");
const QString kServerSaved = QStringLiteral("serversaved");
const QString kPtzSpeed = QStringLiteral("serverptzspeed");
const QString kParentNodeId = QStringLiteral("parentNodeId");
const QString kImagePath = QStringLiteral("kImagePath");
const QString kRecordPath = QStringLiteral("kRecordPath");
const QString kAutoPlay = QStringLiteral("kAutoPlay");
const QString kMaxMinRecord = QStringLiteral("kMaxMinRecord");
const QString kPriorityType = QStringLiteral("kPriorityType");
// The kept password's one item in the credential store.
constexpr char kPasswordAccount[] = "kept-login-password";

// Guards the two pointers below, not the stores' contents; it is released before a caller works
// with the store it got.
std::mutex g_sharedMutex;
std::shared_ptr<SettingsStore> g_shared;
std::shared_ptr<CredentialStore> g_credentials;
}  // namespace

// Parsing stops at the first character that is not a digit, so this never fails: an empty text or
// a lone sign gives 0.
int nsIntValue(const QString& text) {
  int i = 0;
  const int n = static_cast<int>(text.size());
  while (i < n && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' || text[i] == u'\r'))
    ++i;
  bool neg = false;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) {
    neg = text[i] == u'-';
    ++i;
  }
  long long v = 0;
  for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    v = v * 10 + (text[i].unicode() - u'0');
    // Capping at INT_MAX + 1 on every digit keeps v from overflowing however long the text is, yet
    // leaves room for INT_MIN: "-2147483648" reaches 2147483648 and is negated exactly, while the
    // same digits without the sign are cut to 2147483647 below.
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (neg) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The name serves as both organization and application, so QSettings puts the file in a folder of
// that name.
SettingsStore::SettingsStore()
    : _s(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                     QString::fromUtf8(kAppName), QString::fromUtf8(kAppName))) {}

SettingsStore::SettingsStore(const QString& iniPath)
    : _s(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

bool SettingsStore::contains(const QString& key) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _s->contains(key);
}

QVariant SettingsStore::value(const QString& key) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _s->value(key);
}

// The check and the read share one lock, so the key cannot vanish between them through this store.
// A key present with an empty text gives that empty text, not the fallback.
QString SettingsStore::string(const QString& key, const QString& absent) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _s->contains(key) ? _s->value(key).toString() : absent;
}

bool SettingsStore::boolean(const QString& key) const {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_s->contains(key)) return false;
  const QVariant v = _s->value(key);
  // An INI file holds texts: "true"/"false", or a number.
  const QString t = v.toString().trimmed().toLower();
  // Other words fall through to the number rule: "1" and "-1" are true, while "0", "no" and an
  // empty text are false.
  if (t == u"true" || t == u"yes") return true;
  return nsIntValue(t) != 0;
}

int64_t SettingsStore::integer(const QString& key, int64_t absent) const {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_s->contains(key)) return absent;
  bool ok = false;
  const QString t = _s->value(key).toString();
  const qlonglong v = t.trimmed().toLongLong(&ok);
  // A text that is not wholly a 64-bit number is read by its leading digits: "900s" gives 900 and
  // "abc" gives 0. The fallback is for a missing key only.
  return ok ? v : nsIntValue(t);
}

// Without sync the value is readable through this store at once, and reaches the file with a later
// sync or when QSettings writes by itself.
void SettingsStore::set(const QString& key, const QVariant& v, bool sync) {
  std::lock_guard<std::mutex> lock(_mutex);
  _s->setValue(key, v);
  if (sync) _s->sync();
}

void SettingsStore::remove(const QString& key) {
  std::lock_guard<std::mutex> lock(_mutex);
  _s->remove(key);
  _s->sync();
}

void SettingsStore::sync() {
  std::lock_guard<std::mutex> lock(_mutex);
  _s->sync();
}

QString SettingsStore::fileName() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _s->fileName();
}

// The reference does not share ownership: it is valid only while the store stays installed or
// someone else holds it, so replace the store when no caller is using the old one.
SettingsStore& SettingsStore::shared() {
  std::lock_guard<std::mutex> lock(g_sharedMutex);
  if (!g_shared) g_shared = std::make_shared<SettingsStore>();
  return *g_shared;
}

// A null store makes the next shared() create the default one again.
void SettingsStore::setShared(std::shared_ptr<SettingsStore> store) {
  std::lock_guard<std::mutex> lock(g_sharedMutex);
  g_shared = std::move(store);
}

CredentialStore& SettingsStore::credentials() {
  std::lock_guard<std::mutex> lock(g_sharedMutex);
  if (!g_credentials) g_credentials = std::make_shared<KeychainCredentialStore>(kAppName);
  return *g_credentials;
}

void SettingsStore::setCredentials(std::shared_ptr<CredentialStore> store) {
  std::lock_guard<std::mutex> lock(g_sharedMutex);
  g_credentials = std::move(store);
}

QString DRFWConfig::serverAddress() { return QStringLiteral(NPC_DEFAULT_SERVER_HOST); }
int DRFWConfig::serverPort() { return NPC_DEFAULT_SERVER_PORT; }

void ZVServerInfo::setServerAddress(const QString& v) { SettingsStore::shared().set(kServerAddress, v); }
QString ZVServerInfo::serverAddress() {
  return SettingsStore::shared().string(kServerAddress, DRFWConfig::serverAddress());
}
void ZVServerInfo::setServerPort(const QString& v) {
  SettingsStore::shared().set(kServerPort, v, /*sync=*/false);
}
QString ZVServerInfo::serverPort() {
  return SettingsStore::shared().string(kServerPort, QString::number(DRFWConfig::serverPort()));
}
void ZVServerInfo::setUser(const QString& v) { SettingsStore::shared().set(kServerUser, v); }
QString ZVServerInfo::user() { return SettingsStore::shared().string(kServerUser); }

// The result is that of the credential store, for a removal as well as for a write.
bool ZVServerInfo::setPassword(const QString& v) {
  CredentialStore& cs = SettingsStore::credentials();
  if (v.isEmpty()) return cs.remove(kPasswordAccount);
  return cs.put(kPasswordAccount, v.toStdString());
}

QString ZVServerInfo::password() {
  CredentialStore& cs = SettingsStore::credentials();
  const std::string account = kPasswordAccount;
  // A kept password ends the lookup here; the settings file is then left untouched.
  if (auto kept = cs.get(account)) return QString::fromStdString(*kept);
  // A password an earlier installation kept in the settings moves into the
  // credential store once, and leaves the settings file either way.
  SettingsStore& s = SettingsStore::shared();
  if (s.contains(kLegacyPassword)) {
    // Read before the removal below, which also syncs the file.
    const QString legacy = s.string(kLegacyPassword);
    s.remove(kLegacyPassword);
    if (!legacy.isEmpty() && cs.put(account, legacy.toStdString())) return legacy;
  }
  return {};
}

// This flag and the one in ConfigParamTool have separate keys, so setting one leaves the other as
// it was.
void ZVServerInfo::setIsAutoPlay(bool v) { SettingsStore::shared().set(kServerAutoLogin, v); }
bool ZVServerInfo::isAutoPlay() { return SettingsStore::shared().boolean(kServerAutoLogin); }
void ZVServerInfo::setIsSavePassword(bool v) { SettingsStore::shared().set(kServerSaved, v); }
bool ZVServerInfo::isSavePassword() { return SettingsStore::shared().boolean(kServerSaved); }
int ZVServerInfo::ptzSpeed() {
  const int64_t v = SettingsStore::shared().integer(kPtzSpeed, 0);
  // Out-of-range values become 10 rather than the nearest bound: 3 stays 3, but 0, 11 and a
  // missing key all give 10.
  return (v < 1 || v > 10) ? 10 : static_cast<int>(v);
}
void ZVServerInfo::setParentNodeId(uint64_t v) {
  // The explicit type is needed where uint64_t is unsigned long, for which QVariant has no
  // constructor of its own.
  SettingsStore::shared().set(kParentNodeId, QVariant::fromValue<qulonglong>(v));
}
uint64_t ZVServerInfo::parentNodeId() {
  const int64_t v = SettingsStore::shared().integer(kParentNodeId, 0);
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

QString ConfigParamTool::appName() { return QString::fromUtf8(kAppName); }
QString ConfigParamTool::version() { return QString::fromUtf8(kAppVersion); }
void ConfigParamTool::setIsAutoPlay(bool v) { SettingsStore::shared().set(kAutoPlay, v); }
bool ConfigParamTool::isAutoPlay() { return SettingsStore::shared().boolean(kAutoPlay); }
void ConfigParamTool::setMaxSecondRecord(int64_t s) {
  SettingsStore::shared().set(kMaxMinRecord, QVariant::fromValue<qlonglong>(s));
}
int64_t ConfigParamTool::maxSecondRecord() {
  return SettingsStore::shared().integer(kMaxMinRecord, 900);
}
void ConfigParamTool::setPriority(int64_t v) {
  SettingsStore::shared().set(kPriorityType, QVariant::fromValue<qlonglong>(v));
}
int64_t ConfigParamTool::priority() { return SettingsStore::shared().integer(kPriorityType, 0); }

namespace {
// A saved path wins as it stands, even an empty one. The default is worked out on each call and
// not written back, so it applies until a path is saved.
QString MediaFolder(const QString& key, const char* sub) {
  SettingsStore& s = SettingsStore::shared();
  if (s.contains(key)) return s.string(key);
  return QString::fromStdString(Folders::mediaFolder(sub));
}
}  // namespace

QString FilePathManager::imageFolderPath() { return MediaFolder(kImagePath, "Image"); }
QString FilePathManager::videoFolderPath() { return MediaFolder(kRecordPath, "Record"); }
void FilePathManager::saveImageFolderPath(const QString& p) { SettingsStore::shared().set(kImagePath, p); }
void FilePathManager::saveVideoFolderPath(const QString& p) { SettingsStore::shared().set(kRecordPath, p); }

bool isValidEmail(const QString& text) {
  static const QRegularExpression re(
      QStringLiteral("\\A[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,4}\\z"));
  return re.match(text).hasMatch();
}

}  // namespace npc::platform
