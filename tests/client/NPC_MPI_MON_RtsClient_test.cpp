// The RTS client: one call makes a connected local-list client, one call
// takes it and its environment down again.
#include <gtest/gtest.h>

#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_RtsClient.h"
#include "tests/client/ClientFixture.h"

using npc::test::ClientEnvFixture;

namespace {

class RtsClientTest : public ClientEnvFixture {};

TEST_F(RtsClientTest, MakesAConnectedLocalListClientAndTakesItDown) {
  for (int round = 0; round < 2; ++round) {
    NPC_HANDLE h = NPC_F_MPI_MON_RTS_CreateClient("127.0.0.1", 8300);
    ASSERT_NE(h, nullptr) << LastCode();
    EXPECT_EQ(NPC_F_MPI_MON_CLT_GetClient(), h);
    EXPECT_TRUE(Rec(h)->bLocalList.load());
    EXPECT_GE(Rec(h)->iConnState.load(), 2);  // connected (local lists: signed in at once)
    NPC_F_MPI_MON_RTS_DestroyClient(h);
    EXPECT_EQ(NPC_F_MPI_MON_CLT_GetClient(), nullptr);
  }
  NPC_HANDLE h = NPC_F_MPI_MON_RTS_CreateClientEx("127.0.0.1", 8300);
  ASSERT_NE(h, nullptr);
  NPC_F_MPI_MON_RTS_DestroyClient(h);
  NPC_F_MPI_MON_RTS_DestroyClient(nullptr);  // nothing left: harmless
}

}  // namespace
