// Fuzz target: a hostile cloud server. The input is a sequence of records
//   u8 op, u16 length, length bytes
// op & 3: 0 bytes arriving on the cloud link's stream (framing, then the
// dispatch of every whole packet); 1 a datagram on the main UDP port (plain
// datagrams: check and keep-alive answers, keep-alive requests); 2 the
// login state becomes the first byte & 7; 3 the clock moves by the first
// byte x 100 ms and the login machine runs once.
// The bus record is made without its worker, sockets or modules: what it
// would send goes nowhere, what it sends up is dropped.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "npc/bus/NPC_NXTP_McServerPr.h"
#include "npc/net/NPC_RB_UDP_PrWork.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

void DropDatagram(void*, NPC_DWORD, NPC_DWORD, NPC_WORD, const NPC_BYTE*, NPC_INT, NPC_INT,
                  NPC_INT, NPC_INT) {}
void DropUp(void*, const NPC_BYTE*, NPC_INT) {}

NPC_NXTP_BUS* MakeBus() {
  auto* bus = new NPC_NXTP_BUS;
  bus->hRbUdpModule = NPC_F_RB_UDP_CreateRbUdpModule(DropDatagram, nullptr, nullptr, nullptr);
  NPC_F_TOOLS_QUEUE_InitQueue(&bus->hResolveRequQueue, 16);
  bus->sSrvName = "127.0.0.1";
  bus->usSrvPort = 8300;
  bus->sLastSrvAddr = bus->sCurSrvAddr = "127.0.0.1";
  bus->usLastSrvPort = bus->usCurSrvPort = 8300;
  bus->sUserId = "user";
  bus->sClientId = "client";
  bus->pUpCallback = DropUp;
  bus->cloud.bAllowLogUpload = 0;  // no upload thread to a fuzzed address
  bus->bConnectSpecServer = 1;     // no network check thread either
  return bus;
}

// The cloud link record, made anew when the last one was dropped.
NPC_NXTP_RBCONN* CloudLink(NPC_NXTP_BUS* bus) {
  if (NPC_NXTP_RBCONN* rc = NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId(bus, bus->dwAuthRbUdpConnId))
    return rc;
  NPC_DWORD id = 0;
  if (!NPC_F_RB_UDP_SetupLogicConnect(bus->hRbUdpModule, 1, 0x7F000001, 8300, &id)) return nullptr;
  NPC_NXTP_RBCONN* rc =
      NPC_F_NXTP_MC_CreateRbUdpConnData(bus, id, 0x7F000001, 8300, NPC_D_NXTP_RB_UDP_CONN_TYPE_SERVER);
  bus->dwAuthRbUdpConnId = rc ? id : 0;
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NPC_NXTP_BUS* bus = [] {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    npc::Clock::UseManual();
    return MakeBus();
  }();
  bus->iLoginState = NPC_D_NXTP_LOGIN_STATE_LOGGED_IN;
  size_t pos = 0;
  while (pos + 3 <= size) {
    uint8_t op = data[pos];
    size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
    pos += 3;
    if (len > size - pos) len = size - pos;
    const uint8_t* p = data + pos;
    pos += len;
    switch (op & 3) {
      case 0: {
        NPC_NXTP_RBCONN* rc = CloudLink(bus);
        if (!rc || len == 0) break;
        if (NPC_F_MEM_MG_AddDataToBuf(&rc->pHisPacketDataBuf, &rc->iHisPacketDataBufSize,
                                      &rc->iHisPacketDataLen, p, NPC_INT(len)))
          NPC_F_NXTP_MC_RbUdp_DoRecvData(bus, rc);
        break;
      }
      case 1:
        NPC_F_NXTP_MC_DoPlainUdpData(bus, "127.0.0.1", 8300, p, NPC_INT(len));
        break;
      case 2:
        if (len > 0) bus->iLoginState = p[0] & 7;
        break;
      case 3:
        npc::Clock::Advance(len > 0 ? uint64_t(p[0]) * 100 : 100);
        NPC_F_NXTP_MC_LA_DoUstSrvConnTimer(bus);
        break;
    }
  }
  // Nothing carries over to the next input: the link goes with what it holds.
  NPC_F_NXTP_MC_LA_AuthSrvDisconnect(bus);
  return 0;
}
