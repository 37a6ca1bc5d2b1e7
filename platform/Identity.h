// The client's identity towards the cloud (login, registration, push target):
// an application-specific keyed hash of the machine id, so the raw machine id
// (which other programs may use to track the machine) never leaves it.
#pragma once

#include <string>

namespace npc::platform {

class PlatformIdentity {
 public:
  // Reads /etc/machine-id, else /var/lib/dbus/machine-id.
  static std::string clientId();
  // The hash of a given machine id (32 hex digits, lower case); empty for an
  // empty id. Tests use it with a fixed id.
  static std::string fromMachineId(const std::string& machineId);
  // Overrides what clientId returns (tests); an empty text restores it.
  static void setOverride(const std::string& id);
};

}  // namespace npc::platform
