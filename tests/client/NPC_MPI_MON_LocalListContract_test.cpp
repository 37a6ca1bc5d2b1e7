// One contract for the calls that both the local-list server and the account
// server answer, run against both: sign in, the device list, adding a folder
// and a DVR with its cameras, renaming and deleting. Requests are built and
// answers read here from the byte tables, not through the client's codecs.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "npc/client/NPC_MPI_MON_PwdEnc.h"
#include "npc/client/NPC_MPI_MON_ServerCall.h"
#include "npc/client/NPC_VP_COM_Server.h"
#include "npc/runtime/NPC_TOOLS_Base64.h"
#include "tests/client/ClientFixture.h"
#include "tests/client/LocalListTestSupport.h"
#include "tests/support/PeerProcess.h"

using npc::test::ClientEnvFixture;
using npc::test::ControlLine;
using npc::test::PeerProcess;

namespace {

// ---- compound items, written and read by hand
void PutTag(std::vector<uint8_t>* b, uint8_t tag) { b->push_back(tag); }
// Writes the tag, then the value low byte first: with tag 0x6F, the value 5 becomes 6F 05 00 00
// 00. Cursor::U32 reads the same layout back.
void PutU32(std::vector<uint8_t>* b, uint8_t tag, uint32_t v) {
  PutTag(b, tag);
  for (int i = 0; i < 4; ++i) b->push_back(uint8_t(v >> (8 * i)));
}
// The 16-bit length counts the closing zero byte, so "ab" becomes 9F 03 00 61 62 00 and an empty
// string still has length 1. Text beyond 65534 bytes would wrap the length.
void PutStr(std::vector<uint8_t>* b, const std::string& s) {
  PutTag(b, 0x9F);
  const uint16_t n = uint16_t(s.size() + 1);
  b->push_back(uint8_t(n));
  b->push_back(uint8_t(n >> 8));
  b->insert(b->end(), s.begin(), s.end());
  b->push_back(0);
}

// Reads tagged values in order from a buffer it only refers to, so the vector must outlive the
// cursor and stay unchanged. Failure is sticky: after one wrong tag or short read, ok stays false
// and each later read returns 0 or an empty string. A caller can therefore read a whole record and
// test ok once at the end.
struct Cursor {
  const std::vector<uint8_t>& d;
  size_t at = 0;
  bool ok = true;
  bool Need(size_t n) {
    ok = ok && at + n <= d.size();
    return ok;
  }
  bool Tag(uint8_t t) {
    // A mismatched tag is not consumed, so at still points to the byte that broke the parse.
    if (!Need(1) || d[at] != t) return ok = false;
    ++at;
    return true;
  }
  uint32_t U32(uint8_t tag) {
    if (!Tag(tag) || !Need(4)) return 0;
    uint32_t v = npc::RdLe32(d.data() + at);
    at += 4;
    return v;
  }
  // n must be 1 or 2: any value other than 1 is read as a 16-bit number, while the cursor moves on
  // by n.
  uint32_t Small(uint8_t tag, size_t n) {
    if (!Tag(tag) || !Need(n)) return 0;
    uint32_t v = n == 1 ? d[at] : npc::RdLe16(d.data() + at);
    at += n;
    return v;
  }
  std::string Str() {
    if (!Tag(0x9F) || !Need(2)) return {};
    const size_t n = npc::RdLe16(d.data() + at);
    at += 2;
    // The length includes the closing zero, so 0 is malformed and 1 is an empty string. The
    // returned text drops that last byte: a length of 3 gives two characters.
    if (n < 1 || !Need(n)) return ok = false, std::string();
    std::string s(reinterpret_cast<const char*>(d.data() + at), n - 1);
    at += n;
    return s;
  }
  void ByteArray() {
    if (!Tag(0xBF) || !Need(8)) return;
    // Of the eight header bytes, the second four hold the number of data bytes that follow. The
    // content is skipped, not checked.
    const uint32_t count = npc::RdLe32(d.data() + at + 4);
    at += 8;
    if (Need(count)) at += count;
  }
};

// One node of the tree as the answers list it. In these tests type 0 is a folder, 1 a DVR and 2 a
// camera; conn is the text of Key=value settings that the tests search.
struct Item {
  uint32_t id, parent, type, vendor, mode;
  std::string name, dev, conn;
};

// The fields have no names on the wire, so the order of these reads is the format. Values no test
// needs are still read, to check their tags and reach the next item. A failed read ends the loop,
// but the item it broke is still appended, partly zero or empty, so callers must check c->ok.
std::vector<Item> ReadItems(Cursor* c, int count) {
  std::vector<Item> out;
  for (int i = 0; i < count && c->ok; ++i) {
    Item it;
    it.id = c->U32(0x7F);
    it.parent = c->U32(0x7F);
    it.type = c->Small(0x2F, 1);
    it.vendor = c->Small(0x5F, 2);
    it.name = c->Str();
    it.dev = c->Str();
    it.mode = c->U32(0x6F);
    c->U32(0x6F);
    c->U32(0x6F);
    it.conn = c->Str();
    for (int k = 0; k < 5; ++k) c->Small(0x2F, 1);
    for (int k = 0; k < 3; ++k) c->U32(0x6F);
    c->ByteArray();
    out.push_back(it);
  }
  return out;
}

// Runs each test body against both servers. The parameter decides only what SetUp starts: true
// launches the simulator process, false uses the local lists on in-memory files. From there on the
// tests reach either one through facade_ alone.
class ContractTest : public ClientEnvFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool Simulator() const { return GetParam(); }
  void SetUp() override {
    ClientEnvFixture::SetUp();
    if (Simulator()) {
      client_ = Rec(NPC_F_MPI_MON_CLT_CreateClient("cloud.example", 8300, 0));
      ASSERT_NE(client_, nullptr);
      sim_ = std::make_unique<PeerProcess>("account_server/main.py", std::vector<std::string>{});
      ASSERT_TRUE(sim_->started());
      // Port 1 of the simulator takes control commands and port 0 the client's connection. The
      // account has to be added before a test signs in with it.
      ctl_ = std::make_unique<ControlLine>(sim_->port(1));
      ASSERT_EQ(ctl_->Cmd("adduser contract pw1234").rfind("OK", 0), 0u);
      facade_ = NPC_F_VP_COM_StartServer(client_, "127.0.0.1", sim_->port(0),
                                         NPC_F_MPI_MON_TRANS_CALLBACK_RecvData, client_, 0);
      ASSERT_NE(facade_, nullptr);
      ASSERT_TRUE(sim_->WaitForLine("CONN", 5000));
      // The CONN line shows the simulator's side of the connection; the client's side may lag
      // behind it, so this polls up to 200 times at 10 ms, about 2 s.
      for (int i = 0; i < 200 && !NPC_F_VP_COM_CheckAuthConnState(facade_); ++i) usleep(10000);
    } else {
      files_ = std::make_unique<npc::test::MemFileThread>();
      client_ = Rec(NPC_F_MPI_MON_CLT_CreateClient("127.0.0.1", 8300, 1));
      ASSERT_NE(client_, nullptr);
      facade_ = NPC_F_VP_COM_StartServer(client_, "127.0.0.1", 8300, nullptr, nullptr, 0);
      ASSERT_NE(facade_, nullptr);
    }
  }
  void TearDown() override {
    // The facade stops first, while the simulator or the file store it uses still exists. It can
    // be null here, because gtest runs TearDown even after a fatal failure in SetUp.
    if (facade_) NPC_F_VP_COM_StopServer(facade_);
    ctl_.reset();
    sim_.reset();
    files_.reset();
    ClientEnvFixture::TearDown();
  }
  // The server's result (or 1000 + the facade's failure) and the answer.
  int Call(NPC_DWORD id, const std::vector<uint8_t>& body, std::vector<uint8_t>* answer) {
    // The result starts at -1, so a call that leaves it unset cannot pass for a success.
    NPC_INT result = -1, cap = 0, len = 0;
    NPC_BYTE* buf = nullptr;
    const NPC_INT ret = NPC_F_VP_COM_TRANS_CallRemoteProcess(
        facade_, id, body.data(), NPC_INT(body.size()), &result, &buf, &cap, &len, 5000);
    // Copied before the buffer is released; a null buffer gives an empty answer.
    answer->assign(buf, buf + (buf ? len : 0));
    NPC_F_VP_COM_TRANS_ReleaseDataBuf(buf);
    // Zero means that both the transport and the server succeeded. The offset keeps the two kinds
    // of failure apart: a facade return of 5 becomes 1005, while a server result of 1 stays 1.
    return ret != 0 ? 1000 + ret : result;
  }
  std::vector<uint8_t> LoginBody(const std::string& user, const std::string& pwd) {
    // The token is the Base64 of the time, user and password run together. It is sent in the clear
    // beside the same token encrypted with the password, so both must come from this one string.
    const std::string plain = std::to_string(time(nullptr)) + user + pwd;
    std::vector<char> tok(size_t(Base64encode_len(int(plain.size()))) + 8);
    Base64encode(tok.data(), plain.data(), int(plain.size()));
    const std::string token = tok.data();
    char secret[512] = {};
    EXPECT_EQ(NPC_F_MPI_MON_PWDENC_Encrypt(token.c_str(), pwd.c_str(), secret), 1);
    std::vector<uint8_t> b;
    PutStr(&b, user);
    PutStr(&b, secret);
    PutStr(&b, token);
    PutStr(&b, "client-0001");
    PutU32(&b, 0x6F, 5);
    for (const char* s : {"owner", "English", "custom", "1.0.0"}) PutStr(&b, s);
    PutU32(&b, 0x7F, uint32_t(time(nullptr)));
    PutStr(&b, "push-token");
    return b;
  }
  std::vector<Item> DevList() {
    // The request is eight bytes with the login id first, so loginId_ must be set from a sign-in
    // answer before this is called.
    std::vector<uint8_t> q(8, 0), a;
    npc::WrLe32(q.data(), loginId_);
    EXPECT_EQ(Call(0x30154, q, &a), 0);
    if (a.size() < 8) return {};
    // The item count sits at offset 4 and the items start at 8.
    Cursor c{a, 8};
    auto items = ReadItems(&c, int(npc::RdLe32(a.data() + 4)));
    // Ending exactly at the last byte matters as much as ok: a count that is too small would parse
    // without error and leave bytes over.
    EXPECT_TRUE(c.ok && c.at == a.size()) << "device-list body does not parse";
    return items;
  }

  _NPC_S_MPI_MON_CLIENT_DATA* client_ = nullptr;
  NPC_HANDLE facade_ = nullptr;
  std::unique_ptr<PeerProcess> sim_;
  std::unique_ptr<ControlLine> ctl_;
  std::unique_ptr<npc::test::MemFileThread> files_;
  // Set by each test from the first field of the sign-in answer.
  uint32_t loginId_ = 0;
};

TEST_P(ContractTest, SignInListAddRenameDelete) {
  // Sign in: a compound answer whose node count matches its items.
  std::vector<uint8_t> a;
  ASSERT_EQ(Call(0x30160, LoginBody("contract", "pw1234"), &a), 0);
  {
    // Unlike the device list, this answer has no fixed header, so reading starts at byte 0.
    Cursor c{a};
    loginId_ = c.U32(0x7F);
    c.U32(0x7F);
    c.Str();
    c.Str();
    EXPECT_EQ(c.Small(0x3F, 1), 1u);
    c.ByteArray();
    c.Str();
    const int nodes = int(c.U32(0x6F));
    c.Str();
    // The items are dropped; reading them moves the cursor past as many nodes as the answer
    // claims, which the size check below relies on.
    ReadItems(&c, nodes);
    ASSERT_TRUE(c.ok && c.at == a.size()) << "login answer does not parse";
    EXPECT_NE(loginId_, 0u);
    EXPECT_EQ(nodes, 0);
  }
  EXPECT_TRUE(DevList().empty());

  // A folder, then a DVR with four cameras in it.
  std::vector<uint8_t> folder(136, 0);
  // The parent at offset 4 stays 0, so the folder is not placed under another node. The new node's
  // id comes back right after the 136 request bytes.
  npc::WrFixedStr(folder.data() + 8, 128, "Shop");
  ASSERT_EQ(Call(0x30230, folder, &a), 0);
  ASSERT_GE(a.size(), 140u);
  const uint32_t shop = npc::RdLe32(a.data() + 136);
  EXPECT_NE(shop, 0u);
  std::vector<uint8_t> dvr(376, 0);
  npc::WrLe32(dvr.data() + 4, shop);
  npc::WrFixedStr(dvr.data() + 8, 128, "Front");
  npc::WrLe32(dvr.data() + 136, 2);
  npc::WrLe32(dvr.data() + 140, 1009);
  npc::WrFixedStr(dvr.data() + 144, 32, "CLOUD42");
  npc::WrFixedStr(dvr.data() + 308, 32, "admin");
  npc::WrFixedStr(dvr.data() + 340, 32, "secret");
  // The number of cameras to create along with the DVR.
  npc::WrLe16(dvr.data() + 372, 4);
  ASSERT_EQ(Call(0x30231, dvr, &a), 0);
  // The answer is 376 bytes, a count at 376, then 40-byte entries from 380: id, parent and a
  // 32-byte device id. The DVR and four cameras make five entries, 580 bytes in all.
  ASSERT_EQ(a.size(), 380u + 5 * 40);
  ASSERT_EQ(npc::RdLe32(a.data() + 376), 5u);
  const uint32_t dvrId = npc::RdLe32(a.data() + 380);
  EXPECT_EQ(npc::RdLe32(a.data() + 384), shop);
  std::set<std::string> devIds;
  for (int i = 0; i < 5; ++i) {
    // Entry 0 is the DVR itself, whose parent was checked above; entries 1 to 4 are its cameras.
    if (i) {
      EXPECT_EQ(npc::RdLe32(a.data() + 384 + 40 * i), dvrId);
    }
    devIds.insert(npc::RdFixedStr(a.data() + 388 + 40 * i, 32));
  }
  EXPECT_EQ(devIds.size(), 5u);  // a device of its own for each node
  EXPECT_EQ(devIds.count(""), 0u);

  auto items = DevList();
  // The folder, the DVR and its four cameras.
  ASSERT_EQ(items.size(), 6u);
  std::map<std::string, Item> byName;
  for (const auto& it : items) byName[it.name] = it;
  ASSERT_TRUE(byName.count("Shop") && byName.count("Front") && byName.count("Front 4"));
  EXPECT_EQ(byName["Shop"].type, 0u);
  EXPECT_EQ(byName["Shop"].vendor, 0u);
  EXPECT_EQ(byName["Front"].type, 1u);
  EXPECT_EQ(byName["Front"].parent, shop);
  EXPECT_EQ(byName["Front"].vendor, 1009u);
  EXPECT_EQ(byName["Front"].mode, 2u);
  EXPECT_NE(byName["Front"].conn.find("DevId=CLOUD42"), std::string::npos);
  // Not among the names asserted above: if it were missing, the map would insert a zeroed item,
  // and its type 0 would fail here.
  EXPECT_EQ(byName["Front 3"].type, 2u);
  EXPECT_EQ(byName["Front 3"].parent, dvrId);
  // Names count from 1 and channels from 0, so the third camera is on channel 2.
  EXPECT_NE(byName["Front 3"].conn.find("DevChNo=2"), std::string::npos);

  // Renaming, of a node that exists and of one that does not.
  std::vector<uint8_t> rename(136, 0);
  npc::WrLe32(rename.data() + 4, dvrId);
  npc::WrFixedStr(rename.data() + 8, 128, "Back");
  ASSERT_EQ(Call(0x30236, rename, &a), 0);
  npc::WrLe32(rename.data() + 4, 0x7FFF7FFF);
  // The same buffer with only the id replaced. The result must be the server's own 1, not a facade
  // failure of 1000 plus its code.
  EXPECT_EQ(Call(0x30236, rename, &a), 1);
  items = DevList();
  std::set<std::string> names;
  for (const auto& it : items) names.insert(it.name);
  EXPECT_TRUE(names.count("Back"));
  // Names are matched whole, so cameras called "Front 1" and the like do not count as "Front".
  EXPECT_FALSE(names.count("Front"));

  // Deleting the folder takes its whole subtree.
  std::vector<uint8_t> del(8, 0);
  npc::WrLe32(del.data() + 4, shop);
  ASSERT_EQ(Call(0x30232, del, &a), 0);
  EXPECT_TRUE(DevList().empty());
}

TEST_P(ContractTest, SecondGenerationCameraAndConnectionChanges) {
  std::vector<uint8_t> a;
  ASSERT_EQ(Call(0x30160, LoginBody("contract", "pw1234"), &a), 0);
  {
    Cursor c{a};
    loginId_ = c.U32(0x7F);
  }
  std::vector<uint8_t> folder(136, 0);
  npc::WrLe32(folder.data(), loginId_);
  npc::WrFixedStr(folder.data() + 8, 128, "Hall");
  ASSERT_EQ(Call(0x30230, folder, &a), 0);
  const uint32_t hall = npc::RdLe32(a.data() + 136);

  // A direct camera on channel 3.
  std::vector<uint8_t> cam(412, 0);
  npc::WrLe32(cam.data(), loginId_);
  npc::WrLe32(cam.data() + 4, hall);
  npc::WrFixedStr(cam.data() + 8, 128, "Door");
  npc::WrLe32(cam.data() + 136, 0);
  npc::WrLe32(cam.data() + 140, 2060);
  npc::WrFixedStr(cam.data() + 176, 128, "192.0.2.7");
  npc::WrLe16(cam.data() + 304, 34567);
  npc::WrFixedStr(cam.data() + 308, 32, "admin");
  npc::WrFixedStr(cam.data() + 340, 32, "pw");
  npc::WrLe16(cam.data() + 372, 3);
  ASSERT_EQ(Call(0x30234, cam, &a), 0);
  // The answer is as long as the request: its last 36 bytes, zero when sent, return the node id at
  // 376 and a device id at 380.
  ASSERT_GE(a.size(), 412u);
  const uint32_t camId = npc::RdLe32(a.data() + 376);
  EXPECT_NE(camId, 0u);
  EXPECT_FALSE(npc::RdFixedStr(a.data() + 380, 32).empty());
  // Fetches the list anew on each call, so it sees the changes made since. An id that is not found
  // gives a zeroed item with an empty conn, which fails the checks that follow.
  auto find = [&](uint32_t id) {
    for (const auto& it : DevList())
      if (it.id == id) return it;
    return Item{};
  };
  Item got = find(camId);
  EXPECT_EQ(got.type, 2u);
  EXPECT_EQ(got.parent, hall);
  EXPECT_NE(got.conn.find("DevIp=192.0.2.7"), std::string::npos) << got.conn;
  EXPECT_NE(got.conn.find("DevChNo=3"), std::string::npos) << got.conn;

  // Its address, user and stream change.
  std::vector<uint8_t> mod(244, 0);
  npc::WrLe32(mod.data(), loginId_);
  npc::WrLe32(mod.data() + 4, camId);
  // This request has its own layout: the address is at 40 here but at 176 when adding a camera,
  // and the port follows it at 168 instead of 304.
  npc::WrFixedStr(mod.data() + 40, 128, "192.0.2.8");
  npc::WrLe16(mod.data() + 168, 8000);
  npc::WrFixedStr(mod.data() + 172, 32, "root");
  npc::WrFixedStr(mod.data() + 204, 32, "pw2");
  npc::WrLe16(mod.data() + 236, 5);
  npc::WrLe16(mod.data() + 238, 2);
  npc::WrLe32(mod.data() + 240, 1);
  ASSERT_EQ(Call(0x30235, mod, &a), 0);
  got = find(camId);
  EXPECT_NE(got.conn.find("DevIp=192.0.2.8"), std::string::npos) << got.conn;
  EXPECT_NE(got.conn.find("DevPort=8000"), std::string::npos) << got.conn;
  EXPECT_NE(got.conn.find("DevUserName=root"), std::string::npos) << got.conn;
  EXPECT_NE(got.conn.find("DevStreamNo=2"), std::string::npos) << got.conn;

  // A cloud DVR's cloud id reaches its cameras.
  std::vector<uint8_t> dvr(380, 0);
  npc::WrLe32(dvr.data(), loginId_);
  npc::WrLe32(dvr.data() + 4, hall);
  npc::WrFixedStr(dvr.data() + 8, 128, "Yard");
  npc::WrLe32(dvr.data() + 136, 2);
  npc::WrLe32(dvr.data() + 140, 1009);
  npc::WrFixedStr(dvr.data() + 144, 32, "CLOUD1");
  npc::WrFixedStr(dvr.data() + 308, 32, "admin");
  npc::WrFixedStr(dvr.data() + 340, 32, "secret");
  npc::WrLe16(dvr.data() + 372, 2);
  ASSERT_EQ(Call(0x30231, dvr, &a), 0);
  const uint32_t dvrId = npc::RdLe32(a.data() + 380);
  // Entry 0 is the DVR and each entry takes 40 bytes, so 80 bytes further on is the second camera.
  const uint32_t cam2 = npc::RdLe32(a.data() + 380 + 80);
  std::vector<uint8_t> p2p(144, 0);
  npc::WrLe32(p2p.data(), loginId_);
  npc::WrLe32(p2p.data() + 4, dvrId);
  npc::WrFixedStr(p2p.data() + 40, 32, "CLOUD2");
  npc::WrFixedStr(p2p.data() + 72, 32, "op");
  npc::WrFixedStr(p2p.data() + 104, 32, "pw3");
  ASSERT_EQ(Call(0x30233, p2p, &a), 0);
  // The request named only the DVR, so finding the new values on the camera shows that they were
  // passed down.
  for (uint32_t id : {dvrId, cam2}) {
    got = find(id);
    EXPECT_NE(got.conn.find("DevId=CLOUD2"), std::string::npos) << id << " " << got.conn;
    EXPECT_NE(got.conn.find("DevUserName=op"), std::string::npos) << got.conn;
  }
  // A change of a node that does not exist is refused.
  npc::WrLe32(mod.data() + 4, 0x7FFF7FFF);
  // Any nonzero result will do here, whereas renaming an unknown node must give exactly 1.
  EXPECT_NE(Call(0x30235, mod, &a), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, ContractTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           // Names the two runs in the test output; gtest requires these suffixes
                           // to be unique and free of spaces and punctuation.
                           return std::string(p.param ? "AccountServerSimulator" : "LocalLists");
                         });

}  // namespace
