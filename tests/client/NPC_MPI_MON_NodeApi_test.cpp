// The directory and device calls of the client, signed in over the real
// transport: against the account-server simulator (which checks every body
// at its offsets and logs what it read) and, for the second-generation
// edits, against the local lists too. What the client sends is counted from
// the simulator's request log; what it keeps is read from its cached tree
// and device-parameter list.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "npc/client/NPC_MPI_MON_ClientLists.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "npc/client/NPC_MPI_MON_NodeApi.h"
#include "npc/client/NPC_MPI_MON_ServerCall.h"
#include "npc/client/NPC_VP_COM_Server.h"
#include "tests/client/ClientFixture.h"
#include "tests/client/LocalListTestSupport.h"
#include "tests/support/PeerProcess.h"

using npc::test::ClientEnvFixture;
using npc::test::ControlLine;
using npc::test::PeerProcess;
using npc::test::Contains;
using npc::test::Matching;
using npc::test::StartsWith;
using npc::test::ScriptedBus;

namespace {

// Login parameters shared by the simulator and the local-list runs. The texts are copied with
// strcpy into fixed arrays, so a longer value here must still fit its field with the closing zero.
_NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM In() {
  _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM in;
  in.iClientType = 7;
  std::strcpy(in.sClientOwner, "owner");
  std::strcpy(in.sClientLanguage, "en");
  std::strcpy(in.sClientCustomFlag, "std");
  std::strcpy(in.sClientVerNo, "3.1.0");
  std::strcpy(in.sClientToken, "push-token-1");
  return in;
}

// Holds one signed-in client and exactly one kind of backend. StartOnSimulator fills sim_ and
// ctl_, StartOnLocalLists fills files_, and the unused pointers stay null, which is how Sent tells
// the two apart. A derived class calls one of the two from its SetUp, after the base SetUp.
class NodeApiBase : public ClientEnvFixture {
 protected:
  void StartOnSimulator() {
    // Switched off for the length of a test and switched on again in TearDown. It is a setting
    // outside this object, so leaving it off would carry over into whatever test runs next in the
    // process.
    NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(false);
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real numbers
    // are read back from the process: port(0) is the one the client connects to, port(1) takes the
    // control commands.
    sim_ = std::make_unique<PeerProcess>("account_server/main.py",
                                         std::vector<std::string>{"--port", "0"});
    ASSERT_TRUE(sim_->started());
    ctl_ = std::make_unique<ControlLine>(sim_->port(1));
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
    // reply starts with "OK". The account has to exist before Login below uses the same name and
    // password.
    ASSERT_EQ(ctl_->Cmd("adduser tester pw1234").rfind("OK", 0), 0u);
    {
      // The lock covers only the two writes and is released at the end of this block, before the
      // client is created. Both the scripted authentication address and the client's own
      // connection then lead to the same simulator port.
      ScriptedBus& b = ScriptedBus::Get();
      std::lock_guard<std::mutex> lk(b.mu);
      b.authAddr = "127.0.0.1";
      b.authPort = NPC_USHORT(sim_->port(0));
    }
    c_ = Rec(NPC_F_MPI_MON_CLT_CreateClient("accounts.example", NPC_USHORT(sim_->port(0)), 0));
    ASSERT_NE(c_, nullptr);
    ASSERT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c_, 4000), 1);
    // An ASSERT inside Login only returns from Login. The wrapper turns that into a return from
    // here as well, so no test goes on with a client that is not signed in.
    ASSERT_NO_FATAL_FAILURE(Login());
  }
  void StartOnLocalLists() {
    NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(false);
    files_ = std::make_unique<npc::test::MemFileThread>();
    // The last argument is 1 here and 0 on the simulator path. It goes with the choice of backend,
    // while everything after creation, connecting and Login, is the same for both.
    c_ = Rec(NPC_F_MPI_MON_CLT_CreateClient("127.0.0.1", 8300, 1));
    ASSERT_NE(c_, nullptr);
    ASSERT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c_, 4000), 1);
    ASSERT_NO_FATAL_FAILURE(Login());
  }
  // Signs in as the account that StartOnSimulator adds and demands a login id other than 0,
  // because later calls are refused without one (see ServerResultsAndLoginAreChecked).
  void Login() {
    auto in = In();
    _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM out;
    const NPC_BOOL ok = NPC_F_MPI_MON_CLT_LoginEx(c_, "tester", "pw1234", "client-0001", &in, &out);
    std::string why;
    // The error text is fetched before the assertion so that a failed login prints its reason and
    // not just 0 against 1.
    if (!ok) LastCode(&why);
    ASSERT_EQ(ok, 1) << why;
    ASSERT_NE(c_->dwLoginId.load(), 0u);
  }
  // The client stops first, while its server or file thread still exists. The control line goes
  // before the process it talks to. Resetting a pointer that was never filled does nothing, so one
  // order serves both backends. The base class cleans up last.
  void TearDown() override {
    NPC_F_MPI_MON_CLT_StopClient();
    ctl_.reset();
    sim_.reset();
    files_.reset();
    NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(true);
    ClientEnvFixture::TearDown();
  }
  bool Sim() const { return sim_ != nullptr; }
  // Requests of the function the simulator has logged so far (-1 on local lists).
  // One echo request through the client's link, waited for in the
  // simulator's log: every request sent before it is in the log then.
  void Settle() {
    // The space at the end of the key matters: without it the prefix would also match longer
    // function numbers that begin with the same digits. Sent builds its key the same way.
    const std::string key = "REQ func=0x10001 ";
    // The count is read before the echo is sent, so the target is exactly one more than now.
    // Reading it afterwards could already include the echo, and the wait would then be for a line
    // that never comes.
    const size_t want = sim_->CountPrinted(StartsWith(key)) + 1;
    NPC_BYTE ping[4] = {1, 2, 3, 4};
    NPC_INT result = 0, cap = 0, len = 0;
    NPC_BYTE* buf = nullptr;
    // The echo's result and answer are not looked at; the call matters only for its place in the
    // request order. The answer buffer is handed to the caller and released on the next line.
    NPC_F_VP_COM_TRANS_CallRemoteProcess(c_->hServerRpc.load(), 0x10001, ping, 4, &result, &buf,
                                         &cap, &len, 5000);
    NPC_F_VP_COM_TRANS_ReleaseDataBuf(buf);
    sim_->WaitForCount(StartsWith(key), want);
  }
  // Number of requests with this function number since the simulator started, or -1 on local
  // lists. Settle runs first, so a 0 means that nothing was sent and not that the log is lagging.
  // The echo it adds has its own function number and does not disturb other counts.
  int Sent(NPC_DWORD func) {
    if (!sim_) return -1;
    Settle();
    char key[32];
    std::snprintf(key, sizeof key, "REQ func=0x%x ", unsigned(func));
    return int(sim_->CountPrinted(StartsWith(key)));
  }
  // Waits for a log line that starts with prefix (the log is read by another thread).
  bool SimSaw(const std::string& prefix) { return sim_->WaitForLine(StartsWith(prefix)); }
  // Reads the client's cached tree, not the server. A true result after an edit therefore shows
  // that the client applied the edit to its own copy.
  bool NodeOf(NPC_DWORD id, _NPC_S_MPI_MON_DEV_NODE* n) {
    return NPC_F_MPI_MON_CLT_PR_DevList_QueryDevNodeDataByNodeId_Lock(c_, id, n) == 1;
  }
  // The key is the sDevId of a node record. The sDevId inside the returned entry is something
  // else: for a cloud device it holds the ZVID, so several entries under different keys can share
  // it.
  bool EntryOf(const char* devId, _NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA* e) {
    return NPC_F_MPI_MON_CLT_PR_DevParamList_QueryDevConnParam_Lock(c_, devId, e) == 1;
  }
  std::vector<_NPC_S_MPI_MON_DEV_NODE> Decode(const std::vector<char>& buf, int n) {
    // A count of -1, the value callers preset, gives an empty vector, and the loop below does not
    // run. For positive counts the buffer must hold n whole records; this is not checked here.
    std::vector<_NPC_S_MPI_MON_DEV_NODE> out(size_t(n > 0 ? n : 0));
    for (int i = 0; i < n; ++i)
      NPC_F_MPI_MON_DevNode_Decode(
          reinterpret_cast<const NPC_BYTE*>(buf.data()) + size_t(i) * NPC_D_MPI_MON_DEV_NODE_SIZE,
          &out[size_t(i)]);
    // Records lie back to back without a header. Five of them take 1340 bytes, 268 each, so record
    // 2 starts at byte 536.
    return out;
  }
  // A cloud DVR with channel cameras under the root; its node records.
  std::vector<_NPC_S_MPI_MON_DEV_NODE> AddCloudDvr(const char* name, int channels,
                                                   const char* zvid = "ZV1234567890") {
    // One record for the DVR itself and one for each channel: 2 channels need 3 records. The call
    // is told the size in bytes and refuses a buffer that is too small.
    std::vector<char> buf(size_t(channels + 1) * NPC_D_MPI_MON_DEV_NODE_SIZE);
    NPC_INT count = -1;
    // EXPECT is used because an ASSERT cannot return from a function that has a result. If the
    // call fails and leaves count at -1, Decode yields an empty vector, and the callers' size
    // check stops the test before it indexes into it.
    EXPECT_EQ(NPC_F_MPI_MON_CLT_RAT_AddP2pCloudDev(c_, nullptr, name, zvid, "admin", "secret", 1,
                                                    channels, NPC_INT(buf.size()), buf.data(),
                                                    &count),
              1);
    return Decode(buf, count);
  }

  // Not owned here: the pointer comes from CreateClient and must not be used once TearDown has
  // called StopClient.
  _NPC_S_MPI_MON_CLIENT_DATA* c_ = nullptr;
  std::unique_ptr<PeerProcess> sim_;
  std::unique_ptr<ControlLine> ctl_;
  std::unique_ptr<npc::test::MemFileThread> files_;
};

// ---- second generation, on both servers
class NodeApiBoth : public NodeApiBase, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter is true for the simulator and false for the local lists. Each test of this class
  // runs once with each value and has to give the same results on both, apart from what it tests
  // GetParam for.
  void SetUp() override {
    ClientEnvFixture::SetUp();
    if (GetParam())
      ASSERT_NO_FATAL_FAILURE(StartOnSimulator());
    else
      ASSERT_NO_FATAL_FAILURE(StartOnLocalLists());
  }
};

TEST_P(NodeApiBoth, CloudDvrWithFourCamerasFillsTheNodesAndTheParameterList) {
  // Cleared after the login so that the value read at the end can only have been set by the add or
  // something after it.
  c_->bRefreshListRequ = 0;
  // Exactly five records of 268 bytes, the smallest size accepted for four channels; one byte less
  // is refused in ArgumentChecksOfADeviceAddSendNothing.
  std::vector<char> buf(1340);
  NPC_INT count = -1;
  const NPC_DWORD parent = 0;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_RAT_AddP2pCloudDev(c_, &parent, "Shop", "ZV1234567890", "admin",
                                                  "secret", 1, 4, 1340, buf.data(), &count),
            1);
  ASSERT_EQ(count, 5);
  auto nodes = Decode(buf, count);
  const char* names[] = {"Shop", "Shop 1", "Shop 2", "Shop 3", "Shop 4"};
  const int devTypes[] = {0, 1, 1, 1, 1};
  // Names count cameras from 1, channels count from 0, so "Shop 3" has channel 2. The first
  // element belongs to the DVR, whose entry carries the number of channels, 4, in the same field.
  const int channels[] = {4, 0, 1, 2, 3};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(nodes[size_t(i)].sNodeName, names[i]);
    EXPECT_EQ(nodes[size_t(i)].dwNodeType, i == 0 ? 1u : 2u);
    EXPECT_EQ(nodes[size_t(i)].ucOnline, 1);
    EXPECT_NE(nodes[size_t(i)].sDevId[0], 0);
    if (i) {
      EXPECT_EQ(nodes[size_t(i)].dwParentNodeId, nodes[0].dwNodeId);
    }
    // Each node is checked three ways: in the returned buffer, in the cached tree by node id and
    // in the parameter list by device id. All three have to agree after a single add.
    _NPC_S_MPI_MON_DEV_NODE cached;
    ASSERT_TRUE(NodeOf(nodes[size_t(i)].dwNodeId, &cached));
    EXPECT_STREQ(cached.sNodeName, names[i]);
    _NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA e;
    ASSERT_TRUE(EntryOf(nodes[size_t(i)].sDevId, &e));
    EXPECT_EQ(int(e.tParam.dwDevType), devTypes[i]);
    EXPECT_EQ(e.tParam.dwConnMode, 2u);
    EXPECT_EQ(e.iChNo, channels[i]);
    EXPECT_STREQ(e.sDevId, "ZV1234567890");
    EXPECT_STREQ(e.sDevUser, "admin");
  }
  // A list refresh is raised on the server's lists only.
  EXPECT_EQ(c_->bRefreshListRequ.load(), GetParam() ? 1 : 0);
}

TEST_P(NodeApiBoth, FolderCameraRenameAndConnectionChanges) {
  _NPC_S_MPI_MON_DEV_NODE folder;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_KPS_AddCatalogNode(c_, 0, "", &folder), 1) << "an empty name is sent";
  ASSERT_NE(folder.dwNodeId, 0u);
  EXPECT_EQ(folder.dwNodeType, 0u);

  _NPC_S_MPI_MON_DEV_NODE cam;
  const NPC_DWORD parent = folder.dwNodeId;
  // The last number before the output node, 3, becomes iChNo in the entry. The modify call further
  // down orders its numbers differently, so the two argument lists cannot be copied from one
  // another.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_RAT_AddDirectCamera(c_, &parent, 2060, "Door", "192.0.2.7", 34567,
                                                   "admin", "pw", 0, 3, &cam),
            1);
  EXPECT_EQ(cam.dwNodeType, 2u);
  EXPECT_EQ(cam.dwParentNodeId, folder.dwNodeId);
  EXPECT_EQ(cam.usVendorId, 2060);
  _NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA e;
  ASSERT_TRUE(EntryOf(cam.sDevId, &e));
  EXPECT_EQ(e.iChNo, 3);
  EXPECT_STREQ(e.sDevIp, "192.0.2.7");

  // Renames: 127 characters are sent, 128 are refused.
  const std::string n127(127, 'r'), n128(128, 'r');
  ASSERT_EQ(NPC_F_MPI_MON_CLT_KPS_ModifyNodeName(c_, cam.dwNodeId, n127.c_str()), 1);
  _NPC_S_MPI_MON_DEV_NODE got;
  // The new name is read from the cache, so this covers both the accepted call and the client's
  // own update of the node.
  ASSERT_TRUE(NodeOf(cam.dwNodeId, &got));
  EXPECT_EQ(std::string(got.sNodeName), n127);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_KPS_ModifyNodeName(c_, cam.dwNodeId, n128.c_str()), 0);
  EXPECT_EQ(LastCode(), 12);

  // A direct camera's address changes in its entry.
  const NPC_DWORD camId = cam.dwNodeId;
  // Of the three closing numbers, the first (5) ends up as iChNo and the last (2) as iStreamNo.
  // The entry is still found under the same cam.sDevId, because a change of address does not
  // change the device id.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_RAT_ModifyDirectCamera(c_, &camId, 0, "192.0.2.8", 8000, "root",
                                                      "pw2", 5, 1, 2),
            1);
  ASSERT_TRUE(EntryOf(cam.sDevId, &e));
  EXPECT_STREQ(e.sDevIp, "192.0.2.8");
  EXPECT_EQ(e.usDevPort, 8000);
  EXPECT_STREQ(e.sDevUser, "root");
  EXPECT_EQ(e.iChNo, 5);
  EXPECT_EQ(e.iStreamNo, 2);

  // A direct change of a cloud entry: the wrapper passes no ZVID.
  auto dvr = AddCloudDvr("Yard", 2);
  // The DVR and its two cameras. The check also protects the uses of dvr[1] and dvr[2] below.
  ASSERT_EQ(dvr.size(), 3u);
  const NPC_DWORD dvrId = dvr[0].dwNodeId;
  EXPECT_EQ(NPC_F_MPI_MON_CLT_RAT_ModifyDirectDev(c_, &dvrId, 0, "192.0.2.9", 80, "a", "b", 0, 0),
            0);
  std::string text;
  EXPECT_EQ(LastCode(&text), 12);
  // Code 12 stands for many refused arguments. Only the text tells which one it was, so the
  // argument name is searched for as well.
  EXPECT_NE(text.find("in_pDevZvid."), std::string::npos) << text;
  // The cloud change reaches the DVR and its cameras.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_RAT_ModifyP2pCloudDev(c_, &dvrId, "ZV0000000002", "op", "pw3", 1, 1),
            1);
  for (const auto& n : dvr) {
    ASSERT_TRUE(EntryOf(n.sDevId, &e));
    EXPECT_STREQ(e.sDevId, "ZV0000000002");
    EXPECT_STREQ(e.sDevUser, "op");
    EXPECT_EQ(e.iStreamNo, 1);
  }
  ASSERT_TRUE(EntryOf(dvr[2].sDevId, &e));
  EXPECT_EQ(e.iChNo, 1) << "channel -1 keeps every entry's channel";
  // The call names only the DVR, yet the check reads the entry of its first camera, dvr[1], to
  // show that this change is passed down too. An empty password is accepted here.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_KPS_ModifyP2pDevConnParam(c_, dvrId, "note", "ZV0000000003", "u3",
                                                         "", 0, 0),
            1);
  ASSERT_TRUE(EntryOf(dvr[1].sDevId, &e));
  EXPECT_STREQ(e.sDevId, "ZV0000000003");
}

// The function turns the parameter into a readable test name, so a failure shows at once which
// backend it happened on.
INSTANTIATE_TEST_SUITE_P(Servers, NodeApiBoth, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "AccountServerSimulator" : "LocalLists");
                         });

// ---- the simulator alone: what is sent and what is not
class NodeApiTest : public NodeApiBase {
 protected:
  void SetUp() override {
    ClientEnvFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator());
  }
};

// One refused add. Every row is meant to have a single fault, or two where the order of the checks
// is the point, and the fields follow the argument order of AddCommonDev.
struct BadAdd {
  const char* what;
  // Modes 2 and 3 are identified by ZVID, and 0 and 1 by address and port. The row with mode 4
  // shows that a value above these is refused.
  int mode;
  std::string name;
  const char* zvid;
  const char* addr;
  NPC_USHORT port;
  const char* user;
  const char* pwd;
  int channels;
  int bufSize;  // 0: room for channels + 1
  // Part of the expected error text. An empty string is found in every text, so such a row checks
  // only the code.
  const char* textHas;
};

TEST_F(NodeApiTest, ArgumentChecksOfADeviceAddSendNothing) {
  // A comma is refused in ZVID, address and password because the connection text is a
  // comma-separated list such as "VendorId=1009,DevId=ZV5"; a comma inside a value would start a
  // new field. The second row has both an empty name and channel count 0, and the expected text
  // shows that the count is checked first.
  const BadAdd cases[] = {
      {"buffer one byte short", 2, "Shop", "ZV1", nullptr, 0, "admin", "pw", 4, 1339, ""},
      {"channel count 0 before the name", 2, "", "ZV1", nullptr, 0, "admin", "pw", 0, 268, "通道"},
      {"name of 130", 2, std::string(130, 'n'), "ZV1", nullptr, 0, "admin", "pw", 1, 0, "in_pName."},
      {"empty name", 2, "", "ZV1", nullptr, 0, "admin", "pw", 1, 0, "in_pName."},
      {"mode 4", 4, "Shop", "ZV1", nullptr, 0, "admin", "pw", 1, 0, "i_iConnMode."},
      {"no ZVID", 2, "Shop", nullptr, nullptr, 0, "admin", "pw", 1, 0, "in_pDevZvid."},
      {"ZVID of 32", 3, "Shop", "ZV345678901234567890123456789012", nullptr, 0, "admin", "pw", 1,
       0, "in_pDevZvid."},
      {"ZVID with comma", 2, "Shop", "ZV,1", nullptr, 0, "admin", "pw", 1, 0, "in_pDevZvid."},
      {"address with comma", 0, "Shop", nullptr, "1.2.3.4,5", 80, "admin", "pw", 1, 0,
       "in_pDevAddr."},
      {"port 0", 0, "Shop", nullptr, "192.0.2.1", 0, "admin", "pw", 1, 0, "in_usDevPort."},
      {"empty user", 0, "Shop", nullptr, "192.0.2.1", 80, "", "pw", 1, 0, "in_pUserName."},
      {"password with comma", 2, "Shop", "ZV1", nullptr, 0, "admin", "p,w", 1, 0, "in_pUserPwd."},
      {"password of 32", 2, "Shop", "ZV1", nullptr, 0, "admin", "0123456789012345678901234567890x",
       1, 0, "in_pUserPwd."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The real buffer has one record more than needed. In the first row the call is told 1339
    // bytes while 6 * 268 = 1608 exist, so even a wrongly accepted add would not write past the
    // end.
    std::vector<char> buf(size_t(k.channels + 2) * NPC_D_MPI_MON_DEV_NODE_SIZE);
    const int size = k.bufSize ? k.bufSize : (k.channels + 1) * 268;
    // An unlikely starting value: finding it unchanged afterwards proves that a refused call does
    // not touch the output count.
    NPC_INT count = -7;
    EXPECT_EQ(NPC_F_MPI_MON_CLT_KPS_AddCommonDev(c_, 0, k.mode, 1009, k.name.c_str(), k.zvid,
                                                  k.addr, k.port, k.user, k.pwd, 0, k.channels,
                                                  size, buf.data(), &count),
              0);
    std::string text;
    EXPECT_EQ(LastCode(&text), 12);
    EXPECT_NE(text.find(k.textHas), std::string::npos) << text;
    EXPECT_EQ(count, -7);
  }
  // Asked once after the loop, so a single 0 covers all rows.
  EXPECT_EQ(Sent(NPC_D_MONA_MPR_ADD_DEV_NODE), 0);
  // The same checks guard a camera; a null client is the first check.
  _NPC_S_MPI_MON_DEV_NODE n;
  EXPECT_EQ(NPC_F_MPI_MON_CLT_KPS_AddCommonCamera(c_, 0, 2, 1009, "Cam", "ZV1", nullptr, 0,
                                                   "admin", "p,w", 0, 0, &n),
            0);
  // All other arguments are valid here, so the null client is the only possible cause. The error
  // code can still be read although there was no client to keep it in.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_KPS_AddCommonCamera(nullptr, 0, 2, 1009, "Cam", "ZV1", nullptr, 0,
                                                   "admin", "pw", 0, 0, &n),
            0);
  EXPECT_EQ(LastCode(), 12);
  EXPECT_EQ(Sent(NPC_D_MONA_MPR_ADD_CAMERA_NODE), 0);
}

TEST_F(NodeApiTest, LongNamesMissingPasswordAndAnEmptyAnswer) {
  // A name of 124 characters: cameras take its first 123, a space and the number.
  const std::string n124(124, 'x');
  // Two records, 536 bytes: the DVR and one camera.
  std::vector<char> buf(2 * 268);
  NPC_INT count = 0;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_RAT_AddP2pCloudDev(c_, nullptr, n124.c_str(), "ZV9", "admin", "pw",
                                                  0, 1, 536, buf.data(), &count),
            1);
  ASSERT_EQ(count, 2);
  auto nodes = Decode(buf, count);
  EXPECT_EQ(std::string(nodes[0].sNodeName), n124);
  // 123 characters, a space and one digit make 125, so the camera's name is longer than the 124 of
  // its DVR, while the DVR keeps its name whole.
  EXPECT_EQ(std::string(nodes[1].sNodeName), std::string(123, 'x') + " 1");

  // A missing password is sent as an empty field; the entry cannot get a text.
  _NPC_S_MPI_MON_DEV_NODE cam;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_RAT_AddP2pCloudCamera(c_, nullptr, "NoPwd", "ZV8", "admin", nullptr,
                                                     0, 2, &cam),
            1);
  EXPECT_TRUE(SimSaw("ACCT ADD_CAMERA_NODE")) << "the simulator read a well-formed body";
  _NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA e;
  // The add returned success and the node exists, yet no parameter entry does. Code that looks up
  // an entry after an add must be ready for this case.
  EXPECT_FALSE(EntryOf(cam.sDevId, &e));

  // An answer with item count 0: out count 0, nothing written, success.
  std::string hex(380 * 2, '0');
  // 380 zero bytes, written as 760 hex digits, are just the fixed part of the answer. The item
  // count sits in its last four bytes, at offset 376, and is therefore 0.
  ASSERT_EQ(ctl_->Cmd("answer 0x30231 0 " + hex).rfind("OK", 0), 0u);
  // Filled with 'Z' so that a write into the buffer would show; a zeroed buffer could hide a
  // record of zeros.
  std::vector<char> buf2(2 * 268, 'Z');
  count = -1;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_RAT_AddP2pCloudDev(c_, nullptr, "Empty", "ZV7", "admin", "pw", 0, 1,
                                                  536, buf2.data(), &count),
            1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(buf2[0], 'Z');

  // An answer naming more items than the buffer holds: only what fits is read.
  std::vector<uint8_t> big(380 + 4 * 40, 0);
  // The count claims 9 items although the body has room for only 4 after the fixed part: 380 + 4 *
  // 40 = 540 bytes.
  npc::WrLe32(big.data() + 376, 9);
  for (int i = 0; i < 4; ++i) {
    // Item i starts at 380 + 40 * i with its number, and its 32-byte text begins 8 bytes further
    // on. Item 2 is thus at 460 and its text at 468.
    npc::WrLe32(big.data() + 380 + 40 * i, 900 + i);
    npc::WrFixedStr(big.data() + 388 + 40 * i, 32, "BIG" + std::to_string(i));
  }
  ASSERT_EQ(ctl_->Cmd("answer 0x30231 0 " + npc::test::ToHex(big.data(), big.size())).rfind("OK", 0),
            0u);
  count = -1;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_RAT_AddP2pCloudDev(c_, nullptr, "Big", "ZV6", "admin", "pw", 0, 1,
                                                  536, buf2.data(), &count),
            1);
  EXPECT_EQ(count, 2) << "the answer names 9 items, holds 4, the buffer takes 2";
}

TEST_F(NodeApiTest, ChangesOfAFolderOrAStreamServerDeviceByAddressAreRefused) {
  _NPC_S_MPI_MON_DEV_NODE folder;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_KPS_AddCatalogNode(c_, 0, "F", &folder), 1);
  std::vector<char> buf(2 * 268);
  NPC_INT count = 0;
  // Mode 1 is given an address and a null ZVID, and the add itself succeeds. Only the later change
  // by address is refused.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_KPS_AddCommonDev(c_, 0, 1, 1009, "Relay", nullptr, "192.0.2.3", 7000,
                                                "admin", "pw", 0, 1, 536, buf.data(), &count),
            1);
  auto nodes = Decode(buf, count);
  ASSERT_EQ(count, 2);
  // Three different reasons for the same refusal: a folder, a device added with mode 1, and an id
  // that is not in the tree. The address passed is well formed each time, so the error comes from
  // what the node is and not from the text.
  for (NPC_DWORD id : {folder.dwNodeId, nodes[0].dwNodeId, NPC_DWORD(0x7FFF0000)}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(NPC_F_MPI_MON_CLT_KPS_ModifyCommonDevAndCamera(c_, id, "", "192.0.2.4", 80, "a", "b",
                                                              -1, 0, 0),
              0);
    std::string text;
    EXPECT_EQ(LastCode(&text), 12);
    EXPECT_NE(text.find("in_pDevAddr."), std::string::npos) << text;
  }
  EXPECT_EQ(Sent(NPC_D_MONA_MPR_MODIFY_DEV_CONN_PARAM), 0);
}

TEST_F(NodeApiTest, ServerResultsAndLoginAreChecked) {
  // Makes the simulator answer this function with result 9. The client must report failure and
  // leave its tree as it was, which is empty because this test has added nothing before.
  ASSERT_EQ(ctl_->Cmd("fault result 0x30230 9").rfind("OK", 0), 0u);
  _NPC_S_MPI_MON_DEV_NODE n;
  EXPECT_EQ(NPC_F_MPI_MON_CLT_KPS_AddCatalogNode(c_, 0, "X", &n), 0);
  EXPECT_NE(LastCode(), 0);
  EXPECT_TRUE(NPC_F_MPI_MON_CLT_PR_DevList_Snapshot(c_).empty()) << "a failed call changes no list";
  // Takes the login id away without logging out, keeping the old value. Node 5 does not exist
  // either, so code 124 shows that the login is checked before the node matters.
  const NPC_DWORD id = c_->dwLoginId.exchange(0);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_KPS_ModifyNodeName(c_, 5, "n"), 0);
  EXPECT_EQ(LastCode(), 124);
  // Put back so that TearDown stops the client with the login it really has.
  c_->dwLoginId = id;
}

TEST_F(NodeApiTest, VendorListInOrderWithGbkNames) {
  // The call is given no capacity, so the array must have room for the full list of 8. The number
  // comes back twice, as the result and through count.
  _NPC_S_MPI_MON_PRO_VENDOR v[8];
  NPC_INT count = 0;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_GetProVendorList(&count, v), 8);
  EXPECT_EQ(count, 8);
  const NPC_DWORD ids[] = {1004, 1009, 2020, 2050, 2060, 2150, 2160, 2170};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(v[i].dwVendorId, ids[i]);
  EXPECT_STREQ(v[2].sName, "大华");
  // The GBK form, read back by iconv.
  char gbk[32];
  ASSERT_TRUE(NPC_F_MPI_MON_CLT_PR_VendorNameGbk(v[4].sName, gbk, sizeof gbk));
  // Two characters of two bytes each in GBK. The same name in UTF-8 would take six bytes, so this
  // length already shows that a conversion took place.
  EXPECT_EQ(std::strlen(gbk), 4u);
  int status = -1;
  // The bytes travel to iconv as octal escapes for printf, which keeps the shell from having to
  // carry raw GBK bytes in its command line.
  const std::string back = npc::test::RunCapture(
      "printf '" + [&] {
        std::string s;
        char b[8];
        for (const char* p = gbk; *p; ++p) {
          // The cast to uint8_t comes first because a negative char would widen to a long 32-bit
          // value: byte 0xD0 must become \320. Three fixed digits keep an escape from running into
          // the character after it.
          std::snprintf(b, sizeof b, "\\%03o", unsigned(uint8_t(*p)));
          s += b;
        }
        return s;
      }() + "' | iconv -f GBK -t UTF-8",
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(back, "雄迈");
}

// ---- first generation and the composites
TEST_F(NodeApiTest, AddDevNodeExFolderAndCameraWithItsUndo) {
  _NPC_S_MPI_MON_DEV_NODE folder;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_AddDevNodeEx(c_, 0, 0, "Hall", 0, 0, "", &folder), 1);
  EXPECT_EQ(Sent(NPC_D_MONA_ADD_NODE), 1);
  EXPECT_EQ(Sent(NPC_D_MONA_ADD_DEV), 0) << "a folder sends only MONA_ADD_NODE";
  // A folder has no device behind it, so its device id stays empty.
  EXPECT_EQ(folder.sDevId[0], 0);

  _NPC_S_MPI_MON_DEV_NODE cam;
  // The connection text in the form the first-generation calls take it: name=value pairs joined by
  // commas, with the address left empty because the device is reached by ZVID.
  const char* text = "VendorId=1009,DevId=ZV5,DevIp=,DevPort=0,DevUserName=admin,"
                     "DevUserPwd=pw,DevChNo=0,DevStreamNo=0";
  // This variant takes the parent by pointer, AddDevNodeEx by value. Both add the device first and
  // then the node that carries its id.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_AddDevNode(c_, 2, &folder.dwNodeId, "Cam", 2, 1009, text, &cam), 1);
  EXPECT_EQ(cam.dwParentNodeId, folder.dwNodeId);
  // The first id the simulator gives out; the folder before it used none up. That is why the undo
  // below is expected for DEV00002.
  EXPECT_STREQ(cam.sDevId, "DEV00001");
  EXPECT_EQ(cam.ucIfPtz, 1);
  _NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA e;
  ASSERT_TRUE(EntryOf("DEV00001", &e));
  EXPECT_EQ(e.tParam.dwDevType, 1u);
  EXPECT_TRUE(SimSaw("ACCT ADD_DEV login=")) << "device type 1 for a camera";

  // The node add fails: the device just added is deleted again.
  ASSERT_EQ(ctl_->Cmd("fault result 0x30201 5").rfind("OK", 0), 0u);
  _NPC_S_MPI_MON_DEV_NODE bad;
  // With the fault set, the device add still succeeds and only the node add fails. Without the
  // undo the server would keep a device that no node refers to.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_AddDevNodeEx(c_, 2, folder.dwNodeId, "Cam2", 2, 1009, text, &bad), 0);
  EXPECT_EQ(LastCode(), 7);
  // The output node must not name the device that has just been deleted.
  EXPECT_EQ(bad.sDevId[0], 0);
  EXPECT_TRUE(SimSaw("ACCT DEL_DEV login=" + std::to_string(c_->dwLoginId.load()) +
                     " dev=DEV00002"));
  // A name of 32 characters is refused before anything is sent.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_AddNode(c_, 0, 0, std::string(32, 'n').c_str(), ""), 0u);
  // The limit here is 31 characters, as in the first-generation rename, while the
  // second-generation rename takes 127.
  EXPECT_EQ(LastCode(), 12);
}

TEST_F(NodeApiTest, DeleteRenameQueryAndChildren) {
  auto dvr = AddCloudDvr("Gate", 2);
  ASSERT_EQ(dvr.size(), 3u);
  _NPC_S_MPI_MON_DEV_NODE folder;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_KPS_AddCatalogNode(c_, 0, "Other", &folder), 1);

  // Children from the cache: nothing is sent, only direct children come back.
  const int before = Sent(NPC_D_MONA_UDMK_GET_DEV_LIST_V1);
  // The children are answered from the cache only when the lists are loaded, so this is made sure
  // of before the request count is compared.
  ASSERT_EQ(c_->bListsLoaded.load(), 1);
  NPC_HANDLE list = NPC_F_MPI_MON_CLT_DevList_Query(c_, 0);
  ASSERT_NE(list, nullptr);
  std::vector<std::string> names;
  while (const auto* n = NPC_F_MPI_MON_CLT_DevList_GetNextDevNode(c_, list)) names.push_back(n->sNodeName);
  // "Gate 1" and "Gate 2" are missing because they are children of the DVR and not of the root.
  EXPECT_EQ(names, (std::vector<std::string>{"Gate", "Other"}));
  // The loop has run to the end of the list. Rewinding makes the first entry available again
  // without a new query. The handle stays valid until DevList_Release.
  NPC_F_MPI_MON_CLT_DevList_MoveFirst(c_, list);
  EXPECT_NE(NPC_F_MPI_MON_CLT_DevList_GetNextDevNode(c_, list), nullptr);
  NPC_F_MPI_MON_CLT_DevList_Release(c_, list);
  EXPECT_EQ(Sent(NPC_D_MONA_UDMK_GET_DEV_LIST_V1), before);

  // Device information of a cached device: its online state, nothing sent.
  NPC_F_MPI_MON_DevParamList_SetDevState(c_, "ZV1234567890", 1);
  // The state was set under the ZVID, while the query goes through the first camera's own device
  // id. The camera's entry shares the ZVID of its DVR, which is how it comes to be online.
  _NPC_S_MPI_MON_DEV_INFO info;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_QueryDevNodeInfo(c_, &dvr[1], &info), 1);
  EXPECT_EQ(info.iOnline, 1);
  EXPECT_EQ(info.dwConnMode, 2u);
  EXPECT_EQ(info.dwIfPtz, 1u);
  EXPECT_EQ(Sent(NPC_D_MONA_QUERY_DEV_INFO), 0);
  // An unknown device is asked for at the server.
  _NPC_S_MPI_MON_DEV_NODE ghost;
  std::strcpy(ghost.sDevId, "NOPE");
  // The request does go out, and the server's refusal makes the call fail. Compare the cached case
  // above, where the count stayed at 0.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_QueryDevNodeInfo(c_, &ghost, &info), 0);
  EXPECT_EQ(Sent(NPC_D_MONA_QUERY_DEV_INFO), 1);

  // Cached connection parameters by connection mode.
  NPC_INT vendor = 0, ch = -1, stream = -1;
  // The query calls get no buffer sizes, so these arrays must be large enough for whatever an
  // entry can hold.
  char id[32], user[64], pwd[64], addr[128];
  NPC_USHORT port = 0;
  // dvr[2] is the second camera, so the channel is 1. The password comes back readable, just as it
  // was given to AddCloudDvr.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_QueryP2pCloudDevConnParam(c_, dvr[2].sDevId, &vendor, id, user, pwd,
                                                         &ch, &stream),
            1);
  EXPECT_STREQ(id, "ZV1234567890");
  EXPECT_STREQ(pwd, "secret");
  EXPECT_EQ(ch, 1);
  std::string text;
  EXPECT_EQ(NPC_F_MPI_MON_CLT_QueryDirectDevConnParam(c_, dvr[0].sDevId, &vendor, addr, &port,
                                                       user, pwd, &ch, &stream),
            0);
  // An entry of the wrong mode and an unknown device both give code 6; only the texts tell them
  // apart.
  EXPECT_EQ(LastCode(&text), 6);
  EXPECT_EQ(text, "iConnMode error.");
  EXPECT_EQ(NPC_F_MPI_MON_CLT_QueryDirectDevConnParam(c_, "NOPE", &vendor, addr, &port, user, pwd,
                                                       &ch, &stream),
            0);
  EXPECT_EQ(LastCode(&text), 6);
  EXPECT_EQ(text, "Dev id error.");

  // First-generation rename: 31 characters are sent, 32 fail with 12.
  const std::string n31(31, 'q'), n32(32, 'q');
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ModifyNodeName(c_, &folder.dwNodeId, n31.c_str()), 1);
  EXPECT_EQ(Sent(NPC_D_MONA_MODIFY_NODE_NAME), 1);
  _NPC_S_MPI_MON_DEV_NODE got;
  ASSERT_TRUE(NodeOf(folder.dwNodeId, &got));
  EXPECT_EQ(std::string(got.sNodeName), n31);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ModifyNodeName(c_, &folder.dwNodeId, n32.c_str()), 0);
  EXPECT_EQ(LastCode(), 12);
  // Still 1: the name of 32 characters was refused in the client and caused no request.
  EXPECT_EQ(Sent(NPC_D_MONA_MODIFY_NODE_NAME), 1);

  // Deleting: a node missing from the tree gives 1 and sends nothing.
  const NPC_DWORD missing = 0x7FFF0001;
  // A node that is already gone counts as deleted, so deleting the same id twice is not an error.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_DelDevNode(c_, &missing), 1);
  EXPECT_EQ(Sent(NPC_D_MONA_MPR_DEL_DEV_NODE), 0);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_DelDevNode(c_, &dvr[0].dwNodeId), 1);
  // One request removes the whole DVR. The client drops the cameras from its own tree without
  // asking for them one by one.
  EXPECT_EQ(Sent(NPC_D_MONA_MPR_DEL_DEV_NODE), 1);
  EXPECT_FALSE(NodeOf(dvr[0].dwNodeId, &got));
  EXPECT_FALSE(NodeOf(dvr[2].dwNodeId, &got)) << "the cameras go with their DVR";

  // The prompt list is always empty.
  NPC_INT count = 5;
  // A marker that is not null and is never dereferenced; the count below has to go from 5 to 0.
  void* prompts = reinterpret_cast<void*>(1);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetDevPromptList(c_, &count, &prompts), 1);
  EXPECT_EQ(count, 0);
}

TEST_F(NodeApiTest, FirstGenerationQueriesPtzNamesCoordinatesAndVendorTable) {
  NPC_INT v1 = 0, v3 = 0;
  NPC_DWORD v2 = 0;
  char t1[32], t2[32], t3[32];
  // The simulator's fixed answer mixes a negative and an unsigned number with two texts, so a
  // field read at the wrong offset or with the wrong sign would show.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_QueryNodeInfo(c_, 7, &v1, &v2, t1, t2), 1);
  EXPECT_EQ(v1, -5);
  EXPECT_EQ(v2, 6u);
  EXPECT_STREQ(t1, "info-a");
  EXPECT_STREQ(t2, "info-b");
  ASSERT_EQ(NPC_F_MPI_MON_CLT_QueryNodeData(c_, 7, &v1, &v2, t1, t2, &v3, t3), 1);
  EXPECT_EQ(v3, 9);
  EXPECT_STREQ(t3, "data-c");
  ASSERT_EQ(ctl_->Cmd("fault result 0x30203 4").rfind("OK", 0), 0u);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_QueryNodeInfo(c_, 7, &v1, &v2, t1, t2), 0);
  std::string text;
  // The client reports its own code 7 and puts the server's result into the text. The failed node
  // add with result 5 gave 7 too, so the server's number can be learned only from the text.
  EXPECT_EQ(LastCode(&text), 7);
  EXPECT_EQ(text, "Query node info fail, ret is 4.");

  _NPC_S_MPI_MON_DEV_NODE n;
  // Only the device id is filled in; this device is not in the cached tree.
  std::strcpy(n.sDevId, "DEVX");
  NPC_INT state = -1;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_QueryDevState(c_, &n, &state), 1);
  EXPECT_EQ(state, 0);
  char id[32];
  ASSERT_EQ(NPC_F_MPI_MON_CLT_QueryDevIdByConnParam(c_, "VendorId=1009,DevId=X", id), 1);
  EXPECT_STREQ(id, "BYCONN01");
  NPC_INT count = 0;
  NPC_BYTE* list = nullptr;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_QueryDevList(c_, 3, &count, &list), 1);
  ASSERT_EQ(count, 2);
  // The list is raw bytes. An item is a four-byte number followed by a 32-byte text, 36 bytes in
  // all, so offsets 36 and 40 belong to the second item.
  EXPECT_EQ(npc::RdLe32(list + 36), 41u);
  EXPECT_EQ(npc::RdFixedStr(list + 40, 32), "LIST1");
  // The list was allocated by the client library and goes back through its own release function,
  // after the last read from it.
  NPC_F_MPI_MON_CLT_ReleaseDevListBuf(list);
  EXPECT_TRUE(SimSaw("ACCT QUERY_DEV_LIST login=" + std::to_string(c_->dwLoginId.load()) +
                     " value=3"));

  ASSERT_EQ(NPC_F_MPI_MON_CLT_SetPtzName(c_, "DEVX", 1, 2, 3, "Gate"), 1);
  ASSERT_EQ(NPC_F_MPI_MON_CLT_SetPtzName(c_, "DEVX", 4, 5, 6, "Road"), 1);
  NPC_HANDLE ptz = NPC_F_MPI_MON_CLT_PtzNameList_Query(c_, "DEVX");
  ASSERT_NE(ptz, nullptr);
  std::vector<std::string> names;
  while (const auto* e = NPC_F_MPI_MON_CLT_PtzNameList_GetNextDevNode(c_, ptz))
    names.push_back(std::to_string(e->dwValue1) + e->sName);
  // Number and name are joined so that one comparison covers content and order: the names come
  // back in the order they were set.
  EXPECT_EQ(names, (std::vector<std::string>{"1Gate", "4Road"}));
  NPC_F_MPI_MON_CLT_PtzNameList_Release(c_, ptz);

  // A negative coordinate is used on purpose, to see the sign survive the trip to the server.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_Coordinate_SetDevCoor(c_, "DEVX", 1200, -300), 1);
  EXPECT_TRUE(SimSaw("ACCT SET_DEV_COOR login=" + std::to_string(c_->dwLoginId.load()) +
                     " dev=DEVX v1=1200 v2=-300"));
  ASSERT_EQ(NPC_F_MPI_MON_CLT_Coordinate_DelDevCoor(c_, "DEVX"), 1);

  _NPC_S_MPI_MON_VENDOR_DEF* table = nullptr;
  NPC_INT vendors = 0;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_Vendor_QueryConnParamTable(c_, &table, &vendors), 1);
  ASSERT_EQ(vendors, 2);
  EXPECT_EQ(table[0].dwVendorId, 1009u);
  ASSERT_EQ(table[0].dwParamNum, 2u);
  EXPECT_STREQ(table[0].pParams[1].sText1, "name1");
  EXPECT_STREQ(table[0].pParams[1].sText3, "help1");
  EXPECT_EQ(table[0].pParams[1].dwValue[2], 3u);
  EXPECT_STREQ(table[1].sName, "XM");
  // A vendor can have no parameters, and its pointer is then null. Check dwParamNum or the pointer
  // before indexing.
  EXPECT_EQ(table[1].pParams, nullptr);
  // Frees the table together with the parameter arrays inside it, which is why it needs the vendor
  // count. None of the texts may be read afterwards.
  NPC_F_MPI_MON_CLT_Vendor_ReleaseConnParamTable(table, vendors);
  // Looks through everything the simulator has printed in this test. A single body it could not
  // read as expected fails the test, even if the call itself seemed to succeed.
  for (const auto& l : sim_->LinesPrinted()) EXPECT_EQ(l.rfind("BAD_INPUT", 0), std::string::npos) << l;
}

TEST_F(NodeApiTest, PrivateConnectionChangesOfACamera) {
  _NPC_S_MPI_MON_DEV_NODE cam;
  const char* text = "VendorId=1009,DevId=ZV5,DevIp=,DevPort=0,DevUserName=admin,"
                     "DevUserPwd=pw,DevChNo=1,DevStreamNo=0";
  ASSERT_EQ(NPC_F_MPI_MON_CLT_AddDevNodeEx(c_, 2, 0, "Cam", 2, 1009, text, &cam), 1);
  // The third argument says how the node is to be treated: 1 as a camera, 0 as a DVR, which is
  // refused further down for this node. Of the closing numbers, 7 becomes the channel.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_ModifyP2pCloudCamera(c_, &cam, 1, "ZV6", "u2", "p2", 1, 7, 1, 1),
            1);
  EXPECT_TRUE(SimSaw("ACCT MODIFY_CONN_PARAM login=" + std::to_string(c_->dwLoginId.load()) +
                     " dev=" + cam.sDevId));
  _NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA e;
  ASSERT_TRUE(EntryOf(cam.sDevId, &e));
  // The first-generation entry keeps its settings as one text, so the changes are looked for as
  // name=value pairs.
  const std::string t = e.tParam.sConnParam;
  EXPECT_NE(t.find("DevId=ZV6"), std::string::npos) << t;
  EXPECT_NE(t.find("DevChNo=7"), std::string::npos) << t;
  EXPECT_NE(t.find("DevStreamNo=1"), std::string::npos) << t;
  // Taken after the successful change, as the base for the three refused calls below. Bad text
  // gives code 12, a node of the wrong kind or mode gives code 1, and none of them may raise this
  // count.
  const int sent = Sent(NPC_D_MONA_MODIFY_CONN_PARAM);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_ModifyP2pCloudCamera(c_, &cam, 1, "ZV,6", "u", "p", 0, 0, 0, 0), 0);
  EXPECT_EQ(LastCode(), 12);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_ModifyP2pCloudCamera(c_, &cam, 0, "ZV6", "u", "p", 0, 0, 0, 0), 0)
      << "not a DVR";
  EXPECT_EQ(LastCode(), 1);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_ModifyDirectCamera(c_, &cam, 1, "192.0.2.1", 80, "u", "p", 0, 0,
                                                     0, 0),
            0)
      << "a cloud camera is not changed as a direct one";
  EXPECT_EQ(LastCode(), 1);
  EXPECT_EQ(Sent(NPC_D_MONA_MODIFY_CONN_PARAM), sent);
}

TEST(NodeApiReaders, VendorTableCountsAreBoundedByTheBody) {
  // A table for one vendor with one parameter: 4 bytes of vendor count, a vendor record of 76
  // bytes and a parameter record of 160. The vendor's parameter count lies 72 bytes into its
  // record, at offset 76 of the body.
  std::vector<uint8_t> d(4 + 76 + 160, 0);
  npc::WrLe32(d.data(), 1);
  npc::WrLe32(d.data() + 4 + 72, 1);
  _NPC_S_MPI_MON_VENDOR_DEF* t = nullptr;
  NPC_INT n = 0;
  ASSERT_TRUE(NPC_F_MPI_MON_CLT_PR_ParseVendorTable(d.data(), d.size(), &t, &n));
  EXPECT_EQ(n, 1);
  NPC_F_MPI_MON_CLT_Vendor_ReleaseConnParamTable(t, n);
  // Two parameters would need 320 bytes and only 160 follow, so the whole table is refused and not
  // cut short.
  npc::WrLe32(d.data() + 4 + 72, 2);
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_PR_ParseVendorTable(d.data(), d.size(), &t, &n));
  // A huge vendor count must fail against the body size. The last call has 3 bytes, too few to
  // hold even the count.
  npc::WrLe32(d.data(), 0x7FFFFFFF);
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_PR_ParseVendorTable(d.data(), d.size(), &t, &n));
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_PR_ParseVendorTable(d.data(), 3, &t, &n));
}

TEST(NodeApiReaders, AddDevNodeAnswerIsBoundedByTheBodyAndTheCaller) {
  struct Case {
    const char* what;
    size_t len;
    uint32_t count;
    int max;
    int want;
  };
  // The result is -1 if the 380-byte fixed part is incomplete, and otherwise the smallest of the
  // declared count, the whole 40-byte items present and the caller's limit. With 79 bytes of items
  // only one is whole, so the result is 1.
  const Case cases[] = {
      {"short fixed part", 379, 0, 5, -1}, {"count 0", 380, 0, 5, 0},
      {"exact", 380 + 80, 2, 5, 2},        {"count beyond the body", 380 + 80, 1000000, 5, 2},
      {"count beyond the caller", 380 + 200, 5, 3, 3}, {"partial item", 380 + 79, 2, 5, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<uint8_t> a(k.len, 0);
    // The count field ends at byte 380, so it can be written only into a body that is at least
    // that long.
    if (k.len >= 380) npc::WrLe32(a.data() + 376, k.count);
    // More room than the largest limit in the table, which is 5.
    _NPC_S_MPI_MON_MPR_DEV_ITEM items[8];
    EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_ParseAddDevNodeAnswer(a.data(), a.size(), k.max, items, nullptr),
              k.want);
  }
  _NPC_S_MPI_MON_DEV_INFO info;
  // One byte less than the smallest answer accepted. The resize below adds that byte, and the
  // online flag is then read from offset 1600.
  std::vector<uint8_t> d(1611, 0);
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_PR_ParseDevInfoAnswer(d.data(), d.size(), &info));
  d.resize(1612);
  npc::WrLe32(d.data() + 1600, 1);
  EXPECT_TRUE(NPC_F_MPI_MON_CLT_PR_ParseDevInfoAnswer(d.data(), d.size(), &info));
  EXPECT_EQ(info.iOnline, 1);
}

}  // namespace
