// Server calls, failure texts, pushes and list parsers, against the
// account-server simulator over the real transport.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "npc/client/NPC_MPI_MON_ClientLists.h"
#include "npc/client/NPC_MPI_MON_LocalListOps.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "npc/client/NPC_MPI_MON_ServerCall.h"
#include "npc/client/NPC_VP_COM_Server.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/LoopbackTools.h"
#include "tests/support/PeerProcess.h"

using npc::test::ClientEnvFixture;
using npc::test::ControlLine;
using npc::test::FromHex;
using npc::test::PeerProcess;
using npc::test::ToHex;

namespace {

// The simulator answers this function id with the request body unchanged, so a test can compare
// the answer with what it sent.
constexpr NPC_DWORD kEcho = 0x10001;

// SetUp makes a client without a server link, and StartSimulator adds one on request. Tests of
// local lists or unreachable servers therefore run without a simulator. The link is kept in the
// client's hServerRpc, where tests may take it out or replace it.
class ServerCallTest : public ClientEnvFixture {
 protected:
  void SetUp() override {
    ClientEnvFixture::SetUp();
    client_ = Rec(NPC_F_MPI_MON_CLT_CreateClient("cloud.example", 8300, 0));
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    if (client_) {
      // The exchange takes the handle out before stopping it, so it is stopped once and later
      // loads find null. The link has to stop while the client still exists, because its receive
      // callback was given the client as context.
      if (NPC_HANDLE f = client_->hServerRpc.exchange(nullptr)) NPC_F_VP_COM_StopServer(f);
    }
    ctl_.reset();
    sim_.reset();
    ClientEnvFixture::TearDown();
  }
  // Port 0 of the simulator serves clients and port 1 takes the commands that inject faults and
  // pushes. The control line is opened first, so it is ready before the client connects.
  void StartSimulator(std::vector<std::string> args = {}) {
    sim_ = std::make_unique<PeerProcess>("account_server/main.py", args);
    ASSERT_TRUE(sim_->started());
    ctl_ = std::make_unique<ControlLine>(sim_->port(1));
    ASSERT_TRUE(ctl_->ok());
    NPC_HANDLE f = NPC_F_VP_COM_StartServer(client_, "127.0.0.1", sim_->port(0),
                                            NPC_F_MPI_MON_TRANS_CALLBACK_RecvData, client_, 0);
    ASSERT_NE(f, nullptr);
    client_->hServerRpc = f;
    // A push goes to the clients the simulator knows of. Waiting for its own CONN line ensures
    // that the first push counts one client, not none.
    ASSERT_TRUE(sim_->WaitForLine("CONN", 5000));
  }
  // The next push record, or an empty vector after waitMs.
  std::vector<uint8_t> NextPush(int waitMs = 3000) {
    std::vector<uint8_t> buf(2048);
    // The length goes in as the buffer's capacity and comes back as the size of the record.
    NPC_INT len = NPC_INT(buf.size());
    if (!NPC_F_TOOLS_QUEUE_GetData(client_->hPushQueue, buf.data(), &len, waitMs)) return {};
    buf.resize(size_t(len));
    return buf;
  }
  // "OK <clients> <record hex>" of a push command.
  std::vector<uint8_t> Push(const std::string& kind, const std::string& json) {
    std::string reply = ctl_->Cmd("push " + kind + " " + json);
    // The reply must start with "OK 1 ", meaning that exactly one client was reached. These are
    // five characters, so the hex of the expected record begins at index 5.
    EXPECT_EQ(reply.rfind("OK 1 ", 0), 0u) << reply;
    return FromHex(reply.size() > 5 ? reply.substr(5) : "");
  }

  // Pushes change the login result from the receiving side, so the copy is taken under the
  // client's lock and can then be examined without it.
  _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM LoginOut() {
    std::lock_guard<std::mutex> lk(client_->clientLock);
    return client_->tLoginOut;
  }

  _NPC_S_MPI_MON_CLIENT_DATA* client_ = nullptr;
  std::unique_ptr<PeerProcess> sim_;
  std::unique_ptr<ControlLine> ctl_;
};

}  // namespace

// ---------------------------------------------------------------- failure texts

TEST(ServerCallTexts, TransportFailures) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {-1, "Query dev state call fail, [-1]System error."},
      {-2, "Query dev state call fail, [-2]No connect."},
      {-3, "Query dev state call fail, [-3]Create trans fail."},
      {-4, "Query dev state call fail, [-4]Send request fail."},
      {-5, "Query dev state call fail, [-5]Wait timeout."},
      {-6, "Query dev state call fail, [-6]Alloc memory fail."},
      {-9, "Query dev state call fail, [-9]Other error."},
      {3, "Query dev state call fail, [3]Other error."},
  };
  // The bracketed number is the code as given, while the words depend on it. A value outside the
  // known transport codes, such as 3, keeps its number and reads "Other error".
  for (const auto& c : cases)
    EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_CallFailText(1, "Query dev state", c.code), c.text);
  // Language 0 gives the Chinese sentence with its own punctuation, language 1 the English one.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_CallFailText(0, "查询", -5), "查询调用失败，[-5]等待应答超时。");
  // "Query dev state" has 15 characters, so with its terminator it just fills the 16 bytes. The
  // rest of the sentence is cut off.
  char small[16];
  NPC_F_MPI_MON_CLT_PR_GetCallFailInfo(1, "Query dev state", -5, small, sizeof small);
  EXPECT_EQ(std::string(small), "Query dev state");
}

TEST(ServerCallTexts, ServerResults) {
  struct Case {
    int result;
    int code;
    const char* text;
  } cases[] = {
      {1, 1, "Login failed because: System error."},
      {4, 102, "Login failed because: Wrong password."},
      {6, 124, "Login failed because: User is not logged."},
      {12, 13, "Login failed because: Error function ID message."},
      {13, 12, "Login failed because: Request message parameter error."},
      {31, 123, "Login failed because: Free streaming media server."},
      {37, 118, "Login failed because: Not allowed to register."},
      {38, 119, "Login failed because: Not allowed to register."},
      {50, 137, "Login failed because: Nodes in the device group can not operate."},
      {8, 9, "Login failed because: Other errors: 8."},
      {16, 9, "Login failed because: Other errors: 16."},
      {29, 9, "Login failed because: Other errors: 29."},
      {44, 9, "Login failed because: Other errors: 44."},
      {51, 9, "Login failed because: Other errors: 51."},
      {-7, 9, "Login failed because: Other errors: -7."},
  };
  // Different results may share a text and still differ in code: 37 gives 118 and 38 gives 119.
  // Results such as 8 or -7 give code 9, and their number appears in the text.
  for (const auto& c : cases) {
    std::string text;
    EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_RequFailText(1, c.result, "Login", &text), c.code) << c.result;
    EXPECT_EQ(text, c.text);
  }
  // The table has 34 rows besides "other"; every library code but 9 is used once.
  size_t n = 0;
  const _NPC_S_MPI_MON_RESULT_TEXT* t = NPC_F_MPI_MON_ResultTable(&n);
  EXPECT_EQ(n, 34u);
  for (size_t i = 0; i < n; ++i) {
    // The Chinese texts are formats that take the name of the action. Without %s the message would
    // not say what had failed.
    EXPECT_NE(std::string(t[i].sChinese).find("%s"), std::string::npos);
    for (size_t j = i + 1; j < n; ++j) {
      EXPECT_NE(t[i].iServerResult, t[j].iServerResult);
      if (t[i].iLibCode != 9) {
        EXPECT_NE(t[i].iLibCode, t[j].iLibCode);
      }
    }
  }
  std::string zh;
  NPC_F_MPI_MON_CLT_PR_RequFailText(0, 44, "登录", &zh);
  EXPECT_EQ(zh, "登录失败，原因：系统错误：44。");
}

TEST(ServerCallTexts, CatalogueFindsEveryNamedMessage) {
  size_t n = 0;
  const _NPC_S_MPI_MON_MSG_CATALOGUE_ENTRY* cat = NPC_F_MPI_MON_MsgCatalogue(&n);
  ASSERT_GT(n, 50u);
  // Looking up the first id of a range must lead back to the same entry. This fails if an earlier
  // range also covers that id and hides the later one.
  for (size_t i = 0; i < n; ++i) {
    EXPECT_LE(cat[i].dwFirstId, cat[i].dwLastId);
    EXPECT_EQ(NPC_F_MPI_MON_MsgCatalogue_Find(cat[i].dwFirstId), &cat[i]);
  }
  struct Case {
    NPC_DWORD id;
    const char* name;
    bool noAnswer;
  } cases[] = {{0x30160, "MONA_UDMK_USER_LOGIN", false}, {0x30151, "", true},
               {0x3022F, "", true}, {0x30220, "", false}, {0x39001, "MONA_LSP_CONNECT_SERVER", false}};
  // An empty name and the no-answer flag are independent: 0x30151 has no name and gets no answer,
  // while 0x30220 has no name but is answered.
  for (const auto& c : cases) {
    auto* e = NPC_F_MPI_MON_MsgCatalogue_Find(c.id);
    ASSERT_NE(e, nullptr) << std::hex << c.id;
    EXPECT_STREQ(e->sName, c.name);
    EXPECT_EQ(e->bNoAnswer, c.noAnswer);
  }
  EXPECT_EQ(NPC_F_MPI_MON_MsgCatalogue_Find(0x30103), nullptr);
}

// ---------------------------------------------------------------- the call pattern

TEST_F(ServerCallTest, CallPatternRecordsTransportAndServerFailures) {
  StartSimulator();
  const NPC_BYTE body[] = {1, 2, 3, 4, 5};
  {
    NPC_C_MPI_MON_ServerAnswer ans;
    ASSERT_TRUE(NPC_F_MPI_MON_CLT_PR_CallServer(client_, kEcho, body, 5, "Echo", "Echo success!",
                                                &ans));
    ASSERT_EQ(ans.iLength, 5);
    EXPECT_EQ(std::memcmp(ans.pBuf, body, 5), 0);
  }
  struct Case {
    std::string fault;
    int code;
    std::string text;
  } cases[] = {
      {"fault result 0x10001 4", 102, "Echo failed because: Wrong password."},
      {"fault result 0x10001 44", 9, "Echo failed because: Other errors: 44."},
      {"fault silent 0x10001", 6, "Echo call fail, [-5]Wait timeout."},
  };
  // The silent case runs until its wait expires, so the timeout is cut to 400 ms to keep the test
  // short.
  client_->iWaitRespTimeoutMs = 400;
  // A result sent by the server is turned into its own library code, 4 becoming 102. A transport
  // failure is recorded as code 6, with the transport's number, here -5, only in the text.
  for (const auto& c : cases) {
    ASSERT_EQ(ctl_->Cmd(c.fault), "OK");
    std::string text;
    EXPECT_FALSE(NPC_F_MPI_MON_CLT_PR_CallServer(client_, kEcho, body, 5, "Echo", nullptr, nullptr));
    EXPECT_EQ(LastCode(&text), c.code) << c.fault;
    EXPECT_EQ(text, c.text);
    // A fault stays in force until it is cleared, and would otherwise spoil the next case.
    ASSERT_EQ(ctl_->Cmd("clearfaults"), "OK");
  }
  // Without a link, and for a null client.
  NPC_HANDLE f = client_->hServerRpc.exchange(nullptr);
  std::string text;
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_PR_CallServer(client_, kEcho, body, 5, "Echo", nullptr, nullptr));
  EXPECT_EQ(LastCode(&text), 6);
  EXPECT_EQ(text, "Echo call fail, [-9]Other error.");
  // A null client is caught as an argument error, code 12, and the text names the parameter.
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_PR_CallServer(nullptr, kEcho, body, 5, "Echo", nullptr, nullptr));
  EXPECT_EQ(LastCode(&text), 12);
  EXPECT_NE(text.find("in_hMonClient"), std::string::npos);
  client_->dwLoginId = 0;
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_PR_CheckLogin(client_));
  EXPECT_EQ(LastCode(), 124);
  client_->hServerRpc = f;
  // The server closes the link: not connected.
  ASSERT_EQ(ctl_->Cmd("close"), "OK");
  // The client notices the closed connection on its own time, so the state is polled. The call
  // after it then fails with -2, not connected, as opposed to the -9 given when there was no link
  // at all.
  ASSERT_TRUE(npc::test::WaitReal([&] { return !NPC_F_VP_COM_CheckAuthConnState(f); }, 5000));
  EXPECT_EQ(NPC_F_VP_COM_TRANS_CallRemoteProcess(f, kEcho, body, 5, nullptr, nullptr, nullptr,
                                                 nullptr, 100),
            -2);
}

TEST_F(ServerCallTest, ConfigurationTableFetch) {
  StartSimulator();
  // The fetched value shows up in two places: as parameter 50 of the table and in the timeout
  // field that camera requests use. Both must read 20000.
  ASSERT_EQ(NPC_F_MPI_MON_PR_GetClientConfigTable(client_), 1);
  EXPECT_EQ(client_->iCameraRequTimeoutMs.load(), 20000);
  NPC_INT type = -1, iv = 0;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_CfgParam_GetParam(client_, 50, &type, &iv, nullptr, nullptr), 1);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(iv, 20000);
  // A count larger than the answer, and a short answer, are refused and keep the table.
  for (const char* fault : {"fault count 0x3010E 1000", "fault short 0x3010E", "fault long 0x3010E 3"}) {
    ASSERT_EQ(ctl_->Cmd(fault), "OK");
    // Only the answer with surplus bytes is accepted and returns 1. The excessive count and the
    // short answer return 0.
    int want = std::string(fault).find("long") != std::string::npos ? 1 : 0;
    EXPECT_EQ(NPC_F_MPI_MON_PR_GetClientConfigTable(client_), want) << fault;
    EXPECT_EQ(client_->iCameraRequTimeoutMs.load(), 20000);
    ASSERT_EQ(ctl_->Cmd("clearfaults"), "OK");
  }
}

// ---------------------------------------------------------------- pushes

TEST_F(ServerCallTest, EveryPushGivesItsExactRecord) {
  StartSimulator();
  struct Case {
    const char* kind;
    const char* json;
  } cases[] = {
      {"order", R"({"text1":"reboot","text2":"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"})"},
      {"prompt", R"({"a":7,"b":4294967295,"text":"Maintenance tonight"})"},
      {"devn", R"({"kind":2,"node":41,"parent":3,"type":2,"node_kind":5,"vendor":1009,)"
               R"("name":"Porch camera","dev_id":"ZV123456","ptz":1,"talk":1,"coords":1,)"
               R"("recording":1,"arming":1,"id_type":3,"lon":-1200,"lat":3000,)"
               R"("popedom":[1,2,3,4,5],"popedom_count":90,"prompt":77})"},
      {"nkm", R"({"kind":3,"node":42,"parent":3,"type":1,"node_kind":9,"vendor":2060,)"
              R"("name":"Back DVR with a long name","dev_id":"XM99","conn_mode":0,"dev_type":4,)"
              R"("id_type":1,"conn_param":"VendorId=2060,DevIp=10.0.0.7,DevPort=34567,)"
              R"(DevUserName=admin,DevUserPwd=pw,DevChNo=1",)"
              R"("ptz":0,"talk":1,"coords":0,"lon":5,"lat":6,"popedom_count":-3,"prompt":1})"},
      {"del", R"({"node":41})"},
      {"gpop", R"({"all":1,"values":[258,3,4294967295]})"},
  };
  // The order of the cases matters for the checks after the loop: "del" can only remove node 41
  // once "devn" has added it. Each record is compared as hex with the one the simulator says it
  // expects, so a mismatch shows the bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<uint8_t> want = Push(c.kind, c.json);
    ASSERT_EQ(want.size(), NPC_D_MPI_MON_PUSH_MSG_SIZE);
    std::vector<uint8_t> got = NextPush();
    ASSERT_EQ(got.size(), NPC_D_MPI_MON_PUSH_MSG_SIZE);
    EXPECT_EQ(ToHex(got.data(), got.size()), ToHex(want.data(), want.size()));
  }
  // Each push must have produced one record, so nothing may be left in the queue.
  EXPECT_TRUE(NextPush(200).empty());
  // The tree and lists followed: node 41 added then deleted, node 42 (a device)
  // in the tree and in the device-parameter list with its parsed address.
  _NPC_S_MPI_MON_DEV_NODE node;
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_PR_DevList_GetNodeCopy(client_, 41, &node));
  ASSERT_TRUE(NPC_F_MPI_MON_CLT_PR_DevList_GetNodeCopy(client_, 42, &node));
  EXPECT_STREQ(node.sNodeName, "Back DVR with a long name");
  _NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA p;
  // The address and port are not sent as fields of their own. They are read out of the DevIp and
  // DevPort parts of the connection text.
  ASSERT_TRUE(NPC_F_MPI_MON_CLT_PR_DevParamList_Get(client_, "XM99", &p));
  EXPECT_EQ(p.tParam.dwConnMode, 0u);
  EXPECT_EQ(p.tParam.dwDevType, 4u);
  EXPECT_EQ(p.tParam.dwVendorId, 2060u);
  EXPECT_STREQ(p.sDevIp, "10.0.0.7");
  EXPECT_EQ(p.usDevPort, 34567);
  // The login result took the popedoms of the last GPOP.
  _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM out = LoginOut();
  EXPECT_EQ(out.dwAllPopedom, 1u);
  EXPECT_EQ(out.iPopedomNum, 3);
  // Each popedom keeps only its lowest byte in the login result: 258 is 0x102 and becomes 2, and
  // 4294967295 becomes 0xFF.
  EXPECT_EQ(out.ucPopedom[0], 2);
  EXPECT_EQ(out.ucPopedom[2], 0xFF);
}

TEST_F(ServerCallTest, NodeUpdatesKeepTheOnlineFlagOfAKnownNode) {
  StartSimulator();
  _NPC_S_MPI_MON_DEV_NODE known;
  known.dwNodeId = 9;
  known.dwNodeType = 3;
  known.ucOnline = 0;
  std::strcpy(known.sNodeName, "old");
  // The node is stored as offline before the push arrives, so the push meets an entry whose flag
  // it has to preserve.
  NPC_F_MPI_MON_CLT_PR_DevList_PutNode(client_, known);
  std::vector<uint8_t> want = Push("devn", R"({"node":9,"type":3,"name":"renamed","dev_id":"D9"})");
  // The online flag lies 180 bytes into the node, which itself starts after the 8 leading bytes of
  // the record.
  want[8 + 180] = 0;  // the simulator's record is for an unknown node
  std::vector<uint8_t> got = NextPush();
  EXPECT_EQ(ToHex(got.data(), got.size()), ToHex(want.data(), want.size()));
  // A folder through the NKM push changes the tree but no device parameters.
  Push("nkm", R"({"node":10,"type":0,"name":"Folder","dev_id":"F10","conn_param":"x"})");
  ASSERT_FALSE(NextPush().empty());
  // Node 9 was renamed in place rather than added twice, so the folder is the second entry.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_Count(client_), 2);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevParamList_Count(client_), 0);
}

TEST_F(ServerCallTest, GpopWith300ValuesStores254) {
  StartSimulator();
  std::vector<uint8_t> want = Push("gpop", R"({"all":0,"count":300})");
  std::vector<uint8_t> got = NextPush();
  ASSERT_EQ(got.size(), NPC_D_MPI_MON_PUSH_MSG_SIZE);
  EXPECT_EQ(npc::RdLe32(got.data()), 6u);
  EXPECT_EQ(npc::RdLe32(got.data() + 8), 254u);
  // The generated values count up from 0, so the last of the 254 is 253. The values start at byte
  // 12, which puts it at 12 + 253 * 4 = 1024.
  EXPECT_EQ(npc::RdLe32(got.data() + 12 + 253 * 4), 253u);
  EXPECT_EQ(ToHex(got.data(), got.size()), ToHex(want.data(), want.size()));
  _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM out = LoginOut();
  // The login result has room for fewer values than the record. It keeps the first 64, the last of
  // them being 63.
  EXPECT_EQ(out.iPopedomNum, 64);
  EXPECT_EQ(out.ucPopedom[63], 63);
}

TEST_F(ServerCallTest, ShortAndOverlongPushBodiesAreDropped) {
  StartSimulator();
  struct Case {
    NPC_DWORD func;
    size_t len;
  } cases[] = {
      {0x30402, 63},  {0x30402, 65},  {0x30403, 7},   {0x30404, 167},
      {0x30404, 169}, {0x30405, 3},   {0x30405, 5},   {0x3040C, 531}, {0x3040C, 533},
      {0x30406, 7},
  };
  // Most lengths lie one byte below or above the exact size of the body, such as 63 and 65 around
  // 64. The prompt and GPOP bodies are variable, so 7 bytes just miss their 8 leading ones. Two
  // hex digits make one byte.
  for (const auto& c : cases) {
    std::string body(c.len * 2, '0');
    if (body.empty()) body = "-";
    std::string cmd = "pushraw " + std::to_string(c.func) + " " + body;
    EXPECT_EQ(ctl_->Cmd(cmd), "OK 1") << cmd;
  }
  // GPOP counts larger than the body, and a body longer than its count.
  EXPECT_EQ(ctl_->Cmd("pushraw 0x30406 00000000e8030000" + std::string(16, '0')), "OK 1");
  // The count says one value, 4 bytes, but 8 bytes follow.
  EXPECT_EQ(ctl_->Cmd("pushraw 0x30406 0000000001000000" + std::string(16, '0')), "OK 1");
  // The largest count comes with no values at all. In 32 bits 8 + 4 * 0xFFFFFFFF would wrap to 4
  // and seem to fit the 8-byte body, so the check has to hold for such counts too.
  EXPECT_EQ(ctl_->Cmd("pushraw 0x30406 00000000ffffffff"), "OK 1");
  // An unknown id and the configuration push are ignored too.
  EXPECT_EQ(ctl_->Cmd("pushraw 0x30407 00000000"), "OK 1");
  // The first record that arrives is the valid one sent last.
  std::vector<uint8_t> want = Push("del", R"({"node":5})");
  // Pushes keep their order on the link, so a bad body that had been accepted would show up here
  // ahead of this record. Deleting the unknown node 5 still gives a record.
  std::vector<uint8_t> got = NextPush();
  EXPECT_EQ(ToHex(got.data(), got.size()), ToHex(want.data(), want.size()));
  EXPECT_TRUE(NextPush(200).empty());
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_Count(client_), 0);
}

// A prompt longer than the record's text field is cut to 511 characters.
TEST_F(ServerCallTest, LongPromptIsCutTo511Characters) {
  StartSimulator();
  std::string text(600, 'p');
  // The body starts with the two little-endian integers 7 and 9. The text and its terminator
  // follow as hex.
  std::string hex = "07000000" "09000000";
  for (char ch : text) hex += ToHex(reinterpret_cast<const uint8_t*>(&ch), 1);
  hex += "00";
  ASSERT_EQ(ctl_->Cmd("pushraw 0x30403 " + hex), "OK 1");
  std::vector<uint8_t> got = NextPush();
  // The size is asserted first because the checks below read up to byte 524.
  ASSERT_GE(got.size(), 12u + 512u);
  EXPECT_EQ(npc::RdLe32(got.data()), uint32_t(NPC_D_MPI_MON_PUSH_TYPE_PROMPT));
  EXPECT_EQ(npc::RdLe32(got.data() + 4), 7u);
  EXPECT_EQ(npc::RdLe32(got.data() + 8), 9u);
  EXPECT_EQ(npc::RdFixedStr(got.data() + 12, 512), std::string(511, 'p'));
}

// ---------------------------------------------------------------- list parsers

namespace {

// Appends a text as the parsers expect it: tag 0x9F, a 16-bit little-endian length that counts the
// terminator, the characters and a zero. "id-1" becomes 9F 05 00 69 64 2D 31 00, and an empty text
// still has length 1.
void AddStr(std::vector<uint8_t>* b, const std::string& s) {
  b->push_back(0x9F);
  uint16_t n = uint16_t(s.size() + 1);
  b->push_back(uint8_t(n));
  b->push_back(uint8_t(n >> 8));
  b->insert(b->end(), s.begin(), s.end());
  b->push_back(0);
}
// Appends an integer as tag 0x6F and four little-endian bytes, so -2 becomes 6F FE FF FF FF. The
// shift is done on the unsigned value.
void AddInt(std::vector<uint8_t>* b, int32_t v) {
  b->push_back(0x6F);
  for (int i = 0; i < 4; ++i) b->push_back(uint8_t(uint32_t(v) >> (8 * i)));
}
std::string Field(const uint8_t* p, size_t w) { return npc::RdFixedStr(p, w); }

}  // namespace

TEST(ListParsers, Announcements) {
  std::vector<uint8_t> b;
  AddStr(&b, "id-1");
  AddStr(&b, "2026-01-02 03:04:05");
  AddStr(&b, "Title one");
  AddStr(&b, std::string(1100, 'c'));  // cut to 1023
  AddStr(&b, "id-2");
  AddStr(&b, "");
  AddStr(&b, "Title two");
  AddStr(&b, "Body");
  NPC_BYTE* recs = nullptr;
  ASSERT_EQ(NPC_F_MPI_MON_PR_ParserAnnoRespBody(b.data(), NPC_INT(b.size()), 2, &recs), 1);
  ASSERT_NE(recs, nullptr);
  EXPECT_EQ(Field(recs, 32), "id-1");
  EXPECT_EQ(Field(recs + 32, 20), "2026-01-02 03:04:05");
  EXPECT_EQ(Field(recs + 52, 128), "Title one");
  EXPECT_EQ(Field(recs + 180, 1024), std::string(1023, 'c'));
  // Records lie one after another without gaps: 32 + 20 + 128 + 1024 = 1204 bytes each, so the
  // second id is at 1204.
  EXPECT_EQ(Field(recs + 1204, 32), "id-2");
  EXPECT_EQ(Field(recs + 1204 + 180, 1024), "Body");
  // The parser allocates the records and the caller has to free them.
  free(recs);
  struct Bad {
    const char* name;
    size_t cut;
    int count;
  } bad[] = {{"count beyond the body", 0, 3}, {"last field cut", 5, 2}, {"negative count", 0, -1},
             {"huge count", 0, 0x7FFFFFFF}};
  // Cutting 5 bytes removes the characters and terminator of "Body" but leaves its tag and length,
  // so the last field claims more than is there.
  for (const auto& k : bad) {
    // The pointer starts out as a non-null dummy, so the check below proves that a failed parse
    // sets it to null.
    recs = reinterpret_cast<NPC_BYTE*>(1);
    EXPECT_EQ(NPC_F_MPI_MON_PR_ParserAnnoRespBody(b.data(), NPC_INT(b.size() - k.cut), k.count,
                                                  &recs),
              0)
        << k.name;
    EXPECT_EQ(recs, nullptr);
  }
  // An empty list is a success without records, and it needs no body.
  ASSERT_EQ(NPC_F_MPI_MON_PR_ParserAnnoRespBody(nullptr, 0, 0, &recs), 1);
  EXPECT_EQ(recs, nullptr);
}

TEST(ListParsers, RecipesAndCurricula) {
  std::vector<uint8_t> r;
  AddInt(&r, 3);
  AddStr(&r, "Lunch-long-name");  // 12-byte field keeps 11
  AddStr(&r, "Noodles");
  AddStr(&r, "http://big");
  AddStr(&r, "http://small");
  AddStr(&r, "http://intro");
  NPC_BYTE* recs = nullptr;
  ASSERT_EQ(NPC_F_MPI_MON_PR_KDG_ParserRecipesRespBody(r.data(), NPC_INT(r.size()), 1, &recs), 1);
  EXPECT_EQ(npc::RdLe32(recs), 3u);
  EXPECT_EQ(Field(recs + 4, 12), "Lunch-long-");
  EXPECT_EQ(Field(recs + 16, 64), "Noodles");
  EXPECT_EQ(Field(recs + 336, 128), "http://intro");
  free(recs);
  // A text where the integer belongs.
  std::vector<uint8_t> wrong;
  AddStr(&wrong, "3");
  // The number of fields is right, so the parse can only fail on the tag of the first one.
  for (int i = 0; i < 5; ++i) AddStr(&wrong, "x");
  EXPECT_EQ(NPC_F_MPI_MON_PR_KDG_ParserRecipesRespBody(wrong.data(), NPC_INT(wrong.size()), 1, &recs), 0);

  std::vector<uint8_t> c;
  AddInt(&c, -2);
  AddStr(&c, "Morning");
  AddStr(&c, "Maths");
  AddStr(&c, std::string(600, 'm'));
  ASSERT_EQ(NPC_F_MPI_MON_PR_KDG_ParserCurriculumRespBody(c.data(), NPC_INT(c.size()), 1, &recs), 1);
  // The integer is stored with all its bits, so a negative value survives when it is read back as
  // signed.
  EXPECT_EQ(int32_t(npc::RdLe32(recs)), -2);
  EXPECT_EQ(Field(recs + 144, 512), std::string(511, 'm'));
  free(recs);
}

// ---------------------------------------------------------------- the facade

namespace {
std::atomic<int> g_localCalls{0};
// Takes the place of the server for a client on local lists. It answers with the function id it
// was called with, so the test can see that the id came through. The buffer comes from malloc and
// passes to the caller.
NPC_INT FakeLocalCall(_NPC_S_MPI_MON_CLIENT_DATA*, NPC_DWORD funcId, const NPC_BYTE*, NPC_INT,
                      NPC_INT* result, NPC_BYTE** answer, NPC_INT* capacity, NPC_INT* length,
                      NPC_INT, NPC_INT* extra) {
  g_localCalls++;
  EXPECT_EQ(*extra, 0);
  *result = 0;
  *answer = static_cast<NPC_BYTE*>(malloc(4));
  npc::WrLe32(*answer, funcId);
  *capacity = 4;
  *length = 4;
  return 0;
}
const _NPC_S_MPI_MON_CLT_LOCAL_LIST_OPS kFakeLocal = {FakeLocalCall, nullptr, nullptr};
}  // namespace

TEST_F(ServerCallTest, FacadeOnLocalListsNeverTouchesTheNetwork) {
  NPC_F_MPI_MON_CLT_SetLocalListOps(&kFakeLocal);
  // The flag must be set before the link is started. The start then makes no transport client,
  // which is why it succeeds on port 1 where no server was set up.
  client_->bLocalList = 1;
  NPC_HANDLE f = NPC_F_VP_COM_StartServer(client_, "127.0.0.1", 1, nullptr, nullptr, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(static_cast<_NPC_S_VP_COM_SERVER_DATA*>(f)->hTransClient, nullptr);
  EXPECT_EQ(NPC_F_VP_COM_CheckAuthConnState(f), 1);
  EXPECT_EQ(NPC_F_VP_COM_SetReConnect(f), 1);
  // A reconnect request is accepted, but there is no connection to renew and the flag stays 0.
  EXPECT_EQ(NPC_F_VP_COM_GetReConnectFlag(f), 0);
  EXPECT_EQ(NPC_F_VP_COM_SetServerAddr(f, "127.0.0.2", 2), 1);
  client_->hServerRpc = f;
  NPC_C_MPI_MON_ServerAnswer ans;
  ASSERT_TRUE(NPC_F_MPI_MON_CLT_PR_CallServer(client_, 0x30209, nullptr, 0, "Query dev state",
                                              nullptr, &ans));
  EXPECT_EQ(g_localCalls.load(), 1);
  ASSERT_EQ(ans.iLength, 4);
  EXPECT_EQ(npc::RdLe32(ans.pBuf), 0x30209u);
  // Only calls go to the local lists. A plain send has no transport to use and reports -2.
  EXPECT_EQ(NPC_F_VP_COM_TRANS_SendRequData(f, 0x30151, nullptr, 0, nullptr, nullptr, 100), -2);
  // The table of operations is shared by the whole process, so it is reset before other tests run.
  NPC_F_MPI_MON_CLT_SetLocalListOps(nullptr);
  EXPECT_EQ(NPC_F_VP_COM_TRANS_CallRemoteProcess(nullptr, 1, nullptr, 0, nullptr, nullptr, nullptr,
                                                 nullptr, 10),
            -9);
}

// A reconnect or a redirected sign-in stops the link while other threads'
// calls are inside it: the calls end at once, not connected, and a call
// through the stopped handle finds no link.
TEST_F(ServerCallTest, StoppingTheLinkUnderACallInProgressEndsTheCall) {
  StartSimulator({"--fault", "silent:0x10001"});
  // The test keeps its own copy of the handle, because it goes on to use it after the link has
  // been stopped.
  NPC_HANDLE f = client_->hServerRpc.load();
  auto call = std::async(std::launch::async, [f] {
    const NPC_BYTE body[] = {1, 2, 3};
    NPC_INT result = 0;
    NPC_C_MPI_MON_ServerAnswer ans;
    return NPC_F_VP_COM_TRANS_CallRemoteProcess(f, kEcho, body, 3, &result, &ans.pBuf,
                                                &ans.iCapacity, &ans.iLength, 600000);
  });
  // The simulator's line proves that the request has arrived and the call is waiting for its
  // answer. Stopping earlier could hit the call before it had begun.
  ASSERT_TRUE(sim_->WaitForLine("FAULT silent func=0x10001", 20000));
  NPC_F_VP_COM_StopServer(client_->hServerRpc.exchange(nullptr));
  // The call itself would wait 600 s, so its end within 60 s must come from the stop.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(call.get(), NPC_D_SMP_COM_TRANS_NOT_CONNECTED);
  EXPECT_EQ(NPC_F_VP_COM_TRANS_CallRemoteProcess(f, kEcho, nullptr, 0, nullptr, nullptr, nullptr,
                                                 nullptr, 100),
            NPC_D_VP_COM_NO_FACADE);
  // Through a stopped handle a send returns 0, while a call reports that there is no link.
  EXPECT_EQ(NPC_F_VP_COM_TRANS_SendRequData(f, kEcho, nullptr, 0, nullptr, nullptr, 100), 0);
  EXPECT_EQ(NPC_F_VP_COM_CheckAuthConnState(f), 0);
  EXPECT_EQ(NPC_F_VP_COM_SetReConnect(f), 0);
  NPC_F_VP_COM_StopServer(f);  // a second stop is harmless
}

// Callers keep loading the client's link and calling through it while the
// link is replaced again and again: every call ends with an answer or a
// failure, none inside a freed link.
TEST_F(ServerCallTest, CallsRaceALinkThatIsReplaced) {
  StartSimulator();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  // A failed ASSERT leaves the test at once, and destroying a running std::thread ends the
  // process. This object is declared after the flag and the threads, so it is destroyed first and
  // stops and joins them on every way out.
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } joiner{stop, callers};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      const NPC_BYTE body[] = {7};
      while (!stop.load()) {
        NPC_INT result = 0;
        NPC_C_MPI_MON_ServerAnswer ans;
        if (NPC_F_VP_COM_TRANS_CallRemoteProcess(client_->hServerRpc.load(), kEcho, body, 1,
                                                 &result, &ans.pBuf, &ans.iCapacity,
                                                 &ans.iLength, 20000) == 0)
          answered++;
      }
    });
  }
  for (int round = 0; round < 10; ++round) {
    const int before = answered.load();
    // At least one more call has to be answered before the link is replaced, which shows that
    // callers really work through the link of the previous round.
    ASSERT_TRUE(npc::test::WaitReal([&] { return answered.load() > before; }, 20000));
    NPC_HANDLE f = NPC_F_VP_COM_StartServer(client_, "127.0.0.1", sim_->port(0),
                                            NPC_F_MPI_MON_TRANS_CALLBACK_RecvData, client_, 0);
    ASSERT_NE(f, nullptr);
    // The new link is running before it is put in place, so callers find a usable handle at any
    // moment. The old one is stopped only after it has been taken out, possibly with calls still
    // inside it.
    NPC_F_VP_COM_StopServer(client_->hServerRpc.exchange(f));
  }
}

TEST_F(ServerCallTest, FacadeToAnUnreachableServerFails) {
  int port = 0;
  // The socket stays open during the attempt so that no other program can take the port and start
  // listening on it.
  int s = npc::test::BindLoopbackPort(&port);  // bound, not listening: refused
  EXPECT_EQ(NPC_F_VP_COM_StartServer(client_, "127.0.0.1", port, nullptr, nullptr, 0), nullptr);
  close(s);
  EXPECT_EQ(NPC_F_VP_COM_StartServer(nullptr, "127.0.0.1", port, nullptr, nullptr, 0), nullptr);
}

TEST_F(ServerCallTest, CodedPacketsAndServerHeartbeats) {
  StartSimulator({"--coded", "--heartbeat", "0.2"});
  const NPC_BYTE body[] = {9, 8, 7};
  NPC_C_MPI_MON_ServerAnswer ans;
  // Calls and pushes must give the same bytes as without coding, while heartbeats arrive every 0.2
  // s in between.
  ASSERT_TRUE(NPC_F_MPI_MON_CLT_PR_CallServer(client_, kEcho, body, 3, "Echo", nullptr, &ans));
  ASSERT_EQ(ans.iLength, 3);
  EXPECT_EQ(ans.pBuf[2], 7);
  std::vector<uint8_t> want = Push("del", R"({"node":77})");
  std::vector<uint8_t> got = NextPush();
  EXPECT_EQ(ToHex(got.data(), got.size()), ToHex(want.data(), want.size()));
  // The server's heartbeat requests are answered on the link.
  EXPECT_TRUE(sim_->WaitForLine("HB_RESP", 5000));
}
