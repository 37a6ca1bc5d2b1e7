// Client environment, client record and lifecycle, the configuration image
// and the setters.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/TestPaths.h"

using npc::test::ClientEnvFixture;
using npc::test::ScriptedBus;

namespace {

class ClientTest : public ClientEnvFixture {};

}  // namespace

// Counts how many buses are created to tell a kept client from a replaced one. The client survives
// a second call only if host and port both match, for names and dotted addresses alike.
TEST_F(ClientTest, CreateClientKeepsOrReplacesTheClient) {
  struct Case {
    const char* name;
    const char* addr1;
    NPC_USHORT port1;
    const char* addr2;
    NPC_USHORT port2;
    int creates;  // clients made in all
  } cases[] = {
      {"same host and port", "cloud.example", 8300, "cloud.example", 8300, 1},
      {"another port", "cloud.example", 8300, "cloud.example", 8301, 2},
      {"another host", "cloud.example", 8300, "other.example", 8300, 2},
      {"same dotted address", "10.1.2.3", 8300, "10.1.2.3", 8300, 1},
      {"another dotted address", "10.1.2.3", 8300, "10.9.9.9", 8300, 2},
      {"dotted address, another port", "10.1.2.3", 8300, "10.1.2.3", 9000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the creation counter back, so each case counts from zero.
    ScriptedBus::Get().Reset();
    NPC_HANDLE a = NPC_F_MPI_MON_CLT_CreateClient(c.addr1, c.port1, 0);
    ASSERT_NE(a, nullptr);
    NPC_HANDLE b = NPC_F_MPI_MON_CLT_CreateClient(c.addr2, c.port2, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ScriptedBus::Get().creates.load(), c.creates);
    // The second call passes 1 where the first passed 0, so the flag must reach a client that is
    // kept, too.
    EXPECT_EQ(Rec(b)->bLocalList.load(), 1);
    EXPECT_EQ(NPC_F_MPI_MON_CLT_GetClient(), b);
    // Leaves no current client behind, or the next case's first call would find one to compare
    // with.
    NPC_F_MPI_MON_CLT_StopClient();
    EXPECT_EQ(NPC_F_MPI_MON_CLT_GetClient(), nullptr);
  }
}

// Unlike CreateClient, StartClient reports success for a different server but leaves the running
// client as it was.
TEST_F(ClientTest, StartClientTwiceKeepsTheFirst) {
  ASSERT_EQ(NPC_F_MPI_MON_CLT_StartClient("cloud.example", 8300), 1);
  NPC_HANDLE first = NPC_F_MPI_MON_CLT_GetClient();
  EXPECT_EQ(NPC_F_MPI_MON_CLT_StartClient("other.example", 9000), 1);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetClient(), first);
  EXPECT_EQ(ScriptedBus::Get().creates.load(), 1);
  EXPECT_STREQ(Rec(first)->sServerAddr, "cloud.example");
}

// Bad arguments give code 1: no address, port 0, or a host of 128 characters. A bus that cannot
// start gives code 9 instead.
TEST_F(ClientTest, CreationFailures) {
  std::string text;
  EXPECT_EQ(NPC_F_MPI_MON_CLT_CreateClient(nullptr, 8300, 0), nullptr);
  EXPECT_EQ(LastCode(), 1);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_CreateClient("cloud.example", 0, 0), nullptr);
  EXPECT_EQ(LastCode(), 1);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_CreateClient(std::string(128, 'h').c_str(), 8300, 0), nullptr);
  EXPECT_EQ(LastCode(), 1);
  ScriptedBus::Get().failCreate = true;
  EXPECT_EQ(NPC_F_MPI_MON_CLT_CreateClient("cloud.example", 8300, 0), nullptr);
  EXPECT_EQ(LastCode(&text), 9);
  EXPECT_EQ(text, "Start protocol bus service failure.");
  // The failed attempt must not stay registered as the current client.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetClient(), nullptr);
  // Without the environment no client can be made, even with good arguments and whatever the bus
  // would do.
  NPC_F_MPI_MON_CLT_UninitClientEnv();
  EXPECT_EQ(NPC_F_MPI_MON_CLT_CreateClient("cloud.example", 8300, 0), nullptr);
  EXPECT_EQ(LastCode(), 1);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_StartClient("cloud.example", 8300), 0);
}

// An image counts only at exactly 1356 bytes and version 258; one byte less, one byte more or
// version 257 makes the client start as if there were none.
TEST_F(ClientTest, ConfigurationImageTakenOnlyWhole) {
  struct Case {
    size_t size;
    NPC_DWORD version;
    bool taken;
  } cases[] = {{1355, 258, false}, {1356, 258, true}, {1357, 258, false}, {1356, 257, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, version " << c.version);
    std::vector<uint8_t> img = Image("cloud.example", 8300, c.version);
    img.resize(c.size, 0);
    // The 257 is the version stored with the file and is separate from the one inside the image,
    // which varies here.
    files_.Put(NPC_D_MPI_MON_CONFIG_FILE_NAME, img, 257);
    ScriptedBus::Get().Reset();
    NPC_HANDLE h = NPC_F_MPI_MON_CLT_CreateClient("cloud.example", 8300, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Rec(h)->bConfigCached, c.taken ? 1 : 0);
    // A taken image supplies the cloud address and port the bus is started with; otherwise the bus
    // gets an empty address and port 0.
    EXPECT_EQ(ScriptedBus::Get().lastCloudAddr, c.taken ? "1.2.3.4" : "");
    EXPECT_EQ(ScriptedBus::Get().lastCloudPort, c.taken ? 8301 : 0);
    NPC_F_MPI_MON_CLT_StopClient();
  }
}

// The saved image belongs to another host, so its user and cloud address are dropped, and the
// credential stored for its user, alice, is erased too.
TEST_F(ClientTest, ImageOfAnotherServerForgetsTheSavedLogin) {
  files_.Put(NPC_D_MPI_MON_CONFIG_FILE_NAME, Image("old.example", 8300), 257);
  store_.Put("alice", "pw");
  NPC_HANDLE h = NPC_F_MPI_MON_CLT_CreateClient("cloud.example", 8300, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(Rec(h)->tConfig.sServerAddr, "cloud.example");
  EXPECT_STREQ(Rec(h)->tConfig.sUserId, "");
  EXPECT_STREQ(Rec(h)->tConfig.sUstServerAddr, "");
  EXPECT_FALSE(store_.Get("alice", nullptr));
  EXPECT_EQ(ScriptedBus::Get().lastCloudAddr, "");
}

TEST_F(ClientTest, DottedServerIsCloudAndAccountServer) {
  NPC_HANDLE h = NPC_F_MPI_MON_CLT_CreateClient("192.168.7.9", 8300, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Rec(h)->bConfigCached, 0);  // no image is read for a dotted server
  // The one address and port fill both server entries, and the bus gets the address as server name
  // and as cloud address.
  EXPECT_STREQ(Rec(h)->tConfig.sUstServerAddr, "192.168.7.9");
  EXPECT_EQ(Rec(h)->tConfig.usUstServerPort, 8300);
  EXPECT_STREQ(Rec(h)->tConfig.sAuthServerAddr, "192.168.7.9");
  EXPECT_EQ(Rec(h)->tConfig.usAuthServerPort, 8300);
  EXPECT_EQ(ScriptedBus::Get().lastSrvName, "192.168.7.9");
  EXPECT_EQ(ScriptedBus::Get().lastCloudAddr, "192.168.7.9");
  EXPECT_EQ(pClientEnvData.load()->bServerIsIpAddr.load(), 1);
}

// An old image that still holds the password: the password moves into the
// credential store and the next write carries zeros; an independent reader
// decodes the written image.
TEST_F(ClientTest, WrittenImageHoldsNoPasswordAndDecodesIndependently) {
  std::vector<uint8_t> img = Image("cloud.example", 8300);
  // The password field starts at offset 248. The six characters are copied without a terminator,
  // so the zero that ends them comes from the image.
  std::memcpy(img.data() + 248, "s3cret", 6);
  files_.Put(NPC_D_MPI_MON_CONFIG_FILE_NAME, img, 257);
  NPC_HANDLE h = NPC_F_MPI_MON_CLT_CreateClient("cloud.example", 8300, 0);
  ASSERT_NE(h, nullptr);
  std::string pw;
  // The password is filed under the user id found in the same image.
  ASSERT_TRUE(store_.Get("alice", &pw));
  EXPECT_EQ(pw, "s3cret");
  EXPECT_STREQ(Rec(h)->tConfig.sUserPwd, "");

  ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_WriteConfigFile(Rec(h)), 1);
  std::vector<uint8_t> out;
  NPC_DWORD fileVersion = 0;
  ASSERT_TRUE(files_.Get(NPC_D_MPI_MON_CONFIG_FILE_NAME, &out, &fileVersion));
  ASSERT_EQ(out.size(), NPC_D_MPI_MON_CONFIG_IMAGE_SIZE);
  // The file's version stays 257 while the image's first four bytes say 258.
  EXPECT_EQ(fileVersion, 257u);
  EXPECT_EQ(npc::RdLe32(out.data()), 258u);

  std::string path = npc::test::MakeScratchDir("client_image") + "/image.dat";
  {
    // The inner block closes the stream, so the bytes are on disk before the other process opens
    // the file.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  }
  int st = 0;
  // The -B option keeps Python from writing bytecode files beside the script.
  std::string json = npc::test::RunCapture(
      "python3 -B " + npc::test::PeersDir() + "/account_server/config_image.py " + path, &st);
  ASSERT_EQ(st, 0) << json;
  for (const char* want :
       {"\"server_addr\": \"cloud.example\"", "\"server_port\": 8300", "\"cloud_addr\": \"1.2.3.4\"",
        "\"cloud_port\": 8301", "\"auth_addr\": \"5.6.7.8\"", "\"auth_port\": 8302",
        "\"server_flag\": \"flagX\"", "\"nat1\": 7", "\"nat2\": 9", "\"user_id\": \"alice\"",
        "\"client_id\": \"mac-0001\"", "\"password_zero\": true", "\"reserved_zero\": true"})
    EXPECT_NE(json.find(want), std::string::npos) << want << " in " << json;
  // The independent reader refuses what the client refuses.
  out.pop_back();
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  }
  // The file is now 1355 bytes, so an error is expected; its message is thrown away and only the
  // exit status counts.
  npc::test::RunCapture("python3 -B " + npc::test::PeersDir() + "/account_server/config_image.py " +
                            path + " 2>/dev/null",
                        &st);
  EXPECT_NE(st, 0);
}

TEST_F(ClientTest, SettersAndQueries) {
  NPC_HANDLE h = NPC_F_MPI_MON_CLT_CreateClient("cloud.example", 8300, 0);
  ASSERT_NE(h, nullptr);
  auto* c = Rec(h);
  EXPECT_EQ(c->iWaitRespTimeoutMs.load(), 15000);
  EXPECT_EQ(c->iMediaTimeoutSec.load(), 15);
  EXPECT_EQ(c->iProbeIntervalSec.load(), 30);
  EXPECT_EQ(c->iMsgLanguage.load(), 1);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetClientState(h), 3);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetClientState(nullptr), 0);

  // The interval may be 5 to 3600 seconds, both ends included. A refused value leaves the old one,
  // so 4 and 3601 keep the 30.
  struct Interval {
    int seconds;
    int ok;
    int kept;
  } intervals[] = {{4, 0, 30}, {3601, 0, 30}, {5, 1, 5}, {3600, 1, 3600}};
  for (const auto& i : intervals) {
    EXPECT_EQ(NPC_F_MPI_MON_CLT_SetCheckDevStateIntervalTime(h, i.seconds), i.ok) << i.seconds;
    EXPECT_EQ(c->iProbeIntervalSec.load(), i.kept) << i.seconds;
    // Puts the start value back, so the next row does not depend on this one.
    c->iProbeIntervalSec = 30;
  }
  NPC_F_MPI_MON_CLT_SetWaitRespTimeout(h, 0);
  // Zero picks 20000 ms, which differs from the 15000 a new client starts with.
  EXPECT_EQ(c->iWaitRespTimeoutMs.load(), 20000);
  NPC_F_MPI_MON_CLT_SetWaitRespTimeout(h, 3000);
  EXPECT_EQ(c->iWaitRespTimeoutMs.load(), 3000);
  NPC_F_MPI_MON_CLT_SetWaitMediaStreamTimeout(h, 0);
  EXPECT_EQ(c->iMediaTimeoutSec.load(), 10);
  NPC_F_MPI_MON_CLT_SetWaitMediaStreamTimeout(h, 25999);
  // The argument is in milliseconds but whole seconds are kept, rounded down: 25999 becomes 25.
  // Zero picks 10, not the initial 15.
  EXPECT_EQ(c->iMediaTimeoutSec.load(), 25);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_SetVendorClientFlag(h, "vendorA", std::string(40, 'v').c_str()), 1);
  EXPECT_STREQ(c->sVendorClientFlag1, "vendorA");
  // A text of 40 characters is cut to 31 and the call still succeeds.
  EXPECT_EQ(std::string(c->sVendorClientFlag2), std::string(31, 'v'));
  EXPECT_EQ(NPC_F_MPI_MON_CLT_SetCheckDevStateIntervalTime(nullptr, 10), 0);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_SetIdleDevP2pConnTimeout(nullptr, 10), 0);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_SetIdleDevP2pConnTimeout(h, 10), 1);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetStorageSrvAddr(nullptr, nullptr), 0);
  EXPECT_EQ(LastCode(), 12);
  ScriptedBus::Get().connState = 2;
  EXPECT_EQ(NPC_F_MPI_MON_CLT_QueryP2pServerConnState(h), 2);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_SetConnectSpecServer(1), 1);
  NPC_F_MPI_MON_CLT_SetClientFlag(0x55);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetClientFlag(), 0x55u);
}

// Parameter 50 sets the camera request timeout if its type is 0 and its value lies in 200 to
// 3600000. Anything else brings back 15000 rather than keeping the last good value, as 3600001
// straight after 3600000 shows.
TEST_F(ClientTest, ConfigurationTableParameter50) {
  NPC_HANDLE h = NPC_F_MPI_MON_CLT_CreateClient("cloud.example", 8300, 0);
  ASSERT_NE(h, nullptr);
  auto* c = Rec(h);
  struct Case {
    int type;
    int value;
    int want;
  } cases[] = {{0, 100, 15000}, {0, 199, 15000}, {0, 200, 200}, {0, 3600000, 3600000},
               {0, 3600001, 15000}, {1, 5000, 15000}};
  for (const auto& k : cases) {
    _NPC_S_MPI_MON_CLIENT_CONFIG_DATA e;
    e.dwParamId = 50;
    e.iValueType = k.type;
    e.iIntValue = k.value;
    {
      // The table is swapped under the client's lock. The block ends before the parser is called,
      // so this thread no longer holds the mutex then.
      std::lock_guard<std::mutex> lk(c->clientLock);
      c->configTable = {e};
    }
    NPC_F_MPI_MON_PR_ParserConfig(c);
    EXPECT_EQ(c->iCameraRequTimeoutMs.load(), k.want) << k.type << " " << k.value;
  }
  NPC_INT count = 0, type = -1, iv = 0;
  NPC_BYTE* entries = nullptr;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_GetClientConfigTable(h, &count, &entries), 1);
  // The one entry is what the last case left in the table.
  EXPECT_EQ(count, 1);
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(npc::RdLe32(entries), 50u);
  // The caller owns the returned buffer and hands it back through this call.
  NPC_F_MPI_MON_CLT_ReleaseClientConfigTable(entries);
  // 51 is not in the table. The next call asks for 50, which is, but gives no place for a value
  // and fails as well.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_CfgParam_GetParam(h, 51, &type, &iv, nullptr, nullptr), 0);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_CfgParam_GetParam(h, 50, &type, nullptr, nullptr, nullptr), 0);
  NPC_F_MPI_MON_PR_GetConfigData(c);
  // Loading leaves the table empty here, so the timeout is the default again, and the query below
  // returns no buffer to release.
  EXPECT_EQ(c->iCameraRequTimeoutMs.load(), 15000);
  ASSERT_EQ(NPC_F_MPI_MON_CLT_GetClientConfigTable(h, &count, &entries), 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(entries, nullptr);
}

TEST_F(ClientTest, LogRecordsReachTheEnvironmentsQueue) {
  NPC_F_MPI_MON_CLT_CreateClient(nullptr, 8300, 0);  // records and logs a failure
  char line[600];
  NPC_INT kind = 0;
  bool found = false;
  // Reads until the queue is empty, since other records may lie before the one wanted. The text
  // "[1]" carries the failure code of the call above.
  while (NPC_F_MPI_MON_CLT_GetLogData(sizeof line, &kind, line, 0)) {
    if (std::string(line).find("[1]") != std::string::npos) {
      found = true;
      EXPECT_EQ(kind, 2);
    }
  }
  EXPECT_TRUE(found);
  char tiny[8];
  NPC_F_MPI_MON_CLT_CreateClient(nullptr, 8300, 0);
  // A line longer than the buffer is cut, not refused: 7 characters and the terminator fill the 8
  // bytes.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_GetLogData(sizeof tiny, &kind, tiny, 0), 1);
  EXPECT_EQ(std::strlen(tiny), 7u);
}

TEST_F(ClientTest, StartClientV2) {
  // A dotted address with address flag 0 only notes that the server is an address.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_StartClientV2("10.0.0.1", 8300, "x", 1, "y", 2, 0, 0), 1);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetClient(), nullptr);
  EXPECT_EQ(pClientEnvData.load()->bServerIsIpAddr.load(), 1);
  // A host name takes the address flag and makes a client; a second call
  // replaces it instead of leaving the first one running unowned.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_StartClientV2("cloud.example", 8300, nullptr, 0, nullptr, 0, 1, 1), 1);
  // The environment's flag follows the argument even though the host is a name, not an address.
  EXPECT_EQ(pClientEnvData.load()->bServerIsIpAddr.load(), 1);
  NPC_HANDLE h = NPC_F_MPI_MON_CLT_GetClient();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Rec(h)->bLocalList.load(), 1);
  ASSERT_EQ(NPC_F_MPI_MON_CLT_StartClientV2("cloud.example", 8300, nullptr, 0, nullptr, 0, 0, 0), 1);
  // Host and port are the same as before, yet a second client is made; CreateClient would have
  // kept the first.
  EXPECT_EQ(ScriptedBus::Get().creates.load(), 2);
  EXPECT_EQ(pClientEnvData.load()->bServerIsIpAddr.load(), 0);
}
