// The application's shell: brings the client up, opens the login window,
// swaps it for the main window after a login, opens LAN search windows on
// request, and stops everything in order when the program ends.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <future>
#include <memory>

#include "platform/NotificationCenter.h"

namespace vigil {

class ClientFacade;
class LoginWindowController;
class ZV2MainWindowController;

// What the command line may fill in for this run only (nothing is stored
// unless the user logs in with "Keep Password").
struct LaunchOptions {
  QString user;
  QString password;
  bool hasUser = false;
  bool hasPassword = false;
  bool autoLogin = false;
};

class TalvaneAppDelegate : public QObject {
 public:
  using Options = LaunchOptions;
  explicit TalvaneAppDelegate(ClientFacade& client, Options options = {});
  ~TalvaneAppDelegate() override;

  // Starts the client on the global queue (init, address, port, language,
  // custom flag, start, in that order) and shows the login window at once.
  void applicationDidFinishLaunching();
  // Closing the last window ends the application.
  static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }
  // Stops in order: the feature on show (its players), the client and the bus
  // below it, then waits for the global queue to drain.
  void applicationWillTerminate();

  LoginWindowController* loginWindowController();
  ZV2MainWindowController* mainWindowController();
  bool hasLoginWindow() const { return _login != nullptr; }
  bool hasMainWindow() const { return _main != nullptr; }
  void closeLoginWindow();
  void closeMainWindow();
  void onShowSearchWindow();

  // Called once the main window is on screen (the exit-after option).
  std::function<void(ZV2MainWindowController*)> mainWindowShown;
  // Waits until the start-up steps have run (any thread).
  void waitUntilStarted() const;

 private:
  void loggedIn();

  ClientFacade& _client;
  Options _options;
  LoginWindowController* _login = nullptr;
  ZV2MainWindowController* _main = nullptr;
  npc::platform::ObserverToken _searchObserver;
  std::shared_future<void> _started;
  bool _terminated = false;
};

}  // namespace vigil
