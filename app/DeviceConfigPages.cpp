#include "app/DeviceConfigPages.h"

#include "app/ViewControllers.h"
#include "platform/Texts.h"

namespace vigil {

QWidget* MakeAlarmSettingsPage(DeviceViewController*, QWidget* parent) {
  auto* page = new PlaceholderViewController(npc::platform::text("Set Alarm and Defence"), parent);
  page->setObjectName(QStringLiteral("alarmSettingsPage"));
  return page;
}

QWidget* MakeAlarmLogPage(const std::vector<VXSDeviceAlarmRecordItem>&, QWidget* parent) {
  auto* page = new PlaceholderViewController(npc::platform::text("Alarm Logging"), parent);
  page->setObjectName(QStringLiteral("alarmLogPage"));
  return page;
}

QWidget* MakeLanSearchPage(QWidget* parent) {
  auto* page = new PlaceholderViewController(npc::platform::text("Search Local Devices"), parent);
  page->setObjectName(QStringLiteral("lanSearchPage"));
  return page;
}

}  // namespace vigil
