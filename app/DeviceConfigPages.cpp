/*
 * Creates each page with new and returns it as a plain QWidget pointer, so callers need only these
 * three functions and not the headers of the page classes.
 */
#include "app/DeviceConfigPages.h"

#include "app/ZV2AlertSetViewController.h"
#include "app/ZVAlertInfoViewController.h"
#include "app/ZVSearchDeviceViewController.h"

namespace vigil {

QWidget* MakeAlarmSettingsPage(DeviceViewController* tree, QWidget* parent) {
  return new ZV2AlertSetViewController(tree, parent);
}

QWidget* MakeAlarmLogPage(const std::vector<VXSDeviceAlarmRecordItem>& entries, QWidget* parent) {
  return new ZVAlertInfoViewController(entries, parent);
}

QWidget* MakeLanSearchPage(QWidget* parent) { return new ZVSearchDeviceViewController(parent); }

}  // namespace vigil
