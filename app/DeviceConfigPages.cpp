#include "app/DeviceConfigPages.h"

#include "app/ViewControllers.h"
#include "app/ZV2AlertSetViewController.h"
#include "app/ZVAlertInfoViewController.h"
#include "platform/Texts.h"

namespace vigil {

QWidget* MakeAlarmSettingsPage(DeviceViewController* tree, QWidget* parent) {
  return new ZV2AlertSetViewController(tree, parent);
}

QWidget* MakeAlarmLogPage(const std::vector<VXSDeviceAlarmRecordItem>& entries, QWidget* parent) {
  return new ZVAlertInfoViewController(entries, parent);
}

QWidget* MakeLanSearchPage(QWidget* parent) {
  auto* page = new PlaceholderViewController(npc::platform::text("Search Local Devices"), parent);
  page->setObjectName(QStringLiteral("lanSearchPage"));
  return page;
}

}  // namespace vigil
