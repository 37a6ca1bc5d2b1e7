// The server-link monitor's rules on the injectable clock: a dropped link
// is seen within 3.5 s, a reconnect that never completes falls back after
// 24 s and the next request waits 5 s, and state changes are saved once,
// 2 s after the first. The passes are driven by the test; the link is
// absent (never connected), the bus scripted.
#include <gtest/gtest.h>

#include <cstring>

#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/client/ClientFixture.h"

using npc::Clock;
using npc::test::ClientEnvFixture;
using npc::test::ScriptedBus;

namespace {

class LinkMonitorTest : public ClientEnvFixture {
 protected:
  void SetUp() override {
    ClientEnvFixture::SetUp();
    NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(false);
    c_ = Rec(NPC_F_MPI_MON_CLT_CreateClient("accounts.example", 8300, 0));
    ASSERT_NE(c_, nullptr);
    std::strcpy(c_->sUserId, "alice");
    Clock::UseManual();
    Clock::SetWallTime(1700000000);
    // Start on a whole second.
    Clock::Advance(1000 - Clock::NowMs() % 1000);
  }
  void TearDown() override {
    Clock::UseReal();
    NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(true);
    ClientEnvFixture::TearDown();
  }
  // One pass every 500 ms until the state is want; the clock time it took.
  NPC_UINT64 PassUntil(NPC_INT want, NPC_UINT64 limitMs) {
    const NPC_UINT64 start = Clock::NowMs();
    while (Clock::NowMs() - start <= limitMs) {
      Clock::Advance(500);
      NPC_F_MPI_MON_CLT_PR_SLPS_DoCheckSrvState(c_);
      if (NPC_F_MPI_MON_CLT_GetLoginStatus(c_) == want) return Clock::NowMs() - start;
    }
    return UINT64_MAX;
  }
  _NPC_S_MPI_MON_CLIENT_DATA* c_ = nullptr;
};

}  // namespace

TEST_F(LinkMonitorTest, ADroppedLinkThenAReconnectThatNeverCompletes) {
  // Online, checked just now; the link is gone from here on.
  NPC_F_MPI_MON_CLT_PR_SLPS_SetState(c_, 4);
  c_->tLastCheckSec = Clock::NowMs();
  EXPECT_LE(PassUntil(0, 10000), 3500u);
  // The bus is not at its server: the monitor waits in state 0.
  EXPECT_EQ(PassUntil(1, 10000), UINT64_MAX);
  // It is, and names another account server: a reconnect is asked for at once.
  {
    ScriptedBus& b = ScriptedBus::Get();
    std::lock_guard<std::mutex> lk(b.mu);
    b.connState = 2;
    b.authAddr = "10.20.30.40";
    b.authPort = 9100;
  }
  EXPECT_EQ(PassUntil(1, 500), 500u);
  EXPECT_STREQ(c_->sAuthServerAddr, "10.20.30.40");
  EXPECT_EQ(c_->usAuthServerPort, 9100);
  EXPECT_EQ(PassUntil(2, 500), 500u) << "the link holds no reconnect request";
  // The connection never comes: back to 0 once more than 24 s passed.
  const NPC_UINT64 waited = PassUntil(0, 60000);
  EXPECT_GT(waited, 24000u);
  EXPECT_LE(waited, 25500u);
  // The next reconnect request no sooner than 5 s later.
  const NPC_UINT64 gap = PassUntil(1, 60000);
  EXPECT_GE(gap, 5000u);
  EXPECT_LE(gap, 6000u);
}

TEST_F(LinkMonitorTest, ANetworkDownWhileOnlineFallsBackAndProbesAtMostEveryMinute) {
  NPC_F_MPI_MON_CLT_PR_SLPS_SetState(c_, 4);
  c_->tLastCheckSec = Clock::NowMs();
  c_->hServerRpc = nullptr;
  NPC_F_MPI_MON_CLT_SetNetState(0);
  // The network state changed on the wall clock, which follows the manual one.
  EXPECT_LE(PassUntil(0, 10000), 3500u);
  // While the network is down, the state stays 0 even with the bus at its server.
  ScriptedBus::Get().connState = 2;
  EXPECT_EQ(PassUntil(1, 5000), UINT64_MAX);
  NPC_F_MPI_MON_CLT_SetNetState(1);
  EXPECT_NE(PassUntil(1, 6000), UINT64_MAX);
}

TEST_F(LinkMonitorTest, TwoStateChangesASecondApartAreSavedOnce) {
  for (auto id : {1u, 2u}) {
    _NPC_S_MPI_MON_DEV_NODE n;
    n.dwNodeId = id;
    n.dwNodeType = 3;
    std::snprintf(n.sDevId, sizeof n.sDevId, "DEV%u", id);
    n.ucOnline = 1;
    ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_AddNode(c_, n), 1);
  }
  NPC_F_MPI_MON_CLT_PR_SLPS_DoLocalSrvTimer(c_);  // saves the added nodes
  const int base = files_.Writes();
  NPC_F_MPI_MON_CLT_PR_SLPS_DoLocalSrvTimer(c_);
  EXPECT_EQ(files_.Writes(), base) << "nothing unsaved";
  ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevState(c_, "DEV1", 0), 1);
  Clock::Advance(1000);
  ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevState(c_, "DEV2", 0), 1);
  Clock::Advance(500);
  NPC_F_MPI_MON_CLT_PR_SLPS_DoLocalSrvTimer(c_);
  EXPECT_EQ(files_.Writes(), base) << "1.5 s after the first change";
  Clock::Advance(500);
  NPC_F_MPI_MON_CLT_PR_SLPS_DoLocalSrvTimer(c_);
  EXPECT_EQ(files_.Writes(), base + 1) << "2 s after the first change";
  for (int i = 0; i < 6; ++i) {
    Clock::Advance(500);
    NPC_F_MPI_MON_CLT_PR_SLPS_DoLocalSrvTimer(c_);
  }
  EXPECT_EQ(files_.Writes(), base + 1);
  std::vector<uint8_t> data;
  ASSERT_TRUE(files_.Get("npc_mpi_mon_v5_user_node_alice.dat", &data));
  EXPECT_EQ(data[180], 0) << "DEV1 saved offline";
  EXPECT_EQ(data[268 + 180], 0) << "DEV2 saved offline";
}

TEST_F(LinkMonitorTest, CharsetArgumentsAndGetLoginStatusWithoutAClient) {
  EXPECT_EQ(NPC_F_MPI_MON_CLT_SetCharset(nullptr, 0), 0);
  EXPECT_EQ(LastCode(), 12);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_SetCharset(c_, 2), 0);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_SetCharset(c_, 1), 0) << "no link: not sent";
  EXPECT_EQ(c_->dwCharset.load(), 0u);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetLoginStatus(nullptr), -1);
  EXPECT_EQ(LastCode(), 12);
}
