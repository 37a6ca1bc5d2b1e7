/*
 * Derives a stable client id by hashing the machine id with a fixed key, unless an override is
 * set. The override is shared by all threads under a mutex; the machine id is read from disk again
 * on each call.
 */
#include "platform/Identity.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <fstream>
#include <mutex>

namespace npc::platform {

namespace {
// Changing the key changes every client's identity: keep it.
constexpr char kIdentityKey[] = "vigil.client-identity.v1";

std::mutex g_mutex;
std::string g_override;

std::string ReadFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}
}  // namespace

std::string PlatformIdentity::fromMachineId(const std::string& machineId) {
  // No machine id gives no identity, rather than one hash shared by every machine without an id.
  if (machineId.empty()) return {};
  const QByteArray mac = QMessageAuthenticationCode::hash(
      QByteArray::fromStdString(machineId), QByteArray(kIdentityKey), QCryptographicHash::Sha256);
  // SHA-256 gives 32 bytes, or 64 hex digits; the first 32 digits keep 128 bits. Changing the cut
  // changes every identity too.
  return mac.toHex().left(32).toStdString();
}

std::string PlatformIdentity::clientId() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_override.empty()) return g_override;
  }
  std::string id = ReadFirstLine("/etc/machine-id");
  if (id.empty()) id = ReadFirstLine("/var/lib/dbus/machine-id");
  return fromMachineId(id);
}

void PlatformIdentity::setOverride(const std::string& id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_override = id;
}

}  // namespace npc::platform
