// The client bridge over a fake library: login with its fixed texts, the
// tree loaded recursively, pushes applied on the main queue with the update
// notification, the tree edits sent to the server (name cut, node buffers,
// connection texts by vendor), the node-information query and the LAN
// device changes; and the failures: missing client, missing functions,
// library codes passed on, never 0.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/VXSCameraProvider.h"
#include "bridge/VXSClient.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "tests/bridge/BridgeFixtures.h"

using bridge_test::Bytes;
using bridge_test::NodeBytes;
using bridge_test::NodeSpec;
using npc::platform::ManualMainQueue;
using npc::platform::NotificationCenter;

namespace {

// An opaque handle that is compared but not dereferenced. The tests drive a VXSClient over a table
// of lambdas: FakeLib scripts the answers (the tree, the pushes, success or a code) and keeps what
// arrived, while a hand-pumped main queue decides when posted work runs. The usual order is to
// script the fake, sign in, load the tree or send an edit, pump the queue, and then look at the
// client's tree and at the recorded calls.
NPC_HANDLE const kClient = reinterpret_cast<NPC_HANDLE>(0x5151);

// One record serves every library function, so the plain fields change meaning from one fake to
// the next; read the lambda before checking a field. The constructor takes its texts by position:
// function, name, device id, user, password, address, text.
struct Call {
  explicit Call(std::string f, std::string n = {}, std::string dv = {}, std::string u = {},
                std::string p = {}, std::string ad = {}, std::string t = {})
      : fn(std::move(f)), name(std::move(n)), devId(std::move(dv)), user(std::move(u)),
        pwd(std::move(p)), addr(std::move(ad)), text(std::move(t)) {}
  std::string fn;
  std::string name, devId, user, pwd, addr, text;
  bool hasParent = false;
  // Stays 0 for a null parent pointer too, so hasParent is what tells null from a pointer to 0.
  uint32_t parent = 0;
  int a = 0, b = 0, c = 0, d = 0, e = 0;
  int bufSize = 0;
  bool nullOut = false;
  // Str turns null into an empty text, so a missing old password needs its own flag to differ from
  // an empty one.
  bool nullOld = false;
};

// The flags and codes script the answers; the rest holds input for the tree and push calls or
// keeps what the client sent. The mutex covers the tree walk, the push queue and the call list,
// because the push poller and background work run off the test's thread.
struct FakeLib {
  std::mutex m;
  bool connectOk = true;
  bool loginOk = true;
  int loginCode = 102;
  bool callOk = true;
  int callCode = 2004;
  bool createFails = false;
  // A copy of the login block, since the library is handed just a pointer to it.
  std::vector<uint8_t> loginIn;
  std::string loginUser, loginPwd, loginId;
  int connects = 0, logins = 0, destroys = 0;
  // Children by parent id, with 0 for the top level.
  std::map<uint32_t, std::vector<_NPC_S_MPI_MON_DEV_NODE>> tree;
  std::vector<uint32_t> queried;
  std::deque<_NPC_S_MPI_MON_PUSH_MSG> pushes;
  std::vector<Call> calls;
  NPC_INT infoMode = 0, infoVendor = 0;
  std::string infoText;
  NPC_HANDLE search = nullptr;
};
// The lambdas capture nothing and reach the running fixture through this pointer. It is null
// between tests, so no worker may still be inside a fake when TearDown clears it.
FakeLib* g = nullptr;
// The last error belongs to the thread that failed, so the client has to fetch it on the thread
// that made the call. A successful call does not clear it.
thread_local int t_code = 0;
thread_local std::string t_text;

void SetErr(int code, const char* text) {
  t_code = code;
  t_text = text;
}

// Building a std::string from null is undefined, and several arguments may be null.
std::string Str(const char* p) { return p ? std::string(p) : std::string(); }

// Takes the lock itself, and the mutex is not recursive, so a fake must not hold it when calling
// this.
void Record(Call c) {
  std::lock_guard<std::mutex> l(g->m);
  g->calls.push_back(std::move(c));
}

// The common ending of the edit fakes. They record first and ask for the result afterwards, so a
// refused call still appears in the list.
NPC_BOOL Result() {
  if (!g->callOk) SetErr(g->callCode, "refused by the server");
  return g->callOk ? 1 : 0;
}

// The nodes of one query with a read position. devListQuery allocates it and devListRelease frees
// it, so the client owes a release for each list it gets.
struct List {
  std::vector<_NPC_S_MPI_MON_DEV_NODE> nodes;
  size_t at = 0;
};

// Builds a fresh table on each call, so a test can blank or swap an entry and install the result
// without touching other tests. The camera factory and the LAN search are left empty.
VXSLibrary FakeTable() {
  VXSLibrary l;
  l.initClientEnv = [] () -> NPC_BOOL { return 1; };
  l.createClient = [](const NPC_CHAR*, NPC_USHORT, NPC_INT) -> NPC_HANDLE {
    if (g->createFails) {
      SetErr(1, "no environment");
      return nullptr;
    }
    return kClient;
  };
  l.destroyClient = [](NPC_HANDLE) { ++g->destroys; };
  l.setMsgLanguage = [](NPC_HANDLE, NPC_INT) {};
  l.connectServer = [](NPC_HANDLE, NPC_INT) -> NPC_BOOL {
    ++g->connects;
    if (!g->connectOk) SetErr(2, "Get auth server addr fail.");
    return g->connectOk ? 1 : 0;
  };
  l.loginEx = [](NPC_HANDLE c, const NPC_CHAR* u, const NPC_CHAR* p, const NPC_CHAR* id,
                 const NPC_BYTE* in, NPC_BYTE*) -> NPC_BOOL {
    // Counted before any check, so a count of 0 proves that no login was even tried.
    ++g->logins;
    g->loginUser = u;
    g->loginPwd = p;
    g->loginId = id;
    // The pointer comes without a length; the client must supply at least these 844 bytes.
    g->loginIn.assign(in, in + 844);
    if (c != kClient) SetErr(12, "client");
    if (!g->loginOk) SetErr(g->loginCode, "wrong password");
    return c == kClient && g->loginOk;
  };
  // A dropped client reads as state 0 and any other handle as 3.
  l.getClientState = [](NPC_HANDLE c) -> NPC_INT { return c ? 3 : 0; };
  l.getLastError = [](NPC_HANDLE, NPC_INT size, NPC_CHAR* text) -> NPC_INT {
    std::snprintf(text, size_t(size), "%s", t_text.c_str());
    return t_code;
  };
  l.devListQuery = [](NPC_HANDLE c, NPC_DWORD parent) -> NPC_HANDLE {
    std::lock_guard<std::mutex> lk(g->m);
    // Noted before the handle is checked, so the list shows what was asked for and not what
    // succeeded.
    g->queried.push_back(parent);
    if (c != kClient) {
      SetErr(12, "client");
      return nullptr;
    }
    auto* list = new List;
    // An unknown parent gives an empty list, the same as an empty directory. Null is kept for
    // failure, with code 12 for a wrong handle.
    auto it = g->tree.find(parent);
    if (it != g->tree.end()) list->nodes = it->second;
    return list;
  };
  l.devListMoveFirst = [](NPC_HANDLE, NPC_HANDLE list) { static_cast<List*>(list)->at = 0; };
  // The node points into the list and is good until the release. Null marks the end.
  l.devListGetNextDevNode = [](NPC_HANDLE, NPC_HANDLE h) -> const VXSDevNode* {
    auto* list = static_cast<List*>(h);
    return list->at < list->nodes.size() ? &list->nodes[list->at++] : nullptr;
  };
  l.devListRelease = [](NPC_HANDLE, NPC_HANDLE list) { delete static_cast<List*>(list); };
  // Returns at once when there is nothing, ignoring the wait. The lock is needed because the
  // poller calls this from its own thread.
  l.getPushMsg = [](NPC_HANDLE, _NPC_S_MPI_MON_PUSH_MSG* out, NPC_INT) -> NPC_BOOL {
    std::lock_guard<std::mutex> lk(g->m);
    if (g->pushes.empty()) return 0;
    *out = g->pushes.front();
    g->pushes.pop_front();
    return 1;
  };
  // Recorded like the others so that a directory add which also went this way would show up as a
  // second call.
  l.kpsAddCatalogNode = [](NPC_HANDLE, NPC_DWORD parent, const NPC_CHAR* name,
                           VXSDevNode*) -> NPC_BOOL {
    Call c{"KPS_AddCatalogNode", Str(name)};
    c.parent = parent;
    Record(c);
    return Result();
  };
  // The parent arrives by pointer, and null stands for the top level. Here a is the node type, b
  // the connection mode and c the flag.
  l.addDevNode = [](NPC_HANDLE, NPC_INT type, NPC_DWORD* parent, const NPC_CHAR* name,
                    NPC_INT mode, NPC_INT flag, const NPC_CHAR* param, VXSDevNode* out) -> NPC_BOOL {
    Call c{"AddDevNode", Str(name)};
    c.hasParent = parent != nullptr;
    c.parent = parent ? *parent : 0;
    c.a = type;
    c.b = mode;
    c.c = flag;
    c.text = Str(param);
    c.nullOut = out == nullptr;
    Record(c);
    return Result();
  };
  l.delDevNode = [](NPC_HANDLE, const VXSDevNode* n) -> NPC_BOOL {
    Call c{"DelDevNode"};
    c.a = int(n->dwNodeId);
    c.b = int(n->dwNodeType);
    c.devId = n->sDevId;
    Record(c);
    return Result();
  };
  l.modifyNodeName = [](NPC_HANDLE, NPC_DWORD* id, const NPC_CHAR* name) -> NPC_BOOL {
    Call c{"ModifyNodeName", Str(name)};
    c.a = int(*id);
    Record(c);
    return Result();
  };
  // The buffer takes the device and one node per channel, so the reported count is the channels
  // plus one. Writing the full claimed size means a buffer allocated too small is overrun here,
  // where a memory checker can catch it.
  l.addP2pCloudDev = [](NPC_HANDLE, NPC_DWORD* parent, const NPC_CHAR* name, const NPC_CHAR* dev,
                        const NPC_CHAR* u, const NPC_CHAR* p, NPC_INT stream, NPC_INT ch,
                        NPC_INT size, NPC_CHAR* nodes, NPC_INT* count) -> NPC_BOOL {
    Call c{"AddP2pCloudDev", Str(name), Str(dev), Str(u), Str(p)};
    c.hasParent = parent != nullptr;
    c.a = stream;
    c.b = ch;
    c.bufSize = size;
    // The whole buffer is writable.
    std::memset(nodes, 0x33, size_t(size));
    *count = ch + 1;
    Record(c);
    return Result();
  };
  l.addP2pCloudCamera = [](NPC_HANDLE, NPC_DWORD* parent, const NPC_CHAR* name,
                           const NPC_CHAR* dev, const NPC_CHAR* u, const NPC_CHAR* p,
                           NPC_INT stream, NPC_INT ch, VXSDevNode* out) -> NPC_BOOL {
    Call c{"AddP2pCloudCamera", Str(name), Str(dev), Str(u), Str(p)};
    c.hasParent = parent != nullptr;
    c.a = stream;
    c.b = ch;
    c.nullOut = out == nullptr;
    Record(c);
    return Result();
  };
  // Vendor, port, stream and channels go to a, b, c and d. The parent is not recorded and the node
  // count is left unwritten.
  l.addDirectDev = [](NPC_HANDLE, NPC_DWORD*, NPC_INT vendor, const NPC_CHAR* name,
                      const NPC_CHAR* addr, NPC_INT port, const NPC_CHAR* u, const NPC_CHAR* p,
                      NPC_INT stream, NPC_INT ch, NPC_INT size, NPC_CHAR* nodes,
                      NPC_INT*) -> NPC_BOOL {
    Call c{"AddDirectDev", Str(name), "", Str(u), Str(p), Str(addr)};
    c.a = vendor;
    c.b = port;
    c.c = stream;
    c.d = ch;
    c.bufSize = size;
    std::memset(nodes, 0x44, size_t(size));
    Record(c);
    return Result();
  };
  l.addDirectCamera = [](NPC_HANDLE, NPC_DWORD*, NPC_INT vendor, const NPC_CHAR* name,
                         const NPC_CHAR* addr, NPC_INT port, const NPC_CHAR* u,
                         const NPC_CHAR* p, NPC_INT stream, NPC_INT ch, VXSDevNode*) -> NPC_BOOL {
    Call c{"AddDirectCamera", Str(name), "", Str(u), Str(p), Str(addr)};
    c.a = vendor;
    c.b = port;
    c.c = stream;
    c.d = ch;
    Record(c);
    return Result();
  };
  // Two device ids are in play: the old node's goes to text and the new one to devId.
  l.modifyP2pCloudDev = [](NPC_HANDLE, const VXSDevNode* n, const NPC_CHAR* dev,
                           const NPC_CHAR* u, const NPC_CHAR* p, NPC_INT given,
                           NPC_INT stream) -> NPC_BOOL {
    Call c{"ModifyP2pCloudDev", "", Str(dev), Str(u), Str(p)};
    c.a = int(n->dwNodeId);
    c.b = int(n->dwNodeType);
    c.text = n->sDevId;
    c.c = given;
    c.d = stream;
    Record(c);
    return Result();
  };
  // Unlike the device version, this one also gets a channel, kept in e, and the old device id is
  // not recorded.
  l.modifyP2pCloudCamera = [](NPC_HANDLE, const VXSDevNode* n, const NPC_CHAR* dev,
                              const NPC_CHAR* u, const NPC_CHAR* p, NPC_INT ch, NPC_INT given,
                              NPC_INT stream) -> NPC_BOOL {
    Call c{"ModifyP2pCloudCamera", "", Str(dev), Str(u), Str(p)};
    c.a = int(n->dwNodeId);
    c.b = int(n->dwNodeType);
    c.c = given;
    c.d = stream;
    c.e = ch;
    Record(c);
    return Result();
  };
  l.modifyDirectDev = [](NPC_HANDLE, const VXSDevNode* n, NPC_INT vendor, const NPC_CHAR* addr,
                         NPC_INT port, const NPC_CHAR* u, const NPC_CHAR* p, NPC_INT given,
                         NPC_INT stream) -> NPC_BOOL {
    Call c{"ModifyDirectDev", "", "", Str(u), Str(p), Str(addr)};
    c.a = int(n->dwNodeId);
    c.b = vendor;
    c.c = port;
    c.d = given;
    c.e = stream;
    Record(c);
    return Result();
  };
  // The channel is in d here, where modifyDirectDev keeps the stream flag; the last two arguments
  // are dropped.
  l.modifyDirectCamera = [](NPC_HANDLE, const VXSDevNode* n, NPC_INT vendor, const NPC_CHAR* addr,
                            NPC_INT port, const NPC_CHAR* u, const NPC_CHAR* p, NPC_INT ch,
                            NPC_INT, NPC_INT) -> NPC_BOOL {
    Call c{"ModifyDirectCamera", "", "", Str(u), Str(p), Str(addr)};
    c.a = int(n->dwNodeId);
    c.b = vendor;
    c.c = port;
    c.d = ch;
    Record(c);
    return Result();
  };
  // A refusal leaves the three outputs untouched, so the client must not read them after a
  // failure.
  l.queryDevNodeInfo = [](NPC_HANDLE, const VXSDevNode* n, NPC_INT* mode, NPC_INT* vendor,
                          NPC_CHAR* text) -> NPC_BOOL {
    Record(Call{"QueryDevNodeInfo", "", n->sDevId});
    if (!g->callOk) return Result();
    *mode = g->infoMode;
    *vendor = g->infoVendor;
    // The client's text buffer must hold 1024 bytes.
    std::snprintf(text, 1024, "%s", g->infoText.c_str());
    return 1;
  };
  // The LAN calls take no client handle. The texts borrow fields: name holds the new address, user
  // the MAC, pwd the old address, addr the mask and text the gateway.
  l.modifyDevIpaddr = [](NPC_INT vendor, const NPC_CHAR* dev, const NPC_CHAR* mac,
                         const NPC_CHAR* oldIp, const NPC_CHAR* newIp, const NPC_CHAR* mask,
                         const NPC_CHAR* gw, NPC_INT flag) -> NPC_BOOL {
    Call c{"ModifyDevIpaddr", Str(newIp), Str(dev), Str(mac), Str(oldIp), Str(mask), Str(gw)};
    c.a = vendor;
    c.b = flag;
    Record(c);
    return Result();
  };
  l.modifyDevName = [](NPC_INT vendor, const NPC_CHAR* dev, const NPC_CHAR* mac,
                       const NPC_CHAR* name) -> NPC_BOOL {
    Call c{"ModifyDevName", Str(name), Str(dev), Str(mac)};
    c.a = vendor;
    Record(c);
    return Result();
  };
  // The MAC is in user and the new password in pwd. The old password goes to text, with nullOld
  // telling whether it was sent.
  l.modifyDevPwd = [](NPC_INT vendor, const NPC_CHAR* dev, const NPC_CHAR* mac,
                      const NPC_CHAR* oldPwd, const NPC_CHAR* newPwd) -> NPC_BOOL {
    Call c{"ModifyDevPwd", "", Str(dev), Str(mac), Str(newPwd)};
    c.a = vendor;
    c.nullOld = oldPwd == nullptr;
    c.text = Str(oldPwd);
    Record(c);
    return Result();
  };
  return l;
}

// Goes through the raw bytes and the library's decoder instead of filling the struct, so the tests
// use nodes as they would arrive from the server.
_NPC_S_MPI_MON_DEV_NODE Node(const NodeSpec& s) {
  _NPC_S_MPI_MON_DEV_NODE n;
  NPC_F_MPI_MON_DevNode_Decode(NodeBytes(s).data(), &n);
  return n;
}

// A node push starts with the type word 4, then the kind at byte 4 (0 adds, 1 changes) and the
// encoded node from byte 8.
_NPC_S_MPI_MON_PUSH_MSG NodePush(uint32_t kind, const NodeSpec& s) {
  Bytes b(1028);
  b.u32(0, 4).u32(4, kind);
  Bytes node = NodeBytes(s);
  std::memcpy(b.b.data() + 8, node.data(), node.size());
  _NPC_S_MPI_MON_PUSH_MSG m;
  std::memcpy(m.bytes, b.data(), sizeof m.bytes);
  return m;
}

// For type 5 the word at byte 4 is the id of the node to delete.
_NPC_S_MPI_MON_PUSH_MSG TypePush(uint32_t type, uint32_t word) {
  _NPC_S_MPI_MON_PUSH_MSG m;
  m.SetType(type);
  m.SetU32(4, word);
  return m;
}

std::vector<std::string> Names(const VXSDevNodeArray& a) {
  std::vector<std::string> v;
  for (const auto& n : a) v.push_back(n->nodeName);
  return v;
}

// Swaps in the fake table, a main queue pumped by hand and an observer that counts update
// notifications. These are process-wide settings, so TearDown has to undo them all.
class VXSClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g = &fake;
    t_code = 0;
    t_text.clear();
    VXSSetLibrary(FakeTable());
    // Work posted to the main queue waits until the test pumps, which lets a test see the state
    // before and after.
    npc::platform::Dispatch::setMainQueue(&queue);
    token = NotificationCenter::defaultCenter().addObserver(
        npc::platform::Notifications::kDeviceUpdate,
        [this](const npc::platform::Notification&) { ++updates; });
    // The login tests look for these texts in the arguments and in the login block, so changing
    // one here changes what they must expect.
    client.setAddress("account.example");
    client.setPort(9000);
    client.setLanguage("English");
    client.setCustomFlag("macclient");
    client.setDeviceFlag("C02XK0AAJG5J");
  }
  void TearDown() override {
    // The order matters: end the poller, let the workers finish, then run what they posted while
    // the client, the observer and the fake are still in place. Clearing g earlier would leave a
    // late worker with a null pointer.
    client.stopPushMessage();
    npc::platform::Dispatch::globalPool().waitIdle();  // no worker still posting
    queue.pump();
    NotificationCenter::defaultCenter().removeObserver(token);
    npc::platform::Dispatch::setMainQueue(nullptr);
    VXSSetLibrary(VXSLibraryFromNpc());
    VXSSetCameraProvider(nullptr);
    g = nullptr;
  }
  // A failed ASSERT leaves just this helper, so the calling test carries on and fails in its later
  // checks.
  void SignIn() {
    ASSERT_EQ(client.loginWithUser("alice", "pw"), 0);
  }
  // A tree: directory 10 (DVR 20 with cameras 21, 22; empty directory 30) and IPC 40.
  void SetTree() {
    // A node is given as id, parent id, type, name and device id. Types 0 and 1 can have children;
    // 2 is a camera of a DVR and 3 an IP camera.
    fake.tree[0] = {Node({10, 0, 0, "Office"}), Node({40, 0, 3, "Gate", "IPC40"})};
    fake.tree[10] = {Node({20, 10, 1, "NVR", "DVR20"}), Node({30, 10, 0, "Empty"})};
    fake.tree[20] = {Node({21, 20, 2, "ch1", "DVR20"}), Node({22, 20, 2, "ch2", "DVR20"})};
  }
  // The search compares ids, so the probe needs nothing else. The lock is held until the search is
  // over, and the returned reference keeps the node alive after that.
  VXSDevNodeRef Find(uint32_t id) {
    VXSDevNodeItem probe;
    probe.nodeId = id;
    VXSDevNodeArrayRef top = client.deviceList();
    auto lock = client.lockTree();
    return VXSClient::currentPustNodeItem(*top, probe);
  }

  FakeLib fake;
  ManualMainQueue queue;
  VXSClient client;
  NotificationCenter::Token token = 0;
  std::atomic<int> updates{0};
};

// ---------------------------------------------------------------- login

TEST_F(VXSClientTest, LoginSendsTheFixedClientTextsAtTheirPlaces) {
  client.setDeviceMode("");
  SignIn();
  EXPECT_TRUE(client.isLoginOK());
  EXPECT_EQ(fake.loginUser, "alice");
  EXPECT_EQ(fake.loginPwd, "pw");
  EXPECT_EQ(fake.loginId, "C02XK0AAJG5J");
  ASSERT_EQ(fake.loginIn.size(), 844u);
  const uint8_t* in = fake.loginIn.data();
  // The block opens with a four-byte little-endian 7, so the other three bytes must be 0.
  EXPECT_EQ(in[0], 7);
  EXPECT_EQ(in[1] | in[2] | in[3], 0);
  // Reads up to the first zero byte, so this also depends on each text being terminated inside its
  // field.
  auto at = [in](size_t o) { return std::string(reinterpret_cast<const char*>(in + o)); };
  EXPECT_EQ(at(36), "");
  EXPECT_FALSE(at(100).empty());  // the application's version
  EXPECT_EQ(at(396), "English");
  EXPECT_EQ(at(428), "macclient");
  EXPECT_EQ(at(460), "pelvorin");
  EXPECT_EQ(at(812), "v2.4.12");
  // Nothing else is set.
  for (size_t i = 4; i < 36; ++i) EXPECT_EQ(in[i], 0) << i;
  // Starts behind the eight letters of "pelvorin" and their terminator, at 469, and runs to the
  // next text at 812.
  for (size_t i = 460 + 9; i < 812; ++i) EXPECT_EQ(in[i], 0) << i;
}

TEST_F(VXSClientTest, LongTextsAreCutToTheirFields) {
  client.setLanguage(std::string(40, 'l'));
  client.setDeviceFlag(std::string(200, 'i'));
  ASSERT_EQ(client.loginWithUser(std::string(40, 'u'), "pw"), 0);
  // Fields of 32 and 128 bytes keep one byte for the terminator, leaving 31 and 127.
  EXPECT_EQ(fake.loginUser.size(), 31u);
  EXPECT_EQ(fake.loginId.size(), 127u);
  // The language field runs from 396 to 428. An uncut text would spill into the custom flag that
  // starts there.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fake.loginIn.data() + 396)).size(), 31u);
}

TEST_F(VXSClientTest, ConnectFailureReturns2WithoutALogin) {
  // The handle has been created by the time connecting fails, so it must be destroyed once and no
  // login sent.
  fake.connectOk = false;
  EXPECT_EQ(client.loginWithUser("alice", "pw"), 2);
  EXPECT_EQ(fake.logins, 0);
  EXPECT_EQ(fake.destroys, 1);
  EXPECT_FALSE(client.isLoginOK());
  EXPECT_EQ(client.connectServerWithAddress("a", 1, 0), 2);  // the library's own code
}

TEST_F(VXSClientTest, LoginFailureReturnsTheLibraryCodeAndDropsTheClient) {
  fake.loginOk = false;
  fake.loginCode = 102;
  EXPECT_EQ(client.loginWithUser("alice", "bad"), 102);
  EXPECT_FALSE(client.isLoginOK());
  // A client that could not log in is let go, so later calls see no handle instead of one that is
  // connected but not signed in.
  EXPECT_EQ(client.client(), nullptr);
}

TEST_F(VXSClientTest, CreateFailureIsNeverReportedAsSuccess) {
  fake.createFails = true;
  // The fake sets code 1 before returning null, and that code must come through.
  EXPECT_EQ(client.connectServerWithAddress("a", 1, 0), 1);
  t_code = 0;  // a failure that left no code
  EXPECT_NE(client.connectServerWithAddress("a", 1, 0), 0);
}

TEST_F(VXSClientTest, MissingLibraryFunctionsFailWith2) {
  VXSLibrary l = FakeTable();
  l.connectServer = nullptr;
  l.devListQuery = nullptr;
  l.addDevNode = nullptr;
  VXSSetLibrary(l);
  EXPECT_EQ(client.loginWithUser("alice", "pw"), 2);
  // There is no handle either, but a null handle would have drawn 12 from the fake; 2 shows that
  // the missing function was noticed before any call.
  EXPECT_EQ(client.fetchDeviceList(), 2);
  VXSDevNodeItem dir;
  dir.nodeType = 1;
  dir.iConnMode = 1;
  dir.iVendorId = 2060;
  EXPECT_EQ(client.addDeviceNode(dir), 2);
}

TEST_F(VXSClientTest, InitClientInstallsTheCameraProvider) {
  EXPECT_EQ(client.initClient(), 0);
  auto provider = VXSGetCameraProvider();
  ASSERT_TRUE(provider);
  // No camera factory in this table: no camera, and no crash.
  EXPECT_EQ(provider->createCamera("DVR20"), nullptr);
  VXSLibrary l = FakeTable();
  // When the environment cannot be started, initClient answers -1 and not a library code.
  l.initClientEnv = []() -> NPC_BOOL { return 0; };
  VXSSetLibrary(l);
  EXPECT_EQ(client.initClient(), -1);
}

TEST_F(VXSClientTest, BackgroundWorkReportsOnTheMainQueue) {
  std::thread::id worker, reporter;
  // A marker that neither the fake login nor a success returns, so the loop below can tell when
  // the report has arrived.
  int result = -7;
  VXSClient::runInBackground(
      [&] {
        worker = std::this_thread::get_id();
        return client.loginWithUser("alice", "pw");
      },
      [&](int r) {
        reporter = std::this_thread::get_id();
        result = r;
      });
  // The report runs inside the pump, on the test's thread. The limit of 100 rounds turns a lost
  // report into a failure instead of a hang.
  for (int i = 0; i < 100 && result == -7; ++i) queue.pumpWait(100);
  EXPECT_EQ(result, 0);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(reporter, std::this_thread::get_id());
}

// ---------------------------------------------------------------- tree

TEST_F(VXSClientTest, TreeIsLoadedRecursivelyIntoTheSameArray) {
  SetTree();
  SignIn();
  ASSERT_EQ(client.fetchDeviceList(), 0);
  VXSDevNodeArrayRef top = client.deviceList();
  ASSERT_TRUE(top);
  EXPECT_EQ(Names(*top), (std::vector<std::string>{"Office", "Gate"}));
  VXSDevNodeRef office = (*top)[0];
  EXPECT_EQ(Names(*office->childNodes), (std::vector<std::string>{"NVR", "Empty"}));
  EXPECT_EQ(Names(*(*office->childNodes)[0]->childNodes), (std::vector<std::string>{"ch1", "ch2"}));
  EXPECT_TRUE((*office->childNodes)[1]->childNodes->empty());
  // Directories and DVRs are asked for children; cameras and IP cameras never.
  std::sort(fake.queried.begin(), fake.queried.end());
  EXPECT_EQ(fake.queried, (std::vector<uint32_t>{0, 10, 20, 30}));

  fake.tree[0].push_back(Node({50, 0, 3, "Yard", "IPC50"}));
  ASSERT_EQ(client.fetchDeviceList(), 0);
  // A reload refills the array already handed out, so whoever holds it sees the new node without
  // asking again.
  EXPECT_EQ(client.deviceList().get(), top.get());
  EXPECT_EQ(top->size(), 3u);
  // The notification is posted to the main queue, so the count may not have moved before this.
  queue.pump();
  EXPECT_GE(updates.load(), 1);
}

TEST_F(VXSClientTest, FailedLoadLeavesTheTreeAsItWas) {
  SetTree();
  SignIn();
  ASSERT_EQ(client.fetchDeviceList(), 0);
  // Without a handle the fake's query fails with 12. The old tree may be replaced only once the
  // new one has been read, or a lost connection would empty the list.
  client.setClient(nullptr);
  EXPECT_EQ(client.fetchDeviceList(), 12);
  EXPECT_EQ(client.deviceList()->size(), 2u);
}

TEST_F(VXSClientTest, ANodeThatIsItsOwnParentEndsTheWalk) {
  fake.tree[0] = {Node({7, 0, 0, "Loop"})};
  // Node 7 lists itself as its child. Without a guard the walk would ask for the children of 7
  // again and again.
  fake.tree[7] = {Node({7, 7, 0, "Loop"})};
  SignIn();
  ASSERT_EQ(client.fetchDeviceList(), 0);
  ASSERT_EQ(client.deviceList()->size(), 1u);
}

struct PushCase {
  const char* what;
  std::vector<_NPC_S_MPI_MON_PUSH_MSG> msgs;
  // This is what applyPushMessage returns, not whether the tree differs: an unknown type and the
  // deletion of an absent node both give true and alter nothing.
  bool changed;  // result of the last message
  // An empty office list means that Office's children are not checked.
  std::vector<std::string> top, office;
};

TEST_F(VXSClientTest, PushesEditTheTree) {
  // An added node first pushes out a sibling of the same name, whatever its id: 61 named NVR
  // removes node 20 and goes to the end, giving Empty, NVR. A change is looked up under the parent
  // it names, so node 30 claiming parent 0 is not found and stays as it was.
  const PushCase cases[] = {
      {"added under a directory", {NodePush(0, {60, 10, 3, "Lobby"})}, true,
       {"Office", "Gate"}, {"NVR", "Empty", "Lobby"}},
      {"added with a sibling's name replaces it at the end",
       {NodePush(0, {61, 10, 0, "NVR"})}, true, {"Office", "Gate"}, {"Empty", "NVR"}},
      {"added at the top replaces a namesake", {NodePush(0, {62, 0, 3, "Office"})}, true,
       {"Gate", "Office"}, {}},
      {"changed in place", {NodePush(1, {30, 10, 0, "Renamed"})}, true, {"Office", "Gate"},
       {"NVR", "Renamed"}},
      {"changed but not in the tree", {NodePush(1, {99, 10, 0, "Ghost"})}, false,
       {"Office", "Gate"}, {"NVR", "Empty"}},
      {"changed naming another parent", {NodePush(1, {30, 0, 0, "Moved"})}, false,
       {"Office", "Gate"}, {"NVR", "Empty"}},
      {"deleted", {TypePush(5, 30)}, true, {"Office", "Gate"}, {"NVR"}},
      {"deleted but not in the tree", {TypePush(5, 999)}, true, {"Office", "Gate"},
       {"NVR", "Empty"}},
      {"another type", {TypePush(7, 0)}, true, {"Office", "Gate"}, {"NVR", "Empty"}},
      {"another change kind", {NodePush(2, {63, 10, 3, "X"})}, true, {"Office", "Gate"},
       {"NVR", "Empty"}},
  };
  for (const PushCase& c : cases) {
    // The previous case edited the tree, so each one starts from a new load.
    SetTree();
    SignIn();
    ASSERT_EQ(client.fetchDeviceList(), 0);
    bool last = false;
    for (const auto& m : c.msgs) last = client.applyPushMessage(m);
    EXPECT_EQ(last, c.changed) << c.what;
    EXPECT_EQ(Names(*client.deviceList()), c.top) << c.what;
    // The case that adds a second Office removes node 10, and looking for it would then fail.
    if (!c.office.empty()) {
      VXSDevNodeRef office = Find(10);
      ASSERT_TRUE(office) << c.what;
      EXPECT_EQ(Names(*office->childNodes), c.office) << c.what;
    }
  }
}

TEST_F(VXSClientTest, ChangedNodeKeepsItsChildren) {
  SetTree();
  SignIn();
  ASSERT_EQ(client.fetchDeviceList(), 0);
  VXSDevNodeRef before = Find(20);
  // The trailing 1 in the node marks it as online.
  ASSERT_TRUE(client.applyPushMessage(NodePush(1, {20, 10, 1, "NVR-2", "DVR20", 0, 0, 1})));
  VXSDevNodeRef after = Find(20);
  // The node is replaced by a new object, so a reference taken earlier goes on showing the old
  // name.
  EXPECT_NE(after.get(), before.get());
  EXPECT_EQ(after->nodeName, "NVR-2");
  EXPECT_TRUE(after->ifOnline);
  // A push describes one node without its children. The new object takes over the same child
  // array, or a rename would lose the cameras below it.
  EXPECT_EQ(after->childNodes.get(), before->childNodes.get());
}

TEST_F(VXSClientTest, DeletionLeavesANamesakeSibling) {
  SetTree();
  // Nodes 30 and 31 now share a name, so only the id can pick the right one. Loading keeps both,
  // unlike an added push.
  fake.tree[10].push_back(Node({31, 10, 0, "Empty"}));
  SignIn();
  ASSERT_EQ(client.fetchDeviceList(), 0);
  ASSERT_TRUE(client.applyPushMessage(TypePush(5, 31)));
  VXSDevNodeRef office = Find(10);
  ASSERT_EQ(office->childNodes->size(), 2u);
  EXPECT_EQ((*office->childNodes)[1]->nodeId, 30u);
}

TEST_F(VXSClientTest, PushPollAppliesOnTheMainQueueAndPostsTheUpdate) {
  SetTree();
  SignIn();
  ASSERT_EQ(client.fetchDeviceList(), 0);
  // Runs the notification left by the load before the counter is reset, so that what follows
  // counts pushes alone.
  queue.pump();
  updates = 0;
  {
    std::lock_guard<std::mutex> l(fake.m);
    fake.pushes.push_back(NodePush(0, {70, 0, 3, "Dock"}));
    fake.pushes.push_back(TypePush(5, 40));
  }
  client.startPushMessage();
  client.startPushMessage();  // one poller only
  EXPECT_TRUE(client.pushRunning());
  // Nothing is applied off the main queue.
  for (int i = 0; i < 200 && updates.load() < 2; ++i) queue.pumpWait(100);
  // One notification per message. Dock joins behind Gate and then Gate, node 40, is deleted,
  // leaving Office and Dock.
  EXPECT_EQ(updates.load(), 2);
  EXPECT_EQ(Names(*client.deviceList()), (std::vector<std::string>{"Office", "Dock"}));
  client.stopPushMessage();
  EXPECT_FALSE(client.pushRunning());
}

TEST_F(VXSClientTest, ManualUpdatesEditAndAnnounce) {
  SetTree();
  SignIn();
  ASSERT_EQ(client.fetchDeviceList(), 0);
  queue.pump();
  updates = 0;
  auto item = std::make_shared<VXSDevNodeItem>();
  item->nodeId = 80;
  item->parentNodeId = 10;
  item->nodeName = "Empty";  // a namesake of node 30
  // A manual add appends without removing the namesake, where a push would have replaced node 30.
  client.ManualUpdateAddDeviceUI(item);
  EXPECT_EQ(Names(*Find(10)->childNodes), (std::vector<std::string>{"NVR", "Empty", "Empty"}));
  // Matched by id: 80 goes and its namesake 30 stays.
  client.ManualUpdateDelDeviceUI(item);
  ASSERT_EQ(Find(10)->childNodes->size(), 2u);
  EXPECT_EQ((*Find(10)->childNodes)[1]->nodeId, 30u);
  auto orphan = std::make_shared<VXSDevNodeItem>();
  orphan->parentNodeId = 12345;
  orphan->nodeName = "Loose";
  // With parent 12345 nowhere in the tree, the node lands at the top level instead of being
  // dropped.
  client.ManualUpdateAddDeviceUI(orphan);
  EXPECT_EQ(client.deviceList()->back()->nodeName, "Loose");
  client.ManualUpdatModifyeDeviceUI(orphan);
  queue.pump();
  // Two adds, a deletion and a modification, one notification apiece.
  EXPECT_EQ(updates.load(), 4);
}

// ---------------------------------------------------------------- tree edits

TEST_F(VXSClientTest, NodeNamesAreCutTo28Characters) {
  SignIn();
  // Two limits apply together: 28 characters and 31 bytes, with characters kept whole. In the last
  // case 27 letters and a four-byte character fill exactly 31 bytes and 28 characters, so just the
  // final d is dropped.
  struct Case {
    std::string name, sent;
  } cases[] = {
      {std::string(30, 'a'), std::string(28, 'a')},
      {std::string(28, 'b'), std::string(28, 'b')},
      // 30 three-byte characters: 28 would be 84 bytes, the field holds 31.
      {[] { std::string s; for (int i = 0; i < 30; ++i) s += "东"; return s; }(),
       [] { std::string s; for (int i = 0; i < 10; ++i) s += "东"; return s; }()},
      // 28 characters in 32 bytes: the last one does not fit and is not split.
      {std::string(26, 'c') + "东东" + "d", std::string(26, 'c') + "东"},
      {std::string(27, 'c') + "\xF0\x9F\x98\x80" + "d", std::string(27, 'c') + "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    fake.calls.clear();
    VXSDevNodeItem n;
    // Type 3 with mode 2 leads to AddP2pCloudCamera, whose fake records the name it was sent.
    n.nodeType = 3;
    n.iConnMode = 2;
    n.parentNodeId = 0;
    n.nodeName = c.name;
    ASSERT_EQ(client.addDeviceNode(n), 0);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].name, c.sent);
  }
}

TEST_F(VXSClientTest, AddsByModeAndType) {
  SignIn();
  // The mode picks the family of calls: 2 for P2P, 0 for direct and 1 for a stream server. The
  // type then picks the device or the camera version, with 1 as the device.
  VXSDevNodeItem dvr;
  dvr.nodeType = 1;
  dvr.iConnMode = 2;
  dvr.parentNodeId = 10;
  dvr.nodeName = "NVR";
  dvr.sDeviceId = "ZV0001";
  dvr.sUserId = "admin";
  dvr.sUserPwd = "pw";
  dvr.iChannel = 16;
  dvr.iStream = 1;
  ASSERT_EQ(client.addDeviceNode(dvr), 0);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].fn, "AddP2pCloudDev");
  // Room for 16 channels and the device itself, at 268 bytes a node: 4556 bytes.
  EXPECT_EQ(fake.calls[0].bufSize, 17 * 268);
  EXPECT_TRUE(fake.calls[0].hasParent);
  EXPECT_EQ(fake.calls[0].devId, "ZV0001");

  VXSDevNodeItem cam = dvr;
  cam.nodeType = 3;
  // Parent 0 is the top level and must reach the library as a null pointer, not as a pointer to 0.
  cam.parentNodeId = 0;
  fake.calls.clear();
  ASSERT_EQ(client.addDeviceNode(cam), 0);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].fn, "AddP2pCloudCamera");
  EXPECT_FALSE(fake.calls[0].hasParent);
  EXPECT_FALSE(fake.calls[0].nullOut);

  VXSDevNodeItem direct = dvr;
  direct.iConnMode = 0;
  direct.iVendorId = 2060;
  direct.sAddress = "192.168.1.20";
  direct.iPort = 34567;
  direct.iChannel = 4;
  fake.calls.clear();
  ASSERT_EQ(client.addDeviceNode(direct), 0);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].fn, "AddDirectDev");
  EXPECT_EQ(fake.calls[0].addr, "192.168.1.20");
  EXPECT_EQ(fake.calls[0].a, 2060);
  EXPECT_EQ(fake.calls[0].b, 34567);
  EXPECT_EQ(fake.calls[0].bufSize, 5 * 268);

  // A DVR's camera takes the same route as the IP camera of type 3.
  direct.nodeType = 2;
  fake.calls.clear();
  ASSERT_EQ(client.addDeviceNode(direct), 0);
  EXPECT_EQ(fake.calls.at(0).fn, "AddDirectCamera");

  VXSDevNodeItem other = dvr;
  // A mode without a route sends nothing and still returns 0, so 0 here does not prove that a node
  // was added.
  other.iConnMode = 3;
  fake.calls.clear();
  EXPECT_EQ(client.addDeviceNode(other), 0);
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(VXSClientTest, DirectoryAddSendsOneRequestUnderTheParent) {
  SignIn();
  VXSDevNodeItem dir;
  // Type 0 decides the route by itself; no connection mode is set.
  dir.nodeType = 0;
  dir.parentNodeId = 10;
  dir.nodeName = "Floor 2";
  ASSERT_EQ(client.addDeviceNode(dir), 0);
  ASSERT_EQ(fake.calls.size(), 1u);  // no top-level twin of the directory
  EXPECT_EQ(fake.calls[0].fn, "AddDevNode");
  EXPECT_EQ(fake.calls[0].parent, 10u);
  EXPECT_EQ(fake.calls[0].a, 0);
  EXPECT_EQ(fake.calls[0].text, "");
  fake.callOk = false;
  fake.callCode = 124;
  EXPECT_EQ(client.addDeviceNode(dir), 124);
}

TEST_F(VXSClientTest, StreamServerAddBuildsTheTextByVendor) {
  SignIn();
  // Each node below carries an id, an address, a port and a user, so the vendor decides which of
  // them go into the text: 1004 and 1008 are named by id, 2060 by address and port.
  struct Case {
    int vendor;
    const char* devId;
    std::vector<std::string> has;
  } cases[] = {
      {1004, "4711", {"VendorId=1004", "DevId=4711", "DevChNo=3"}},
      {1008, "KV-9", {"VendorId=1008", "DevId=KV-9", "DevUserName=admin", "DevChNo=3"}},
      {2060, "", {"VendorId=2060", "DevIp=10.1.1.1", "DevPort=8000", "DevChNo=3"}},
  };
  for (const Case& c : cases) {
    fake.calls.clear();
    VXSDevNodeItem n;
    n.nodeType = 3;
    n.iConnMode = 1;
    n.iVendorId = c.vendor;
    n.sDeviceId = c.devId;
    n.sAddress = "10.1.1.1";
    n.iPort = 8000;
    n.sUserId = "admin";
    n.sUserPwd = "pw";
    n.iChannel = 3;
    n.nodeName = "S";
    ASSERT_EQ(client.addDeviceNode(n), 0) << c.vendor;
    ASSERT_EQ(fake.calls.size(), 1u);
    const Call& call = fake.calls[0];
    EXPECT_EQ(call.fn, "AddDevNode");
    EXPECT_EQ(call.b, 1);
    EXPECT_EQ(call.a, 3);  // the node's own type
    // The caller asks for no node back, unlike the P2P camera call.
    EXPECT_TRUE(call.nullOut);
    for (const std::string& s : c.has) EXPECT_NE(call.text.find(s), std::string::npos) << call.text;
  }
  // A text the library refuses to build: nothing is sent, and the result is no success.
  fake.calls.clear();
  VXSDevNodeItem bad;
  bad.nodeType = 3;
  bad.iConnMode = 1;
  bad.iVendorId = 2060;
  // A comma separates the fields of the text, so one inside a value would break it apart.
  bad.sUserId = "a,b";
  EXPECT_NE(client.addDeviceNode(bad), 0);
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(VXSClientTest, ImpossibleChannelCountsAreRefused) {
  SignIn();
  // The buffer is (channels + 1) * 268 bytes. With -1 that is nothing, with 1 << 24 about 4.5
  // billion, past a 32-bit size, and with 0x7FFFFFFF adding one already overflows. Refusing has to
  // come before the allocation and the call.
  for (int ch : {-1, -2, 1 << 24, 0x7FFFFFFF}) {
    VXSDevNodeItem dvr;
    dvr.nodeType = 1;
    dvr.iConnMode = 2;
    dvr.iChannel = ch;
    fake.calls.clear();
    EXPECT_NE(client.addDeviceNode(dvr), 0) << ch;
    EXPECT_TRUE(fake.calls.empty()) << ch;
  }
}

TEST_F(VXSClientTest, LibraryFailuresReturnTheLibraryCode) {
  SignIn();
  fake.callOk = false;
  fake.callCode = 2004;
  VXSDevNodeItem n;
  n.nodeType = 3;
  n.iConnMode = 2;
  // Five kinds of request must hand on the same code unchanged, so a caller can show the server's
  // reason.
  EXPECT_EQ(client.addDeviceNode(n), 2004);
  EXPECT_EQ(client.deleteDeviceNode(n), 2004);
  EXPECT_EQ(client.modifyServerDevOrNodeName(n, "x"), 2004);
  EXPECT_EQ(client.modifyDeviceConnectParam(n, n), 2004);
  EXPECT_EQ(client.queryDeviceNodeInfo(n), 2004);
}

TEST_F(VXSClientTest, DeleteRenameAndModify) {
  VXSDevNodeItem n;
  n.nodeId = 21;
  n.nodeType = 2;
  n.devId = "DVR20";
  EXPECT_EQ(client.deleteDeviceNode(n), 2);  // no client
  SignIn();
  ASSERT_EQ(client.deleteDeviceNode(n), 0);
  EXPECT_EQ(fake.calls.back().a, 21);
  EXPECT_EQ(fake.calls.back().b, 2);
  EXPECT_EQ(fake.calls.back().devId, "DVR20");

  // A rename is cut by bytes alone, to 31, where adding a node also stops at 28 characters.
  ASSERT_EQ(client.modifyServerDevOrNodeName(n, std::string(40, 'r')), 0);
  EXPECT_EQ(fake.calls.back().a, 21);
  EXPECT_EQ(fake.calls.back().name.size(), 31u);

  // The call gets a mixed node: the old id and device id say which node to change, and the type
  // comes from the new one.
  VXSDevNodeItem nw;
  nw.nodeType = 1;
  nw.iConnMode = 2;
  nw.sDeviceId = "ZV9";
  nw.sUserId = "u";
  nw.sUserPwd = "p";
  // Marks the stream as given, so that stream 0 is taken as a choice and not as unset.
  nw.bIfStream = true;
  nw.iStream = 0;
  ASSERT_EQ(client.modifyDeviceConnectParam(n, nw), 0);
  // Refers into the call list, so it has to be read before the next request appends to it.
  const Call& c = fake.calls.back();
  EXPECT_EQ(c.fn, "ModifyP2pCloudDev");
  EXPECT_EQ(c.a, 21);    // the old node's id
  EXPECT_EQ(c.b, 1);     // the new type
  EXPECT_EQ(c.text, "DVR20");  // the old device id
  EXPECT_EQ(c.devId, "ZV9");
  EXPECT_EQ(c.c, 1);
  EXPECT_EQ(c.d, 0);
  nw.iConnMode = 0;
  nw.nodeType = 2;
  nw.sAddress = "10.0.0.9";
  nw.iVendorId = 2060;
  nw.iPort = 80;
  nw.iChannel = 5;
  ASSERT_EQ(client.modifyDeviceConnectParam(n, nw), 0);
  EXPECT_EQ(fake.calls.back().fn, "ModifyDirectCamera");
  EXPECT_EQ(fake.calls.back().addr, "10.0.0.9");
  EXPECT_EQ(fake.calls.back().d, 5);
  const size_t before = fake.calls.size();
  nw.iConnMode = 3;
  // As with adding, an unknown mode returns 0 without a call.
  EXPECT_EQ(client.modifyDeviceConnectParam(n, nw), 0);
  EXPECT_EQ(fake.calls.size(), before);
}

TEST_F(VXSClientTest, NodeInfoQueryFillsTheConnectionFields) {
  SignIn();
  VXSDevNodeItem n;
  n.devId = "DVR20";
  // The first text has no DevIp, and a missing key must leave its field alone.
  n.sAddress = "kept";
  fake.infoMode = 1;
  fake.infoVendor = 1004;
  fake.infoText = "VendorId=1004,DevId=31337,DevChNo=2";
  ASSERT_EQ(client.queryDeviceNodeInfo(n), 0);
  EXPECT_EQ(fake.calls.back().devId, "DVR20");
  EXPECT_EQ(n.iConnMode, 1);
  EXPECT_EQ(n.iVendorId, 1004);
  EXPECT_EQ(n.sDeviceId, "31337");
  EXPECT_EQ(n.iChannel, 2);
  EXPECT_EQ(n.sAddress, "kept");

  fake.infoMode = 0;
  fake.infoVendor = 2060;
  fake.infoText =
      "VendorId=2060,DevIp=10.2.2.2,DevPort=34567,DevUserName=admin,DevUserPwd=x,DevChNo=4,"
      "DevId=AB,DevStreamNo=1";
  // The same item is filled again, so values from the first query have to be overwritten: the
  // channel goes from 2 to 4 and the device id from 31337 to AB.
  ASSERT_EQ(client.queryDeviceNodeInfo(n), 0);
  EXPECT_EQ(n.iConnMode, 0);
  EXPECT_EQ(n.iVendorId, 2060);
  EXPECT_EQ(n.sAddress, "10.2.2.2");
  EXPECT_EQ(n.iPort, 34567);
  EXPECT_EQ(n.sUserId, "admin");
  EXPECT_EQ(n.sUserPwd, "x");
  EXPECT_EQ(n.iChannel, 4);
  EXPECT_EQ(n.iStream, 1);
  EXPECT_EQ(n.sDeviceId, "AB");

  std::vector<VXSDeviceVendor> vendors;
  // The list comes back although no entry of the fake table supplies it.
  EXPECT_EQ(client.queryDevNodeMnVendorInfo(vendors, 0), 0);
  ASSERT_EQ(vendors.size(), 1u);
  EXPECT_EQ(vendors[0].iVendorId, 1008);
}

// ---------------------------------------------------------------- LAN changes

VXSDeviceSearchItem LanItem(bool withAdapter) {
  VXSDeviceSearchItem s;
  s.dwVendorId = 1009;
  s.sDevId = "LAN1";
  s.sDevName = "Old name";
  if (withAdapter)
    s.tAdapterTable.push_back({"eth0", "00-11-22-33-44-55", "10.0.0.7", "255.255.255.0", "10.0.0.1"});
  return s;
}

TEST_F(VXSClientTest, LanChangesAddressTheDeviceByVendorIdAndMac) {
  const VXSDeviceSearchItem item = LanItem(true);
  ASSERT_EQ(client.modifyDevIpaddr(&item, "10.0.0.8"), 0);
  // A copy, because the next request appends to the list and could move its elements. The old
  // address, mask and gateway are those of the first adapter.
  Call c = fake.calls.back();
  EXPECT_EQ(c.name, "10.0.0.8");
  EXPECT_EQ(c.devId, "LAN1");
  EXPECT_EQ(c.user, "00-11-22-33-44-55");
  EXPECT_EQ(c.pwd, "10.0.0.7");
  EXPECT_EQ(c.addr, "255.255.255.0");
  EXPECT_EQ(c.text, "10.0.0.1");
  EXPECT_EQ(c.a, 1009);
  EXPECT_EQ(c.b, 0);

  VXSDeviceSearchAdapterItem a{"eth1", "AA-BB-CC-DD-EE-FF", "10.9.9.9", "255.0.0.0", "10.0.0.254"};
  // In this form the adapter holds the new settings and the text is the old address, the reverse
  // of the call above.
  ASSERT_EQ(client.modifyDevIpaddr(&item, "10.0.0.7", a), 0);
  c = fake.calls.back();
  EXPECT_EQ(c.user, "AA-BB-CC-DD-EE-FF");
  EXPECT_EQ(c.pwd, "10.0.0.7");
  EXPECT_EQ(c.name, "10.9.9.9");

  ASSERT_EQ(client.modifyDevName(&item, "New"), 0);
  EXPECT_EQ(fake.calls.back().name, "New");
  // Given an adapter in place of a name, the call sends the item's own name and takes the MAC from
  // that adapter.
  ASSERT_EQ(client.modifyDevName(&item, a), 0);
  EXPECT_EQ(fake.calls.back().name, "Old name");
  EXPECT_EQ(fake.calls.back().user, "AA-BB-CC-DD-EE-FF");
}

TEST_F(VXSClientTest, LanChangeFailures) {
  const VXSDeviceSearchItem bare = LanItem(false);
  const VXSDeviceSearchItem item = LanItem(true);
  // Three kinds of refusal come before any call: -1 for no item, 9998 for an item without an
  // adapter and 2 for a password change without a client. The address and name calls need no
  // sign-in.
  EXPECT_EQ(client.modifyDevIpaddr(nullptr, "1.2.3.4"), -1);
  EXPECT_EQ(client.modifyDevIpaddr(&bare, "1.2.3.4"), 9998);
  EXPECT_EQ(client.modifyDevName(&bare, "x"), 9998);
  EXPECT_EQ(client.modifyDevPassword(&item, "a", "b"), 2);  // not signed in
  SignIn();
  EXPECT_EQ(client.modifyDevPassword(&bare, "a", "b"), 9998);
  // None of the refusals above may have reached the library.
  EXPECT_TRUE(fake.calls.empty());
  fake.callOk = false;
  fake.callCode = 2004;
  // The address change and the adapter form of the name change hide the library's code behind
  // 9998, while the other two pass 2004 on.
  EXPECT_EQ(client.modifyDevIpaddr(&item, "1.2.3.4"), 9998);
  EXPECT_EQ(client.modifyDevName(&item, "x"), 2004);
  EXPECT_EQ(client.modifyDevName(&item, item.tAdapterTable[0]), 9998);
  EXPECT_EQ(client.modifyDevPassword(&item, "a", "b"), 2004);
  VXSLibrary l = FakeTable();
  l.modifyDevIpaddr = nullptr;
  VXSSetLibrary(l);
  // A missing function gives 9998 here too, not the 2 that the client calls return.
  EXPECT_EQ(client.modifyDevIpaddr(&item, "1.2.3.4"), 9998);
}

TEST_F(VXSClientTest, LanPasswordSendsTheOldOneOnlyWhenGiven) {
  SignIn();
  const VXSDeviceSearchItem item = LanItem(true);
  // An empty old password becomes a null pointer, which the library can tell from an empty text.
  ASSERT_EQ(client.modifyDevPassword(&item, "", "new"), 0);
  EXPECT_TRUE(fake.calls.back().nullOld);
  EXPECT_EQ(fake.calls.back().pwd, "new");
  ASSERT_EQ(client.modifyDevPassword(&item, "old", "new"), 0);
  EXPECT_FALSE(fake.calls.back().nullOld);
  EXPECT_EQ(fake.calls.back().text, "old");
}

TEST_F(VXSClientTest, LanSearchWithoutAServiceFails) {
  VXSLibrary l = FakeTable();
  l.startSearchDev = [](NPC_INT, NPC_INT) -> NPC_HANDLE { return nullptr; };
  VXSSetLibrary(l);
  VXSLanSearch s;
  EXPECT_EQ(s.startSearchDevice(), 9998);
  // Starts with one entry, to show that a failed search empties the list instead of leaving old
  // devices in it.
  std::vector<VXSDeviceSearchItem> out{VXSDeviceSearchItem{}};
  EXPECT_EQ(s.getSearchDevTable(&out), 9998);
  EXPECT_TRUE(out.empty());
  // A null list is accepted and gives the same code.
  EXPECT_EQ(s.getSearchDevTable(nullptr), 9998);
}

}  // namespace
