// What the LAN search windows ask of the client: a search of their own (one
// per window, so closing one never stops another's), the changes of a
// found device (address, name, password) and the adding of a device to the
// tree. The bridge's unless a test sets others. Every call but the device
// form may wait on the network and is made on a background thread.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/VXSModelItems.h"

namespace vigil {

// One LAN search; used from one thread at a time.
class LanSearchSession {
 public:
  virtual ~LanSearchSession() = default;
  virtual int startSearchDevice() = 0;  // 0, or 9998
  virtual int stopSearchDevice() = 0;
  // Replaces out by the devices found so far; 0, or 9998.
  virtual int getSearchDevTable(std::vector<VXSDeviceSearchItem>* out) = 0;
};

struct LanSearchSource {
  std::function<std::unique_ptr<LanSearchSession>()> makeSearch;
  std::function<int(const VXSDeviceSearchItem&, const std::string& ip)> modifyDevIpaddr;
  std::function<int(const VXSDeviceSearchItem&, const std::string& name)> modifyDevName;
  std::function<int(const VXSDeviceSearchItem&, const std::string& oldPassword,
                    const std::string& newPassword)>
      modifyDevPassword;
  std::function<int(const VXSDevNodeItem&)> addDeviceNodeEx;
  // Puts an added device into the client's tree and tells the tree views.
  std::function<void(const VXSDevNodeRef&)> manualUpdateAddDeviceUI;
  // The device form for a new device (main thread): 1 confirmed, with the
  // edited item in *out. Null: the device is added as it was found.
  std::function<int(QWidget* parent, const VXSDevNodeRef& item, VXSDevNodeRef* out)> devInfoWindow;

  static LanSearchSource bridge();
  static LanSearchSource& shared();
  static void setShared(LanSearchSource source);  // an empty source restores the bridge
};

// The node a found device is added as: name, vendor, id, user, channels, the
// connection mode given, and (when the device reports an adapter) the first
// adapter's address with port 5800. The parent is set by whoever adds it.
VXSDevNodeRef NodeItemFromSearchItem(const VXSDeviceSearchItem& found, int connMode);

// The first adapter's address, gateway and mask; empty when there is none.
std::string FirstAdapterIp(const VXSDeviceSearchItem& found);

}  // namespace vigil
