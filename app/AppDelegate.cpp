#include "app/AppDelegate.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include <cstdio>

#include "app/AppIcon.h"
#include "app/ClientFacade.h"
#include "app/LoginWindowController.h"
#include "app/MainWindowController.h"
#include "app/SearchWindowController.h"
#include "platform/Dispatch.h"
#include "platform/Settings.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;
using npc::platform::ZVServerInfo;

namespace {
void CentreOnScreen(QWidget* w) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QSize size = w->frameGeometry().size().isEmpty() ? w->size() : w->frameGeometry().size();
  w->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
}
}  // namespace

TalvaneAppDelegate::TalvaneAppDelegate(ClientFacade& client, Options options)
    : _client(client), _options(std::move(options)) {
  std::promise<void> none;
  none.set_value();
  _started = none.get_future().share();
}

TalvaneAppDelegate::~TalvaneAppDelegate() {
  applicationWillTerminate();
  delete _login;
  delete _main;
}

void TalvaneAppDelegate::applicationDidFinishLaunching() {
  auto started = std::make_shared<std::promise<void>>();
  _started = started->get_future().share();
  ClientFacade* client = &_client;
  // Reading the settings here keeps their order with the window's first edits.
  const QString address = ZVServerInfo::serverAddress();
  const int port = npc::platform::nsIntValue(ZVServerInfo::serverPort());
  const QString language = ClientTexts::language();
  const QString flag = ClientTexts::customFlag();
  npc::platform::Dispatch::global([client, started, address, port, language, flag] {
    // A failing init shows at the first login, which reports it.
    client->initClient();
    client->setAddress(address);
    client->setPort(port);
    client->setLanguage(language);
    client->setCustomFlag(flag);
    client->startServer();
    started->set_value();
  });

  LoginWindowController* login = loginWindowController();
  CentreOnScreen(login);
  login->show();
  login->setLaunchTexts(_options.hasUser ? std::optional<QString>(_options.user) : std::nullopt,
                        _options.hasPassword ? std::optional<QString>(_options.password)
                                             : std::nullopt);
  login->windowDidLoad();
  if (_options.autoLogin && !login->isLogin()) login->onLogin();

  npc::platform::NotificationCenter& c = npc::platform::NotificationCenter::defaultCenter();
  _searchObserver = npc::platform::ObserverToken(
      c, c.addObserver(npc::platform::Notifications::kShowSearchDeviceWindow,
                       [this](const npc::platform::Notification&) { onShowSearchWindow(); }));
}

void TalvaneAppDelegate::waitUntilStarted() const { _started.wait(); }

LoginWindowController* TalvaneAppDelegate::loginWindowController() {
  if (_login == nullptr) {
    LoginWindowController::Hooks hooks;
    hooks.beforeLogin = [this] { waitUntilStarted(); };
    hooks.loggedIn = [this] { loggedIn(); };
    hooks.exit = [] { QCoreApplication::exit(0); };
    _login = new LoginWindowController(_client, std::move(hooks));
  }
  return _login;
}

ZV2MainWindowController* TalvaneAppDelegate::mainWindowController() {
  if (_main == nullptr) _main = new ZV2MainWindowController(_client);
  return _main;
}

void TalvaneAppDelegate::loggedIn() {
  // The main window shows before the login window closes: closing the only
  // window on screen would end the application.
  ZV2MainWindowController* main = mainWindowController();
  CentreOnScreen(main);
  main->show();
  closeLoginWindow();
  if (mainWindowShown) mainWindowShown(main);
}

void TalvaneAppDelegate::closeLoginWindow() {
  if (_login == nullptr) return;
  LoginWindowController* w = _login;
  _login = nullptr;
  w->close();
  // Its login may still be on the way back: delete it from the event loop.
  w->deleteLater();
}

void TalvaneAppDelegate::closeMainWindow() {
  if (_main == nullptr) return;
  ZV2MainWindowController* w = _main;
  _main = nullptr;
  w->close();
  w->deleteLater();
}

void TalvaneAppDelegate::onShowSearchWindow() {
  // One window per request, each with its own search; it lives as long as
  // it is open.
  auto* w = new SearchWindowController();
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->setWindowIcon(appIcon());
  CentreOnScreen(w);
  w->show();
}

void TalvaneAppDelegate::applicationWillTerminate() {
  if (_terminated) return;
  _terminated = true;
  if (_main != nullptr) _main->removeChildViewController();  // the players first
  // The client may still be starting: its start completes before it stops.
  _started.wait();
  // Work still running on the global queue (a login, a stop) uses the client:
  // it ends before the client goes.
  npc::platform::Dispatch::globalPool().waitIdle();
  _client.shutdown();
  npc::platform::Dispatch::globalPool().waitIdle();
}

}  // namespace vigil
