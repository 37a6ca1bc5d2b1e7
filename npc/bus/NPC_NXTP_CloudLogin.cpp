// The bus's sign-in to the cloud's peer-to-peer server, the plain datagrams
// of the main UDP port and the packets of the reliable-UDP links.
#include "npc/bus/NPC_NXTP_CloudLogin.h"

#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_McServerPr.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/net/NPC_NET_SELECT_McServer.h"
#include "npc/net/NPC_NET_STP_McServer.h"
#include "npc/net/NPC_RB_UDP_PrWork.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_LOG_Service.h"
#include "npc/runtime/NPC_SMP_COM_Packet.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_SYS_Socket.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

using Bus = NPC_NXTP_BUS;
// Body offsets in this code count from kFront, the net head and packet head together. A plain
// datagram carries kPlainHead bytes more before them, while packets on the reliable links start
// directly with the front.
constexpr NPC_INT kFront = NPC_D_SMP_COM_FRONT_SIZE;
constexpr NPC_INT kPlainHead = NPC_D_RB_UDP_HEAD_SIZE;

void Log(const char* text) { NPC_F_LOG_SR_WriteLog(text, 2); }
void Info(const char* text) { NPC_F_LOG_SR_ShowInfo(text); }

int64_t NowSec() { return int64_t(npc::Clock::NowSec()); }
// The millisecond count is cut to 32 bits and wraps after about 49.7 days, so ticks may only be
// compared by unsigned subtraction.
NPC_DWORD NowTick() { return NPC_DWORD(npc::Clock::NowMs()); }

// At least sec seconds since mark (a mark never set always counts).
bool Passed(int64_t mark, int64_t sec) { return mark == NPC_D_NXTP_NEVER || NowSec() - mark >= sec; }

// The time is taken before the state is published: whoever sees the new
// state (another thread, a test about to move the clock) sees its start too.
void SetState(Bus* bus, NPC_INT state) {
  bus->loginStateTimeSec = npc::Clock::NowSec();
  bus->iLoginState = state;
  // A network check that had already finished before this state was entered is out of date. The
  // flag makes DoStateNetCheck run it again instead of taking its old result.
  if (state == NPC_D_NXTP_LOGIN_STATE_NET_CHECK) bus->cloud.bNetCheckStale = true;
}

// Whole seconds since SetState last ran. A disconnect sets the start time to 0, so the value means
// something only in states entered through SetState.
NPC_INT64 StateSec(const Bus* bus) {
  return NowSec() - int64_t(bus->loginStateTimeSec);
}

// A NUL-terminated text of a fixed field of size bytes.
std::string Field(const NPC_BYTE* p, size_t size) { return npc::RdFixedStr(p, size - 1); }

// Converts UTF-8 to GBK and hands back the input unchanged when the converter cannot be opened or
// a character cannot be converted, so the caller gets a usable text in either case.
std::string Gbk(const char* utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == iconv_t(-1)) return utf8;
  std::string in(utf8);
  // A GBK character takes at most two bytes and a UTF-8 one at least one, so twice the input
  // length is enough.
  std::string out(in.size() * 2 + 4, '\0');
  char* src = in.data();
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  if (r == size_t(-1)) return utf8;
  // iconv leaves the unused room in dstLeft. Nine input bytes of three Chinese characters give a
  // 22-byte buffer, 16 bytes stay unused and the text is cut to 6.
  out.resize(out.size() - dstLeft);
  return out;
}

// ---------------------------------------------------------------- sending

// One COM packet (packet type, function id, transaction, result, body) in a
// vector.
std::vector<NPC_BYTE> Packet(uint16_t type, NPC_DWORD funcId, NPC_DWORD transId,
                             NPC_DWORD serial, const NPC_BYTE* body, NPC_INT len,
                             NPC_INT headRoom = 0) {
  // SetPacketHead allocates the packet, reports its full size in total and points bodyPtr at the
  // place for the body. The result is copied behind headRoom zero bytes, and the C allocation is
  // released with free. An empty vector means that the packet could not be built.
  NPC_INT total = 0;
  NPC_BYTE* bodyPtr = nullptr;
  NPC_BYTE* p = NPC_F_MON_COM_PACKET_SetPacketHead(type, funcId, transId, serial, 0,
                                                   NPC_DWORD(len), &total, &bodyPtr);
  if (!p) return {};
  if (len > 0 && body) std::memcpy(bodyPtr, body, size_t(len));
  std::vector<NPC_BYTE> out(size_t(headRoom) + size_t(total));
  std::memcpy(out.data() + headRoom, p, size_t(total));
  std::free(p);
  return out;
}

// Sends one packet outside the reliable links, from the main UDP port. The function id comes
// before the packet type here, the other way round from Packet. An empty address or port 0 returns
// false and nothing is sent.
NPC_BOOL SendPlain(Bus* bus, const std::string& ip, NPC_USHORT port, NPC_DWORD funcId,
                   uint16_t type, NPC_DWORD transId, const NPC_BYTE* body, NPC_INT len) {
  std::vector<NPC_BYTE> d = Packet(type, funcId, transId, 0, body, len, kPlainHead);
  if (d.empty() || ip.empty() || port == 0) return NPC_FALSE;
  // The head is written last, into the room Packet left at the front, because it is given the size
  // of the whole datagram.
  NPC_F_RB_UDP_WritePlainHead(d.data(), NPC_INT(d.size()));
  return NPC_F_NETCOM_SendUdpData(bus->hNetServer, bus->dwMainUdpPortId, ip.c_str(), port,
                                  d.data(), NPC_INT(d.size()), 0, 0, 0);
}

// The link is held as an id and its record is looked up for each send, so a record deleted in the
// meantime gives a failed send and not a stale pointer. Id 0 means that there is no cloud link.
NPC_BOOL SendMsgToAuthSrv(Bus* bus, const std::vector<NPC_BYTE>& pkt) {
  if (bus->dwAuthRbUdpConnId == 0) {
    Log("NPC_F_NXTP_MC_SendMsgToAuthSrv dwAuthRbUdpConnId == 0.");
    return NPC_FALSE;
  }
  NPC_NXTP_RBCONN* rc = NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId(bus, bus->dwAuthRbUdpConnId);
  if (!rc) {
    Log("NPC_F_NXTP_MC_SendMsgToAuthSrv NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId fail.");
    return NPC_FALSE;
  }
  return NPC_F_NXTP_MC_SendRbUdpPacketData(bus, rc, pkt.data(), NPC_INT(pkt.size()));
}

// Ids run from 1 to 0x7FFFFFFF. After the highest one the counter becomes 0x80000000, which the
// mask turns into 0, so the counter is set back to 1 and 1 is returned.
NPC_DWORD NextTransId(Bus* bus) {
  NPC_DWORD id = ++bus->cloud.dwTransCounter & 0x7FFFFFFFu;
  if (id == 0) id = bus->cloud.dwTransCounter = 1;
  return id;
}

// A copy of the server and identity fields taken at one moment, so that packets can be built and
// sent without holding textMutex. nat1 and nat2 are the values of the present login, lastNat1 and
// lastNat2 those kept with the last known server.
struct Texts {
  std::string srvName, lastAddr, flag, userId, clientId, curAddr, mappedAddr;
  NPC_USHORT srvPort = 0, lastPort = 0, curPort = 0, mappedPort = 0;
  NPC_INT nat1 = 0, nat2 = 0, lastNat1 = 0, lastNat2 = 0;
  bool keepNumeric = false;
};

// Takes textMutex itself. Do not call it with that mutex held: std::mutex is not recursive.
Texts ReadTexts(Bus* bus) {
  Texts t;
  std::lock_guard<std::mutex> lk(bus->textMutex);
  t.srvName = bus->sSrvName;
  t.srvPort = bus->usSrvPort;
  t.lastAddr = bus->sLastSrvAddr;
  t.lastPort = bus->usLastSrvPort;
  t.flag = bus->sServerFlag;
  t.userId = bus->sUserId;
  t.clientId = bus->sClientId;
  t.curAddr = bus->sCurSrvAddr;
  t.curPort = bus->usCurSrvPort;
  t.mappedAddr = bus->cloud.sMappedAddr;
  t.mappedPort = bus->cloud.usMappedPort;
  t.nat1 = bus->cloud.iNatValue1;
  t.nat2 = bus->cloud.iNatValue2;
  t.lastNat1 = bus->iNatValue1;
  t.lastNat2 = bus->iNatValue2;
  t.keepNumeric = bus->bKeepNumericAddr != 0;
  return t;
}

// Asks the last known server whether it can still be used. Resends keep the same dwCheckTransId,
// so an answer to an earlier copy still matches. The outstanding flag is set before the send so
// that an answer cannot come in ahead of it.
NPC_BOOL SendCheckUst(Bus* bus) {
  Texts t = ReadTexts(bus);
  NPC_BYTE body[NPC_D_NXTP_CHECK_UST_BODY] = {};
  npc::WrFixedStr(body, 32, t.flag);
  bus->cloud.bCheckOutstanding = true;
  return SendPlain(bus, t.lastAddr, t.lastPort, NPC_D_NXTP_CINP_CLIENT_CHECK_UST,
                   NPC_D_SMP_COM_PACKET_TYPE_REQUEST, bus->cloud.dwCheckTransId, body,
                   sizeof body);
}

// Registers this client over the cloud link. It runs once after the link is connected and again
// when a re-registration is asked for while logged in. Bytes of the body that no field covers stay
// zero.
NPC_BOOL SendRegServer(Bus* bus) {
  Texts t = ReadTexts(bus);
  NPC_BYTE b[NPC_D_NXTP_REG_SERVER_BODY] = {};
  npc::WrFixedStr(b, 32, t.userId);
  npc::WrFixedStr(b + 32, 128, t.clientId);
  npc::WrLe32(b + 160, NPC_DWORD(t.nat1));
  npc::WrLe32(b + 164, NPC_DWORD(t.nat2));
  npc::WrFixedStr(b + 168, 16, t.mappedAddr);
  npc::WrLe16(b + 184, t.mappedPort);
  // This table is filled by NPC_F_NXTP_MC_NC_StartNetCheckFlow. It takes up body bytes 188 to 259:
  // four addresses of 16 bytes, then the count at 252 and the two ports at 256 and 258.
  const _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE& la = bus->localAddrTable;
  for (NPC_INT i = 0; i < 4; ++i)
    npc::WrFixedStr(b + 188 + i * 16, 16, Field(reinterpret_cast<const NPC_BYTE*>(la.szIpaddr[i]), 16));
  npc::WrLe32(b + 188 + 64, NPC_DWORD(la.iIpaddrNum));
  npc::WrLe16(b + 188 + 68, la.usUdpPort);
  npc::WrLe16(b + 188 + 70, la.usTcpPort);
  npc::WrLe32(b + 264, bus->dwClientType.load());
  return NPC_F_NXTP_MC_ToAuthSrvSendRequMsg(bus, NPC_D_NXTP_CINP_CLIENT_REG_SERVER,
                                            NextTransId(bus), 0, b, sizeof b);
}

// ---------------------------------------------------------------- login steps

void Drop(Bus* bus) { NPC_F_NXTP_MC_LA_AuthSrvDisconnect(bus); }

// Common last step of finding a server: it opens the reliable link to the current server address
// and waits in CONNECTING, or falls back through Drop. A null failInfo leaves out the extra
// message.
void OpenLinkOrDrop(Bus* bus, const char* failInfo) {
  if (NPC_F_NXTP_MC_LA_StartLoginUstServerFlow(bus)) {
    SetState(bus, NPC_D_NXTP_LOGIN_STATE_CONNECTING);
    return;
  }
  if (failInfo) Info(failInfo);
  Drop(bus);
}

// Tells the upper layer which servers were found. The fields are copied under the lock, but
// encoding and sending happen after its release, so the upper layer is not called with textMutex
// held.
void SendNotifyConnSrvInfo(Bus* bus) {
  _NPC_S_PVM_EVENT_CONN_SRV_INFO_NOTIFY n;
  {
    std::lock_guard<std::mutex> lk(bus->textMutex);
    n.sUstServerAddr = bus->sCurSrvAddr;
    n.usUstServerPort = bus->usCurSrvPort;
    n.usAuthServerPort = bus->usAuthSrvPort;
    n.sAuthServerAddr = bus->sAuthSrvAddr;
    n.sServerFlag = bus->sServerFlag.substr(0, 31);
    n.iNatValue1 = bus->cloud.iNatValue1;
    n.iNatValue2 = bus->cloud.iNatValue2;
  }
  if (!bus->pUpCallback) {
    Log("NPC_F_NXTP_MC_DoRbUdpMsg_CINP_QUERY_AUTH_SRV_ADDR "
        "NPC_F_NXTP_MC_SendNotifyToUp_CONN_SRV_INFO_NOTIFY fail.");
    return;
  }
  NPC_PVM_BYTES bytes = n.Encode();
  NPC_F_NXTP_MC_SendOrderToUp(bus, bytes.data(), NPC_INT(bytes.size()));
}

// Decides how to look for a server. A specified server skips the check, a network adapter that is
// down has to pass a name lookup first, a known last server is asked directly, and without one the
// full network check starts.
void DoStateProbing(Bus* bus) {
  _NPC_S_NXTP_CLOUD_DATA& c = bus->cloud;
  if (bus->bConnectSpecServer) {
    if (!Passed(c.lastProbeSec, 4)) return;
    // Both marks are set, although no check is sent in this mode. The next timer call in
    // WAIT_CHECK opens the link at once.
    c.lastProbeSec = c.lastCheckResendSec = NowSec();
    SetState(bus, NPC_D_NXTP_LOGIN_STATE_WAIT_CHECK);
    return;
  }
  // A state never set since the start counts as unchanged.
  NPC_UINT64 changed = bus->nicStateTimeSec.load();
  // An adapter whose state changed within the current second still counts as down. With a change
  // at second 100 it is down at 100 and up at 101.
  bool nicDown = bus->iNicState.load() == 0 || (changed != 0 && NowSec() - int64_t(changed) < 1);
  // The adapter state alone does not stop the login: if the server's name can be looked up, the
  // network works after all. One lookup runs at a time, and a new one starts at least 5 s after
  // the last.
  if (nicDown && !c.bNicTestPassed) {
    if (!c.bNicTestPending && Passed(c.lastNicTestSec, 5)) {
      c.lastNicTestSec = NowSec();
      std::string name = ReadTexts(bus).srvName;
      // The name is looked up on the resolver thread, never here.
      if (NPC_F_NXTP_MC_RESOLVE_Request(bus, NPC_D_NXTP_RESOLVE_ID_NIC_TEST, name))
        c.bNicTestPending = true;
    }
    return;
  }
  if (!Passed(c.lastProbeSec, 4)) return;
  c.bNicTestPassed = false;  // a passed network test lets one probe go
  c.lastProbeSec = NowSec();
  Texts t = ReadTexts(bus);
  // Without a server kept from an earlier login or check there is nobody to ask, so the network
  // check has to find one.
  if (t.lastAddr.empty() || t.lastPort == 0) {
    Info("启动网络检测流程.");
    SetState(bus, NPC_D_NXTP_LOGIN_STATE_NET_CHECK);
    return;
  }
  Info("启动UST服务器检测流程.");
  // The lowest bit is forced on because DoCheckAnswer reads a transaction id of 0 as no check
  // sent.
  c.dwCheckTransId = npc::Random32() | 1u;
  c.lastCheckResendSec = NowSec();
  if (!SendCheckUst(bus)) {
    Info("发送客户端检测UST服务器合法性消息失败.");
    Drop(bus);
    return;
  }
  SetState(bus, NPC_D_NXTP_LOGIN_STATE_WAIT_CHECK);
}

// Waits for DoCheckAnswer to move the login on, repeating the question about once a second. For a
// specified server it opens the link straight away with sCurSrvAddr as it stands.
void DoStateWaitCheck(Bus* bus) {
  _NPC_S_NXTP_CLOUD_DATA& c = bus->cloud;
  if (bus->bConnectSpecServer) {
    OpenLinkOrDrop(bus, "启动登录UST服务器流程失败.");
    return;
  }
  // StateSec gives whole seconds, so the wait ends once 6 s are counted. Clearing the outstanding
  // flag makes DoCheckAnswer ignore an answer that comes later.
  if (StateSec(bus) > 5) {
    Info("检测UST服务器超时，启动网络检测流程.");
    c.bCheckOutstanding = false;
    SetState(bus, NPC_D_NXTP_LOGIN_STATE_NET_CHECK);
    return;
  }
  if (!Passed(c.lastCheckResendSec, 1)) return;
  c.lastCheckResendSec = NowSec();
  if (!SendCheckUst(bus)) {
    Info("发送客户端检测UST服务器合法性消息失败.");
    Drop(bus);
  }
}

// Starts or awaits the network check, polling it on each timer call. A good result supplies the
// server address and the NAT values, which are kept both for this login and as the last known
// server for the next probe.
void DoStateNetCheck(Bus* bus) {
  if (bus->bConnectSpecServer) {
    OpenLinkOrDrop(bus, nullptr);
    return;
  }
  _NPC_S_NET_STP_CHECK_RESULT_DATA r{};
  // A check still running (the one of the bus's start) is awaited; one that
  // finished before this fall-back is run again.
  const bool stale = bus->cloud.bNetCheckStale && bus->hNetCheck &&
                     NPC_F_NET_STP_MC_QueryCheckState(bus->hNetCheck, &r);
  // Cleared whether or not the check is run again. A check that was still running is then accepted
  // when it finishes, and a restarted one is not restarted again on the next call.
  bus->cloud.bNetCheckStale = false;
  if (!bus->hNetCheck || stale) {
    Info(stale ? "重新启动网络检测流程." : "网络检测中未启动检测流程.");
    if (!NPC_F_NXTP_MC_NC_StartNetCheckFlow(bus)) {
      Log("NPC_F_NXTP_MC_LA_DoUstSrvConnTimer NPC_F_NXTP_MC_NC_StartNetCheckFlow fail.");
      Drop(bus);
    }
    return;
  }
  if (!NPC_F_NET_STP_MC_QueryCheckState(bus->hNetCheck, &r)) {
    // Counted from the entry into this state, not from the start of the check, so restarting the
    // check does not lengthen the 300 s.
    if (StateSec(bus) >= 300) {
      Info("网络检测超时.");
      Drop(bus);
    }
    return;
  }
  if (r.iResult != 0) {
    npc::InfoF("网络检测失败，失败码：%d.", r.iResult);
    Drop(bus);
    return;
  }
  Info("网络检测成功.");
  std::string checked = Field(reinterpret_cast<const NPC_BYTE*>(r.szSrvIpaddr), 16);
  {
    std::lock_guard<std::mutex> lk(bus->textMutex);
    bool numericName = bus->bKeepNumericAddr && bus->sSrvName.size() < 16 &&
                       NPC_F_SYS_SOCKET_CheckIpaddr(bus->sSrvName.c_str());
    bus->sCurSrvAddr = numericName ? bus->sSrvName : checked;
    bus->usCurSrvPort = r.usSrvPort;
    bus->cloud.iNatValue1 = r.iNatType;
    bus->cloud.iNatValue2 = r.iNatSubType;
    // DoCheckAnswer copies these last values back when the server passes its check, so a later
    // login can do without the network check.
    bus->sLastSrvAddr = bus->sCurSrvAddr;
    bus->usLastSrvPort = r.usSrvPort;
    bus->iNatValue1 = r.iNatType;
    bus->iNatValue2 = r.iNatSubType;
  }
  bus->cloud.bNatValid = 1;
  bus->bSrvAddrKnown = 1;
  OpenLinkOrDrop(bus, nullptr);
}

// Upkeep of a finished login, once per timer call. The timeouts are tested before the next request
// is sent, and every path that drops the link returns at once, because the disconnect resets the
// marks used further down.
void DoStateLoggedIn(Bus* bus) {
  _NPC_S_NXTP_CLOUD_DATA& c = bus->cloud;
  // The adapter must have been down for 2 s, so a short interruption does not end the login.
  if (bus->iNicState.load() == 0 && NowSec() - int64_t(bus->nicStateTimeSec.load()) >= 2) {
    Info("NXTP网卡断开连接.");
    Drop(bus);
    return;
  }
  // While the NAT values are not valid, a finished check is asked for them at most every 5 s. The
  // login carries on meanwhile.
  if (!c.bNatValid && Passed(c.lastNatRecheckSec, 5)) {
    c.lastNatRecheckSec = NowSec();
    _NPC_S_NET_STP_CHECK_RESULT_DATA r{};
    if (bus->hNetCheck && NPC_F_NET_STP_MC_QueryCheckState(bus->hNetCheck, &r) && r.iResult == 0) {
      if (r.iNatType == 0) Info("NPC_F_NET_STP_MC_QueryCheckState iNatType == 0.");
      {
        std::lock_guard<std::mutex> lk(bus->textMutex);
        c.iNatValue1 = r.iNatType;
        c.iNatValue2 = r.iNatSubType;
      }
      c.bNatValid = 1;
    }
  }
  // The exchange takes the request and clears it in one step, so one request gives one
  // registration. DoRegAnswer ignores the answer because the state is not REGISTERING.
  if (bus->bReRegisterRequest.exchange(0)) SendRegServer(bus);
  // Heartbeats go out every 30 s over the reliable link, so 120 s is four intervals without an
  // answer. NEVER is no time to count from, so the test applies only after a first answer.
  if (c.lastHeartbeatAnswerSec != NPC_D_NXTP_NEVER && NowSec() - c.lastHeartbeatAnswerSec >= 120) {
    Info("UST服务器连接心跳超时.");
    Drop(bus);
    return;
  }
  if (Passed(c.lastHeartbeatSendSec, 30)) {
    c.lastHeartbeatSendSec = NowSec();
    NPC_F_NXTP_MC_ToAuthSrvSendRequMsg(bus, NPC_D_NXTP_GCOM_HEARTBEAT, NextTransId(bus), 0,
                                       nullptr, 0);
  }
  // This is the separate upkeep of the plain UDP path. With requests 10 s apart, 61 s leaves room
  // for six of them to go unanswered.
  if (c.lastKeepAliveAnswerSec != NPC_D_NXTP_NEVER && NowSec() - c.lastKeepAliveAnswerSec >= 61) {
    Info("UST服务器连接网络保活超时1.");
    Drop(bus);
    return;
  }
  if (Passed(c.lastKeepAliveSendSec, 10)) {
    c.lastKeepAliveSendSec = NowSec();
    Texts t = ReadTexts(bus);
    NPC_BYTE b[NPC_D_NXTP_NET_ACTIVE_EX_BODY] = {};
    npc::WrLe32(b, 0);
    npc::WrFixedStr(b + 4, 16, t.curAddr);
    npc::WrLe16(b + 20, t.curPort);
    // The tick is both sent and remembered. DoKeepAliveAnswer accepts only an answer that brings
    // back this value, so a new request makes late answers to the previous one invalid.
    c.dwKeepAliveTick = NowTick();
    npc::WrLe32(b + 24, c.dwKeepAliveTick);
    c.bKeepAliveOutstanding = 1;
    if (!SendPlain(bus, t.curAddr, t.curPort, NPC_D_NXTP_USTP_NATC_NET_ACTIVE_MSG_EX,
                   NPC_D_SMP_COM_PACKET_TYPE_REQUEST, NextTransId(bus), b, sizeof b)) {
      Info("UST发送网络保活消息失败.");
      Drop(bus);
    }
  }
}

// ---------------------------------------------------------------- plain datagrams

uint64_t SourceKey(const NPC_CHAR* ip, NPC_USHORT port) {
  // The address is widened to 64 bits before the shift so that its top 16 bits are not lost. The
  // port fills the low 16 bits, so two ports of one address count as two sources.
  return uint64_t(NPC_F_SYS_IpaddrStrToHostIpaddr(ip)) << 16 | port;
}

// Echoes to one source stay within a few per second.
bool EchoAllowed(Bus* bus, const NPC_CHAR* ip, NPC_USHORT port) {
  auto& counts = bus->cloud.echoCounts;
  int64_t now = NowSec();
  // Counts matter only within their own second, so a full table is first cleared of older entries.
  // If it is still full, the echo is refused, even for a source that is already listed.
  if (counts.size() >= NPC_D_NXTP_ECHO_SOURCES_KEPT) {
    for (auto it = counts.begin(); it != counts.end();)
      it = it->second.sec != now ? counts.erase(it) : std::next(it);
    if (counts.size() >= NPC_D_NXTP_ECHO_SOURCES_KEPT) return false;
  }
  auto& e = counts[SourceKey(ip, port)];
  // The first echo in a new second restarts the source's count at 0. A source seen for the first
  // time comes through here as well, unless its blank entry already matches the current second.
  if (e.sec != now) e = {now, 0};
  if (e.n >= NPC_D_NXTP_ECHO_PER_SOURCE_PER_SEC) return false;
  ++e.n;
  return true;
}

// The answer to a keep-alive request: the packet with the sender's address
// as seen here, sent back.
void EchoActive(Bus* bus, std::vector<NPC_BYTE>& pkt, NPC_INT portOff, NPC_INT addrOff,
                const NPC_CHAR* ip, NPC_USHORT port) {
  if (!EchoAllowed(bus, ip, port)) {
    npc::LogF(2, "NPC_F_NXTP_MC_DoUdpRecvEvent keep-alive echoes to %s:%u held back.", ip,
              unsigned(port));
    return;
  }
  // Only the address fields and the packet type are overwritten. The rest goes back as it came,
  // including the tick by which the sender knows its own request. The caller has already checked
  // that the body is long enough for these offsets.
  npc::WrLe16(pkt.data() + kFront + portOff, port);
  npc::WrFixedStr(pkt.data() + kFront + addrOff, 16, Field(reinterpret_cast<const NPC_BYTE*>(ip), 16));
  // Offset 18 of the packet holds its type, so this turns the received request into its own
  // answer.
  npc::WrLe16(pkt.data() + 18, NPC_D_SMP_COM_PACKET_TYPE_RESPONSE);
  std::vector<NPC_BYTE> d(size_t(kPlainHead) + pkt.size());
  std::memcpy(d.data() + kPlainHead, pkt.data(), pkt.size());
  NPC_F_RB_UDP_WritePlainHead(d.data(), NPC_INT(d.size()));
  if (!NPC_F_NETCOM_SendUdpData(bus->hNetServer, bus->dwMainUdpPortId, ip, port, d.data(),
                                NPC_INT(d.size()), 0, 0, 0))
    Log("NPC_F_NXTP_MC_DoUdpRecvEvent NPC_F_NETCOM_SendUdpData fail.");
}

// Addresses are compared as text, so the stored address must have the same dotted form as the
// peer's. An unset address matches nobody.
bool FromServer(const std::string& addr, NPC_USHORT port, const NPC_CHAR* ip,
                NPC_USHORT peerPort) {
  return !addr.empty() && addr == ip && port == peerPort;
}

// Accepts an answer only from the current server, while a request is outstanding and with the tick
// of the latest request. Anything else is counted and dropped before a field of the bus changes.
void DoKeepAliveAnswer(Bus* bus, const std::vector<NPC_BYTE>& pkt, const NPC_CHAR* ip,
                       NPC_USHORT peerPort) {
  _NPC_S_NXTP_CLOUD_DATA& c = bus->cloud;
  const NPC_BYTE* b = pkt.data() + kFront;
  Texts t = ReadTexts(bus);
  NPC_DWORD tick = npc::RdLe32(b + 24);
  if (!FromServer(t.curAddr, t.curPort, ip, peerPort) || !c.bKeepAliveOutstanding ||
      tick != c.dwKeepAliveTick) {
    ++c.iRefusedAnswers;
    npc::LogF(2, "NPC_F_NXTP_MC_DoUdpRecvEvent keep-alive answer from %s:%u refused: not the "
              "answer to the outstanding request.", ip, unsigned(peerPort));
    return;
  }
  {
    std::lock_guard<std::mutex> lk(bus->textMutex);
    c.usMappedPort = npc::RdLe16(b + 36);
    c.sMappedAddr = Field(b + 38, 16);
  }
  // The mapped address above is stored in either case. A nonzero first word stops here, so the
  // answer neither renews the timeout nor gives a round-trip time, and the request stays
  // outstanding.
  if (NPC_INT(npc::RdLe32(b)) != 0) return;
  c.lastKeepAliveAnswerSec = NowSec();
  // Unsigned subtraction survives the wrap of the tick: sent at 0xFFFFFFF0 and answered at 0x10
  // gives 32 ms. The limit below keeps the value positive when it becomes an NPC_INT.
  NPC_DWORD rtt = NowTick() - tick;
  if (rtt > 0x7FFFFFFFu) rtt = 0x7FFFFFFFu;
  c.iKeepAliveRttMs = NPC_F_NXTP_MC_SmoothKeepAliveRtt(c.iKeepAliveRttMs.load(), NPC_INT(rtt));
  c.bKeepAliveOutstanding = 0;
}

// Takes the server's answer to SendCheckUst. Address, port and transaction id must all match the
// check. A good answer makes the last known server the current one and opens the link, and a
// refusal leads to the network check.
void DoCheckAnswer(Bus* bus, const NPC_BYTE* pkt, NPC_INT result, NPC_DWORD transId,
                   const NPC_CHAR* ip, NPC_USHORT peerPort) {
  _NPC_S_NXTP_CLOUD_DATA& c = bus->cloud;
  Info("UST服务器检测应答消息.");
  Texts t = ReadTexts(bus);
  if (!FromServer(t.lastAddr, t.lastPort, ip, peerPort) || c.dwCheckTransId == 0 ||
      transId != c.dwCheckTransId) {
    ++c.iRefusedAnswers;
    npc::LogF(2, "NPC_F_NXTP_MC_DoUdpRecvEvent check answer from %s:%u refused: not the answer "
              "to the server's check.", ip, unsigned(peerPort));
    return;
  }
  // The answer is genuine but comes too late or twice: the wait has ended or an earlier copy was
  // already handled. It must not move the login again.
  if (bus->iLoginState.load() != NPC_D_NXTP_LOGIN_STATE_WAIT_CHECK || !c.bCheckOutstanding) {
    Info("UST服务器检测应答消息：状态改变.");
    return;
  }
  c.bCheckOutstanding = false;
  if (result != 0) {
    Info("UST服务器检测失败，重新检测网络.");
    SetState(bus, NPC_D_NXTP_LOGIN_STATE_NET_CHECK);
    return;
  }
  const NPC_BYTE* b = pkt + kFront;
  {
    std::lock_guard<std::mutex> lk(bus->textMutex);
    // The check answer carries no NAT values of its own here, so those kept from the last network
    // check are used. The mapped address and port do come from the answer.
    bus->sCurSrvAddr = bus->sLastSrvAddr;
    bus->usCurSrvPort = bus->usLastSrvPort;
    c.iNatValue1 = bus->iNatValue1;
    c.iNatValue2 = bus->iNatValue2;
    c.sMappedAddr = Field(b + 32, 16);
    c.usMappedPort = npc::RdLe16(b + 48);
  }
  c.bNatValid = 1;
  bus->bSrvAddrKnown = 1;
  OpenLinkOrDrop(bus, "启动登录UST服务器流程失败.");
}

// ---------------------------------------------------------------- reliable links

bool AliveRecord(Bus* bus, NPC_DWORD recId) {
  // The low 16 bits of a record id are its slot: id 0x00030005 lies in slot 5. The whole id is
  // compared afterwards, so another record that has taken over the slot is not mistaken for the
  // old one.
  NPC_DWORD slot = recId & 0xFFFFu;
  return slot < NPC_DWORD(NPC_D_NXTP_MAX_RB_UDP_CONN_NUM) && bus->rbUdpConns[slot] &&
         bus->rbUdpConns[slot]->dwId == recId;
}

// Tells the signed-in server link from other reliable links. Once a disconnect has set
// dwAuthRbUdpConnId to 0, no record passes, not even the old link's while it is being deleted.
bool IsCloudLink(const Bus* bus, const NPC_NXTP_RBCONN* rc) {
  return rc->iType == NPC_D_NXTP_RB_UDP_CONN_TYPE_SERVER && rc->dwRbConnId != 0 &&
         rc->dwRbConnId == bus->dwAuthRbUdpConnId;
}

void DoRegAnswer(Bus* bus, const NPC_BYTE* b, NPC_INT bodyLen, NPC_INT result) {
  if (bus->iLoginState.load() != NPC_D_NXTP_LOGIN_STATE_REGISTERING) return;  // re-registration
  if (result != 0) {
    Log("登录UST服务器失败.");
    Drop(bus);
    return;
  }
  // The length is tested before the reads at offsets 326 and 328, which lie far beyond the part of
  // the body that the request fills.
  if (bodyLen < NPC_D_NXTP_REG_SERVER_BODY) {
    npc::LogF(2, "NPC_F_NXTP_MC_DoRbUdpMsg_CINP_CLIENT_REG_SERVER body of %d bytes is short.",
              bodyLen);
    Drop(bus);
    return;
  }
  Log("客户注册到服务器成功.");
  bus->iPunchDurationSec = NPC_F_NXTP_MC_PunchDuration(npc::RdLe16(b + 326));
  {
    std::lock_guard<std::mutex> lk(bus->textMutex);
    bus->sServerFlag = Field(b + 328, 32);
  }
  Texts t = ReadTexts(bus);
  NPC_BYTE q[NPC_D_NXTP_QUERY_AUTH_BODY] = {};
  npc::WrFixedStr(q, 32, t.userId);
  npc::WrFixedStr(q + 32, 128, t.clientId);
  Log("向认证服务器发送消息：查询认证服务器地址.");
  // Two queries go out, and failing to send either one ends the login. Only the answer about the
  // authentication server is awaited in QUERY_ADDR; the storage answer may come at any time and
  // does not change the state.
  if (!NPC_F_NXTP_MC_ToAuthSrvSendRequMsg(bus, NPC_D_NXTP_CINP_QUERY_AUTH_SRV_ADDR,
                                          NextTransId(bus), 0, q, sizeof q)) {
    Log("NPC_F_NXTP_MC_DoRbUdpMsg_CINP_CLIENT_REG_SERVER "
        "NPC_F_NXTP_MC_SendMsgAuth_CINP_QUERY_AUTH_SRV_ADDR fail.");
    Drop(bus);
    return;
  }
  static const NPC_BYTE kStorageQuery[NPC_D_NXTP_QUERY_STORAGE_BODY] = {};
  Log("向服务器发送数据，查询存储服务器地址.");
  if (!NPC_F_NXTP_MC_ToAuthSrvSendRequMsg(bus, NPC_D_NXTP_CINP_QUERY_STORAGE_SRV_ADDR,
                                          NextTransId(bus), 0, kStorageQuery,
                                          sizeof kStorageQuery)) {
    Log("NPC_F_NXTP_MC_DoRbUdpMsg_CINP_CLIENT_REG_SERVER "
        "NPC_F_NXTP_MC_SendMsgAuth_CINP_QUERY_STORAGE_SRV_ADDR fail.");
    Drop(bus);
    return;
  }
  SetState(bus, NPC_D_NXTP_LOGIN_STATE_QUERY_ADDR);
}

// Ends the login with the authentication server's address. The flag all chooses between two body
// layouts, and both share the last steps. The lock in each branch must end with that branch,
// because SendNotifyConnSrvInfo takes the same mutex.
void DoAuthAnswer(Bus* bus, bool all, const NPC_BYTE* b, NPC_INT bodyLen, NPC_INT result) {
  if (bus->iLoginState.load() != NPC_D_NXTP_LOGIN_STATE_QUERY_ADDR) {
    Info("查询认证服务器地址应答消息状态错误.");
    return;
  }
  if (result != 0) {
    Info("查询认证服务器地址失败.");
    Drop(bus);
    return;
  }
  _NPC_S_NXTP_CLOUD_DATA& c = bus->cloud;
  if (!all) {
    if (bodyLen < 178) {
      npc::LogF(2, "NPC_F_NXTP_MC_DoRbUdpMsg_CINP_QUERY_AUTH_SRV_ADDR body of %d bytes is short.",
                bodyLen);
      Drop(bus);
      return;
    }
    std::lock_guard<std::mutex> lk(bus->textMutex);
    bus->sAuthSrvAddr = Field(b + 160, 16);
    bus->usAuthSrvPort = npc::RdLe16(b + 176);
  } else {
    // A body under 24 bytes counts as mode 0, whose minimum of 152 then refuses it. Mode 0 needs
    // 24 bytes and a 128-byte text; the other modes need the count at offset 152, hence 156.
    NPC_DWORD mode = bodyLen >= 24 ? npc::RdLe32(b + 16) : 0;
    NPC_INT need = mode == 0 ? 152 : 156;
    if (bodyLen < need) {
      npc::LogF(2, "NPC_F_NXTP_MC_DoRbUdpMsg_CINP_QUERY_ALL_AUTH_SRV_ADDR body of %d bytes is "
                "short.", bodyLen);
      Drop(bus);
      return;
    }
    std::lock_guard<std::mutex> lk(bus->textMutex);
    bus->sAuthSrvAddr = Field(b, 16);
    bus->usAuthSrvPort = npc::RdLe16(b + 20);
    c.dwAllAuthMode = mode;
    c.sAllAuthText.clear();
    c.iAllAuthNum = 0;
    if (mode == 0) {
      c.sAllAuthText = Field(b + 24, 128);
    } else {
      int64_t n = NPC_INT(npc::RdLe32(b + 152));
      // A body of 200 bytes has room for (200 - 156) / 16 = 2 addresses, so a count of 5 becomes
      // 2. The count is read as signed, so 0xFFFFFFFF becomes -1 and then 0.
      int64_t room = (bodyLen - 156) / 16;
      if (n > room) n = room;  // the count is bounded by the packet
      if (n > NPC_D_NXTP_MAX_AUTH_ADDR_NUM) n = NPC_D_NXTP_MAX_AUTH_ADDR_NUM;
      if (n < 0) n = 0;
      for (int64_t i = 0; i < n; ++i) c.allAuthAddrs[i] = Field(b + 156 + i * 16, 16);
      c.iAllAuthNum = NPC_INT(n);
    }
  }
  // The address is marked known and the state set before the upper layer is told, so that it finds
  // the login complete when the notice arrives.
  bus->bAuthAddrKnown = 1;
  SetState(bus, NPC_D_NXTP_LOGIN_STATE_LOGGED_IN);
  bus->bLoginOver = 1;
  SendNotifyConnSrvInfo(bus);
}

// Stores the list of storage servers. A refusal or a short body is only logged and the login goes
// on without the list.
void DoStorageAnswer(Bus* bus, const NPC_BYTE* b, NPC_INT bodyLen, NPC_INT result) {
  Info("查询存储服务器地址应答消息.");
  if (result != 0) {
    Info("查询存储服务器地址失败.");
    return;
  }
  if (bodyLen < 4) {
    npc::LogF(2, "NPC_F_NXTP_MC_DoRbUdpMsg_CINP_QUERY_STORAGE_SRV_ADDR body of %d bytes is short.",
              bodyLen);
    return;
  }
  NPC_INT n = npc::RdLe16(b);
  // Entries take 20 bytes after a 4-byte start, so a 50-byte body holds (50 - 4) / 20 = 2 whole
  // ones, and a larger announced count is lowered to that.
  NPC_INT room = (bodyLen - 4) / 20;
  if (n > room) n = room;
  if (n > NPC_D_NXTP_MAX_STORAGE_NUM) n = NPC_D_NXTP_MAX_STORAGE_NUM;
  // The 644 bytes are a 4-byte count and 32 entries of 20. The table is built here first and
  // copied in one go under the lock, so a reader holding the lock does not meet a half-filled one.
  NPC_BYTE table[644] = {};
  npc::WrLe32(table, NPC_DWORD(n));
  for (NPC_INT i = 0; i < n; ++i) {
    const NPC_BYTE* e = b + 4 + i * 20;
    npc::WrFixedStr(table + 4 + i * 20, 16, Field(e, 16));
    npc::WrLe16(table + 4 + i * 20 + 16, npc::RdLe16(e + 16));
  }
  {
    std::lock_guard<std::mutex> lk(bus->textMutex);
    std::memcpy(bus->storageTable, table, sizeof table);
  }
  bus->bStorageKnown = 1;
}

void DoDevStateAnswer(Bus* bus, const NPC_BYTE* pkt, NPC_INT len, NPC_DWORD transId) {
  Info("接收到服务器查询设备状态应答消息.");
  if (len < kFront + 8) {
    Info("接收到服务器查询设备状态应答消息：数据包错误.");
    return;
  }
  const NPC_BYTE* b = pkt + kFront;
  NPC_INT n = NPC_INT(npc::RdLe32(b));
  if (n <= 0) {
    Info("接收到服务器查询设备状态应答消息：设备数为0.");
    return;
  }
  // The limit comes before the resize below, so the count in the packet cannot ask for an
  // unlimited amount of memory.
  if (n > _NPC_S_PVM_ORDER_QUERY_DEV_STATE::kMaxDevices) {
    Info("接收到服务器查询设备状态应答消息：设备数太大.");
    return;
  }
  // The length must match exactly: the 40-byte front, 8 bytes of body start and n records. The sum
  // is done in 64 bits so that it cannot overflow.
  if (int64_t(len) != 48 + int64_t(n) * NPC_D_NXTP_DEV_STATE_RECORD) {
    Info("接收到服务器查询设备状态应答消息：数据包错误.");
    return;
  }
  _NPC_S_PVM_ORDER_QUERY_DEV_STATE a;
  a.dwMsgKind = NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE;
  // The query was sent to the server under the transaction id of the upper layer's own order, so
  // handing up the answer's id lets that layer match the two.
  a.dwTransId = transId;
  a.iWord2 = NPC_INT(npc::RdLe32(b + 4));
  a.vDevices.resize(size_t(n));
  for (NPC_INT i = 0; i < n; ++i) {
    const NPC_BYTE* r = b + 8 + i * NPC_D_NXTP_DEV_STATE_RECORD;
    a.vDevices[size_t(i)].sDevId = Field(r, 32);
    a.vDevices[size_t(i)].dwState = npc::RdLe32(r + 32);
  }
  NPC_PVM_BYTES bytes = a.Encode();
  NPC_F_NXTP_MC_SendOrderToUp(bus, bytes.data(), NPC_INT(bytes.size()));
}

// The server asks for this client's log and names the address to send it to. The request is obeyed
// only when bAllowLogUpload is set and both address and port are usable.
void DoUpLog(Bus* bus, const NPC_BYTE* b, NPC_INT bodyLen) {
  _NPC_S_NXTP_CLOUD_DATA& c = bus->cloud;
  if (bodyLen < NPC_D_NXTP_UP_LOG_BODY) {
    npc::LogF(2, "NPC_F_NXTP_MC_DoRbUdpMsg_CINP_REQU_UP_LOG_INFO body of %d bytes is short.",
              bodyLen);
    return;
  }
  if (!c.bAllowLogUpload) {
    Log("NPC_F_NXTP_MC_DoRbUdpMsg_CINP_REQU_UP_LOG_INFO log upload is turned off.");
    return;
  }
  std::string ip = Field(b, 16);
  NPC_USHORT port = npc::RdLe16(b + 16);
  if (!NPC_F_SYS_SOCKET_CheckIpaddr(ip.c_str()) || port == 0) {
    Log("NPC_F_NXTP_MC_DoRbUdpMsg_CINP_REQU_UP_LOG_INFO address error.");
    return;
  }
  // An upload already running is ended first, so a repeated request replaces the target.
  NPC_F_LOG_SR_StopLogUpClient();
  std::string user = ReadTexts(bus).userId;
  // Converted to GBK once, on the first use, and kept for later requests.
  static const std::string kClient = Gbk("客户端");
  // Set before the start, so that NPC_F_NXTP_MC_LA_Teardown knows there is an upload to stop. A
  // failed start takes it back.
  c.bLogUploadStarted = true;
  if (!NPC_F_LOG_SR_StartLogUpClient(kClient.c_str(), user.c_str(), ip.c_str(), port)) {
    Log("NPC_F_NXTP_MC_DoRbUdpMsg_CINP_REQU_UP_LOG_INFO NPC_F_LOG_SR_StartLogUpClient fail.");
    NPC_F_LOG_SR_StopLogUpClient();
    c.bLogUploadStarted = false;
  }
}

// Handles the server's messages, which are accepted on the cloud link alone. A device on another
// reliable link therefore cannot change the login or start a log upload.
void DoCinp(Bus* bus, NPC_NXTP_RBCONN* rc, const _NPC_S_SMP_COM_PACKET_HEAD& h,
            const NPC_BYTE* pkt, NPC_INT len) {
  if (!IsCloudLink(bus, rc)) {
    Log("NPC_F_NXTP_MC_RbUdp_DoSinglePacketData CINP message outside the cloud link.");
    return;
  }
  const NPC_BYTE* b = pkt + kFront;
  NPC_INT bodyLen = len - kFront;
  switch (h.dwFuncId) {
    case NPC_D_NXTP_CINP_QUERY_DEV_NET_PARAM:
      return;
    case NPC_D_NXTP_CINP_CLIENT_REG_SERVER:
      DoRegAnswer(bus, b, bodyLen, h.iResult);
      return;
    case NPC_D_NXTP_CINP_QUERY_DEV_STATE:
      // This handler gets the whole packet because it checks the total length; the others work
      // from the body.
      DoDevStateAnswer(bus, pkt, len, h.dwTransId);
      return;
    case NPC_D_NXTP_CINP_QUERY_AUTH_SRV_ADDR:
      DoAuthAnswer(bus, false, b, bodyLen, h.iResult);
      return;
    case NPC_D_NXTP_CINP_QUERY_ALL_AUTH_SRV_ADDR:
      DoAuthAnswer(bus, true, b, bodyLen, h.iResult);
      return;
    case NPC_D_NXTP_CINP_QUERY_STORAGE_SRV_ADDR:
      DoStorageAnswer(bus, b, bodyLen, h.iResult);
      return;
    case NPC_D_NXTP_CINP_REQU_UP_LOG_INFO:
      DoUpLog(bus, b, bodyLen);
      return;
    case NPC_D_NXTP_CINP_REQU_STOP_UP_LOG_INFO:
      NPC_F_LOG_SR_StopLogUpClient();
      bus->cloud.bLogUploadStarted = false;
      return;
    case NPC_D_NXTP_CINP_PUSH_ALARM_INFO:
      Log("推送报警事件消息.");
      return;
    case NPC_D_NXTP_CINP_PUSH_DEV_STATE: {
      Log("推送设备状态消息.");
      if (bodyLen < NPC_D_NXTP_PUSH_DEV_STATE_BODY) {
        npc::LogF(2, "NPC_F_NXTP_MC_DoRbUdpMsg_CINP_PUSH_DEV_STATE body of %d bytes is short.",
                  bodyLen);
        return;
      }
      _NPC_S_PVM_EVENT_SRV_DEV_STATE_NOTIFY n;
      n.sDevId = Field(b, 32);
      n.iState = NPC_INT(npc::RdLe32(b + 32));
      NPC_PVM_BYTES bytes = n.Encode();
      NPC_F_NXTP_MC_SendOrderToUp(bus, bytes.data(), NPC_INT(bytes.size()));
      return;
    }
    default:
      Log("NPC_F_NXTP_MC_RbUdp_DoSinglePacketData NPC_D_SMP_COM_FUNCGROUP_CINP dwFuncId error.");
      return;
  }
}

// One whole packet of a reliable link (len bytes, at least the front, its
// declared size). pkt may be changed (decoded, turned into an answer).
void DoSinglePacketData(Bus* bus, NPC_NXTP_RBCONN* rc, std::vector<NPC_BYTE>& pkt) {
  // The packet is decoded in place before its head is read, and the handlers below work on the
  // decoded bytes.
  NPC_F_COM_PACKET_DecodePacket(pkt.data(), pkt.size());
  _NPC_S_SMP_COM_PACKET_HEAD h;
  if (!NPC_F_COM_PACKET_ReadPacketHead(pkt.data() + NPC_D_SMP_COM_NET_HEAD_SIZE,
                                       pkt.size() - NPC_D_SMP_COM_NET_HEAD_SIZE, &h))
    return;
  NPC_INT len = NPC_INT(pkt.size());
  // The upper 16 bits of a function id name its group. Session and server groups go to their own
  // handlers, and the heartbeat is matched by its full id.
  NPC_DWORD group = h.dwFuncId >> 16;
  if (group == NPC_D_NXTP_FUNCGROUP_STCP) {
    // Session setups are answered by the cloud server alone.
    if (IsCloudLink(bus, rc))
      NPC_F_NXTP_MC_SESS_DoCloudPacket(bus, h, pkt.data() + kFront, len - kFront);
    else if (rc->iType == NPC_D_NXTP_RB_UDP_CONN_TYPE_LOGIC &&
             (h.dwFuncId >> 8) == (NPC_D_NXTP_STCP_TCP_CONNECT >> 8))
      NPC_F_NXTP_MC_LINK_DoDevLinkPacket(bus, nullptr, rc, h, pkt);
    else
      Log("NPC_F_NXTP_MC_RbUdp_DoSinglePacketData session packet not on the cloud link.");
    return;
  }
  if (group == NPC_D_NXTP_FUNCGROUP_CINP) {
    DoCinp(bus, rc, h, pkt.data(), len);
    return;
  }
  // A heartbeat request is answered on whichever reliable link brought it, by sending the same
  // packet back with its type changed. An answer renews the login's timeout only if it came over
  // the cloud link.
  if (h.dwFuncId == NPC_D_NXTP_GCOM_HEARTBEAT) {
    if (h.usPacketType == NPC_D_SMP_COM_PACKET_TYPE_REQUEST) {
      npc::WrLe16(pkt.data() + 18, NPC_D_SMP_COM_PACKET_TYPE_RESPONSE);
      if (!NPC_F_NXTP_MC_SendRbUdpPacketData(bus, rc, pkt.data(), len))
        Log("NPC_F_NXTP_MC_DoRbUdpMsg_GCOM_HEARTBEAT NPC_F_NXTP_MC_SendRbUdpPacketData fail.");
    } else if (IsCloudLink(bus, rc)) {
      bus->cloud.lastHeartbeatAnswerSec = NowSec();
    }
    return;
  }
  Log("NPC_F_NXTP_MC_RbUdp_DoSinglePacketData dwFuncId error.");
}

}  // namespace

// ---------------------------------------------------------------- interface

NPC_INT NPC_F_NXTP_MC_SmoothKeepAliveRtt(NPC_INT oldMs, NPC_INT sampleMs) {
  // Half of the old value plus half of the sample, with samples under 50 counting as 25 and the
  // result at least 50. Old 100 and sample 200 give 150; old 400 and sample 30 give 225; old 0 and
  // sample 30 give 50. Halving before adding keeps the sum within range.
  NPC_INT v = oldMs / 2 + (sampleMs < 50 ? 25 : sampleMs / 2);
  return v < 50 ? 50 : v;
}

// The server's answer has a lower limit of 2 seconds: 0 and 1 become 2, and 5 stays 5.
NPC_INT NPC_F_NXTP_MC_PunchDuration(NPC_INT answered) { return answered < 2 ? 2 : answered; }

// The common way back to the start of the login, used by every failing step and timeout. It
// removes the link and the sessions relayed over it, then clears the timers so that nothing from
// the old login counts in the next.
void NPC_F_NXTP_MC_LA_AuthSrvDisconnect(NPC_NXTP_BUS* bus) {
  if (NPC_DWORD id = bus->dwAuthRbUdpConnId) {
    Info("断开UST服务器连接.......");
    bus->dwAuthRbUdpConnId = 0;  // deleting the record does not come back here
    if (NPC_NXTP_RBCONN* rc = NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId(bus, id))
      NPC_F_NXTP_MC_DeleteRbUdpConnData(bus, rc);
  }
  Info("断开UST服务器连接，断开设备连接.");
  // Device sessions in relay mode go with the link.
  NPC_F_NXTP_MC_SESS_CloudDropped(bus);
  _NPC_S_NXTP_CLOUD_DATA& c = bus->cloud;
  bus->loginStateTimeSec = 0;
  // With the marks at NEVER, the first heartbeat and keep-alive of the next login are due at once,
  // and their timeouts wait for a first answer.
  c.lastCheckResendSec = c.lastHeartbeatSendSec = c.lastHeartbeatAnswerSec = NPC_D_NXTP_NEVER;
  c.lastKeepAliveSendSec = c.lastKeepAliveAnswerSec = c.lastNatRecheckSec = NPC_D_NXTP_NEVER;
  c.bKeepAliveOutstanding = 0;
  c.iKeepAliveRttMs = 0;
  c.bCheckOutstanding = false;
  c.lastProbeSec = NowSec();  // the next probe waits 4 s
  bus->iLoginState = 0;  // published once the probe's start is set
  // This flag is also set when the link connects and when the login completes, so it does not tell
  // success from failure. iLoginState does.
  bus->bLoginOver = 1;
}

// Drives the login one step per call. It sends requests and watches the time limits, while answers
// and connect results move the state in between. A state it does not know leads back to the start.
void NPC_F_NXTP_MC_LA_DoUstSrvConnTimer(NPC_NXTP_BUS* bus) {
  if (bus->sSrvName.empty() && !bus->bConnectSpecServer) return;  // no cloud: idle
  switch (bus->iLoginState.load()) {
    case NPC_D_NXTP_LOGIN_STATE_PROBING:
      DoStateProbing(bus);
      break;
    case NPC_D_NXTP_LOGIN_STATE_WAIT_CHECK:
      DoStateWaitCheck(bus);
      break;
    case NPC_D_NXTP_LOGIN_STATE_NET_CHECK:
      DoStateNetCheck(bus);
      break;
    case NPC_D_NXTP_LOGIN_STATE_CONNECTING:
      if (StateSec(bus) > 19) {
        Log("连接UST服务器超时.");
        Drop(bus);
      }
      break;
    // Passed through in one call: the connect result only sets this state, and the registration is
    // sent from here. REGISTERING then waits for DoRegAnswer.
    case NPC_D_NXTP_LOGIN_STATE_CONNECTED:
      Log("连接服务器成功,开启客户端注册服务器流程.");
      if (!SendRegServer(bus)) {
        Log("NPC_F_NXTP_MC_RB_DoRbUdpMsg_CONNECT_RESULT "
            "NPC_F_NXTP_MC_SendMsgAuth_CINP_CLIENT_REG_SERVER fail.");
        Drop(bus);
        break;
      }
      SetState(bus, NPC_D_NXTP_LOGIN_STATE_REGISTERING);
      break;
    case NPC_D_NXTP_LOGIN_STATE_REGISTERING:
      if (StateSec(bus) >= 20) {
        Log("等待登录UST服务器应答消息超时.");
        Drop(bus);
      }
      break;
    // Ended by DoAuthAnswer. The 20 s start anew here because DoRegAnswer entered the state
    // through SetState.
    case NPC_D_NXTP_LOGIN_STATE_QUERY_ADDR:
      if (StateSec(bus) >= 20) {
        Log("等待查询服务器地址应答消息超时.");
        Drop(bus);
      }
      break;
    case NPC_D_NXTP_LOGIN_STATE_LOGGED_IN:
      DoStateLoggedIn(bus);
      break;
    default:
      Drop(bus);
      break;
  }
}

// Takes the result of the lookup that DoStateProbing asked for. A success lets one probe go
// although the adapter counts as down; after a failure the next lookup waits for its 5 s interval.
void NPC_F_NXTP_MC_LA_NicTestResult(NPC_NXTP_BUS* bus, bool ok) {
  bus->cloud.bNicTestPending = false;
  bus->cloud.bNicTestPassed = ok;
}

// Replaces any earlier cloud link with a new one to the current server address. Success means only
// that connecting has begun: the outcome arrives in NPC_F_NXTP_MC_RB_DoRbUdpMsg_CONNECT_RESULT,
// and the caller sets the state.
NPC_BOOL NPC_F_NXTP_MC_LA_StartLoginUstServerFlow(NPC_NXTP_BUS* bus) {
  Log("开始连接UST服务器.");
  if (NPC_DWORD old = bus->dwAuthRbUdpConnId) {
    // Cleared before the record is deleted, so that the deletion is not taken for the loss of the
    // current cloud link.
    bus->dwAuthRbUdpConnId = 0;
    if (NPC_NXTP_RBCONN* rc = NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId(bus, old))
      NPC_F_NXTP_MC_DeleteRbUdpConnData(bus, rc);
  }
  Texts t = ReadTexts(bus);
  npc::InfoF("ust server IP：%s:%d.", t.curAddr.c_str(), int(t.curPort));
  if (!NPC_F_SYS_SOCKET_CheckIpaddr(t.curAddr.c_str()) || t.curPort == 0) {
    Log("NPC_F_NXTP_MC_LA_StartLoginUstServerFlow NPC_F_RB_UDP_SetupLogicConnect fail.");
    return NPC_FALSE;
  }
  NPC_DWORD peer = NPC_F_SYS_IpaddrStrToHostIpaddr(t.curAddr.c_str());
  NPC_DWORD id = 0;
  if (!NPC_F_RB_UDP_SetupLogicConnect(bus->hRbUdpModule, bus->dwMainUdpPortId, peer, t.curPort,
                                      &id)) {
    Log("NPC_F_NXTP_MC_LA_StartLoginUstServerFlow NPC_F_RB_UDP_SetupLogicConnect fail.");
    return NPC_FALSE;
  }
  if (!NPC_F_NXTP_MC_CreateRbUdpConnData(bus, id, peer, t.curPort,
                                         NPC_D_NXTP_RB_UDP_CONN_TYPE_SERVER)) {
    Log("NPC_F_NXTP_MC_LA_StartLoginUstServerFlow NPC_F_NXTP_MC_CreateRbUdpConnData fail.");
    // Without a record nothing in the bus would own the new connection, so it is closed here.
    NPC_F_RB_UDP_CloseLogicConnect(bus->hRbUdpModule, id);
    return NPC_FALSE;
  }
  // Set only when both the connection and its record exist. The connect result is compared with
  // this id.
  bus->dwAuthRbUdpConnId = id;
  bus->bSrvAddrKnown = 1;
  return NPC_TRUE;
}

// Does nothing when no check exists, so it may be called repeatedly. The handle is cleared so that
// later polls do not use a stopped check.
void NPC_F_NXTP_MC_NC_StopNetCheckFlow(NPC_NXTP_BUS* bus) {
  if (!bus->hNetCheck) return;
  NPC_F_NET_STP_MC_StopCheckServer(bus->hNetCheck);
  bus->hNetCheck = nullptr;
  bus->netCheckStopSec = npc::Clock::NowSec();
}

NPC_BOOL NPC_F_NXTP_MC_NC_StartNetCheckFlow(NPC_NXTP_BUS* bus) {
  std::string name;
  NPC_USHORT port = 0;
  {
    std::lock_guard<std::mutex> lk(bus->textMutex);
    name = bus->sSrvName;
    port = bus->usSrvPort;
  }
  if (name.empty()) return NPC_TRUE;  // no cloud server: nothing to check
  _NPC_S_SYS_IPADDR_TABLE local{};
  NPC_INT r = NPC_F_SYS_SOCKET_QueryLocalIpaddrTable(&local);
  if (r != 0) {
    npc::LogF(2, "NPC_F_NXTP_MC_NC_StartNetCheckFlow NPC_F_SYS_SOCKET_QueryLocalIpaddrTable fail, "
              "iRet=%d.", r);
    return NPC_FALSE;
  }
  _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE& t = bus->localAddrTable;
  t = {};
  // Looks at up to eight local addresses and keeps the first four, the number the registration
  // body has room for. With six addresses the last two are left out.
  for (NPC_INT i = 0; i < local.iNum && i < 8 && t.iIpaddrNum < 4; ++i)
    npc::WrFixedStr(reinterpret_cast<uint8_t*>(t.szIpaddr[t.iIpaddrNum++]), 16,
                    npc::RdFixedStr(reinterpret_cast<const uint8_t*>(local.szIpaddr[i]), 15));
  t.usUdpPort = bus->usLocalUdpPort;
  t.usTcpPort = 0;
  // The old check is stopped only after the local addresses were read, so a failure there leaves
  // it running.
  NPC_F_NXTP_MC_NC_StopNetCheckFlow(bus);
  bus->hNetCheck = NPC_F_NET_STP_MC_StartCheckServer(name.c_str(), port, 1, 0);
  if (!bus->hNetCheck) {
    Log("NPC_F_NXTP_MC_NC_StartNetCheckFlow NPC_F_NET_STP_MC_StartCheckServer fail.");
    return NPC_FALSE;
  }
  return NPC_TRUE;
}

void NPC_F_NXTP_MC_DoPlainUdpData(NPC_NXTP_BUS* bus, const NPC_CHAR* peerIp, NPC_USHORT peerPort,
                                  const NPC_BYTE* data, NPC_INT len) {
  if (!data || len < kPlainHead + kFront) return;
  _NPC_S_SMP_COM_NET_HEAD net;
  _NPC_S_SMP_COM_PACKET_HEAD h;
  // The datagram must hold a well-formed packet behind the plain head before any handler sees it.
  // Otherwise it is logged and dropped.
  if (NPC_F_COM_PACKET_CheckFront(data + kPlainHead, size_t(len - kPlainHead),
                                  uint32_t(len - kPlainHead), &net, &h) !=
      NPC_D_COM_PACKET_FRONT_OK) {
    npc::LogF(2, "NPC_F_NXTP_MC_DoUdpRecvEvent datagram of %d bytes from %s:%u is no packet.", len,
              peerIp, unsigned(peerPort));
    return;
  }
  // A copy of the declared packet size is decoded, because decoding and the echo below both change
  // the bytes and the caller's data is const.
  std::vector<NPC_BYTE> pkt(data + kPlainHead, data + kPlainHead + net.dwPacketSize);
  NPC_F_COM_PACKET_DecodePacket(pkt.data(), pkt.size());
  NPC_INT bodyLen = NPC_INT(pkt.size()) - kFront;
  bool request = h.usPacketType == NPC_D_SMP_COM_PACKET_TYPE_REQUEST;
  // Cases that find the body too short break out to the log line after the switch. Handled packets
  // and unknown ids return, so unknown ones are dropped silently.
  switch (h.dwFuncId) {
    case NPC_D_NXTP_USTP_NATC_NET_ACTIVE_MSG_EX:
      if (bodyLen < NPC_D_NXTP_NET_ACTIVE_EX_BODY) break;
      if (request)
        EchoActive(bus, pkt, 36, 38, peerIp, peerPort);
      else
        DoKeepAliveAnswer(bus, pkt, peerIp, peerPort);
      return;
    case NPC_D_NXTP_USTP_NATC_NET_ACTIVE_MSG:
      if (bodyLen < NPC_D_NXTP_NET_ACTIVE_BODY) break;
      // The shorter keep-alive has its port at 22 and its address at 24, where the extended one
      // uses 36 and 38. An answer of this kind needs no action.
      if (request) EchoActive(bus, pkt, 22, 24, peerIp, peerPort);
      return;
    case NPC_D_NXTP_STCP_SEND_TEST_MSG:
      NPC_F_NXTP_MC_SESS_DoTestMsg(bus, peerIp, peerPort, h, pkt.data() + kFront, bodyLen);
      return;
    case NPC_D_NXTP_CINP_CLIENT_CHECK_UST:
      // This side only asks for the check, so a request for one is ignored.
      if (request) return;
      if (bodyLen < NPC_D_NXTP_CHECK_UST_BODY) break;
      DoCheckAnswer(bus, pkt.data(), h.iResult, h.dwTransId, peerIp, peerPort);
      return;
    default:
      return;
  }
  npc::LogF(2, "NPC_F_NXTP_MC_DoUdpRecvEvent packet 0x%X of %d bytes is short.", h.dwFuncId,
            int(pkt.size()));
}

void NPC_F_NXTP_MC_RB_DoRbUdpMsg_CONNECT_RESULT(NPC_NXTP_BUS* bus, NPC_DWORD rbConnId,
                                                NPC_DWORD result) {
  // An unset cloud link also has id 0, so without this test a result for id 0 would be taken as
  // the cloud link's.
  if (rbConnId == 0) return;
  if (rbConnId != bus->dwAuthRbUdpConnId) {
    NPC_F_NXTP_MC_LINK_DoRbUdpConnectResult(bus, rbConnId, result);
    return;
  }
  if (bus->iLoginState.load() != NPC_D_NXTP_LOGIN_STATE_CONNECTING) return;
  if (result != 0) {
    npc::LogF(2, "连接UST服务器失败，失败码：%d.", int(result));
    Drop(bus);
    return;
  }
  Log("连接UST服务器成功.");
  SetState(bus, NPC_D_NXTP_LOGIN_STATE_CONNECTED);
  bus->bLoginOver = 1;
}

// Cuts the byte stream of one reliable link into packets and handles each in turn; an unfinished
// packet stays in the buffer for the next call. False means that the record is gone, so the caller
// must not touch rc again.
bool NPC_F_NXTP_MC_RbUdp_DoRecvData(NPC_NXTP_BUS* bus, NPC_NXTP_RBCONN* rc) {
  // Noted in advance because a handler may delete the record, after which rc itself may no longer
  // be read.
  const NPC_DWORD recId = rc->dwId;
  NPC_INT pos = 0;
  std::vector<NPC_BYTE> pkt;
  bool alive = true;
  while (rc->iHisPacketDataLen - pos >= NPC_D_SMP_COM_NET_HEAD_SIZE) {
    const NPC_BYTE* p = rc->pHisPacketDataBuf + pos;
    NPC_INT avail = rc->iHisPacketDataLen - pos;
    if (npc::RdLe32(p) != NPC_D_SMP_COM_NET_HEAD_FLAG) {
      ++pos;  // not a packet start: one byte is dropped
      continue;
    }
    NPC_DWORD size = npc::RdLe32(p + 4);
    const char* fault = nullptr;
    if (size == 0)
      fault = "NPC_F_NXTP_MC_RbUdp_DoRecvData dwPacketSize error.";
    else if (size < NPC_DWORD(kFront))
      fault = "NPC_F_NXTP_MC_RbUdp_DoRecvData dwPacketSize below the 40-byte front.";
    else if (size >= NPC_D_NXTP_RB_MAX_PACKET_SIZE)
      fault = "NPC_F_NXTP_MC_RbUdp_DoRecvData iPacketDataLen >= 1024*1024*20.";
    // Size faults are found before this wait, so an impossible size ends the link at once instead
    // of waiting for bytes that never come. A declared 100 bytes with 60 received stops here until
    // more arrive.
    if (!fault && NPC_INT64(size) > avail) break;  // waits for the rest
    if (!fault && NPC_F_COM_PACKET_CheckFront(p, size_t(size), size, nullptr, nullptr) !=
                      NPC_D_COM_PACKET_FRONT_OK)
      fault = "NPC_F_NXTP_MC_RbUdp_DoRecvData packet body length error.";
    // Stray bytes before a packet are skipped one at a time, but a bad size or front behind a
    // valid flag means that the packet's end cannot be found, so the link is given up.
    if (fault) {
      Log(fault);
      NPC_F_NXTP_MC_DeleteRbUdpConnData(bus, rc);
      return false;
    }
    // The handler gets a copy because it may change the packet, and may delete the record that
    // owns the receive buffer.
    pkt.assign(p, p + size);
    pos += NPC_INT(size);
    DoSinglePacketData(bus, rc, pkt);
    if (!AliveRecord(bus, recId)) {
      alive = false;
      break;
    }
  }
  if (!alive) return false;
  // Moves the unread rest to the front once, after the loop. If 130 bytes were held and a 100-byte
  // packet was handled, the last 30 become the start of the buffer.
  if (pos > 0) NPC_F_MEM_MG_BufInsideCopy(rc->pHisPacketDataBuf, &rc->iHisPacketDataLen, pos);
  return true;
}

NPC_BOOL NPC_F_NXTP_MC_ToAuthSrvSendRequMsg(NPC_NXTP_BUS* bus, NPC_DWORD funcId,
                                            NPC_DWORD transId, NPC_DWORD serial,
                                            const NPC_BYTE* body, NPC_INT len) {
  std::vector<NPC_BYTE> pkt =
      Packet(NPC_D_SMP_COM_PACKET_TYPE_REQUEST, funcId, transId, serial, body, len);
  if (pkt.empty()) {
    Log("NPC_F_NXTP_MC_ToAuthSrvSendRequMsg NPC_F_MON_COM_PACKET_SetPacketHead fail.");
    return NPC_FALSE;
  }
  if (!SendMsgToAuthSrv(bus, pkt)) {
    Log("NPC_F_NXTP_MC_ToAuthSrvSendRequMsg NPC_F_NXTP_MC_SendMsgToAuthSrv fail.");
    return NPC_FALSE;
  }
  return NPC_TRUE;
}

// Forwards the upper layer's device query to the server. On success nothing is returned here, as
// DoDevStateAnswer passes the server's reply up later. A failure is answered at once with its
// result code.
void NPC_F_NXTP_MC_DoSrvOrderMsg_ORDER_SRV_QUERY_DEV_STATE(NPC_NXTP_BUS* bus, const NPC_BYTE* msg,
                                                           NPC_INT len) {
  Info("向服务器发送查询设备状态请求.");
  using Q = _NPC_S_PVM_ORDER_QUERY_DEV_STATE;
  NPC_INT result = 0;
  _NPC_S_PVM_ORDER_MSG_HEAD head;
  _NPC_S_PVM_ORDER_MSG_HEAD::Read(msg, size_t(len), &head);
  NPC_INT n = len >= 28 ? NPC_INT(npc::RdLe32(msg + 24)) : 0;
  std::vector<NPC_BYTE> body;
  if (n <= 0) {
    Log("NPC_F_NXTP_MC_DoSrvOrderMsg_ORDER_SRV_QUERY_DEV_STATE i_iDevNum <= 0.");
    result = Q::kResultBadCount;
  } else if (n > Q::kMaxDevices) {
    Log("NPC_F_NXTP_MC_DoSrvOrderMsg_ORDER_SRV_QUERY_DEV_STATE i_iDevNum > 10000.");
    result = Q::kResultBadCount;
  } else if (int64_t(len) < 32 + int64_t(n) * 36) {
    Log("NPC_F_NXTP_MC_DoSrvOrderMsg_ORDER_SRV_QUERY_DEV_STATE i_iMsgDataLen error.");
    result = Q::kResultBadCount;
  } else {
    try {
      body.assign(8 + size_t(n) * NPC_D_NXTP_DEV_STATE_RECORD, 0);
    } catch (const std::bad_alloc&) {
      Log("NPC_F_NXTP_MC_DoSrvOrderMsg_ORDER_SRV_QUERY_DEV_STATE malloc fail.");
      result = Q::kResultNoMemory;
    }
  }
  if (result == 0) {
    // The body starts with the count at 0; the word at 4 and the last four bytes of each device
    // entry stay zero in the request.
    npc::WrLe32(body.data(), NPC_DWORD(n));
    for (NPC_INT i = 0; i < n; ++i)
      npc::WrFixedStr(body.data() + 8 + i * 36, 32, Field(msg + 32 + i * 36, 32));
    if (!NPC_F_NXTP_MC_ToAuthSrvSendRequMsg(bus, NPC_D_NXTP_CINP_QUERY_DEV_STATE, head.dwTransId,
                                            0, body.data(), NPC_INT(body.size()))) {
      Log("NPC_F_NXTP_MC_DoSrvOrderMsg_ORDER_SRV_QUERY_DEV_STATE "
          "NPC_F_NXTP_MC_ToAuthSrvSendRequMsg fail.");
      result = Q::kResultSendFail;
    }
  }
  if (result == 0) return;  // sent: the server's answer comes up later
  NPC_PVM_BYTES answer = NPC_F_PVM_ORDER_MakeResponse(msg, size_t(len), result);
  if (!answer.empty()) NPC_F_NXTP_MC_SendOrderToUp(bus, answer.data(), NPC_INT(answer.size()));
}

void NPC_F_NXTP_MC_LA_Teardown(NPC_NXTP_BUS* bus) {
  // The log client's stop function takes no handle, so it is called only if this bus started an
  // upload. One started elsewhere is left alone.
  if (bus->cloud.bLogUploadStarted) NPC_F_LOG_SR_StopLogUpClient();
  bus->cloud.bLogUploadStarted = false;
}
