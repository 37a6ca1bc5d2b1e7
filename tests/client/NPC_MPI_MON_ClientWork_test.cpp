// The work thread against a scripted bus: the device-state query it sends,
// the bus's answers and notices, state events and checker results.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/client/NPC_MPI_MON_ClientLists.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/LoopbackTools.h"

using npc::test::ClientEnvFixture;
using npc::test::ScriptedBus;
using npc::test::WaitReal;

namespace {

// Runs each test against one client whose work thread is live and whose bus is scripted. Tests
// feed messages through the bus or the client's queues and then poll with WaitReal, because the
// effects appear on the other thread.
class ClientWorkTest : public ClientEnvFixture {
 protected:
  void SetUp() override {
    ClientEnvFixture::SetUp();
    c_ = Rec(NPC_F_MPI_MON_CLT_CreateClient("cloud.example", 8300, 0));
    ASSERT_NE(c_, nullptr);
  }
  // Enters the device in the parameter list and in the tree, since the tests read the online state
  // from both. Mode 2 puts the device id into the connection text; other modes leave it empty and
  // rely on ip and port. Each call takes a fresh node id, so adding a device twice hands it in
  // under two nodes.
  void AddDevice(const char* devId, NPC_DWORD mode, const char* ip = "", NPC_USHORT port = 0) {
    _NPC_S_SMP_COM_BODY_MONA_DEV_PARAM p;
    std::strcpy(p.sDevId, devId);
    p.dwConnMode = mode;
    p.dwVendorId = 1009;
    ASSERT_EQ(NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(p.sConnParam, 1009, mode == 2 ? devId : "",
                                                        ip, port, "admin", "pw", 1, 0),
              1);
    ASSERT_TRUE(NPC_F_MPI_MON_CLT_PR_DevParamList_UpdateDevParam_Lock(c_, p));
    _NPC_S_MPI_MON_DEV_NODE n;
    n.dwNodeId = nextNode_++;
    n.dwNodeType = 3;
    std::strcpy(n.sDevId, devId);
    NPC_F_MPI_MON_CLT_PR_DevList_PutNode(c_, n);
  }
  // Takes treeLock because the work thread changes the tree meanwhile. Gives the state of the
  // first node with this id, or -1 when there is none, which no wait for 0 or 1 can mistake for a
  // state.
  int Online(const char* devId) {
    std::lock_guard<std::mutex> lk(c_->treeLock);
    for (const auto& e : c_->tree)
      if (std::strcmp(e.tNode.sDevId, devId) == 0) return e.tNode.ucOnline;
    return -1;
  }
  // A 0x101 answer: count, interval, items; len overrides the message length.
  static std::vector<NPC_BYTE> StateAnswer(int count, int interval,
                                           std::vector<std::pair<std::string, int>> items,
                                           int extra = 0) {
    // A 24-byte head, then count and interval, then 36 bytes an item: a 32-byte id and a 4-byte
    // state. Two items make 32 + 72 = 104 bytes with a body length of 80. The count is written as
    // given, so it can contradict the items, and the length field includes the extra bytes.
    std::vector<NPC_BYTE> m(32 + items.size() * 36 + size_t(extra), 0);
    npc::WrLe32(m.data(), 0x101);
    npc::WrLe32(m.data() + 4, 1);
    npc::WrLe32(m.data() + 20, NPC_DWORD(m.size() - 24));
    npc::WrLe32(m.data() + 24, NPC_DWORD(count));
    npc::WrLe32(m.data() + 28, NPC_DWORD(interval));
    for (size_t i = 0; i < items.size(); ++i) {
      npc::WrFixedStr(m.data() + 32 + i * 36, 32, items[i].first);
      npc::WrLe32(m.data() + 32 + i * 36 + 32, NPC_DWORD(items[i].second));
    }
    return m;
  }
  // One item directly behind the head: 24 + 36 = 60 bytes, with the id at 24 and the state at 56.
  static std::vector<NPC_BYTE> StateNotice(const std::string& id, int state) {
    std::vector<NPC_BYTE> m(60, 0);
    npc::WrLe32(m.data(), 0x151);
    npc::WrLe32(m.data() + 4, 2);
    npc::WrLe32(m.data() + 20, 36);
    npc::WrFixedStr(m.data() + 24, 32, id);
    npc::WrLe32(m.data() + 56, NPC_DWORD(state));
    return m;
  }
  // Lets the work thread make a few passes.
  void Passes(int n) {
    // The first pass counted may have begun before the test's last change, so callers ask for
    // three to get whole passes after it.
    uint64_t start = c_->uWorkLoops.load();
    ASSERT_TRUE(WaitReal([&] { return c_->uWorkLoops.load() >= start + uint64_t(n); }, 5000));
  }

  _NPC_S_MPI_MON_CLIENT_DATA* c_ = nullptr;
  NPC_DWORD nextNode_ = 100;
};

}  // namespace

// The query needs both a signed-in bus (state 2) and loaded lists. The test grants one at a time
// and checks that nothing is sent until both hold.
TEST_F(ClientWorkTest, FirstQueryWaitsForTheBusAndTheLists) {
  ASSERT_NO_FATAL_FAILURE(AddDevice("ZV0001", 2));
  ASSERT_NO_FATAL_FAILURE(AddDevice("ZV0002", 2));
  ASSERT_NO_FATAL_FAILURE(AddDevice("ZV0001", 2));  // the same device once more: asked once
  ASSERT_NO_FATAL_FAILURE(AddDevice("DIRECT1", 0, "127.0.0.1", 9));  // probed: stays on loopback
  ASSERT_NO_FATAL_FAILURE(Passes(3));
  EXPECT_EQ(ScriptedBus::Get().SentCount(), 0u);  // bus not signed in
  ScriptedBus::Get().connState = 2;
  ASSERT_NO_FATAL_FAILURE(Passes(3));
  EXPECT_EQ(ScriptedBus::Get().SentCount(), 0u);  // lists not loaded
  c_->bListsLoaded = 1;
  ASSERT_TRUE(WaitReal([] { return ScriptedBus::Get().SentCount() == 1; }, 5000));
  std::vector<NPC_BYTE> q = ScriptedBus::Get().Sent(0);
  // Head, count and interval, and two items: 24 + 8 + 72 = 104 bytes. The repeated ZV0001 adds no
  // item, and the mode-0 device is left out.
  ASSERT_EQ(q.size(), 24u + 8 + 2 * 36);
  EXPECT_EQ(npc::RdLe32(q.data()), 0x101u);
  EXPECT_EQ(npc::RdLe32(q.data() + 4), 0u);   // request
  EXPECT_EQ(npc::RdLe32(q.data() + 8), 0u);   // no transaction
  // The body length leaves out the head: 104 - 24 = 80.
  EXPECT_EQ(npc::RdLe32(q.data() + 20), 80u);
  EXPECT_EQ(npc::RdLe32(q.data() + 24), 2u);
  EXPECT_EQ(npc::RdLe32(q.data() + 28), 0u);
  EXPECT_EQ(npc::RdFixedStr(q.data() + 32, 32), "ZV0001");
  EXPECT_EQ(npc::RdLe32(q.data() + 64), 0u);
  // The second item starts at 32 + 36 = 68.
  EXPECT_EQ(npc::RdFixedStr(q.data() + 68, 32), "ZV0002");
  // With 30 seconds between queries, the few passes below cannot reach the next one.
  EXPECT_EQ(c_->iQueryDevStateIntervalSec.load(), 30);
  ASSERT_NO_FATAL_FAILURE(Passes(3));
  EXPECT_EQ(ScriptedBus::Get().SentCount(), 1u);  // the next one after the interval
}

TEST_F(ClientWorkTest, NoCloudDeviceNoQuery) {
  ASSERT_NO_FATAL_FAILURE(AddDevice("DIRECT1", 0, "127.0.0.1", 9));  // probed: stays on loopback
  ScriptedBus::Get().connState = 2;
  c_->bListsLoaded = 1;
  // The flag is set even when there is nothing to ask. Waiting for it shows that the query step
  // has run, so the zero below is not just a check made too early.
  ASSERT_TRUE(WaitReal([&] { return c_->bFirstQueryDone.load() == 1; }, 5000));
  ASSERT_NO_FATAL_FAILURE(Passes(3));
  EXPECT_EQ(ScriptedBus::Get().SentCount(), 0u);
}

TEST_F(ClientWorkTest, StateAnswersAndNotices) {
  ASSERT_NO_FATAL_FAILURE(AddDevice("ZV0001", 2));
  ASSERT_NO_FATAL_FAILURE(AddDevice("ZV0002", 2));
  // A valid answer sets both and posts one push per changed node.
  ScriptedBus::Get().Notice(StateAnswer(2, 45, {{"ZV0001", 1}, {"ZV0002", 1}}));
  ASSERT_TRUE(WaitReal([&] { return Online("ZV0001") == 1 && Online("ZV0002") == 1; }, 5000));
  EXPECT_EQ(c_->iQueryDevStateIntervalSec.load(), 45);
  // Both nodes went from offline to online, hence two pushes.
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_GetCount(c_->hPushQueue), 2);

  // Cutting the 32-byte message to 24 leaves a length field that still promises 8 body bytes.
  std::vector<NPC_BYTE> headOnly = StateAnswer(0, 0, {});
  headOnly.resize(24);
  // The rows run in order and build on each other's interval. An answer can have its items refused
  // and its interval kept: the extra byte still gives 60 and the negative count 70. The 9 is not
  // taken, so 60 stays, and the bare head leaves 70.
  struct Bad {
    const char* name;
    std::vector<NPC_BYTE> msg;
    int interval;  // the interval afterwards
  } bad[] = {
      {"one byte more", StateAnswer(1, 60, {{"ZV0001", 0}}, 1), 60},
      {"count above the items", StateAnswer(2, 9, {{"ZV0001", 0}}), 60},
      {"negative count", StateAnswer(-1, 70, {}), 70},
      {"head only", headOnly, 70},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    ScriptedBus::Get().Notice(b.msg);
    // A valid notice behind it shows the bad one was handled.
    ScriptedBus::Get().Notice(StateNotice("ZV0002", 0));
    ASSERT_TRUE(WaitReal([&] { return Online("ZV0002") == 0; }, 5000));
    // The first two messages name ZV0001 with state 0; had their items been used, it would be
    // offline now.
    EXPECT_EQ(Online("ZV0001"), 1);
    EXPECT_EQ(c_->iQueryDevStateIntervalSec.load(), b.interval);
    // Back to online, or the next round's wait for 0 would succeed at once and prove nothing.
    ScriptedBus::Get().Notice(StateNotice("ZV0002", 1));
    ASSERT_TRUE(WaitReal([&] { return Online("ZV0002") == 1; }, 5000));
  }
  // A 0x151 of the wrong length is dropped too.
  std::vector<NPC_BYTE> shortNotice = StateNotice("ZV0001", 0);
  // 59 bytes, while the length field still says 36 for the body.
  shortNotice.pop_back();
  ScriptedBus::Get().Notice(shortNotice);
  ScriptedBus::Get().Notice(StateNotice("ZV0002", 0));
  ASSERT_TRUE(WaitReal([&] { return Online("ZV0002") == 0; }, 5000));
  EXPECT_EQ(Online("ZV0001"), 1);
  _NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA p;
  // The state must reach the parameter list as well as the tree.
  ASSERT_TRUE(NPC_F_MPI_MON_CLT_PR_DevParamList_Get(c_, "ZV0002", &p));
  EXPECT_EQ(p.iOnline, 0);
}

TEST_F(ClientWorkTest, ConnectionInfoNoticeWritesTheImage) {
  // 24 bytes of head and 76 of body. The first port, at 40, belongs to the address at 24; the
  // second, at 42, belongs to the address at 44, as the decoded image shows below.
  std::vector<NPC_BYTE> m(100, 0);
  npc::WrLe32(m.data(), 0x152);
  npc::WrLe32(m.data() + 4, 2);
  npc::WrLe32(m.data() + 20, 76);
  npc::WrFixedStr(m.data() + 24, 16, "203.0.113.5");
  npc::WrLe16(m.data() + 40, 8300);
  npc::WrLe16(m.data() + 42, 8301);
  npc::WrFixedStr(m.data() + 44, 16, "203.0.113.6");
  npc::WrFixedStr(m.data() + 60, 32, "SRVFLAG");
  npc::WrLe32(m.data() + 92, 3);
  npc::WrLe32(m.data() + 96, 4);
  ScriptedBus::Get().Notice(m);
  ASSERT_TRUE(WaitReal([&] { return files_.Writes() == 1; }, 5000));
  std::vector<uint8_t> img;
  ASSERT_TRUE(files_.Get(NPC_D_MPI_MON_CONFIG_FILE_NAME, &img));
  _NPC_S_MPI_MON_CLIENT_CONFIG_IMAGE d;
  ASSERT_TRUE(NPC_F_MPI_MON_ConfigImage_Decode(img.data(), img.size(), &d));
  // The server's own name comes from the client, not from the notice.
  EXPECT_STREQ(d.sServerAddr, "cloud.example");
  EXPECT_STREQ(d.sUstServerAddr, "203.0.113.5");
  EXPECT_EQ(d.usUstServerPort, 8300);
  EXPECT_STREQ(d.sAuthServerAddr, "203.0.113.6");
  EXPECT_EQ(d.usAuthServerPort, 8301);
  EXPECT_STREQ(d.sServerFlag, "SRVFLAG");
  EXPECT_EQ(d.dwNatValue1, 3u);
  EXPECT_EQ(d.dwNatValue2, 4u);
  // 99 bytes: dropped, nothing written.
  m.pop_back();
  ScriptedBus::Get().Notice(m);
  // Names a device the client does not have, so it changes no state; the passes after it give the
  // thread time to handle both messages.
  ScriptedBus::Get().Notice(StateNotice("nobody", 1));
  ASSERT_NO_FATAL_FAILURE(Passes(3));
  EXPECT_EQ(files_.Writes(), 1);
}

TEST_F(ClientWorkTest, StateEventsAndCheckerResults) {
  ASSERT_NO_FATAL_FAILURE(AddDevice("LOCAL1", 2));
  // The two direct devices share an address and differ only in port, so a checker result must be
  // matched on both.
  ASSERT_NO_FATAL_FAILURE(AddDevice("DIRECT1", 0, "10.0.0.5", 8000));
  ASSERT_NO_FATAL_FAILURE(AddDevice("DIRECT2", 0, "10.0.0.5", 8001));
  // A 40-byte event: a leading 1, the device id at 4 and the state at 36.
  std::vector<NPC_BYTE> ev(40, 0);
  npc::WrLe32(ev.data(), 1);
  npc::WrFixedStr(ev.data() + 4, 32, "LOCAL1");
  npc::WrLe32(ev.data() + 36, 1);
  ASSERT_EQ(NPC_F_TOOLS_QUEUE_SetData(c_->hStateEventQueue, ev.data(), 40, 0), 1);
  ASSERT_TRUE(WaitReal([&] { return Online("LOCAL1") == 1; }, 5000));
  NPC_BYTE rec[NPC_D_MPI_MON_DSCT_RECORD_SIZE];
  NPC_F_MPI_MON_DSCT_EncodeRecord("10.0.0.5", 8001, 1, rec);
  ASSERT_EQ(NPC_F_TOOLS_QUEUE_SetData(c_->tChecker.hResultQueue, rec, sizeof rec, 0), 1);
  ASSERT_TRUE(WaitReal([&] { return Online("DIRECT2") == 1; }, 5000));
  EXPECT_EQ(Online("DIRECT1"), 0);
}

TEST_F(ClientWorkTest, TransactionTableTimesOutWithoutTheDirectLink) {
  std::vector<NPC_BYTE> answer;
  NPC_INT result = 0;
  // Nobody answers within 50 ms, so the call gives up with -5.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_TRANS_CallRemoteProcess(c_, 0x30209, nullptr, 0, &result, &answer, 50),
            -5);
  // A matching answer handed in wakes the caller.
  std::thread t([&] {
    // The slot is in use only while the main thread waits in its call, so its appearance is the
    // signal to answer. A failed ASSERT here ends this lambda, not the test.
    ASSERT_TRUE(WaitReal([&] {
      std::lock_guard<std::mutex> lk(c_->transLock);
      for (const auto& s : c_->transSlots)
        if (s.bUsed) return true;
      return false;
    }, 5000));
    NPC_DWORD id = 0, serial = 0;
    {
      std::lock_guard<std::mutex> lk(c_->transLock);
      for (const auto& s : c_->transSlots)
        if (s.bUsed) {
          // The answer must carry the id and the serial of the waiting slot, so both are copied
          // under the lock.
          id = s.dwTransId;
          serial = s.dwTransSerial;
        }
    }
    // A 40-byte head and 3 body bytes: the total 43 at offset 4, the result 7 at 32 and the body
    // length 3 at 36. The caller gets the 7 and the three bytes.
    std::vector<NPC_BYTE> pkt(43, 0);
    npc::WrLe32(pkt.data(), 0xFFFFFFFFu);
    npc::WrLe32(pkt.data() + 4, 43);
    npc::WrLe16(pkt.data() + 16, 0x0100);
    npc::WrLe16(pkt.data() + 18, 1);
    npc::WrLe32(pkt.data() + 20, 0x30209);
    npc::WrLe32(pkt.data() + 24, id);
    npc::WrLe32(pkt.data() + 28, serial);
    npc::WrLe32(pkt.data() + 32, 7);
    npc::WrLe32(pkt.data() + 36, 3);
    pkt[40] = 'a';
    EXPECT_TRUE(NPC_F_MPI_MON_CLT_PR_DoRecvTrans(c_, pkt.data(), NPC_INT(pkt.size())));
  });
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_TRANS_CallRemoteProcess(c_, 0x30209, nullptr, 0, &result, &answer,
                                                         10000),
            0);
  // A std::thread must be joined before it is destroyed, or the program terminates.
  t.join();
  EXPECT_EQ(result, 7);
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0], 'a');
  // The request went into the up-order queue and the work thread dropped it.
  ASSERT_NO_FATAL_FAILURE(Passes(3));
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_GetCount(c_->hUpOrderQueue), 0);
}
