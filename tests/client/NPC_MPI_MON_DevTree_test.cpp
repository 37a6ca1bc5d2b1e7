// The device tree and the device-parameter list on their own: the cloud-id
// vendor rules, subtree deletes and refused cycles, one push per state
// change, the compound items into both lists, the per-user files through a
// file performer (decoded by an independent reader) and a DVR's connection
// change.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/client/NPC_MPI_MON_ClientLists.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "npc/runtime/NPC_TOOLS_ComplexRecord.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/TestPaths.h"

using npc::test::ClientEnvFixture;

namespace {

// These tests feed nodes, connection parameters and encoded server bodies to the client's two
// lists, one holding the tree nodes and one the connection entries, then read them back. Small
// builders make the nodes, connection texts and wire items, and the fixture gives each list test a
// fresh client for the user alice. Changes go in through the list calls or through the compound
// codec and its parser, and are checked by snapshot, by lookup, by the push queue or in the saved
// files. The push queue is shared state within a test, so it is drained before a step whose pushes
// are counted.
_NPC_S_MPI_MON_DEV_NODE MakeNode(NPC_DWORD id, NPC_DWORD parent, NPC_DWORD type,
                                 const char* devId = "", NPC_BYTE online = 1) {
  _NPC_S_MPI_MON_DEV_NODE n;
  n.dwNodeId = id;
  n.dwParentNodeId = parent;
  n.dwNodeType = type;
  std::snprintf(n.sNodeName, sizeof n.sNodeName, "node %u", id);
  std::snprintf(n.sDevId, sizeof n.sDevId, "%s", devId);
  n.ucOnline = online;
  return n;
}

// The text is built by the product's own setter, so list code that parses it sees a well-formed
// value. Port 34567 and the user and password are fixed; a test varies the device id, address,
// channel and stream, the parts it later compares.
std::string Conn(const char* devId, const char* ip, int ch, int stream, int vendor = 1009) {
  char text[1024] = {};
  NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, vendor, devId, ip, 34567, "admin", "pw", ch,
                                            stream);
  return text;
}

// Longitude -5 and prompt id 9 are markers: they must come out unchanged after encoding, parsing
// and saving. The popedom count is not set here, so a test that needs rights in the item sets it
// itself. The connection text is stored as given, valid or not.
_NPC_S_MPI_MON_UDMK_DEV_ITEM Item(NPC_DWORD id, NPC_DWORD parent, NPC_BYTE type, const char* devId,
                                  NPC_INT mode, const std::string& conn) {
  _NPC_S_MPI_MON_UDMK_DEV_ITEM it;
  it.dwNodeId = id;
  it.dwParentNodeId = parent;
  it.ucNodeType = type;
  it.usVendorId = 1009;
  std::snprintf(it.sNodeName, sizeof it.sNodeName, "item %u", id);
  std::snprintf(it.sDevId, sizeof it.sDevId, "%s", devId);
  it.iConnMode = mode;
  std::snprintf(it.sConnParam, sizeof it.sConnParam, "%s", conn.c_str());
  it.ucIfPtz = 1;
  it.iLongitude = -5;
  it.iPromptId = 9;
  return it;
}

class DevTreeTest : public ClientEnvFixture {
 protected:
  // The base set-up runs first because creating the client relies on the environment it prepares.
  // The user id is written straight into the record, without a login; it also becomes the last
  // part of the per-user file names, as in npc_mpi_mon_v5_user_node_alice.dat.
  void SetUp() override {
    ClientEnvFixture::SetUp();
    c_ = Rec(NPC_F_MPI_MON_CLT_CreateClient("cloud.example", 8300, 0));
    ASSERT_NE(c_, nullptr);
    std::strcpy(c_->sUserId, "alice");
  }
  // Counting empties the queue, so a second call without a new change gives 0, and a bare call
  // serves to discard earlier pushes. The length goes in as the room in the buffer and comes back
  // as the message size, so it is set again before each read; otherwise a short message would
  // shrink the room offered to the next one.
  int Pushes() {
    int n = 0;
    std::vector<uint8_t> buf(2048);
    NPC_INT len = NPC_INT(buf.size());
    while (NPC_F_TOOLS_QUEUE_GetData(c_->hPushQueue, buf.data(), &len, 0)) {
      ++n;
      len = NPC_INT(buf.size());
    }
    return n;
  }
  // The ids come in list order, not sorted, so comparisons with this result also check where
  // deletes and appends leave the remaining nodes.
  std::vector<NPC_DWORD> Ids() {
    std::vector<NPC_DWORD> ids;
    for (const auto& n : NPC_F_MPI_MON_CLT_PR_DevList_Snapshot(c_)) ids.push_back(n.dwNodeId);
    return ids;
  }
  _NPC_S_MPI_MON_CLIENT_DATA* c_ = nullptr;
};

}  // namespace

// The cases turn on length as well as prefix: "xm" with 12 characters gives 2060, with 11 it falls
// back to 1009. "zn" is also known at 10 characters, 16 characters without a known prefix give
// 2060, and the prefix is case-sensitive, so "XM" gives 1009.
TEST(DevTreeVendor, CloudIdRules) {
  struct Case {
    const char* id;
    NPC_INT vendor;
  } cases[] = {
      {"xm0123456789", 2060}, {"dh0123456789", 2020}, {"zn0123456789", 2190},
      {"ab0123456789", 1009}, {"XM0123456789", 1009}, {"0123456789abcdef", 2060},
      {"zn01234567", 2190},   {"ab01234567", 1009},   {"xm012345678", 1009},
      {"", 1009},             {"xm", 1009},
  };
  for (const auto& c : cases) {
    // Starting from -1, which no case expects, shows an output that was never written even though
    // the call returned 1.
    NPC_INT v = -1;
    EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_ParserVendorIdByZvid(c.id, &v), 1);
    EXPECT_EQ(v, c.vendor) << c.id;
  }
}

TEST_F(DevTreeTest, VendorMappingReplacesOnlyByANonZeroTarget) {
  // The entries start at offsets 0, 104 and 208, each with its source vendor at the start and its
  // target 36 bytes further on. The buffer is zeroed, so the second entry, for 2020, has target 0
  // without a write of its own.
  std::vector<NPC_BYTE> map(3 * NPC_D_MPI_MON_VENDOR_MAP_ENTRY_SIZE, 0);
  npc::WrLe32(map.data(), 1009);
  npc::WrLe32(map.data() + 36, 2500);
  npc::WrLe32(map.data() + 104, 2020);  // target 0: stays
  npc::WrLe32(map.data() + 208, 1009);  // a second entry for 1009 is never reached
  npc::WrLe32(map.data() + 208 + 36, 7);
  NPC_F_MPI_MON_CLT_PR_SetVendorMapList(c_, map.data(), 3);
  NPC_DWORD v = 1009;
  // The return value tells whether an entry was found, not whether the id changed: 1009 becomes
  // 2500 with 1, 2020 stays 2020 with 1 as its target is 0, and 42 has no entry and gives 0. The
  // value 2500 also shows that the first of the two entries for 1009 wins over the one with target
  // 7.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_TransVendorId(c_, &v), 1);
  EXPECT_EQ(v, 2500u);
  v = 2020;
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_TransVendorId(c_, &v), 1);
  EXPECT_EQ(v, 2020u);
  v = 42;
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_TransVendorId(c_, &v), 0);
  EXPECT_EQ(v, 42u);
}

TEST_F(DevTreeTest, SubtreeDeleteTakesEveryDescendantAndKeepsTheTailRight) {
  // 1 -> 2 -> 3 -> 4, 1 -> 5, a sibling tree 6 -> 7; nodes out of order.
  for (auto n : {MakeNode(1, 0, 0), MakeNode(4, 3, 2, "D"), MakeNode(2, 1, 0), MakeNode(6, 0, 0),
                 MakeNode(3, 2, 1, "D"), MakeNode(5, 1, 3, "E"), MakeNode(7, 6, 3, "F")})
    ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_AddNode(c_, n), 1);
  // An unknown id gives 0 and must leave the list alone; the order checked after the next delete
  // would show a node lost here.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_DeleteNodeAndSubNode_Lock(c_, 99), 0);
  ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_DeleteNodeAndSubNode_Lock(c_, 2), 1);
  // The nodes went in as 1, 4, 2, 6, 3, 5, 7. Deleting 2 takes 3 and then 4, although 4 stands
  // before both of its ancestors in the list, so one forward pass that looks only for parents
  // already marked would miss it. The survivors keep their order.
  EXPECT_EQ(Ids(), (std::vector<NPC_DWORD>{1, 6, 5, 7}));
  // Deleting the last node, then appending: the new node is last.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_DeleteNodeAndSubNode_Lock(c_, 7), 1);
  // Removing the last node moves the end of the list. If the delete left the old end in place,
  // this append would hang on a removed node and 8 would be absent from the ids.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_AddNode(c_, MakeNode(8, 6, 3, "G")), 1);
  EXPECT_EQ(Ids(), (std::vector<NPC_DWORD>{1, 6, 5, 8}));
  // A state change finds the appended node through the index.
  Pushes();
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevState(c_, "G", 0), 1);
  // By now 2 and its subtree are gone, so 1 has only 5 below it. Node 8 stays because its parent
  // is 6, although it was added last.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_DeleteNodeAndSubNode_Lock(c_, 1), 1);
  EXPECT_EQ(Ids(), (std::vector<NPC_DWORD>{6, 8}));
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevState(c_, "E", 0), 0) << "deleted with 1";
}

TEST_F(DevTreeTest, ANodeThatWouldCloseACycleIsRefused) {
  ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_AddNode(c_, MakeNode(1, 0, 0)), 1);
  ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_AddNode(c_, MakeNode(2, 1, 0)), 1);
  // The parent named is the node itself, the shortest possible cycle. It has to be caught before
  // the node is in the list, when a search for its parent there would find nothing.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_AddNode(c_, MakeNode(3, 3, 0)), 0) << "its own parent";
  // 1 moved under its grandchild 2 would loop.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_AddUpdateDevNodeData(c_, MakeNode(1, 2, 0)), 0);
  // An orphan 5 -> 4 exists; 4 under 5 would loop as well.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_AddNode(c_, MakeNode(5, 4, 0)), 1);
  // Node 5 was accepted although its parent 4 did not exist, so a missing parent is no reason to
  // refuse. Adding 4 under 5 would close 4 -> 5 -> 4, which shows that the check has to follow
  // parents through orphans too, not just through chains that reach a root.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_AddNode(c_, MakeNode(4, 5, 0)), 0);
  EXPECT_EQ(Ids(), (std::vector<NPC_DWORD>{1, 2, 5}));
  // A subtree delete of a tree read with a loop still ends.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_DeleteNodeAndSubNode_Lock(c_, 1), 1);
  EXPECT_EQ(Ids(), (std::vector<NPC_DWORD>{5}));
}

TEST_F(DevTreeTest, TheSameStateTwiceGivesOnePushPerNode) {
  // A DVR and its two cameras share the device id; a folder never changes.
  for (auto n : {MakeNode(1, 0, 0, "DVR1"), MakeNode(2, 1, 1, "DVR1"), MakeNode(3, 2, 2, "DVR1"),
                 MakeNode(4, 2, 2, "DVR1"), MakeNode(5, 1, 3, "IPC")})
    ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_AddNode(c_, n), 1);
  // The result is the number of nodes whose state changed. Node 1 carries the same device id but
  // has type 0, the folder type, so only 2, 3 and 4 count. The second call finds them at 0 already
  // and gives 0, and the queue still holds three pushes, not six.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevState(c_, "DVR1", 0), 3);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevState(c_, "DVR1", 0), 0);
  EXPECT_EQ(Pushes(), 3);
  EXPECT_NE(c_->tFirstUnsavedStateSec.load(), 0u) << "the save is noted";
  // Going back to 1 is a real change again, so each of the three nodes is pushed once more. The
  // earlier count emptied the queue, so these three are new ones.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevState(c_, "DVR1", 1), 3);
  EXPECT_EQ(Pushes(), 3);
}

TEST_F(DevTreeTest, ItemsFillBothListsByNodeTypeAndMode) {
  std::vector<_NPC_S_MPI_MON_UDMK_DEV_ITEM> items = {
      Item(1, 0, 0, "", 0, ""),                                  // folder: node only
      Item(2, 1, 1, "CLOUD1", 2, Conn("zn01234567", "0.0.0.0", 0, 0)),
      Item(3, 1, 3, "SRV1", 1, "not a connection text"),         // mode 1: not parsed
      Item(4, 1, 3, "BAD2", 2, "not a connection text"),         // mode 2 must parse
  };
  // Through the compound codec, as the server sends them.
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0;
  for (auto& it : items) {
    // Three rights are sent with each item, while the saved nodes are later expected to have a
    // count of 0. A value of 0 here could not show that the count is dropped on the way into the
    // tree.
    it.iPopedomNum = 3;
    ASSERT_EQ(NPC_F_MPI_MON_PR_UDMK_AddDevListItem(&buf, &cap, &len, it), 1);
  }
  std::vector<_NPC_S_MPI_MON_UDMK_DEV_ITEM> parsed;
  NPC_INT cur = 0;
  ASSERT_EQ(NPC_F_MPI_MON_PR_UDMK_ParserDevListRespBody(buf, len, &cur, 4, &parsed), 1);
  // The cursor must stop exactly at the end of the body. In the login answer the device list is
  // one part of a larger body, so a parser that reads too far or stops early would be wrong there
  // as well.
  EXPECT_EQ(cur, len);
  // One byte short: refused.
  std::vector<_NPC_S_MPI_MON_UDMK_DEV_ITEM> shortRun;
  cur = 0;
  EXPECT_EQ(NPC_F_MPI_MON_PR_UDMK_ParserDevListRespBody(buf, len - 1, &cur, 4, &shortRun), 0);
  // A count the body cannot hold: refused before anything is read.
  cur = 0;
  // A count of 1 << 30 would ask for a huge allocation if it were believed. It has to be measured
  // against the bytes present first.
  EXPECT_EQ(NPC_F_MPI_MON_PR_UDMK_ParserDevListRespBody(buf, len, &cur, 1 << 30, &shortRun), 0);
  free(buf);
  ASSERT_EQ(NPC_F_MPI_MON_PR_UDMK_SaveDevNodeList(c_, parsed), 1);
  // The save fails at the fourth item but keeps what it stored before that: CLOUD1 and SRV1, hence
  // the count of 2 further down. The folder adds no entry. The node list, saved on its own, still
  // has all four nodes.
  EXPECT_EQ(NPC_F_MPI_MON_PR_UDMK_SaveDevParamList(c_, parsed), 0) << "BAD2 ends the list";
  EXPECT_EQ(Ids(), (std::vector<NPC_DWORD>{1, 2, 3, 4}));
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevParamList_Count(c_), 2);
  _NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA e;
  ASSERT_TRUE(NPC_F_MPI_MON_CLT_PR_DevParamList_Get(c_, "CLOUD1", &e));
  // The entry is looked up by the item's id CLOUD1, but its own device id comes from the parsed
  // mode 2 text. With mode 1 the text is kept word for word and never parsed, which is why SRV1
  // can hold a text that BAD2 may not.
  EXPECT_STREQ(e.sDevId, "zn01234567");
  ASSERT_TRUE(NPC_F_MPI_MON_CLT_PR_DevParamList_Get(c_, "SRV1", &e));
  EXPECT_EQ(e.tParam.dwConnMode, 1u);
  EXPECT_STREQ(e.tParam.sConnParam, "not a connection text");
  // Every node starts online with popedom count 0; the item's fields kept.
  for (const auto& n : NPC_F_MPI_MON_CLT_PR_DevList_Snapshot(c_)) {
    EXPECT_EQ(n.ucOnline, 1);
    EXPECT_EQ(n.iPopedomNum, 0);
    EXPECT_EQ(n.iLongitude, -5);
    EXPECT_EQ(n.dwPromptId, 9u);
  }
  // A cloud state reaches the tree through the parsed id.
  Pushes();
  // Node 2 carries the id CLOUD1, not zn01234567. The state reaches it only because the parameter
  // entry links the parsed id to the item's id, so a direct search of the tree for the cloud id
  // would change nothing.
  NPC_F_MPI_MON_DevParamList_SetDevState(c_, "zn01234567", 0);
  _NPC_S_MPI_MON_DEV_NODE n2;
  ASSERT_TRUE(NPC_F_MPI_MON_CLT_PR_DevList_GetNodeCopy(c_, 2, &n2));
  EXPECT_EQ(n2.ucOnline, 0);
  EXPECT_EQ(Pushes(), 1);
  // Zero items empty both lists.
  ASSERT_EQ(NPC_F_MPI_MON_PR_UDMK_SaveDevNodeList(c_, {}), 1);
  ASSERT_EQ(NPC_F_MPI_MON_PR_UDMK_SaveDevParamList(c_, {}), 1);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_Count(c_), 0);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevParamList_Count(c_), 0);
}

TEST_F(DevTreeTest, AnArrayOfAnotherTypeFailsTheItem) {
  auto it = Item(2, 0, 3, "X", 2, Conn("X", "0.0.0.0", 0, 0));
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0;
  ASSERT_EQ(NPC_F_MPI_MON_PR_UDMK_AddDevListItem(&buf, &cap, &len, it), 1);
  // The empty BYTE array is the last 9 bytes: its type index becomes INT.
  buf[len - 8] = NPC_BYTE(NPC_D_DS_CPX_ARRAY_INT);
  std::vector<_NPC_S_MPI_MON_UDMK_DEV_ITEM> parsed;
  NPC_INT cur = 0;
  EXPECT_EQ(NPC_F_MPI_MON_PR_UDMK_ParserDevListRespBody(buf, len, &cur, 1, &parsed), 0);
  free(buf);
}

TEST_F(DevTreeTest, PerUserFilesGoThroughThePerformerAndDecodeIndependently) {
  for (auto n : {MakeNode(1, 0, 0), MakeNode(2, 1, 3, "IPC9")})
    ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_AddNode(c_, n), 1);
  _NPC_S_SMP_COM_BODY_MONA_DEV_PARAM p;
  std::strcpy(p.sDevId, "IPC9");
  p.dwConnMode = 0;
  p.dwVendorId = 1009;
  std::strcpy(p.sConnParam, Conn("", "10.1.2.3", 1, 0).c_str());
  ASSERT_TRUE(NPC_F_MPI_MON_CLT_PR_DevParamList_UpdateDevParam_Lock(c_, p));
  ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevListToLocalFile(c_), 1);
  ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevParamListToLocalFile(c_), 1);
  std::vector<uint8_t> nodes, params;
  NPC_DWORD version = 0;
  ASSERT_TRUE(files_.Get("npc_mpi_mon_v5_user_node_alice.dat", &nodes, &version));
  EXPECT_EQ(version, 257u);
  ASSERT_TRUE(files_.Get("npc_mpi_mon_v5_dev_param_alice.dat", &params, &version));
  // These sizes fix the layout on disk: 268 bytes for each of the two nodes and 316 for the one
  // parameter entry, with nothing before or after them. A changed record would no longer match
  // files saved earlier or the Python reader.
  EXPECT_EQ(nodes.size(), 2 * 268u);
  EXPECT_EQ(params.size(), 316u);
  // The independent reader of the records.
  std::string dir = npc::test::MakeScratchDir("devtree_files");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the reader is started. A named stream left open could leave the reader with a short
  // file.
  std::ofstream(dir + "/n.dat", std::ios::binary)
      .write(reinterpret_cast<const char*>(nodes.data()), std::streamsize(nodes.size()));
  std::ofstream(dir + "/p.dat", std::ios::binary)
      .write(reinterpret_cast<const char*>(params.data()), std::streamsize(params.size()));
  const std::string reader = npc::test::SourceDir() + "/tests/peers/account_server/user_lists.py";
  int st = -1;
  std::string out = npc::test::RunCapture("python3 " + reader + " node " + dir + "/n.dat", &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(out.find(R"("node": 2, "parent": 1, "type": 3)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("dev_id": "IPC9")"), std::string::npos) << out;
  out = npc::test::RunCapture("python3 " + reader + " param " + dir + "/p.dat", &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(out.find(R"("dev_id": "IPC9", "mode": 0, "dev_type": 0, "vendor": 1009)"),
            std::string::npos)
      << out;
  // Read back into empty lists.
  NPC_F_MPI_MON_CLT_PR_DevList_ReleaseDevList(c_);
  ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_LocalData_DownLocalDevList(c_), 1);
  ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_LocalData_DownLocalDevParamList(c_), 1);
  EXPECT_EQ(Ids(), (std::vector<NPC_DWORD>{1, 2}));
  _NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA e;
  ASSERT_TRUE(NPC_F_MPI_MON_CLT_PR_DevParamList_Get(c_, "IPC9", &e));
  EXPECT_STREQ(e.sDevIp, "10.1.2.3");
  // A user id that could leave the folder is written in hex.
  struct Name {
    const char* id;
    const char* file;
  } names[] = {{"bob.smith@x", "p_bob.smith@x.dat"},
               {"../x", "p_x2e2e2f78.dat"},
               {"a/b", "p_x612f62.dat"},
               {".hidden", "p_x2e68696464656e.dat"}};
  std::string name;
  for (const auto& n : names) {
    ASSERT_TRUE(NPC_F_MPI_MON_CLT_PR_LocalData_FileName("p", n.id, &name)) << n.id;
    EXPECT_EQ(name, n.file);
  }
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_PR_LocalData_FileName("p", "", &name));
}

TEST_F(DevTreeTest, DvrConnectionChangeGivesChannelToCamerasAndKeepsStreams) {
  // A DVR (node 10) with two cameras, each with its own entry.
  for (auto n : {MakeNode(10, 0, 1, "DVR"), MakeNode(11, 10, 2, "DVR:1"),
                 MakeNode(12, 10, 2, "DVR:2")})
    ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_AddNode(c_, n), 1);
  struct E {
    const char* id;
    int ch, stream;
  } entries[] = {{"DVR", 0, 0}, {"DVR:1", 1, 1}, {"DVR:2", 2, 0}};
  for (const auto& e : entries) {
    _NPC_S_SMP_COM_BODY_MONA_DEV_PARAM p;
    std::strcpy(p.sDevId, e.id);
    p.dwConnMode = 0;
    std::strcpy(p.sConnParam, Conn("", "10.0.0.1", e.ch, e.stream).c_str());
    ASSERT_TRUE(NPC_F_MPI_MON_CLT_PR_DevParamList_UpdateDevParam_Lock(c_, p));
  }
  // The lambda reads the stored text back and parses it into its parts. Its fatal checks end only
  // the lambda, not the test, so after a failure the caller goes on with the values it had before.
  auto parsed = [&](const char* id, int* ch, int* stream, std::string* ip) {
    NPC_INT mode = 0;
    char text[256] = {}, dev[32], addr[128], user[32], pwd[32];
    NPC_INT vendor = 0;
    NPC_USHORT port = 0;
    ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_DevParamList_QueryDevConnParamByDevId_Lock(c_, id, &mode, text),
              1);
    ASSERT_EQ(NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(text, &vendor, dev, 32, addr, 128, &port,
                                                        user, 32, pwd, 32, ch, stream),
              1);
    *ip = addr;
  };
  // The second pass starts from what the first one stored. Camera DVR:2 therefore still has stream
  // 0 when the stream change is switched on, and only then takes the requested stream 1. DVR:1 had
  // stream 1 from the start and shows 1 in both passes.
  for (NPC_BOOL streamChange : {0, 1}) {
    SCOPED_TRACE(streamChange);
    ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_ModifyNodeAndSubNodeConnParam(
                  c_, 10, "", "10.9.9.9", 8000, "root", "new", 5, streamChange, 1),
              1);
    int ch = 0, stream = 0;
    std::string ip;
    parsed("DVR", &ch, &stream, &ip);
    EXPECT_EQ(ip, "10.9.9.9");
    EXPECT_EQ(ch, 0) << "the DVR keeps its own channel";
    parsed("DVR:1", &ch, &stream, &ip);
    EXPECT_EQ(ch, 5);
    EXPECT_EQ(stream, 1);
    parsed("DVR:2", &ch, &stream, &ip);
    EXPECT_EQ(ch, 5);
    EXPECT_EQ(stream, streamChange ? 1 : 0);
  }
  EXPECT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_ModifyNodeAndSubNodeConnParam(c_, 99, "", "1.1.1.1", 1,
                                                                       "u", "p", 0, 0, 0),
            0);
  std::vector<uint8_t> data;
  EXPECT_TRUE(files_.Get("npc_mpi_mon_v5_dev_param_alice.dat", &data)) << "saved in every case";
}

// The login answer as the server sends it: its fields, its rights (64 kept
// of more) and its device list; every cut of it, and a device count beyond
// the body, are refused with no item kept.
TEST(LoginAnswer, FieldsRightsAndDeviceListAreReadAndEveryCutIsRefused) {
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0;
  // Seventy rights are more than the answer's array holds. The extra ones must be dropped without
  // failing the parse, while the cursor still passes all 70 bytes to reach the fields behind them.
  std::vector<NPC_BYTE> rights(70, 1);
  const std::string longText(200, 'r');
  ASSERT_TRUE(NPC_F_DS_CPX_AddData_UINT(&buf, &cap, &len, 77));
  ASSERT_TRUE(NPC_F_DS_CPX_AddData_UINT(&buf, &cap, &len, 1700000000));
  ASSERT_TRUE(NPC_F_DS_CPX_AddData_STRING_SMALL(&buf, &cap, &len, ""));
  ASSERT_TRUE(NPC_F_DS_CPX_AddData_STRING_SMALL(&buf, &cap, &len, "2.1.0"));
  ASSERT_TRUE(NPC_F_DS_CPX_AddData_BOOL(&buf, &cap, &len, 1));
  ASSERT_TRUE(NPC_F_DS_CPX_AddData_ARRAY(&buf, &cap, &len, rights.data(), NPC_INT(rights.size()),
                                         NPC_D_DS_CPX_ARRAY_BYTE, NPC_INT(rights.size())));
  ASSERT_TRUE(NPC_F_DS_CPX_AddData_STRING_SMALL(&buf, &cap, &len, longText.c_str()));
  // The position of the device count is kept so that the end of the test can overwrite just this
  // field.
  const NPC_INT countAt = len;
  ASSERT_TRUE(NPC_F_DS_CPX_AddData_INT(&buf, &cap, &len, 2));
  ASSERT_TRUE(NPC_F_DS_CPX_AddData_STRING_SMALL(&buf, &cap, &len, "5.0"));
  ASSERT_EQ(NPC_F_MPI_MON_PR_UDMK_AddDevListItem(&buf, &cap, &len, Item(1, 0, 0, "", 0, "")), 1);
  ASSERT_EQ(NPC_F_MPI_MON_PR_UDMK_AddDevListItem(&buf, &cap, &len, Item(2, 1, 3, "IPC9", 1, "x")), 1);

  _NPC_S_MPI_MON_UDMK_LOGIN_ANSWER a;
  ASSERT_EQ(NPC_F_MPI_MON_PR_UDMK_ParserUserLoginRespBody(buf, len, &a), 1);
  EXPECT_EQ(a.dwLoginId, 77u);
  EXPECT_EQ(a.dwSrvSysTime, 1700000000u);
  EXPECT_STREQ(a.sNewVerNo, "2.1.0");
  // The 200 characters do not fit the field, so the text is cut to its size less one for the
  // closing zero. A long text is shortened, not refused.
  EXPECT_EQ(std::string(a.sRedirectAddr), longText.substr(0, sizeof a.sRedirectAddr - 1));
  EXPECT_STREQ(a.sSrvVerNo, "5.0");
  EXPECT_EQ(a.tOut.dwAllPopedom, 1u);
  EXPECT_EQ(a.tOut.iPopedomNum, NPC_D_MPI_MON_POPEDOM_MAX);
  ASSERT_EQ(a.items.size(), 2u);
  EXPECT_STREQ(a.items[1].sDevId, "IPC9");

  // Each length from 0 up to one byte short is tried with the same answer record. It still holds
  // two items from the good parse, so the empty list also shows that a refused body clears what
  // was there before.
  for (NPC_INT cut = 0; cut < len; ++cut) {
    ASSERT_EQ(NPC_F_MPI_MON_PR_UDMK_ParserUserLoginRespBody(buf, cut, &a), 0) << cut;
    EXPECT_TRUE(a.items.empty()) << cut;
  }
  EXPECT_EQ(NPC_F_MPI_MON_PR_UDMK_ParserUserLoginRespBody(nullptr, 0, &a), 0);
  // Two devices announced as a million: refused before any is read.
  NPC_INT end = countAt;
  ASSERT_TRUE(NPC_F_DS_CPX_AddData_INT(&buf, &cap, &end, 1000000));
  EXPECT_EQ(NPC_F_MPI_MON_PR_UDMK_ParserUserLoginRespBody(buf, len, &a), 0);
  EXPECT_TRUE(a.items.empty());
  free(buf);
}

// A list cut inside a later item: refused, and the rights buffer the earlier
// items read into is freed (the leak checker of the sanitizer build sees it).
TEST(DevListBody, ACutInALaterItemFreesTheRightsBuffer) {
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0;
  auto first = Item(1, 0, 0, "", 0, "");
  // The rights make the parser allocate its buffer while it reads the first item. Without them
  // there would be nothing to free when the second item fails.
  first.iPopedomNum = 3;
  ASSERT_EQ(NPC_F_MPI_MON_PR_UDMK_AddDevListItem(&buf, &cap, &len, first), 1);
  const NPC_INT firstEnd = len;
  ASSERT_EQ(NPC_F_MPI_MON_PR_UDMK_AddDevListItem(&buf, &cap, &len, Item(2, 1, 3, "IPC9", 1, "x")), 1);
  // The cuts fall one byte into the second item, a few bytes further on, and 10 bytes before its
  // end, which removes its empty 9-byte rights array and one byte more. The first item is complete
  // in each case, so the failure comes after the buffer is in use.
  for (NPC_INT cut : {firstEnd + 1, firstEnd + 6, len - 10}) {
    std::vector<_NPC_S_MPI_MON_UDMK_DEV_ITEM> parsed;
    NPC_INT cur = 0;
    EXPECT_EQ(NPC_F_MPI_MON_PR_UDMK_ParserDevListRespBody(buf, cut, &cur, 2, &parsed), 0) << cut;
  }
  free(buf);
}
