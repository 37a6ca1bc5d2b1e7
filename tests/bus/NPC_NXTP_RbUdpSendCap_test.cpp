// The send buffer of a reliable-UDP link is bounded: a device that never
// reads and keeps sending heartbeat requests (each answered by an echo of
// the whole packet) has its echoes dropped at the cap, with one log line,
// and another link of the same bus still sends. The bus record is made
// without its worker or sockets; its reliable-UDP module never hears an
// acknowledgement, so what it takes stays unsent, as with a peer that does
// not read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_CloudLogin.h"
#include "npc/bus/NPC_NXTP_McServerPr.h"
#include "npc/net/NPC_RB_UDP_PrWork.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"
#include "tests/bus/support/BusTestKit.h"

namespace npc::test {
namespace {

void DropDatagram(void*, NPC_DWORD, NPC_DWORD, NPC_WORD, const NPC_BYTE*, NPC_INT, NPC_INT,
                  NPC_INT, NPC_INT) {}
void DropUp(void*, const NPC_BYTE*, NPC_INT) {}

// A heartbeat request (16-byte net head, 24-byte packet head, body).
std::vector<NPC_BYTE> HeartbeatRequest(size_t bodyLen) {
  std::vector<NPC_BYTE> p(40 + bodyLen, 0x5A);
  std::fill(p.begin(), p.begin() + 40, NPC_BYTE(0));
  WrLe32(p.data(), 0xFFFFFFFFu);
  WrLe32(p.data() + 4, uint32_t(p.size()));
  WrLe16(p.data() + 16, 0x0100);
  WrLe16(p.data() + 18, 0);  // request
  WrLe32(p.data() + 20, NPC_D_NXTP_GCOM_HEARTBEAT);
  WrLe32(p.data() + 24, 7);
  WrLe32(p.data() + 36, uint32_t(bodyLen));
  return p;
}

class RbUdpSendCap : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = new NPC_NXTP_BUS;
    bus_->hRbUdpModule = NPC_F_RB_UDP_CreateRbUdpModule(DropDatagram, nullptr, nullptr, nullptr);
    ASSERT_NE(bus_->hRbUdpModule, nullptr);
    bus_->pUpCallback = DropUp;
  }
  void TearDown() override {
    for (NPC_DWORD id : links_) {
      if (NPC_NXTP_RBCONN* rc = NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId(bus_, id))
        NPC_F_NXTP_MC_DeleteRbUdpConnData(bus_, rc);
      NPC_F_RB_UDP_CloseLogicConnect(bus_->hRbUdpModule, id);
    }
    NPC_F_RB_UDP_DestroyRbUdpModule(bus_->hRbUdpModule);
    delete bus_;
  }
  NPC_NXTP_RBCONN* Link(NPC_DWORD peerIp) {
    NPC_DWORD id = 0;
    if (!NPC_F_RB_UDP_SetupLogicConnect(bus_->hRbUdpModule, 1, peerIp, 9000, &id)) return nullptr;
    links_.push_back(id);
    return NPC_F_NXTP_MC_CreateRbUdpConnData(bus_, id, peerIp, 9000,
                                             NPC_D_NXTP_RB_UDP_CONN_TYPE_LOGIC);
  }
  // One packet arrives on the link and is handled.
  void Arrive(NPC_NXTP_RBCONN* rc, const std::vector<NPC_BYTE>& pkt) {
    ASSERT_TRUE(NPC_F_MEM_MG_AddDataToBuf(&rc->pHisPacketDataBuf, &rc->iHisPacketDataBufSize,
                                          &rc->iHisPacketDataLen, pkt.data(),
                                          NPC_INT(pkt.size())));
    NPC_F_NXTP_MC_RbUdp_DoRecvData(bus_, rc);
  }

  NPC_NXTP_BUS* bus_ = nullptr;
  std::vector<NPC_DWORD> links_;
};

TEST_F(RbUdpSendCap, HeartbeatEchoesToADeviceThatNeverReadsStopAtTheCap) {
  LogCapture log;
  NPC_NXTP_RBCONN* deaf = Link(0x0A000001);
  ASSERT_NE(deaf, nullptr);
  const std::vector<NPC_BYTE> hb = HeartbeatRequest(64 * 1024 - 40);
  // 2000 x 64 KB: 125 MB of echoes asked for, 4 MB at most held.
  for (int i = 0; i < 2000; ++i) {
    Arrive(deaf, hb);
    ASSERT_LE(deaf->iSendDataLen, NPC_D_NXTP_LINK_SEND_QUEUE_CAP) << i;
  }
  EXPECT_LE(deaf->iSendBufSize, NPC_D_NXTP_LINK_SEND_QUEUE_CAP);
  EXPECT_GT(deaf->iSendDataLen, NPC_D_NXTP_LINK_SEND_QUEUE_CAP - NPC_INT(hb.size()));
  EXPECT_EQ(log.Count("packets dropped until it drains"), 1);

  // Another device's link of the same bus still sends its echo at once.
  NPC_NXTP_RBCONN* other = Link(0x0A000002);
  ASSERT_NE(other, nullptr);
  const std::vector<NPC_BYTE> small = HeartbeatRequest(16);
  Arrive(other, small);
  EXPECT_EQ(other->iSendDataLen, 0);
  EXPECT_EQ(log.Count("packets dropped until it drains"), 1);
}

}  // namespace
}  // namespace npc::test
