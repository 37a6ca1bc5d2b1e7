// The device net-port server on a local-list client (no cloud bus): its
// codes without a cloud login, the device-state list and the null cases.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_DevNetPort.h"
#include "tests/client/ClientFixture.h"

using npc::test::ClientEnvFixture;
using npc::test::ScriptedBus;

namespace {

// Drives the net-port calls with no network peer behind them. Without a login the mapping calls
// must fail and leave portMap empty. The device-state list lives in the server record as a count,
// iDevStateNum, and a byte buffer, devStateList, which have to agree. Entries are added first, a
// query through the shared ScriptedBus then fills in their states, and GetDevState reads them back
// by id.
class DevNetPortTest : public ClientEnvFixture {};

TEST_F(DevNetPortTest, WithoutACloudLoginNothingIsMapped) {
  auto* s = NPC_F_MPI_MON_DNP_CreateDevNetPortServer("127.0.0.1", 8300, "user", "pw");
  ASSERT_NE(s, nullptr);
  // The monitor client exists even without a login, so the failures below come from the missing
  // login and not from a missing client.
  ASSERT_NE(s->hMonClient, nullptr);
  EXPECT_EQ(std::strlen(s->sUserName), 4u);
  // No password is kept in the record.
  EXPECT_EQ(memmem(s, sizeof *s, "pw\0", 3), nullptr);
  NPC_INT state = NPC_F_MPI_MON_DNP_CheckSrvConnState(s);
  EXPECT_NE(state, 2) << "no cloud login on local lists";
  NPC_USHORT port = 0;
  EXPECT_EQ(NPC_F_MPI_MON_DNP_AddPort(s, "ZVDEV", &port, 0), NPC_D_MPI_MON_DNP_NOT_LOGGED_IN);
  // Port 0 asks the server to choose one; on failure nothing is written back.
  EXPECT_EQ(port, 0);
  port = 40000;
  EXPECT_EQ(NPC_F_MPI_MON_DNP_AddPortByChNo(s, "ZVDEV", 2, &port, 0),
            NPC_D_MPI_MON_DNP_NOT_LOGGED_IN);
  EXPECT_EQ(NPC_F_MPI_MON_DNP_AddPortByDestAddr(s, "ZVDEV", "127.0.0.1", 80, &port, 0),
            NPC_D_MPI_MON_DNP_NOT_LOGGED_IN);
  EXPECT_EQ(NPC_F_MPI_MON_DNP_ConnDevAtCloud(s, "ZVDEV", 0), nullptr);
  // A refused call leaves no half-made entry behind, whichever of the four was used.
  for (auto* m : s->portMap) EXPECT_EQ(m, nullptr);
  NPC_F_MPI_MON_DNP_DelPort(s, 40000);  // nothing to delete
  NPC_F_MPI_MON_DNP_DestroyDevNetPortServer(s);
}

TEST_F(DevNetPortTest, DeviceStateList) {
  auto* s = NPC_F_MPI_MON_DNP_CreateDevNetPortServer("127.0.0.1", 8300, "u", "p");
  ASSERT_NE(s, nullptr);
  NPC_DWORD st = 99;
  EXPECT_FALSE(NPC_F_MPI_MON_DNP_DevState_GetDevState(s, "A", &st));
  EXPECT_TRUE(NPC_F_MPI_MON_DNP_DevState_AddDev(s, "A"));
  // This id has 35 characters, so its last four, "HARS", are cut off.
  EXPECT_TRUE(NPC_F_MPI_MON_DNP_DevState_AddDev(s, "B-WITH-A-VERY-LONG-ID-OVER-31-CHARS"));
  EXPECT_EQ(s->iDevStateNum, 2);
  // Two entries take 72 bytes, 36 each: room for a 32-byte id with its NUL and a 4-byte state.
  EXPECT_EQ(s->devStateList.size(), 72u);
  ASSERT_TRUE(NPC_F_MPI_MON_DNP_DevState_GetDevState(s, "A", &st));
  // A listed device that was not yet asked about reads 0, the same as one reported with state 0.
  // Only an id that is not listed makes the call return false.
  EXPECT_EQ(st, 0u);
  // Ids are kept to 31 characters.
  EXPECT_TRUE(NPC_F_MPI_MON_DNP_DevState_GetDevState(s, "B-WITH-A-VERY-LONG-ID-OVER-31-C", &st));
  NPC_F_MPI_MON_DNP_DevState_ClearList(s);
  EXPECT_FALSE(NPC_F_MPI_MON_DNP_DevState_GetDevState(s, "A", &st));
  NPC_F_MPI_MON_DNP_DestroyDevNetPortServer(s);
}

TEST_F(DevNetPortTest, DeviceStateQueryFillsTheListedEntries) {
  auto* s = NPC_F_MPI_MON_DNP_CreateDevNetPortServer("127.0.0.1", 8300, "u", "p");
  ASSERT_NE(s, nullptr);
  ScriptedBus& bus = ScriptedBus::Get();
  NPC_INT result = -1;
  // An empty list is not asked for.
  EXPECT_FALSE(NPC_F_MPI_MON_DNP_DevState_RequQueryDevState(s, &result, 1000));
  EXPECT_TRUE(bus.stateQueries.empty());
  ASSERT_TRUE(NPC_F_MPI_MON_DNP_DevState_AddDev(s, "ONLINE-1"));
  ASSERT_TRUE(NPC_F_MPI_MON_DNP_DevState_AddDev(s, "OFFLINE-2"));
  // A repeated id is not merged: it takes an entry of its own, and the query below carries 3
  // entries.
  ASSERT_TRUE(NPC_F_MPI_MON_DNP_DevState_AddDev(s, "ONLINE-1"));
  {
    // The script is written under the bus's mutex, and the block releases it before the query
    // runs.
    std::lock_guard<std::mutex> lk(bus.mu);
    bus.devStates = {{"ONLINE-1", 1}, {"OFFLINE-2", 0}};
    bus.stateWord = 30;
  }
  ASSERT_TRUE(NPC_F_MPI_MON_DNP_DevState_RequQueryDevState(s, &result, 1000));
  EXPECT_EQ(result, 30);
  EXPECT_EQ(s->iLastQueryResult, 30);
  // Comparing the whole vector checks two things at once: one query was sent, and it held 3
  // entries.
  ASSERT_EQ(bus.stateQueries, std::vector<NPC_INT>{3});
  NPC_DWORD st = 99;
  ASSERT_TRUE(NPC_F_MPI_MON_DNP_DevState_GetDevState(s, "ONLINE-1", &st));
  EXPECT_EQ(st, 1u);
  ASSERT_TRUE(NPC_F_MPI_MON_DNP_DevState_GetDevState(s, "OFFLINE-2", &st));
  EXPECT_EQ(st, 0u);
  // A failed query leaves the states and the last result as they were.
  bus.stateQueryFails = true;
  result = -1;
  EXPECT_FALSE(NPC_F_MPI_MON_DNP_DevState_RequQueryDevState(s, &result, 1000));
  // The caller's result is not written on failure either, so the -1 set before the call survives.
  EXPECT_EQ(result, -1);
  EXPECT_EQ(s->iLastQueryResult, 30);
  ASSERT_TRUE(NPC_F_MPI_MON_DNP_DevState_GetDevState(s, "ONLINE-1", &st));
  EXPECT_EQ(st, 1u);
  bus.stateQueryFails = false;
  // A list whose count and size disagree is not sent.
  s->iDevStateNum = 4;
  // The buffer holds 3 entries, 108 bytes, while a count of 4 would need 144, so the call fails
  // before it reaches the bus.
  EXPECT_FALSE(NPC_F_MPI_MON_DNP_DevState_RequQueryDevState(s, &result, 1000));
  // The two queries are the successful one and the scripted failure; the mismatched list added
  // none.
  EXPECT_EQ(bus.stateQueries.size(), 2u);
  // The true count is put back so that the record is consistent when it is destroyed.
  s->iDevStateNum = 3;
  NPC_F_MPI_MON_DNP_DestroyDevNetPortServer(s);
  EXPECT_FALSE(NPC_F_MPI_MON_DNP_DevState_RequQueryDevState(nullptr, &result, 0));
}

TEST_F(DevNetPortTest, NullArguments) {
  NPC_USHORT port = 0;
  EXPECT_EQ(NPC_F_MPI_MON_DNP_AddPort(nullptr, "X", &port, 0), NPC_D_MPI_MON_DNP_NO_CLIENT);
  // A null server has a state value of its own, 9, distinct from the logged-in state 2.
  EXPECT_EQ(NPC_F_MPI_MON_DNP_CheckSrvConnState(nullptr), 9);
  EXPECT_EQ(NPC_F_MPI_MON_DNP_ConnDevAtCloud(nullptr, "X", 0), nullptr);
  NPC_BYTE buf[8];
  NPC_INT len = 5;
  EXPECT_FALSE(NPC_F_MPI_MON_DNP_GetData(nullptr, buf, sizeof buf, &len, 0));
  // The length is set to 0 even when the read fails, so the old 5 cannot be taken for received
  // data.
  EXPECT_EQ(len, 0);
  EXPECT_FALSE(NPC_F_MPI_MON_DNP_SendData(nullptr, buf, 1, 0));
  EXPECT_FALSE(NPC_F_MPI_MON_DNP_SetP2pPortDataCallback(nullptr, nullptr, nullptr));
  EXPECT_FALSE(NPC_F_MPI_MON_DNP_DevState_AddDev(nullptr, "X"));
  // Both of these return nothing, so the check is simply that a null server does not crash them.
  NPC_F_MPI_MON_DNP_DelPort(nullptr, 1);
  NPC_F_MPI_MON_DNP_DestroyDevNetPortServer(nullptr);
  // The settings are read without a server, so they do not belong to any one record.
  EXPECT_EQ(NPC_F_MPI_MON_DNP_Settings().sUdpTransUserName, "mesktrolvand");
}

}  // namespace
