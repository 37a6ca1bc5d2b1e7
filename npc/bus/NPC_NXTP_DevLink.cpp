// Logic links over device sessions: a module's byte stream to a cloud
// device, opened at the device with the device-link messages, over a
// reliable-UDP connection of its own (punched path) or as packets on the
// session's relay TCP connection. Everything here runs on the bus worker.
//
// Safety rules beyond the plain flow:
// - a received device-link packet touches only a link of the path it came
//   on (the link's own reliable-UDP connection, or the relay connection of
//   the link's session), never another link named by a forged id;
// - every packet is checked against its fixed body before a field is read;
//   an acknowledgement is built only from a packet holding its 56 bytes;
// - the unacknowledged count saturates instead of wrapping;
// - a module's send goes out in parts of at most 32 KB, and a link whose
//   reliable-UDP send buffer grows over the link cap is closed.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_DevSession.h"
#include "npc/bus/NPC_NXTP_McServerPr.h"
#include "npc/bus/NPC_NXTP_UdpMedia.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/net/NPC_NET_SELECT_McServer.h"
#include "npc/net/NPC_RB_UDP_PrWork.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SMP_COM_Packet.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"

namespace {

using Bus = NPC_NXTP_BUS;
using Dev = NPC_NXTP_DEV;
// Offset of the body in a packet. The front is 40 bytes, which the static_assert in DoSendData
// ties to the 56-byte data head (40 + 16).
constexpr NPC_INT kFront = NPC_D_SMP_COM_FRONT_SIZE;
// Largest piece of module data put in one packet. It also bounds the buffer
// NPC_F_NXTP_MC_LINK_SendStream allocates, however large the module's send is.
constexpr NPC_INT kSendPart = 32 * 1024;

void Log(const char* text) { NPC_F_LOG_SR_WriteLog(text, 2); }
void Info(const char* text) { NPC_F_LOG_SR_ShowInfo(text); }

// Passes size - 1 so that the last byte of the field is never taken as text, even when the field
// was filled to its end. The size must be at least 1, since 0 would wrap to a huge length.
std::string Str(const NPC_CHAR* field, size_t size) {
  return npc::RdFixedStr(reinterpret_cast<const uint8_t*>(field), size - 1);
}

// Clears the top bit of the session id, so transaction ids stay within 0 to 0x7FFFFFFF. A session
// id of 0x80000005 gives 5.
NPC_DWORD TransId(const Dev* dev) { return dev->tSession.dwSessionId & 0x7FFFFFFFu; }

// Builds a whole packet, front and body, and returns it as a vector that owns its bytes. An empty
// vector means the packet could not be built, so callers test for that before sending.
std::vector<NPC_BYTE> Packet(uint16_t type, NPC_DWORD funcId, NPC_DWORD transId, NPC_DWORD serial,
                             NPC_INT result, const NPC_BYTE* body, NPC_INT len) {
  NPC_INT total = 0;
  NPC_BYTE* bodyPtr = nullptr;
  NPC_BYTE* p = NPC_F_MON_COM_PACKET_SetPacketHead(type, funcId, transId, serial, result,
                                                   NPC_DWORD(len), &total, &bodyPtr);
  if (!p) return {};
  if (len > 0 && body) std::memcpy(bodyPtr, body, size_t(len));
  std::vector<NPC_BYTE> out(p, p + total);
  // The head builder hands over a heap block. It is released here once its bytes are copied, so
  // callers have nothing to free.
  std::free(p);
  return out;
}

bool DevAlive(Bus* bus, const Dev* dev, NPC_DWORD id) {
  return dev && dev->iSlot >= 0 && dev->iSlot < NPC_D_NXTP_MAX_DEV_CONN_NUM &&
         bus->devConns[dev->iSlot].get() == dev && dev->dwId == id;
}

// The link a packet names, when it belongs to the path the packet came on.
NPC_NXTP_LOGIC* LinkOnPath(Bus* bus, NPC_DWORD busConnId, Dev* pathDev, NPC_NXTP_RBCONN* rc,
                           Dev** devOut, const char* fn) {
  Dev* dev = nullptr;
  NPC_NXTP_LOGIC* lc = NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnData(bus, busConnId, &dev);
  // A link that went over to a direct TCP connection no longer has this carrier, so device-link
  // packets cannot reach it even when they name its id.
  if (!lc || lc->iCarrier != NPC_D_NXTP_CARRIER_DEV_SESSION) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnDataByLogicTcpConnId fail.", fn);
    return nullptr;
  }
  // For a reliable-UDP packet the link must own that very connection; another link of the same
  // device does not pass. For a relay packet it is enough that the link belongs to the device
  // whose relay connection delivered it, because all links of a relayed session share that
  // connection.
  bool onPath = rc ? (lc->dwDevRbUdpConnId == rc->dwRbConnId) : (dev == pathDev);
  if (!onPath) {
    npc::LogF(2, "%s link 0x%8.8X is not carried where the packet came from: dropped.", fn,
              unsigned(busConnId));
    return nullptr;
  }
  *devOut = dev;
  // The device is handed out together with the link, and it is left untouched on the failing
  // returns. Callers therefore use it only after checking the link.
  return lc;
}

// Sends one device-link message with serial 0. The path is not chosen here:
// NPC_F_NXTP_MC_SendDataToDev picks it from the session's connection mode.
bool SendLinkMsg(Bus* bus, Dev* dev, NPC_NXTP_LOGIC* lc, uint16_t type, NPC_DWORD funcId,
                 const NPC_BYTE* body, NPC_INT len, NPC_INT result = 0) {
  std::vector<NPC_BYTE> pkt = Packet(type, funcId, TransId(dev), 0, result, body, len);
  if (pkt.empty()) return false;
  return NPC_F_NXTP_MC_SendDataToDev(bus, dev, lc, pkt.data(), NPC_INT(pkt.size())) != 0;
}

// Sends a packet back on the path it came from (the reliable-UDP link, or
// the session's relay connection).
bool SendBack(Bus* bus, Dev* relayDev, NPC_NXTP_RBCONN* rc, const NPC_BYTE* pkt, NPC_INT len) {
  // A reliable-UDP connection takes precedence, so the relay device matters only when rc is null.
  if (rc) return NPC_F_NXTP_MC_SendRbUdpPacketData(bus, rc, pkt, len) != 0;
  if (!relayDev || relayDev->tSession.dwRelayPortId == 0) return false;
  return NPC_F_NXTP_MC_SendRelayTcpData(bus, relayDev->tSession.dwRelayPortId, pkt, len) != 0;
}

// Sends the module a message that carries nothing but the link's two ids. The module's own id goes
// along so that it can find its side of the link.
bool ConnIdsToModule(Bus* bus, NPC_NXTP_LOGIC* lc, NPC_DWORD type) {
  _NPC_S_PVM_NET_MSG_CONN_IDS m;
  m.dwMsgType = type;
  m.dwModuleConnId = lc->dwModuleConnId;
  m.dwBusConnId = lc->dwBusConnId;
  NPC_PVM_BYTES bytes = m.Encode();
  return NPC_F_NXTP_MC_SendNetDataToProtocol(bus, lc->dwVendorId, bytes.data(),
                                             NPC_INT(bytes.size())) != 0;
}

// ---------------------------------------------------------------- received messages

void DoTcpConnect(Bus* bus, Dev* pathDev, NPC_NXTP_RBCONN* rc, const _NPC_S_SMP_COM_PACKET_HEAD& h,
                  const NPC_BYTE* b, NPC_INT bodyLen) {
  const char* fn = "NPC_F_NXTP_MC_DoRbUdpMsg_STCP_TCP_CONNECT";
  // The bus is the side that asks for links, so only answers are expected here. A request from the
  // device is dropped.
  if (h.usPacketType != NPC_D_SMP_COM_PACKET_TYPE_RESPONSE) {
    npc::LogF(2, "%s usPacketType error.", fn);
    return;
  }
  Info("请求建立可靠UDP连接（应答）.");
  // Four bytes are enough at this point because a refusal needs only the link id. The full body is
  // demanded further down, and only for an accepted answer, whose device link id lies at offset
  // 32.
  if (bodyLen < 4) {
    npc::LogF(2, "%s body of %d bytes is short.", fn, bodyLen);
    return;
  }
  Dev* dev = nullptr;
  NPC_NXTP_LOGIC* lc = LinkOnPath(bus, npc::RdLe32(b), pathDev, rc, &dev, fn);
  if (!lc) return;
  // Rejects an answer that is late or repeated. Without this, a second answer could replace the
  // device link id of a running link or tear that link down.
  if (lc->iLogicConnState != NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_LOGIC_CONN_RESULT) {
    npc::LogF(2, "%s iLogicConnState != NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_LOGIC_CONN_RESULT.", fn);
    return;
  }
  bool ok = h.iResult == 0;
  // A success answer too short to hold the device link id is turned into a refusal, as the link
  // could not address the device without it.
  if (ok && bodyLen < NPC_D_NXTP_STCP_TCP_CONNECT_BODY) {
    npc::LogF(2, "%s accepted answer of %d bytes is short: refused.", fn, bodyLen);
    ok = false;
  }
  // Stored before the link becomes connected, because the data, disconnect and clear-cache
  // messages put this id first in their bodies.
  if (ok) lc->dwDevLinkId = npc::RdLe32(b + 32);
  NPC_DWORD detail = ok ? (dev->tSession.bForward ? NPC_D_PVM_NET_CONNECT_DETAIL_SESSION_PUBLIC
                                                  : NPC_D_PVM_NET_CONNECT_DETAIL_SESSION)
                        : NPC_D_PVM_NET_CONNECT_DETAIL_NONE;
  // The module hears the result before the state changes. If it cannot be told, even an accepted
  // link is deleted, since nobody would be there to use it.
  if (!NPC_F_NXTP_MC_SendNetRespDataToProtocol_NET_TCP_CONNECT(
          bus, lc, ok ? 0 : NPC_D_PVM_ERRORCODE_CONNECT_FAIL, NPC_D_PVM_NET_CONNECT_STATE_FINISHED,
          detail)) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_SendNetRespDataToProtocol_NET_TCP_CONNECT fail.", fn);
    NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
    return;
  }
  if (ok) {
    Info("请求建立可靠UDP连接（应答）：连接成功.");
    NPC_F_NXTP_MC_LOGIC_SetState(lc, NPC_D_NXTP_LOGIC_CONN_STATE_CONNECTED);
    return;
  }
  npc::InfoF("请求建立可靠UDP连接（应答）：结果失败，失败码：%ld.", long(h.iResult));
  // The fail code has to be set before the deletion, as the link must not be touched afterwards.
  lc->iLogicConnFailCode = NPC_D_PVM_ERRORCODE_CONNECT_FAIL;
  NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
}

void DoTcpDisconnect(Bus* bus, Dev* pathDev, NPC_NXTP_RBCONN* rc,
                     const _NPC_S_SMP_COM_PACKET_HEAD& h, std::vector<NPC_BYTE>& pkt) {
  const char* fn = "NPC_F_NXTP_MC_DoRbUdpMsg_STCP_TCP_DISCONNECT";
  if (h.usPacketType != NPC_D_SMP_COM_PACKET_TYPE_REQUEST) return;
  Info("接收到断开TCP逻辑连接请求.");
  NPC_INT bodyLen = NPC_INT(pkt.size()) - kFront;
  if (bodyLen < NPC_D_NXTP_STCP_TCP_DISCONNECT_BODY) {
    npc::LogF(2, "%s body of %d bytes is short.", fn, bodyLen);
    return;
  }
  Dev* dev = nullptr;
  // The first word is the receiver's id. In a message from the device that is the bus's link id,
  // while in messages the bus sends it is the device's.
  NPC_NXTP_LOGIC* lc = LinkOnPath(bus, npc::RdLe32(pkt.data() + kFront), pathDev, rc, &dev, fn);
  if (!lc) return;
  // The request is turned into its own answer by overwriting the packet type at offset 18 of the
  // front. The body goes back unchanged, so the device sees the same ids it sent.
  npc::WrLe16(pkt.data() + 18, NPC_D_SMP_COM_PACKET_TYPE_RESPONSE);
  // Answered before the link is deleted and on the path the request used. A failed answer is only
  // logged; the link is closed either way.
  if (!SendBack(bus, rc ? nullptr : dev, rc, pkt.data(), NPC_INT(pkt.size())))
    npc::LogF(2, "%s answer not sent.", fn);
  lc->iLogicConnFailCode = NPC_D_PVM_ERRORCODE_CONN_CLOSED;
  NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
}

void DoSendData(Bus* bus, Dev* pathDev, NPC_NXTP_RBCONN* rc, const _NPC_S_SMP_COM_PACKET_HEAD& h,
                const std::vector<NPC_BYTE>& pkt) {
  const char* fn = "NPC_F_NXTP_MC_DoRbUdpMsg_STCP_SEND_DATA";
  if (h.usPacketType != NPC_D_SMP_COM_PACKET_TYPE_REQUEST) return;
  NPC_INT len = NPC_INT(pkt.size());
  // The head is the 40-byte front plus four words: link id, the sender's id, data length, and a
  // value passed on to the module. This check makes the reads at b + 8 and b + 12 and the 16-byte
  // copy for the acknowledgement stay inside the packet.
  if (len < NPC_D_NXTP_STCP_SEND_DATA_HEAD) {
    npc::LogF(2, "%s packet of %d bytes is shorter than its %d-byte head: dropped.", fn, len,
              NPC_D_NXTP_STCP_SEND_DATA_HEAD);
    return;
  }
  const NPC_BYTE* b = pkt.data() + kFront;
  Dev* dev = nullptr;
  NPC_NXTP_LOGIC* lc = LinkOnPath(bus, npc::RdLe32(b), pathDev, rc, &dev, fn);
  if (!lc) return;
  // Data on any link of the session counts as activity of the whole session, and this holds for
  // both the relay and the punched path.
  dev->tSession.lastActivitySec = int64_t(npc::Clock::NowSec());
  NPC_DWORD n = npc::RdLe32(b + 8);
  NPC_INT have = len - NPC_D_NXTP_STCP_SEND_DATA_HEAD;
  // A wrong length field is logged but does not drop the packet. What the module gets is measured
  // from the bytes that really arrived, so the field cannot cause a read past the end.
  if (NPC_UINT64(n) != NPC_UINT64(have))
    npc::LogF(2, "%s pComPacketBody->i_iDataLen != iSjDataLen.", fn);
  // A packet that is just a head delivers nothing, yet it still goes through the counting and
  // acknowledgement below.
  if (have <= 0) {
    npc::LogF(2, "%s iSjDataLen <= 0.", fn);
  } else if (!NPC_F_NXTP_MC_SendLogicConnRecvDataToProtocol(
                 bus, lc, pkt.data() + NPC_D_NXTP_STCP_SEND_DATA_HEAD, have, npc::RdLe32(b + 12))) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_SendLogicConnRecvDataToProtocol fail.", fn);
  }
  // Added in 64 bits so the overflow can be seen. With 100 already counted and a length field of
  // 0xFFFFFFFF the sum is 0x100000063, which is capped at 0xFFFFFFFF; in 32 bits it would wrap to
  // 99 and could hide that an acknowledgement is due.
  NPC_UINT64 count = NPC_UINT64(lc->dwRecvSinceAck) + n;
  lc->dwRecvSinceAck = count > 0xFFFFFFFFull ? 0xFFFFFFFFu : NPC_DWORD(count);
  // Acknowledges in batches: nothing goes out until the count is above the limit. A count equal to
  // the limit still waits.
  if (lc->dwRecvSinceAck <= NPC_DWORD(NPC_D_NXTP_STCP_ACK_AFTER)) return;
  NPC_BYTE ack[16];
  // The acknowledgement repeats the request's four body words, with the ids in the order they came
  // in, and replaces just the length by the total counted since the last one.
  std::memcpy(ack, b, sizeof ack);
  npc::WrLe32(ack + 8, lc->dwRecvSinceAck);
  lc->dwRecvSinceAck = 0;
  // Function id, transaction id and serial are taken from the data packet being answered, unlike
  // the bus's own requests, which use the session's transaction id and serial 0.
  std::vector<NPC_BYTE> out = Packet(NPC_D_SMP_COM_PACKET_TYPE_RESPONSE, h.dwFuncId, h.dwTransId,
                                     h.dwTransSerial, 0, ack, sizeof ack);
  static_assert(kFront + 16 == NPC_D_NXTP_STCP_SEND_DATA_HEAD, "the acknowledgement is 56 bytes");
  if (out.empty() || !NPC_F_NXTP_MC_SendDataToDev(bus, dev, lc, out.data(), NPC_INT(out.size())))
    npc::LogF(2, "%s acknowledgement not sent.", fn);
}

void DoClearCache(Bus* bus, Dev* pathDev, NPC_NXTP_RBCONN* rc, const _NPC_S_SMP_COM_PACKET_HEAD& h,
                  std::vector<NPC_BYTE>& pkt) {
  const char* fn = "NPC_F_NXTP_MC_DoRbUdpMsg_STCP_REQU_CLEAR_CACHE";
  // Handles the device's answer to the request made by
  // NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_REQU_CLEAR_CACHE.
  if (h.usPacketType != NPC_D_SMP_COM_PACKET_TYPE_RESPONSE) return;
  Log("请求清除缓冲数据（应答）");
  NPC_INT bodyLen = NPC_INT(pkt.size()) - kFront;
  if (bodyLen < NPC_D_NXTP_STCP_CLEAR_CACHE_BODY) {
    npc::LogF(2, "%s body of %d bytes is short.", fn, bodyLen);
    return;
  }
  Dev* dev = nullptr;
  // The link id is read from offset 4, not 0. The answer keeps the layout of the bus's request,
  // which put the device's id first and the bus's id second.
  NPC_NXTP_LOGIC* lc = LinkOnPath(bus, npc::RdLe32(pkt.data() + kFront + 4), pathDev, rc, &dev, fn);
  if (!lc) return;
  // The answer itself is sent back as the confirmation, with its third word set to 2. The bus's
  // request carried 0 there, and the packet type stays "response".
  npc::WrLe32(pkt.data() + kFront + 8, 2);
  if (!NPC_F_NXTP_MC_SendDataToDev(bus, dev, lc, pkt.data(), NPC_INT(pkt.size())))
    npc::LogF(2, "%s confirmation not sent.", fn);
  // Cleared even when the confirmation could not be sent. While the flag is set, further clear
  // requests from the module are ignored, so leaving it would block them.
  lc->bClearCachePending = 0;
  lc->tUdpMedia.Reset();  // what comes next starts a new stream
  // Sent after the media state is reset, so that the module learns of the switch before it gets
  // data of the new stream.
  if (!ConnIdsToModule(bus, lc, NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA))
    npc::LogF(2, "%s NPC_F_NXTP_MC_SendNetRequDataToProtocol_NET_REDIRECT_DATA fail.", fn);
}

void DoActive(Bus* bus, Dev* relayDev, NPC_NXTP_RBCONN* rc, const _NPC_S_SMP_COM_PACKET_HEAD& h,
              std::vector<NPC_BYTE>& pkt) {
  // On the relay path even an answer counts as a sign of life, so the time is updated before the
  // type check. For a packet from a reliable-UDP connection relayDev is null and no session time
  // changes here.
  if (relayDev) relayDev->tSession.lastActivitySec = int64_t(npc::Clock::NowSec());
  // Only requests are echoed. Echoing answers too would let both ends bounce one packet back and
  // forth without end.
  if (h.usPacketType != NPC_D_SMP_COM_PACKET_TYPE_REQUEST) return;
  npc::WrLe16(pkt.data() + 18, NPC_D_SMP_COM_PACKET_TYPE_RESPONSE);
  if (!SendBack(bus, relayDev, rc, pkt.data(), NPC_INT(pkt.size())))
    Log(rc ? "NPC_F_NXTP_MC_DoRbUdpMsg_STCP_ACTIVE_MSG NPC_F_NXTP_MC_SendRbUdpPacketData fail."
           : "NPC_F_NXTP_MC_DoTcpTransMsg_STCP_ACTIVE_MSG NPC_F_NETCOM_SendTcpData fail.");
}

bool StartDirectTcp(Bus* bus, Dev* dev, NPC_NXTP_LOGIC* lc, NPC_USHORT port) {
  const _NPC_S_NXTP_DEV_SESSION_DATA& s = dev->tSession;
  // Replaces the link's target address by the device's own peer address, since the bus now
  // connects to the device itself and no longer asks it to connect onwards.
  npc::WrFixedStr(reinterpret_cast<uint8_t*>(lc->sIpaddr), sizeof lc->sIpaddr,
                  Str(s.sPeerAddr, sizeof s.sPeerAddr));
  lc->usPort = port;
  // From here on the link is not a device-session link: LinkOnPath refuses it, and clear-cache and
  // media-mode requests from the module are ignored.
  lc->iCarrier = NPC_D_NXTP_CARRIER_DIRECT_TCP;
  Info("逻辑连接直连设备.");
  NPC_DWORD portId = 0;
  if (!NPC_F_NETCOM_AddTcpConnect(bus->hNetServer, lc->sIpaddr, lc->usPort, &portId)) {
    Log("NPC_F_NXTP_MC_LogicConnDirectConnDev NPC_F_NETCOM_AddTcpConnect fail.");
    return false;
  }
  // The port record carries the bus's link id, which ties later events of this TCP connection to
  // the link. Without a record nothing would own the connection, so it is closed again on failure.
  if (!NPC_F_NXTP_MC_CreateNetPortData(bus, portId, NPC_D_NXTP_PORT_TYPE_LOGIC_TCP,
                                       NPC_D_NXTP_PORT_STATE_CONNECTING, lc->sIpaddr, lc->usPort,
                                       lc->dwBusConnId)) {
    Log("NPC_F_NXTP_MC_LogicConnDirectConnDev NPC_F_NXTP_MC_CreateNetPortData fail.");
    NPC_F_NETCOM_CloseTcpConnect(bus->hNetServer, portId);
    return false;
  }
  lc->dwTcpPortId = portId;
  lc->sTargetKey = std::string(lc->sIpaddr) + ":" + std::to_string(lc->usPort);
  return true;
}

// The TCP port a LAN link goes to directly, or 0.
NPC_USHORT LanDirectPort(const Dev* dev, const NPC_NXTP_LOGIC* lc) {
  const _NPC_S_NXTP_DEV_SESSION_DATA& s = dev->tSession;
  // A direct connection needs all three: a peer-to-peer session, a device reached by its local
  // address, and a link without the device flag. Otherwise 0 sends the caller to the device-link
  // messages.
  if (s.iNetDevConnMode != NPC_D_NXTP_NET_DEV_CONN_MODE_P2P ||
      s.iReachWay != NPC_D_NXTP_TEST_CODE_LOCAL || lc->ucDeviceFlag != 0)
    return 0;
  // Index 0 means the device's main TCP port; extra ports count from 1. With four extra ports,
  // index 3 gives usExtraPorts[2], while index 5 gives 0 and the link is opened by message
  // instead.
  NPC_INT k = lc->ucExtraPortIndex;
  if (k == 0) return s.devLocalTable.usTcpPort;
  // Checked against the array size as well as the reported number, so a number larger than the
  // array cannot lead to a read past its end.
  if (k <= s.iExtraPortNum && k <= NPC_D_NXTP_MAX_EXTRA_PORTS) return s.usExtraPorts[k - 1];
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- opening

NPC_BOOL NPC_F_NXTP_MC_CD_StartLogic_RbUdpConnect(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev,
                                                  NPC_NXTP_LOGIC* lc) {
  const char* fn = "NPC_F_NXTP_MC_CD_StartLogic_RbUdpConnect";
  Info("开始建立到设备的可靠UDP连接用于逻辑连接.");
  // A link that already has a reliable-UDP connection gives it up first, so it never owns two. The
  // id is cleared before the lookup, so an old id whose record is gone does no harm.
  if (NPC_DWORD old = lc->dwDevRbUdpConnId) {
    lc->dwDevRbUdpConnId = 0;
    if (NPC_NXTP_RBCONN* rc = NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId(bus, old)) {
      // The id is copied so that the link can be looked up again after the deletion without
      // reading lc, which may no longer exist by then.
      NPC_DWORD busConnId = lc->dwBusConnId;
      rc->iLogicSlot = -1;  // unlinked: the link stays
      NPC_F_NXTP_MC_DeleteRbUdpConnData(bus, rc);
      // If the link did not survive, the function stops before it touches lc again. The caller
      // must then not assume that its link pointer is still good.
      if (!NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnData(bus, busConnId, nullptr)) {
        npc::LogF(2, "%s NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnDataByLogicTcpConnId fail.", fn);
        return NPC_FALSE;
      }
    }
  }
  const _NPC_S_NXTP_DEV_SESSION_DATA& s = dev->tSession;
  NPC_DWORD peerIp = NPC_F_SYS_IpaddrStrToHostIpaddr(Str(s.sPeerAddr, sizeof s.sPeerAddr).c_str());
  NPC_DWORD connId = 0;
  bool ok = lc->ucAltSetup
                ? NPC_F_RB_UDP_SetupEfsLogicConnect(bus->hRbUdpModule, bus->dwMainUdpPortId, peerIp,
                                                    s.usPeerPort, &connId)
                : NPC_F_RB_UDP_SetupLogicConnect(bus->hRbUdpModule, bus->dwMainUdpPortId, peerIp,
                                                 s.usPeerPort, &connId);
  if (!ok) {
    npc::LogF(2, "%s NPC_F_RB_UDP_SetupLogicConnect fail.", fn);
    return NPC_FALSE;
  }
  NPC_NXTP_RBCONN* rc = NPC_F_NXTP_MC_CreateRbUdpConnData(bus, connId, peerIp, s.usPeerPort,
                                                          NPC_D_NXTP_RB_UDP_CONN_TYPE_LOGIC);
  if (!rc) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_CreateRbUdpConnData fail.", fn);
    // Until a record exists nothing else knows this connection id, so the connection has to be
    // closed here or it would be left open.
    NPC_F_RB_UDP_CloseLogicConnect(bus->hRbUdpModule, connId);
    return NPC_FALSE;
  }
  // Ties both sides together: the connection record holds the device and link slots, the link
  // holds the connection id. NPC_F_NXTP_MC_GetLogicConnByRbUdp needs both directions to agree
  // before it returns the link.
  rc->iDevIndex = dev->iSlot;
  rc->iLogicSlot = lc->iSlot;
  lc->dwDevRbUdpConnId = connId;
  // Success means only that the connection attempt has started.
  // NPC_F_NXTP_MC_LINK_DoRbUdpConnectResult carries on when the result comes, and the link timer
  // ends the wait if none does.
  NPC_F_NXTP_MC_LOGIC_SetState(lc, NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_RB_UDP_CONN);
  return NPC_TRUE;
}

NPC_BOOL NPC_F_NXTP_MC_StartLogicTcpConnect(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev,
                                            NPC_NXTP_LOGIC* lc) {
  // Tried first: when the device can be reached directly on the LAN, no connect request is sent to
  // it at all.
  if (NPC_USHORT port = LanDirectPort(dev, lc)) {
    if (!StartDirectTcp(bus, dev, lc, port)) {
      Log("NPC_F_NXTP_MC_StartLogicTcpConnect NPC_F_NXTP_MC_LogicConnDirectConnDev fail.");
      return NPC_FALSE;
    }
    // The direct connection waits in the same state as a requested one, so the same time limit
    // covers both.
    NPC_F_NXTP_MC_LOGIC_SetState(lc, NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_LOGIC_CONN_RESULT);
    return NPC_TRUE;
  }
  Info("向设备发送请求建立TCP连接（请求）.");
  // Zeroed because just the first 25 bytes are filled in; the rest goes out as zeros. The bus's
  // own link id stands first, as the device has not given the link an id yet.
  NPC_BYTE b[NPC_D_NXTP_STCP_TCP_CONNECT_BODY] = {};
  npc::WrLe32(b, lc->dwBusConnId);
  npc::WrFixedStr(b + 4, 16, Str(lc->sIpaddr, sizeof lc->sIpaddr));
  npc::WrLe16(b + 20, lc->usPort);
  npc::WrLe16(b + 22, lc->usPort2);
  // Packs three values in one byte: bit 0 is set unless the media mode is 1, bit 3 is the device
  // flag, and the upper four bits hold the extra port index. Mode 0 with the flag set and index 2
  // gives 0x01 + 0x08 + 0x20 = 0x29. An index above 15 loses its high bits.
  b[24] = NPC_BYTE((lc->usMediaTransMode == 1 ? 0 : 1) | (lc->ucDeviceFlag ? 0x08 : 0) |
                   ((lc->ucExtraPortIndex & 0x0F) << 4));
  if (!SendLinkMsg(bus, dev, lc, NPC_D_SMP_COM_PACKET_TYPE_REQUEST, NPC_D_NXTP_STCP_TCP_CONNECT, b,
                   sizeof b)) {
    Log("NPC_F_NXTP_MC_SendMsgToNetDev_STCP_TCP_CONNECT_Request NPC_F_NXTP_MC_SendDataToDev fail.");
    Log("NPC_F_NXTP_MC_StartLogicTcpConnect NPC_F_NXTP_MC_SendMsgToNetDev_STCP_TCP_CONNECT_Request "
        "fail.");
    return NPC_FALSE;
  }
  // Set after the send without a race, since the answer is handled on this same worker and cannot
  // be processed before this function returns.
  NPC_F_NXTP_MC_LOGIC_SetState(lc, NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_LOGIC_CONN_RESULT);
  return NPC_TRUE;
}

// Gives the waiting links of a session reliable-UDP connections of their own. The link request to
// the device follows later, once the connection result arrives.
void NPC_F_NXTP_MC_DoProAllLogicConnRequWork(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev) {
  const NPC_DWORD id = dev->dwId;
  for (NPC_INT i = 0; i < NPC_D_NXTP_MAX_LOGIC_CONN_NUM && DevAlive(bus, dev, id); ++i) {
    NPC_NXTP_LOGIC* lc = dev->pLogicConns[i];
    // Links already being opened or in use are passed over, so calling this again does not restart
    // them.
    if (!lc || lc->iLogicConnState != NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_DEV_SESSION) continue;
    Info("处理协议层的所有等待建立连接的逻辑TCP连接请求，开始建立逻辑连接.");
    if (!NPC_F_NXTP_MC_CD_StartLogic_RbUdpConnect(bus, dev, lc)) {
      Log("NPC_F_NXTP_MC_DoProtLogicConnRequ NPC_F_NXTP_MC_CD_StartLogic_RbUdpConnect fail.");
      // The slot is read again instead of using lc, because the failed start may already have
      // removed the link along with its old connection.
      if (NPC_NXTP_LOGIC* still = dev->pLogicConns[i]) {
        still->iLogicConnFailCode = NPC_D_PVM_ERRORCODE_CONNECT_FAIL;
        NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, still);
      }
    }
  }
}

// Starts the waiting links without opening reliable-UDP connections. In relay mode the connect
// request travels on the session's relay connection; in peer-to-peer mode
// NPC_F_NXTP_MC_SendDataToDev refuses a link without a connection, unless the direct LAN way
// applies.
void NPC_F_NXTP_MC_DoProtLogicConnRequ(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev) {
  const NPC_DWORD id = dev->dwId;
  for (NPC_INT i = 0; i < NPC_D_NXTP_MAX_LOGIC_CONN_NUM && DevAlive(bus, dev, id); ++i) {
    NPC_NXTP_LOGIC* lc = dev->pLogicConns[i];
    if (!lc || lc->iLogicConnState != NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_DEV_SESSION) continue;
    Info("开始逻辑TCP连接.");
    if (!NPC_F_NXTP_MC_StartLogicTcpConnect(bus, dev, lc)) {
      Log("NPC_F_NXTP_MC_DoProtLogicConnRequ NPC_F_NXTP_MC_StartLogicTcpConnect fail.");
      lc->iLogicConnFailCode = NPC_D_PVM_ERRORCODE_CONNECT_FAIL;
      NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
    }
  }
}

void NPC_F_NXTP_MC_LINK_DoRbUdpConnectResult(NPC_NXTP_BUS* bus, NPC_DWORD rbConnId,
                                             NPC_DWORD result) {
  NPC_NXTP_RBCONN* rc = NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId(bus, rbConnId);
  if (!rc || rc->iType != NPC_D_NXTP_RB_UDP_CONN_TYPE_LOGIC) return;
  Dev* dev = nullptr;
  NPC_NXTP_LOGIC* lc = NPC_F_NXTP_MC_GetLogicConnByRbUdp(bus, rc, &dev);
  // A result that comes after the link has moved on, or for a link that is gone, is ignored.
  if (!lc || lc->iLogicConnState != NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_RB_UDP_CONN) return;
  if (result != 0) {
    Log("可靠UDP连接失败.......................");
    // A failed connection ends the whole device session, not just this link. The session deletion
    // gets dev, and neither dev nor lc is used after it.
    NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, 0);
    return;
  }
  Info("可靠UDP连接成功，开始建立逻辑TCP连接.");
  // The second step of opening: the reliable-UDP connection stands, and now the device is asked to
  // open the link over it.
  if (!NPC_F_NXTP_MC_StartLogicTcpConnect(bus, dev, lc)) {
    Log("NPC_F_NXTP_MC_RB_DoRbUdpMsg_CONNECT_RESULT NPC_F_NXTP_MC_StartLogicTcpConnect fail.");
    lc->iLogicConnFailCode = NPC_D_PVM_ERRORCODE_CONNECT_FAIL;
    NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
  }
}

NPC_NXTP_LOGIC* NPC_F_NXTP_MC_GetLogicConnByRbUdp(NPC_NXTP_BUS* bus, NPC_NXTP_RBCONN* rc,
                                                 NPC_NXTP_DEV** devOut) {
  // Checks both indices before they are used on the tables. An unlinked connection has slot -1 and
  // so yields no link, which is what keeps a link alive while its old connection is deleted.
  if (!rc || rc->iType != NPC_D_NXTP_RB_UDP_CONN_TYPE_LOGIC || rc->iDevIndex < 0 ||
      rc->iDevIndex >= NPC_D_NXTP_MAX_DEV_CONN_NUM || rc->iLogicSlot < 0 ||
      rc->iLogicSlot >= NPC_D_NXTP_MAX_LOGIC_CONN_NUM)
    return nullptr;
  Dev* dev = bus->devConns[rc->iDevIndex].get();
  if (!dev) return nullptr;
  NPC_NXTP_LOGIC* lc = dev->pLogicConns[rc->iLogicSlot];
  // The slot may by now hold a different link, so the link must also name this connection.
  // Otherwise events of an old connection would hit the slot's new owner.
  if (!lc || lc->dwDevRbUdpConnId != rc->dwRbConnId) return nullptr;
  if (devOut) *devOut = dev;
  return lc;
}

// ---------------------------------------------------------------- sending

NPC_BOOL NPC_F_NXTP_MC_SendDataToDev(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev, NPC_NXTP_LOGIC* lc,
                                     const NPC_BYTE* data, NPC_INT len) {
  const char* fn = "NPC_F_NXTP_MC_SendDataToDev";
  const _NPC_S_NXTP_DEV_SESSION_DATA& s = dev->tSession;
  // The session's mode alone decides the path. The relay branch uses nothing of the link, whereas
  // the peer-to-peer branch needs the link's own connection.
  switch (s.iNetDevConnMode) {
    case NPC_D_NXTP_NET_DEV_CONN_MODE_RELAY:
      // An open relay port is not enough; the session must also have reached the connected state
      // before link packets may use it.
      if (dev->iSessionState != NPC_D_NXTP_DEV_CONN_FLOW_CONNECTED || s.dwRelayPortId == 0) {
        npc::LogF(2, "%s iDevConnFlowState error.", fn);
        return NPC_FALSE;
      }
      if (!NPC_F_NXTP_MC_SendRelayTcpData(bus, s.dwRelayPortId, data, len)) {
        npc::LogF(2, "%s NPC_F_NXTP_MC_SendRelayTcpData fail.", fn);
        return NPC_FALSE;
      }
      return NPC_TRUE;
    case NPC_D_NXTP_NET_DEV_CONN_MODE_P2P: {
      if (lc->dwDevRbUdpConnId == 0) {
        npc::LogF(2, "%s dwDevRbUdpConnId is 0.", fn);
        return NPC_FALSE;
      }
      NPC_NXTP_RBCONN* rc = NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId(bus, lc->dwDevRbUdpConnId);
      if (!rc) {
        npc::LogF(2, "%s NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId fail.", fn);
        return NPC_FALSE;
      }
      if (!NPC_F_NXTP_MC_SendRbUdpPacketData(bus, rc, data, len)) {
        npc::LogF(2, "%s NPC_F_NXTP_MC_SendRbUdpPacketData fail.", fn);
        return NPC_FALSE;
      }
      return NPC_TRUE;
    }
    default:
      npc::LogF(2, "%s iNetDevConnMode error.", fn);
      return NPC_FALSE;
  }
}

NPC_BOOL NPC_F_NXTP_MC_LINK_SendStream(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev, NPC_NXTP_LOGIC* lc,
                                       const NPC_BYTE* data, NPC_DWORD len) {
  // One buffer serves all parts and is sized for the largest, which is the first. 16 bytes of it
  // hold the words in front of the data.
  std::vector<NPC_BYTE> part(16 + size_t(len < NPC_DWORD(kSendPart) ? len : kSendPart));
  for (NPC_DWORD off = 0; off < len;) {
    // Takes what is left, up to 32768 bytes. A send of 70000 bytes goes out as 32768, 32768 and
    // 4464. A length of 0 sends nothing and counts as success.
    NPC_DWORD n = len - off < NPC_DWORD(kSendPart) ? len - off : NPC_DWORD(kSendPart);
    // The ids are written again for each part: the device's first, because it is the receiver,
    // then the bus's.
    npc::WrLe32(part.data(), lc->dwDevLinkId);
    npc::WrLe32(part.data() + 4, lc->dwBusConnId);
    npc::WrLe32(part.data() + 8, n);
    npc::WrLe32(part.data() + 12, 0);
    std::memcpy(part.data() + 16, data + off, n);
    if (!SendLinkMsg(bus, dev, lc, NPC_D_SMP_COM_PACKET_TYPE_REQUEST, NPC_D_NXTP_STCP_SEND_DATA,
                     part.data(), NPC_INT(16 + n))) {
      Log("NPC_F_NXTP_MC_SendMsgToNetDev_STCP_SEND_DATA NPC_F_NXTP_MC_SendDataToDev fail.");
      // Parts sent before the failure are not taken back, so a caller that repeated the whole send
      // would duplicate data at the device.
      return NPC_FALSE;
    }
    off += n;
  }
  return NPC_TRUE;
}

// Tells the device that the link is closing and does not wait for a reply. The device's answer
// needs no handling: DoTcpDisconnect returns at once for anything but a request.
void NPC_F_NXTP_MC_LINK_SendDisconnect(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev, NPC_NXTP_LOGIC* lc) {
  Log("向网络代理设备发送消息：请求断开TCP连接（请求/应答）.");
  NPC_BYTE b[NPC_D_NXTP_STCP_TCP_DISCONNECT_BODY];
  npc::WrLe32(b, lc->dwDevLinkId);
  npc::WrLe32(b + 4, lc->dwBusConnId);
  if (!SendLinkMsg(bus, dev, lc, NPC_D_SMP_COM_PACKET_TYPE_REQUEST, NPC_D_NXTP_STCP_TCP_DISCONNECT,
                   b, sizeof b))
    Log("NPC_F_NXTP_MC_SendMsgToNetDev_STCP_TCP_DISCONNECT NPC_F_NXTP_MC_SendDataToDev fail.");
}

void NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_REQU_CLEAR_CACHE(NPC_NXTP_BUS* bus, NPC_DWORD vendorId,
                                                         const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS m;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, size_t(len), &m)) {
    npc::LogF(2, "NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_REQU_CLEAR_CACHE message of %d bytes is "
              "malformed.", len);
    return;
  }
  Dev* dev = nullptr;
  NPC_NXTP_LOGIC* lc = NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnData(bus, m.dwBusConnId, &dev);
  // A module may act only on links of its own vendor id, so a valid id of another module's link is
  // treated as not found.
  if (!lc || lc->dwVendorId != vendorId) {
    Log("NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_REQU_CLEAR_CACHE "
        "NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnDataByLogicTcpConnId fail.");
    return;
  }
  // One clear request at a time: repeats are dropped until DoClearCache has handled the device's
  // answer.
  if (lc->iCarrier != NPC_D_NXTP_CARRIER_DEV_SESSION || lc->bClearCachePending) return;
  Info("请求清除缓冲数据（请求）");
  lc->bClearCachePending = 1;
  NPC_BYTE b[NPC_D_NXTP_STCP_CLEAR_CACHE_BODY];
  npc::WrLe32(b, lc->dwDevLinkId);
  // The bus's id goes second here, and DoClearCache relies on that position when the answer comes
  // back.
  npc::WrLe32(b + 4, lc->dwBusConnId);
  npc::WrLe32(b + 8, 0);
  if (!SendLinkMsg(bus, dev, lc, NPC_D_SMP_COM_PACKET_TYPE_REQUEST, NPC_D_NXTP_STCP_REQU_CLEAR_CACHE,
                   b, sizeof b))
    Log("NPC_F_NXTP_MC_DoRbUdpMsg_STCP_SEND_DATA NPC_F_NXTP_MC_SendMsgToNetDev_STCP_REQU_CLEAR_CACHE_"
        "Request fail.");
}

// ---------------------------------------------------------------- receiving

void NPC_F_NXTP_MC_LINK_DoDevLinkPacket(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* relayDev,
                                        NPC_NXTP_RBCONN* rc, const _NPC_S_SMP_COM_PACKET_HEAD& h,
                                        std::vector<NPC_BYTE>& pkt) {
  // Handlers overwrite the packet type at offset 18 and compute body lengths by subtracting the
  // front, so a packet shorter than the front must stop here. With neither a relay device nor a
  // connection there would be no path to check links against.
  if (pkt.size() < size_t(kFront) || (!relayDev && !rc)) return;
  NPC_INT bodyLen = NPC_INT(pkt.size()) - kFront;
  switch (h.dwFuncId) {
    case NPC_D_NXTP_STCP_TCP_CONNECT:
      DoTcpConnect(bus, relayDev, rc, h, pkt.data() + kFront, bodyLen);
      return;
    case NPC_D_NXTP_STCP_TCP_DISCONNECT:
      DoTcpDisconnect(bus, relayDev, rc, h, pkt);
      return;
    case NPC_D_NXTP_STCP_SEND_DATA:
      DoSendData(bus, relayDev, rc, h, pkt);
      return;
    case NPC_D_NXTP_STCP_REQU_CLEAR_CACHE:
      DoClearCache(bus, relayDev, rc, h, pkt);
      return;
    case NPC_D_NXTP_STCP_ACTIVE_MSG:
      DoActive(bus, relayDev, rc, h, pkt);
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------- UDP media

namespace {

bool SendAnnouncement(NPC_NXTP_BUS* bus, NPC_NXTP_LOGIC* lc) {
  NPC_BYTE b[NPC_D_NXTP_OOB_MEDIA_MODE_LEN];
  NPC_F_NXTP_MC_UDP_MEDIA_MakeModeAnnouncement(b, lc->iAnnouncedMode);
  // Noted before the send, so a failed announcement also waits for the next interval and is not
  // tried again on every timer call.
  lc->lastAnnounceSec = npc::Clock::NowSec();
  return NPC_F_RB_UDP_SendOobData(bus->hRbUdpModule, lc->dwDevRbUdpConnId, b, sizeof b) != 0;
}

void DeliverFrame(NPC_NXTP_BUS* bus, NPC_NXTP_LOGIC* lc, const _NPC_S_MON_MEDIA_FRAME_HEAD& head,
                  const std::vector<NPC_BYTE>& data) {
  _NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME m;
  m.dwModuleConnId = lc->dwModuleConnId;
  m.dwBusConnId = lc->dwBusConnId;
  m.tFrameHead = head;
  // Points into the caller's buffer without owning it. The vector must therefore stay unchanged
  // until Encode has built the message.
  m.pPayload = data.data();
  m.dwPayloadLen = NPC_DWORD(data.size());
  NPC_PVM_BYTES bytes = m.Encode();
  if (!NPC_F_NXTP_MC_SendNetDataToProtocol(bus, lc->dwVendorId, bytes.data(),
                                           NPC_INT(bytes.size())))
    Log("NPC_F_NXTP_MC_SendUdpMediaFrameDataToProtocol NPC_F_NXTP_MC_QueryVendorDataByVendorId "
        "fail.");
}

}  // namespace

void NPC_F_NXTP_MC_DoRecvOobData(NPC_NXTP_BUS* bus, NPC_NXTP_RBCONN* rc, const NPC_BYTE* data,
                                 NPC_INT len) {
  if (!data || len < 1) return;
  // Out-of-band data is accepted just for a connection that belongs to a live link; the lookup
  // also rejects connections of other types.
  NPC_NXTP_LOGIC* lc = NPC_F_NXTP_MC_GetLogicConnByRbUdp(bus, rc, nullptr);
  if (!lc) return;
  switch (data[0]) {
    case NPC_D_NXTP_OOB_TYPE_VIDEO:
    case NPC_D_NXTP_OOB_TYPE_AUDIO: {
      // Copied before the datagram is handled, so the log line below does not have to read the
      // link again.
      const NPC_DWORD busConnId = lc->dwBusConnId;
      if (!NPC_F_NXTP_MC_UDP_MEDIA_AddDatagram(
              &lc->tUdpMedia, data, size_t(len),
              [&](const _NPC_S_MON_MEDIA_FRAME_HEAD& h, const std::vector<NPC_BYTE>& d) {
                // Delivery is synchronous: the link cannot go away meanwhile.
                DeliverFrame(bus, lc, h, d);
              }))
        npc::LogF(2, "NPC_F_NXTP_MC_DoRecvOobData media datagram of %d bytes on link 0x%8.8X is "
                  "short: dropped.", len, unsigned(busConnId));
      return;
    }
    case NPC_D_NXTP_OOB_TYPE_MEDIA_MODE:
      // The device's media-mode message ends the repeated announcements, because the timer sends
      // them only while this flag is set.
      lc->bMediaOverUdp = 0;
      return;
    case NPC_D_NXTP_OOB_TYPE_NET_REPORT:
      return;
    default: {
      // Other types carry four leading bytes that the module does not get. A datagram of exactly 4
      // bytes passes and is delivered with an empty payload.
      if (len < 4) {
        npc::LogF(2, "NPC_F_NXTP_MC_DoRecvOobData datagram of %d bytes: dropped.", len);
        return;
      }
      _NPC_S_PVM_NET_MSG_OOB_RECV m;
      m.dwModuleConnId = lc->dwModuleConnId;
      m.dwBusConnId = lc->dwBusConnId;
      m.pData = data + 4;
      m.dwDataLen = NPC_DWORD(len - 4);
      NPC_PVM_BYTES bytes = m.Encode();
      if (!NPC_F_NXTP_MC_SendNetDataToProtocol(bus, lc->dwVendorId, bytes.data(),
                                               NPC_INT(bytes.size())))
        Log("NPC_F_NXTP_MC_SendUdpOobDataToProtocol NPC_F_NXTP_MC_QueryVendorDataByVendorId fail.");
      return;
    }
  }
}

void NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_SWITCH_MEDIA_TRANS_MODE(NPC_NXTP_BUS* bus,
                                                                NPC_DWORD vendorId,
                                                                const NPC_BYTE* msg, NPC_INT len) {
  const char* fn = "NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_SWITCH_MEDIA_TRANS_MODE";
  _NPC_S_PVM_NET_MSG_SWITCH_MEDIA_TRANS_MODE m;
  if (!_NPC_S_PVM_NET_MSG_SWITCH_MEDIA_TRANS_MODE::Decode(msg, size_t(len), &m)) {
    npc::LogF(2, "%s message of %d bytes is malformed.", fn, len);
    return;
  }
  Dev* dev = nullptr;
  NPC_NXTP_LOGIC* lc = NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnData(bus, m.dwBusConnId, &dev);
  if (!lc || lc->dwVendorId != vendorId) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnDataByLogicTcpConnId fail.", fn);
    return;
  }
  if (lc->iCarrier != NPC_D_NXTP_CARRIER_DEV_SESSION) return;
  // Without a reliable-UDP connection (a relayed link) there is nothing to
  // announce on, now or later: refused at once.
  if (lc->dwDevRbUdpConnId == 0 ||
      !NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId(bus, lc->dwDevRbUdpConnId)) {
    npc::LogF(2, "%s link 0x%8.8X has no reliable-UDP connection: refused.", fn,
              unsigned(lc->dwBusConnId));
    return;
  }
  // Set before the first announcement, so if that send fails the timer still repeats it while the
  // link is connected. It stays set until the device sends a media-mode message.
  lc->bMediaOverUdp = 1;
  // Kept on the link because each repeat by the timer announces this same mode.
  lc->iAnnouncedMode = m.iMediaTransMode;
  if (!SendAnnouncement(bus, lc)) npc::LogF(2, "%s NPC_F_RB_UDP_SendOobData fail.", fn);
}

// ---------------------------------------------------------------- time limits

NPC_BOOL NPC_F_NXTP_MC_LA_DoLogicTcpConnTimer(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev,
                                              NPC_NXTP_LOGIC* lc) {
  // Seconds since the link entered its present state, so each waiting state has its own time limit
  // counted from its start.
  int64_t age = int64_t(npc::Clock::NowSec()) - int64_t(lc->stateTimeSec);
  switch (lc->iLogicConnState) {
    case NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_LOGIC_CONN_RESULT:
      if (age >= NPC_D_NXTP_LOGIC_CONN_TIMEOUT_SEC) {
        Log("NPC_F_NXTP_MC_LA_DoLogicTcpConnTimer NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_LOGIC_CONN_RESULT "
            "timeout.");
        lc->iLogicConnFailCode = NPC_D_PVM_ERRORCODE_OTHER_FAIL;
        NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
      }
      // True although the link may just have been deleted: the result tells whether the device
      // session still stands. The caller must not use lc after this call without looking it up
      // again.
      return NPC_TRUE;
    case NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_RB_UDP_CONN:
      if (age >= NPC_D_NXTP_LOGIC_RB_UDP_WAIT_SEC) {
        Log("可靠UDP连接等待超时.......................");
        // As with a failed connection, running out of time here deletes the whole session. False
        // warns the caller to stop working through the links of this device.
        NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, 0);
        return NPC_FALSE;
      }
      return NPC_TRUE;
    case NPC_D_NXTP_LOGIC_CONN_STATE_CONNECTED:
      // Repeats the announcement until the device answers, at most once per interval. One sent at
      // second 100 is not repeated at 101 but is at 102. The send is the last operand, so it
      // happens only when the other conditions hold.
      if (lc->bMediaOverUdp && lc->dwDevRbUdpConnId &&
          npc::Clock::NowSec() - lc->lastAnnounceSec > 1 && !SendAnnouncement(bus, lc))
        Log("NPC_F_NXTP_MC_LA_DoLogicTcpConnTimer NPC_F_RB_UDP_SendOobData fail.");
      return NPC_TRUE;
    default:
      return NPC_TRUE;
  }
}
