// Server selection and network check. See NPC_NET_STP_McServer.h.
#include "npc/net/NPC_NET_STP_McServer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "npc/net/NPC_NET_SELECT_McServer.h"
#include "npc/net/NPC_RB_UDP_PrWork.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SMP_COM_Packet.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_SYS_Socket.h"
#include "npc/runtime/NPC_SYS_Thread.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

// Runs a small state machine that probes candidate servers over UDP, picks one, and optionally
// hands that server to the NAT check. One pass is a socket-event step followed by a state step,
// made either by the module's own thread or by the owner. Incoming blocks go through the event
// queue and are then matched to probe slots or passed to the NAT module. Probe and state data
// belong to whoever drives the passes; the run flag and state are atomic, and the result has a
// mutex, because other threads touch them.
constexpr NPC_INT kEventQueueSize = 10000;
constexpr NPC_INT kEventPutWaitMs = 2000;
constexpr NPC_INT kPassWaitMs = 100;
constexpr uint64_t kProbeStepMs = 200;
constexpr uint64_t kSelectStepMs = 20;
constexpr uint64_t kNoAnswerMs = 7000;
constexpr uint64_t kRetestSec = 60;
constexpr uint64_t kNatRetrySec = 600;
constexpr uint64_t kNatRecheckSec = 3600;
constexpr uint64_t kNatNeverRanAgoSec = 3570;
constexpr NPC_INT kPortTries = 10;
constexpr NPC_INT kHeadSize = NPC_D_RB_UDP_HEAD_SIZE;
constexpr NPC_INT kFrontSize = 40;

// Probe slot state bits.
constexpr NPC_WORD kProbeSent = 1;
constexpr NPC_WORD kProbeAnswered = 2;
// Set when the send failed or when selection stopped waiting. It does not block a late answer,
// which can still add kProbeAnswered while the port is open.
constexpr NPC_WORD kProbeLost = 4;

// One process-wide counter for the first port tried.
// It advances by one for every port opened and counts 0 to 9, then 0 again.
std::atomic<unsigned> g_iPortStartNum{0};

uint64_t NowMs() { return npc::Clock::NowMs(); }
uint64_t NowSec() { return npc::Clock::NowSec(); }

}  // namespace

// One candidate server with its probe slots. Slots fill in index order, so the last slot being
// sent implies that the earlier ones were too.
struct _NPC_S_NET_STP_UST_SERVER_DATA {
  NPC_DWORD dwIpaddr = 0;  // host order
  NPC_USHORT usPort = 0;
  NPC_USHORT usPort2 = 0;
  NPC_USHORT usConfigured = 0;
  NPC_USHORT usIndex = 0;
  NPC_USHORT usGroup = 0;
  NPC_USHORT usLoad = 0;
  NPC_DWORD dwKeep1 = 0;
  NPC_USHORT usKeep2 = 0;
  struct Probe {
    NPC_DWORD dwSendTick = 0;
    NPC_USHORT usRespMs = 0;
    NPC_USHORT usState = 0;
  } probes[NPC_D_NET_STP_PROBE_NUM];
  // One answered probe is enough; lost ones beside it do not disqualify the server.
  bool Answered() const {
    for (const Probe& p : probes)
      if (p.usState & kProbeAnswered) return true;
    return false;
  }
};

struct _NPC_S_NET_STP_MC_SERVER_DATA {
  // Atomic because the stopping thread clears it while the module thread polls it between steps.
  std::atomic<NPC_BOOL> bRunFlag{0};
  NPC_HANDLE hThread = nullptr;
  NPC_CHAR szSrvName[128] = {};
  NPC_USHORT usSrvPort = 0;
  NPC_BOOL bNatCheck = 0;
  NPC_BOOL bVerbose = 0;
  _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE localTable{};
  NPC_HANDLE hNetServer = nullptr;
  NPC_HANDLE hEventQueue = nullptr;
  NPC_USHORT usUdpPort = 0;
  NPC_DWORD dwUdpPortId = 0;
  bool bUdpOpen = false;
  std::vector<_NPC_S_NET_STP_UST_SERVER_DATA> servers;
  // Written by the driving thread and read by NPC_F_NET_STP_MC_QueryState from any other, hence
  // atomic.
  std::atomic<NPC_INT> iState{NPC_D_NET_STP_STATE_IDLE};
  uint64_t stateSec = 0;
  uint64_t testStartMs = 0;
  uint64_t lastProbeStepMs = 0;
  uint64_t lastSelectStepMs = 0;
  bool bConfiguredAnswered = false;
  uint64_t firstAnswerMs = 0;
  NPC_HANDLE hNatCheck = nullptr;
  uint64_t lastNatCheckSec = 0;  // 0: never
  bool bNatCheckEverRan = false;
  // Guards result and bFinished together, so a reader cannot see the finished flag with a
  // half-written result.
  std::mutex resultMutex;
  _NPC_S_NET_STP_CHECK_RESULT_DATA result{};
  bool bFinished = false;
  // Receive buffer handed to the queue by address and reused for each block; FreeModule releases
  // it through the queue's own free function.
  NPC_BYTE* pEventBuf = nullptr;
  NPC_INT iEventBufSize = 0;
  NPC_INT iEventLen = 0;
  uint64_t lastServerTestSec = 0;
  bool bServerTestEverRan = false;
  NPC_BYTE* pNcSendBuf = nullptr;
  NPC_INT iNcSendBufSize = 0;
};

using Stp = _NPC_S_NET_STP_MC_SERVER_DATA;
using UstServer = _NPC_S_NET_STP_UST_SERVER_DATA;

namespace {

Stp* Mod(NPC_HANDLE h) { return static_cast<Stp*>(h); }

void Verbose(Stp* m, const std::string& text) {
  if (m->bVerbose) NPC_F_LOG_SR_ShowInfo(text.c_str());
}

// Changes only the result code and the finished flag. The server address and NAT fields keep what
// the earlier steps stored, so those must be written before this call.
void SetResult(Stp* m, NPC_INT result) {
  std::lock_guard<std::mutex> lk(m->resultMutex);
  m->result.iResult = result;
  m->bFinished = true;
}

// Copies nothing itself and touches no probe state: it queues the block for DoNetEvent to handle
// later. When the queue has no room within kEventPutWaitMs, the block is dropped with a log entry.
void EventCallback(void* user, NPC_BYTE* block, NPC_INT len) {
  Stp* m = static_cast<Stp*>(user);
  if (!NPC_F_TOOLS_QUEUE_SetData(m->hEventQueue, block, len, kEventPutWaitMs))
    NPC_F_LOG_SR_WriteLog("NPC_F_NET_STP_MC_NetEventCallback NPC_F_TOOLS_QUEUE_SetData fail.", 2);
}

// Can be called with no port open. Clearing bUdpOpen also makes DoNetEvent discard blocks still
// queued for the old port.
void CloseUdpPort(Stp* m) {
  if (m->bUdpOpen) NPC_F_NETCOM_CloseUdpListenByPortId(m->hNetServer, m->dwUdpPortId);
  m->bUdpOpen = false;
  m->dwUdpPortId = 0;
}

// Closes the previous port first, so the module holds at most one. The start number picks a band
// of 1000 ports and a random offset a place in it: start 3 and offset 250 give 33382, then 33385,
// 33388 and so on for ten tries.
bool OpenUdpPort(Stp* m) {
  CloseUdpPort(m);
  NPC_INT start = NPC_INT(g_iPortStartNum.fetch_add(1) % 10);
  NPC_INT port = start * 1000 + NPC_INT(npc::RandomBelow(1000)) + 30132;
  for (NPC_INT i = 0; i < kPortTries; ++i, port += 3) {
    NPC_USHORT p = NPC_USHORT(port);
    NPC_DWORD id = 0;
    if (NPC_F_NETCOM_StartUdpListen(m->hNetServer, &p, &id)) {
      m->usUdpPort = p;
      m->dwUdpPortId = id;
      m->bUdpOpen = true;
      // The NAT check receives this table, so it has to name the port now open.
      m->localTable.usUdpPort = p;
      return true;
    }
  }
  NPC_F_LOG_SR_WriteLog("NPC_F_NET_STP_MC_StartUdpPort NPC_F_NETCOM_StartUdpListen fail.", 2);
  return false;
}

// Sends one server packet inside a plain datagram.
bool SendPlain(Stp* m, const NPC_CHAR* ip, NPC_USHORT port, const NPC_BYTE* packet, NPC_INT len) {
  std::vector<NPC_BYTE> d(size_t(kHeadSize + len));
  NPC_F_RB_UDP_WritePlainHead(d.data(), NPC_INT(d.size()));
  std::memcpy(d.data() + kHeadSize, packet, size_t(len));
  return NPC_F_NETCOM_SendUdpData(m->hNetServer, m->dwUdpPortId, ip, port, d.data(),
                                  NPC_INT(d.size()), 0, 0, 0) != 0;
}

// Fills the slot before sending, since the answer is matched against the stored tick. A failed
// build or send still counts as sent but is marked lost as well, so ProbeStep goes on to the next
// slot and SelectStep does not wait for it.
void SendProbe(Stp* m, UstServer& s, int index) {
  NPC_INT total = 0;
  NPC_BYTE* body = nullptr;
  NPC_BYTE* packet = NPC_F_MON_COM_PACKET_SetPacketHead(
      0, NPC_D_NET_STP_USTP_CNRM_TEST_SERVER, 0, 0, 0, NPC_D_NET_STP_TEST_BODY_SIZE, &total, &body);
  UstServer::Probe& p = s.probes[index];
  p.dwSendTick = NPC_F_SYS_GetTickCount();
  p.usState = kProbeSent;
  if (!packet) {
    p.usState |= kProbeLost;
    return;
  }
  npc::WrLe32(body, s.dwIpaddr);
  npc::WrLe32(body + 4, p.dwSendTick);
  // Probe index in the low four bits and the configured mark in bit 4: index 2 of a configured
  // server gives 0x12. HandleTestAnswer takes both back out of the echoed byte.
  body[8] = NPC_BYTE((index & 0x0F) | (s.usConfigured ? 0x10 : 0));
  NPC_CHAR ip[16];
  NPC_F_SYS_GetIpaddrStrByHost(s.dwIpaddr, ip);
  if (!SendPlain(m, ip, s.usPort, packet, total)) p.usState |= kProbeLost;
  std::free(packet);
  Verbose(m, npc::Format("Send test msg：%s:%d.", ip, s.usPort));
}

bool HasServer(const Stp* m, NPC_DWORD ip) {
  for (const UstServer& s : m->servers)
    if (s.dwIpaddr == ip) return true;
  return false;
}

bool AddServer(Stp* m, NPC_DWORD ip, bool configured) {
  if (m->servers.size() >= size_t(NPC_D_NET_STP_MAX_SERVER_NUM)) {
    NPC_F_LOG_SR_WriteLog("NPC_F_NET_STP_MC_AddTestServer server table full.", 2);
    return false;
  }
  UstServer s;
  s.dwIpaddr = ip;
  // Servers learned from an answer get the configured port too, because the answer's entries are
  // read for their address alone.
  s.usPort = s.usPort2 = m->usSrvPort;
  s.usConfigured = configured ? 1 : 0;
  s.usIndex = NPC_USHORT(m->servers.size());
  m->servers.push_back(s);
  return true;
}

// Turns the configured name into the first candidates and opens the port. Each early return stores
// a failure result but leaves the state idle, so StateStep starts another test once kRetestSec has
// passed since this one began.
void StartServerTest(Stp* m) {
  Verbose(m, "Start check net...");
  std::vector<std::string> addrs;
  if (NPC_F_SYS_SOCKET_CheckIpaddr(m->szSrvName)) {
    addrs.push_back(m->szSrvName);
  } else {
    _NPC_S_SYS_IPADDR* table = nullptr;
    NPC_INT count = 0;
    NPC_INT r = NPC_F_SYS_SOCKET_GetDomainIpAddrTable(m->szSrvName, &table, &count);
    // Codes 0 and 4 both continue with the table that came back; if it holds no address, the empty
    // check below reports the failure.
    if (r != 0 && r != 4) {
      NPC_F_LOG_SR_WriteLog("Check net dns fail.", 2);
      std::free(table);
      SetResult(m, NPC_D_NET_STP_RESULT_DNS_FAIL);
      return;
    }
    for (NPC_INT i = 0; i < count; ++i) addrs.emplace_back(table[i].szIpaddr);
    std::free(table);
    if (addrs.empty()) {
      NPC_F_LOG_SR_WriteLog("Check net ip num error.", 2);
      SetResult(m, NPC_D_NET_STP_RESULT_DNS_FAIL);
      return;
    }
  }
  // Drops the candidates and probe slots of an earlier test, so that old answers cannot count in
  // this one.
  m->servers.clear();
  for (const std::string& a : addrs) {
    NPC_DWORD ip = NPC_F_SYS_IpaddrStrToHostIpaddr(a.c_str());
    // Skips the value 0xFFFFFFFF and repeated addresses. Addresses must be unique because answers
    // are matched to a server by address.
    if (ip == 0xFFFFFFFFu || HasServer(m, ip)) continue;
    AddServer(m, ip, true);
  }
  if (!OpenUdpPort(m)) {
    SetResult(m, NPC_D_NET_STP_RESULT_NO_SOCKET);
    return;
  }
  m->bConfiguredAnswered = false;
  m->testStartMs = NowMs();
  // Zero stands for no step yet, so the first probes leave on the next state step without the 200
  // ms wait.
  m->lastProbeStepMs = 0;
  m->stateSec = NowSec();
  m->iState = NPC_D_NET_STP_STATE_PROBING;
}

// Validates an answer, records its timing and load in the matching slot, then adds any further
// servers it lists. Those start with unsent slots, which keeps ProbeStep in the probing state
// until they have been probed as well.
void HandleTestAnswer(Stp* m, const _NPC_S_NETCOM_DATA_HEAD& ev, const NPC_BYTE* d, NPC_INT len) {
  const NPC_BYTE* pkt = d + kHeadSize;
  NPC_INT pktLen = len - kHeadSize;
  // Reading this before the length check stays in bounds: HandleDatagram has already required the
  // full 40 bytes in front of the body.
  NPC_DWORD bodyLen = npc::RdLe32(pkt + 36);
  // The first test must come first: it makes pktLen - kFrontSize at least 32, so the conversion to
  // unsigned in the second cannot turn a negative length into a huge one.
  if (pktLen < kFrontSize + NPC_D_NET_STP_TEST_BODY_SIZE ||
      bodyLen > NPC_DWORD(pktLen - kFrontSize) ||
      bodyLen < NPC_DWORD(NPC_D_NET_STP_TEST_BODY_SIZE)) {
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_NET_STP_MC_DoNotRbUdpRecvData_USTP_CNRM_TEST_SERVER in_iPacketDataLen fail.", 2);
    return;
  }
  const NPC_BYTE* body = pkt + kFrontSize;
  NPC_DWORD addr = npc::RdLe32(body);
  NPC_DWORD tick = npc::RdLe32(body + 4);
  NPC_BYTE flag = body[8];
  int index = flag & 0x0F;
  if (index >= NPC_D_NET_STP_PROBE_NUM) return;
  // Only from the address and port that was probed, for a probe that was sent.
  NPC_DWORD src = NPC_F_SYS_IpaddrStrToHostIpaddr(ev.szPeerIpaddr);
  UstServer* s = nullptr;
  for (UstServer& x : m->servers)
    if (x.dwIpaddr == addr) s = &x;
  if (!s || src != addr || ev.usPeerPort != s->usPort) return;
  UstServer::Probe& p = s->probes[index];
  // The echoed tick must equal the stored one, which rejects answers to an earlier test. A second
  // copy of an answer is ignored, so the first response time stands.
  if (!(p.usState & kProbeSent) || (p.usState & kProbeAnswered) || p.dwSendTick != tick) return;
  // Unsigned subtraction gives the right interval even if the tick counter wrapped in between; the
  // value is then capped at 65535 to fit its field.
  NPC_DWORD respMs = NPC_F_SYS_GetTickCount() - p.dwSendTick;
  p.usRespMs = NPC_USHORT(respMs > 0xFFFF ? 0xFFFF : respMs);
  p.usState |= kProbeAnswered;
  s->dwKeep1 = npc::RdLe32(body + 12);
  s->usKeep2 = npc::RdLe16(body + 16);
  s->usGroup = npc::RdLe16(body + 18);
  s->usLoad = npc::RdLe16(body + 20);
  NPC_USHORT n = npc::RdLe16(body + 22);
  NPC_CHAR ip[16];
  NPC_F_SYS_GetIpaddrStrByHost(addr, ip);
  Verbose(m, npc::Format("Recv resp msg: %s, time: %dms, srvnum: %d.", ip, int(p.usRespMs), n));
  // Only a configured server's answer ends the wait for kNoAnswerMs; answers from learned servers
  // do not set this flag.
  if ((flag & 0x10) && s->usConfigured && !m->bConfiguredAnswered) {
    m->bConfiguredAnswered = true;
    m->firstAnswerMs = NowMs();
  }
  if (n == 0) return;
  // 28 bytes of head, 40 of front and 32 of body make 100, and each entry adds 8: three servers
  // need exactly 124 bytes. This equality also keeps the reads in the loop below within the
  // datagram.
  if (len != 100 + 8 * NPC_INT(n)) {
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_NET_STP_MC_DoNotRbUdpRecvData_USTP_CNRM_TEST_SERVER in_iPacketDataLen fail.", 2);
    return;
  }
  for (NPC_USHORT i = 0; i < n; ++i) {
    NPC_DWORD more = npc::RdLe32(body + 32 + 8 * i);
    if (more == 0 || more == 0xFFFFFFFFu || HasServer(m, more)) continue;
    // Adding can reallocate the server vector, so s and p must not be used from here on. A full
    // table ends the loop, as no later entry could fit either.
    if (!AddServer(m, more, false)) break;
    NPC_F_SYS_GetIpaddrStrByHost(more, ip);
    Verbose(m, npc::Format("Recv server addr: %s.", ip));
  }
}

// Drains whatever the NAT check wants sent. It is called after creating that module, after each
// answer fed to it and after its timer, since each of these may produce output. An entry without a
// usable address, port or length is logged and skipped.
void SendNatCheckData(Stp* m) {
  NPC_CHAR ip[16];
  NPC_USHORT port = 0;
  NPC_INT len = 0;
  while (NPC_F_NET_NC_GetSendUdpData(m->hNatCheck, ip, &port, &m->pNcSendBuf, &m->iNcSendBufSize,
                                     &len)) {
    if (!ip[0] || port == 0 || len <= 0) {
      NPC_F_LOG_SR_WriteLog("NPC_F_NET_STP_MC_DoNetCheckSendData sPeerIpaddr error.", 2);
      continue;
    }
    SendPlain(m, ip, port, m->pNcSendBuf, len);
  }
}

// Filters and routes one datagram by its function id. The minimum of 68 bytes covers the
// fixed-offset reads here and the body length read in HandleTestAnswer.
void HandleDatagram(Stp* m, const _NPC_S_NETCOM_DATA_HEAD& ev, const NPC_BYTE* d, NPC_INT len) {
  if (len < kHeadSize + kFrontSize) return;
  if (npc::RdLe32(d) != NPC_D_RB_UDP_PACKET_FLAG) return;
  if (npc::RdLe16(d + 20) & NPC_D_RB_UDP_FLAG_RUT) return;  // plain datagrams only
  const NPC_BYTE* pkt = d + kHeadSize;
  NPC_DWORD funcId = npc::RdLe32(pkt + 20);
  if (funcId == NPC_D_NET_NC_USTP_NATC_REQU_MULT_RESP ||
      funcId == NPC_D_NET_NC_USTP_NATC_REQU_IMM_RESP) {
    // The handle exists only while a NAT check is running, so answers that arrive after it has
    // ended are dropped.
    if (m->hNatCheck) {
      NPC_F_NET_NC_InputRecvUdpData(m->hNatCheck, ev.szPeerIpaddr, ev.usPeerPort, pkt,
                                    len - kHeadSize);
      SendNatCheckData(m);
    }
  } else if (funcId == NPC_D_NET_STP_USTP_CNRM_TEST_SERVER) {
    HandleTestAnswer(m, ev, d, len);
  }
}

// Waits in the socket call, then empties the queue without waiting. The port id test discards
// blocks from a port that has since been closed and replaced.
void DoNetEvent(Stp* m, NPC_INT waitMs) {
  NPC_F_NETCOM_DoNetEvent(m->hNetServer, waitMs);
  while (NPC_F_TOOLS_QUEUE_GetDataEx(m->hEventQueue, &m->pEventBuf, &m->iEventLen,
                                     &m->iEventBufSize, 0)) {
    _NPC_S_NETCOM_DATA_HEAD ev;
    if (!NPC_F_NETCOM_ParseDataHead(m->pEventBuf, m->iEventLen, &ev)) continue;
    if (ev.dwEventType != NPC_D_NETCOM_EVENT_DATA || !m->bUdpOpen || ev.dwPortId != m->dwUdpPortId)
      continue;
    HandleDatagram(m, ev, m->pEventBuf + NPC_D_NETCOM_DATA_HEAD_SIZE, NPC_INT(ev.dwBodyLen));
  }
}

// Sends at most one probe per server in each step, so a server's three probes leave at about 0,
// 200 and 400 ms. Probing ends once a configured server has answered and every known server has
// had all its probes, or without such an answer after 7 s.
void ProbeStep(Stp* m) {
  uint64_t now = NowMs();
  if (m->lastProbeStepMs != 0 && now - m->lastProbeStepMs < kProbeStepMs) return;
  m->lastProbeStepMs = now;
  bool allSent = true;
  for (UstServer& s : m->servers) {
    for (int i = 0; i < NPC_D_NET_STP_PROBE_NUM; ++i) {
      if (s.probes[i].usState & kProbeSent) continue;
      SendProbe(m, s, i);
      // One probe per server per step spreads the samples over time instead of sending them in a
      // burst.
      break;
    }
    if (!(s.probes[NPC_D_NET_STP_PROBE_NUM - 1].usState & kProbeSent)) allSent = false;
  }
  if (m->bConfiguredAnswered && allSent) {
    m->stateSec = NowSec();
    m->iState = NPC_D_NET_STP_STATE_SELECTING;
    m->lastSelectStepMs = 0;
  } else if (!m->bConfiguredAnswered && now - m->testStartMs > kNoAnswerMs) {
    CloseUdpPort(m);
    m->stateSec = NowSec();
    m->iState = NPC_D_NET_STP_STATE_DONE;
    SetResult(m, NPC_D_NET_STP_RESULT_NO_SERVER);  // last: a reader then sees the new state
  }
}

// Waits until no outstanding probe can beat the best response time, then chooses by load within
// the fastest server's group. Speed thus decides the group and load decides the server: in a group
// answering in 20 ms at load 50 and 35 ms at load 10, the second is taken.
void SelectStep(Stp* m) {
  uint64_t now = NowMs();
  if (m->lastSelectStepMs != 0 && now - m->lastSelectStepMs < kSelectStepMs) return;
  m->lastSelectStepMs = now;
  int fastest = -1;
  NPC_DWORD minMs = 0xFFFFFFFFu;
  for (size_t i = 0; i < m->servers.size(); ++i)
    for (const auto& p : m->servers[i].probes)
      if ((p.usState & kProbeAnswered) && p.usRespMs < minMs) {
        minMs = p.usRespMs;
        fastest = int(i);
      }
  if (fastest < 0) {
    NPC_F_LOG_SR_WriteLog("NPC_F_NET_STP_MC_DoUdpRecvProc iMinRespSrvIndex fail.", 2);
    return;
  }
  NPC_DWORD tick = NPC_F_SYS_GetTickCount();
  bool waiting = false;
  for (UstServer& s : m->servers)
    for (auto& p : s.probes) {
      if (!(p.usState & kProbeSent) || (p.usState & (kProbeAnswered | kProbeLost))) continue;
      // A probe out for longer than the best time can no longer win. With a best time of 40 ms,
      // one sent 41 ms ago is given up, while one sent exactly 40 ms ago is still waited for.
      if (tick - p.dwSendTick > minMs)
        p.usState |= kProbeLost;
      else
        waiting = true;
    }
  if (waiting) return;
  // Among the servers that answered in the fastest one's group: the least loaded.
  NPC_USHORT group = m->servers[size_t(fastest)].usGroup;
  const UstServer* chosen = nullptr;
  // The fastest server has answered and is in its own group, so chosen is set once this loop ends.
  // Equal loads keep the earlier entry.
  for (const UstServer& s : m->servers)
    if (s.Answered() && s.usGroup == group && (!chosen || s.usLoad < chosen->usLoad)) chosen = &s;
  {
    std::lock_guard<std::mutex> lk(m->resultMutex);
    NPC_F_SYS_GetIpaddrStrByHost(chosen->dwIpaddr, m->result.szSrvIpaddr);
    m->result.usSrvPort = chosen->usPort;
  }
  CloseUdpPort(m);
  m->stateSec = NowSec();
  m->iState = NPC_D_NET_STP_STATE_DECIDING;
  // Lets DecideStep start the NAT check at once rather than under the 600 s retry rule.
  m->bNatCheckEverRan = false;
  m->lastNatCheckSec = 0;
}

// Records the time even when no NAT check was wanted, so the done state lasts a full
// kNatRecheckSec in that case as well.
void FinishOk(Stp* m) {
  m->stateSec = NowSec();
  m->iState = NPC_D_NET_STP_STATE_DONE;
  m->lastNatCheckSec = NowSec();
  m->bNatCheckEverRan = true;
  SetResult(m, NPC_D_NET_STP_RESULT_OK);  // last: a reader then sees the new state
}

// Either finishes directly or starts a NAT check through the chosen server. The server address is
// not cleared after a success, so the hourly return to this state reuses it without another server
// test.
void DecideStep(Stp* m) {
  NPC_CHAR srv[16];
  NPC_USHORT port;
  {
    std::lock_guard<std::mutex> lk(m->resultMutex);
    std::memcpy(srv, m->result.szSrvIpaddr, 16);
    port = m->result.usSrvPort;
  }
  // No server was chosen (none answered): neither a NAT check nor a success
  // can follow; the server test runs again under its 60 s rule.
  if (!srv[0] || port == 0) {
    NPC_F_LOG_SR_WriteLog("NPC_F_NET_STP_MC_StartNetCheckFlow sSrvIpaddr or usSrvPort error.", 2);
    m->stateSec = NowSec();
    m->iState = NPC_D_NET_STP_STATE_IDLE;
    return;
  }
  if (!m->bNatCheck) {
    FinishOk(m);
    return;
  }
  uint64_t now = NowSec();
  if (m->bNatCheckEverRan && now - m->lastNatCheckSec < kNatRetrySec) return;
  // Noted before the attempt, so that a failed port or module creation also waits kNatRetrySec
  // instead of being repeated on each pass.
  m->lastNatCheckSec = now;
  m->bNatCheckEverRan = true;
  if (!OpenUdpPort(m)) return;
  m->hNatCheck = NPC_F_NET_NC_CreateModule(srv, port, &m->localTable);
  if (!m->hNatCheck) {
    NPC_F_LOG_SR_WriteLog("NPC_F_NET_STP_MC_StartNetCheckFlow NPC_F_NET_NC_CreateModule fail.", 2);
    return;
  }
  SendNatCheckData(m);
  Verbose(m, "Start check network type.");
  m->stateSec = NowSec();
  m->iState = NPC_D_NET_STP_STATE_NAT_CHECKING;
}

// Drives the NAT check one step at a time. Its results are copied out before the module is
// destroyed, and FinishOk publishes them last.
void NatStep(Stp* m) {
  NPC_F_NET_NC_Timer(m->hNatCheck);
  SendNatCheckData(m);
  if (!NPC_F_NET_NC_IfCheckOver(m->hNatCheck)) return;
  {
    std::lock_guard<std::mutex> lk(m->resultMutex);
    NPC_F_NET_NC_GetCheckResult(m->hNatCheck, &m->result.iNatType, &m->result.iNatSubType,
                                m->result.szMappedIpaddr, &m->result.usMappedPort);
  }
  NPC_F_NET_NC_DestroyModule(m->hNatCheck);
  m->hNatCheck = nullptr;
  FinishOk(m);
}

void StateStep(Stp* m) {
  switch (m->iState.load()) {
    case NPC_D_NET_STP_STATE_IDLE: {
      uint64_t now = NowSec();
      if (!m->bServerTestEverRan || now - m->lastServerTestSec >= kRetestSec) {
        // The start time is taken before the test runs, so the 60 s count from its beginning,
        // whatever its outcome.
        m->bServerTestEverRan = true;
        m->lastServerTestSec = now;
        StartServerTest(m);
      }
      break;
    }
    case NPC_D_NET_STP_STATE_PROBING:
      ProbeStep(m);
      break;
    case NPC_D_NET_STP_STATE_SELECTING:
      SelectStep(m);
      break;
    case NPC_D_NET_STP_STATE_DECIDING:
      DecideStep(m);
      break;
    case NPC_D_NET_STP_STATE_NAT_CHECKING:
      NatStep(m);
      break;
    case NPC_D_NET_STP_STATE_DONE: {
      uint64_t now = NowSec();
      // A NAT check that never ran counts as one 3570 s before this state
      // began, so the flow moves on 30 s after a failed server test.
      uint64_t since = m->bNatCheckEverRan ? now - m->lastNatCheckSec
                                           : kNatNeverRanAgoSec + (now - m->stateSec);
      if (since >= kNatRecheckSec) {
        m->stateSec = now;
        m->iState = NPC_D_NET_STP_STATE_DECIDING;
        // Without this reset, DecideStep would measure its retry wait from the last check;
        // cleared, it starts the next one immediately.
        m->bNatCheckEverRan = false;
      }
      break;
    }
    default:
      break;
  }
}

// Alternates the two steps until told to stop. The flag is checked again after the event wait, so
// that a stop arriving meanwhile does not start another state step.
void ThreadMain(void* arg) {
  Stp* m = static_cast<Stp*>(arg);
  while (m->bRunFlag.load()) {
    DoNetEvent(m, kPassWaitMs);
    if (!m->bRunFlag.load()) break;
    StateStep(m);
  }
}

// Also serves modules that were only partly built, as handles not yet created are null. The socket
// server is closed before the queue is freed, because its callback writes to that queue.
void FreeModule(Stp* m) {
  if (m->hNetServer) NPC_F_NETCOM_CloseNetServer(m->hNetServer);
  if (m->hNatCheck) NPC_F_NET_NC_DestroyModule(m->hNatCheck);
  if (m->hEventQueue) NPC_F_TOOLS_QUEUE_FreeQueue(&m->hEventQueue);
  NPC_F_TOOLS_QUEUE_FreeMemory(&m->pEventBuf);
  std::free(m->pNcSendBuf);
  delete m;
}

}  // namespace

namespace {

// Builds the module for both start functions; each failure after the allocation goes through
// FreeModule and returns null.
Stp* CreateModule(const NPC_CHAR* srvName, NPC_USHORT srvPort, NPC_BOOL natCheck,
                  NPC_BOOL verbose, bool withThread) {
  // The name buffer holds 128 characters including the terminator, so 127 is the longest accepted
  // name; longer ones are refused rather than cut.
  if (!srvName || !srvName[0] || std::strlen(srvName) >= 128 || srvPort == 0) {
    NPC_F_LOG_SR_WriteLog("NPC_F_NET_STP_MC_StartCheckServer in_pSrvName or in_usSrvPort error.",
                          2);
    return nullptr;
  }
  Stp* m = new (std::nothrow) Stp();
  if (!m) {
    NPC_F_LOG_SR_WriteLog("NPC_F_NET_STP_MC_StartCheckServer malloc fail.", 2);
    return nullptr;
  }
  std::snprintf(m->szSrvName, sizeof m->szSrvName, "%s", srvName);
  m->usSrvPort = srvPort;
  m->bNatCheck = natCheck ? 1 : 0;
  m->bVerbose = verbose ? 1 : 0;
  if (!NPC_F_TOOLS_QUEUE_InitQueue(&m->hEventQueue, kEventQueueSize)) {
    NPC_F_LOG_SR_WriteLog("NPC_F_NET_STP_MC_StartCheckServer NPC_F_TOOLS_QUEUE_InitQueue fail.", 2);
    FreeModule(m);
    return nullptr;
  }
  _NPC_S_SYS_IPADDR_TABLE local{};
  if (NPC_F_SYS_SOCKET_QueryLocalIpaddrTable(&local) != 0) {
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_NET_STP_MC_StartCheckServer NPC_F_SYS_SOCKET_QueryLocalIpaddrTable fail.", 2);
    FreeModule(m);
    return nullptr;
  }
  // Takes at most four local addresses; with none found, the count stays 0.
  for (NPC_INT i = 0; i < local.iNum && i < 4; ++i) {
    npc::WrFixedStr(reinterpret_cast<uint8_t*>(m->localTable.szIpaddr[i]), 16, local.szIpaddr[i]);
    m->localTable.iIpaddrNum = i + 1;
  }
  m->hNetServer = NPC_F_NETCOM_StartNetServerByNoThread(&EventCallback, m);
  if (!m->hNetServer) {
    NPC_F_LOG_SR_WriteLog("NPC_F_NET_STP_MC_StartCheckServer NPC_F_NET_STP_MC_StartNetServer fail.",
                          2);
    FreeModule(m);
    return nullptr;
  }
  if (!withThread) return m;
  // Must be set before the thread exists, or ThreadMain could read 0 and return at once.
  m->bRunFlag = 1;
  m->hThread = NPC_F_THREAD_CreateThread(&ThreadMain, m);
  if (!m->hThread) {
    NPC_F_LOG_SR_WriteLog("NPC_F_NET_STP_MC_StartCheckServer NPC_F_THREAD_CreateThread fail.", 2);
    m->bRunFlag = 0;
    FreeModule(m);
    return nullptr;
  }
  return m;
}

}  // namespace

NPC_HANDLE NPC_F_NET_STP_MC_StartCheckServer(const NPC_CHAR* srvName, NPC_USHORT srvPort,
                                             NPC_BOOL natCheck, NPC_BOOL verbose) {
  return CreateModule(srvName, srvPort, natCheck, verbose, true);
}

NPC_HANDLE NPC_F_NET_STP_MC_CreateCheckServer(const NPC_CHAR* srvName, NPC_USHORT srvPort,
                                              NPC_BOOL natCheck, NPC_BOOL verbose) {
  return CreateModule(srvName, srvPort, natCheck, verbose, false);
}

void NPC_F_NET_STP_MC_DoNetEvent(NPC_HANDLE h, NPC_INT waitMs) {
  Stp* m = Mod(h);
  // Ignored for a module with its own thread: two threads would otherwise work on the servers,
  // buffers and timers, which have no lock.
  if (m && !m->hThread) DoNetEvent(m, waitMs);
}

void NPC_F_NET_STP_MC_DoStateStep(NPC_HANDLE h) {
  Stp* m = Mod(h);
  if (m && !m->hThread) StateStep(m);
}

// Clears the flag first, then wakes and waits for the thread, and frees the module last. The
// handle must not be used afterwards.
void NPC_F_NET_STP_MC_StopCheckServer(NPC_HANDLE h) {
  Stp* m = Mod(h);
  if (!m) return;
  m->bRunFlag = 0;
  if (m->hThread) {
    NPC_F_NETCOM_WakeUpNetEvent(m->hNetServer);
    NPC_F_THREAD_WaitExitThread(m->hThread, 5000);
    m->hThread = nullptr;
  }
  FreeModule(m);
}

NPC_BOOL NPC_F_NET_STP_MC_QueryCheckState(NPC_HANDLE h, _NPC_S_NET_STP_CHECK_RESULT_DATA* out) {
  Stp* m = Mod(h);
  if (!m) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(m->resultMutex);
  // Once set, this flag is not cleared, so callers keep getting the latest stored result even
  // while a retry or repeated check is running.
  if (!m->bFinished) return NPC_FALSE;
  if (out) *out = m->result;
  return NPC_TRUE;
}

NPC_INT NPC_F_NET_STP_MC_QueryState(NPC_HANDLE h) {
  Stp* m = Mod(h);
  return m ? m->iState.load() : -1;
}

// Polls 200 times at 100 ms. The first outcome ends the wait, even a failure that the module would
// retry later, and out is left untouched on a time-out. The module is stopped on both paths.
NPC_BOOL NPC_F_NET_STP_MC_SynCheckServer(const NPC_CHAR* srvName, NPC_USHORT srvPort,
                                         NPC_BOOL natCheck, _NPC_S_NET_STP_CHECK_RESULT_DATA* out) {
  NPC_HANDLE h = NPC_F_NET_STP_MC_StartCheckServer(srvName, srvPort, natCheck, NPC_FALSE);
  if (!h) return NPC_FALSE;
  _NPC_S_NET_STP_CHECK_RESULT_DATA r{};
  bool finished = false;
  for (int i = 0; i < 200 && !finished; ++i) {
    NPC_F_SYS_Sleep(100);
    finished = NPC_F_NET_STP_MC_QueryCheckState(h, &r) != 0;
  }
  NPC_BOOL ok = NPC_FALSE;
  if (!finished) {
    NPC_F_LOG_SR_ShowInfo("Test auth server timeout.");
  } else {
    if (out) *out = r;
    if (r.iResult == NPC_D_NET_STP_RESULT_OK)
      ok = NPC_TRUE;
    else
      NPC_F_LOG_SR_ShowInfo("Test auth server fail.");
  }
  NPC_F_NET_STP_MC_StopCheckServer(h);
  return ok;
}
