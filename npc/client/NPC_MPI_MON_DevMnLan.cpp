// LAN device changes from the LAN search window: the one-shot LAN requests,
// the XM manager (XM protocol over UDP 34569 for the address, over the LAN
// device connection for DHCP and password), the GZJK manager (its command
// protocol over the LAN device connection) and the dispatch by vendor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "npc/client/NPC_MPI_MON_LanTools.h"
#include "npc/protocols/gzjk/NPC_PVM_DP_GZJK_ProPacket.h"
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_ProPacket.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_SYS_Socket.h"
#include "npc/runtime/NPC_SYS_SocketWait.h"
#include "npc/runtime/NPC_TOOLS_Json.h"
#include "npc/runtime/NPC_TOOLS_Md5.h"

// Changes settings of devices on the local network by three routes: one request with one answer
// through Trans, XM datagrams broadcast on the LAN, and XM or GZJK packets over a link from
// NPC_F_MPI_MON_DNCW_ConnectDev. Link work runs in a fixed order: connect, log in (XM), send the
// command, wait for its answer, disconnect. The functions at the end choose the route by vendor
// id, and for XM DHCP and password changes they send the common LAN request once the device itself
// has been dealt with. The settings record kept here is shared by reference and supplies the XM
// and GZJK waits.
NPC_S_MPI_MON_LanToolSettings& NPC_F_MPI_MON_LanToolSettings() {
  static NPC_S_MPI_MON_LanToolSettings s;
  return s;
}

using npc::RdLe16;
using npc::RdLe32;
using npc::WrFixedStr;
using npc::WrLe32;

namespace {

using Conn = _NPC_S_MPI_MON_DNCW_CONN;

// Null becomes an empty text, because building a std::string from a null pointer is undefined.
std::string S(const NPC_CHAR* s) { return s ? s : ""; }

// The bytes are zeroed before the conversion, so whatever the conversion does not write stays zero
// instead of being stack content.
void Mac(const NPC_CHAR* text, NPC_BYTE mac[6]) {
  std::memset(mac, 0, 6);
  NPC_F_SYS_GetBitMacAddr(text ? text : "", mac);
}

// A dotted address as the host-order number the LAN requests carry; 0 when
// it is no address.
NPC_DWORD HostAddr(const NPC_CHAR* dotted) {
  in_addr a{};
  if (!dotted || inet_pton(AF_INET, dotted, &a) != 1) return 0;
  return ntohl(a.s_addr);
}

// One LAN request; its result field, or -1 when no answer came.
NPC_INT Trans(NPC_INT type, const std::vector<NPC_BYTE>& body, NPC_INT timeoutMs,
              std::vector<NPC_BYTE>* answer = nullptr) {
  // The request hands back its answer in a buffer that this function must free; the caller gets a
  // copy.
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0, result = 0;
  NPC_BOOL ok = NPC_F_MPI_MON_SEARCH_ExecuteTransRequest(type, body.data(), NPC_INT(body.size()),
                                                         &buf, &cap, &len, &result, timeoutMs);
  // The vector is left untouched when no bytes came, so a caller that needs data must also check
  // that it is not empty.
  if (ok && answer && buf && len > 0) answer->assign(buf, buf + len);
  std::free(buf);
  // Callers that compare with 0 treat a refusal and a missing answer alike, since both a nonzero
  // result and -1 fail the test.
  return ok ? result : -1;
}

// Releases a JSON document when it goes.
struct Doc {
  // Null is taken to mean the text could not be read as JSON; the users of Doc test it before
  // asking for a value.
  NPC_HANDLE h;
  explicit Doc(const char* text) : h(NPC_F_JSON_READER_CreateJsonReader(text)) {}
  ~Doc() {
    if (h) NPC_F_JSON_READER_DestroyJsonReader(h);
  }
  // Two copies would each destroy the same reader, so copying is ruled out.
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  // A path names keys separated by '/'. A key that itself contains a dot is put in double quotes
  // inside the path.
  bool Str(const std::string& path, char* out, NPC_INT size) const {
    return NPC_F_JSON_READER_GetValueString(h, path.c_str(), out, size) == NPC_D_JSON_RESULT_OK;
  }
  bool Int(const std::string& path, NPC_INT* v) const {
    return NPC_F_JSON_READER_GetValueInt(h, path.c_str(), v) == NPC_D_JSON_RESULT_OK;
  }
  bool Bool(const std::string& path, NPC_BOOL* v) const {
    return NPC_F_JSON_READER_GetValueBool(h, path.c_str(), v) == NPC_D_JSON_RESULT_OK;
  }
};

// The JSON body of an XM packet, NUL-ended, or empty.
std::string XmBody(const NPC_BYTE* p, NPC_INT len) {
  if (len <= NPC_INT(NPC_D_PVM_DP_HZXM_HEAD_LEN)) return {};
  const char* b = reinterpret_cast<const char*>(p + NPC_D_PVM_DP_HZXM_HEAD_LEN);
  size_t n = size_t(len) - NPC_D_PVM_DP_HZXM_HEAD_LEN;
  // strnlen stops at the first NUL or at the packet's end, so a body without a closing NUL is not
  // read past its last byte.
  return std::string(b, strnlen(b, n));
}

// The length is tested before p[0] is looked at. A false result makes the receive loops skip the
// packet and go on waiting.
bool XmHead(const NPC_BYTE* p, NPC_INT len, _NPC_S_PVM_DP_HZXM_PRO_HEAD* h) {
  return len > 0 && p[0] == 0xFF && _NPC_S_PVM_DP_HZXM_PRO_HEAD::Read(p, size_t(len), h);
}

// Texts put between quotes in the JSON built by hand below go through here; a quote or backslash
// in a device's name would otherwise end the string early.
std::string E(const char* s) { return NPC_F_PVM_DP_HZXM_PGT_EscapeJson(s); }

// ---------------------------------------------------------------- XM address over UDP 34569

constexpr NPC_USHORT kXmPort = 34569;
// Each answer id is its request id plus one. The numeric ids used over the link follow the same
// pattern: 1042 and 1043, 1040 and 1041, 1488 and 1489.
constexpr NPC_WORD kXmSearchReq = 1530, kXmSearchRsp = 1531, kXmSetReq = 1532, kXmSetRsp = 1533;

// The address record of one device as its search answer gave it. It is kept whole because the set
// request sends the record back, with only address, mask and gateway replaced. The array sizes
// limit the text that can be taken over.
struct XmAddr {
  char devId[16] = {}, gateway[16] = {}, hostIp[16] = {}, hostName[16] = {};
  NPC_INT httpPort = 0;
  char mac[30] = {};
  NPC_INT maxBps = 0;
  char monMode[16] = {};
  NPC_INT sslPort = 0;
  char submask[16] = {};
  NPC_INT tcpMaxConn = 0, tcpPort = 0;
  char transferPlan[16] = {};
  NPC_INT udpPort = 0;
  NPC_BOOL useHsDownload = 0;
};

// The six bytes of a MAC text as XM devices write it: hexadecimal pairs of
// either case, separated by ':' or '-'.
bool XmMac(const char* t, NPC_BYTE mac[6]) {
  // Six pairs and five separators make 17 characters. With the length fixed here, the indexes
  // below stay inside the text.
  if (std::strlen(t) != 17) return false;
  for (int i = 0; i < 6; ++i) {
    // Pair i starts at i * 3 and its separator stands just before it: for i = 1 the separator is
    // t[2] and the digits are t[3] and t[4].
    if (i > 0 && t[i * 3 - 1] != ':' && t[i * 3 - 1] != '-') return false;
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold.
    if (!std::isxdigit(static_cast<unsigned char>(t[i * 3])) ||
        !std::isxdigit(static_cast<unsigned char>(t[i * 3 + 1])))
      return false;
    // strtoul needs an ended text, so the two digits are copied out with a NUL: "a4" gives 0xA4,
    // which is 164.
    char pair[3] = {t[i * 3], t[i * 3 + 1], 0};
    mac[i] = NPC_BYTE(std::strtoul(pair, nullptr, 16));
  }
  return true;
}

// Reads the address record of a search answer; false when the MAC is not
// the wanted one or a key is missing.
bool ReadXmAddr(const std::string& body, const NPC_BYTE wanted[6], XmAddr* a) {
  Doc d(body.c_str());
  if (!d.h) return false;
  // The inner quotes keep "NetWork.NetCommon" together as one key despite its dot.
  const std::string p = "\"NetWork.NetCommon\"/";
  // The MAC is read first, so another device's answer is turned away before the rest is looked at.
  // The text is kept as the device spelled it and goes back that way, while the comparison uses
  // the six bytes.
  if (!d.Str(p + "MAC", a->mac, sizeof a->mac)) return false;
  NPC_BYTE mac[6] = {};
  if (!XmMac(a->mac, mac) || std::memcmp(mac, wanted, 6) != 0) return false;
  // DeviceID is the one key that may be missing; it then goes back as an empty text.
  if (!d.Str(p + "DeviceID", a->devId, sizeof a->devId)) a->devId[0] = 0;
  // The chain stops at the first missing key. A record with gaps is refused because the set
  // request would otherwise send default values to the device. On false the record may be partly
  // filled.
  return d.Str(p + "GateWay", a->gateway, sizeof a->gateway) &&
         d.Str(p + "HostIP", a->hostIp, sizeof a->hostIp) &&
         d.Str(p + "HostName", a->hostName, sizeof a->hostName) &&
         d.Int(p + "HttpPort", &a->httpPort) && d.Int(p + "MaxBps", &a->maxBps) &&
         d.Str(p + "MonMode", a->monMode, sizeof a->monMode) &&
         d.Int(p + "SSLPort", &a->sslPort) &&
         d.Str(p + "Submask", a->submask, sizeof a->submask) &&
         d.Int(p + "TCPMaxConn", &a->tcpMaxConn) && d.Int(p + "TCPPort", &a->tcpPort) &&
         d.Str(p + "TransferPlan", a->transferPlan, sizeof a->transferPlan) &&
         d.Int(p + "UDPPort", &a->udpPort) && d.Bool(p + "UseHSDownLoad", &a->useHsDownload);
}

// Sent as a broadcast, so the device can be reached even if its present address does not fit this
// host's subnet. The session number is 0 because this path has no login.
bool XmSendUdp(NPC_INT sock, NPC_WORD msgId, const std::string& text) {
  NPC_PVM_HZXM_BYTES pkt = NPC_F_PVM_DP_HZXM_PGT_CreateProDataPacket(msgId, 0, text.c_str());
  NPC_INT result = 0;
  char err[128] = {};
  return NPC_F_SYS_SOCKET_SendTo_WaitSend(sock, pkt.data(), NPC_INT(pkt.size()), "255.255.255.255",
                                          kXmPort, &result, err, sizeof err, 3000) != 0;
}

// Receives XM datagrams until one with msgId arrives (from ip when ip is
// given) and accept() takes it, or the wait ends.
template <class Accept>
bool XmRecvUdp(NPC_INT sock, NPC_WORD msgId, const char* onlyIp, char* fromIp, Accept accept) {
  std::vector<NPC_BYTE> buf(4096);
  // The end is fixed once, so a stream of unrelated datagrams cannot stretch the wait.
  const uint64_t end =
      npc::Clock::NowMs() + uint64_t(NPC_F_MPI_MON_LanToolSettings().iXmWaitSec) * 1000;
  for (;;) {
    uint64_t now = npc::Clock::NowMs();
    if (now >= end) return false;
    // Waits at most a second at a time, and less near the end: with 300 ms left it polls for 300.
    // A timeout and a poll error both lead back to the check of the deadline.
    if (npc::PollSocketFor(sock, POLLIN, int64_t(std::min<uint64_t>(1000, end - now))) <= 0)
      continue;
    // Goes in as the room available, 4095 bytes, and comes back as the size of the datagram.
    NPC_INT len = NPC_INT(buf.size()) - 1;
    char ip[16] = {};
    NPC_USHORT port = 0;
    char err[128] = {};
    if (!NPC_F_SYS_SOCKET_RecvFrom(sock, buf.data(), &len, ip, &port, err, sizeof err)) continue;
    _NPC_S_PVM_DP_HZXM_PRO_HEAD h;
    // The socket is bound to the port it broadcasts to, so its own request can come back to it.
    // The id check drops that, as a request id never equals the awaited answer id.
    if (!XmHead(buf.data(), len, &h) || h.usMessageId != msgId) continue;
    // The addresses are compared as text. That works because onlyIp was itself filled in by an
    // earlier receive through fromIp.
    if (onlyIp && std::strcmp(ip, onlyIp) != 0) {
      npc::LogF(2, "NPC_F_MPI_MON_DEVMN_HZXM_ModifyDevIpaddr answer from %s, not the device's "
                   "address %s, refused.", ip, onlyIp);
      continue;
    }
    // When accept() refuses a body the wait goes on, which is how a search passes over the answers
    // of other devices.
    if (accept(XmBody(buf.data(), len))) {
      // Copies the full 16 bytes, so the caller's buffer must be at least that large.
      if (fromIp) std::memcpy(fromIp, ip, sizeof ip);
      return true;
    }
  }
}

// ---------------------------------------------------------------- XM over the LAN connection

// Receives XM packets on the link, answering the device's keep-alive
// requests, until one with msgId arrives: 1 with its head and body, 0 when
// the wait ended, -1 when the link was closed.
int XmRecvLink(Conn* c, NPC_WORD msgId, uint64_t waitMs, _NPC_S_PVM_DP_HZXM_PRO_HEAD* head,
               std::string* body) {
  // The buffer and its capacity go back into every receive call, so one buffer serves the whole
  // wait and is freed once at the end.
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0;
  int r = 0;
  const uint64_t end = npc::Clock::NowMs() + waitMs;
  while (npc::Clock::NowMs() < end) {
    NPC_INT len = 0, moved = 0;
    // Receives in 100 ms slices so that the deadline is looked at regularly even on a silent link.
    if (!NPC_F_MPI_MON_DNCW_RecvData(c, &buf, &cap, &len, &moved, 100)) continue;
    // A set moved flag is treated as the end of the link, so waiting longer would be pointless.
    if (moved) {
      r = -1;
      break;
    }
    _NPC_S_PVM_DP_HZXM_PRO_HEAD h;
    if (!XmHead(buf, len, &h)) continue;
    // Keep-alive requests can arrive between a command and its answer, and this loop is what reads
    // the link meanwhile, so it has to answer them itself.
    if (h.usMessageId == NPC_D_PVM_DP_HZXM_C1_KEEPALIVE_REQ) {
      std::string text = XmBody(buf, len);
      char sid[64] = {};
      Doc d(text.c_str());
      // sid stays empty when the request has no readable SessionID, and the answer is still sent.
      if (d.h) d.Str("SessionID", sid, sizeof sid);
      char rsp[256];
      // 100 is the same value that this code takes as success in a device's Ret.
      if (!NPC_F_PVM_DP_HZXM_PGT_Generate_C1_KEEPALIVE_RSP(rsp, sizeof rsp, 100, sid)) {
        npc::LogF(2, "NPC_F_MPI_MON_DEVMN_HZXM_SendXmProData_C1_KEEPALIVE_RSP "
                     "NPC_F_PVM_DP_HZXM_PGT_Generate_C1_KEEPALIVE_RSP fail.");
        continue;
      }
      // The answer carries the session number from the request's own head, so this function needs
      // no session from its caller.
      NPC_PVM_HZXM_BYTES pkt = NPC_F_PVM_DP_HZXM_PGT_CreateProDataPacket(
          NPC_D_PVM_DP_HZXM_C1_KEEPALIVE_RSP, h.dwSessionId, rsp);
      // A failed send is only logged. The wait continues and ends by the awaited answer, the
      // deadline or the closing of the link.
      if (!NPC_F_MPI_MON_DNCW_SendData(c, pkt.data(), NPC_INT(pkt.size())))
        npc::LogF(2, "NPC_F_MPI_MON_DEVMN_HZXM_SendXmProData_C1_KEEPALIVE_RSP "
                     "NPC_F_MPI_MON_DNCW_SendData fail.");
      continue;
    }
    // Other messages are dropped, not kept for later. The head and body are written only when the
    // result is 1.
    if (h.usMessageId != msgId) continue;
    *head = h;
    *body = XmBody(buf, len);
    r = 1;
    break;
  }
  std::free(buf);
  return r;
}

// Wipes the caller's text as well as the packet, since either may hold a login or password
// digests. The text must therefore not be used again after the call, whether or not the send
// worked.
bool XmSendLink(Conn* c, NPC_WORD msgId, NPC_DWORD session, std::string& text,
                const char* routine) {
  NPC_PVM_HZXM_BYTES pkt = NPC_F_PVM_DP_HZXM_PGT_CreateProDataPacket(msgId, session, text.c_str());
  // The packet already has its own copy here, so wiping the text does not affect what is sent.
  explicit_bzero(text.data(), text.size());
  bool ok = NPC_F_MPI_MON_DNCW_SendData(c, pkt.data(), NPC_INT(pkt.size())) != 0;
  explicit_bzero(pkt.data(), pkt.size());
  if (!ok) npc::LogF(2, "%s NPC_F_MPI_MON_DNCW_SendData fail.", routine);
  return ok;
}

// Read from the settings at each call, so a changed value applies from the next wait on; 5 seconds
// become 5000 ms.
uint64_t XmWaitMs() { return uint64_t(NPC_F_MPI_MON_LanToolSettings().iXmWaitSec) * 1000; }

// Logs in over the link: true with the session id and the SessionID text.
bool XmLogin(Conn* c, const char* user, const char* pwd, NPC_DWORD* session, char* sid,
             NPC_INT sidSize) {
  char text[1024];
  if (!NPC_F_PVM_DP_HZXM_PGT_Generate_C1_LOGIN_REQ(text, sizeof text, user, pwd)) return false;
  // The request is moved into a string that XmSendLink wipes after use; the stack buffer is wiped
  // here, so neither copy of the login stays behind.
  std::string t = text;
  explicit_bzero(text, sizeof text);
  // Session 0 goes out because the number is assigned only by the answer, in whose head it is
  // found.
  if (!XmSendLink(c, NPC_D_PVM_DP_HZXM_C1_LOGIN_REQ, 0, t, "NPC_F_MPI_MON_DEVMN_HZXM_Login"))
    return false;
  _NPC_S_PVM_DP_HZXM_PRO_HEAD h;
  std::string body;
  if (XmRecvLink(c, NPC_D_PVM_DP_HZXM_C1_LOGIN_RSP, XmWaitMs(), &h, &body) != 1) return false;
  Doc d(body.c_str());
  NPC_INT ret = 0;
  // An unreadable body, a missing Ret and a Ret other than 100 all mean the login was refused.
  if (!d.h || !d.Int("Ret", &ret) || ret != 100) return false;
  // A missing SessionID does not fail the login. Later requests then carry an empty one beside the
  // session number.
  if (!d.Str("SessionID", sid, sidSize)) sid[0] = 0;
  *session = h.dwSessionId;
  return true;
}

// The outcome of a write that may go unanswered: no answer in time counts
// as done (the device may be restarting its network), a Ret other than 100
// as failed, a closed link as failed.
bool XmWriteOutcome(Conn* c, NPC_WORD answerId) {
  _NPC_S_PVM_DP_HZXM_PRO_HEAD h;
  std::string body;
  int r = XmRecvLink(c, answerId, XmWaitMs(), &h, &body);
  if (r == 0) return true;
  if (r < 0) return false;
  // Silence is accepted, but an answer that did come must be readable and carry Ret 100.
  Doc d(body.c_str());
  NPC_INT ret = 0;
  return d.h && d.Int("Ret", &ret) && ret == 100;
}

}  // namespace

// ---------------------------------------------------------------- common manager

NPC_BOOL NPC_F_MPI_MON_DEVMN_Common_ModifyDevIpaddr(NPC_INT vendorId, const NPC_CHAR* devId,
                                                    const NPC_CHAR* macText, const NPC_CHAR* oldIp,
                                                    const NPC_CHAR* newIp, const NPC_CHAR* netmask,
                                                    const NPC_CHAR* gateway) {
  NPC_BYTE mac[6];
  Mac(macText, mac);
  auto body = npc::lansearch::BodyModifyIpaddr(NPC_DWORD(vendorId), S(devId), mac, HostAddr(oldIp),
                                               HostAddr(newIp), HostAddr(netmask),
                                               HostAddr(gateway));
  // Waits up to ten seconds; only an answer with result 0 counts as done.
  return Trans(NPC_D_NSCOMMN_MSG_MODIFY_IPADDR, body, 10000) == 0;
}

// Asks by one LAN request, without a link or login to the device. A null interface name goes out
// as an empty one.
NPC_BOOL NPC_F_MPI_MON_DEVMN_Common_ModifyDevDhcp(NPC_INT vendorId, const NPC_CHAR* devId,
                                                  const NPC_CHAR* macText, const NPC_CHAR* ifName,
                                                  NPC_INT enable) {
  NPC_BYTE mac[6];
  Mac(macText, mac);
  auto body = npc::lansearch::BodyModifyDhcp(NPC_DWORD(vendorId), S(devId), mac, S(ifName),
                                             NPC_DWORD(enable));
  return Trans(NPC_D_NSCOMMN_MSG_MODIFY_DHCP, body, 5000) == 0;
}

NPC_BOOL NPC_F_MPI_MON_DEVMN_Common_ModifyDevPwd(NPC_INT vendorId, const NPC_CHAR* devId,
                                                 const NPC_CHAR* macText, const NPC_CHAR* oldPwd,
                                                 const NPC_CHAR* newPwd) {
  NPC_BYTE mac[6];
  Mac(macText, mac);
  auto body = npc::lansearch::BodyModifyPassword(NPC_DWORD(vendorId), S(devId), mac, S(oldPwd),
                                                 S(newPwd));
  NPC_BOOL ok = Trans(NPC_D_NSCOMMN_MSG_MODIFY_PASSWORD, body, 5000) == 0;
  // The body holds the old and the new password, so it is wiped after the request whatever its
  // outcome.
  explicit_bzero(body.data(), body.size());
  return ok;
}

// ---------------------------------------------------------------- XM manager

std::string NPC_F_MPI_MON_DEVMN_HZXM_AddrText(const NPC_CHAR* dotted) {
  in_addr a{};
  if (!dotted || inet_pton(AF_INET, dotted, &a) != 1) return {};
  const NPC_BYTE* b = reinterpret_cast<const NPC_BYTE*>(&a.s_addr);
  char t[16];
  std::snprintf(t, sizeof t, "0x%8.8X", RdLe32(b));
  return t;
}

// Works in two rounds on one socket: a search finds the device by MAC and fetches its record, then
// the record goes back with the new address, mask and gateway. The device id and old address are
// not used.
NPC_BOOL NPC_F_MPI_MON_DEVMN_HZXM_ModifyDevIpaddr(const NPC_CHAR*, const NPC_CHAR* macText,
                                                  const NPC_CHAR*, const NPC_CHAR* newIp,
                                                  const NPC_CHAR* netmask,
                                                  const NPC_CHAR* gateway) {
  const std::string ip = NPC_F_MPI_MON_DEVMN_HZXM_AddrText(newIp);
  const std::string mask = NPC_F_MPI_MON_DEVMN_HZXM_AddrText(netmask);
  const std::string gw = NPC_F_MPI_MON_DEVMN_HZXM_AddrText(gateway);
  // Checked before a socket is opened, so an invalid address sends nothing.
  if (ip.empty() || mask.empty() || gw.empty()) return NPC_FALSE;
  NPC_BYTE wanted[6];
  Mac(macText, wanted);
  NPC_F_SYS_SOCKET_InitSocketLib();
  NPC_INT sock = NPC_F_SYS_SOCKET_Create(1);
  if (sock <= 0) return NPC_FALSE;
  // Closes the socket on every way out from here on, including the early returns.
  struct Closer {
    NPC_INT s;
    ~Closer() { NPC_F_SYS_SOCKET_Close(s); }
  } closer{sock};
  int on = 1;
  // Has to be set before the bind to have an effect there; it lets the port be shared with another
  // socket that also sets it.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Non-blocking mode suits the polled receive, and without the broadcast option the system
  // refuses to send to 255.255.255.255.
  if (!NPC_F_SYS_SOCKET_SetBlockMode(sock, 0) || !NPC_F_SYS_SOCKET_SetBroadcastParam(sock, 1) ||
      !NPC_F_SYS_SOCKET_Bind(sock, nullptr, kXmPort))
    return NPC_FALSE;
  if (!XmSendUdp(sock, kXmSearchReq, "")) return NPC_FALSE;
  XmAddr a;
  char devIp[16] = {};
  // No sender is required yet, as the device's address is what this round finds out. ReadXmAddr
  // accepts only the wanted MAC, and devIp then limits the second round to that sender.
  if (!XmRecvUdp(sock, kXmSearchRsp, nullptr, devIp,
                 [&](const std::string& body) { return ReadXmAddr(body, wanted, &a); }))
    return NPC_FALSE;
  char text[2048];
  // The values not being changed are returned as the device reported them. The new addresses are
  // in the hexadecimal form and need no escaping.
  int n = std::snprintf(
      text, sizeof text,
      "{ \"DeviceID\" : \"%s\", \"GateWay\" : \"%s\", \"HostIP\" : \"%s\", \"HostName\" : \"%s\", "
      "\"HttpPort\" : %d, \"MAC\" : \"%s\", \"MaxBps\" : %d, \"MonMode\" : \"%s\", \"SSLPort\" : "
      "%d, \"Submask\" : \"%s\", \"TCPMaxConn\" : %d, \"TCPPort\" : %d, \"TransferPlan\" : "
      "\"%s\", \"UDPPort\" : %d, \"UseHSDownLoad\" : %s }",
      E(a.devId).c_str(), gw.c_str(), ip.c_str(), E(a.hostName).c_str(), a.httpPort,
      E(a.mac).c_str(), a.maxBps, E(a.monMode).c_str(), a.sslPort, mask.c_str(), a.tcpMaxConn,
      a.tcpPort, E(a.transferPlan).c_str(), a.udpPort, a.useHsDownload ? "true" : "false");
  // snprintf returns the length it needed, so 2048 or more means the JSON was cut off and must not
  // be sent.
  if (n <= 0 || size_t(n) >= sizeof text) return NPC_FALSE;
  // This is broadcast too; the device's own MAC goes along in the text.
  if (!XmSendUdp(sock, kXmSetReq, text)) return NPC_FALSE;
  bool ok = false;
  // The lambda takes the first set answer from the device's address, whatever it says, and leaves
  // the verdict in ok. Silence leaves ok false, so unlike a write over the link, an unanswered
  // address change counts as failed.
  XmRecvUdp(sock, kXmSetRsp, devIp, nullptr, [&](const std::string& body) {
    Doc d(body.c_str());
    NPC_INT ret = 0;
    ok = d.h && d.Int("Ret", &ret) && ret == 100;
    return true;
  });
  return ok ? NPC_TRUE : NPC_FALSE;
}

// Reads the device's DHCP table, switches the entry of the named interface and writes the table
// back, all within one login.
NPC_BOOL NPC_F_MPI_MON_DEVMN_HZXM_ModifyDevDhcp(const NPC_CHAR* devId, const NPC_CHAR*,
                                                const NPC_CHAR* ifName, NPC_INT enable) {
  char user[NPC_D_MPI_MON_DNCW_TEXT_LEN], pwd[NPC_D_MPI_MON_DNCW_TEXT_LEN];
  Conn* c = NPC_F_MPI_MON_DNCW_ConnectDev(devId, user, pwd);
  if (!c) {
    // The connect call may have filled the password in before it failed, so it is wiped on this
    // path too.
    explicit_bzero(pwd, sizeof pwd);
    return NPC_FALSE;
  }
  NPC_DWORD session = 0;
  char sid[64] = {};
  bool logged = XmLogin(c, user, pwd, &session, sid, sizeof sid);
  // The login was the last use of the password, so it is wiped whether or not the login worked.
  explicit_bzero(pwd, sizeof pwd);
  bool ok = false;
  // Serves as a block to break out of, not as a loop: its body ends in a break, so it runs at most
  // once and each exit reaches the disconnect below.
  while (logged) {
    std::string get = "{ \"SessionID\" : \"" + E(sid) + "\", \"Name\" : \"NetWork.NetDHCP\" }";
    if (!XmSendLink(c, 1042, session, get, "NPC_F_MPI_MON_DEVMN_HZXM_SendXmProData_C3_CONFIG_GET"))
      break;
    _NPC_S_PVM_DP_HZXM_PRO_HEAD h;
    std::string body;
    if (XmRecvLink(c, 1043, XmWaitMs(), &h, &body) != 1) break;
    Doc d(body.c_str());
    NPC_INT count = 0;
    if (!d.h ||
        NPC_F_JSON_READER_QueryClildNodeNum(d.h, "\"NetWork.NetDHCP\"", &count) !=
            NPC_D_JSON_RESULT_OK)
      break;
    // The count comes from the device and is limited to the four places of the table that the
    // loops below index.
    if (count > 4) count = 4;
    struct Entry {
      char name[16] = {};
      NPC_BOOL enable = 0;
    } table[4];
    bool parsed = true;
    int found = -1;
    for (int i = 0; i < count; ++i) {
      char p[64];
      // Builds an indexed path, such as "NetWork.NetDHCP"[0]/ for the first entry, with the quotes
      // being part of it.
      std::snprintf(p, sizeof p, "\"NetWork.NetDHCP\"[%d]/", i);
      // Both values of each entry are needed because they are written back. An entry lacking one
      // ends the change before anything is written.
      if (!d.Str(std::string(p) + "Interface", table[i].name, sizeof table[i].name) ||
          !d.Bool(std::string(p) + "Enable", &table[i].enable)) {
        parsed = false;
        break;
      }
      // The first entry of that name wins. A null ifName matches nothing.
      if (found < 0 && ifName && std::strcmp(table[i].name, ifName) == 0) found = i;
    }
    if (!parsed) break;
    // Both sides are reduced to on or off, so an enable of 2 equals a stored 1. An interface not
    // in the table also ends here as success, with nothing written.
    if (found < 0 || (table[found].enable != 0) == (enable != 0)) {
      ok = true;  // nothing to change
      break;
    }
    if (count == 0) break;
    std::string arr = "[ ";
    for (int i = 0; i < count; ++i) {
      // Only the found entry takes the new value. With eth0 on and eth1 off, enabling eth1 writes
      // true for both.
      bool en = i == found ? enable != 0 : table[i].enable != 0;
      if (i > 0) arr += ", ";
      arr += std::string("{ \"Enable\" : ") + (en ? "true" : "false") + ", \"Interface\" : \"" +
             E(table[i].name) + "\" }";
    }
    arr += " ]";
    std::string set = "{ \"SessionID\" : \"" + E(sid) +
                      "\", \"Name\" : \"NetWork.NetDHCP\", \"NetWork.NetDHCP\" : " + arr + " }";
    if (!XmSendLink(c, 1040, session, set, "NPC_F_MPI_MON_DEVMN_HZXM_SendXmProData_C3_CONFIG_SET"))
      break;
    // No answer in time counts as done here, because a DHCP change can take the device off its
    // address.
    ok = XmWriteOutcome(c, 1041);
    break;
  }
  NPC_F_MPI_MON_DNCW_DisconnectDev(c);
  return ok ? NPC_TRUE : NPC_FALSE;
}

NPC_BOOL NPC_F_MPI_MON_DEVMN_HZXM_ModifyDevPwd(const NPC_CHAR* devId, const NPC_CHAR*,
                                               const NPC_CHAR* oldPwd, const NPC_CHAR* newPwd) {
  char user[NPC_D_MPI_MON_DNCW_TEXT_LEN], pwd[NPC_D_MPI_MON_DNCW_TEXT_LEN];
  Conn* c = NPC_F_MPI_MON_DNCW_ConnectDev(devId, user, pwd);
  // The password that came with the connection is not used here; the login below takes the
  // caller's old password, so this copy is wiped at once.
  explicit_bzero(pwd, sizeof pwd);
  if (!c) return NPC_FALSE;
  NPC_DWORD session = 0;
  char sid[64] = {};
  bool ok = false;
  // Logging in with the old password means a wrong one fails here, before any change is requested.
  if (XmLogin(c, user, oldPwd ? oldPwd : "", &session, sid, sizeof sid)) {
    // The request carries MD5 digests in place of the two passwords. A null password is hashed as
    // an empty one.
    char newHash[9] = {}, oldHash[9] = {};
    NPC_TOOLS_MD5_MD5Encrypt(newHash, newPwd ? newPwd : "");
    NPC_TOOLS_MD5_MD5Encrypt(oldHash, oldPwd ? oldPwd : "");
    std::string text = "{ \"EncryptType\" : \"MD5\", \"NewPassWord\" : \"" + E(newHash) +
                       "\", \"PassWord\" : \"" + E(oldHash) + "\", \"SessionID\" : \"" + E(sid) +
                       "\", \"UserName\" : \"" + E(user) + "\" }";
    // The digests stand in for the passwords, so they are wiped as well; the copy in the request
    // text is wiped by XmSendLink.
    explicit_bzero(newHash, sizeof newHash);
    explicit_bzero(oldHash, sizeof oldHash);
    if (XmSendLink(c, 1488, session, text,
                   "NPC_F_MPI_MON_DEVMN_HZXM_SendXmProData_C20_MODIFYPASSWORD_REQ"))
      ok = XmWriteOutcome(c, 1489);
  }
  NPC_F_MPI_MON_DNCW_DisconnectDev(c);
  return ok ? NPC_TRUE : NPC_FALSE;
}

// ---------------------------------------------------------------- GZJK manager

NPC_BOOL NPC_F_MPI_MON_DEVMN_GZJK_ModifyDevPwd(const NPC_CHAR* devId, const NPC_CHAR*,
                                               const NPC_CHAR* oldPwd, const NPC_CHAR* newPwd) {
  char user[NPC_D_MPI_MON_DNCW_TEXT_LEN], pwd[NPC_D_MPI_MON_DNCW_TEXT_LEN];
  Conn* c = NPC_F_MPI_MON_DNCW_ConnectDev(devId, user, pwd);
  explicit_bzero(pwd, sizeof pwd);
  if (!c) return NPC_FALSE;
  const NPC_S_MPI_MON_LanToolSettings& set = NPC_F_MPI_MON_LanToolSettings();
  bool ok = false;
  // Runs once and is left by break, so that each failure still reaches the disconnect.
  for (;;) {
    // The GZJK module's own request text; its Host line carries the LAN
    // address of the module's preamble setting.
    std::string pre = NPC_F_PVM_DP_GZJK_LongPreamble();
    if (!NPC_F_MPI_MON_DNCW_SendData(c, reinterpret_cast<const NPC_BYTE*>(pre.data()),
                                     NPC_INT(pre.size())))
      break;
    // Leaves a pause, taken from the settings, between the preamble and the command.
    npc::Clock::SleepMs(uint64_t(set.iGzjkPauseMs));
    // Each text at most 13 characters; the builder refuses longer ones.
    NPC_GZJK_BYTES cmd;
    if (!NPC_F_PVM_DP_GZJK_PGT_Generate_MODIFY_DEV_PWD(user, S(oldPwd), S(newPwd), &cmd)) break;
    cmd.resize(80, 0);  // the command ends with two zero bytes after its body
    bool sent = NPC_F_MPI_MON_DNCW_SendData(c, cmd.data(), NPC_INT(cmd.size())) != 0;
    // Wiped before the send result is looked at, so the passwords are cleared after a failed send
    // too.
    explicit_bzero(cmd.data(), cmd.size());
    if (!sent) break;
    NPC_BYTE* buf = nullptr;
    NPC_INT cap = 0;
    const uint64_t end = npc::Clock::NowMs() + uint64_t(set.iGzjkWaitSec) * 1000;
    while (npc::Clock::NowMs() < end) {
      NPC_INT len = 0, moved = 0;
      if (!NPC_F_MPI_MON_DNCW_RecvData(c, &buf, &cap, &len, &moved, 100)) continue;
      if (moved) break;
      // The result lies in bytes 36 and 37, hence at least 38 bytes. Packets that do not start
      // with JK_O, or that hold another number than 28 at offset 8, are skipped and the wait goes
      // on.
      if (len < 38 || std::memcmp(buf, "JK_O", 4) != 0 || RdLe32(buf + 8) != 28) continue;
      // A 16-bit result of zero means the password was changed. When the time runs out or the link
      // ends, ok stays false, so silence counts as failure here, unlike for XM.
      ok = RdLe16(buf + 36) == 0;
      break;
    }
    std::free(buf);
    break;
  }
  NPC_F_MPI_MON_DNCW_DisconnectDev(c);
  return ok ? NPC_TRUE : NPC_FALSE;
}

NPC_BOOL NPC_F_MPI_MON_DEVMN_GZJK_ModifyDevIpaddr(const NPC_CHAR*, const NPC_CHAR*,
                                                  const NPC_CHAR*, const NPC_CHAR*,
                                                  const NPC_CHAR*, const NPC_CHAR*) {
  return NPC_TRUE;
}

NPC_BOOL NPC_F_MPI_MON_DEVMN_GZJK_ModifyDevDhcp(const NPC_CHAR*, const NPC_CHAR*, const NPC_CHAR*,
                                                NPC_INT) {
  return NPC_TRUE;
}

// ---------------------------------------------------------------- one-shot LAN requests

NPC_BOOL NPC_F_MPI_MON_CLT_QueryNtsDevParam(const NPC_CHAR* devId,
                                            _NPC_S_MPI_MON_CLT_NTS_DEV_PARAM* record) {
  if (!record) return NPC_FALSE;
  std::vector<NPC_BYTE> answer;
  // Result 0 alone is not enough, as it can come without any bytes; there would then be nothing to
  // parse.
  if (Trans(NPC_D_NSCOMMN_MSG_QUERY_NTS_PARAM, npc::lansearch::BodyQueryNtsParam(S(devId)), 10000,
            &answer) != 0 ||
      answer.empty())
    return NPC_FALSE;
  _NPC_S_MPI_MON_SEARCH_NTS_PARAM p{};
  if (!npc::lansearch::ParseNtsParamAnswer(answer.data(), NPC_INT(answer.size()), &p))
    return NPC_FALSE;
  // The caller's record is first touched here, after the answer has been parsed, so a failed query
  // leaves it as it was.
  std::memset(record, 0, sizeof *record);
  // The id is the one that was asked for, not one taken from the answer.
  WrFixedStr(reinterpret_cast<NPC_BYTE*>(record->sDevId), sizeof record->sDevId, S(devId));
  WrFixedStr(reinterpret_cast<NPC_BYTE*>(record->sText1), sizeof record->sText1, p.sText1);
  record->usValue1 = p.usValue1;
  record->dwValue2 = p.dwValue2;
  record->dwValue3 = p.dwValue3;
  record->usValue4 = p.usValue4;
  record->dwValue5 = p.dwValue5;
  WrFixedStr(reinterpret_cast<NPC_BYTE*>(record->sText2), sizeof record->sText2, p.sText2);
  record->usValue6 = p.usValue6;
  return NPC_TRUE;
}

NPC_BOOL NPC_F_MPI_MON_CLT_ModifyDevRegSrvAddr(const NPC_CHAR* devId, const NPC_CHAR* serverAddr,
                                               NPC_USHORT port) {
  // False covers both a refusal and no answer within ten seconds.
  return Trans(NPC_D_NSCOMMN_MSG_SET_REG_SERVER,
               npc::lansearch::BodySetRegServer(S(devId), S(serverAddr), port), 10000) == 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_ModifyDevTraceParam(const NPC_CHAR* devId, NPC_DWORD value1,
                                               NPC_DWORD value2, NPC_USHORT value3,
                                               NPC_DWORD value4, const NPC_CHAR* text,
                                               NPC_USHORT value5) {
  // As with the other requests, only result 0 is success. A null text goes out as an empty one.
  return Trans(NPC_D_NSCOMMN_MSG_SET_TRACE_PARAM,
               npc::lansearch::BodySetTraceParam(S(devId), value1, value2, value3, value4, S(text),
                                                 value5),
               10000) == 0;
}

NPC_INT NPC_F_MPI_MON_CLT_ModifyDevId(const NPC_CHAR* macText, const NPC_CHAR* newDevId) {
  NPC_BYTE mac[6];
  Mac(macText, mac);
  NPC_INT r = Trans(NPC_D_NSCOMMN_MSG_MODIFY_DEVID, npc::lansearch::BodyModifyDevId(mac, S(newDevId)),
                    10000);
  // The answer's own result number is passed on, so this is not a yes-or-no value like its
  // neighbours'. A missing answer, -1 from Trans, is reported as 9.
  return r < 0 ? 9 : r;
}

NPC_BOOL NPC_F_MPI_MON_CLT_ModifyDevName(NPC_INT vendorId, const NPC_CHAR* devId,
                                         const NPC_CHAR* macText, const NPC_CHAR* newName) {
  NPC_BYTE mac[6];
  Mac(macText, mac);
  // Waits half as long as the device id change above, five seconds instead of ten.
  return Trans(NPC_D_NSCOMMN_MSG_MODIFY_NAME,
               npc::lansearch::BodyModifyName(NPC_DWORD(vendorId), S(devId), mac, S(newName)),
               5000) == 0;
}

// ---------------------------------------------------------------- dispatch by vendor

NPC_BOOL NPC_F_MPI_MON_CLT_ModifyDevIpaddr(NPC_INT vendorId, const NPC_CHAR* devId,
                                           const NPC_CHAR* macText, const NPC_CHAR* oldIp,
                                           const NPC_CHAR* newIp, const NPC_CHAR* netmask,
                                           const NPC_CHAR* gateway, NPC_INT flag) {
  // The vendor constants are compared as unsigned numbers, so an id with its top bit set still
  // matches although it is negative as NPC_INT.
  switch (NPC_DWORD(vendorId)) {
    case NPC_D_MPI_MON_VENDOR_ZVSP:
      // The flag is passed on for this vendor only; the XM path has no place for it.
      return NPC_F_MPI_MON_DEVMN_ZVSP_ModifyDevIpaddr(devId, macText, oldIp, newIp, netmask,
                                                      gateway, flag);
    case NPC_D_MPI_MON_VENDOR_HZXM:
      return NPC_F_MPI_MON_DEVMN_HZXM_ModifyDevIpaddr(devId, macText, oldIp, newIp, netmask,
                                                      gateway);
    default:
      return NPC_FALSE;
  }
}

NPC_BOOL NPC_F_MPI_MON_CLT_EnableDevDhcp(NPC_INT vendorId, const NPC_CHAR* devId,
                                         const NPC_CHAR* macText, const NPC_CHAR* ifName,
                                         NPC_INT enable) {
  // DHCP changes are offered for XM devices only; for other vendors nothing is sent.
  if (NPC_DWORD(vendorId) != NPC_D_MPI_MON_VENDOR_HZXM) return NPC_FALSE;
  if (!NPC_F_MPI_MON_DEVMN_HZXM_ModifyDevDhcp(devId, macText, ifName, enable)) return NPC_FALSE;
  // Sent only once the device path has succeeded. Its result is not looked at, so the return value
  // reflects the device path alone.
  NPC_F_MPI_MON_DEVMN_Common_ModifyDevDhcp(vendorId, devId, macText, ifName, enable);
  return NPC_TRUE;
}

NPC_BOOL NPC_F_MPI_MON_CLT_ModifyDevPwd(NPC_INT vendorId, const NPC_CHAR* devId,
                                        const NPC_CHAR* macText, const NPC_CHAR* oldPwd,
                                        const NPC_CHAR* newPwd) {
  switch (NPC_DWORD(vendorId)) {
    case NPC_D_MPI_MON_VENDOR_ZVSP:
      // The empty text fills the old-address style third parameter, which the ZVSP function leaves
      // unnamed and does not use.
      return NPC_F_MPI_MON_DEVMN_ZVSP_ModifyDevPwd(devId, macText, "", oldPwd, newPwd);
    case NPC_D_MPI_MON_VENDOR_HZXM:
      // The device is changed first, and only then is the common request sent with the same
      // passwords. True needs both, so false can also mean that the device took the new password
      // and the second step failed.
      if (!NPC_F_MPI_MON_DEVMN_HZXM_ModifyDevPwd(devId, macText, oldPwd, newPwd)) return NPC_FALSE;
      return NPC_F_MPI_MON_DEVMN_Common_ModifyDevPwd(vendorId, devId, macText, oldPwd, newPwd);
    case NPC_D_MPI_MON_VENDOR_GZJK:
      return NPC_F_MPI_MON_DEVMN_GZJK_ModifyDevPwd(devId, macText, oldPwd, newPwd);
    default:
      return NPC_FALSE;
  }
}
