// Reliable stream over UDP: wire format, connections, data transfer and
// congestion control. See NPC_RB_UDP_PrWork.h for the interface.
#include "npc/net/NPC_RB_UDP_PrWork.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <new>
#include <vector>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_TOOLS_Mit.h"

namespace {

constexpr NPC_INT kHead = NPC_D_RB_UDP_HEAD_SIZE;
constexpr NPC_DWORD kHandshakeStepMs = 500;
constexpr NPC_DWORD kHandshakeTimeoutMs = 19999;  // more than this: give up
constexpr NPC_DWORD kFinTimeoutMs = 59999;
constexpr NPC_DWORD kClosedLingerMs = 29999;
constexpr NPC_DWORD kHoldBackMs = 200;
constexpr NPC_DWORD kProbeIntervalMs = 4000;
// An unanswered probe is sent again after three round trips (at least this
// long), then at doubling intervals, within its 4 s attempt: one lost probe
// or answer no longer keeps the segments small for those 4 s.
constexpr NPC_DWORD kProbeRepeatFloorMs = 200;
constexpr NPC_DWORD kHeartbeatRepeatMs = 4000;
constexpr NPC_DWORD kHeartbeatIdleMs = 30000;
constexpr NPC_DWORD kHeartbeatBusyMs = 2000;
constexpr uint64_t kHeartbeatTimeoutMs = 120000;
constexpr NPC_INT kMaxRetrans = 500;
constexpr NPC_DWORD kRtoCeilingMs = 4999;
constexpr NPC_INT kInitialCwnd = 3640;
constexpr NPC_INT kInitialCeiling = 65536;
// The sender's window after the first loss: kGrowthMss segments more each
// round trip without loss; a loss keeps kCutNum / kCutDen of it, a
// retransmission time-out half.
constexpr NPC_INT kGrowthMss = 3;
constexpr NPC_INT kCutNum = 17;
constexpr NPC_INT kCutDen = 20;
// How far sequence and acknowledgement numbers of a trusted datagram may lie
// from what this side expects: two full windows.
constexpr int64_t kTrustSpan = 2 * int64_t(NPC_D_RB_UDP_RECV_WINDOW);

constexpr NPC_BYTE kNetReportTag = 7;
constexpr NPC_INT kNetReportSize = 24;

// Flag byte of a connection.
constexpr NPC_BYTE kFlagHbOutstanding = 0x01;
constexpr NPC_BYTE kFlagAppTold = 0x02;
constexpr NPC_BYTE kFlagRetransStalled = 0x04;
constexpr NPC_BYTE kFlagMssProbing = 0x08;
constexpr NPC_BYTE kFlagOption = 0x10;

NPC_DWORD Tick() { return NPC_F_SYS_GetTickCount(); }

// Counters of a long-lived connection wrap instead of overflowing.
void Count(NPC_INT& counter) { counter = NPC_INT(NPC_DWORD(counter) + 1u); }
uint64_t NowSec() { return npc::Clock::NowSec(); }

// Elapsed ms since a stored tick; a tick that went back resets the stored
// one to now (and counts as 0 elapsed).
NPC_DWORD Since(NPC_DWORD& stored, NPC_DWORD now) {
  if (int32_t(now - stored) < 0) {
    stored = now;
    return 0;
  }
  return now - stored;
}

}  // namespace

struct _NPC_S_RB_UDP_SEND_AFFIRM_DATA {
  NPC_DWORD dwSeqNum = 0;
  std::vector<NPC_BYTE> datagram;  // 28-byte head + payload
  NPC_DWORD dwLastSendTick = 0;
  NPC_DWORD dwRto = 0;
  NPC_DWORD dwFirstSendTick = 0;
  NPC_INT iRetransNum = 0;
  NPC_WORD usDupAckNum = 0;
  // The loss episode (the connection's count) of its last resend, so that a
  // partial acknowledgement resends it at most once an episode.
  NPC_DWORD dwResentEpisode = 0;
  NPC_INT PayloadLen() const { return NPC_INT(datagram.size()) - kHead; }
};

struct _NPC_S_RB_UDP_LOGIC_CONN_NET_STAT_DATA {
  NPC_INT iSendNum = 0;
  NPC_INT iRecvNum = 0;
  NPC_INT iLastRecvNum = 0;
  NPC_INT iLastPeerSendNum = 0;
  NPC_INT iPeriodRecvNum = 0;
  NPC_INT iPeriodPeerSendNum = 0;
  NPC_INT iOwnLossRate = 0;
  NPC_INT iPeerLossRate = 0;
};

namespace {
struct OutOfOrderSeg {
  NPC_DWORD dwSeqNum;
  std::vector<NPC_BYTE> bytes;
};
}  // namespace

struct _NPC_S_RB_UDP_LOGIC_CONN_DATA {
  NPC_INT iState = NPC_D_RB_UDP_CONN_STATE_CLOSED;
  NPC_DWORD dwStepTimer = 0;
  NPC_DWORD dwFlowTimer = 0;
  uint64_t createSec = 0;
  NPC_DWORD dwConnId = 0;
  NPC_DWORD dwPortId = 0;
  NPC_DWORD dwPeerConnId = 0;
  NPC_DWORD dwPeerIpaddr = 0;
  NPC_WORD usPeerPort = 0;
  NPC_BOOL bPassive = 0;
  NPC_DWORD dwRtt = 0;
  NPC_DWORD dwLastHbRequTick = 0;
  uint64_t lastHbRespMs =
      0;  // clock ms of the last heartbeat answer (or of marking one outstanding)
  NPC_BYTE flags = 0;
  NPC_WORD usMss = NPC_D_RB_UDP_MIN_MSS;
  NPC_WORD usProbeSize = NPC_D_RB_UDP_MIN_MSS;
  NPC_WORD usProbeAttempts = 0;
  NPC_WORD usProbeFailures = 0;
  bool bProbeSent = false;
  NPC_DWORD dwProbeRepeatTick = 0;  // the probe's last send (first or repeat)
  NPC_WORD usProbeRepeats = 0;      // repeats of the current attempt's probe
  // After an answer to a repeated probe the next size waits a repeat
  // interval: the answers to the other copies (a heartbeat answer does not
  // say which request it answers) must not pass for the larger probe's.
  bool bProbeHold = false;
  std::list<OutOfOrderSeg> outOfOrder;
  NPC_INT iRecvWindow = NPC_D_RB_UDP_RECV_WINDOW;
  NPC_DWORD dwRecvNext = 0;
  std::vector<NPC_BYTE> recvBuf;  // unread in-order bytes from recvHead on
  size_t recvHead = 0;
  std::deque<_NPC_S_RB_UDP_SEND_AFFIRM_DATA> waiting;
  NPC_INT iWaitingBytes = 0;
  std::deque<_NPC_S_RB_UDP_SEND_AFFIRM_DATA> unacked;
  NPC_INT iCwnd = kInitialCwnd;
  NPC_DWORD dwSendNext = 0;
  NPC_INT iPeerWindow = 65536;
  // The room the peer's last plain ACK advertised (data segments and
  // heartbeats carry 0 in the field): the window never grows past it.
  NPC_INT iPeerRoom = NPC_D_RB_UDP_RECV_WINDOW;
  // Until the first loss the window grows by every byte acknowledged, so it
  // doubles each round trip. From then on it grows by kGrowthMss segments a
  // round trip, and a loss cuts it by a fraction (once per window of data:
  // until the acknowledgements pass dwRecover, the highest byte sent when
  // the loss was seen), never below iMinWindowMss segments.
  bool bSlowStart = true;
  bool bRecovering = false;
  bool bRecoveryTimedOut = false;  // the episode's cut was a time-out's
  NPC_DWORD dwRecover = 0;
  NPC_DWORD dwEpisode = 0;  // counts the cuts; 0 before the first
  // An acknowledgement of new data restarts every retransmission timer: a
  // segment times out only when neither its own send nor the stream's last
  // forward step lies within its time-out. Without it the segments behind a
  // second hole of one window time out while that hole is being mended.
  NPC_DWORD dwAckProgressTick = 0;
  bool bAckProgress = false;
  NPC_INT iGrowthCredit = 0;  // acknowledged bytes times kGrowthMss, not yet turned into window
  // While recovering, each duplicate acknowledgement says a segment has left
  // the path: the sender may put one more in, up to the peer's room, so the
  // hole does not stall the stream for a round trip.
  NPC_INT iRecoveryRoom = 0;
  NPC_INT iBytesInFlight = 0;
  std::vector<NPC_BYTE> held;
  NPC_DWORD dwHeldTick = 0;
  bool bSendReady = false;
  NPC_INT iMinWindowMss = 7;
  NPC_INT iWindowCeiling = kInitialCeiling;
  NPC_BOOL bIfAppCloseConn = 0;
  NPC_BOOL bCacheSend = 0;
  _NPC_S_RB_UDP_LOGIC_CONN_NET_STAT_DATA stat[2];
  NPC_DWORD dwOobSeq = 0;
  // Totals for diagnostics.
  NPC_INT iRetransTotal = 0;
  NPC_INT iFastRetransTotal = 0;
  bool bRecvCapLogged = false;

  size_t RecvBytes() const { return recvBuf.size() - recvHead; }
  NPC_WORD OptionBits() const { return (flags & kFlagOption) ? NPC_D_RB_UDP_FLAG_OPTION : 0; }
  NPC_DWORD SendUna() const { return unacked.empty() ? dwSendNext : unacked.front().dwSeqNum; }
};

struct _NPC_S_RB_UDP_MODULE_DATA {
  NPC_F_RB_UDP_SEND_CALLBACK sendFn = nullptr;
  void* sendUser = nullptr;
  NPC_F_RB_UDP_OOB_CALLBACK oobFn = nullptr;
  void* oobUser = nullptr;
  _NPC_S_MIT_INDEX_TABLE_DATA* hIndexTable = nullptr;
  std::deque<_NPC_S_RB_UDP_BODY_MSG_DATA> events;
  NPC_INT iHalfOpenNum = 0;
};

using Module = _NPC_S_RB_UDP_MODULE_DATA;
using Conn = _NPC_S_RB_UDP_LOGIC_CONN_DATA;
using Segment = _NPC_S_RB_UDP_SEND_AFFIRM_DATA;

// ------------------------------------------------------------------ heads

void NPC_F_RB_UDP_WriteHead(NPC_BYTE* out, const _NPC_S_RB_UDP_COM_HEAD& h) {
  npc::WrLe32(out + 0, h.dwPacketFlag);
  npc::WrLe32(out + 4, h.dwDestConnId);
  npc::WrLe32(out + 8, h.dwSrcConnId);
  npc::WrLe32(out + 12, h.dwSeqNum);
  npc::WrLe32(out + 16, h.dwAckNum);
  npc::WrLe16(out + 20, h.usFlags);
  npc::WrLe16(out + 22, h.usWindow);
  npc::WrLe16(out + 24, h.usCheckSum);
  npc::WrLe16(out + 26, h.usPacketSize);
}

bool NPC_F_RB_UDP_ReadHead(const NPC_BYTE* p, size_t length, _NPC_S_RB_UDP_COM_HEAD* h) {
  if (!p || !h || length < size_t(kHead)) return false;
  h->dwPacketFlag = npc::RdLe32(p + 0);
  h->dwDestConnId = npc::RdLe32(p + 4);
  h->dwSrcConnId = npc::RdLe32(p + 8);
  h->dwSeqNum = npc::RdLe32(p + 12);
  h->dwAckNum = npc::RdLe32(p + 16);
  h->usFlags = npc::RdLe16(p + 20);
  h->usWindow = npc::RdLe16(p + 22);
  h->usCheckSum = npc::RdLe16(p + 24);
  h->usPacketSize = npc::RdLe16(p + 26);
  return true;
}

void NPC_F_RB_UDP_SealDatagram(NPC_BYTE* d, NPC_INT length) {
  npc::WrLe16(d + 26, NPC_WORD(length));
  npc::WrLe16(d + 24, 0);
  npc::WrLe16(d + 24, NPC_F_SYS_CheckSum(d, kHead));
}

void NPC_F_RB_UDP_WritePlainHead(NPC_BYTE* out, NPC_INT length) {
  std::memset(out, 0, kHead);
  npc::WrLe32(out, NPC_D_RB_UDP_PACKET_FLAG);
  npc::WrLe16(out + 26, NPC_WORD(length));
}

bool NPC_F_RB_UDP_IsPlainDatagram(const NPC_BYTE* data, size_t length) {
  _NPC_S_RB_UDP_COM_HEAD h;
  if (!NPC_F_RB_UDP_ReadHead(data, length, &h)) return false;
  return h.dwPacketFlag == NPC_D_RB_UDP_PACKET_FLAG && h.usPacketSize == length &&
         !(h.usFlags & NPC_D_RB_UDP_FLAG_RUT);
}

// --------------------------------------------------------------- internals
namespace {

Module* Mod(NPC_HANDLE h) { return static_cast<Module*>(h); }

Conn* Find(Module* m, NPC_DWORD id) {
  if (!m || id == 0) return nullptr;
  return static_cast<Conn*>(NPC_F_MIT_QueryDataItemByDataId(m->hIndexTable, id));
}

void PutEvent(Module* m, NPC_DWORD type, const Conn* c, NPC_WORD option, NPC_DWORD result) {
  if (m->events.size() >= size_t(NPC_D_RB_UDP_EVENT_QUEUE_SIZE)) return;  // lost silently
  _NPC_S_RB_UDP_BODY_MSG_DATA e{};
  e.dwMsgType = type;
  e.dwConnId = c->dwConnId;
  e.dwPortId = c->dwPortId;
  e.dwPeerIpaddr = c->dwPeerIpaddr;
  e.usPeerPort = c->usPeerPort;
  e.usOptionFlag = option;
  e.dwResult = result;
  m->events.push_back(e);
}

bool SendRaw(Module* m, NPC_DWORD portId, NPC_DWORD ip, NPC_WORD port, NPC_BYTE* d, NPC_INT len,
             NPC_INT prio) {
  NPC_F_RB_UDP_SealDatagram(d, len);
  if (!m->sendFn) {
    NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_PR_SendUdpData fpSendUdpDataCallback is NULL.", 2);
    return false;
  }
  m->sendFn(m->sendUser, portId, ip, port, d, len, prio, 0, 0);
  return true;
}

// The window's ceiling: its own, and never above the
// room the peer advertises (at least the initial window, so that a full
// receive buffer on the peer does not pin the window at nothing).
NPC_INT WindowCeiling(const Conn* c) {
  return std::min(c->iWindowCeiling, std::max(c->iPeerRoom, kInitialCwnd));
}

// How many bytes may be in flight: the window, widened while recovering.
NPC_INT SendLimit(const Conn* c) {
  NPC_INT extra = std::min(c->iRecoveryRoom, std::max(0, WindowCeiling(c) - c->iCwnd));
  return c->iCwnd + extra;
}

NPC_WORD WindowField(const Conn* c) {
  size_t waiting = c->RecvBytes();
  if (waiting >= 65536) return 0;
  return NPC_WORD(std::min<size_t>(65535, 65536 - waiting));
}

// A control packet (or heartbeat / probe) of a connection, counted as sent.
void SendControl(Module* m, Conn* c, NPC_WORD flags, NPC_DWORD seq, NPC_INT prio,
                 const NPC_BYTE* payload = nullptr, NPC_INT payloadLen = 0,
                 bool windowField = true) {
  std::vector<NPC_BYTE> d(size_t(kHead + payloadLen));
  _NPC_S_RB_UDP_COM_HEAD h;
  h.dwDestConnId = c->dwPeerConnId;
  h.dwSrcConnId = c->dwConnId;
  h.dwSeqNum = seq;
  h.dwAckNum = c->dwRecvNext;
  h.usFlags = NPC_WORD(flags | c->OptionBits());
  h.usWindow = windowField ? WindowField(c) : 0;
  NPC_F_RB_UDP_WriteHead(d.data(), h);
  if (payloadLen > 0) std::memcpy(d.data() + kHead, payload, size_t(payloadLen));
  Count(c->stat[0].iSendNum);
  SendRaw(m, c->dwPortId, c->dwPeerIpaddr, c->usPeerPort, d.data(), NPC_INT(d.size()), prio);
}

void SendAck(Module* m, Conn* c) {
  SendControl(m, c, NPC_D_RB_UDP_PKT_ACK, c->dwSendNext, NPC_D_RB_UDP_PRI_CONTROL);
}

// Bare ACK answering a datagram that has no connection.
void SendBareAck(Module* m, NPC_DWORD portId, NPC_DWORD ip, NPC_WORD port,
                 const _NPC_S_RB_UDP_COM_HEAD& in) {
  NPC_BYTE d[kHead];
  _NPC_S_RB_UDP_COM_HEAD h;
  h.dwDestConnId = in.dwSrcConnId;
  h.dwSrcConnId = in.dwDestConnId;
  h.usFlags = NPC_D_RB_UDP_PKT_ACK;
  NPC_F_RB_UDP_WriteHead(d, h);
  SendRaw(m, portId, ip, port, d, kHead, NPC_D_RB_UDP_PRI_CONTROL);
}

void SendSynAck(Module* m, Conn* c) {
  SendControl(m, c, NPC_D_RB_UDP_PKT_SYNACK, 0, NPC_D_RB_UDP_PRI_CONTROL);
  c->dwSendNext = 1;
}

void SendSyn(Module* m, Conn* c) {
  SendControl(m, c, NPC_D_RB_UDP_PKT_SYN, 0, NPC_D_RB_UDP_PRI_CONTROL);
  c->dwSendNext = 1;
}

void DeleteConn(Module* m, Conn* c) {
  if (!(c->flags & kFlagAppTold) && !c->bIfAppCloseConn) {
    PutEvent(m, NPC_D_RB_UDP_MSG_DISCONNECT, c, 0, 0);
    c->flags |= kFlagAppTold;
  }
  if (c->iState == NPC_D_RB_UDP_CONN_STATE_SYN_RECV && m->iHalfOpenNum > 0) m->iHalfOpenNum--;
  NPC_F_MIT_DeleteDataItem(m->hIndexTable, c->dwConnId);
  delete c;
}

void ResetConn(Module* m, Conn* c) {
  if (!(c->flags & kFlagAppTold) && !c->bIfAppCloseConn) {
    PutEvent(m, NPC_D_RB_UDP_MSG_DISCONNECT, c, 0, 0);
    c->flags |= kFlagAppTold;
  }
  SendControl(m, c, NPC_D_RB_UDP_PKT_RST, c->dwSendNext, NPC_D_RB_UDP_PRI_CONTROL);
  DeleteConn(m, c);
}

void SetState(Module* m, Conn* c, NPC_INT state) {
  if (c->iState == NPC_D_RB_UDP_CONN_STATE_SYN_RECV && state != c->iState && m->iHalfOpenNum > 0)
    m->iHalfOpenNum--;
  if (state == NPC_D_RB_UDP_CONN_STATE_SYN_RECV && c->iState != state) m->iHalfOpenNum++;
  c->iState = state;
}

Conn* CreateConn(Module* m, NPC_DWORD portId, NPC_DWORD ip, NPC_WORD port) {
  Conn* c = new (std::nothrow) Conn();
  if (!c) {
    NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_PR_CreateLogicConnData malloc fail.", 2);
    return nullptr;
  }
  NPC_DWORD id = NPC_F_MIT_AddDataItem(m->hIndexTable, c);
  if (id == 0) {
    NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_PR_CreateLogicConnData NPC_F_MIT_AddDataItem fail.", 2);
    delete c;
    return nullptr;
  }
  c->dwConnId = id;
  c->dwPortId = portId;
  c->dwPeerIpaddr = ip;
  c->usPeerPort = port;
  c->createSec = NowSec();
  c->dwRtt = 30;
  c->flags = kFlagMssProbing;
  c->dwStepTimer = c->dwFlowTimer = Tick();
  return c;
}

// Makes one waiting segment from bytes.
bool MakeSegment(Conn* c, const NPC_BYTE* data, NPC_INT len) {
  try {
    Segment s;
    s.datagram.assign(size_t(kHead), 0);
    s.datagram.insert(s.datagram.end(), data, data + len);
    c->waiting.push_back(std::move(s));
  } catch (const std::bad_alloc&) {
    NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_PR_SendSjDataPacket malloc fail.", 2);
    return false;
  }
  c->iWaitingBytes += len;
  return true;
}

void Flush(Module* m, Conn* c) {
  NPC_DWORD now = Tick();
  if (!c->held.empty() && Since(c->dwHeldTick, now) >= kHoldBackMs) {
    if (MakeSegment(c, c->held.data(), NPC_INT(c->held.size()))) c->held.clear();
  }
  // Data leaves only on an established connection: before, the peer's id is
  // not known; after a FIN, the peer no longer takes data.
  bool canSend = c->iState == NPC_D_RB_UDP_CONN_STATE_ESTABLISHED;
  while (canSend && !c->waiting.empty() &&
         c->iBytesInFlight + c->waiting.front().PayloadLen() < SendLimit(c)) {
    c->unacked.push_back(std::move(c->waiting.front()));
    c->waiting.pop_front();
    Segment& s = c->unacked.back();
    NPC_INT payload = s.PayloadLen();
    _NPC_S_RB_UDP_COM_HEAD h;
    h.dwDestConnId = c->dwPeerConnId;
    h.dwSrcConnId = c->dwConnId;
    h.dwSeqNum = c->dwSendNext;
    h.dwAckNum = c->dwRecvNext;
    h.usFlags = NPC_D_RB_UDP_PKT_DATA;
    NPC_F_RB_UDP_WriteHead(s.datagram.data(), h);
    s.dwSeqNum = c->dwSendNext;
    s.dwLastSendTick = s.dwFirstSendTick = now;
    s.dwRto = 3 * c->dwRtt;
    Count(c->stat[0].iSendNum);
    SendRaw(m, c->dwPortId, c->dwPeerIpaddr, c->usPeerPort, s.datagram.data(),
            NPC_INT(s.datagram.size()), NPC_D_RB_UDP_PRI_DATA);
    c->iBytesInFlight += payload;
    c->iWaitingBytes -= payload;
    c->dwSendNext += NPC_DWORD(payload);
  }
  if (c->bSendReady && c->iWaitingBytes < c->iCwnd) {
    PutEvent(m, NPC_D_RB_UDP_MSG_ALLOW_SEND, c, 0, 0);
    c->bSendReady = false;
  } else if (c->iWaitingBytes >= c->iCwnd) {
    c->bSendReady = true;
  }
}

void ResendSegment(Module* m, Conn* c, Segment& s) {
  Count(c->stat[0].iSendNum);
  SendRaw(m, c->dwPortId, c->dwPeerIpaddr, c->usPeerPort, s.datagram.data(),
          NPC_INT(s.datagram.size()), NPC_D_RB_UDP_PRI_DATA);
}

// Smooths one round-trip sample into the estimate. The floor of 10 ms keeps
// the retransmission time-out (3 x RTT) from reaching 0 on a fast link.
void AddRttSample(Conn* c, NPC_DWORD sample) {
  NPC_DWORD sum = 7 * c->dwRtt + std::max<NPC_DWORD>(sample, 1);
  c->dwRtt = sum < 80 ? 10 : sum / 8;
}

// A loss seen (three duplicate acknowledgements, or a retransmission
// time-out): the window is cut by a fraction once per window of data; a
// time-out within an episode that began with duplicate acknowledgements cuts
// once more.
void CutWindow(Conn* c, bool timeout) {
  c->bSlowStart = false;
  if (c->bRecovering && (c->bRecoveryTimedOut || !timeout)) return;
  c->bRecovering = true;
  c->bRecoveryTimedOut = timeout;
  c->dwRecover = c->dwSendNext;
  c->dwEpisode++;
  c->iGrowthCredit = 0;
  c->iRecoveryRoom = 0;
  const NPC_INT minWindow = c->iMinWindowMss * NPC_INT(c->usMss);
  const int64_t cut = timeout ? int64_t(c->iCwnd) / 2 : int64_t(c->iCwnd) * kCutNum / kCutDen;
  if (c->iCwnd > minWindow) c->iCwnd = NPC_INT(std::max<int64_t>(cut, minWindow));
}

// Window growth for acknowledged bytes.
void GrowWindow(Conn* c, NPC_DWORD ack, NPC_INT acked) {
  if (acked <= 0) return;
  if (c->bRecovering) {
    if (int32_t(ack - c->dwRecover) < 0) return;  // still recovering: no growth
    c->bRecovering = false;
    c->iRecoveryRoom = 0;
  }
  const NPC_INT ceiling = WindowCeiling(c);
  if (c->bSlowStart) {
    c->iCwnd = std::max(c->iCwnd, std::min(c->iCwnd + acked, ceiling));
    return;
  }
  if (c->iCwnd >= ceiling) {
    c->iGrowthCredit = 0;
    return;
  }
  // kGrowthMss segments for each window's worth of acknowledged bytes.
  c->iGrowthCredit += acked * kGrowthMss;
  while (c->iGrowthCredit >= c->iCwnd && c->iCwnd < ceiling) {
    c->iGrowthCredit -= c->iCwnd;
    c->iCwnd = std::min(c->iCwnd + NPC_INT(c->usMss), ceiling);
  }
}

void ProcessAck(Module* m, Conn* c, NPC_DWORD ack, bool pureAck) {
  NPC_DWORD now = Tick();
  if (!c->unacked.empty()) {
    Segment& first = c->unacked.front();
    // After a time-out the copies of data the peer already held each draw an
    // acknowledgement of the point the resends reached: duplicates up to the
    // episode's end say nothing of a new loss.
    // (Two windows past that end, the episode is forgotten.)
    if (c->bRecoveryTimedOut && !c->bRecovering && int32_t(ack - c->dwRecover) > kTrustSpan)
      c->bRecoveryTimedOut = false;
    const bool stale = c->bRecoveryTimedOut && int32_t(ack - c->dwRecover) <= 0;
    if (first.dwSeqNum == ack && first.iRetransNum == 0 && !stale) {
      if (first.usDupAckNum == 2) {
        first.usDupAckNum = 0;
        ResendSegment(m, c, first);
        first.iRetransNum++;
        first.dwLastSendTick = now;
        CutWindow(c, false);
        first.dwResentEpisode = c->dwEpisode;
        Count(c->iFastRetransTotal);
      } else {
        first.usDupAckNum++;
      }
    }
  }
  // Remove every segment that the acknowledgement covers whole.
  NPC_INT acked = 0;
  // Whether it covers a segment resent in this episode and came late enough
  // (half a round trip after the resend) to answer the resend, not its original.
  bool resendAnswered = false;
  while (!c->unacked.empty()) {
    Segment& s = c->unacked.front();
    NPC_DWORD covered = ack - s.dwSeqNum;
    NPC_INT payload = s.PayloadLen();
    if (covered == 0 || covered < NPC_DWORD(payload) ||
        covered > NPC_DWORD(std::max(c->iBytesInFlight, payload)))
      break;
    if (s.iRetransNum == 0 && covered == NPC_DWORD(payload))
      AddRttSample(c, now - s.dwLastSendTick);
    if (s.iRetransNum > 0 && s.dwResentEpisode == c->dwEpisode &&
        now - s.dwLastSendTick >= std::max<NPC_DWORD>(1, c->dwRtt / 2))
      resendAnswered = true;
    c->iBytesInFlight = std::max(0, c->iBytesInFlight - payload);
    acked += payload;
    c->unacked.pop_front();
  }
  if (c->unacked.empty()) c->iBytesInFlight = 0;
  if (acked > 0) {
    c->dwAckProgressTick = now;
    c->bAckProgress = true;
    c->iRecoveryRoom = 0;  // what was acknowledged has made room of its own
    // A partial acknowledgement (short of what was sent when the loss was
    // seen) that answers a resend names the next hole of the same window: it
    // is resent at once, not a round trip later on new duplicates or at its
    // time-out.
    if (resendAnswered && c->bRecovering && int32_t(ack - c->dwRecover) < 0 &&
        !c->unacked.empty()) {
      Segment& hole = c->unacked.front();
      if (hole.dwSeqNum == ack && hole.dwResentEpisode != c->dwEpisode) {
        ResendSegment(m, c, hole);
        hole.iRetransNum++;
        hole.dwLastSendTick = now;
        hole.usDupAckNum = 0;
        hole.dwResentEpisode = c->dwEpisode;
        Count(c->iFastRetransTotal);
      }
    }
  } else if (pureAck && c->bRecovering && !c->unacked.empty() &&
             c->unacked.front().dwSeqNum == ack) {
    c->iRecoveryRoom = std::min(c->iRecoveryRoom + NPC_INT(c->usMss), WindowCeiling(c));
  }
  GrowWindow(c, ack, acked);
  Flush(m, c);
}

// Appends in-order bytes; false when the application's buffer is full.
bool AppendRecv(Conn* c, const NPC_BYTE* p, size_t n) {
  if (c->RecvBytes() + n > size_t(NPC_D_RB_UDP_MAX_RECV_BUF_SIZE)) {
    if (!c->bRecvCapLogged) {
      NPC_F_LOG_SR_WriteLog(
          "NPC_F_RB_UDP_PR_DoRecvData_CONN_STATE_ESTABLISHED receive buffer full.", 2);
      c->bRecvCapLogged = true;
    }
    return false;
  }
  c->bRecvCapLogged = false;
  if (c->recvHead > 0 && c->recvHead >= c->recvBuf.size() / 2) {
    c->recvBuf.erase(c->recvBuf.begin(), c->recvBuf.begin() + ptrdiff_t(c->recvHead));
    c->recvHead = 0;
  }
  try {
    c->recvBuf.insert(c->recvBuf.end(), p, p + n);
  } catch (const std::bad_alloc&) {
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_RB_UDP_PR_DoRecvData_CONN_STATE_ESTABLISHED NPC_F_MEM_MG_AddDataToBuf fail.", 2);
    return false;
  }
  return true;
}

// Offsets relative to the next expected byte.
NPC_DWORD Rel(const Conn* c, NPC_DWORD seq) { return seq - c->dwRecvNext; }

// Stores the parts of [rel, rel + n) that no listed segment holds yet.
void InsertOutOfOrder(Conn* c, NPC_DWORD seq, const NPC_BYTE* p, NPC_DWORD n) {
  NPC_DWORD start = Rel(c, seq);
  NPC_DWORD end = start + n;
  auto it = c->outOfOrder.begin();
  while (start < end) {
    // Skip listed segments that end before start.
    while (it != c->outOfOrder.end() && Rel(c, it->dwSeqNum) + NPC_DWORD(it->bytes.size()) <= start)
      ++it;
    NPC_DWORD pieceEnd = end;
    if (it != c->outOfOrder.end()) {
      NPC_DWORD s = Rel(c, it->dwSeqNum);
      NPC_DWORD e = s + NPC_DWORD(it->bytes.size());
      if (s <= start) {  // start lies inside a listed segment
        start = e;
        ++it;
        continue;
      }
      pieceEnd = std::min(end, s);
    }
    OutOfOrderSeg seg;
    seg.dwSeqNum = c->dwRecvNext + start;
    seg.bytes.assign(p + (start - Rel(c, seq)), p + (pieceEnd - Rel(c, seq)));
    it = c->outOfOrder.insert(it, std::move(seg));
    ++it;
    start = pieceEnd;
  }
}

// Handles a data segment; true when it should be acknowledged.
bool RecvSegment(Module* m, Conn* c, NPC_DWORD seq, const NPC_BYTE* p, NPC_INT len) {
  NPC_DWORD rel = Rel(c, seq);
  NPC_DWORD n = NPC_DWORD(len);
  if (int32_t(rel) < 0) {
    // Starts before the next expected byte: keep only what is new.
    NPC_DWORD behind = 0u - rel;
    if (behind >= n) return true;  // all old: acknowledge again
    p += behind;
    n -= behind;
    seq += behind;
    rel = 0;
  }
  if (rel >= NPC_DWORD(c->iRecvWindow)) return true;  // outside the window: ignored
  n = std::min<NPC_DWORD>(n, NPC_DWORD(c->iRecvWindow) - rel);
  if (rel != 0) {
    InsertOutOfOrder(c, seq, p, n);
    return true;
  }
  if (!AppendRecv(c, p, n)) return false;
  c->dwRecvNext += n;
  // Listed segments that now start at (or before) the next expected byte.
  while (!c->outOfOrder.empty()) {
    OutOfOrderSeg& s = c->outOfOrder.front();
    NPC_DWORD r = Rel(c, s.dwSeqNum);
    NPC_DWORD sz = NPC_DWORD(s.bytes.size());
    if (int32_t(r) > 0) break;
    NPC_DWORD skip = 0u - r;
    if (skip < sz) {
      if (!AppendRecv(c, s.bytes.data() + skip, sz - skip)) break;
      c->dwRecvNext += sz - skip;
    }
    c->outOfOrder.pop_front();
  }
  if (m->events.size() >= size_t(NPC_D_RB_UDP_EVENT_QUEUE_SIZE)) {
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_RB_UDP_PR_DoRecvData_CONN_STATE_ESTABLISHED NPC_F_RB_UDP_PR_SubmitDataToUpApp "
        "fail.",
        2);
    return false;
  }
  PutEvent(m, NPC_D_RB_UDP_MSG_RECV_DATA, c, 0, 0);
  return true;
}

// Sends the probe of the current size: a new attempt, or a repeat of the
// attempt's unanswered probe (the attempt keeps its start tick).
void SendProbe(Module* m, Conn* c, bool repeat = false) {
  std::vector<NPC_BYTE> payload(c->usProbeSize, 0xBB);
  SendControl(m, c, NPC_D_RB_UDP_PKT_HB_REQU, c->dwSendNext, NPC_D_RB_UDP_PRI_HEARTBEAT,
              payload.data(), NPC_INT(payload.size()), false);
  c->dwProbeRepeatTick = Tick();
  if (repeat) {
    c->usProbeRepeats++;
  } else {
    c->dwLastHbRequTick = c->dwProbeRepeatTick;
    c->usProbeRepeats = 0;
  }
  c->bProbeSent = true;
  c->bProbeHold = false;
}

// How long after the probe's last send it is repeated (or, held, the next
// size sent): three round trips, at least kProbeRepeatFloorMs, doubled for
// each repeat already sent.
NPC_DWORD ProbeRepeatWait(const Conn* c, NPC_WORD repeats) {
  NPC_DWORD base = std::max<NPC_DWORD>(kProbeRepeatFloorMs, 3 * std::min<NPC_DWORD>(c->dwRtt, 5000));
  return base << std::min<NPC_WORD>(repeats, 4);
}

void HandleNetReport(Conn* c, const NPC_BYTE* p, NPC_INT len) {
  if (len < kNetReportSize) {
    NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_PR_DoNetStatReport iDataLen error.", 2);
    return;
  }
  NPC_DWORD which = npc::RdLe32(p + 4);
  if (which > 1) return;
  NPC_DWORD peerSent = npc::RdLe32(p + 8);
  NPC_DWORD reset = npc::RdLe32(p + 16);
  NPC_INT peerLoss = NPC_INT(npc::RdLe32(p + 20));
  _NPC_S_RB_UDP_LOGIC_CONN_NET_STAT_DATA& st = c->stat[which];
  if (reset) {
    st.iRecvNum = 0;
    st.iLastRecvNum = st.iLastPeerSendNum = st.iPeriodRecvNum = st.iPeriodPeerSendNum = 0;
    st.iOwnLossRate = 0;
  } else {
    int64_t sent = int64_t(int32_t(peerSent)) - st.iLastPeerSendNum;
    int64_t recv = int64_t(st.iRecvNum) - st.iLastRecvNum;
    if (sent < recv) sent = recv;
    st.iOwnLossRate = sent <= 0 ? 0 : NPC_INT((sent - recv) * 100 / sent);
    st.iPeriodPeerSendNum = NPC_INT(std::clamp<int64_t>(sent, INT32_MIN, INT32_MAX));
    st.iPeriodRecvNum = NPC_INT(std::clamp<int64_t>(recv, INT32_MIN, INT32_MAX));
    st.iLastPeerSendNum = NPC_INT(peerSent);
    st.iLastRecvNum = st.iRecvNum;
  }
  st.iPeerLossRate = peerLoss;
}

// Received on an established connection, after the common checks.
void RecvEstablished(Module* m, Conn* c, const _NPC_S_RB_UDP_COM_HEAD& h, const NPC_BYTE* d,
                     NPC_INT len) {
  NPC_DWORD now = Tick();
  if (h.usFlags & NPC_D_RB_UDP_FLAG_HEARTBEAT) {
    if (!(h.usFlags & NPC_D_RB_UDP_FLAG_ACK)) {
      SendControl(m, c, NPC_D_RB_UDP_PKT_HB_RESP, c->dwSendNext, NPC_D_RB_UDP_PRI_HEARTBEAT);
      return;
    }
    // Only an answer to a request of ours counts.
    bool asked =
        (c->flags & kFlagMssProbing) ? c->bProbeSent : (c->flags & kFlagHbOutstanding) != 0;
    if (!asked) return;
    // Which copy of a repeated probe was answered is not known: no sample.
    const bool repeated = (c->flags & kFlagMssProbing) && c->usProbeRepeats > 0;
    if (!repeated) AddRttSample(c, now - c->dwLastHbRequTick);
    if (c->flags & kFlagMssProbing) {
      c->usMss = c->usProbeSize;
      c->lastHbRespMs = npc::Clock::NowMs();
      c->bProbeSent = false;
      if (c->usProbeSize >= NPC_D_RB_UDP_MAX_MSS) {
        c->flags &= NPC_BYTE(~kFlagMssProbing);
      } else {
        c->usProbeSize = NPC_WORD(c->usProbeSize + 100);
        c->usProbeAttempts = 0;
        if (repeated) {
          c->bProbeHold = true;
          c->dwProbeRepeatTick = now;
        } else {
          SendProbe(m, c);
        }
      }
    } else if (c->flags & kFlagHbOutstanding) {
      c->flags &= NPC_BYTE(~kFlagHbOutstanding);
      c->lastHbRespMs = npc::Clock::NowMs();
    }
    return;
  }
  if ((h.usFlags & NPC_D_RB_UDP_PKT_SYNACK) == NPC_D_RB_UDP_PKT_SYNACK) {
    SendAck(m, c);
    return;
  }
  if (h.usFlags & NPC_D_RB_UDP_FLAG_FIN) {
    SendAck(m, c);
    DeleteConn(m, c);
    return;
  }
  c->iPeerWindow = h.usWindow;
  if ((h.usFlags & NPC_WORD(~NPC_D_RB_UDP_FLAG_OPTION)) == NPC_D_RB_UDP_PKT_ACK) {
    c->iPeerRoom = h.usWindow;
  }
  if ((h.usFlags & NPC_D_RB_UDP_FLAG_DATA) && !c->bIfAppCloseConn) {
    NPC_INT payload = len - kHead;
    if (payload <= 0) {
      NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_PR_DoRecvData_CONN_STATE_ESTABLISHED iSjDataLen <= 0.",
                            2);
    } else if (RecvSegment(m, c, h.dwSeqNum, d + kHead, payload)) {
      SendAck(m, c);
    }
  }
  if (h.usFlags & NPC_D_RB_UDP_FLAG_ACK)
    ProcessAck(m, c, h.dwAckNum,
               (h.usFlags & NPC_WORD(~NPC_D_RB_UDP_FLAG_OPTION)) == NPC_D_RB_UDP_PKT_ACK);
}

// A datagram that may move the connection or reset it: it must come from
// the stored peer and carry numbers that fit this connection.
bool Trusted(const Conn* c, const _NPC_S_RB_UDP_COM_HEAD& h) {
  if (c->dwPeerConnId != 0 && h.dwSrcConnId != c->dwPeerConnId) return false;
  if (c->iState == NPC_D_RB_UDP_CONN_STATE_SYN_SEND) {
    return (h.usFlags & NPC_D_RB_UDP_FLAG_ACK) && h.dwAckNum == c->dwSendNext;
  }
  int64_t seqOff = int64_t(int32_t(h.dwSeqNum - c->dwRecvNext));
  if (seqOff < -kTrustSpan || seqOff > kTrustSpan) return false;
  if (h.usFlags & NPC_D_RB_UDP_FLAG_ACK) {
    NPC_DWORD lowest = c->SendUna() - NPC_DWORD(kTrustSpan);
    if (h.dwAckNum - lowest > c->dwSendNext - lowest) return false;
  }
  return true;
}

void RecvForConn(Module* m, Conn* c, NPC_DWORD ip, NPC_WORD port, const _NPC_S_RB_UDP_COM_HEAD& h,
                 const NPC_BYTE* d, NPC_INT len) {
  if (h.usFlags & NPC_D_RB_UDP_FLAG_OOB) {
    Count(c->stat[1].iRecvNum);
    const NPC_BYTE* payload = d + kHead;
    NPC_INT plen = len - kHead;
    if (plen > 0 && payload[0] == kNetReportTag) HandleNetReport(c, payload, plen);
    if (m->oobFn) m->oobFn(m->oobUser, c->dwConnId, ip, port, h.dwSeqNum, payload, plen);
    return;
  }
  Count(c->stat[0].iRecvNum);
  bool moved = ip != c->dwPeerIpaddr || port != c->usPeerPort;
  if ((h.usFlags & NPC_D_RB_UDP_FLAG_RST) || moved) {
    if (!Trusted(c, h)) {
      NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_PR_InputRecvUdpData untrusted reset or address change.",
                            2);
      return;
    }
    if (h.usFlags & NPC_D_RB_UDP_FLAG_RST) {
      DeleteConn(m, c);
      return;
    }
    c->dwPeerIpaddr = ip;
    c->usPeerPort = port;
  }
  NPC_DWORD now = Tick();
  switch (c->iState) {
    case NPC_D_RB_UDP_CONN_STATE_SYN_RECV:
      if (h.usFlags & NPC_D_RB_UDP_FLAG_FIN) {
        SendAck(m, c);
        DeleteConn(m, c);
      } else if ((h.usFlags & NPC_D_RB_UDP_FLAG_SYN) && !(h.usFlags & NPC_D_RB_UDP_FLAG_ACK)) {
        c->dwRecvNext = h.dwSeqNum + 1;
        SendSynAck(m, c);
      } else if (h.usFlags & NPC_D_RB_UDP_FLAG_ACK) {
        SetState(m, c, NPC_D_RB_UDP_CONN_STATE_ESTABLISHED);
        NPC_DWORD rtt = now - c->dwStepTimer;
        c->dwRtt = rtt == 0 ? 30 : rtt;
        PutEvent(m, NPC_D_RB_UDP_MSG_CONNECT_REQU, c, (c->flags & kFlagOption) ? 1 : 0, 0);
        // The handshake's last ACK may have been lost and this be the first
        // data segment: take it as such.
        if (h.usFlags & NPC_D_RB_UDP_FLAG_DATA) RecvEstablished(m, c, h, d, len);
      }
      break;
    case NPC_D_RB_UDP_CONN_STATE_SYN_SEND:
      if ((h.usFlags & NPC_D_RB_UDP_PKT_SYNACK) == NPC_D_RB_UDP_PKT_SYNACK) {
        c->dwPeerConnId = h.dwSrcConnId;
        c->dwRecvNext = h.dwSeqNum + 1;
        int32_t rtt = int32_t(now - c->dwStepTimer);
        c->dwRtt = rtt > 0 ? NPC_DWORD(rtt) : 30;
        SendAck(m, c);
        SetState(m, c, NPC_D_RB_UDP_CONN_STATE_ESTABLISHED);
        PutEvent(m, NPC_D_RB_UDP_MSG_CONNECT_RESULT, c, 0, 0);
        Flush(m, c);  // bytes written while the handshake ran
      }
      break;
    case NPC_D_RB_UDP_CONN_STATE_ESTABLISHED:
      RecvEstablished(m, c, h, d, len);
      break;
    case NPC_D_RB_UDP_CONN_STATE_FIN_WAIT1:
      if (h.usFlags & NPC_D_RB_UDP_FLAG_FIN) {
        c->dwRecvNext = h.dwSeqNum + 1;
        SendAck(m, c);
      }
      if (h.usFlags & NPC_D_RB_UDP_FLAG_ACK) DeleteConn(m, c);
      break;
    default:
      break;
  }
}

bool PassiveExists(Module* m, NPC_DWORD portId, NPC_DWORD ip, NPC_WORD port, NPC_DWORD peerId) {
  NPC_DWORD id = 0;
  for (void* p = NPC_F_MIT_QueryFirstData(m->hIndexTable, &id); p;
       p = NPC_F_MIT_QueryNextData(m->hIndexTable, &id)) {
    Conn* c = static_cast<Conn*>(p);
    if (c->dwPortId == portId && c->dwPeerIpaddr == ip && c->usPeerPort == port &&
        c->dwPeerConnId == peerId)
      return true;
  }
  return false;
}

void EstablishedTimer(Module* m, Conn* c) {
  NPC_DWORD now = Tick();
  // 1. MSS probing (the window moves with acknowledgements and losses).
  if (c->flags & kFlagMssProbing) {
    if (c->bProbeHold) {
      if (Since(c->dwProbeRepeatTick, now) >= ProbeRepeatWait(c, 0)) SendProbe(m, c);
    } else if (!c->bProbeSent || Since(c->dwLastHbRequTick, now) >= kProbeIntervalMs) {
      if (c->bProbeSent) {
        c->usProbeAttempts++;
        if (c->usProbeAttempts >= 3) {
          c->usProbeFailures++;
          c->usProbeAttempts = 0;
          c->usProbeSize = NPC_WORD(std::max<NPC_INT>(NPC_D_RB_UDP_MIN_MSS, c->usProbeSize - 100));
          if (c->usProbeFailures >= 3) {
            c->flags &= NPC_BYTE(~kFlagMssProbing);
            c->bProbeSent = false;
          }
        }
      }
      if (c->flags & kFlagMssProbing) SendProbe(m, c);
    } else if (Since(c->dwProbeRepeatTick, now) >= ProbeRepeatWait(c, c->usProbeRepeats)) {
      SendProbe(m, c, /*repeat=*/true);
    }
  } else {
    // 2. heartbeats.
    if (c->flags & kFlagHbOutstanding) {
      if (npc::Clock::NowMs() - c->lastHbRespMs >= kHeartbeatTimeoutMs) {
        NPC_F_LOG_SR_ShowInfo(
            "NPC_F_RB_UDP_PR_DoStateTimer_ESTABLISHED heartbeat timeout, closeconnect.");
        ResetConn(m, c);
        return;
      }
      if (Since(c->dwLastHbRequTick, now) >= kHeartbeatRepeatMs) {
        SendControl(m, c, NPC_D_RB_UDP_PKT_HB_REQU, c->dwSendNext, NPC_D_RB_UDP_PRI_HEARTBEAT);
        c->dwLastHbRequTick = now;
      }
    } else {
      bool busy = c->iWaitingBytes > 0 || c->iBytesInFlight > 0;
      NPC_DWORD interval = busy ? kHeartbeatBusyMs : kHeartbeatIdleMs;
      if (c->dwLastHbRequTick == 0 || Since(c->dwLastHbRequTick, now) >= interval) {
        SendControl(m, c, NPC_D_RB_UDP_PKT_HB_REQU, c->dwSendNext, NPC_D_RB_UDP_PRI_HEARTBEAT);
        c->dwLastHbRequTick = now;
        c->flags |= kFlagHbOutstanding;
        c->lastHbRespMs = npc::Clock::NowMs();
      }
    }
    if ((c->flags & kFlagRetransStalled) && !(c->flags & kFlagHbOutstanding))
      c->flags &= NPC_BYTE(~kFlagRetransStalled);
  }
  // 3. retransmission.
  for (Segment& s : c->unacked) {
    NPC_DWORD from = s.dwLastSendTick;
    if (c->bAckProgress && int32_t(c->dwAckProgressTick - from) > 0) from = c->dwAckProgressTick;
    NPC_DWORD since = now - from;
    if (int32_t(since) >= 0 && since < s.dwRto) continue;
    s.dwLastSendTick = now;
    if (c->flags & kFlagRetransStalled) continue;
    if (s.iRetransNum >= kMaxRetrans) {
      c->flags |= kFlagRetransStalled;
      if (!(c->flags & kFlagHbOutstanding)) c->dwLastHbRequTick = 0;
      continue;
    }
    if (s.dwRto <= kRtoCeilingMs) s.dwRto += c->dwRtt;
    ResendSegment(m, c, s);
    s.iRetransNum++;
    CutWindow(c, true);
    s.dwResentEpisode = c->dwEpisode;
    Count(c->iRetransTotal);
  }
}

// Runs the state timer (may delete the connection).
void StateTimer(Module* m, Conn* c) {
  NPC_DWORD now = Tick();
  switch (c->iState) {
    case NPC_D_RB_UDP_CONN_STATE_CLOSED:
      if (Since(c->dwFlowTimer, now) > kClosedLingerMs) DeleteConn(m, c);
      break;
    case NPC_D_RB_UDP_CONN_STATE_SYN_RECV:
      if (Since(c->dwStepTimer, now) >= kHandshakeStepMs) {
        c->dwStepTimer = now;
        if (Since(c->dwFlowTimer, now) > kHandshakeTimeoutMs) {
          DeleteConn(m, c);
        } else {
          SendSynAck(m, c);
        }
      }
      break;
    case NPC_D_RB_UDP_CONN_STATE_SYN_SEND:
      if (Since(c->dwStepTimer, now) >= kHandshakeStepMs) {
        c->dwStepTimer = now;
        if (Since(c->dwFlowTimer, now) > kHandshakeTimeoutMs) {
          PutEvent(m, NPC_D_RB_UDP_MSG_CONNECT_RESULT, c, 0, 2);
          c->flags |= kFlagAppTold;
          DeleteConn(m, c);
        } else {
          SendSyn(m, c);
        }
      }
      break;
    case NPC_D_RB_UDP_CONN_STATE_ESTABLISHED:
      EstablishedTimer(m, c);
      break;
    case NPC_D_RB_UDP_CONN_STATE_FIN_WAIT1:
      if (Since(c->dwStepTimer, now) >= kHandshakeStepMs) {
        c->dwStepTimer = now;
        if (Since(c->dwFlowTimer, now) > kFinTimeoutMs) {
          DeleteConn(m, c);
        } else {
          SendControl(m, c, NPC_D_RB_UDP_PKT_FIN, c->dwSendNext, NPC_D_RB_UDP_PRI_CONTROL);
        }
      }
      break;
    default:
      break;
  }
}

NPC_BOOL Setup(Module* m, NPC_DWORD portId, NPC_DWORD ip, NPC_WORD port, NPC_DWORD* connId,
               bool option) {
  if (!m) return NPC_FALSE;
  Conn* c = CreateConn(m, portId, ip, port);
  if (!c) {
    NPC_F_LOG_SR_WriteLog(
        option ? "NPC_F_RB_UDP_SetupEfsLogicConnect NPC_F_RB_UDP_PR_CreateLogicConnData fail."
               : "NPC_F_RB_UDP_SetupLogicConnect NPC_F_RB_UDP_PR_CreateLogicConnData fail.",
        2);
    return NPC_FALSE;
  }
  if (option) c->flags |= kFlagOption;
  c->bPassive = 0;
  SetState(m, c, NPC_D_RB_UDP_CONN_STATE_SYN_SEND);
  SendSyn(m, c);
  if (connId) *connId = c->dwConnId;
  return NPC_TRUE;
}

}  // namespace

// ------------------------------------------------------------------ module

NPC_HANDLE NPC_F_RB_UDP_CreateRbUdpModule(NPC_F_RB_UDP_SEND_CALLBACK sendFn, void* sendUser,
                                          NPC_F_RB_UDP_OOB_CALLBACK oobFn, void* oobUser) {
  Module* m = new (std::nothrow) Module();
  if (!m) {
    NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_CreateRbUdpModule malloc fail.", 2);
    return nullptr;
  }
  m->sendFn = sendFn;
  m->sendUser = sendUser;
  m->oobFn = oobFn;
  m->oobUser = oobUser;
  m->hIndexTable = NPC_F_MIT_CreateIndexTableModule();
  if (!m->hIndexTable) {
    NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_CreateRbUdpModule NPC_F_MIT_CreateIndexTableModule fail.",
                          2);
    delete m;
    return nullptr;
  }
  return m;
}

void NPC_F_RB_UDP_DestroyRbUdpModule(NPC_HANDLE h) {
  Module* m = Mod(h);
  if (!m) return;
  NPC_DWORD id = 0;
  std::vector<Conn*> all;
  for (void* p = NPC_F_MIT_QueryFirstData(m->hIndexTable, &id); p;
       p = NPC_F_MIT_QueryNextData(m->hIndexTable, &id))
    all.push_back(static_cast<Conn*>(p));
  for (Conn* c : all) delete c;
  NPC_F_MIT_DestroyIndexTableModule(m->hIndexTable);
  delete m;
}

void NPC_F_RB_UDP_Timer(NPC_HANDLE h) {
  Module* m = Mod(h);
  if (!m) return;
  NPC_DWORD id = 0;
  void* p = NPC_F_MIT_QueryFirstData(m->hIndexTable, &id);
  while (p) {
    NPC_DWORD cur = id;
    Conn* c = static_cast<Conn*>(p);
    Flush(m, c);
    StateTimer(m, c);  // may delete c
    id = cur;
    p = NPC_F_MIT_QueryNextData(m->hIndexTable, &id);
  }
}

NPC_BOOL NPC_F_RB_UDP_InputRecvUdpData(NPC_HANDLE h, NPC_DWORD portId, NPC_DWORD ip, NPC_WORD port,
                                       const NPC_BYTE* d, NPC_INT len) {
  Module* m = Mod(h);
  if (!m) return NPC_FALSE;
  _NPC_S_RB_UDP_COM_HEAD head;
  if (!d || len < kHead || !NPC_F_RB_UDP_ReadHead(d, size_t(len), &head) ||
      head.dwPacketFlag != NPC_D_RB_UDP_PACKET_FLAG || head.usPacketSize != len) {
    NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_PR_InputRecvUdpData dwPacketFlag or usPacketSize error.",
                          2);
    return NPC_TRUE;
  }
  NPC_BYTE copy[kHead];
  std::memcpy(copy, d, size_t(kHead));
  npc::WrLe16(copy + 24, 0);
  if (NPC_F_SYS_CheckSum(copy, kHead) != head.usCheckSum) {
    NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_PR_InputRecvUdpData NPC_F_SYS_CheckSum fail.", 2);
    return NPC_TRUE;
  }
  if (!(head.usFlags & NPC_D_RB_UDP_FLAG_RUT)) {
    NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_PR_InputRecvUdpData dwFlagRUT is 0.", 2);
    return NPC_TRUE;
  }
  if (head.dwDestConnId != 0) {
    Conn* c = Find(m, head.dwDestConnId);
    if (c) {
      RecvForConn(m, c, ip, port, head, d, len);
    } else if (head.usFlags & NPC_D_RB_UDP_FLAG_FIN) {
      SendBareAck(m, portId, ip, port, head);
    }
    return NPC_TRUE;
  }
  if ((head.usFlags & NPC_D_RB_UDP_FLAG_SYN) && !(head.usFlags & NPC_D_RB_UDP_FLAG_ACK)) {
    if (PassiveExists(m, portId, ip, port, head.dwSrcConnId)) return NPC_TRUE;
    if (m->iHalfOpenNum >= NPC_D_RB_UDP_MAX_HALF_OPEN) {
      NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_PR_InputRecvUdpData too many half-open connections.", 2);
      return NPC_TRUE;
    }
    Conn* c = CreateConn(m, portId, ip, port);
    if (!c) return NPC_FALSE;
    c->dwPeerConnId = head.dwSrcConnId;
    c->dwRecvNext = head.dwSeqNum + 1;
    if (head.usFlags & NPC_D_RB_UDP_FLAG_OPTION) c->flags |= kFlagOption;
    Count(c->stat[0].iRecvNum);
    c->bPassive = 1;
    SetState(m, c, NPC_D_RB_UDP_CONN_STATE_SYN_RECV);
    SendSynAck(m, c);
    c->dwStepTimer = c->dwFlowTimer = Tick();
  } else if (head.usFlags & NPC_D_RB_UDP_FLAG_FIN) {
    SendBareAck(m, portId, ip, port, head);
  }
  return NPC_TRUE;
}

NPC_BOOL NPC_F_RB_UDP_SetupLogicConnect(NPC_HANDLE h, NPC_DWORD portId, NPC_DWORD ip, NPC_WORD port,
                                        NPC_DWORD* connId) {
  return Setup(Mod(h), portId, ip, port, connId, false);
}

NPC_BOOL NPC_F_RB_UDP_SetupEfsLogicConnect(NPC_HANDLE h, NPC_DWORD portId, NPC_DWORD ip,
                                           NPC_WORD port, NPC_DWORD* connId) {
  return Setup(Mod(h), portId, ip, port, connId, true);
}

void NPC_F_RB_UDP_CloseLogicConnect(NPC_HANDLE h, NPC_DWORD connId) {
  Module* m = Mod(h);
  Conn* c = Find(m, connId);
  if (!c || c->bIfAppCloseConn) return;
  c->bIfAppCloseConn = 1;
  switch (c->iState) {
    case NPC_D_RB_UDP_CONN_STATE_SYN_RECV:
    case NPC_D_RB_UDP_CONN_STATE_ESTABLISHED:
      SendControl(m, c, NPC_D_RB_UDP_PKT_FIN, c->dwSendNext, NPC_D_RB_UDP_PRI_CONTROL);
      SetState(m, c, NPC_D_RB_UDP_CONN_STATE_FIN_WAIT1);
      c->dwStepTimer = c->dwFlowTimer = Tick();
      break;
    case NPC_D_RB_UDP_CONN_STATE_SYN_SEND:
      SendControl(m, c, NPC_D_RB_UDP_PKT_RST, c->dwSendNext, NPC_D_RB_UDP_PRI_CONTROL);
      DeleteConn(m, c);
      break;
    default:
      break;
  }
}

NPC_BOOL NPC_F_RB_UDP_GetMsgData(NPC_HANDLE h, _NPC_S_RB_UDP_BODY_MSG_DATA* msg) {
  Module* m = Mod(h);
  if (!m || !msg || m->events.empty()) return NPC_FALSE;
  *msg = m->events.front();
  m->events.pop_front();
  return NPC_TRUE;
}

NPC_INT NPC_F_RB_UDP_RecvData(NPC_HANDLE h, NPC_DWORD connId, NPC_BYTE* buffer, NPC_INT length,
                              NPC_DWORD* portId, NPC_DWORD* ip, NPC_WORD* port) {
  Module* m = Mod(h);
  if (!m) return -1;
  Conn* c = Find(m, connId);
  if (!c) return -2;
  if (c->bIfAppCloseConn) return -3;
  if (portId) *portId = c->dwPortId;
  if (ip) *ip = c->dwPeerIpaddr;
  if (port) *port = c->usPeerPort;
  if (!buffer || length <= 0) return 0;
  size_t n = std::min(c->RecvBytes(), size_t(length));
  if (n == 0) return 0;
  std::memcpy(buffer, c->recvBuf.data() + c->recvHead, n);
  c->recvHead += n;
  if (c->recvHead == c->recvBuf.size()) {
    c->recvBuf.clear();
    c->recvHead = 0;
  }
  return NPC_INT(n);
}

NPC_BOOL NPC_F_RB_UDP_SendData(NPC_HANDLE h, NPC_DWORD connId, const NPC_BYTE* data,
                               NPC_INT length) {
  Module* m = Mod(h);
  if (!m) {
    NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_SendData in_hRbUdpModule error.", 2);
    return NPC_FALSE;
  }
  if (!data || length <= 0) {
    NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_SendData in_pSendDataBuf or in_iSendDataLen error.", 2);
    return NPC_FALSE;
  }
  Conn* c = Find(m, connId);
  if (!c) {
    NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_SendData NPC_F_MIT_QueryDataItemByDataId fail.", 2);
    return NPC_FALSE;
  }
  if (c->bIfAppCloseConn) {
    NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_SendData bIfAppCloseConn is TRUE.", 2);
    return NPC_FALSE;
  }
  NPC_INT mss = c->usMss;
  const NPC_BYTE* p = data;
  NPC_INT left = length;
  try {
    if (c->bCacheSend && !c->held.empty()) {
      NPC_INT held = NPC_INT(c->held.size());
      NPC_INT take = std::min(mss, held + left) - held;
      if (take < 0) take = 0;
      c->held.insert(c->held.end(), p, p + take);
      p += take;
      left -= take;
      if (!MakeSegment(c, c->held.data(), NPC_INT(c->held.size()))) return NPC_FALSE;
      c->held.clear();
    }
    while (left >= mss) {
      if (!MakeSegment(c, p, mss)) return NPC_FALSE;
      p += mss;
      left -= mss;
    }
    if (left > 0) {
      if (c->bCacheSend) {
        c->held.assign(p, p + left);
        c->dwHeldTick = Tick();
      } else if (!MakeSegment(c, p, left)) {
        return NPC_FALSE;
      }
    }
  } catch (const std::bad_alloc&) {
    NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_SendData NPC_F_MEM_MG_AddDataToBuf fail.", 2);
    return NPC_FALSE;
  }
  Flush(m, c);
  return NPC_TRUE;
}

NPC_INT NPC_F_RB_UDP_GetWaitSendDataLen(NPC_HANDLE h, NPC_DWORD connId) {
  Conn* c = Find(Mod(h), connId);
  return c ? c->iBytesInFlight + c->iWaitingBytes : 0;
}

NPC_BOOL NPC_F_RB_UDP_CheckConnIfAllowSend(NPC_HANDLE h, NPC_DWORD connId) {
  Conn* c = Find(Mod(h), connId);
  return (c && c->iWaitingBytes < c->iCwnd) ? NPC_TRUE : NPC_FALSE;
}

void NPC_F_RB_UDP_SetCacheSend(NPC_HANDLE h, NPC_DWORD connId, NPC_BOOL flag) {
  Conn* c = Find(Mod(h), connId);
  if (c) c->bCacheSend = flag ? 1 : 0;
}

NPC_INT NPC_F_RB_UDP_GetConnMSS(NPC_HANDLE h, NPC_DWORD connId) {
  Conn* c = Find(Mod(h), connId);
  return c ? c->usMss : 0;
}

NPC_BOOL NPC_F_RB_UDP_SendOobData(NPC_HANDLE h, NPC_DWORD connId, const NPC_BYTE* data,
                                  NPC_INT length) {
  Module* m = Mod(h);
  Conn* c = Find(m, connId);
  if (!c || !data || length <= 0 || length > 65535 - kHead) {
    NPC_F_LOG_SR_WriteLog("NPC_F_RB_UDP_SendOobData param error.", 2);
    return NPC_FALSE;
  }
  std::vector<NPC_BYTE> d(size_t(kHead + length));
  _NPC_S_RB_UDP_COM_HEAD head;
  head.dwDestConnId = c->dwPeerConnId;
  head.dwSrcConnId = c->dwConnId;
  head.dwSeqNum = c->dwOobSeq++;
  head.usFlags = NPC_WORD(NPC_D_RB_UDP_PKT_OOB | c->OptionBits());
  NPC_F_RB_UDP_WriteHead(d.data(), head);
  std::memcpy(d.data() + kHead, data, size_t(length));
  Count(c->stat[1].iSendNum);
  return SendRaw(m, c->dwPortId, c->dwPeerIpaddr, c->usPeerPort, d.data(), NPC_INT(d.size()),
                 NPC_D_RB_UDP_PRI_DATA)
             ? NPC_TRUE
             : NPC_FALSE;
}

NPC_BOOL NPC_F_RB_UDP_GetNetStatReport(NPC_HANDLE h, NPC_DWORD connId, NPC_INT which,
                                       NPC_INT* recvNum, NPC_INT* sendNum, NPC_INT* periodRecv,
                                       NPC_INT* periodPeerSend, NPC_INT* peerLoss,
                                       NPC_INT* ownLoss) {
  Conn* c = Find(Mod(h), connId);
  if (!c || which < 0 || which > 1) return NPC_FALSE;
  const auto& st = c->stat[which];
  if (recvNum) *recvNum = st.iRecvNum;
  if (sendNum) *sendNum = st.iSendNum;
  if (periodRecv) *periodRecv = st.iPeriodRecvNum;
  if (periodPeerSend) *periodPeerSend = st.iPeriodPeerSendNum;
  if (peerLoss) *peerLoss = st.iPeerLossRate;
  if (ownLoss) *ownLoss = st.iOwnLossRate;
  return NPC_TRUE;
}

NPC_BOOL NPC_F_RB_UDP_SendNetStatReport(NPC_HANDLE h, NPC_DWORD connId, NPC_BOOL resetFlag) {
  Module* m = Mod(h);
  Conn* c = Find(m, connId);
  if (!c) return NPC_FALSE;
  for (NPC_DWORD which = 0; which < 2; ++which) {
    NPC_BYTE r[kNetReportSize] = {};
    r[0] = kNetReportTag;
    r[1] = 1;
    npc::WrLe32(r + 4, which);
    // The out-of-band report's sent count includes both reports.
    NPC_INT sent = c->stat[which].iSendNum + (which == 1 ? 2 : 0);
    npc::WrLe32(r + 8, NPC_DWORD(sent));
    npc::WrLe32(r + 12, NPC_DWORD(c->stat[which].iRecvNum));
    npc::WrLe32(r + 16, resetFlag ? 1u : 0u);
    npc::WrLe32(r + 20, NPC_DWORD(c->stat[which].iOwnLossRate));
    if (!NPC_F_RB_UDP_SendOobData(h, connId, r, kNetReportSize)) return NPC_FALSE;
  }
  return NPC_TRUE;
}

NPC_BOOL NPC_F_RB_UDP_QueryConnInfo(NPC_HANDLE h, NPC_DWORD connId, NPC_S_RB_UDP_CONN_INFO* info) {
  Conn* c = Find(Mod(h), connId);
  if (!c || !info) return NPC_FALSE;
  info->iState = c->iState;
  info->dwPeerConnId = c->dwPeerConnId;
  info->dwPeerIpaddr = c->dwPeerIpaddr;
  info->usPeerPort = c->usPeerPort;
  info->usMss = c->usMss;
  info->bMssProbing = (c->flags & kFlagMssProbing) ? 1 : 0;
  info->iCongestionWindow = c->iCwnd;
  info->iBytesInFlight = c->iBytesInFlight;
  info->iWaitingBytes = c->iWaitingBytes;
  info->iHeldBytes = NPC_INT(c->held.size());
  info->iRecvBufBytes = NPC_INT(c->RecvBytes());
  info->iOutOfOrderNum = NPC_INT(c->outOfOrder.size());
  info->dwRttMs = c->dwRtt;
  info->iRetransTotal = c->iRetransTotal;
  info->iFastRetransTotal = c->iFastRetransTotal;
  return NPC_TRUE;
}

NPC_INT NPC_F_RB_UDP_QueryConnNum(NPC_HANDLE h) {
  Module* m = Mod(h);
  if (!m) return 0;
  NPC_INT n = 0;
  NPC_DWORD id = 0;
  for (void* p = NPC_F_MIT_QueryFirstData(m->hIndexTable, &id); p;
       p = NPC_F_MIT_QueryNextData(m->hIndexTable, &id))
    ++n;
  return n;
}
