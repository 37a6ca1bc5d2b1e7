/*
 * Creates feature views from a class name: the registry maps a name to a factory, enters four
 * names when it is first used, and create runs the factory with the caller's parent. The log page
 * and the placeholder are fixed pages laid out by one shared helper. Separately, the
 * resize-following base view subscribes in its constructor and forwards each notice to a virtual
 * hook.
 */
#include "app/ViewControllers.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/ClientFacade.h"
#include "app/LiveViewController.h"
#include "app/SmallViews.h"
#include "app/ZVSystemViewController.h"
#include "app/ZVUserViewController.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::NotificationCenter;

BaseViewController::BaseViewController(QWidget* parent) : QWidget(parent) {
  NotificationCenter& c = NotificationCenter::defaultCenter();
  // The callback captures this, so the registration must not outlast the view; the token is kept
  // as a member. The hook is looked up at delivery, so a subclass override is reached.
  _resize = npc::platform::ObserverToken(
      c, c.addObserver(npc::platform::Notifications::kWindowDidResize,
                       [this](const npc::platform::Notification& n) { _windowDidResize(n); }));
}

BaseViewController::~BaseViewController() = default;

void BaseViewController::_windowDidResize(const npc::platform::Notification&) {}

namespace {
QWidget* CentredPage(QWidget* page, const QString& title, const QString& line) {
  auto* layout = new QVBoxLayout(page);
  // Stretch 1 above and 2 below leaves a third of the spare height over the text.
  layout->addStretch(1);
  auto* heading = new FWLabel(title, page);
  QFont f = heading->font();
  f.setPixelSize(22);
  f.setBold(true);
  heading->setFont(f);
  heading->setAlignment(Qt::AlignCenter);
  auto* sub = new FWLabel(line, page);
  sub->setAlignment(Qt::AlignCenter);
  QPalette pal = sub->palette();
  pal.setColor(QPalette::WindowText, QColor(110, 110, 110));
  sub->setPalette(pal);
  layout->addWidget(heading);
  layout->addSpacing(8);
  layout->addWidget(sub);
  layout->addStretch(2);
  // A plain child widget does not paint its Window colour unless it fills its background.
  page->setAutoFillBackground(true);
  QPalette bg = page->palette();
  bg.setColor(QPalette::Window, QColor(237, 237, 237));
  page->setPalette(bg);
  return page;
}
}  // namespace

ZVLogsViewController::ZVLogsViewController(QWidget* parent) : ZVBaseViewController(parent) {
  CentredPage(this, npc::platform::text("日志记录"), npc::platform::text("No log entries yet."));
}

PlaceholderViewController::PlaceholderViewController(const QString& featureTitle, QWidget* parent)
    : ZVBaseViewController(parent) {
  setObjectName(QStringLiteral("placeholder"));
  CentredPage(this, featureTitle,
              npc::platform::text("This feature is not part of this build yet."));
}

FeatureRegistry::FeatureRegistry() {
  _factories[QStringLiteral("ZVLogsViewController")] = [](QWidget* parent) {
    return static_cast<ZVBaseViewController*>(new ZVLogsViewController(parent));
  };
  _factories[QStringLiteral("ZVLiveViewController")] = [](QWidget* parent) {
    return static_cast<ZVBaseViewController*>(new ZVLiveViewController(parent));
  };
  _factories[QStringLiteral("ZVSystemViewController")] = [](QWidget* parent) {
    return static_cast<ZVBaseViewController*>(new ZVSystemViewController(parent));
  };
  _factories[QStringLiteral("ZVUserViewController")] = [](QWidget* parent) {
    // The facade is fetched when a view is created, not when the registry is built.
    return static_cast<ZVBaseViewController*>(
        new ZVUserViewController(ClientFacade::shared(), parent));
  };
}

FeatureRegistry& FeatureRegistry::shared() {
  static FeatureRegistry registry;
  return registry;
}

void FeatureRegistry::registerClass(const QString& className, Factory factory) {
  // Registering a known name replaces its factory, the built-in ones included.
  _factories[className] = std::move(factory);
}

void FeatureRegistry::unregisterClass(const QString& className) { _factories.erase(className); }

bool FeatureRegistry::knows(const QString& className) const {
  return _factories.count(className) != 0;
}

// With a null parent, the caller owns the new view.
ZVBaseViewController* FeatureRegistry::create(const QString& className, QWidget* parent) const {
  const auto it = _factories.find(className);
  return it == _factories.end() ? nullptr : it->second(parent);
}

}  // namespace vigil
