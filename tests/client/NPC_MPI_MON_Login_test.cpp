// Signing in end to end against the account-server simulator over the real
// transport: the tree the login answer carries, the saved-login restart that
// sends no login, the redirect to a second account server, the argument and
// password checks, popedoms, logout and the device-list download; then the
// link monitor's background sign-in and its failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <memory>
#include <string>

#include "npc/client/NPC_MPI_MON_ClientLists.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/PeerProcess.h"

using npc::test::ClientEnvFixture;
using npc::test::ControlLine;
using npc::test::PeerProcess;
using npc::test::Contains;
using npc::test::Matching;
using npc::test::StartsWith;
using npc::test::ScriptedBus;

namespace {

// Drives the client library through whole sign-ins against simulator processes and checks the
// results in three places: the client record, the files and secrets the client saved, and the
// lines the simulator printed. A test starts a simulator first, since the client is created with
// the port that process got, then connects and logs in. The monitor thread is off by default, so
// background work happens when a test calls the monitor's pass itself; two tests turn the thread
// on and poll its effects. Login arguments start as a complete valid set, so a test can spoil one
// field and know which one was refused.
_NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM In(NPC_INT clientType = 7) {
  _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM in;
  in.iClientType = clientType;
  std::strcpy(in.sClientOwner, "owner");
  std::strcpy(in.sClientLanguage, "en");
  std::strcpy(in.sClientCustomFlag, "std");
  std::strcpy(in.sClientToken, "push-token-1");
  std::strcpy(in.sClientVerNo, "3.1.0");
  return in;
}

class LoginTest : public ClientEnvFixture {
 protected:
  // With the monitor thread off, a reconnect or background sign-in cannot slip in between two
  // checks. A test that wants the thread turns it on before it creates its client.
  void SetUp() override {
    ClientEnvFixture::SetUp();
    NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(false);
  }
  // Real time comes back first, because a failed assertion can leave the manual clock on with
  // nothing moving it while the client stops. The client is stopped while its servers still run,
  // and the control line goes before the process it talks to. The thread switch takes no client
  // argument and outlives the test, so it is put back.
  void TearDown() override {
    npc::Clock::UseReal();
    NPC_F_MPI_MON_CLT_StopClient();
    ctl_.reset();
    sim_.reset();
    sim2_.reset();
    NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(true);
    ClientEnvFixture::TearDown();
  }
  // Port 0 lets the system choose free ports; port(0) is then the account service and port(1) the
  // control line. A test's own arguments follow the fixed ones. The return type must stay void,
  // because gtest's fatal assertions return without a value.
  void StartSim(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--port", "0", "--demo"});
    sim_ = std::make_unique<PeerProcess>("account_server/main.py", args);
    ASSERT_TRUE(sim_->started());
    ctl_ = std::make_unique<ControlLine>(sim_->port(1));
    ASSERT_TRUE(ctl_->ok());
  }
  // A client of the server by name; the bus names the simulator as the
  // account server.
  _NPC_S_MPI_MON_CLIENT_DATA* NewClient(const char* server = "accounts.example") {
    {
      // The inner block releases the bus mutex before the client is created. Client code that
      // takes the same mutex would otherwise wait for a lock held by this very test.
      ScriptedBus& b = ScriptedBus::Get();
      std::lock_guard<std::mutex> lk(b.mu);
      b.authAddr = "127.0.0.1";
      b.authPort = NPC_USHORT(sim_->port(0));
    }
    auto* c = Rec(NPC_F_MPI_MON_CLT_CreateClient(server, NPC_USHORT(sim_->port(0)), 0));
    EXPECT_NE(c, nullptr);
    return c;
  }
  // The fixture's file and secret stores are left alone, so the new client finds what the old one
  // saved. Callers must go on with the returned pointer, as the old one belongs to the stopped
  // client. It is also called with no client running yet, in the first round of the push
  // activation test.
  _NPC_S_MPI_MON_CLIENT_DATA* Restart(const char* server = "accounts.example") {
    NPC_F_MPI_MON_CLT_StopClient();
    return NewClient(server);
  }
  // Counts what has been read so far, without waiting for more. It fits a line that must be
  // absent, or a total after WaitCount has already seen the last expected line; used straight
  // after an action it can come out too low.
  int Count(PeerProcess& p, const std::string& prefix) {
    return int(p.CountPrinted(StartsWith(prefix)));
  }
  int Count(const std::string& prefix) { return Count(*sim_, prefix); }
  // The simulator's log is read by another thread: waits until n lines with
  // the prefix were seen, then counts them.
  int WaitCount(PeerProcess& p, const std::string& prefix, int n) {
    return int(p.CountPrinted(StartsWith(prefix), size_t(n)));
  }
  int WaitCount(const std::string& prefix, int n) { return WaitCount(*sim_, prefix, n); }
  bool Login(_NPC_S_MPI_MON_CLIENT_DATA* c, const char* user, const char* pwd,
             _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM* out = nullptr) {
    // Signs in as client type 7 with a fixed client id, so two calls with the same user and
    // password are the same request. Without an output argument the answer goes into a local that
    // is thrown away.
    auto in = In();
    _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM local;
    return NPC_F_MPI_MON_CLT_LoginEx(c, user, pwd, "client-0001", &in, out ? out : &local) == 1;
  }
  // The push records now in the queue, by type.
  std::vector<std::vector<uint8_t>> Pushes(NPC_DWORD type) {
    // Records of other types are taken off the queue too and dropped, so two types cannot be
    // collected by two calls in a row. Tests use Pushes(0) to clear old records before the step
    // they check.
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf(2048);
    NPC_INT len = NPC_INT(buf.size());
    auto* c = Rec(NPC_F_MPI_MON_CLT_GetClient());
    // len goes in as the room in the buffer and comes back as the record's length, so it is set to
    // the full size again after each record; otherwise a short record would limit the next one.
    // The type is the first four bytes, little-endian.
    while (c && NPC_F_TOOLS_QUEUE_GetData(c->hPushQueue, buf.data(), &len, 0)) {
      if (npc::RdLe32(buf.data()) == type) out.emplace_back(buf.begin(), buf.begin() + len);
      len = NPC_INT(buf.size());
    }
    return out;
  }
  // Signs in, then restarts the client and takes the saved login.
  _NPC_S_MPI_MON_CLIENT_DATA* SavedLoginRestart() {
    // The first login goes to the server and leaves the saved files; the second, after the
    // restart, is answered from them. Status 2 at the end means the saved login was taken but the
    // server has not been asked yet, where a login at the server gives 4. Callers therefore start
    // with one successful LOGIN line already in the simulator's log.
    auto* c = NewClient();
    EXPECT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c, 4000), 1);
    EXPECT_TRUE(Login(c, "demo", "demo1234"));
    c = Restart();
    EXPECT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c, 4000), 1);
    EXPECT_TRUE(Login(c, "demo", "demo1234"));
    EXPECT_EQ(NPC_F_MPI_MON_CLT_GetLoginStatus(c), 2);
    return c;
  }

  std::unique_ptr<PeerProcess> sim_, sim2_;
  std::unique_ptr<ControlLine> ctl_;
};

}  // namespace

TEST_F(LoginTest, LoginFillsTheTreeAndARestartTakesTheSavedLogin) {
  StartSim();
  auto* c = NewClient();
  ASSERT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c, 4000), 1);
  EXPECT_EQ(c->iConnState.load(), 2);
  _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM out;
  ASSERT_TRUE(Login(c, "demo", "demo1234", &out)) << LastCode();
  EXPECT_EQ(c->iConnState.load(), 3);
  EXPECT_NE(c->dwLoginId.load(), 0u);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetLoginStatus(c), 4);
  EXPECT_EQ(out.dwAllPopedom, 1u);
  ASSERT_EQ(out.iPopedomNum, 3);
  EXPECT_EQ(out.ucPopedom[0], 7);
  // The simulator's folder, DVR with four cameras, and IPC.
  auto nodes = NPC_F_MPI_MON_CLT_PR_DevList_Snapshot(c);
  // Fatal, because nodes[0] and nodes[1] are read below.
  ASSERT_EQ(nodes.size(), 7u);
  int byType[4] = {};
  // The mask keeps the index within the four counters whatever the node type holds. The expected
  // counts 1, 1, 4 and 1 add up to the 7 nodes.
  for (const auto& n : nodes) byType[n.dwNodeType & 3]++;
  EXPECT_EQ(byType[0], 1);
  EXPECT_EQ(byType[1], 1);
  EXPECT_EQ(byType[2], 4);
  EXPECT_EQ(byType[3], 1);
  EXPECT_STREQ(nodes[0].sNodeName, "Shop");
  EXPECT_STREQ(nodes[1].sNodeName, "Front DVR");
  EXPECT_EQ(nodes[1].dwParentNodeId, nodes[0].dwNodeId);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevParamList_Count(c), 6);
  // Saved: both lists, the image and the password in the store only.
  std::vector<uint8_t> data;
  ASSERT_TRUE(files_.Get("npc_mpi_mon_v5_user_node_demo.dat", &data));
  // The file is bare records with no header: 7 nodes of 268 bytes make 1876 bytes, and the 6
  // parameter records of 316 bytes below make 1896. A change to either record's layout shows up
  // here.
  EXPECT_EQ(data.size(), 7 * 268u);
  ASSERT_TRUE(files_.Get("npc_mpi_mon_v5_dev_param_demo.dat", &data));
  EXPECT_EQ(data.size(), 6 * 316u);
  ASSERT_TRUE(files_.Get(NPC_D_MPI_MON_CONFIG_FILE_NAME, &data));
  // The password must not appear as plain text in the configuration file; it is looked up in the
  // secret store just below.
  EXPECT_EQ(std::string(data.begin(), data.end()).find("demo1234"), std::string::npos);
  std::string pwd;
  EXPECT_TRUE(store_.Get("demo", &pwd));
  EXPECT_EQ(pwd, "demo1234");
  EXPECT_EQ(ScriptedBus::Get().lastUserId, "demo");
  EXPECT_EQ(WaitCount("WHICH_SERVER user=demo same=1", 1), 1);
  EXPECT_EQ(WaitCount("LOGIN user=demo result=0", 1), 1);
  EXPECT_TRUE(sim_->WaitForLine("NOTICE len=8", 3000));

  // A restart: the saved login answers at once and sends no login.
  c = Restart();
  ASSERT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c, 4000), 1) << "the cached account server";
  _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM saved;
  ASSERT_TRUE(Login(c, "demo", "demo1234", &saved));
  EXPECT_EQ(saved.iPopedomNum, 3);
  // A login id of 0 means there is no session at the server, although the login call succeeded.
  EXPECT_EQ(c->dwLoginId.load(), 0u);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetLoginStatus(c), 2);
  EXPECT_EQ(c->bListsLoaded.load(), 1);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_Count(c), 7) << "the tree from the node file";
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevParamList_Count(c), 6);
  // Both totals are still those of the first run, so the restart asked the server nothing. The
  // space in the prefix matters: without it LOGIN_TOKEN lines would count as logins.
  EXPECT_EQ(Count("LOGIN "), 1);
  EXPECT_EQ(Count("WHICH_SERVER"), 1);

  // The monitor's pass signs in in the background.
  NPC_F_MPI_MON_CLT_PR_SLPS_DoCheckSrvState(c);
  // The pass does its sign-in before it returns, so the status can be read at once, without
  // polling.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetLoginStatus(c), 4);
  EXPECT_NE(c->dwLoginId.load(), 0u);
  // One line comes from the first client's login and one from the background sign-in.
  EXPECT_EQ(WaitCount("LOGIN user=demo result=0", 2), 2);
  EXPECT_TRUE(sim_->WaitForLine("CHARSET len=4 first=0", 3000));
  EXPECT_EQ(Pushes(NPC_D_MPI_MON_PUSH_TYPE_REFRESH_DEVLIST).size(), 1u);
}

TEST_F(LoginTest, AnotherAccountServerServesTheUser) {
  StartSim({"--user", "bob:pw-b", "--elsewhere", "bob=127.0.0.2"});
  sim2_ = std::make_unique<PeerProcess>(
      "account_server/main.py",
      std::vector<std::string>{"--host", "127.0.0.2", "--port", std::to_string(sim_->port(0)),
                               "--user", "bob:pw-b"});
  ASSERT_TRUE(sim2_->started());
  auto* c = NewClient("127.0.0.1");
  ASSERT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c, 4000), 1);
  ASSERT_TRUE(Login(c, "bob", "pw-b")) << LastCode();
  EXPECT_STREQ(c->sAuthServerAddr, "127.0.0.2");
  EXPECT_EQ(c->usAuthServerPort, NPC_USHORT(sim_->port(0))) << "the port stays";
  EXPECT_EQ(WaitCount("WHICH_SERVER user=bob same=0", 1), 1);
  EXPECT_EQ(Count("LOGIN "), 0);
  EXPECT_EQ(WaitCount(*sim2_, "LOGIN user=bob result=0", 1), 1);
}

TEST_F(LoginTest, LoginTokenForTheClientId) {
  StartSim();
  auto* c = NewClient();
  ASSERT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c, 4000), 1);
  // The marker shows whether the call wrote the buffer, just as -1 does for the result. The length
  // check further down is needed because an empty token could also agree with a blank token field
  // in the simulator's line.
  char token[NPC_D_MPI_MON_LOGIN_TOKEN_SIZE] = {'x'};
  NPC_INT result = -1;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_GetLoginToken(c, "client-7", token, &result), 1) << LastCode();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(sim_->WaitForLine("LOGIN_TOKEN client=client-7 token=" + std::string(token), 3000)) << token;
  EXPECT_GT(std::strlen(token), 0u);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetLoginToken(nullptr, "client-7", token, &result), 0);
  EXPECT_EQ(LastCode(), 12);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetLoginToken(c, nullptr, token, &result), 0);
  EXPECT_EQ(LastCode(), 12);
}

TEST_F(LoginTest, ArgumentsAndPasswordLengths) {
  const std::string p64(64, 'p');
  StartSim({"--user", "long:" + p64, "--user", "blank:"});
  auto* c = NewClient("127.0.0.1");
  ASSERT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c, 4000), 1);
  // Each row spoils one argument and gives the name that must appear in the error text. Arguments
  // passed directly are spoiled in the row itself; fields of the input structure are spoiled by
  // edit, which is null when there is nothing to change.
  struct Case {
    const char* name;
    const char* user;
    const char* pwd;
    const char* clientId;
    void (*edit)(_NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM*);
  } cases[] = {
      {"in_pUserId", "", "x", "id", nullptr},
      {"in_pUserPwd", "demo", nullptr, "id", nullptr},
      {"in_pClientId", "demo", "x", "", nullptr},
      {"iClientType", "demo", "x", "id", [](auto* in) { in->iClientType = 0; }},
      {"sClientLanguage", "demo", "x", "id", [](auto* in) { in->sClientLanguage[0] = 0; }},
      {"sClientCustomFlag", "demo", "x", "id", [](auto* in) { in->sClientCustomFlag[0] = 0; }},
      {"sClientToken", "demo", "x", "id", [](auto* in) { in->sClientToken[0] = 0; }},
      {"sClientVerNo", "demo", "x", "id", [](auto* in) { in->sClientVerNo[0] = 0; }},
  };
  for (const auto& k : cases) {
    // Built afresh for each row, so a field blanked by one row cannot cause the error expected of
    // the next.
    auto in = In();
    if (k.edit) k.edit(&in);
    _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM out;
    EXPECT_EQ(NPC_F_MPI_MON_CLT_LoginEx(c, k.user, k.pwd, k.clientId, &in, &out), 0) << k.name;
    std::string text;
    EXPECT_EQ(LastCode(&text), 12) << k.name;
    EXPECT_NE(text.find(k.name), std::string::npos) << text;
  }
  EXPECT_EQ(NPC_F_MPI_MON_CLT_LoginEx(nullptr, "a", "b", "c", nullptr, nullptr), 0);
  EXPECT_EQ(LastCode(), 12);
  EXPECT_EQ(Count("WHICH_SERVER"), 0) << "argument errors send nothing";
  // 65 characters are refused before anything is sent; 64 and none pass.
  EXPECT_FALSE(Login(c, "long", (p64 + "p").c_str()));
  std::string text;
  EXPECT_EQ(LastCode(&text), 6);
  EXPECT_EQ(text, "Password is too long.");
  EXPECT_EQ(Count("WHICH_SERVER"), 0);
  EXPECT_TRUE(Login(c, "long", p64.c_str())) << LastCode();
  EXPECT_TRUE(Login(c, "blank", "")) << LastCode();
  // The server's refusals with their codes.
  EXPECT_FALSE(Login(c, "demo", "wrong"));
  EXPECT_EQ(WaitCount("LOGIN user=demo result=4", 1), 1);
  EXPECT_FALSE(Login(c, "nobody", "x"));
  EXPECT_EQ(WaitCount("LOGIN user=nobody result=3", 1), 1);
  EXPECT_EQ(Count("BAD_INPUT"), 0) << "every login body decoded";
}

TEST_F(LoginTest, EightyPopedomsAreKeptAsSixtyFour) {
  StartSim();
  // Set before the login, since the popedoms are delivered in the login answer.
  ASSERT_EQ(ctl_->Cmd("popedom demo 80"), "OK");
  auto* c = NewClient("127.0.0.1");
  ASSERT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c, 4000), 1);
  _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM out;
  ASSERT_TRUE(Login(c, "demo", "demo1234", &out));
  ASSERT_EQ(out.iPopedomNum, 64);
  // The first 64 are kept in their order and the rest cut off: entry 0 holds 1 and entry 63 holds
  // 64.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out.ucPopedom[i], i + 1);
}

TEST_F(LoginTest, LogoutAndAnEmptyDeviceListDownload) {
  StartSim({"--user", "empty:pw"});
  auto* c = NewClient("127.0.0.1");
  ASSERT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c, 4000), 1);
  NPC_F_MPI_MON_CLT_Logout(c);  // no login id: nothing is sent
  ASSERT_TRUE(Login(c, "demo", "demo1234"));
  ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_AuthAcc_MONA_UDMK_GET_DEV_LIST_V1(c), 1);
  EXPECT_EQ(WaitCount("DEV_LIST user=demo count=7", 1), 1);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_Count(c), 7);
  // Signs in as a second user without a logout; the first user's seven nodes must be gone, not
  // merged with the new list.
  ASSERT_TRUE(Login(c, "empty", "pw"));
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_Count(c), 0);
  // A download of zero items empties both lists and succeeds.
  NPC_F_MPI_MON_CLT_PR_DevList_AddNode(c, _NPC_S_MPI_MON_DEV_NODE{});
  ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_AuthAcc_MONA_UDMK_GET_DEV_LIST_V1(c), 1);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_Count(c), 0);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevParamList_Count(c), 0);
  NPC_F_MPI_MON_CLT_Logout(c);
  EXPECT_EQ(c->dwLoginId.load(), 0u);
  EXPECT_EQ(WaitCount("LOGOUT user=empty", 1), 1);
  // The login id is already 0, so this call sends nothing and the total stays at 1. That total
  // also covers the logout made before the first login.
  NPC_F_MPI_MON_CLT_Logout(c);
  EXPECT_EQ(Count("LOGOUT"), 1);
  // Without a login the download is refused by the server; the tree is emptied.
  NPC_F_MPI_MON_CLT_PR_DevList_AddNode(c, _NPC_S_MPI_MON_DEV_NODE{});
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_AuthAcc_MONA_UDMK_GET_DEV_LIST_V1(c), 0);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_Count(c), 0);
}

// ---------------------------------------------------------------- the monitor

TEST_F(LoginTest, WrongPasswordAtBackgroundSignInAsksForALoginAndForgetsIt) {
  StartSim();
  auto* c = SavedLoginRestart();
  // Changed only at the server, so the password in the client's store is now out of date and the
  // background sign-in is refused with result 4.
  ASSERT_EQ(ctl_->Cmd("setpassword demo changed-elsewhere"), "OK");
  Pushes(0);
  NPC_F_MPI_MON_CLT_PR_SLPS_DoCheckSrvState(c);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetLoginStatus(c), 0);
  EXPECT_EQ(WaitCount("LOGIN user=demo result=4", 1), 1);
  auto relogin = Pushes(NPC_D_MPI_MON_PUSH_TYPE_RE_LOGIN);
  ASSERT_EQ(relogin.size(), 1u);
  EXPECT_EQ(npc::RdLe32(relogin[0].data() + 4), 2u) << "reason: wrong password";
  std::string pwd;
  EXPECT_FALSE(store_.Get("demo", &pwd));
  // With the user id blanked and the password gone from the store, the refused login cannot be
  // tried again.
  EXPECT_EQ(c->tConfig.sUserId[0], 0);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_Count(c), 7) << "the cached lists stay";
}

TEST_F(LoginTest, ATransportFailureAtBackgroundSignInKeepsTheSavedLogin) {
  StartSim();
  auto* c = SavedLoginRestart();
  ASSERT_EQ(ctl_->Cmd("fault silent 0x30160"), "OK");
  // Lowered so that the unanswered request fails soon. The status falls to 0 just as after a wrong
  // password; the difference checked below is that no login is asked for and that the user id and
  // password stay, ready for another try.
  NPC_F_MPI_MON_CLT_SetWaitRespTimeout(c, 300);
  Pushes(0);
  NPC_F_MPI_MON_CLT_PR_SLPS_DoCheckSrvState(c);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetLoginStatus(c), 0);
  EXPECT_TRUE(Pushes(NPC_D_MPI_MON_PUSH_TYPE_RE_LOGIN).empty());
  std::string pwd;
  EXPECT_TRUE(store_.Get("demo", &pwd));
  EXPECT_STREQ(c->tConfig.sUserId, "demo");
}

TEST_F(LoginTest, TheMonitorThreadReconnectsAndSignsInAgainAfterTheServerClosed) {
  StartSim();
  NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(true);
  auto* c = NewClient("127.0.0.1");
  ASSERT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c, 4000), 1);
  ASSERT_TRUE(Login(c, "demo", "demo1234"));
  ASSERT_EQ(NPC_F_MPI_MON_CLT_GetLoginStatus(c), 4);
  ScriptedBus::Get().connState = 2;  // the bus is at its server
  ASSERT_EQ(ctl_->Cmd("close"), "OK");
  // Down, then back with a new sign-in; no time window is asserted here
  // (the rules' timing is checked on the manual clock).
  auto waitFor = [&](auto pred, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asked once more after the loop, so a condition that comes true during the last sleep still
    // counts.
    return pred();
  };
  // The drop must be seen first; the old session also has status 4, and without this step the last
  // wait could pass on it.
  EXPECT_TRUE(waitFor([&] { return NPC_F_MPI_MON_CLT_GetLoginStatus(c) != 4; }, 20));
  EXPECT_TRUE(waitFor([&] { return Count("LOGIN user=demo result=0") == 2; }, 60));
  EXPECT_TRUE(waitFor([&] { return NPC_F_MPI_MON_CLT_GetLoginStatus(c) == 4; }, 10));
  EXPECT_GE(Count("CHARSET"), 1);
}

TEST_F(LoginTest, PushActivationOnlyForClientTypesTwoAndFour) {
  StartSim();
  // Each round has its own client. Status 4 is required before the passes, so that both types are
  // really signed in at the server and differ only in their type.
  for (NPC_INT type : {7, 2}) {
    SCOPED_TRACE(type);
    auto* c = Restart("127.0.0.1");
    ASSERT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c, 4000), 1);
    auto in = In(type);
    _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM out;
    ASSERT_EQ(NPC_F_MPI_MON_CLT_LoginEx(c, "demo", "demo1234", "client-0001", &in, &out), 1);
    ASSERT_EQ(NPC_F_MPI_MON_CLT_GetLoginStatus(c), 4);
    // Several passes, so that an activation sent again on each pass would push the total above 1.
    for (int i = 0; i < 3; ++i) NPC_F_MPI_MON_CLT_PR_SLPS_DoCheckSrvState(c);
  }
  // One activation, from the type-2 client: login id, push token.
  ASSERT_TRUE(sim_->WaitForLine("ACTIVATE_PUSH len=144", 3000));
  EXPECT_EQ(Count("ACTIVATE_PUSH"), 1);
}

TEST_F(LoginTest, ABlackholedReconnectFallsBackAfter24Seconds) {
  StartSim();
  NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(true);
  auto* c = NewClient("127.0.0.1");
  ASSERT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c, 4000), 1);
  ASSERT_TRUE(Login(c, "demo", "demo1234"));
  ScriptedBus::Get().connState = 2;
  // New connections to the server vanish; the open one is closed by the server.
  const std::string port = std::to_string(sim_->port(0));
  // Drops outgoing packets to the account port that have SYN set and ACK clear, which are the
  // first packets of new connections. Packets of the open connection pass, so its close still
  // reaches the client. The control line uses another port and is already open, so the next
  // command gets through.
  ASSERT_TRUE(npc::test::Nft("table inet blackhole {\n chain out {\n  type filter hook output "
                             "priority 0;\n  tcp dport " + port +
                             " tcp flags & (syn | ack) == syn drop\n }\n}\n"));
  ASSERT_EQ(ctl_->Cmd("close"), "OK");
  // The 24 s rule runs on the monitor's clock, here a manual one moved in
  // 100 ms steps, each once the monitor is blocked in its wait: a state is
  // read while the clock stands at the time the monitor set it.
  npc::Clock::UseManual();
  NPC_UINT64 enteredMs = 0, backMs = 0;
  NPC_INT last = NPC_F_MPI_MON_CLT_GetLoginStatus(c);
  // At most 1200 steps of 100 ms, or 120 s of clock time, so a monitor that never falls back ends
  // the loop with backMs at 0 instead of hanging the test.
  for (int step = 0; !backMs && step < 1200; ++step) {
    ASSERT_TRUE(npc::Clock::AwaitBlocked("srv-monitor")) << step;
    NPC_INT s = NPC_F_MPI_MON_CLT_GetLoginStatus(c);
    if (s != last) {
      // Only the first entry into a reconnect state is kept, so moving between 1 and 2 does not
      // restart the measurement. A status of 0 counts as the fallback only after that; the 0 seen
      // when the connection drops is passed over.
      if ((s == 1 || s == 2) && !enteredMs) enteredMs = npc::Clock::NowMs();
      if (s == 0 && enteredMs) backMs = npc::Clock::NowMs();
      last = s;
    }
    npc::Clock::Advance(100);
  }
  npc::Clock::UseReal();
  ASSERT_NE(enteredMs, 0u) << "a reconnect was asked for";
  ASSERT_NE(backMs, 0u) << "the monitor fell back";
  // Strictly more than 24 s. With a reconnect begun at 5000 ms, a fallback at 29000 would fail and
  // one at 29100, the next step, passes.
  EXPECT_GT(backMs - enteredMs, 24000u);
  EXPECT_EQ(Count("LOGIN "), 1) << "no sign-in got through";
}

TEST_F(LoginTest, AListRefreshRequestIsServedFiveSecondsLater) {
  StartSim();
  // Make sure the clock has run 10 s, so "raised 5 s ago" can be written.
  npc::Clock::UseManual();
  npc::Clock::Advance(10000);
  npc::Clock::UseReal();
  auto* c = NewClient("127.0.0.1");
  ASSERT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c, 4000), 1);
  ASSERT_TRUE(Login(c, "demo", "demo1234"));
  Pushes(0);
  NPC_F_MPI_MON_CLT_PR_SLPS_RequestListRefresh(c);
  NPC_F_MPI_MON_CLT_PR_SLPS_DoCheckSrvState(c);
  EXPECT_EQ(c->bRefreshListRequ.load(), 1) << "not before 5 s";
  // Moves the request's time back instead of waiting. At second 12 it becomes 7, and the next pass
  // finds the request 5 s old and serves it.
  c->tRefreshListSec = npc::Clock::NowSec() - 5;
  NPC_F_MPI_MON_CLT_PR_SLPS_DoCheckSrvState(c);
  EXPECT_EQ(c->bRefreshListRequ.load(), 0);
  EXPECT_EQ(WaitCount("DEV_LIST user=demo count=7", 1), 1);
  // The queue was cleared before the request, so this single record comes from the refresh and not
  // from the login.
  EXPECT_EQ(Pushes(NPC_D_MPI_MON_PUSH_TYPE_REFRESH_DEVLIST).size(), 1u);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_Count(c), 7);
}
