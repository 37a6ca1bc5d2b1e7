// A client on local lists with no network at all (a private namespace whose
// loopback is down too): sign in, add a folder "Shop" with a 4-channel DVR,
// start the client again and find the tree back from the files.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bridge/VXSFileService.h"
#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_FileOp.h"
#include "npc/client/NPC_VP_COM_Server.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Service.h"
#include "npc/runtime/NPC_TOOLS_ComplexRecord.h"
#include "tests/support/TestPaths.h"

namespace {

// When the interfaces cannot be listed the answer is true, so the test stops instead of taking an
// unknown state for "no network".
bool AnyInterfaceUp() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return true;
  bool up = false;
  for (ifaddrs* i = list; i; i = i->ifa_next) up = up || (i->ifa_flags & IFF_UP);
  freeifaddrs(list);
  return up;
}

// One session: environment, file service, local-list client and its facade.
struct Session {
  // The steps depend on each other: the environment comes first, the file service runs before the
  // client that reads its lists through it, and the facade is started last because it takes its
  // address and port from the client's data.
  explicit Session(const std::string& dir) : service(dir) {
    EXPECT_EQ(NPC_F_MPI_MON_CLT_InitClientEnv(), 1);
    EXPECT_TRUE(service.start());
    EXPECT_EQ(NPC_F_MPI_MON_CLT_StartClientEx("127.0.0.1", 8300, 1), 1);
    client = static_cast<_NPC_S_MPI_MON_CLIENT_DATA*>(NPC_F_MPI_MON_CLT_GetClient());
    // A failed EXPECT does not leave the constructor, so a missing client is handled here. facade
    // then stays null, and the test asserts on both before it uses them.
    if (client)
      facade = NPC_F_VP_COM_StartServer(client, client->sAuthServerAddr, client->usAuthServerPort,
                                        nullptr, nullptr, 4000);
  }
  ~Session() {
    // Teardown runs backwards: the facade goes before the client data it was started with, and the
    // file service stops only after the client is gone. Clearing the performer last leaves no file
    // operations bound to this session when the next one starts.
    if (facade) NPC_F_VP_COM_StopServer(facade);
    NPC_F_MPI_MON_CLT_UninitClientEnv();
    service.stop();
    NPC_F_MPI_MON_CLT_SetFileOpPerformer(nullptr);
  }
  // 0 and the answer, or the facade's or the server's failure.
  NPC_INT Call(NPC_DWORD id, const std::vector<uint8_t>& body, std::vector<uint8_t>* answer) {
    // result starts at -1, so a call that returns 0 without filling it in does not read as
    // success.
    NPC_INT result = -1, cap = 0, len = 0;
    NPC_BYTE* buf = nullptr;
    const NPC_INT ret = NPC_F_VP_COM_TRANS_CallRemoteProcess(
        facade, id, body.data(), NPC_INT(body.size()), &result, &buf, &cap, &len, 5000);
    // A null buffer gives an empty answer whatever the length says. The bytes are copied because
    // the buffer is released on the next line.
    answer->assign(buf, buf + (buf ? len : 0));
    NPC_F_VP_COM_TRANS_ReleaseDataBuf(buf);
    // Failures of the call itself are moved up by 1000 to keep them apart from the server's own
    // results: a return of 3 shows as 1003, while a server result of 3 stays 3.
    return ret != 0 ? 1000 + ret : result;
  }
  // Names of the device-list items (node id -> name).
  std::map<NPC_DWORD, std::string> Tree() {
    std::vector<uint8_t> a;
    std::vector<uint8_t> q(8, 0);
    std::map<NPC_DWORD, std::string> out;
    // A failed call or an answer shorter than its 8-byte head gives an empty map, the same as a
    // list without nodes.
    if (Call(0x30154, q, &a) != 0 || a.size() < 8) return out;
    const NPC_INT n = NPC_INT(npc::RdLe32(a.data() + 4));
    // Items follow the head from offset 8, with their count at offset 4. Each getter moves cur
    // past the field it reads, so every field has to be read in order, even those that are
    // dropped, or the next item would start in the wrong place.
    NPC_INT cur = 8;
    const NPC_INT len = NPC_INT(a.size());
    for (NPC_INT i = 0; i < n; ++i) {
      NPC_UINT id = 0, parent = 0, u = 0;
      NPC_BYTE type = 0, byte = 0;
      NPC_USHORT vendor = 0;
      NPC_INT v = 0, atype = 0, count = 0, acap = 0, alen = 0;
      char name[128], dev[32], conn[256];
      NPC_BYTE* arr = nullptr;
      // The chain stops at the first field that cannot be read. The limits 128, 32 and 256 are the
      // sizes of name, dev and conn and must change together with them.
      bool ok = NPC_F_DS_CPX_GetNextData_UINT(a.data(), len, &cur, &id) &&
                NPC_F_DS_CPX_GetNextData_UINT(a.data(), len, &cur, &parent) &&
                NPC_F_DS_CPX_GetNextData_BYTE(a.data(), len, &cur, &type) &&
                NPC_F_DS_CPX_GetNextData_USHORT(a.data(), len, &cur, &vendor) &&
                NPC_F_DS_CPX_GetNextData_PB_STRING(a.data(), len, &cur, 128, name) &&
                NPC_F_DS_CPX_GetNextData_PB_STRING(a.data(), len, &cur, 32, dev) &&
                NPC_F_DS_CPX_GetNextData_INT(a.data(), len, &cur, &v) &&
                NPC_F_DS_CPX_GetNextData_INT(a.data(), len, &cur, &v) &&
                NPC_F_DS_CPX_GetNextData_INT(a.data(), len, &cur, &v) &&
                NPC_F_DS_CPX_GetNextData_PB_STRING(a.data(), len, &cur, 256, conn);
      for (int k = 0; ok && k < 5; ++k) ok = NPC_F_DS_CPX_GetNextData_BYTE(a.data(), len, &cur, &byte);
      for (int k = 0; ok && k < 3; ++k) ok = NPC_F_DS_CPX_GetNextData_INT(a.data(), len, &cur, &v);
      ok = ok && NPC_F_DS_CPX_GetNextData_ARRAY(a.data(), len, &cur, &atype, &count, &arr, &acap,
                                                &alen);
      // arr is freed on the failing path too; it is still null if an earlier field failed, and
      // freeing null does nothing.
      free(arr);
      (void)u;
      // One unreadable item discards the whole result, so a partly read tree is never returned.
      if (!ok) return {};
      // Items with the same id overwrite each other, so the size of the map counts distinct ids.
      out[id] = name;
    }
    return out;
  }
  // Declared first, so it is constructed before the constructor's body uses it and destroyed after
  // the destructor's body has stopped it.
  VXSFileService service;
  _NPC_S_MPI_MON_CLIENT_DATA* client = nullptr;
  NPC_HANDLE facade = nullptr;
};

TEST(LocalListClientTest, TreeComesBackFromTheFilesWithoutAnyNetwork) {
  // This must come before the command below, which would otherwise take down the loopback of the
  // machine itself.
  ASSERT_TRUE(npc::test::InPrivateNetns()) << "must run through tests/netns-run";
  ASSERT_TRUE(npc::test::HaveTool("ip"));
  ASSERT_EQ(std::system("ip link set lo down"), 0);
  ASSERT_FALSE(AnyInterfaceUp());
  NPC_F_LOG_SR_SetIfShowLog(0);
  const std::string dir = npc::test::MakeScratchDir("LocalListClient");
  {
    // The inner scope ends this session completely before the next one starts, so what the second
    // session finds can only have come from the files in dir.
    Session s(dir);
    ASSERT_NE(s.client, nullptr);
    ASSERT_NE(s.facade, nullptr);
    EXPECT_EQ(NPC_F_VP_COM_CheckAuthConnState(s.facade), 1);
    std::vector<uint8_t> a;
    ASSERT_EQ(s.Call(0x30160, std::vector<uint8_t>(16, 0), &a), 0);  // any user signs in
    EXPECT_TRUE(s.Tree().empty());
    // The request is 136 bytes: 8 that stay zero here, then the 128-byte name. The answer carries
    // the new folder's id at offset 136, and the DVR request passes it on as its parent.
    std::vector<uint8_t> folder(136, 0);
    npc::WrFixedStr(folder.data() + 8, 128, "Shop");
    ASSERT_EQ(s.Call(0x30230, folder, &a), 0);
    const NPC_DWORD shop = npc::RdLe32(a.data() + 136);
    std::vector<uint8_t> dvr(376, 0);
    npc::WrLe32(dvr.data() + 4, shop);
    npc::WrFixedStr(dvr.data() + 8, 128, "Shop DVR");
    npc::WrLe32(dvr.data() + 136, 2);
    npc::WrLe32(dvr.data() + 140, 1009);
    npc::WrFixedStr(dvr.data() + 144, 32, "CLOUD42");
    npc::WrFixedStr(dvr.data() + 308, 32, "admin");
    npc::WrFixedStr(dvr.data() + 340, 32, "secret");
    // The channel count is a 16-bit field near the end of the 376-byte request. With 4, the tree
    // below holds 6 nodes: the folder, the DVR and four cameras.
    npc::WrLe16(dvr.data() + 372, 4);
    ASSERT_EQ(s.Call(0x30231, dvr, &a), 0);
    EXPECT_EQ(s.Tree().size(), 6u);
  }
  Session again(dir);
  const auto tree = again.Tree();
  ASSERT_EQ(tree.size(), 6u);
  // Names are compared without their ids, and a multiset still notices a name that occurs twice.
  std::multiset<std::string> names;
  for (auto& [id, name] : tree) names.insert(name);
  EXPECT_EQ(names, (std::multiset<std::string>{"Shop", "Shop DVR", "Shop DVR 1", "Shop DVR 2",
                                               "Shop DVR 3", "Shop DVR 4"}));
}

}  // namespace
