// Shared pieces of the application's end-to-end tests under Xvfb: a wait that
// runs the event loop, the X screen as the user sees it, the share of a
// picture's pixels that match a reference, the sign-in of the real client at
// the account-server simulator with the demo account, and a tab of the main
// window opened as the user opens it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QRect>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/MainWindowController.h"
#include "bridge/VXSClient.h"
#include "tests/media/MediaTestUtil.h"

namespace vigil::test {

// Runs the event loop until done holds or ms passed.
template <class F>
bool PumpUntil(F done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The X screen (import -window root) saved at path; null when the grab failed.
inline QImage GrabScreen(const std::string& path) {
  if (npc::test::media::RunShell("import -window root " + npc::test::media::Quote(path)) != 0)
    return QImage();
  return QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB32);
}

// The share of pixels of r within tol of the rgb24 reference (stride pixels
// a row) on every channel.
inline double MatchShare(const QImage& a, const npc::test::media::Bytes& rgb24, QRect r, int stride,
                         int tol) {
  long good = 0, n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x, ++n) {
      const QRgb p = a.pixel(x, y);
      const uint8_t* q = rgb24.data() + (static_cast<size_t>(y) * stride + x) * 3;
      good += std::abs(qRed(p) - q[0]) <= tol && std::abs(qGreen(p) - q[1]) <= tol &&
              std::abs(qBlue(p) - q[2]) <= tol;
    }
  return n == 0 ? 0 : double(good) / n;
}

// The first node of that name in a tree (depth first), or null.
inline VXSDevNodeRef FindNodeNamed(const std::vector<VXSDevNodeRef>& nodes, const std::string& name) {
  for (const VXSDevNodeRef& n : nodes) {
    if (n->nodeName == name) return n;
    if (n->childNodes)
      if (VXSDevNodeRef c = FindNodeNamed(*n->childNodes, name)) return c;
  }
  return nullptr;
}

// The real client signed in as the demo user at 127.0.0.1:port, its device
// list fetched.
inline void SignInDemo(int accountPort, const std::string& deviceFlag) {
  VXSClient& c = VXSClient::shareClient();
  ASSERT_EQ(c.initClient(), 0);
  c.setAddress("127.0.0.1");
  c.setPort(static_cast<uint32_t>(accountPort));
  c.setLanguage("English");
  c.setCustomFlag("macclient");
  c.setDeviceFlag(deviceFlag);
  c.startServer();
  ASSERT_EQ(c.loginWithUser("demo", "demo1234"), 0);
  ASSERT_EQ(c.fetchDeviceList(), 0);
}

// The main window shown at the top left of the screen at that size, the menu
// item's tab opened; the tab's controller, or null.
template <class Tab>
Tab* OpenTab(ZV2MainWindowController& window, int width, int height, int menuItem) {
  window.resize(width, height);
  window.move(0, 0);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) {
    ADD_FAILURE() << "the main window is not on the screen";
    return nullptr;
  }
  window.onMenuAction(menuItem);
  return dynamic_cast<Tab*>(window.currentViewController());
}

}  // namespace vigil::test
