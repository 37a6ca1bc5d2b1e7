// Device sessions: one device record of kind 2 per cloud device id, set up
// through the cloud link, reached over a punched UDP path or a relay, kept
// alive and removed when idle. Everything here runs on the bus worker.
//
// Safety rules beyond the plain flow:
// - a test answer moves the peer only when the socket's source equals the
//   target the answer names, so a third party cannot steer the session;
// - the relay setup (states 6-8) has a time limit of its own, and the relay
//   connection is closed together with its session;
// - session ids are the slot and a generation, never a time-seeded number.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_DevSession.h"
#include "npc/bus/NPC_NXTP_McServerPr.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/net/NPC_MPI_MON_SearchDev.h"
#include "npc/net/NPC_NET_SELECT_McServer.h"
#include "npc/net/NPC_RB_UDP_PrWork.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SMP_COM_Packet.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

using Bus = NPC_NXTP_BUS;
using Dev = NPC_NXTP_DEV;
using Sess = _NPC_S_NXTP_DEV_SESSION_DATA;
constexpr NPC_INT kFront = NPC_D_SMP_COM_FRONT_SIZE;
// A relay connection's receive buffer keeps at most this much memory once empty.
constexpr NPC_INT kRelayBufKeep = 256 * 1024;

void Log(const char* text) { NPC_F_LOG_SR_WriteLog(text, 2); }
void Info(const char* text) { NPC_F_LOG_SR_ShowInfo(text); }

// The clock value is narrowed to signed seconds so that time fields can use -1 as "not set yet"
// and be tested with a plain "< 0", as the timer does with its keepalive, retry and idle marks.
int64_t NowSec() { return int64_t(npc::Clock::NowSec()); }
NPC_DWORD NowTick() { return NPC_DWORD(npc::Clock::NowMs()); }

void CopyText(NPC_CHAR* out, size_t size, const std::string& text) {
  npc::WrFixedStr(reinterpret_cast<uint8_t*>(out), size, text);
}
// Reads a fixed text field without its last byte, so a 16-byte address field yields at most 15
// characters. Callers pass the full field size, not the text length.
std::string Str(const NPC_CHAR* field, size_t size) {
  return npc::RdFixedStr(reinterpret_cast<const uint8_t*>(field), size - 1);
}

void SetFlowState(Dev* dev, NPC_INT state) {
  dev->sessionStateTimeSec = npc::Clock::NowSec();  // the time first, then the state it goes with
  dev->iSessionState = state;
}
// Whole seconds since the last SetFlowState. Entering a state, even the same one again, restarts
// the count, so the limits in DoSessionTimer apply to one stay in a state and not to the whole
// setup.
int64_t StateSec(const Dev* dev) { return NowSec() - int64_t(dev->sessionStateTimeSec); }

bool IsSession(const Dev* dev) { return dev && dev->iKind == NPC_D_NXTP_DEV_KIND_P2P; }

// The session whose slot and whole id match a session id.
Dev* SessionById(Bus* bus, NPC_DWORD sessionId) {
  // The low 16 bits are the slot, and the id may come straight from a packet, so the range test
  // must precede the array access. The compare of the whole id then rejects an older generation:
  // 0x00050003 finds slot 3, but gives null once that session has been re-keyed to 0x00060003.
  NPC_DWORD slot = sessionId & 0xFFFFu;
  if (slot >= NPC_DWORD(NPC_D_NXTP_MAX_DEV_CONN_NUM)) return nullptr;
  Dev* dev = bus->devConns[slot].get();
  if (!IsSession(dev) || dev->tSession.dwSessionId != sessionId) return nullptr;
  return dev;
}

// A linear scan over the slots by exact device id. SetupP2pDevConnect asks here before it creates
// a record, which is what keeps one session per device id.
Dev* SessionByDevId(Bus* bus, const std::string& devId) {
  for (auto& d : bus->devConns)
    if (IsSession(d.get()) && Str(d->sDevId, sizeof d->sDevId) == devId) return d.get();
  return nullptr;
}

// The session of a relay port, or null.
Dev* SessionOfPort(Bus* bus, const NPC_NXTP_PORT* port) {
  // The link id of a relay port is the dwId of its device record, with the slot in the low 16
  // bits. The port and the session must name each other: a reused slot fails on dwId, and a
  // session that has let go of this port or moved to another one fails on dwRelayPortId.
  NPC_DWORD slot = port->dwLinkId & 0xFFFFu;
  if (slot >= NPC_DWORD(NPC_D_NXTP_MAX_DEV_CONN_NUM)) return nullptr;
  Dev* dev = bus->devConns[slot].get();
  if (!IsSession(dev) || dev->dwId != port->dwLinkId ||
      dev->tSession.dwRelayPortId != port->dwPortId)
    return nullptr;
  return dev;
}

// Builds one packet as a vector with headRoom zero bytes in front, for a caller that has to put
// its own head before it. A packet of 100 bytes with a head room of 28 gives 128 bytes, the packet
// starting at offset 28. An empty vector means that the head could not be built, so callers test
// for that before sending.
std::vector<NPC_BYTE> Packet(uint16_t type, NPC_DWORD funcId, NPC_DWORD transId, NPC_DWORD serial,
                             const NPC_BYTE* body, NPC_INT len, NPC_INT headRoom = 0) {
  NPC_INT total = 0;
  NPC_BYTE* bodyPtr = nullptr;
  NPC_BYTE* p = NPC_F_MON_COM_PACKET_SetPacketHead(type, funcId, transId, serial, 0,
                                                   NPC_DWORD(len), &total, &bodyPtr);
  if (!p) return {};
  if (len > 0 && body) std::memcpy(bodyPtr, body, size_t(len));
  std::vector<NPC_BYTE> out(size_t(headRoom) + size_t(total));
  std::memcpy(out.data() + headRoom, p, size_t(total));
  // The packet block is a separate heap allocation owned by this function, released once its bytes
  // are in the vector.
  std::free(p);
  return out;
}

// The session id without its top bit. Id 0x80010002 gives 0x00010002, so two ids can share a
// transaction id; answers are therefore matched by the full session id in their body and not by
// this number.
NPC_DWORD TransId(const Dev* dev) { return dev->tSession.dwSessionId & 0x7FFFFFFFu; }

// A plain datagram (28-byte head, then the packet) from the main UDP port.
bool SendPlainPacket(Bus* bus, const std::string& ip, NPC_USHORT port, uint16_t type,
                     NPC_DWORD funcId, NPC_DWORD transId, NPC_DWORD serial, const NPC_BYTE* body,
                     NPC_INT len) {
  // An unset address or port is reported as a failed send, before anything is built.
  if (ip.empty() || port == 0) return false;
  std::vector<NPC_BYTE> d = Packet(type, funcId, transId, serial, body, len, NPC_D_RB_UDP_HEAD_SIZE);
  if (d.empty()) return false;
  NPC_F_RB_UDP_WritePlainHead(d.data(), NPC_INT(d.size()));
  return NPC_F_NETCOM_SendUdpData(bus->hNetServer, bus->dwMainUdpPortId, ip.c_str(), port,
                                  d.data(), NPC_INT(d.size()), 0, 0, 0) != 0;
}

// Sends a request over the session's TCP relay. It works only while the port record exists and is
// marked connected, so DoRelayConnectResult has to mark the port before it sends the first message
// through here.
bool SendOnRelay(Bus* bus, Dev* dev, NPC_DWORD funcId, const NPC_BYTE* body, NPC_INT len) {
  Sess& s = dev->tSession;
  NPC_NXTP_PORT* port = s.dwRelayPortId ? NPC_F_NXTP_MC_QueryNetPortData(bus, s.dwRelayPortId)
                                        : nullptr;
  if (!port || port->iConnState != NPC_D_NXTP_PORT_STATE_CONNECTED) return false;
  std::vector<NPC_BYTE> pkt = Packet(NPC_D_SMP_COM_PACKET_TYPE_REQUEST, funcId, TransId(dev), 0,
                                     body, len);
  if (pkt.empty()) return false;
  return NPC_F_NXTP_MC_SendRelayTcpData(bus, port->dwPortId, pkt.data(), NPC_INT(pkt.size())) != 0;
}

// Tells the cloud server to drop its side of the current setup. The message carries the session
// flag and both session ids as they are now, so it must go out before a new flow calls
// NewSessionKeys; afterwards it would name a session the server has not seen. A failed send is
// logged and the caller carries on.
void SendCloseSession(Bus* bus, Dev* dev) {
  NPC_BYTE b[NPC_D_NXTP_CLOSE_SESSION_BODY];
  NPC_F_NXTP_SESS_EncodeCloseSession(b, Str(dev->sDevId, sizeof dev->sDevId),
                                     Str(dev->tSession.sSessionFlag, NPC_D_NXTP_SESSION_FLAG_SIZE),
                                     dev->tSession.dwDevSessionId, dev->tSession.dwSessionId);
  if (!NPC_F_NXTP_MC_ToAuthSrvSendRequMsg(bus, NPC_D_NXTP_STCP_CLOSE_SESSION, TransId(dev), 0, b,
                                          sizeof b))
    Log("NPC_F_NXTP_MC_SendMsgAuth_STCP_CLOSE_SESSION fail.");
}

// A fresh session flag and id (the slot and the next generation).
void NewSessionKeys(Bus* bus, Dev* dev) {
  std::string mapped;
  NPC_USHORT mappedPort = 0;
  {
    std::lock_guard<std::mutex> lk(bus->textMutex);
    mapped = bus->cloud.sMappedAddr;
    mappedPort = bus->cloud.usMappedPort;
  }
  ++bus->dwSessionFlagCounter;
  NPC_F_NXTP_SESS_MakeSessionFlag(dev->tSession.sSessionFlag,
                                  Str(dev->sDevId, sizeof dev->sDevId),
                                  NPC_F_SYS_IpaddrStrToHostIpaddr(mapped.c_str()), mappedPort,
                                  NPC_DWORD(NowSec()), npc::Random32(), bus->dwSessionFlagCounter);
  // Generation 0 is skipped when the counter wraps, so an id is never 0, not even for slot 0. Slot
  // 3 with generation 5 gives 0x00050003.
  if (++bus->wSessionGen == 0) bus->wSessionGen = 1;
  dev->tSession.dwSessionId = NPC_DWORD(dev->iSlot) | (NPC_DWORD(bus->wSessionGen) << 16);
}

// Both are needed: a connection to the cloud server and a finished login. The flows test this
// before they make new keys, so a failed start without the cloud leaves the old session id in
// place.
bool CloudUp(const Bus* bus) {
  return bus->dwAuthRbUdpConnId != 0 && bus->iLoginState.load() == NPC_D_NXTP_LOGIN_STATE_LOGGED_IN;
}

// ---------------------------------------------------------------- flows

bool NPC_F_NXTP_MC_CD_StartConnectDevFlow(Bus* bus, Dev* dev, bool udpRelay) {
  if (!CloudUp(bus)) {
    Info("启动连接设备流程失败，原因：服务器未连接.");
    return false;
  }
  NewSessionKeys(bus, dev);
  _NPC_S_NXTP_SETUP_CONNECT_REQU r;
  {
    // The client id and the mapped address are copied in one locked block so that they belong
    // together; encoding and sending happen after the lock is released.
    std::lock_guard<std::mutex> lk(bus->textMutex);
    r.sClientId = bus->sClientId;
    r.sMappedAddr = bus->cloud.sMappedAddr;
    r.usMappedPort = bus->cloud.usMappedPort;
    r.dwNatValue1 = NPC_DWORD(bus->cloud.iNatValue1);
    r.dwNatValue2 = NPC_DWORD(bus->cloud.iNatValue2);
  }
  r.sDevId = Str(dev->sDevId, sizeof dev->sDevId);
  r.sSessionFlag = Str(dev->tSession.sSessionFlag, NPC_D_NXTP_SESSION_FLAG_SIZE);
  r.dwSessionId = dev->tSession.dwSessionId;
  r.localTable = bus->localAddrTable;
  r.usFlags = udpRelay ? _NPC_S_NXTP_SETUP_CONNECT_REQU::kFlagUdpRelay : 0;
  NPC_BYTE b[NPC_D_NXTP_SETUP_CONNECT_BODY];
  r.Encode(b);
  if (!NPC_F_NXTP_MC_ToAuthSrvSendRequMsg(bus, NPC_D_NXTP_STCP_REQU_SETUP_CONNECT, TransId(dev), 0,
                                          b, sizeof b)) {
    Log("NPC_F_NXTP_MC_CD_StartConnectDevFlow NPC_F_NXTP_MC_SendMsgAuth_STCP_REQU_SETUP_CONNECT "
        "fail.");
    return false;
  }
  // Kept for DoSetupAnswer, which must tell a "go to a relay" answer to a direct setup from the
  // same answer to a relay setup.
  dev->tSession.bUdpRelayAsked = udpRelay ? 1 : 0;
  ++dev->tSession.iSetupRequests;
  SetFlowState(dev, NPC_D_NXTP_DEV_CONN_FLOW_WAIT_P2P_CONN_RESP);
  return true;
}

// Asks the cloud server for a TCP relay. The answer arrives in DoTcpTransAnswer, which opens the
// TCP connection; DoRelayConnectResult then sends the setup message on it, and the relay's
// response in DoRelayData brings the session up.
bool NPC_F_NXTP_MC_DTT_StartDevTcpTransConnectFlow(Bus* bus, Dev* dev) {
  Info("启动设备TCP中转连接流程.");
  if (!CloudUp(bus)) {
    Info("启动设备TCP中转连接流程失败，原因：服务器未连接.");
    return false;
  }
  NewSessionKeys(bus, dev);
  std::string clientId;
  {
    std::lock_guard<std::mutex> lk(bus->textMutex);
    clientId = bus->sClientId;
  }
  NPC_BYTE b[NPC_D_NXTP_TCP_TRANS_BODY];
  NPC_F_NXTP_SESS_EncodeTcpTransRequ(b, Str(dev->sDevId, sizeof dev->sDevId), clientId,
                                     Str(dev->tSession.sSessionFlag, NPC_D_NXTP_SESSION_FLAG_SIZE),
                                     dev->tSession.dwSessionId);
  if (!NPC_F_NXTP_MC_ToAuthSrvSendRequMsg(bus, NPC_D_NXTP_STCP_REQU_SETUP_TCP_TRANS_CONNECT,
                                          TransId(dev), 0, b, sizeof b)) {
    Info("启动设备TCP中转连接流程失败，原因：发送请求消息失败.");
    return false;
  }
  // From here on the session counts as a relay session, even though no relay is connected yet.
  // CloudDropped therefore also deletes it in the middle of its setup.
  dev->tSession.iNetDevConnMode = NPC_D_NXTP_NET_DEV_CONN_MODE_RELAY;
  SetFlowState(dev, NPC_D_NXTP_DEV_CONN_FLOW_WAIT_TRANS_RESP);
  return true;
}

bool NPC_F_NXTP_MC_SendNetTestMsg(Bus* bus, Dev* dev, const std::string& ip, NPC_USHORT port,
                                  NPC_INT code, NPC_DWORD serial = 0) {
  // The message carries its own target address. The receiver echoes the body unchanged, so
  // DoTestMsg can compare the target in an answer with the address the answer came from. The
  // receiver's id is the device's session id, so this needs an accepted setup answer first.
  _NPC_S_NXTP_TEST_MSG t;
  t.sSessionFlag = Str(dev->tSession.sSessionFlag, NPC_D_NXTP_SESSION_FLAG_SIZE);
  t.dwRecvSessionId = dev->tSession.dwDevSessionId;
  t.dwSendSessionId = dev->tSession.dwSessionId;
  t.sTargetAddr = ip;
  t.usTargetPort = port;
  t.iCode = code;
  NPC_BYTE b[NPC_D_NXTP_TEST_MSG_BODY];
  t.Encode(b);
  return SendPlainPacket(bus, ip, port, NPC_D_SMP_COM_PACKET_TYPE_REQUEST,
                         NPC_D_NXTP_STCP_SEND_TEST_MSG, TransId(dev), serial, b, sizeof b);
}

// Returns false only when a send fails. An address that is no dotted IPv4 or a zero port counts as
// done, so a device that leaves out one of its addresses does not end the test round.
bool TestOne(Bus* bus, Dev* dev, const std::string& ip, NPC_USHORT port, NPC_INT code) {
  if (!NPC_F_NXTP_SESS_IsDottedIpv4(ip) || port == 0) return true;  // nothing to test there
  npc::InfoF("发送P2P网络测试消息: %s:%d.", ip.c_str(), int(port));
  if (!NPC_F_NXTP_MC_SendNetTestMsg(bus, dev, ip, port, code)) {
    Log("NPC_F_NXTP_MC_StartP2pNetTest NPC_F_NXTP_MC_SendNetTestMsg fail.");
    return false;
  }
  return true;
}

// One round of tests, one datagram to each candidate address. A device with two usable local
// addresses, an other address and a public one gets four datagrams. With UDP relaying switched on,
// or when the answer's relay word is not 0, only the public address is tried. The first failed
// send stops the round, and the callers then delete the session.
bool NPC_F_NXTP_MC_StartP2pNetTest(Bus* bus, Dev* dev) {
  Sess& s = dev->tSession;
  ++s.iTestRounds;
  if (!bus->bUdpTransConn && s.dwRelayDirect == 0) {
    // The count comes from the device's answer, so the loop is also held to the four entries
    // tested here.
    for (NPC_INT i = 0; i < 4 && i < s.devLocalTable.iIpaddrNum; ++i)
      if (!TestOne(bus, dev, Str(s.devLocalTable.szIpaddr[i], 16), s.devLocalTable.usUdpPort,
                   NPC_D_NXTP_TEST_CODE_LOCAL))
        return false;
    if (!TestOne(bus, dev, Str(s.sOtherAddr, 16), s.usOtherPort, NPC_D_NXTP_TEST_CODE_OTHER))
      return false;
  }
  return TestOne(bus, dev, Str(s.sDevPublicAddr, 16), s.usDevPublicPort,
                 NPC_D_NXTP_TEST_CODE_PUBLIC);
}

// The logic connections waiting in state 1 go on over the session.
void StartWaitingLinks(Bus* bus, Dev* dev) {
  // The mode has to be set before the session comes up, because it decides how the waiting
  // connections are opened: through the relay stream or over the UDP path.
  if (dev->tSession.iNetDevConnMode == NPC_D_NXTP_NET_DEV_CONN_MODE_RELAY)
    NPC_F_NXTP_MC_DoProtLogicConnRequ(bus, dev);
  else
    NPC_F_NXTP_MC_DoProAllLogicConnRequWork(bus, dev);
}

// The single way into the connected state, used by DoTestMsg for UDP and DoRelayData for the
// relay. The peer or relay fields must be filled in before the call, since the log line and the
// waiting connections use them.
void SessionUp(Bus* bus, Dev* dev) {
  // The session's times first: whoever sees it up (its log line, a test
  // about to move the clock) sees them set.
  dev->tSession.lastKeepAliveAnswerSec = dev->tSession.lastActivitySec = NowSec();
  SetFlowState(dev, NPC_D_NXTP_DEV_CONN_FLOW_CONNECTED);
  const Sess& s = dev->tSession;
  if (s.iNetDevConnMode == NPC_D_NXTP_NET_DEV_CONN_MODE_RELAY)
    npc::LogF(2, "NPC_F_NXTP_MC_SESS session %s up over the TCP relay %s:%u.", dev->sDevId,
              s.sRelayAddr, unsigned(s.usRelayPort));
  else
    npc::LogF(2, "NPC_F_NXTP_MC_SESS session %s up over UDP, reached %d at %s:%u.", dev->sDevId,
              s.iReachWay, s.sPeerAddr, unsigned(s.usPeerPort));
  StartWaitingLinks(bus, dev);
}

// Reports the device as online (1) or offline (0) to the layer above. It reads the device id from
// the record, so it has to run before the session is deleted.
void DeviceStateNotice(Bus* bus, const Dev* dev, NPC_INT online) {
  _NPC_S_PVM_EVENT_SRV_DEV_STATE_NOTIFY n;
  n.sDevId = Str(dev->sDevId, sizeof dev->sDevId);
  n.iState = online;
  NPC_PVM_BYTES bytes = n.Encode();
  NPC_F_NXTP_MC_SendOrderToUp(bus, bytes.data(), NPC_INT(bytes.size()));
}

// ---------------------------------------------------------------- cloud answers

void DoSetupAnswer(Bus* bus, const _NPC_S_SMP_COM_PACKET_HEAD& h, const NPC_BYTE* b,
                   NPC_INT bodyLen) {
  const char* fn = "NPC_F_NXTP_MC_DoRbUdpMsg_STCP_REQU_SETUP_CONNECT";
  if (h.usPacketType != NPC_D_SMP_COM_PACKET_TYPE_RESPONSE) {
    Log("接收到可靠UDP消息：请求建立连接（请求）.");
    return;
  }
  Log("接收到可靠UDP消息：请求建立连接（应答）.");
  // A refusal needs only the echoed id; an acceptance needs every field.
  if (bodyLen < 228) {
    npc::LogF(2, "%s body of %d bytes is short.", fn, bodyLen);
    return;
  }
  Dev* dev = SessionById(bus, npc::RdLe32(b + 224));
  if (!dev) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_NETDEV_QueryNetDevConnDataByP2pSessionId fail.", fn);
    return;
  }
  // A repeated or late answer for a session that has already moved on is ignored here; it would
  // otherwise restart the tests or delete a working session.
  if (dev->iSessionState != NPC_D_NXTP_DEV_CONN_FLOW_WAIT_P2P_CONN_RESP) {
    npc::LogF(2, "%s iDevConnFlowState != NPC_D_NXTP_DEV_CONN_FLOW_WAIT_P2P_CONN_RESP.", fn);
    return;
  }
  _NPC_S_NXTP_SETUP_CONNECT_RESP r;
  // Decoding may fail on a refusal with a short body. That is accepted: the result code decides,
  // and the decoded fields are used only when "full" is set.
  bool full = _NPC_S_NXTP_SETUP_CONNECT_RESP::Decode(b, size_t(bodyLen), &r);
  if (h.iResult == 0 && !full) {
    npc::LogF(2, "%s accepted answer of %d bytes is short: refused.", fn, bodyLen);
    NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
    return;
  }
  Sess& s = dev->tSession;
  if (h.iResult != 0) {
    DeviceStateNotice(bus, dev, 0);
    if (h.iResult == NPC_D_NXTP_SETUP_RESULT_NO_UDP) {
      Info("建立设备连接失败，原因：设备不支持UDP通讯.");
      if (full && r.TcpRelay()) {
        // Set before the close message, which carries the device's session id. The close in turn
        // comes before the TCP relay flow, which replaces the keys it needs.
        s.dwDevSessionId = r.dwDevSessionId;
        SendCloseSession(bus, dev);
        Log("启动连接流程4.");
        if (!NPC_F_NXTP_MC_DTT_StartDevTcpTransConnectFlow(bus, dev)) {
          Log("NPC_F_NXTP_MC_DTT_StartDevTcpTransConnectFlow fail.");
          NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
        }
        return;
      }
      NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
      return;
    }
    if (h.iResult == NPC_D_NXTP_SETUP_RESULT_OFFLINE) {
      Log("建立设备连接失败，原因：设备离线.");
      NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_DEV_OFFLINE);
      return;
    }
    npc::LogF(2, "建立设备连接失败，原因值：%d.", int(h.iResult));
    NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
    return;
  }
  DeviceStateNotice(bus, dev, 1);
  s.dwDevSessionId = r.dwDevSessionId;
  s.iDevNatValue1 = NPC_INT(r.dwDevNat1);
  s.iDevNatValue2 = NPC_INT(r.dwDevNat2);
  CopyText(s.sDevPublicAddr, 16, r.sDevPublicAddr);
  s.usDevPublicPort = r.usDevPublicPort;
  s.usDevPort2 = r.usDevPort2;
  s.devLocalTable = r.localTable;
  // The count as received is logged when it is outside 0 to 4.
  if (r.iRawLocalCount > 4 || r.iRawLocalCount < 0)
    npc::InfoF("create device conn ip：0x%8.8x.", unsigned(r.iRawLocalCount));
  s.dwRelayDirect = r.dwRelayDirect;
  s.dwWord464 = r.dwWord464;
  s.dwWord468 = r.dwWord468;
  CopyText(s.sOtherAddr, 16, r.sOtherAddr);
  s.usOtherPort = r.usOtherPort;
  s.iModeNibble = r.ModeNibble();
  s.bModeFlag5 = r.Flag5() ? 1 : 0;
  s.iExtraPortNum = r.iExtraPortNum;
  for (NPC_INT i = 0; i < NPC_D_NXTP_MAX_EXTRA_PORTS; ++i) s.usExtraPorts[i] = r.usExtraPorts[i];
  npc::LogF(2, "create device conn respond，device ip：%s:%d.", s.sDevPublicAddr,
            int(s.usDevPublicPort));
  // The server wants this device reached through a relay, so no test round is made. The pending
  // setup is closed first, then a TCP relay is requested if the answer allows one, otherwise a
  // second setup with the UDP relay flag.
  if (s.dwRelayDirect == 2) {
    SendCloseSession(bus, dev);
    Log("Start the connection 2.");
    if (!r.TcpRelay() && s.bUdpRelayAsked) {
      // The relay setup itself was answered "go to a relay": asking again
      // would only repeat the same answer.
      Log("NPC_F_NXTP_MC_DoRbUdpMsg_STCP_REQU_SETUP_CONNECT relay-direct answer to a relay setup.");
      NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
      return;
    }
    bool ok = r.TcpRelay() ? NPC_F_NXTP_MC_DTT_StartDevTcpTransConnectFlow(bus, dev)
                           : NPC_F_NXTP_MC_CD_StartConnectDevFlow(bus, dev, true);
    if (!ok) NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
    return;
  }
  s.iNetDevConnMode = NPC_D_NXTP_NET_DEV_CONN_MODE_P2P;
  SetFlowState(dev, NPC_D_NXTP_DEV_CONN_FLOW_P2P_NET_TEST);
  // StartP2pNetTest sends the first round right away, so the mark is set now and the timer's next
  // round comes a full test period later.
  s.dwTickMark = NowTick();
  if (!NPC_F_NXTP_MC_StartP2pNetTest(bus, dev)) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_StartP2pNetTest fail.", fn);
    NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
  }
}

void DoTcpTransAnswer(Bus* bus, const _NPC_S_SMP_COM_PACKET_HEAD& h, const NPC_BYTE* b,
                      NPC_INT bodyLen) {
  const char* fn = "NPC_F_NXTP_MC_DoRbUdpMsg_STCP_REQU_SETUP_TCP_TRANS_CONNECT";
  if (h.usPacketType != NPC_D_SMP_COM_PACKET_TYPE_RESPONSE) return;
  Log("接收到可靠UDP消息：请求建立TCP中转连接（应答）.");
  if (bodyLen < 228) {
    npc::LogF(2, "%s body of %d bytes is short.", fn, bodyLen);
    return;
  }
  Dev* dev = SessionById(bus, npc::RdLe32(b + 224));
  if (!dev) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_NETDEV_QueryNetDevConnDataByP2pSessionId fail.", fn);
    return;
  }
  // Only the first answer to a pending relay request counts. A second one would open another TCP
  // connection and overwrite the port id of the first.
  if (dev->iSessionState != NPC_D_NXTP_DEV_CONN_FLOW_WAIT_TRANS_RESP) {
    npc::LogF(2, "%s iDevConnFlowState error.", fn);
    return;
  }
  _NPC_S_NXTP_TCP_TRANS_RESP r;
  if (h.iResult != 0 || !_NPC_S_NXTP_TCP_TRANS_RESP::Decode(b, size_t(bodyLen), &r)) {
    npc::LogF(2, "Connection failed 2，Error ID：%d.", h.iResult != 0 ? int(h.iResult) : -1);
    NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
    return;
  }
  Info("建立TCP中转连接成功.");
  Sess& s = dev->tSession;
  // The address comes from the server's answer and is checked before it is handed to the network
  // layer; a zero port or a text that is no dotted IPv4 ends the session.
  if (!NPC_F_NXTP_SESS_IsDottedIpv4(r.sRelayAddr) || r.usRelayPort == 0) {
    npc::LogF(2, "%s relay server %s:%u is no address.", fn, r.sRelayAddr.c_str(),
              unsigned(r.usRelayPort));
    NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
    return;
  }
  CopyText(s.sRelayAddr, 16, r.sRelayAddr);
  s.usRelayPort = r.usRelayPort;
  s.dwDevSessionId = r.dwDevSessionId;
  NPC_DWORD portId = 0;
  if (!NPC_F_NETCOM_AddTcpConnect(bus->hNetServer, s.sRelayAddr, s.usRelayPort, &portId)) {
    npc::LogF(2, "%s NPC_F_NETCOM_AddTcpConnect fail.", fn);
    NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
    return;
  }
  NPC_NXTP_PORT* port = NPC_F_NXTP_MC_CreateNetPortData(bus, portId, NPC_D_NXTP_PORT_TYPE_RELAY_TCP,
                                                        NPC_D_NXTP_PORT_STATE_CONNECTING,
                                                        s.sRelayAddr, s.usRelayPort, 0);
  if (!port) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_CreateNetPortData fail.", fn);
    // No port record owns the connection yet and dwRelayPortId is still 0, so DeleteSession would
    // not close it. It has to be closed by hand before the session goes.
    NPC_F_NETCOM_CloseTcpConnect(bus->hNetServer, portId);
    NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
    return;
  }
  // SessionOfPort needs both directions of this link. Both are set before this handler returns,
  // and so before the worker handles the connect result.
  port->dwLinkId = dev->dwId;
  s.dwRelayPortId = portId;
  SetFlowState(dev, NPC_D_NXTP_DEV_CONN_FLOW_CONNECT_TRANS_SRV);
}

// ---------------------------------------------------------------- timer

void DoUpTimer(Bus* bus, Dev* dev) {
  Sess& s = dev->tSession;
  int64_t now = NowSec();
  if (s.lastKeepAliveAnswerSec < 0) s.lastKeepAliveAnswerSec = now;
  if (s.lastActivitySec < 0) s.lastActivitySec = now;
  if (s.iNetDevConnMode == NPC_D_NXTP_NET_DEV_CONN_MODE_RELAY) {
    // A relay session is judged by received traffic alone, since DoRelayData renews the activity
    // time with each block of data. A UDP session below has two signs of life and ends only when
    // both the keepalive answers and the activity have been silent for the timeout.
    if (now - s.lastActivitySec >= NPC_D_NXTP_SESS_KEEPALIVE_TIMEOUT_SEC) {
      Info("P2P连接保活测试超时2.");
      NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, 0);
      return;
    }
    if (s.lastKeepAliveSendSec < 0 ||
        now - s.lastKeepAliveSendSec > NPC_D_NXTP_SESS_RELAY_ACTIVE_PERIOD_SEC) {
      // The time is set before the send, so a failed keepalive is logged once and tried again
      // after the next period, not on every timer pass. The initial -1 makes the first one go out
      // at once.
      s.lastKeepAliveSendSec = now;
      NPC_BYTE b[NPC_D_NXTP_ACTIVE_MSG_BODY];
      std::memset(b, 'A', sizeof b);
      if (!SendOnRelay(bus, dev, NPC_D_NXTP_STCP_ACTIVE_MSG, b, sizeof b))
        Log("NPC_F_NXTP_MC_P2pConnectKeepliveTest NPC_F_NXTP_MC_STD_SendMsgToTransSrv_STCP_ACTIVE_MSG "
            "fail.");
    }
  } else {
    if (s.usPeerPort == 0) return;
    if (now - s.lastKeepAliveAnswerSec >= NPC_D_NXTP_SESS_KEEPALIVE_TIMEOUT_SEC &&
        now - s.lastActivitySec >= NPC_D_NXTP_SESS_KEEPALIVE_TIMEOUT_SEC) {
      Info("P2P连接保活测试超时1.");
      NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, 0);
      return;
    }
    if (s.lastKeepAliveSendSec < 0 ||
        now - s.lastKeepAliveSendSec > NPC_D_NXTP_SESS_P2P_ACTIVE_PERIOD_SEC) {
      s.lastKeepAliveSendSec = now;
      if (!NPC_F_NXTP_MC_SendNetTestMsg(bus, dev, Str(s.sPeerAddr, 16), s.usPeerPort,
                                        NPC_D_NXTP_TEST_CODE_KEEPALIVE, NowTick()))
        Log("NPC_F_NXTP_MC_P2pConnectKeepliveTest NPC_F_NXTP_MC_NetKeeplive_SendNetTestMsg fail.");
    }
  }
  // The links' own time limits; one of them may end the whole session.
  for (NPC_INT i = 0; i < NPC_D_NXTP_MAX_LOGIC_CONN_NUM && dev->iLogicConnNum > 0; ++i) {
    NPC_NXTP_LOGIC* lc = dev->pLogicConns[i];
    if (!lc) continue;
    if (lc->iLogicConnState == NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_DEV_SESSION) {
      // Left waiting on an up session (its opening was refused): bounded.
      if (now - int64_t(lc->stateTimeSec) > NPC_D_NXTP_SESS_LOGIC_WAIT_SEC) {
        lc->iLogicConnFailCode = NPC_D_PVM_ERRORCODE_CONNECT_TIMEOUT;
        NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
      }
      continue;
    }
    // False means that the whole session was deleted along with this connection, so neither the
    // loop nor the idle check may touch dev again.
    if (!NPC_F_NXTP_MC_LA_DoLogicTcpConnTimer(bus, dev, lc)) return;
  }
  // The idle time runs from the first pass that finds no logic connection. With a limit of 60 and
  // a first empty pass at second 100, the session is deleted at second 160 or later. One
  // connection in between sets the mark back to -1 and the count starts over.
  if (dev->iLogicConnNum > 0) {
    s.idleMarkSec = -1;
    return;
  }
  if (s.idleMarkSec < 0) {
    s.idleMarkSec = now;
    return;
  }
  if (now - s.idleMarkSec >= bus->iIdleDevP2pTimeoutSec.load()) {
    Info("设备P2P连接超时没有逻辑连接，删除P2P连接.");
    NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, 0);
  }
}

void DoSessionTimer(Bus* bus, Dev* dev) {
  Sess& s = dev->tSession;
  switch (dev->iSessionState) {
    case NPC_D_NXTP_DEV_CONN_FLOW_IDLE: {
      int64_t now = NowSec();
      // At most one attempt in each clock second, however often the timer runs. A failed start
      // leaves the session idle and its waiting connections in place, so the next second tries
      // again.
      if (s.lastRetrySec >= 0 && s.lastRetrySec >= now) return;
      s.lastRetrySec = now;
      NPC_F_NXTP_MC_CD_StartConnectDevFlow(bus, dev, bus->bUdpTransConn.load() != 0);
      return;
    }
    case NPC_D_NXTP_DEV_CONN_FLOW_WAIT_P2P_CONN_RESP:
      if (StateSec(dev) > NPC_D_NXTP_SESS_SETUP_WAIT_SEC) {
        Log("NPC_F_NXTP_MC_LA_DoNetAgentDevTimer wait for the setup answer timed out.");
        NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, 0);
      }
      return;
    case NPC_D_NXTP_DEV_CONN_FLOW_P2P_NET_TEST: {
      // The direct tests have run out of time. The old setup is closed while its keys are still
      // valid, then the mode number from the setup answer picks the next way: 0 and 1 ask for a
      // UDP relay through the normal setup, 2 and above go to the TCP relay.
      if (StateSec(dev) >= bus->iPunchDurationSec.load()) {
        SendCloseSession(bus, dev);
        Info("P2P网络测试,超时启动连接流程3.");
        bool ok;
        if (s.iModeNibble < 2) {
          Info("启动设备UDP中转连接流程.");
          ok = NPC_F_NXTP_MC_CD_StartConnectDevFlow(bus, dev, true);
        } else {
          ok = NPC_F_NXTP_MC_DTT_StartDevTcpTransConnectFlow(bus, dev);
        }
        if (!ok) NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
        return;
      }
      NPC_DWORD tick = NowTick();
      // The tick is a 32-bit millisecond count that wraps after about 49.7 days. A tick below the
      // mark means that it wrapped, for example mark 0xFFFFFF00 and tick 0x10, and a round is then
      // sent at once.
      if (tick < s.dwTickMark || tick - s.dwTickMark > NPC_D_NXTP_SESS_TEST_PERIOD_MS) {
        s.dwTickMark = tick;
        if (!NPC_F_NXTP_MC_StartP2pNetTest(bus, dev))
          NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
      }
      return;
    }
    case NPC_D_NXTP_DEV_CONN_FLOW_WAIT_TRANS_RESP:
    case NPC_D_NXTP_DEV_CONN_FLOW_CONNECT_TRANS_SRV:
    case NPC_D_NXTP_DEV_CONN_FLOW_WAIT_TRANS_SRV_RESP:
      // Each of the three relay states gets this full time, because every SetFlowState restarts
      // the clock. The setup as a whole can therefore take up to three times as long.
      if (StateSec(dev) >= NPC_D_NXTP_SESS_RELAY_SETUP_SEC) {
        npc::LogF(2, "NPC_F_NXTP_MC_LA_DoNetAgentDevTimer relay setup timed out in state %d.",
                  dev->iSessionState);
        NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_TIMEOUT);
      }
      return;
    case NPC_D_NXTP_DEV_CONN_FLOW_CONNECTED:
      DoUpTimer(bus, dev);
      return;
    default:
      // A session in a state without a case here would have no time limit, so it is removed.
      NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, 0);
      return;
  }
}

// Looks for the device in the table of the local network search. A hit needs the same device id, a
// non-zero TCP port and an adapter in connection state 2 with an address; the first one found
// wins. Without a search object there is no hit, and the caller goes on through the cloud.
bool LanHit(Bus* bus, const std::string& devId, std::string* ip, NPC_USHORT* port) {
  if (!bus->pSearch) return false;
  std::vector<_NPC_S_MPI_MON_SEARCH_DEV_DATA> table;
  NPC_F_MPI_MON_SEARCH_GetDevTable(bus->pSearch.get(), &table);
  for (const auto& rec : table) {
    if (npc::RdFixedStr(reinterpret_cast<const uint8_t*>(rec.sDevId), sizeof rec.sDevId) != devId ||
        rec.usNetAgentTcpPort == 0)
      continue;
    // The adapter count is capped at the size of the adapter array before it is used as a loop
    // limit.
    NPC_INT n = rec.iAdapterNum < NPC_D_MPI_MON_SEARCH_MAX_ADAPTER ? rec.iAdapterNum
                                                                   : NPC_D_MPI_MON_SEARCH_MAX_ADAPTER;
    for (NPC_INT i = 0; i < n; ++i) {
      const auto& a = rec.adapters[i];
      std::string addr = npc::RdFixedStr(reinterpret_cast<const uint8_t*>(a.sIpaddr), sizeof a.sIpaddr);
      if (a.iConnState == 2 && !addr.empty()) {
        *ip = addr;
        *port = rec.usNetAgentTcpPort;
        return true;
      }
    }
  }
  return false;
}

// Turns the request into one for a plain address: the copy has no device id, only the found
// address and port. The original request bytes go along unchanged.
void DirectToLan(Bus* bus, NPC_DWORD vendorId, const _NPC_S_PVM_NET_MSG_TCP_CONNECT& req,
                 const std::vector<NPC_BYTE>& request, const std::string& ip, NPC_USHORT port) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT direct = req;
  direct.sDevId.clear();
  direct.sAddress = ip;
  direct.usPort = port;
  NPC_F_NXTP_MC_SDDC_SetupDirectLink(bus, vendorId, direct, request);
}

}  // namespace

// ---------------------------------------------------------------- interface

void NPC_F_NXTP_MC_SDDC_SetupP2pDevConnect(NPC_NXTP_BUS* bus, NPC_DWORD vendorId,
                                           const _NPC_S_PVM_NET_MSG_TCP_CONNECT& req,
                                           const std::vector<NPC_BYTE>& request) {
  const char* fn = "NPC_F_NXTP_MC_SDDC_SetupP2pDevConnect";
  // The id is cut once, and the same text is used for the local search, the session lookup and the
  // new record. An overlong id therefore finds the session it created earlier.
  std::string devId = req.sDevId.substr(0, 31);
  std::string lanIp;
  NPC_USHORT lanPort = 0;
  // Decides the order of the two ways. Normally the local network is tried first and the cloud
  // second. With the flag set, the cloud is tried first, and the local network only if the setup
  // request cannot be sent.
  bool cloudFirst = req.dwCloudFirst == 1;
  if (!cloudFirst && LanHit(bus, devId, &lanIp, &lanPort)) {
    Info("开始建立直连设备的连接11.");
    DirectToLan(bus, vendorId, req, request, lanIp, lanPort);
    return;
  }
  Dev* dev = SessionByDevId(bus, devId);
  if (!dev) {
    dev = NPC_F_NXTP_MC_NETDEV_CreateNetDevConnData(bus, NPC_D_NXTP_DEV_KIND_P2P, devId.c_str());
    if (!dev) {
      npc::LogF(2, "%s NPC_F_NXTP_MC_NETDEV_CreateNetDevConnData fail.", fn);
      NPC_F_NXTP_MC_RefuseNetConnect(bus, vendorId, request);
      return;
    }
    SetFlowState(dev, NPC_D_NXTP_DEV_CONN_FLOW_IDLE);
    Info("启动连接设备流程.");
    if (!NPC_F_NXTP_MC_CD_StartConnectDevFlow(bus, dev, bus->bUdpTransConn.load() != 0)) {
      if (!cloudFirst) {
        dev->iFailCode = NPC_D_PVM_ERRORCODE_CONNECT_FAIL;
        NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
        NPC_F_NXTP_MC_RefuseNetConnect(bus, vendorId, request);
        return;
      }
      if (LanHit(bus, devId, &lanIp, &lanPort)) {
        // The session is deleted before the direct link is set up, since no connection will use it
        // and the timer would otherwise keep retrying its setup.
        NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
        Info("开始建立直连设备的连接.");
        DirectToLan(bus, vendorId, req, request, lanIp, lanPort);
        return;
      }
      // The attempt just made counts for this second. The connection created below waits in the
      // idle session until a timer pass gets the request out.
      dev->tSession.lastRetrySec = NowSec();  // state 0: retried by the timer
    }
  }
  NPC_NXTP_LOGIC* lc = NPC_F_NXTP_MC_LOGIC_CreateLogicTcpConnData(
      bus, dev, vendorId, req.sAddress.substr(0, 15).c_str(), req.usPort, req.dwModuleConnId);
  if (!lc) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_LOGIC_CreateLogicTcpConnData fail.", fn);
    NPC_F_NXTP_MC_RefuseNetConnect(bus, vendorId, request);
    return;
  }
  // The options are copied from the request into the connection because it may wait for a long
  // time; what opens it later works from this record and the saved request.
  lc->usPort2 = req.usPort2;
  lc->usMediaTransMode = req.tOptions.MediaTransMode();
  lc->ucDeviceFlag = req.tOptions.DeviceFlag() ? 1 : 0;
  lc->ucExtraPortIndex = req.tOptions.ExtraPortIndex();
  lc->ucAltSetup = req.tOptions.AltSetup();
  lc->iCarrier = NPC_D_NXTP_CARRIER_DEV_SESSION;
  lc->dwDevConnId = dev->dwId;
  lc->savedRequest = request;
  NPC_F_NXTP_MC_LOGIC_SetState(lc, NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_DEV_SESSION);
  // A session that was counting down its idle time must not be deleted under the connection that
  // has just joined it.
  dev->tSession.idleMarkSec = -1;
  NPC_F_NXTP_MC_SendNetRespDataToProtocol_NET_TCP_CONNECT(bus, lc, 0,
                                                          NPC_D_PVM_NET_CONNECT_STATE_SETTING_UP,
                                                          NPC_D_PVM_NET_CONNECT_DETAIL_NONE);
  // A session still being set up starts its waiting connections in SessionUp. For one that is
  // already up that moment has passed, so they are started here, after the "setting up" notice has
  // gone to the module.
  if (dev->iSessionState == NPC_D_NXTP_DEV_CONN_FLOW_CONNECTED) {
    Info("已与设备建立了P2P连接.");
    StartWaitingLinks(bus, dev);
  }
}

void NPC_F_NXTP_MC_SESS_DoCloudPacket(NPC_NXTP_BUS* bus, const _NPC_S_SMP_COM_PACKET_HEAD& h,
                                      const NPC_BYTE* body, NPC_INT bodyLen) {
  if (!body || bodyLen < 0) return;
  switch (h.dwFuncId) {
    case NPC_D_NXTP_STCP_REQU_SETUP_CONNECT:
      DoSetupAnswer(bus, h, body, bodyLen);
      return;
    case NPC_D_NXTP_STCP_REQU_SETUP_TCP_TRANS_CONNECT:
      DoTcpTransAnswer(bus, h, body, bodyLen);
      return;
    case NPC_D_NXTP_STCP_CLOSE_SESSION:
      return;  // the server's acknowledgement
    default:
      npc::LogF(2, "NPC_F_NXTP_MC_SESS_DoCloudPacket function 0x%X not handled here.",
                unsigned(h.dwFuncId));
      return;
  }
}

void NPC_F_NXTP_MC_SESS_DoTestMsg(NPC_NXTP_BUS* bus, const NPC_CHAR* peerIp, NPC_USHORT peerPort,
                                  const _NPC_S_SMP_COM_PACKET_HEAD& h, const NPC_BYTE* body,
                                  NPC_INT bodyLen) {
  _NPC_S_NXTP_TEST_MSG t;
  if (!_NPC_S_NXTP_TEST_MSG::Decode(body, size_t(bodyLen), &t)) {
    npc::LogF(2, "NPC_F_NXTP_MC_DoUdpMsg_STCP_SEND_TEST_MSG body of %d bytes from %s:%u is short.",
              bodyLen, peerIp, unsigned(peerPort));
    return;
  }
  if (h.usPacketType == NPC_D_SMP_COM_PACKET_TYPE_REQUEST) {
    // In a request from the device, the receiver's id is this side's session id. The flag must
    // match as well, so a guessed id alone gets no reply.
    Dev* dev = SessionById(bus, t.dwRecvSessionId);
    if (!dev || t.sSessionFlag != Str(dev->tSession.sSessionFlag, NPC_D_NXTP_SESSION_FLAG_SIZE)) {
      npc::LogF(2, "NPC_F_NXTP_MC_DoUdpMsg_STCP_SEND_TEST_MSG request from %s:%u names no session.",
                peerIp, unsigned(peerPort));
      return;
    }
    Sess& s = dev->tSession;
    // During the tests, a request with this code shows the address the device really sends from.
    // It replaces the one from the setup answer, and the next test round goes there.
    if (t.iCode == NPC_D_NXTP_TEST_CODE_OTHER &&
        dev->iSessionState == NPC_D_NXTP_DEV_CONN_FLOW_P2P_NET_TEST &&
        (Str(s.sOtherAddr, 16) != peerIp || s.usOtherPort != peerPort)) {
      CopyText(s.sOtherAddr, 16, peerIp);
      s.usOtherPort = peerPort;
    }
    // The body goes back as it came, including the target address and both ids, because the sender
    // checks exactly these in the answer.
    if (!SendPlainPacket(bus, peerIp, peerPort, NPC_D_SMP_COM_PACKET_TYPE_RESPONSE, h.dwFuncId,
                         h.dwTransId, h.dwTransSerial, body, NPC_D_NXTP_TEST_MSG_BODY))
      Log("NPC_F_NXTP_MC_DoUdpMsg_STCP_SEND_TEST_MSG NPC_F_NETCOM_SendUdpData fail.");
    return;
  }
  // An answer is this side's own request echoed, so the id to look up is now the sender's. A
  // request sent with receiver 9 and sender 0x00050003 comes back with the same two values, and
  // 0x00050003 finds the session.
  Dev* dev = SessionById(bus, t.dwSendSessionId);
  if (!dev || t.sSessionFlag != Str(dev->tSession.sSessionFlag, NPC_D_NXTP_SESSION_FLAG_SIZE))
    return;
  Sess& s = dev->tSession;
  // Once the session is up, answers from the other tested addresses may still arrive. They no
  // longer change the peer; only a keepalive answer from the current peer counts, and it renews
  // the answer time that DoUpTimer checks.
  if (dev->iSessionState == NPC_D_NXTP_DEV_CONN_FLOW_CONNECTED) {
    if (t.iCode == NPC_D_NXTP_TEST_CODE_KEEPALIVE && Str(s.sPeerAddr, 16) == peerIp &&
        s.usPeerPort == peerPort)
      s.lastKeepAliveAnswerSec = NowSec();
    return;
  }
  if (dev->iSessionState != NPC_D_NXTP_DEV_CONN_FLOW_P2P_NET_TEST) return;
  if (t.sTargetAddr != peerIp || t.usTargetPort != peerPort) {
    npc::LogF(2, "NPC_F_NXTP_MC_DoUdpMsg_STCP_SEND_TEST_MSG answer naming %s:%u came from %s:%u: "
              "refused.", t.sTargetAddr.c_str(), unsigned(t.usTargetPort), peerIp,
              unsigned(peerPort));
    return;
  }
  // Only the three test codes can bring a session up. The code is stored as the way the device was
  // reached, so a keepalive code must not get that far.
  if (t.iCode != NPC_D_NXTP_TEST_CODE_LOCAL && t.iCode != NPC_D_NXTP_TEST_CODE_PUBLIC &&
      t.iCode != NPC_D_NXTP_TEST_CODE_OTHER)
    return;
  npc::LogF(2, "分析结果：%d,ip is %s:%d", t.iCode, t.sTargetAddr.c_str(), int(t.usTargetPort));
  s.iReachWay = t.iCode;
  s.bForward = t.iCode == NPC_D_NXTP_TEST_CODE_PUBLIC ? s.bModeFlag5 : 0;
  CopyText(s.sPeerAddr, 16, t.sTargetAddr);
  s.usPeerPort = t.usTargetPort;
  SessionUp(bus, dev);
  // The direct path works, so the cloud server's part in the setup is over.
  SendCloseSession(bus, dev);
}

void NPC_F_NXTP_MC_SESS_DoRelayConnectResult(NPC_NXTP_BUS* bus, NPC_NXTP_PORT* port, bool ok) {
  const char* fn = "NPC_F_NXTP_MC_DoNetEvent_CONNECT_RESULT TRANS_SRV_TCP_CONN";
  Dev* dev = SessionOfPort(bus, port);
  if (!dev) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_NETDEV_QueryNetDevConnDataBydwNxtpNetDevPosId fail.", fn);
    // The session was deleted while the connection was being made. No one else owns this port now,
    // so it is removed here.
    NPC_F_NXTP_MC_DeleteNetPortData(bus, port->dwPortId);
    return;
  }
  if (dev->iSessionState != NPC_D_NXTP_DEV_CONN_FLOW_CONNECT_TRANS_SRV) {
    npc::LogF(2, "%s iDevConnFlowState fail.", fn);
    return;
  }
  if (!ok) {
    npc::LogF(2, "%s connect to the relay server %s:%u failed.", fn, port->sIpaddr,
              unsigned(port->usPort));
    NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
    return;
  }
  // SendOnRelay refuses a port that is not marked connected, so this comes before the setup
  // message. The message names the session by flag and both ids, which tells the relay what this
  // connection belongs to.
  port->iConnState = NPC_D_NXTP_PORT_STATE_CONNECTED;
  port->stateTimeSec = npc::Clock::NowSec();
  NPC_BYTE b[NPC_D_NXTP_TRSP_SETUP_BODY];
  NPC_F_NXTP_SESS_EncodeTrspSetup(b, Str(dev->tSession.sSessionFlag, NPC_D_NXTP_SESSION_FLAG_SIZE),
                                  dev->tSession.dwDevSessionId, dev->tSession.dwSessionId);
  if (!SendOnRelay(bus, dev, NPC_D_NXTP_TRSP_HMA_SETUP_TCP_CONNECT, b, sizeof b)) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_STD_SendMsgToTransSrv_TRSP_HMA_SETUP_TCP_CONNECT fail.", fn);
    NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
    return;
  }
  SetFlowState(dev, NPC_D_NXTP_DEV_CONN_FLOW_WAIT_TRANS_SRV_RESP);
}

void NPC_F_NXTP_MC_SESS_DoRelayData(NPC_NXTP_BUS* bus, NPC_NXTP_PORT* port, const NPC_BYTE* data,
                                    NPC_INT len) {
  // Takes a block of the relay's TCP stream, which may hold part of a packet or several. The block
  // is added to the port's buffer, the whole packets are handled in order, and the rest stays for
  // the next call.
  Dev* dev = SessionOfPort(bus, port);
  if (!dev) {
    Log("NPC_F_NXTP_MC_SESS_DoRelayData the relay connection has no session: closed.");
    NPC_F_NXTP_MC_DeleteNetPortData(bus, port->dwPortId);
    return;
  }
  // What stays buffered is one unfinished packet, its size already checked.
  if (!NPC_F_NXTP_MC_AppendGrowing(&port->pRecvBuf, &port->iRecvBufSize, &port->iRecvDataLen, data,
                                   len, NPC_D_NXTP_RELAY_MAX_PACKET)) {
    Log("NPC_F_NXTP_MC_SESS_DoRelayData relay stream over its buffer: session closed.");
    NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    return;
  }
  dev->tSession.lastActivitySec = NowSec();
  bool gone = false;
  std::vector<NPC_BYTE> pkt;
  NPC_INT used = NPC_F_NXTP_SESS_SplitRelayStream(
      port->pRecvBuf, port->iRecvDataLen, [&](const NPC_BYTE* p, NPC_INT size) {
        // Decoding changes the bytes in place, so it works on a copy and leaves the stream buffer
        // as received. The one vector is reused for all packets of the block.
        pkt.assign(p, p + size);
        NPC_F_COM_PACKET_DecodePacket(pkt.data(), pkt.size());
        _NPC_S_SMP_COM_PACKET_HEAD h;
        if (!NPC_F_COM_PACKET_ReadPacketHead(pkt.data() + NPC_D_SMP_COM_NET_HEAD_SIZE,
                                             pkt.size() - NPC_D_SMP_COM_NET_HEAD_SIZE, &h))
          return true;
        if (h.dwFuncId == NPC_D_NXTP_TRSP_HMA_SETUP_TCP_CONNECT &&
            h.usPacketType == NPC_D_SMP_COM_PACKET_TYPE_RESPONSE) {
          // A second setup response would run SessionUp again and start the waiting connections
          // twice, so it is skipped outside the waiting state.
          if (dev->iSessionState != NPC_D_NXTP_DEV_CONN_FLOW_WAIT_TRANS_SRV_RESP) return true;
          if (h.iResult != 0) {
            npc::InfoF("TCP中转连接请求失败，结果码：%d.", int(h.iResult));
            NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
            // The session and the port with its buffer no longer exist. Returning false stops the
            // splitter from reading on, and the flag keeps the code after it away from both.
            gone = true;
            return false;
          }
          SessionUp(bus, dev);
          return true;
        }
        if ((h.dwFuncId >> 8) == (NPC_D_NXTP_STCP_TCP_CONNECT >> 8)) {
          // The id is taken before the call because the packet may end the session, and its slot
          // may then hold a new record. The slot's pointer is compared first, so dev is read only
          // if it is still the record in the slot; the id then tells a new record at the same
          // address from the old one.
          const NPC_DWORD id = dev->dwId;
          NPC_F_NXTP_MC_LINK_DoDevLinkPacket(bus, dev, nullptr, h, pkt);
          if (bus->devConns[dev->iSlot].get() != dev || dev->dwId != id ||
              !NPC_F_NXTP_MC_QueryNetPortData(bus, port->dwPortId)) {
            gone = true;
            return false;
          }
        }
        return true;
      });
  if (gone) return;  // the session and its port are deleted
  // The splitter found a size it cannot accept. The start of the next packet is then unknown and
  // the stream cannot be picked up again, so the session ends.
  if (used < 0) {
    Log("NPC_F_NXTP_MC_SESS_DoRelayData relay stream broken: session closed.");
    NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    return;
  }
  // Drops the handled packets from the front. With 100 bytes buffered and 70 used, the last 30
  // move to the start, where the next block is appended to them.
  if (used > 0) NPC_F_MEM_MG_BufInsideCopy(port->pRecvBuf, &port->iRecvDataLen, used);
  // A long packet's memory is given back once it is handled.
  if (port->iRecvDataLen == 0 && port->iRecvBufSize > kRelayBufKeep) {
    std::free(port->pRecvBuf);
    port->pRecvBuf = nullptr;
    port->iRecvBufSize = 0;
  }
}

void NPC_F_NXTP_MC_SESS_DoRelayDisconnect(NPC_NXTP_BUS* bus, NPC_NXTP_PORT* port) {
  Dev* dev = SessionOfPort(bus, port);
  if (!dev) {
    NPC_F_NXTP_MC_DeleteNetPortData(bus, port->dwPortId);
    return;
  }
  Log("NPC_F_NXTP_MC_SESS_DoRelayDisconnect the relay server closed the connection.");
  NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
}

void NPC_F_NXTP_MC_LA_DoNetAgentDevTimer(NPC_NXTP_BUS* bus) {
  for (NPC_INT i = 0; i < NPC_D_NXTP_MAX_DEV_CONN_NUM; ++i) {
    // The slot is read anew on each pass and dev is not used after the call, so DoSessionTimer is
    // free to delete the session it was given.
    Dev* dev = bus->devConns[i].get();
    if (IsSession(dev)) DoSessionTimer(bus, dev);
  }
}

void NPC_F_NXTP_MC_SESS_CloudDropped(NPC_NXTP_BUS* bus) {
  for (NPC_INT i = 0; i < NPC_D_NXTP_MAX_DEV_CONN_NUM; ++i) {
    Dev* dev = bus->devConns[i].get();
    // Relay sessions end with the cloud connection, those still being set up included. UDP
    // sessions stay, since their traffic goes directly to the peer; one that still waits for a
    // setup answer is ended by its own time limit.
    if (IsSession(dev) && dev->tSession.iNetDevConnMode == NPC_D_NXTP_NET_DEV_CONN_MODE_RELAY)
      NPC_F_NXTP_MC_SESS_DeleteSession(bus, dev, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
  }
}

// The common end of a session in any state. A failCode of 0 keeps a code that was set earlier, and
// if there is none the general failure code is used, so the record never goes down without a
// reason. The caller must not use dev afterwards.
void NPC_F_NXTP_MC_SESS_DeleteSession(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev, NPC_INT failCode) {
  if (!IsSession(dev)) return;
  if (failCode) dev->iFailCode = failCode;
  if (!dev->iFailCode) dev->iFailCode = NPC_D_PVM_ERRORCODE_OTHER_FAIL;
  npc::LogF(2, "NPC_F_NXTP_MC_SESS session %s deleted in state %d, code %d.", dev->sDevId,
            dev->iSessionState, dev->iFailCode);
  if (NPC_DWORD portId = dev->tSession.dwRelayPortId) {
    // Cleared before the port is deleted, so that SessionOfPort no longer links the port to this
    // session while it is being closed. The port may already be gone, which is why it is looked up
    // first.
    dev->tSession.dwRelayPortId = 0;
    if (NPC_F_NXTP_MC_QueryNetPortData(bus, portId)) NPC_F_NXTP_MC_DeleteNetPortData(bus, portId);
  }
  NPC_F_NXTP_MC_NETDEV_DeleteNetDevConnData(bus, dev);
}
