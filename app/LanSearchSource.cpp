/*
 * Connects the LAN search windows to the client library through a table of replaceable functions.
 * bridge() fills the table with calls to the shared VXSClient, a factory for searches and the
 * device dialog; shared() builds that table on first use unless setShared() has put another in
 * place. The helpers at the end turn a search result into an address or into a node of the type
 * addDeviceNodeEx takes.
 */
#include "app/LanSearchSource.h"

#include "app/DevInfoWindowController.h"
#include "bridge/VXSClient.h"
#include "platform/Alerts.h"

namespace vigil {

namespace {

class BridgeSearch final : public LanSearchSession {
 public:
  int startSearchDevice() override { return _s.startSearchDevice(); }
  int stopSearchDevice() override { return _s.stopSearchDevice(); }
  int getSearchDevTable(std::vector<VXSDeviceSearchItem>* out) override {
    return _s.getSearchDevTable(out);
  }

 private:
  VXSLanSearch _s;
};

std::unique_ptr<LanSearchSource>& SharedSource() {
  static std::unique_ptr<LanSearchSource> s;
  return s;
}

constexpr int kDevicePort = 5800;

}  // namespace

LanSearchSource LanSearchSource::bridge() {
  LanSearchSource s;
  s.makeSearch = [] { return std::make_unique<BridgeSearch>(); };
  s.modifyDevIpaddr = [](const VXSDeviceSearchItem& i, const std::string& ip) {
    return VXSClient::shareClient().modifyDevIpaddr(&i, ip);
  };
  s.modifyDevName = [](const VXSDeviceSearchItem& i, const std::string& name) {
    return VXSClient::shareClient().modifyDevName(&i, name);
  };
  s.modifyDevPassword = [](const VXSDeviceSearchItem& i, const std::string& o,
                           const std::string& n) {
    return VXSClient::shareClient().modifyDevPassword(&i, o, n);
  };
  s.addDeviceNodeEx = [](const VXSDevNodeItem& n) {
    return VXSClient::shareClient().addDeviceNodeEx(n);
  };
  s.manualUpdateAddDeviceUI = [](const VXSDevNodeRef& n) {
    VXSClient::shareClient().ManualUpdateAddDeviceUI(n);
  };
  // The device dialog, for a device whose channel count the search reported.
  s.devInfoWindow = [](QWidget* parent, const VXSDevNodeRef& item, VXSDevNodeRef* out) {
    DevInfoWindowController w(item, parent);
    w.setIsAddAction(true);
    w.windowDidLoad();
    const int r = npc::platform::DialogRunner::shared().run(w);
    // The output is written only on 1; after any other result the caller's reference is unchanged.
    if (r == 1) *out = w.outputItem();
    return r;
  };
  return s;
}

LanSearchSource& LanSearchSource::shared() {
  auto& s = SharedSource();
  if (!s) s = std::make_unique<LanSearchSource>(bridge());
  return *s;
}

// makeSearch alone decides: a source without it is replaced whole by the bridge's, even if its
// other functions are set. The old source is destroyed here, so references taken earlier from
// shared() end with it.
void LanSearchSource::setShared(LanSearchSource source) {
  SharedSource() =
      std::make_unique<LanSearchSource>(source.makeSearch ? std::move(source) : bridge());
}

std::string FirstAdapterIp(const VXSDeviceSearchItem& found) {
  return found.tAdapterTable.empty() ? std::string() : found.tAdapterTable.front().sIpaddr;
}

VXSDevNodeRef NodeItemFromSearchItem(const VXSDeviceSearchItem& found, int connMode) {
  auto n = std::make_shared<VXSDevNodeItem>();
  n->nodeName = found.sDevName;
  n->iVendorId = static_cast<int32_t>(found.dwVendorId);
  n->sDeviceId = found.sDevId;
  n->sUserId = found.sDevUserName;
  n->iChannel = found.usChNum;
  n->iConnMode = connMode;
  n->nodeType = kVXSNodeDvr;
  // Without an adapter the address and port keep the item's defaults; with several, only the first
  // is used.
  if (!found.tAdapterTable.empty()) {
    n->sAddress = found.tAdapterTable.front().sIpaddr;
    n->iPort = kDevicePort;
  }
  return n;
}

}  // namespace vigil
