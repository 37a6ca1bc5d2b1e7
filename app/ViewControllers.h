// The base classes of the application's views, the feature views the main
// window opens by class name, and the page shown for a feature that is not in
// this build.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

#include "platform/NotificationCenter.h"

namespace vigil {

// A view that follows the main window's size changes.
class BaseViewController : public QWidget {
 public:
  explicit BaseViewController(QWidget* parent = nullptr);
  ~BaseViewController() override;

 protected:
  // "WindowDidResizeNotification"; nothing here.
  virtual void _windowDidResize(const npc::platform::Notification& note);

 private:
  npc::platform::ObserverToken _resize;
};

// The base of the main window's feature views.
class ZVBaseViewController : public QWidget {
 public:
  explicit ZVBaseViewController(QWidget* parent = nullptr) : QWidget(parent) {}
  // Runs before the view is taken away: the live view stops every pane
  // (onStopAll), the remote playback its playback (stopAll).
  virtual void stopBeforeRemoval() {}
};

// The log tab: an empty page for now.
class ZVLogsViewController : public ZVBaseViewController {
 public:
  explicit ZVLogsViewController(QWidget* parent = nullptr);
};

// A feature this build does not hold yet: a plain page naming it.
class PlaceholderViewController : public ZVBaseViewController {
 public:
  PlaceholderViewController(const QString& featureTitle, QWidget* parent = nullptr);
};

// Feature views by class name.
class FeatureRegistry {
 public:
  using Factory = std::function<ZVBaseViewController*(QWidget* parent)>;
  static FeatureRegistry& shared();
  void registerClass(const QString& className, Factory factory);
  void unregisterClass(const QString& className);
  bool knows(const QString& className) const;
  // Null for a class nobody registered.
  ZVBaseViewController* create(const QString& className, QWidget* parent) const;

 private:
  FeatureRegistry();
  std::map<QString, Factory> _factories;
};

}  // namespace vigil
