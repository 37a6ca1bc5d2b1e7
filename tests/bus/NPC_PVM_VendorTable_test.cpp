// Vendor table and registrations: creation order, placeholders for vendors
// without a module, the two HZDH objects,
// first-match routing, a failing module stopping the start, the limit of
// 256 and the test-only registration of a scripted module.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "npc/bus/NPC_NXTP_VendorList.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_UnsupportedProtocol.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "tests/bus/support/ScriptedModule.h"

namespace {

using npc::test::ScriptedModule;

struct Seen {
  int calls = 0;
  std::vector<uint8_t> last;
  NPC_DWORD vendor = 0;
};

void Callback(void* user, NPC_INT eventClass, NPC_DWORD vendorId, const NPC_BYTE* msg, NPC_INT len) {
  auto* s = static_cast<Seen*>(user);
  ++s->calls;
  s->vendor = vendorId;
  s->last.assign(msg, msg + len);
  EXPECT_EQ(eventClass, NPC_D_PVM_EVENT_CLASS_ORDER_MSG);
}

class VendorTable : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::ResetScript();
  }
  void TearDown() override {
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::ResetScript();
  }
};

std::vector<uint8_t> Order(NPC_DWORD id, NPC_DWORD vendor, NPC_DWORD trans) {
  _NPC_S_PVM_ORDER_NOTIFY_DISCONNECT body;  // any body with a camera id will do
  body.dwTransId = trans;
  body.dwVendorId = vendor;
  body.dwCameraConnId = 42;
  std::vector<uint8_t> m = body.Encode();
  npc::WrLe32(m.data(), id);
  return m;
}

const std::vector<std::pair<std::string, NPC_DWORD>> kCreationOrder = {
    {"TBQS", 1007}, {"HZDH", 2020}, {"HZZL", 2190}, {"HZXM", 2060}, {"GZQH", 2140}, {"ALRS", 2150},
    {"OWSP", 1004}, {"BJHB", 2050}, {"GZJK", 2160}, {"ZVSP", 1009}, {"SZQH", 2170}, {"EPMY", 1010}};

std::vector<std::pair<std::string, NPC_DWORD>> TagsAndIds(
    const std::vector<_NPC_S_PVM_VENDOR_MODULE_ENTRY>& table) {
  std::vector<std::pair<std::string, NPC_DWORD>> out;
  for (const auto& e : table) out.emplace_back(e.pTag, e.dwVendorId);
  return out;
}

TEST_F(VendorTable, BuiltInOrder) {
  // Every known vendor is in the table, in creation order: a module or its
  // placeholder.
  EXPECT_EQ(TagsAndIds(NPC_F_PVM_GetVendorModuleTable()), kCreationOrder);
}

TEST_F(VendorTable, ModuleEntriesTakeThePlaceOfThePlaceholder) {
  // Entries as the module folders give them (folder order): one of a known
  // vendor that had a placeholder, and two of vendors the order does not know.
  std::vector<_NPC_S_PVM_VENDOR_MODULE_ENTRY> modules = {
      ScriptedModule::Entry(4100, "AAAA"), ScriptedModule::Entry(2060, "HZXM"),
      ScriptedModule::Entry(4000, "ZZZZ")};
  std::vector<_NPC_S_PVM_VENDOR_MODULE_ENTRY> t = NPC_F_PVM_MakeVendorModuleTable(modules);
  auto want = kCreationOrder;
  want.emplace_back("AAAA", 4100);
  want.emplace_back("ZZZZ", 4000);
  ASSERT_EQ(TagsAndIds(t), want);
  EXPECT_EQ(t[3].pfnCreate, modules[1].pfnCreate);  // the module, not the placeholder

  // Nothing given: placeholders only, every one answering for its vendor.
  t = NPC_F_PVM_MakeVendorModuleTable({});
  EXPECT_EQ(TagsAndIds(t), kCreationOrder);
}

TEST_F(VendorTable, AVendorWithoutModuleAnswersNotSupportedAtOnce) {
  // The placeholder a known vendor gets when its module is not built: its
  // orders are answered "not supported", never dropped. (Every vendor of the
  // table has a module now, so the placeholder is taken from a table made
  // without modules.)
  Seen seen;
  const auto table = NPC_F_PVM_MakeVendorModuleTable({});
  const _NPC_S_PVM_VENDOR_MODULE_ENTRY* entry = nullptr;
  for (const auto& e : table)
    if (e.dwVendorId == 1010) entry = &e;
  ASSERT_NE(entry, nullptr);
  NPC_I_PVM_DevProtocol* m = entry->pfnCreate();
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->NPC_F_PVM_InitDevProtocolModule(1010, Callback, &seen));
  auto order = Order(NPC_D_PVM_ORDER_CAMERA_CONNECT, 1010, 0x80000011);
  m->NPC_F_PVM_InputUpOrderData(order.data(), NPC_INT(order.size()));
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.vendor, 1010u);
  _NPC_S_PVM_ORDER_MSG_HEAD h;
  ASSERT_TRUE(_NPC_S_PVM_ORDER_MSG_HEAD::Read(seen.last.data(), seen.last.size(), &h));
  EXPECT_EQ(h.iResult, NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
  EXPECT_EQ(h.dwTransId, 0x80000011u);
  EXPECT_EQ(h.dwOrderId, NPC_DWORD(NPC_D_PVM_ORDER_CAMERA_CONNECT));
  m->NPC_F_PVM_UninitDevProtocolModule();
  entry->pfnDestroy(m);
}

TEST_F(VendorTable, InitRegistersEveryModuleAndHzdhTwice) {
  Seen seen;
  {
    NPC_C_NXTP_VendorList list;
    ASSERT_TRUE(list.NPC_F_NXTP_MC_InitVendorModule(Callback, &seen));
    EXPECT_EQ(list.Registrations().size(), NPC_F_PVM_GetVendorModuleTable().size());
    _NPC_S_NXTP_VENDOR_DATA* dh = list.NPC_F_NXTP_MC_QueryVendorDataByVendorId(2020);
    _NPC_S_NXTP_VENDOR_DATA* zl = list.NPC_F_NXTP_MC_QueryVendorDataByVendorId(2190);
    ASSERT_TRUE(dh && zl);
    EXPECT_NE(dh->pModule, zl->pModule);
    EXPECT_EQ(list.NPC_F_NXTP_MC_QueryVendorDataByVendorId(2107), nullptr);

    // Each object knows its own vendor id and answers an order it does not
    // serve "not supported" with it.
    auto order = Order(NPC_D_PVM_ORDER_FORCE_I_FRAME, 2190, 0x80000003);
    zl->pModule->NPC_F_PVM_InputUpOrderData(order.data(), NPC_INT(order.size()));
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.vendor, 2190u);
    _NPC_S_PVM_ORDER_MSG_HEAD h;
    ASSERT_TRUE(_NPC_S_PVM_ORDER_MSG_HEAD::Read(seen.last.data(), seen.last.size(), &h));
    EXPECT_EQ(h.iResult, NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
    EXPECT_EQ(h.dwTransId, 0x80000003u);
    order = Order(NPC_D_PVM_ORDER_OPEN_REALPLAY, 2020, 0x80000004);
    dh->pModule->NPC_F_PVM_InputUpOrderData(order.data(), NPC_INT(order.size()));
    EXPECT_EQ(seen.vendor, 2020u);
    list.NPC_F_NXTP_MC_UninitVendorModule();
    EXPECT_TRUE(list.Registrations().empty());
  }
}

TEST_F(VendorTable, ScriptedModuleRegisteredBesideThePlaceholders) {
  ScriptedModule::Register(4242);
  int dummyBus = 0;
  NPC_C_NXTP_VendorList list;
  ASSERT_TRUE(list.NPC_F_NXTP_MC_InitVendorModule(Callback, &dummyBus));
  _NPC_S_NXTP_VENDOR_DATA* r = list.NPC_F_NXTP_MC_QueryVendorDataByVendorId(4242);
  ASSERT_TRUE(r);
  EXPECT_EQ(list.Registrations().back().dwVendorId, 4242u);
  auto live = ScriptedModule::Live();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(static_cast<NPC_I_PVM_DevProtocol*>(live[0]), r->pModule);
  EXPECT_EQ(live[0]->VendorId(), 4242);
  EXPECT_EQ(live[0]->User(), &dummyBus);
  EXPECT_EQ(live[0]->InitCalls(), 1);
  r->pModule->NPC_F_PVM_Timer();
  EXPECT_EQ(live[0]->TimerCalls(), 1);
  list.NPC_F_NXTP_MC_UninitVendorModule();
  EXPECT_EQ(ScriptedModule::Destroyed(), 1);
  EXPECT_TRUE(ScriptedModule::Live().empty());
}

TEST_F(VendorTable, FailingModuleStopsTheStart) {
  ScriptedModule::Script script;
  script.initResult = NPC_FALSE;
  ScriptedModule::SetScript(script);
  ScriptedModule::Register(4243, "TEST", 3);  // fourth in the table
  Seen seen;
  NPC_C_NXTP_VendorList list;
  EXPECT_FALSE(list.NPC_F_NXTP_MC_InitVendorModule(Callback, &seen));
  // The three before it stay registered until teardown; the rest never exist.
  ASSERT_EQ(list.Registrations().size(), 3u);
  EXPECT_EQ(list.Registrations()[2].dwVendorId, 2190u);
  EXPECT_EQ(list.NPC_F_NXTP_MC_QueryVendorDataByVendorId(4243), nullptr);
  EXPECT_EQ(list.NPC_F_NXTP_MC_QueryVendorDataByVendorId(1010), nullptr);
  EXPECT_EQ(ScriptedModule::Created(), 1);
  EXPECT_EQ(ScriptedModule::Destroyed(), 1);  // the failing object is destroyed
  list.NPC_F_NXTP_MC_UninitVendorModule();
  EXPECT_TRUE(list.Registrations().empty());
}

TEST_F(VendorTable, FirstMatchWinsAndLimitIs256) {
  NPC_C_NXTP_VendorList list;
  auto entry = ScriptedModule::Entry(7);
  Seen seen;
  NPC_I_PVM_DevProtocol* first = entry.pfnCreate();
  NPC_I_PVM_DevProtocol* second = entry.pfnCreate();
  ASSERT_TRUE(list.NPC_F_NXTP_MC_AddVendorAndInit(7, first, entry.pfnDestroy, Callback, &seen));
  ASSERT_TRUE(list.NPC_F_NXTP_MC_AddVendorAndInit(7, second, entry.pfnDestroy, Callback, &seen));
  EXPECT_EQ(list.NPC_F_NXTP_MC_QueryVendorDataByVendorId(7)->pModule, first);
  for (size_t i = 2; i < NPC_C_NXTP_VendorList::kMaxVendors; ++i) {
    ASSERT_TRUE(list.NPC_F_NXTP_MC_AddVendorAndInit(NPC_DWORD(100 + i), entry.pfnCreate(), entry.pfnDestroy, Callback, &seen));
  }
  NPC_I_PVM_DevProtocol* extra = entry.pfnCreate();
  EXPECT_FALSE(list.NPC_F_NXTP_MC_AddVendorAndInit(999, extra, entry.pfnDestroy, Callback, &seen));
  EXPECT_EQ(static_cast<ScriptedModule*>(extra)->InitCalls(), 0);
  entry.pfnDestroy(extra);
  EXPECT_EQ(list.Registrations().size(), 256u);
  list.NPC_F_NXTP_MC_UninitVendorModule();
  EXPECT_EQ(ScriptedModule::Destroyed(), 257);
}

TEST_F(VendorTable, TeardownCallsSlotOneBeforeDestroyingInOrder) {
  ScriptedModule::Register(5000);
  ScriptedModule::Register(5001);
  int bus = 0;
  NPC_C_NXTP_VendorList list;
  ASSERT_TRUE(list.NPC_F_NXTP_MC_InitVendorModule(Callback, &bus));
  list.NPC_F_NXTP_MC_UninitVendorModule();
  std::vector<std::string> j = ScriptedModule::Journal();
  EXPECT_EQ(j, (std::vector<std::string>{"create", "init 5000", "create", "init 5001", "uninit 5000",
                                         "destroy 5000", "uninit 5001", "destroy 5001"}));
}

}  // namespace
