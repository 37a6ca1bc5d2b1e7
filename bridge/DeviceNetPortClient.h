// A class-method facade over one process-wide device net-port server (a
// service that maps cloud devices to local TCP ports). Nothing in the
// application starts it; this build's library has no such server, so the
// facade answers as without one unless a test installs the entries.
#pragma once

#include <cstdint>
#include <string>

class DeviceNetPortClient {
 public:
  // The sign-in of the net-port server (64-byte texts; no built-in value).
  static void setServerUser(const std::string& user, const std::string& password);

  // 2 when the server was created, 1 when not.
  static int initClientWithServerInfo(const std::string& address, int port);
  static std::string version() { return "2.4.4.1"; }
  static int clientStatus();  // 0 without a server
  static int addPort(const std::string& devId, uint16_t* localPort);  // 1 without a server
  static int addPortByChNo(const std::string& devId, int channel, uint16_t* localPort);
  static void delPort(uint16_t localPort);
  static void clearDeviceStatusList();
  static bool addDeviceStatusAtZVID(const std::string& devId);
  static bool requQueryDeviceStatus();
  // -1 without a server or for a device not in the state list.
  static int deviceStatusAtZVID(const std::string& devId);
  static void deallocClient();
};
