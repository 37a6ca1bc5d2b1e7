// vigil: the desktop client. Options for this run only:
//   --local                 sign in with local lists, no server
//   --user NAME             fill in the account name
//   --password-file FILE    fill in the password from the file's first line
//   --auto-login            log in at once
//   --exit-after-main-window  end once the main window is on screen
//   --exit-after SECONDS    end after that many seconds
//   --screenshot FILE       save the screen as PNG just before one of the two above ends the run
#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "app/AppDelegate.h"
#include "app/AppIcon.h"
#include "app/ClientFacade.h"
#include "app/MainWindowController.h"
#include "platform/Dispatch.h"
#include "platform/Version.h"

namespace {

// Ends the event loop with the given code, saving the screen first if a path was given. A missing
// screen gives a null pixmap and takes the same error message as a failed save; neither changes
// the exit code.
void SaveScreenAndQuit(const QString& path, int code) {
  if (!path.isEmpty()) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap shot = screen != nullptr ? screen->grabWindow(0) : QPixmap();
    if (shot.isNull() || !shot.save(path, "PNG"))
      std::fprintf(stderr, "vigil: could not save the screenshot %s\n", qPrintable(path));
  }
  // This makes app.exec() in main return, so the cleanup after it still runs.
  QCoreApplication::exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first because the icon, the parser's process call and the widgets need the application
  // object.
  QApplication app(argc, argv);
  // Name and version are set before the command line is processed, since --version prints them.
  QCoreApplication::setApplicationName(QString::fromUtf8(npc::platform::kAppName));
  QCoreApplication::setOrganizationName(QString::fromUtf8(npc::platform::kAppName));
  QCoreApplication::setApplicationVersion(QString::fromUtf8(npc::platform::kAppVersion));
  QGuiApplication::setDesktopFileName(QStringLiteral("vigil"));
  QApplication::setWindowIcon(vigil::appIcon());
  QApplication::setQuitOnLastWindowClosed(
      vigil::TalvaneAppDelegate::applicationShouldTerminateAfterLastWindowClosed());

  QCommandLineParser cli;
  cli.setApplicationDescription(QStringLiteral("Video surveillance client"));
  cli.addHelpOption();
  cli.addVersionOption();
  const QCommandLineOption local(QStringLiteral("local"),
                                 QStringLiteral("Sign in with local lists, no server."));
  const QCommandLineOption user(QStringLiteral("user"), QStringLiteral("Fill in the account name."),
                                QStringLiteral("name"));
  const QCommandLineOption passwordFile(QStringLiteral("password-file"),
                                        QStringLiteral("Fill in the password from a file."),
                                        QStringLiteral("file"));
  const QCommandLineOption autoLogin(QStringLiteral("auto-login"), QStringLiteral("Log in at once."));
  const QCommandLineOption exitAfterMain(QStringLiteral("exit-after-main-window"),
                                         QStringLiteral("End once the main window is on screen."));
  const QCommandLineOption exitAfter(QStringLiteral("exit-after"),
                                     QStringLiteral("End after the given number of seconds."),
                                     QStringLiteral("seconds"));
  const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                      QStringLiteral("Save the screen as PNG before an exit-after ends the run."),
                                      QStringLiteral("file"));
  cli.addOptions({local, user, passwordFile, autoLogin, exitAfterMain, exitAfter, screenshot});
  // Ends the program itself for --help, --version or an unknown option, so the code below sees
  // only options that parsed.
  cli.process(app);

  vigil::TalvaneAppDelegate::Options options;
  if (cli.isSet(user)) {
    options.user = cli.value(user);
    // A separate flag, so that an empty name given on purpose differs from no option at all.
    options.hasUser = true;
  }
  if (cli.isSet(passwordFile)) {
    QFile f(cli.value(passwordFile));
    if (!f.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "vigil: cannot read the password file %s\n",
                   qPrintable(cli.value(passwordFile)));
      return 2;
    }
    // Reads at most 4096 bytes, then strips only line endings: "abc \r\n" becomes "abc ", with its
    // space kept. An empty file gives an empty password that still counts as given.
    QByteArray line = f.readLine(4096);
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    options.password = QString::fromUtf8(line);
    options.hasPassword = true;
  }
  options.autoLogin = cli.isSet(autoLogin);

  std::shared_ptr<vigil::ClientFacade> client;
  if (cli.isSet(local))
    client = vigil::MakeLocalListsClient();
  else
    client = std::make_shared<vigil::BridgeClient>();
  // Shared before the delegate exists and withdrawn after it is destroyed, so the shared client is
  // in place for the delegate's whole life.
  vigil::ClientFacade::setShared(client);

  const QString shotPath = cli.value(screenshot);
  int rc = 0;
  {
    // The enclosing block ends the delegate's life before the shared client is reset; it is handed
    // a reference to that client.
    vigil::TalvaneAppDelegate delegate(*client, options);
    if (cli.isSet(exitAfterMain)) {
      // Assigned before launching starts, so the callback is ready whenever the main window
      // appears. The path is captured by value because the timer fires later.
      delegate.mainWindowShown = [shotPath](vigil::ZV2MainWindowController*) {
        // Give the window a moment to be mapped and painted.
        QTimer::singleShot(800, qApp, [shotPath] { SaveScreenAndQuit(shotPath, 0); });
      };
    }
    if (cli.isSet(exitAfter)) {
      // Tells text that is not a number from a genuine 0, which is allowed and ends the run as
      // soon as the event loop gets to the timer.
      bool ok = false;
      const double seconds = cli.value(exitAfter).toDouble(&ok);
      if (!ok || seconds < 0) {
        std::fprintf(stderr, "vigil: --exit-after needs a number of seconds\n");
        return 2;
      }
      // Converts to whole milliseconds, so 1.5 becomes 1500. If both exit options are given,
      // whichever timer fires first ends the run.
      QTimer::singleShot(static_cast<int>(seconds * 1000), qApp,
                         [shotPath] { SaveScreenAndQuit(shotPath, 0); });
    }
    delegate.applicationDidFinishLaunching();
    // Blocks until the application exits; the delegate is still alive for the termination call
    // that follows.
    rc = app.exec();
    delegate.applicationWillTerminate();
  }
  vigil::ClientFacade::setShared(nullptr);
  return rc;
}
