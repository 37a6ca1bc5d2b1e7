/*
 * Keeps one process-wide server handle and forwards each port or device-status request to it
 * through the function table that Lib() returns. The handle and the login live in file-level
 * variables guarded by g_mutex, so all DeviceNetPortClient callers share one connection.
 * setServerUser has to come before initClientWithServerInfo, which reads the stored login; until a
 * handle exists, the other calls return their fallback value or do nothing.
 */
#include "bridge/DeviceNetPortClient.h"

#include <mutex>

#include "bridge/VXSAccountLibrary.h"

namespace {
constexpr int kWaitMs = 20000;

// Held across the library calls too, so deallocClient cannot destroy g_server while another thread
// is using it.
std::mutex g_mutex;
NPC_HANDLE g_server = nullptr;
std::string g_user;
std::string g_password;

const VXSAccountLibrary& Lib() { return VXSGetAccountLibrary(); }
}  // namespace

// Only stores the login: a server already created keeps the one it was given until the next
// initClientWithServerInfo.
void DeviceNetPortClient::setServerUser(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_user = user;
  g_password = password;
}

int DeviceNetPortClient::initClientWithServerInfo(const std::string& address, int port) {
  // Must run before the lock below, because deallocClient takes g_mutex itself and std::mutex is
  // not recursive. The old server is therefore gone even when this call then returns 1.
  deallocClient();
  if (Lib().dnpCreateServer == nullptr) return 1;
  std::lock_guard<std::mutex> lock(g_mutex);
  VXSTextField<128> a(address);
  VXSTextField<64> u(g_user), p(g_password);
  g_server = Lib().dnpCreateServer(a.b, port, u.b, p.b);
  return g_server != nullptr ? 2 : 1;
}

int DeviceNetPortClient::clientStatus() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_server == nullptr || Lib().dnpCheckSrvConnState == nullptr) return 0;
  return Lib().dnpCheckSrvConnState(g_server);
}

int DeviceNetPortClient::addPort(const std::string& devId, uint16_t* localPort) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // This early 1 leaves *localPort unwritten; past it, the library's own code is returned.
  if (g_server == nullptr || Lib().dnpAddPort == nullptr) return 1;
  VXSTextField<32> d(devId);
  return Lib().dnpAddPort(g_server, d.b, localPort, kWaitMs);
}

int DeviceNetPortClient::addPortByChNo(const std::string& devId, int channel,
                                       uint16_t* localPort) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_server == nullptr || Lib().dnpAddPortByChNo == nullptr) return 1;
  VXSTextField<32> d(devId);
  return Lib().dnpAddPortByChNo(g_server, d.b, channel, localPort, kWaitMs);
}

void DeviceNetPortClient::delPort(uint16_t localPort) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_server != nullptr && Lib().dnpDelPort != nullptr) Lib().dnpDelPort(g_server, localPort);
}

void DeviceNetPortClient::clearDeviceStatusList() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_server != nullptr && Lib().dnpDevStateClearList != nullptr)
    Lib().dnpDevStateClearList(g_server);
}

bool DeviceNetPortClient::addDeviceStatusAtZVID(const std::string& devId) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_server == nullptr || Lib().dnpDevStateAddDev == nullptr) return false;
  VXSTextField<32> d(devId);
  return Lib().dnpDevStateAddDev(g_server, d.b) != 0;
}

bool DeviceNetPortClient::requQueryDeviceStatus() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_server == nullptr || Lib().dnpDevStateRequQuery == nullptr) return false;
  // Filled for the library only; callers learn just whether the request succeeded.
  NPC_INT count = 0;
  return Lib().dnpDevStateRequQuery(g_server, &count, kWaitMs) != 0;
}

// Gives -1 for no server, a missing library entry or a failed lookup alike.
int DeviceNetPortClient::deviceStatusAtZVID(const std::string& devId) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_server == nullptr || Lib().dnpDevStateGetDevState == nullptr) return -1;
  VXSTextField<32> d(devId);
  NPC_INT state = 0;
  if (!Lib().dnpDevStateGetDevState(g_server, d.b, &state)) return -1;
  return state;
}

void DeviceNetPortClient::deallocClient() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_server == nullptr) return;
  if (Lib().dnpDestroyServer != nullptr) Lib().dnpDestroyServer(g_server);
  // Cleared under the same lock, so a second call returns early instead of destroying the handle
  // twice.
  g_server = nullptr;
}
