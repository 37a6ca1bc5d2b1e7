// The alarm pages the device configuration page shows in its right-hand
// area (the alarm settings of the tree's selected device and the alarm log),
// and the LAN search page of the Device Manager tab.
#pragma once

#include <QWidget>

#include <vector>

#include "bridge/VXSModelItems.h"

namespace vigil {

class DeviceViewController;

QWidget* MakeAlarmSettingsPage(DeviceViewController* tree, QWidget* parent);
QWidget* MakeAlarmLogPage(const std::vector<VXSDeviceAlarmRecordItem>& entries, QWidget* parent);
QWidget* MakeLanSearchPage(QWidget* parent);

}  // namespace vigil
