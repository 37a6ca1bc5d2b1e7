// Fuzz target: hostile answers to the bus's device sessions. The input is a
// sequence of records
//   u8 op, u16 length, length bytes
// op % 6:
//   0 a session packet on the cloud link: u8 kind (0 setup, 1 TCP relay
//     setup, 2 close, else a raw id from the next 4 bytes), u8 packet type,
//     u8 result (0, 1, 700 or the byte), u8 flags (bit 0: the current
//     session's id is written at +224), then the body;
//   1 a STCP_SEND_TEST_MSG datagram: u8 flags (bit 0: the current session's
//     flag and ids are written in; bit 1: it comes from the target it
//     names), u8 packet type, then the body;
//   2 bytes on the current session's relay connection;
//   3 a fresh session in the state of the first byte (0-9), with a relay
//     connection for the relay states;
//   4 the clock moves by the first byte x 100 ms and the session timer runs;
//   5 the cloud link drops;
//   6 a logic link on the current session: u8 state (1-4), u8 flags (bit 0:
//     with a reliable-UDP connection of its own; bit 1: a media request);
//   7 a device-link packet for the last link: u8 function (0x120101 + the
//     byte % 6), u8 packet type, u8 flags (bit 0: the link's ids written at
//     body +0 and +4, bit 1: at +4 and +0; bit 2: on its reliable-UDP
//     connection, else framed on the relay; bit 3: as an out-of-band
//     datagram of that connection instead), then the body.
// The bus record is made without its worker, sockets or modules: what it
// would send goes nowhere, what it sends up is dropped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_DevSession.h"
#include "npc/bus/NPC_NXTP_McServerPr.h"
#include "npc/net/NPC_RB_UDP_PrWork.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SMP_COM_Packet.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

constexpr NPC_DWORD kRelayPortId = 7;

void DropDatagram(void*, NPC_DWORD, NPC_DWORD, NPC_WORD, const NPC_BYTE*, NPC_INT, NPC_INT,
                  NPC_INT, NPC_INT) {}
void DropUp(void*, const NPC_BYTE*, NPC_INT) {}

NPC_NXTP_BUS* MakeBus() {
  auto* bus = new NPC_NXTP_BUS;
  bus->hRbUdpModule = NPC_F_RB_UDP_CreateRbUdpModule(DropDatagram, nullptr, nullptr, nullptr);
  NPC_F_TOOLS_QUEUE_InitQueue(&bus->hResolveRequQueue, 16);
  bus->logicGen.assign(size_t(NPC_D_NXTP_MAX_DEV_CONN_NUM) * NPC_D_NXTP_MAX_LOGIC_CONN_NUM, 0);
  bus->sSrvName = "127.0.0.1";
  bus->sClientId = "client";
  bus->pUpCallback = DropUp;
  bus->cloud.bAllowLogUpload = 0;
  bus->bConnectSpecServer = 1;
  return bus;
}

void CloudLink(NPC_NXTP_BUS* bus) {
  if (NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId(bus, bus->dwAuthRbUdpConnId)) return;
  NPC_DWORD id = 0;
  if (!NPC_F_RB_UDP_SetupLogicConnect(bus->hRbUdpModule, 1, 0x7F000001, 8300, &id)) return;
  NPC_NXTP_RBCONN* rc =
      NPC_F_NXTP_MC_CreateRbUdpConnData(bus, id, 0x7F000001, 8300, NPC_D_NXTP_RB_UDP_CONN_TYPE_SERVER);
  bus->dwAuthRbUdpConnId = rc ? id : 0;
}

NPC_NXTP_DEV* Current(NPC_NXTP_BUS* bus) {
  for (auto& d : bus->devConns)
    if (d && d->iKind == NPC_D_NXTP_DEV_KIND_P2P) return d.get();
  return nullptr;
}

void ClearSessions(NPC_NXTP_BUS* bus) {
  for (auto& d : bus->devConns)
    if (d && d->iKind == NPC_D_NXTP_DEV_KIND_P2P) NPC_F_NXTP_MC_SESS_DeleteSession(bus, d.get(), 0);
}

void NewSession(NPC_NXTP_BUS* bus, NPC_INT state) {
  ClearSessions(bus);
  NPC_NXTP_DEV* dev = NPC_F_NXTP_MC_NETDEV_CreateNetDevConnData(bus, NPC_D_NXTP_DEV_KIND_P2P, "fuzz-dev");
  if (!dev) return;
  dev->iSessionState = state;
  dev->sessionStateTimeSec = npc::Clock::NowSec();
  dev->tSession.dwSessionId = NPC_DWORD(dev->iSlot) | 0x10000u;
  std::strcpy(dev->tSession.sSessionFlag, "fuzz-flag");
  dev->tSession.dwDevSessionId = 77;
  std::strcpy(dev->tSession.sDevPublicAddr, "10.0.0.1");
  dev->tSession.usDevPublicPort = 4000;
  if (state >= NPC_D_NXTP_DEV_CONN_FLOW_WAIT_TRANS_RESP) {
    dev->tSession.iNetDevConnMode = state == NPC_D_NXTP_DEV_CONN_FLOW_CONNECTED
                                        ? dev->tSession.iNetDevConnMode
                                        : NPC_D_NXTP_NET_DEV_CONN_MODE_RELAY;
    if (NPC_NXTP_PORT* port = NPC_F_NXTP_MC_CreateNetPortData(
            bus, kRelayPortId, NPC_D_NXTP_PORT_TYPE_RELAY_TCP, NPC_D_NXTP_PORT_STATE_CONNECTED,
            "127.0.0.1", 9000, 0)) {
      port->dwLinkId = dev->dwId;
      dev->tSession.dwRelayPortId = kRelayPortId;
    }
  }
}

NPC_DWORD g_lastLink = 0;

void NewLink(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev, NPC_INT state, uint8_t flags) {
  NPC_NXTP_LOGIC* lc = NPC_F_NXTP_MC_LOGIC_CreateLogicTcpConnData(bus, dev, 1, "10.0.0.5", 80, 9);
  if (!lc) return;
  lc->iCarrier = NPC_D_NXTP_CARRIER_DEV_SESSION;
  lc->dwDevConnId = dev->dwId;
  lc->dwDevLinkId = 0x5001;
  lc->bFirstAnswerSent = lc->bFinalAnswerSent = true;
  NPC_F_NXTP_MC_LOGIC_SetState(lc, state);
  g_lastLink = lc->dwBusConnId;
  if (flags & 1) {
    NPC_DWORD id = 0;
    if (NPC_F_RB_UDP_SetupLogicConnect(bus->hRbUdpModule, 1, 0x0A000001, 4000, &id)) {
      if (NPC_NXTP_RBCONN* rc = NPC_F_NXTP_MC_CreateRbUdpConnData(
              bus, id, 0x0A000001, 4000, NPC_D_NXTP_RB_UDP_CONN_TYPE_LOGIC)) {
        rc->iDevIndex = dev->iSlot;
        rc->iLogicSlot = lc->iSlot;
        lc->dwDevRbUdpConnId = id;
      } else {
        NPC_F_RB_UDP_CloseLogicConnect(bus->hRbUdpModule, id);
      }
    }
  }
  if (flags & 2) {
    _NPC_S_PVM_NET_MSG_SWITCH_MEDIA_TRANS_MODE m;
    m.dwBusConnId = lc->dwBusConnId;
    m.iMediaTransMode = 1;
    NPC_PVM_BYTES b = m.Encode();
    NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_SWITCH_MEDIA_TRANS_MODE(bus, 1, b.data(), NPC_INT(b.size()));
  }
}

void LinkPacket(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev, const uint8_t* p, size_t len) {
  NPC_DWORD dev0 = 0;
  NPC_NXTP_LOGIC* lc = NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnData(bus, g_lastLink, nullptr);
  std::vector<NPC_BYTE> body(p + 3, p + len);
  if (lc) dev0 = lc->dwDevLinkId;
  if ((p[2] & 1) && body.size() >= 8) {
    npc::WrLe32(body.data(), g_lastLink);
    npc::WrLe32(body.data() + 4, dev0);
  } else if ((p[2] & 2) && body.size() >= 8) {
    npc::WrLe32(body.data(), dev0);
    npc::WrLe32(body.data() + 4, g_lastLink);
  }
  NPC_NXTP_RBCONN* rc = lc && lc->dwDevRbUdpConnId
                            ? NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId(bus, lc->dwDevRbUdpConnId)
                            : nullptr;
  if ((p[2] & 8) && rc) {
    NPC_F_NXTP_MC_DoRecvOobData(bus, rc, body.data(), NPC_INT(body.size()));
    return;
  }
  NPC_INT total = 0;
  NPC_BYTE* bodyPtr = nullptr;
  NPC_BYTE* pkt = NPC_F_MON_COM_PACKET_SetPacketHead(p[1] & 1, 0x120101u + p[0] % 6, 1, 0, 0,
                                                     NPC_DWORD(body.size()), &total, &bodyPtr);
  if (!pkt) return;
  if (!body.empty()) std::memcpy(bodyPtr, body.data(), body.size());
  std::vector<NPC_BYTE> v(pkt, pkt + total);
  std::free(pkt);
  if ((p[2] & 4) && rc) {
    _NPC_S_SMP_COM_PACKET_HEAD h;
    if (NPC_F_COM_PACKET_ReadPacketHead(v.data() + NPC_D_SMP_COM_NET_HEAD_SIZE,
                                        v.size() - NPC_D_SMP_COM_NET_HEAD_SIZE, &h))
      NPC_F_NXTP_MC_LINK_DoDevLinkPacket(bus, nullptr, rc, h, v);
    return;
  }
  if (NPC_NXTP_PORT* port = NPC_F_NXTP_MC_QueryNetPortData(bus, kRelayPortId))
    if (dev->tSession.dwRelayPortId == kRelayPortId)
      NPC_F_NXTP_MC_SESS_DoRelayData(bus, port, v.data(), NPC_INT(v.size()));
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
  CloudLink(bus);
  size_t pos = 0;
  std::vector<NPC_BYTE> body;
  while (pos + 3 <= size) {
    uint8_t op = data[pos];
    size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
    pos += 3;
    if (len > size - pos) len = size - pos;
    const uint8_t* p = data + pos;
    pos += len;
    NPC_NXTP_DEV* dev = Current(bus);
    switch (op % 8) {
      case 0: {
        if (len < 4) break;
        _NPC_S_SMP_COM_PACKET_HEAD h;
        size_t skip = 4;
        switch (p[0]) {
          case 0: h.dwFuncId = NPC_D_NXTP_STCP_REQU_SETUP_CONNECT; break;
          case 1: h.dwFuncId = NPC_D_NXTP_STCP_REQU_SETUP_TCP_TRANS_CONNECT; break;
          case 2: h.dwFuncId = NPC_D_NXTP_STCP_CLOSE_SESSION; break;
          default:
            if (len < 8) break;
            h.dwFuncId = npc::RdLe32(p + 4);
            skip = 8;
        }
        h.usPacketType = p[1] & 1;
        h.iResult = p[2] == 0 ? 0 : p[2] == 1 ? 1 : p[2] == 2 ? 700 : p[2];
        body.assign(p + (skip <= len ? skip : len), p + len);
        if ((p[3] & 1) && dev && body.size() >= 228) npc::WrLe32(body.data() + 224, dev->tSession.dwSessionId);
        h.dwBodyLen = NPC_DWORD(body.size());
        NPC_F_NXTP_MC_SESS_DoCloudPacket(bus, h, body.data(), NPC_INT(body.size()));
        break;
      }
      case 1: {
        if (len < 2) break;
        _NPC_S_SMP_COM_PACKET_HEAD h;
        h.dwFuncId = NPC_D_NXTP_STCP_SEND_TEST_MSG;
        h.usPacketType = p[1] & 1;
        body.assign(p + 2, p + len);
        std::string ip = "10.0.0.9";
        NPC_USHORT port = 5000;
        if ((p[0] & 1) && dev && body.size() >= NPC_D_NXTP_TEST_MSG_BODY) {
          std::memset(body.data(), 0, 64);
          std::strcpy(reinterpret_cast<char*>(body.data()), dev->tSession.sSessionFlag);
          npc::WrLe32(body.data() + 64, dev->tSession.dwSessionId);
          npc::WrLe32(body.data() + 68, dev->tSession.dwSessionId);
        }
        if ((p[0] & 2) && body.size() >= NPC_D_NXTP_TEST_MSG_BODY) {
          ip = npc::RdFixedStr(body.data() + 72, 15);
          port = npc::RdLe16(body.data() + 88);
        }
        h.dwBodyLen = NPC_DWORD(body.size());
        NPC_F_NXTP_MC_SESS_DoTestMsg(bus, ip.c_str(), port, h, body.data(), NPC_INT(body.size()));
        break;
      }
      case 2: {
        NPC_NXTP_PORT* port = NPC_F_NXTP_MC_QueryNetPortData(bus, kRelayPortId);
        if (port && len > 0) NPC_F_NXTP_MC_SESS_DoRelayData(bus, port, p, NPC_INT(len));
        break;
      }
      case 3:
        NewSession(bus, len > 0 ? p[0] % 10 : 1);
        break;
      case 4:
        npc::Clock::Advance(len > 0 ? uint64_t(p[0]) * 100 : 100);
        NPC_F_NXTP_MC_LA_DoNetAgentDevTimer(bus);
        break;
      case 5:
        NPC_F_NXTP_MC_LA_AuthSrvDisconnect(bus);
        CloudLink(bus);
        bus->iLoginState = NPC_D_NXTP_LOGIN_STATE_LOGGED_IN;
        break;
      case 6:
        if (dev && len >= 2) NewLink(bus, dev, p[0] % 4 + 1, p[1]);
        break;
      case 7:
        if (dev && len >= 3) LinkPacket(bus, dev, p, len);
        break;
    }
  }
  // Nothing carries over to the next input.
  ClearSessions(bus);
  if (NPC_F_NXTP_MC_QueryNetPortData(bus, kRelayPortId))
    NPC_F_NXTP_MC_DeleteNetPortData(bus, kRelayPortId);
  NPC_F_NXTP_MC_LA_AuthSrvDisconnect(bus);
  return 0;
}
