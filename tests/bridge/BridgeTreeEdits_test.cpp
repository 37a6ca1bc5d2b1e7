// The bridge's tree edits through the real library against the account-server
// simulator: a cloud DVR added, renamed, its connection read back and
// changed, then deleted, each seen in the client's tree.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <string>

#include "bridge/VXSClient.h"
#include "bridge/VXSLibrary.h"
#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using npc::test::PeerProcess;

namespace {
// The result points into the given vector and is valid only until that vector is assigned or
// changed. The whole name must match: "Yard" does not find "Yard 2".
const _NPC_S_MPI_MON_DEV_NODE* Find(const std::vector<_NPC_S_MPI_MON_DEV_NODE>& tree,
                                     const std::string& name) {
  for (const auto& n : tree)
    if (name == n.sNodeName) return &n;
  return nullptr;
}
}  // namespace

TEST(BridgeTreeEdits, TheLibraryTableReachesTheNodeInterface) {
  const VXSLibrary l = VXSLibraryFromNpc();
  EXPECT_NE(l.kpsAddCatalogNode, nullptr);
  EXPECT_NE(l.addDevNode, nullptr);
  EXPECT_NE(l.delDevNode, nullptr);
  EXPECT_NE(l.modifyNodeName, nullptr);
  EXPECT_NE(l.addP2pCloudDev, nullptr);
  EXPECT_NE(l.addDirectCamera, nullptr);
  EXPECT_NE(l.modifyDirectDev, nullptr);
  EXPECT_NE(l.queryDevNodeInfo, nullptr);
  // Starts at a value other than the expected one, so the 0 checked below must have been written
  // by the call.
  NPC_INT count = 7;
  void* list = nullptr;
  ASSERT_NE(l.getDevPromptList, nullptr);
  // The call is made without a client and must still return 1 with an empty list.
  EXPECT_EQ(l.getDevPromptList(nullptr, &count, &list), 1);
  EXPECT_EQ(count, 0);
}

TEST(BridgeTreeEdits, AddRenameQueryChangeAndDeleteACloudDvr) {
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  const std::string data = npc::test::MakeScratchDir("bridge_tree_edits");
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  PeerProcess server("account_server/main.py", {"--demo"});
  ASSERT_TRUE(server.started());
  VXSClient& c = VXSClient::shareClient();
  ASSERT_EQ(c.initClient(), 0);
  c.setAddress("127.0.0.1");
  c.setPort(static_cast<uint32_t>(server.port()));
  c.setLanguage("English");
  c.setCustomFlag("macclient");
  c.setDeviceFlag("bridge-tree-test");
  c.startServer();
  ASSERT_EQ(c.loginWithUser("demo", "demo1234"), 0);
  // The snapshots below are taken from the library's own client data, so the edits made through
  // the bridge are checked in the library's list and not in the bridge's copy of it.
  auto* client = static_cast<_NPC_S_MPI_MON_CLIENT_DATA*>(NPC_F_MPI_MON_CLT_GetClient());
  ASSERT_NE(client, nullptr);

  VXSDevNodeItem dvr;
  dvr.nodeType = 1;
  dvr.parentNodeId = 0;
  dvr.nodeName = "Yard";
  dvr.iConnMode = 2;
  dvr.sDeviceId = "ZV7777777777";
  dvr.sUserId = "admin";
  dvr.sUserPwd = "secret";
  // The two channels become camera nodes named after the DVR with a number added, which is why
  // "Yard 2" is looked for below.
  dvr.iChannel = 2;
  ASSERT_EQ(c.addDeviceNode(dvr), 0);
  // A snapshot shows the list at the moment of the call, so a new one is taken after each edit
  // that is checked in the tree.
  auto tree = NPC_F_MPI_MON_CLT_PR_DevList_Snapshot(client);
  const auto* yard = Find(tree, "Yard");
  ASSERT_NE(yard, nullptr);
  EXPECT_NE(Find(tree, "Yard 2"), nullptr);

  VXSDevNodeItem item;
  // yard points into tree, so its fields are read here, before the next snapshot is assigned to
  // tree and leaves the pointer dangling.
  item.nodeId = yard->dwNodeId;
  item.nodeType = 1;
  item.devId = yard->sDevId;
  ASSERT_EQ(c.modifyServerDevOrNodeName(item, "Garden"), 0);
  tree = NPC_F_MPI_MON_CLT_PR_DevList_Snapshot(client);
  EXPECT_NE(Find(tree, "Garden"), nullptr);

  ASSERT_EQ(c.queryDeviceNodeInfo(item), 0);
  // The test never set a connection mode on item, so the 2 that was given to dvr has come back
  // through the query.
  EXPECT_EQ(item.iConnMode, 2);

  // Starting from a copy keeps the node's id and type the same on both sides, so the two arguments
  // describe one node before and after the change.
  VXSDevNodeItem change = item;
  change.iConnMode = 2;
  change.sDeviceId = "ZV8888888888";
  change.sUserId = "op";
  change.sUserPwd = "pw2";
  ASSERT_EQ(c.modifyDeviceConnectParam(item, change), 0);

  // item still identifies the node after the rename, because its id has not changed.
  ASSERT_EQ(c.deleteDeviceNode(item), 0);
  tree = NPC_F_MPI_MON_CLT_PR_DevList_Snapshot(client);
  EXPECT_EQ(Find(tree, "Garden"), nullptr);
  EXPECT_EQ(Find(tree, "Yard 1"), nullptr) << "the cameras go with their DVR";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
