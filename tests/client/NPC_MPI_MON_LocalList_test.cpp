// The local lists: golden files of every generation (made by an independent
// script) read and migrated through the file-operation queues, the stored
// bytes of what the library writes, ids, deleting subtrees, and the local-list
// server's answers behind the facade.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/client/NPC_MPI_MON_LocalFileOp.h"
#include "npc/client/NPC_MPI_MON_LocalList.h"
#include "npc/client/NPC_MPI_MON_LocalListServer.h"
#include "npc/client/NPC_VP_COM_Server.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_TOOLS_ComplexRecord.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"
#include "tests/client/ClientFixture.h"
#include "tests/client/LocalListTestSupport.h"
#include "tests/support/GoldenScript.h"
#include "tests/support/LoopbackTools.h"

using npc::test::ClientEnvFixture;
using npc::test::MemFileThread;

namespace {

// The script runs once, at first use, and its map of fixture name to bytes is shared by every test
// here. An empty map means the script did not run. The fixture's SetUp checks for that, while
// tests without the fixture go straight to at(), which throws on a missing name.
const std::map<std::string, std::vector<uint8_t>>& Golden() {
  static const auto g = npc::test::RunGoldenScript("tests/peers/local_list_files.py");
  return g;
}

// The two files the lists are written to. Older generations have file names of their own, so a
// migration leaves the old files in place.
const char* kDevV4 = NPC_D_MPI_MON_MNLD_V4_DEV_FILE;
const char* kNodeV4 = NPC_D_MPI_MON_MNLD_V4_NODE_FILE;

class LocalListTest : public ClientEnvFixture {
 protected:
  void SetUp() override {
    ClientEnvFixture::SetUp();
    ASSERT_FALSE(Golden().empty()) << "tests/peers/local_list_files.py did not run";
    files_ = std::make_unique<MemFileThread>();
    c_ = Rec(NPC_F_MPI_MON_CLT_CreateClient("127.0.0.1", 8300, 1));
    ASSERT_NE(c_, nullptr);
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the file thread was built on top of the base fixture,
    // so it goes first.
    files_.reset();
    ClientEnvFixture::TearDown();
  }
  // An ASSERT in a helper only leaves the helper. Callers wrap this in ASSERT_NO_FATAL_FAILURE so
  // that a missing fixture also ends the test. Files must be put before the first successful load,
  // since later loads do not read again.
  void PutGolden(const std::string& file, const std::string& fixture) {
    ASSERT_TRUE(Golden().count(fixture)) << fixture;
    files_->Put(file, Golden().at(fixture));
  }
  // Takes clientLock itself, and std::mutex is not recursive. Tests that also call the DM
  // functions directly must therefore load first and lock afterwards.
  NPC_BOOL Load() {
    std::lock_guard<std::mutex> lk(c_->clientLock);
    return NPC_F_MPI_MON_MNLD_DM_ReadLocalList(c_);
  }
  // Returns the client's own lists, not a copy, and takes no lock. Changes made through the
  // pointer are what the next DM call sees.
  _NPC_S_MPI_MON_MNLD_LOCAL_LIST_DATA* L() { return NPC_F_MPI_MON_MNLD_DM_Lists(c_); }

  // A server call on the local lists: returns CallProcess's value.
  NPC_INT Call(NPC_DWORD id, const std::vector<uint8_t>& body, NPC_INT* result,
               std::vector<uint8_t>* answer) {
    // The buffer starts null with capacity 0, so the callee has to allocate it. extra starts at 7
    // so that the check for 0 proves the call wrote it.
    NPC_BYTE* buf = nullptr;
    NPC_INT cap = 0, len = 0, extra = 7;
    NPC_INT ret = NPC_F_MPI_MON_MNLD_CallProcess(c_, id, body.data(), NPC_INT(body.size()), result,
                                                 &buf, &cap, &len, 1000, &extra);
    EXPECT_EQ(extra, 0);
    // The bytes are copied out before the buffer is released. A call without an answer leaves buf
    // null and gives an empty vector. The return value and *result are separate: the first tells
    // how the call went, the second is the answer code.
    answer->assign(buf, buf + (buf ? len : 0));
    NPC_F_MPI_MON_MNLD_ReleaseRespDataBuf(buf);
    return ret;
  }
  // Bodies start as zeros, so each field a test does not set is sent as 0 or as an empty text.
  static std::vector<uint8_t> Body(size_t n) { return std::vector<uint8_t>(n, 0); }
  static void Text(std::vector<uint8_t>* b, size_t off, size_t w, const std::string& s) {
    npc::WrFixedStr(b->data() + off, w, s);
  }
  // 0x30231: a DVR with channels under the parent.
  static std::vector<uint8_t> AddDvrBody(NPC_DWORD parent, const std::string& name, int channels) {
    // The request is exactly 376 bytes: the last field is two bytes at 374. The channel count at
    // 372 decides how many cameras are made besides the DVR itself.
    auto b = Body(376);
    npc::WrLe32(b.data() + 4, parent);
    Text(&b, 8, 128, name);
    npc::WrLe32(b.data() + 136, 2);
    npc::WrLe32(b.data() + 140, 1009);
    Text(&b, 144, 32, "CLOUDX1");
    Text(&b, 176, 128, "");
    npc::WrLe16(b.data() + 304, 0);
    Text(&b, 308, 32, "admin");
    Text(&b, 340, 32, "secret");
    npc::WrLe16(b.data() + 372, uint16_t(channels));
    npc::WrLe16(b.data() + 374, 1);
    return b;
  }
  NPC_DWORD AddFolder(NPC_DWORD parent, const std::string& name) {
    auto b = Body(136);
    npc::WrLe32(b.data() + 4, parent);
    Text(&b, 8, 128, name);
    NPC_INT result = -1;
    std::vector<uint8_t> a;
    EXPECT_EQ(Call(0x30230, b, &result, &a), 0);
    EXPECT_EQ(result, 0);
    // The new node's id comes at offset 136, right after as many bytes as the request had. A
    // shorter answer gives 0, which a caller can test for.
    return a.size() >= 140 ? npc::RdLe32(a.data() + 136) : 0;
  }

  std::unique_ptr<MemFileThread> files_;
  _NPC_S_MPI_MON_CLIENT_DATA* c_ = nullptr;
};

// ---------------------------------------------------------------- stored images

TEST(LocalListFileTest, EmptyImageIsAHeadAlone) {
  // Null data with length 0 is a valid input. The image is then just the 32-byte head, with
  // checksum, length and record count all 0.
  const auto img = NPC_F_MPI_MON_MNLD_BuildImage(259, 0, nullptr, 0);
  ASSERT_EQ(img, Golden().at("v4_empty"));
  _NPC_S_MPI_MON_MNLD_LOCAL_FILE_DATA_HEAD head;
  std::vector<NPC_BYTE> data;
  EXPECT_EQ(NPC_F_MPI_MON_MNLD_ParseImage(img.data(), img.size(), 32, &head, &data),
            NPC_E_MPI_MON_MNLD_IMAGE_ERROR::kNone);
  EXPECT_EQ(head.dwDataLen, 0u);
  EXPECT_EQ(head.usCheckSum, 0u);
  EXPECT_EQ(head.dwRecordNum, 0u);
  EXPECT_TRUE(data.empty());
}

TEST(LocalListFileTest, ParseRefusesWrongFlagAndChecksum) {
  _NPC_S_MPI_MON_MNLD_LOCAL_FILE_DATA_HEAD head;
  std::vector<NPC_BYTE> data;
  const auto& bad = Golden().at("v4_dev_badsum");
  EXPECT_EQ(NPC_F_MPI_MON_MNLD_ParseImage(bad.data(), bad.size(), 32, &head, &data),
            NPC_E_MPI_MON_MNLD_IMAGE_ERROR::kCheckSum);
  // A refused image must hand out no data, so a caller cannot take damaged records for good ones.
  EXPECT_TRUE(data.empty());
  const auto& flag = Golden().at("v4_badflag");
  EXPECT_EQ(NPC_F_MPI_MON_MNLD_ParseImage(flag.data(), flag.size(), 32, &head, &data),
            NPC_E_MPI_MON_MNLD_IMAGE_ERROR::kFlag);
  const auto& v3 = Golden().at("v3_dev");
  // The head length is the caller's to give: 12 bytes for generation 3, against 32 for generation
  // 4. With the wrong length the records would start at the wrong offset.
  EXPECT_EQ(NPC_F_MPI_MON_MNLD_ParseImage(v3.data(), v3.size(), 12, &head, &data),
            NPC_E_MPI_MON_MNLD_IMAGE_ERROR::kNone);
  EXPECT_EQ(data.size(), 3 * NPC_D_MPI_MON_MNLD_DEV_REC_V3);
}

// ---------------------------------------------------------------- loading

struct GenCase {
  const char* label;
  // The device file comes first in each filled list. The check that old files stay relies on
  // files[0].
  std::vector<std::pair<const char*, const char*>> files;  // file name, fixture
  size_t devs, nodes;
  // True when the load must also write the generation-4 device and node files.
  bool migrated;
  // Expected dwOnline of the first device. Just the generation 1 case expects 1.
  NPC_DWORD online;
};

TEST_F(LocalListTest, EveryGenerationLoadsAndOlderOnesAreMigrated) {
  // A device file with a wrong checksum or record count counts as an empty list: the load still
  // succeeds and the four nodes are there. Such a load writes nothing either, so the damaged file
  // is not overwritten by loading.
  const std::vector<GenCase> cases = {
      {"generation 4", {{kDevV4, "v4_dev"}, {kNodeV4, "v4_node"}}, 3, 4, false, 0},
      {"generation 4, version 258",
       {{kDevV4, "v4old_dev"}, {kNodeV4, "v4old_node"}}, 3, 4, false, 0},
      {"generation 3",
       {{NPC_D_MPI_MON_MNLD_V3_DEV_FILE, "v3_dev"}, {NPC_D_MPI_MON_MNLD_V3_NODE_FILE, "v3_node"}},
       3, 4, true, 0},
      {"generation 1",
       {{NPC_D_MPI_MON_MNLD_V1_DEV_FILE, "v1_dev"}, {NPC_D_MPI_MON_MNLD_V1_NODE_FILE, "v1_node"}},
       3, 4, true, 1},
      {"no files", {}, 0, 0, false, 0},
      {"wrong checksum", {{kDevV4, "v4_dev_badsum"}, {kNodeV4, "v4_node"}}, 0, 4, false, 0},
      {"count not the records'", {{kDevV4, "v4_dev_badcount"}, {kNodeV4, "v4_node"}}, 0, 4, false,
       0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Lists are loaded once per client, so each case needs a new client as well as an empty file
    // store. Otherwise the second case would see the lists of the first.
    files_.reset();
    NPC_F_MPI_MON_CLT_StopClient();
    files_ = std::make_unique<MemFileThread>();
    c_ = Rec(NPC_F_MPI_MON_CLT_CreateClient("127.0.0.1", 8300, 1));
    ASSERT_NE(c_, nullptr);
    for (auto& [file, fixture] : tc.files) ASSERT_NO_FATAL_FAILURE(PutGolden(file, fixture));
    ASSERT_EQ(Load(), 1);
    ASSERT_EQ(L()->devs.size(), tc.devs);
    ASSERT_EQ(L()->nodes.size(), tc.nodes);
    if (tc.devs) {
      EXPECT_STREQ(L()->devs[0].sDevId, "256");
      EXPECT_STREQ(L()->devs[0].sCloudDevId, "CLOUD0001");
      EXPECT_EQ(L()->devs[0].dwVendorId, 1001u);
      EXPECT_EQ(L()->devs[0].dwOnline, tc.online);
      EXPECT_EQ(L()->devs[0].dwWord1, 7u);
    }
    if (tc.nodes) {
      EXPECT_STREQ(L()->nodes[0].sName, "Shop");
      EXPECT_STREQ(L()->nodes[1].sDevId, "256");
      EXPECT_EQ(L()->nodes[3].dwParentNodeId, 0x00020001u);
    }
    // The sum over both files: 2 after a migration, 0 when generation-4 files, or no files at all,
    // were found.
    EXPECT_EQ(files_->Writes(kDevV4) + files_->Writes(kNodeV4), tc.migrated ? 2 : 0);
    if (tc.migrated) {
      // The migrated node file is the generation-4 one the script makes of
      // the same records, byte for byte; the old files stay.
      std::vector<uint8_t> node;
      ASSERT_TRUE(files_->Get(kNodeV4, &node));
      EXPECT_EQ(node, Golden().at("v4_node"));
      std::vector<uint8_t> old;
      EXPECT_TRUE(files_->Get(tc.files[0].first, &old));
    }
    // Loaded once: a second load reads nothing more.
    const int taken = files_->OrdersTaken();
    EXPECT_EQ(Load(), 1);
    EXPECT_EQ(files_->OrdersTaken(), taken);
  }
}

// A round trip: what is read from generation-4 files and written back unchanged must give the same
// bytes, so no field may be lost or normalised on the way.
TEST_F(LocalListTest, WrittenFilesKeepTheGoldenBytes) {
  ASSERT_NO_FATAL_FAILURE(PutGolden(kDevV4, "v4_dev"));
  ASSERT_NO_FATAL_FAILURE(PutGolden(kNodeV4, "v4_node"));
  ASSERT_EQ(Load(), 1);
  // Taken only after Load, which locks the same mutex. The two write functions below are called
  // with the lock held.
  std::lock_guard<std::mutex> lk(c_->clientLock);
  ASSERT_EQ(NPC_F_MPI_MON_MNLD_DM_DevListWriteFile(c_), 1);
  ASSERT_EQ(NPC_F_MPI_MON_MNLD_DM_NodeListWriteFile(c_), 1);
  std::vector<uint8_t> dev, node;
  ASSERT_TRUE(files_->Get(kDevV4, &dev));
  ASSERT_TRUE(files_->Get(kNodeV4, &node));
  EXPECT_EQ(dev, Golden().at("v4_dev"));
  EXPECT_EQ(node, Golden().at("v4_node"));
}

// Version 260 is one above the 259 used for writing. Unlike a wrong checksum, it fails the whole
// load, even though the device file is readable. bLoaded stays false, so the next call tries again
// and fails again.
TEST_F(LocalListTest, NodeFileOfVersion260FailsEveryLoad) {
  ASSERT_NO_FATAL_FAILURE(PutGolden(kDevV4, "v4_dev"));
  ASSERT_NO_FATAL_FAILURE(PutGolden(kNodeV4, "v4_node_v260"));
  EXPECT_EQ(Load(), 0);
  EXPECT_EQ(Load(), 0);
  EXPECT_FALSE(L()->bLoaded);
  EXPECT_EQ(files_->Writes(), 0);
  // Nothing is changed over lists that could not be read.
  NPC_INT result = -1;
  std::vector<uint8_t> a;
  auto b = Body(136);
  Text(&b, 8, 128, "New");
  // The call itself is answered, hence 0, but its result is 1. Had the edit gone ahead on empty
  // lists, its write would have replaced the node file that could not be read.
  EXPECT_EQ(Call(0x30230, b, &result, &a), 0);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(files_->Writes(), 0);
}

TEST_F(LocalListTest, ParentCyclesAreRefusedAtLoad) {
  ASSERT_NO_FATAL_FAILURE(PutGolden(kNodeV4, "v4_node_cycle"));
  ASSERT_EQ(Load(), 1);
  // Cycles are broken by changing parents, not by dropping nodes, so all three are kept. With a
  // cycle left in, a walk along parents or children would not end.
  ASSERT_EQ(L()->nodes.size(), 3u);
  EXPECT_EQ(L()->nodes[0].dwParentNodeId, 0u);  // was its own parent
  // Of the two that were each other's parent, one went to the top.
  EXPECT_TRUE(L()->nodes[1].dwParentNodeId == 0 || L()->nodes[2].dwParentNodeId == 0);
}

TEST_F(LocalListTest, AReadWithoutAnswerFailsTheLoad) {
  files_->Silent(true);
  npc::Clock::UseManual();
  // Load blocks until the answer or the deadline, so it runs on a thread of its own while this one
  // moves the clock. The waiter name lets AwaitBlocked find that thread.
  auto done = std::async(std::launch::async, [this] {
    npc::Clock::SetWaiterName("local-load");
    return Load();
  });
  ASSERT_TRUE(npc::test::WaitReal([&] { return files_->OrdersTaken() >= 1; }, 5000));
  // The order can be taken before the loader has set its answer deadline:
  // the clock moves once the loader waits for the answer.
  ASSERT_TRUE(npc::Clock::AwaitBlocked("local-load"));
  // One millisecond past the wait, so the deadline has surely passed. No real time is spent on it.
  npc::Clock::Advance(NPC_D_MPI_MON_FILE_OP_ANSWER_WAIT_MS + 1);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  npc::Clock::UseReal();
  EXPECT_FALSE(L()->bLoaded);
  files_->Silent(false);
  // The failed load left bLoaded false, so this one sends its orders anew. There are no files,
  // which is a successful load of empty lists.
  EXPECT_EQ(Load(), 1);  // a later load tries again
}

// ---------------------------------------------------------------- file operations

TEST_F(LocalListTest, WriteAnsweredWithFailureIsAFailure) {
  files_->FailWrites(true);
  const NPC_BYTE data[4] = {1, 2, 3, 4};
  // The failure has to travel back through the answer: the order was delivered and answered, yet
  // the write did not happen. The same call succeeds once the thread stops failing writes.
  EXPECT_EQ(NPC_F_MPI_MON_MNLD_DM_WriteFileData("x.dat", 259, 1, data, 4), 0);
  files_->FailWrites(false);
  EXPECT_EQ(NPC_F_MPI_MON_MNLD_DM_WriteFileData("x.dat", 259, 1, data, 4), 1);
}

TEST_F(LocalListTest, StaleAnswersAreDropped) {
  files_->Put("a.dat", NPC_F_MPI_MON_MNLD_BuildImage(259, 1, reinterpret_cast<const NPC_BYTE*>("AAAA"), 4));
  // A late answer of an operation that gave up, with another id.
  std::vector<uint8_t> stale(80 + 36, 0);
  npc::WrLe32(stale.data(), 2);
  npc::WrLe32(stale.data() + 4, 0x12345678);
  npc::WrLe32(stale.data() + 76, 36);
  // This image is valid and as long as the right one, so just the operation id can tell the two
  // answers apart.
  const auto wrong = NPC_F_MPI_MON_MNLD_BuildImage(259, 1, reinterpret_cast<const NPC_BYTE*>("BBBB"), 4);
  std::memcpy(stale.data() + 80, wrong.data(), 36);
  // Queued before the read starts, so it is waiting when the read looks for its own answer. The
  // read must skip it and go on waiting, not fail or return "BBBB".
  ASSERT_EQ(NPC_F_MPI_MON_SFI_ReturnOpFileResp(reinterpret_cast<const NPC_CHAR*>(stale.data())), 1);
  _NPC_S_MPI_MON_MNLD_LOCAL_FILE_DATA_HEAD head;
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0;
  ASSERT_EQ(NPC_F_MPI_MON_MNLD_DM_ReadFileData("a.dat", &head, &buf, &cap, &len), 1);
  ASSERT_EQ(len, 4);
  EXPECT_EQ(std::memcmp(buf, "AAAA", 4), 0);
  // The read allocates the buffer and the caller owns it.
  free(buf);
}

TEST_F(LocalListTest, NamesThatDoNotFitTheOrderAreRefused) {
  const NPC_BYTE d[1] = {0};
  EXPECT_EQ(NPC_F_MPI_MON_MNLD_DM_WriteFileData(std::string(64, 'n').c_str(), 259, 0, d, 1), 0);
  EXPECT_EQ(NPC_F_MPI_MON_MNLD_DM_WriteFileData("", 259, 0, d, 1), 0);
  // Both names are refused before an order goes out, so the file thread never sees them.
  EXPECT_EQ(files_->OrdersTaken(), 0);
}

// A plain name is kept as it is, with dots allowed inside. A name with a slash, a backslash or a
// leading dot is replaced as a whole by "x" and the hex of its bytes: "a/b" is 61 2f 62, giving
// "x612f62". So no user name can lead out of the folder.
TEST(LocalListFileTest, UserFileNamesStayInTheFolder) {
  struct Case {
    const char* user;
    const char* name;
  } cases[] = {
      {"alice", "u_alice.dat"},
      {"bob.smith@x", "u_bob.smith@x.dat"},
      {"../etc", "u_x2e2e2f657463.dat"},
      {"a/b", "u_x612f62.dat"},
      {"a\\b", "u_x615c62.dat"},
      {".hidden", "u_x2e68696464656e.dat"},
      {"", "u_x.dat"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user);
    EXPECT_EQ(NPC_F_MPI_MON_MNLD_DM_UserFileName("u_", tc.user, ".dat"), tc.name);
  }
  // 2 + 60 + 4 makes 66 characters, too long for a file order. The empty result is itself a name
  // the file operations refuse.
  EXPECT_EQ(NPC_F_MPI_MON_MNLD_DM_UserFileName("u_", std::string(60, 'a'), ".dat"), "");
}

// ---------------------------------------------------------------- ids and edits

TEST_F(LocalListTest, DeviceIdsTakeTheNextBlockOf256) {
  ASSERT_EQ(Load(), 1);
  std::lock_guard<std::mutex> lk(c_->clientLock);
  // The tests fix only the block, not the id within it, so several draws are checked. CreateDevId
  // adds no device, so each draw starts from the same list.
  for (int i = 0; i < 20; ++i) {
    const auto id = std::stoul(NPC_F_MPI_MON_MNLD_DM_CreateDevId(c_));
    EXPECT_GE(id, 256u);
    EXPECT_LE(id, 511u);
  }
  // The block after the one of the existing id is used: 1000 / 256 is 3, so block 4 covers 1024 to
  // 1279. Both ends of block 1, 256 and 511, lead to 512. An id that is not a number counts for
  // nothing, as if the list were empty.
  struct Case {
    const char* existing;
    unsigned long lo, hi;
  } cases[] = {{"1000", 1024, 1279}, {"256", 512, 767}, {"511", 512, 767}, {"abc", 256, 511}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.existing);
    // Clears the device of the case before, so that one existing id alone decides the block.
    NPC_F_MPI_MON_MNLD_DM_ReleaseAllDev(c_);
    _NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA d;
    std::strcpy(d.sDevId, tc.existing);
    L()->devs.push_back(d);
    for (int i = 0; i < 20; ++i) {
      const auto id = std::stoul(NPC_F_MPI_MON_MNLD_DM_CreateDevId(c_));
      EXPECT_GE(id, tc.lo);
      EXPECT_LE(id, tc.hi);
    }
  }
}

TEST_F(LocalListTest, NodeIdsTakeAFreshHighHalf) {
  ASSERT_EQ(Load(), 1);
  std::lock_guard<std::mutex> lk(c_->clientLock);
  auto* a = NPC_F_MPI_MON_MNLD_DM_AddNode(c_, 0, 0, "A", "");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->dwNodeId >> 16, 1u);
  auto* b = NPC_F_MPI_MON_MNLD_DM_AddNode(c_, 0, 0, "B", "");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->dwNodeId >> 16, 2u);
  // The high half after 0xFFFF would not fit in 16 bits, so counting on is impossible. This change
  // also frees high half 1, which "A" had, while "B" still holds 2. The next node therefore gets
  // 1.
  L()->nodes[0].dwNodeId = 0xFFFF0005;  // the top of the range is taken
  auto* c = NPC_F_MPI_MON_MNLD_DM_AddNode(c_, 0, 0, "C", "");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dwNodeId >> 16, 1u);  // the smallest high half no node uses
  // 128 characters are too many for a name and 32 too many for a device id. Both are refused with
  // null rather than cut short.
  EXPECT_EQ(NPC_F_MPI_MON_MNLD_DM_AddNode(c_, 0, 0, std::string(128, 'x').c_str(), ""), nullptr);
  EXPECT_EQ(NPC_F_MPI_MON_MNLD_DM_AddNode(c_, 0, 0, "D", std::string(32, 'd').c_str()), nullptr);
}

TEST_F(LocalListTest, DeletingAFolderRemovesItsDvrCamerasAndTheirDevices) {
  ASSERT_NO_FATAL_FAILURE(PutGolden(kDevV4, "v4_dev"));
  ASSERT_NO_FATAL_FAILURE(PutGolden(kNodeV4, "v4_node"));
  ASSERT_EQ(Load(), 1);
  {
    // Held just for the direct DM calls and released before Call. No test here holds the lock over
    // a server call.
    std::lock_guard<std::mutex> lk(c_->clientLock);
    // Something that stays: a second folder with a device of its own.
    auto* d = NPC_F_MPI_MON_MNLD_DM_AddDev(c_, 1, 1, "VendorId=1,DevId=,DevIp=1.2.3.4,DevPort=1,"
                                                      "DevUserName=a,DevUserPwd=b,DevChNo=0",
                                           0, 0, 0);
    ASSERT_NE(d, nullptr);
    const std::string keepDev = d->sDevId;
    ASSERT_NE(NPC_F_MPI_MON_MNLD_DM_AddNode(c_, 2, 0, "Door", keepDev.c_str()), nullptr);
  }
  NPC_INT result = -1;
  std::vector<uint8_t> a;
  auto b = Body(8);
  npc::WrLe32(b.data() + 4, 0x00010001);  // "Shop"
  ASSERT_EQ(Call(0x30232, b, &result, &a), 0);
  EXPECT_EQ(result, 0);
  // The golden lists are one tree: "Shop", a DVR in it and two cameras under the DVR. Deleting the
  // top must reach all levels and the three devices they use, leaving just the added pair.
  ASSERT_EQ(L()->nodes.size(), 1u);
  EXPECT_STREQ(L()->nodes[0].sName, "Door");
  ASSERT_EQ(L()->devs.size(), 1u);
  EXPECT_STREQ(L()->devs[0].sDevId, L()->nodes[0].sDevId);
  // One write per file for the whole subtree, not one per node. The count covers the whole test,
  // so the two DM additions above must not have written either.
  EXPECT_EQ(files_->Writes(kDevV4), 1);
  EXPECT_EQ(files_->Writes(kNodeV4), 1);
}

TEST_F(LocalListTest, EditingDvrParametersReachesItsCameras) {
  ASSERT_NO_FATAL_FAILURE(PutGolden(kDevV4, "v4_dev"));
  ASSERT_NO_FATAL_FAILURE(PutGolden(kNodeV4, "v4_node"));
  ASSERT_EQ(Load(), 1);
  // The DVR's node id is at 4, followed by the new cloud id at 40, user at 72 and password at 104.
  // The field at 8 stays empty.
  auto b = Body(144);
  npc::WrLe32(b.data() + 4, 0x00020001);
  Text(&b, 40, 32, "CLOUD0002");
  Text(&b, 72, 32, "root");
  Text(&b, 104, 32, "newpw");
  npc::WrLe32(b.data() + 136, 1);
  npc::WrLe32(b.data() + 140, 1);
  NPC_INT result = -1;
  std::vector<uint8_t> a;
  ASSERT_EQ(Call(0x30233, b, &result, &a), 0);
  EXPECT_EQ(result, 0);
  // Device 0 belongs to the DVR, devices 1 and 2 to its cameras. Their connection texts are parsed
  // back to show that the edit rebuilt all three, not just the DVR's.
  for (size_t i = 0; i < 3; ++i) {
    const auto& d = L()->devs[i];
    // ch and stream start at -1, a value the checks do not expect, so the parser must have filled
    // them.
    NPC_INT vendor = 0, ch = -1, stream = -1;
    char dev[32], ip[128], user[32], pwd[32];
    NPC_USHORT port = 9;
    ASSERT_EQ(NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(d.sConnParam, &vendor, dev, 32, ip, 128,
                                                        &port, user, 32, pwd, 32, &ch, &stream),
              1);
    EXPECT_STREQ(dev, "CLOUD0002");
    EXPECT_STREQ(user, "root");
    EXPECT_STREQ(pwd, "newpw");
    EXPECT_EQ(stream, 1);
    EXPECT_EQ(ch, i == 0 ? 2 : NPC_INT(i - 1));  // each keeps its channel
    EXPECT_STREQ(d.sCloudDevId, "CLOUD0002");
  }
  // The body is reused with an unknown node id. The call is still answered, with result 1.
  npc::WrLe32(b.data() + 4, 0x0BAD0001);
  ASSERT_EQ(Call(0x30233, b, &result, &a), 0);
  EXPECT_EQ(result, 1);
  // A password the connection text cannot carry changes nothing.
  const std::string before = L()->devs[0].sConnParam;
  npc::WrLe32(b.data() + 4, 0x00020001);
  // The connection text separates its fields with commas, so "a,b" would end the password early
  // and break what follows. The edit must be refused before any of the devices changes.
  Text(&b, 104, 32, "a,b");
  ASSERT_EQ(Call(0x30233, b, &result, &a), 0);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(L()->devs[0].sConnParam, before);
}

// ---------------------------------------------------------------- the server

TEST_F(LocalListTest, LoginBeforeAnyListHasNoItems) {
  NPC_INT result = -1;
  std::vector<uint8_t> a;
  ASSERT_EQ(Call(0x30160, Body(16), &result, &a), 0);
  EXPECT_EQ(result, 0);
  NPC_INT cur = 0;
  NPC_UINT loginId = 0, t = 0, all = 0;
  char s[64];
  // The answer is a sequence of typed fields, and each read moves cur past one of them. The order
  // of these reads is the format: leaving one out would misread all that follow.
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_UINT(a.data(), NPC_INT(a.size()), &cur, &loginId), 1);
  EXPECT_NE(loginId, 0u);
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_UINT(a.data(), NPC_INT(a.size()), &cur, &t), 1);
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_PB_STRING(a.data(), NPC_INT(a.size()), &cur, 64, s), 1);
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_PB_STRING(a.data(), NPC_INT(a.size()), &cur, 64, s), 1);
  EXPECT_STREQ(s, "v2.2.2.2");
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_BOOL(a.data(), NPC_INT(a.size()), &cur, &all), 1);
  EXPECT_EQ(all, 1u);
  NPC_INT type = 0, count = -1, alen = 0, acap = 0;
  NPC_BYTE* arr = nullptr;
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_ARRAY(a.data(), NPC_INT(a.size()), &cur, &type, &count, &arr,
                                           &acap, &alen),
            1);
  // The array reader allocates the buffer, so it is freed here even when the array has no items.
  free(arr);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_PB_STRING(a.data(), NPC_INT(a.size()), &cur, 64, s), 1);
  NPC_INT nodes = -1;
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_INT(a.data(), NPC_INT(a.size()), &cur, &nodes), 1);
  EXPECT_EQ(nodes, 0);
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_PB_STRING(a.data(), NPC_INT(a.size()), &cur, 64, s), 1);
  // Nothing may be left after the last field.
  EXPECT_EQ(cur, NPC_INT(a.size()));
}

TEST_F(LocalListTest, AddNodeThenQueryItsInfo) {
  auto b = Body(76);
  npc::WrLe32(b.data() + 4, 2);
  npc::WrLe32(b.data() + 8, 0);
  // 31 characters fill the 32-byte field up to its end mark, so a copy that loses the last
  // character would show. No device "777" exists; adding the node does not require one.
  Text(&b, 12, 32, std::string(31, 'n'));
  Text(&b, 44, 32, "777");
  NPC_INT result = -1;
  std::vector<uint8_t> a;
  ASSERT_EQ(Call(0x30201, b, &result, &a), 0);
  ASSERT_EQ(result, 0);
  ASSERT_EQ(a.size(), 80u);
  // The new id follows the 76 bytes that match the request's length.
  const NPC_DWORD id = npc::RdLe32(a.data() + 76);
  auto q = Body(4);
  npc::WrLe32(q.data(), id);
  ASSERT_EQ(Call(0x30203, q, &result, &a), 0);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(npc::RdLe32(a.data() + 8), 2u);
  EXPECT_EQ(npc::RdLe32(a.data() + 12), 0u);
  EXPECT_EQ(npc::RdFixedStr(a.data() + 16, 32), std::string(31, 'n'));
  EXPECT_EQ(npc::RdFixedStr(a.data() + 48, 32), "777");
  EXPECT_EQ(files_->Writes(kNodeV4), 1);
}

TEST_F(LocalListTest, AddingShopWithFourChannels) {
  const NPC_DWORD shop = AddFolder(0, "Shop");
  ASSERT_NE(shop, 0u);
  NPC_INT result = -1;
  std::vector<uint8_t> a;
  ASSERT_EQ(Call(0x30231, AddDvrBody(shop, "Shop", 4), &result, &a), 0);
  ASSERT_EQ(result, 0);
  // A count at 376, then five entries of 40 bytes: the DVR first, then its four cameras. Each
  // entry has the node id at 0, the parent id at 4 and the device id at 8, so camera i's parent is
  // at 384 + 40 * i.
  ASSERT_EQ(a.size(), 380u + 5 * 40);
  EXPECT_EQ(npc::RdLe32(a.data() + 376), 5u);
  const NPC_DWORD dvr = npc::RdLe32(a.data() + 380);
  EXPECT_EQ(npc::RdLe32(a.data() + 384), shop);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(npc::RdLe32(a.data() + 384 + 40 * i), dvr);
  ASSERT_EQ(L()->nodes.size(), 6u);
  ASSERT_EQ(L()->devs.size(), 5u);
  for (int i = 1; i <= 4; ++i) {
    // Node 0 is the folder and node 1 the DVR, so camera i is at i + 1. Cameras are numbered from
    // 1.
    const auto& n = L()->nodes[size_t(i) + 1];
    EXPECT_EQ(std::string(n.sName), "Shop " + std::to_string(i));
    EXPECT_EQ(n.dwNodeType, 2u);
    EXPECT_EQ(npc::RdFixedStr(a.data() + 388 + 40 * i, 32), n.sDevId);
  }
  EXPECT_EQ(L()->devs[0].dwDevType, 0u);
  EXPECT_EQ(L()->devs[1].dwDevType, 1u);
  EXPECT_STREQ(L()->devs[0].sCloudDevId, "CLOUDX1");
  // A name too long for its cameras' names adds nothing at all.
  const size_t before = L()->nodes.size();
  // The DVR's own name of 126 characters would fit, but " 1" brings the first camera's to 128,
  // which is refused. Neither the DVR nor its device may stay behind. This failure also shows in
  // the return value, 3, beside result 1.
  ASSERT_EQ(Call(0x30231, AddDvrBody(shop, std::string(126, 'z'), 2), &result, &a), 3);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(L()->nodes.size(), before);
  EXPECT_EQ(L()->devs.size(), 5u);
}

TEST_F(LocalListTest, AnswerCodesOfTheTable) {
  ASSERT_NO_FATAL_FAILURE(PutGolden(kDevV4, "v4_dev"));
  ASSERT_NO_FATAL_FAILURE(PutGolden(kNodeV4, "v4_node"));
  ASSERT_EQ(Load(), 1);
  struct Case {
    const char* label;
    NPC_DWORD id;
    std::vector<uint8_t> body;
    NPC_INT ret, result;
  };
  auto devBody = [](size_t n, const char* dev) {
    auto b = Body(n);
    Text(&b, 4, 32, dev);
    return b;
  };
  // The offset is a parameter because 0x30203 has the node id at 0 and the other calls have it at
  // 4.
  auto nodeBody = [](size_t n, size_t at, NPC_DWORD node) {
    auto b = Body(n);
    npc::WrLe32(b.data() + at, node);
    return b;
  };
  // Sends the text the device list already holds. The call must succeed without a write, which the
  // count at the end confirms.
  auto sameParams = devBody(1060, "300");
  Text(&sameParams, 36, 1024, L()->devs[1].sConnParam);
  auto longParams = devBody(1060, "300");
  // 256 characters fit the request's 1024-byte field, yet are more than a device may store, so the
  // call answers 13.
  Text(&longParams, 36, 1024, std::string(256, 'p'));
  auto longName = nodeBody(136, 4, 0x00010001);
  // Fills all 128 bytes and leaves no end mark. The server must not read on into the bytes after
  // the field.
  std::memset(longName.data() + 8, 'n', 128);
  // The codes belong to the call, not to the error: an unknown node is 6 for 0x30203, 49 for
  // 0x30207 and 1 for 0x30236. Where ret is not 0 there is no answer, and the result column is not
  // checked.
  const std::vector<Case> cases = {
      {"unknown device info", 0x30208, devBody(40, "999"), 0, 49},
      {"known device info", 0x30208, devBody(40, "256"), 0, 0},
      {"unknown node info", 0x30203, nodeBody(4, 0, 0x0BAD0001), 0, 6},
      {"unknown node name", 0x30207, nodeBody(136, 4, 0x0BAD0001), 0, 49},
      {"unknown node name (MPR)", 0x30236, nodeBody(136, 4, 0x0BAD0001), 0, 1},
      {"too long node name", 0x30207, longName, 0, 13},
      {"same parameters", 0x30206, sameParams, 0, 0},
      {"too long parameters", 0x30206, longParams, 0, 13},
      {"unknown device state", 0x30209, devBody(40, "999"), 0, 1},
      {"known device state", 0x30209, devBody(40, "256"), 0, 0},
      {"sharing is not local", 0x30214, Body(8), 1, 0},
      {"short request", 0x30231, Body(20), 0, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    NPC_INT result = -1;
    std::vector<uint8_t> a;
    EXPECT_EQ(Call(tc.id, tc.body, &result, &a), tc.ret);
    if (tc.ret == 0) {
      EXPECT_EQ(result, tc.result);
    } else {
      EXPECT_TRUE(a.empty());
    }
  }
  EXPECT_EQ(files_->Writes(), 0);  // none of these changed a list
}

TEST_F(LocalListTest, DeviceInfoAndListAnswers) {
  ASSERT_NO_FATAL_FAILURE(PutGolden(kDevV4, "v4_dev"));
  ASSERT_NO_FATAL_FAILURE(PutGolden(kNodeV4, "v4_node"));
  NPC_INT result = -1;
  std::vector<uint8_t> a;
  auto b = Body(36);
  Text(&b, 4, 32, "256");
  // Load was not called first: the server call loads the lists by itself.
  ASSERT_EQ(Call(0x30208, b, &result, &a), 0);
  ASSERT_EQ(a.size(), 1612u);
  EXPECT_EQ(npc::RdLe32(a.data() + 40), 2u);
  EXPECT_EQ(npc::RdLe32(a.data() + 44), 1001u);
  EXPECT_EQ(npc::RdFixedStr(a.data() + 48, 1024), L()->devs[0].sConnParam);
  EXPECT_EQ(npc::RdLe32(a.data() + 1584), 1u);
  EXPECT_EQ(npc::RdLe32(a.data() + 1600), 1u);
  auto q = Body(12);
  npc::WrLe32(q.data() + 4, 0x00020001);
  ASSERT_EQ(Call(0x3020A, q, &result, &a), 0);
  // Just the direct children of the DVR are listed, two of the four nodes. Entries of 92 bytes
  // start at 12, with the name at 12 and the device id at 44 within each.
  ASSERT_EQ(a.size(), 12u + 2 * 92);
  EXPECT_EQ(npc::RdLe32(a.data() + 8), 2u);
  EXPECT_EQ(npc::RdFixedStr(a.data() + 12 + 12, 32), "Front DVR 1");
  EXPECT_EQ(npc::RdFixedStr(a.data() + 12 + 92 + 44, 32), "301");
  auto v3 = Body(8);
  ASSERT_EQ(Call(0x3820F, v3, &result, &a), 0);
  // This call lists all four nodes, whatever their depth, in entries of 180 bytes from offset 8.
  // The DVR is the second, so its fields start at 8 + 180.
  ASSERT_EQ(a.size(), 8u + 4 * 180);
  EXPECT_EQ(npc::RdLe32(a.data() + 4), 4u);
  EXPECT_EQ(npc::RdLe16(a.data() + 8 + 180 + 10), 1001u);  // the DVR's vendor
  EXPECT_EQ(a[8 + 76], 1);
  EXPECT_EQ(npc::RdLe16(a.data() + 8 + 10), 0u);  // a folder has none
}

TEST_F(LocalListTest, DeviceStatesAreSentOncePerChange) {
  ASSERT_NO_FATAL_FAILURE(PutGolden(kDevV4, "v4_dev"));
  ASSERT_NO_FATAL_FAILURE(PutGolden(kNodeV4, "v4_node"));
  ASSERT_EQ(Load(), 1);
  NPC_F_MPI_MON_CLT_PR_StopServer(c_);  // keep the events on the queue
  ASSERT_EQ(NPC_F_MPI_MON_MNLD_SetDevState(c_, "CLOUD0001", 1), 1);
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_GetCount(c_->hStateEventQueue), 3);  // three devices share it
  ASSERT_EQ(NPC_F_MPI_MON_MNLD_SetDevState(c_, "CLOUD0001", 1), 1);
  // The same state again adds no events. Going back to 0 is a change and adds three more, one for
  // each device.
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_GetCount(c_->hStateEventQueue), 3);
  ASSERT_EQ(NPC_F_MPI_MON_MNLD_SetDevState(c_, "CLOUD0001", 0), 1);
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_GetCount(c_->hStateEventQueue), 6);
  NPC_BYTE rec[40];
  // Goes in as the room in rec. The oldest event comes out first, so this is the change to 1 and
  // not the later one to 0.
  NPC_INT len = sizeof(rec);
  ASSERT_EQ(NPC_F_TOOLS_QUEUE_GetData(c_->hStateEventQueue, rec, &len, 0), 1);
  EXPECT_EQ(npc::RdLe32(rec), 1u);
  EXPECT_EQ(npc::RdFixedStr(rec + 4, 32), "256");
  EXPECT_EQ(npc::RdLe32(rec + 36), 1u);
  // The state query names each cloud device of the lists.
  ASSERT_EQ(NPC_F_MPI_MON_MNLD_SendQueryDevStateMsgData(c_), 1);
  auto& bus = npc::test::ScriptedBus::Get();
  ASSERT_GE(bus.SentCount(), 1u);
  const auto m = bus.Sent(bus.SentCount() - 1);
  // A 24-byte head, 8 bytes, then 36 bytes per device: 140 in all. The length at 20 leaves the
  // head out and is 116. All three devices share one cloud id and still get an entry each.
  ASSERT_EQ(m.size(), 24u + 8 + 3 * 36);
  EXPECT_EQ(npc::RdLe32(m.data()), 0x101u);
  EXPECT_EQ(npc::RdLe32(m.data() + 20), 8u + 3 * 36);
  EXPECT_EQ(npc::RdFixedStr(m.data() + 32, 32), "CLOUD0001");
}

TEST_F(LocalListTest, FacadeHandsCallsToTheLocalLists) {
  NPC_HANDLE f = NPC_F_VP_COM_StartServer(c_, "127.0.0.1", 1, nullptr, nullptr, 0);
  ASSERT_NE(f, nullptr);
  // With local lists behind it, the facade opens no connection to a server.
  EXPECT_EQ(static_cast<_NPC_S_VP_COM_SERVER_DATA*>(f)->hTransClient, nullptr);
  NPC_INT result = -1, cap = 0, len = 0;
  NPC_BYTE* buf = nullptr;
  auto b = Body(8);
  EXPECT_EQ(NPC_F_VP_COM_TRANS_CallRemoteProcess(f, 0x30154, b.data(), 8, &result, &buf, &cap,
                                                 &len, 100),
            0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(len, 8);
  NPC_F_VP_COM_TRANS_ReleaseDataBuf(buf);
  // The old buffer is released, so its address must not go into the next call.
  buf = nullptr;
  // A call the local lists do not answer is one without an answer.
  EXPECT_EQ(NPC_F_VP_COM_TRANS_CallRemoteProcess(f, 0x30214, b.data(), 8, &result, &buf, &cap,
                                                 &len, 100),
            -2);
  NPC_F_VP_COM_StopServer(f);
}

}  // namespace
