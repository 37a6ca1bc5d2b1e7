// The placeholder module keeps the module contract for every vendor it may
// stand in for: default construction, slot 0 accepted, every order request
// answered "not supported" with the object's own vendor id, nothing else
// answered.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_VendorTable.h"

namespace {

struct Sink {
  struct Event {
    NPC_INT eventClass;
    NPC_DWORD vendorId;
    std::vector<uint8_t> bytes;
  };
  std::vector<Event> events;
};

void Callback(void* user, NPC_INT eventClass, NPC_DWORD vendorId, const NPC_BYTE* msg, NPC_INT len) {
  static_cast<Sink*>(user)->events.push_back({eventClass, vendorId, {msg, msg + len}});
}

std::vector<uint8_t> Request(NPC_DWORD orderId, NPC_DWORD vendorId, NPC_DWORD transId,
                             NPC_DWORD kind = NPC_D_PVM_ORDER_MSG_TYPE_REQUEST) {
  _NPC_S_PVM_ORDER_P2PPORT_DATA m;  // a camera order with a few body bytes
  m.dwMsgKind = kind;
  m.dwTransId = transId;
  m.dwVendorId = vendorId;
  m.dwCameraConnId = 9;
  m.pData = reinterpret_cast<const uint8_t*>("body");
  m.dwDataLen = 4;
  std::vector<uint8_t> b = m.Encode();
  b[0] = uint8_t(orderId);
  b[1] = uint8_t(orderId >> 8);
  return b;
}

struct Case {
  const char* tag;
  NPC_DWORD vendorId;
  _NPC_S_PVM_VENDOR_MODULE_ENTRY entry;
};

// The placeholder every known vendor gets when its module is not built (a
// table made without modules), with that vendor's id.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const _NPC_S_PVM_VENDOR_MODULE_ENTRY& e : NPC_F_PVM_MakeVendorModuleTable({}))
    cases.push_back({e.pTag, e.dwVendorId, e});
  return cases;
}

TEST(PlaceholderModules, HonourTheContract) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.tag);
    Sink sink;
    NPC_I_PVM_DevProtocol* m = c.entry.pfnCreate();
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->NPC_F_PVM_InitDevProtocolModule(NPC_INT(c.vendorId), Callback, &sink), 0);
    m->NPC_F_PVM_Timer();

    // Every order request: one answer, kind 1, 2016, the same bytes otherwise.
    const std::vector<NPC_DWORD> ids = {NPC_D_PVM_ORDER_CAMERA_CONNECT, NPC_D_PVM_ORDER_OPEN_REALPLAY,
                                        NPC_D_PVM_ORDER_PTZ, NPC_D_PVM_ORDER_NSP_QUERY_FILE_RANGE, 0x777};
    for (NPC_DWORD id : ids) {
      auto req = Request(id, c.vendorId, 0x80000011);
      sink.events.clear();
      m->NPC_F_PVM_InputUpOrderData(req.data(), NPC_INT(req.size()));
      ASSERT_EQ(sink.events.size(), 1u) << std::hex << id;
      const Sink::Event& e = sink.events[0];
      EXPECT_EQ(e.eventClass, NPC_D_PVM_EVENT_CLASS_ORDER_MSG);
      EXPECT_EQ(e.vendorId, c.vendorId);
      _NPC_S_PVM_ORDER_MSG_HEAD h;
      ASSERT_TRUE(_NPC_S_PVM_ORDER_MSG_HEAD::Read(e.bytes.data(), e.bytes.size(), &h));
      EXPECT_EQ(h.dwOrderId, id);
      EXPECT_EQ(h.dwMsgKind, NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE);
      EXPECT_EQ(h.dwTransId, 0x80000011u);
      EXPECT_EQ(h.iResult, NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
      EXPECT_EQ(e.bytes.size(), req.size());
    }

    // No answer to talk audio or port data going down, to answers, or to
    // messages too short for an order head; network messages are ignored.
    sink.events.clear();
    for (const auto& quiet : {Request(NPC_D_PVM_ORDER_MEDIA_DATA, c.vendorId, 0),
                              Request(NPC_D_PVM_ORDER_P2PPort_DATA, c.vendorId, 0),
                              Request(NPC_D_PVM_ORDER_CAMERA_CONNECT, c.vendorId, 5,
                                      NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE)}) {
      m->NPC_F_PVM_InputUpOrderData(quiet.data(), NPC_INT(quiet.size()));
    }
    auto shortMsg = Request(NPC_D_PVM_ORDER_CAMERA_CONNECT, c.vendorId, 1);
    m->NPC_F_PVM_InputUpOrderData(shortMsg.data(), 23);
    m->NPC_F_PVM_InputUpOrderData(nullptr, 0);
    _NPC_S_PVM_NET_MSG_CONN_IDS disc;
    auto net = disc.Encode();
    m->NPC_F_PVM_InputNetData(net.data(), NPC_INT(net.size()));
    EXPECT_TRUE(sink.events.empty());

    // After slot 1 nothing more goes up; the destructor may call it again.
    m->NPC_F_PVM_UninitDevProtocolModule();
    auto late = Request(NPC_D_PVM_ORDER_CAMERA_CONNECT, c.vendorId, 1);
    m->NPC_F_PVM_InputUpOrderData(late.data(), NPC_INT(late.size()));
    EXPECT_TRUE(sink.events.empty());
    c.entry.pfnDestroy(m);
  }
}

}  // namespace
