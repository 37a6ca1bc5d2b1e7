// The application's facade over the bridge's client: codes and the
// library's text of a failed login reach the login window, a success shows
// the signed-in user, and the settings reach the client.
#include <gtest/gtest.h>

#include <string>

#include "app/ClientFacade.h"
#include "bridge/VXSClient.h"

namespace {

// The lambdas in the table capture nothing and share these variables with the tests. SetUp resets
// g_connect and t_code before each test; g_user keeps the last name that reached loginEx.
bool g_connect = true;
std::string g_user;
NPC_HANDLE const kClient = reinterpret_cast<NPC_HANDLE>(0x77);
// The code is kept per thread: getLastError sees the 2 only on the thread where connectServer
// failed. On another thread it reads 0 and writes an empty text.
thread_local int t_code = 0;

VXSLibrary Table() {
  VXSLibrary l;
  l.createClient = [](const NPC_CHAR*, NPC_USHORT, NPC_INT) -> NPC_HANDLE { return kClient; };
  l.connectServer = [](NPC_HANDLE, NPC_INT) -> NPC_BOOL {
    // A successful connect does not clear the code, so only SetUp brings it back to 0.
    if (!g_connect) t_code = 2;
    return g_connect;
  };
  l.loginEx = [](NPC_HANDLE, const NPC_CHAR* u, const NPC_CHAR*, const NPC_CHAR*,
                 const NPC_BYTE*, NPC_BYTE*) -> NPC_BOOL {
    g_user = u;
    return 1;
  };
  // Every non-null handle reports state 3, even after a failed connect, so the false isLoginOK in
  // the failed-login test cannot come from this entry while it is given kClient.
  l.getClientState = [](NPC_HANDLE c) -> NPC_INT { return c ? 3 : 0; };
  l.getLastError = [](NPC_HANDLE, NPC_INT size, NPC_CHAR* text) -> NPC_INT {
    std::snprintf(text, size_t(size), "%s", t_code ? "Get auth server addr fail." : "");
    return t_code;
  };
  return l;
}

class BridgeClientFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    g_connect = true;
    t_code = 0;
    // vxs and facade are constructed before SetUp runs, so the table has to take effect for a
    // client that already exists.
    VXSSetLibrary(Table());
  }
  void TearDown() override { VXSSetLibrary(VXSLibraryFromNpc()); }
  VXSClient vxs;
  // Declared after vxs because it is built on it: it is constructed second and destroyed first.
  vigil::BridgeClient facade{vxs};
};

TEST_F(BridgeClientFacade, FailedLoginKeepsTheCodeAndTheLibraryText) {
  g_connect = false;
  EXPECT_EQ(facade.loginWithUser(QStringLiteral("alice"), QStringLiteral("pw")), 2);
  EXPECT_EQ(facade.lastErrorCode(), 2);
  EXPECT_EQ(facade.lastErrorText(), QStringLiteral("Get auth server addr fail."));
  EXPECT_FALSE(facade.isLoginOK());
  EXPECT_TRUE(facade.user().isEmpty());
}

TEST_F(BridgeClientFacade, LoginGoesThroughTheClientWithItsSettings) {
  facade.setAddress(QStringLiteral("account.example"));
  facade.setPort(9000);
  facade.setLanguage(QStringLiteral("English"));
  facade.setCustomFlag(QStringLiteral("macclient"));
  facade.setDeviceFlag(QStringLiteral("SERIAL1"));
  EXPECT_EQ(vxs.address(), "account.example");
  EXPECT_EQ(vxs.port(), 9000u);
  EXPECT_EQ(vxs.deviceFlag(), "SERIAL1");
  EXPECT_EQ(facade.loginWithUser(QStringLiteral("bob"), QStringLiteral("pw")), 0);
  EXPECT_EQ(g_user, "bob");
  EXPECT_TRUE(facade.isLoginOK());
  EXPECT_EQ(facade.user(), QStringLiteral("bob"));
  // The tree functions are missing from this table: the fetch fails, never 0.
  EXPECT_EQ(facade.fetchDeviceList(), 2);
}

}  // namespace
