// The bridge's client against the account-server simulator through the real
// library: connect, sign in with the demo account, and the device tree the
// simulator serves, as the application's login and tree see them.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bridge/VXSClient.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using npc::test::PeerProcess;

namespace {
std::string Names(const VXSDevNodeArray& nodes) {
  std::string s;
  for (const VXSDevNodeRef& n : nodes) s += (s.empty() ? "" : ",") + n->nodeName;
  return s;
}
}  // namespace

TEST(BridgeLogin, SignsInAndLoadsTheTreeOfTheDemoAccount) {
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  // The library's files go to a scratch data folder.
  const std::string data = npc::test::MakeScratchDir("bridge_login");
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  PeerProcess server("account_server/main.py", {"--demo"});
  ASSERT_TRUE(server.started());
  VXSClient& c = VXSClient::shareClient();
  ASSERT_EQ(c.initClient(), 0);
  c.setAddress("127.0.0.1");
  c.setPort(static_cast<uint32_t>(server.port()));
  c.setLanguage("English");
  c.setCustomFlag("macclient");
  c.setDeviceFlag("bridge-login-test");
  c.startServer();
  // A wrong password is the server's refusal, never 0 and never "no connection".
  const int bad = c.loginWithUser("demo", "wrong-password");
  EXPECT_NE(bad, 0);
  EXPECT_NE(bad, 2);
  ASSERT_EQ(c.loginWithUser("demo", "demo1234"), 0);
  EXPECT_TRUE(c.isLoginOK());
  ASSERT_EQ(c.fetchDeviceList(), 0);
  const VXSDevNodeArrayRef top = c.deviceList();
  auto lock = c.lockTree();  // while the tree is walked
  ASSERT_TRUE(top);
  ASSERT_EQ(Names(*top), "Shop");
  ASSERT_TRUE((*top)[0]->childNodes);
  const std::string shop = Names(*(*top)[0]->childNodes);
  EXPECT_NE(shop.find("Front DVR"), std::string::npos) << shop;
  EXPECT_NE(shop.find("Door IPC"), std::string::npos) << shop;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
