/*
 * A background thread resolves a server name, sends coded UDP reports to the resulting address and
 * watches the same socket for the acknowledgement. The start call resets the record, prepares
 * buffer and socket and then launches the thread, whose passes run Resolve, Receive and ReportStep
 * in that order until the run flag drops. The steps communicate through the record: bResolved
 * opens the way from RESOLVING to REPORTING, and a matching answer moves iReportState to ACKED.
 * The stop call clears the flag, waits for the thread and releases what the start acquired.
 */
#include "npc/client/NPC_MPI_MON_MnServer.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SMP_COM_Packet.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_SYS_Socket.h"
#include "npc/runtime/NPC_SYS_SocketWait.h"
#include "npc/runtime/NPC_SYS_Thread.h"

namespace {

constexpr NPC_INT kRecvBufSize = 8192;
constexpr uint64_t kResolveGapMs = 2000;
constexpr uint64_t kReportGapMs = 3000;
constexpr NPC_INT kSendWaitMs = 2000;
constexpr NPC_INT kRecvWaitMs = 100;
constexpr NPC_INT kAckOffsetA = 856;
constexpr NPC_INT kAckOffsetB = 860;

using Server = _NPC_S_MPI_MON_MN_SERVER_DATA;

void Resolve(Server& s) {
  if (s.bResolved || s.iResolveTries.load() >= NPC_D_MPI_MON_MN_MAX_RESOLVE_TRIES) return;
  uint64_t now = npc::Clock::NowMs();
  // The gap applies after a failed attempt, so the first lookup runs at once. The time is stamped
  // before the lookup, so one that itself takes 2 s is followed by the next without a further
  // pause.
  if (s.iResolveTries.load() > 0 && now - s.lastResolveMs < kResolveGapMs) return;
  s.lastResolveMs = now;
  NPC_CHAR ip[16] = {};
  if (NPC_F_SYS_SOCKET_GetNetIpAddr(s.szServerName, ip) == 0) {
    std::memcpy(s.szServerIp, ip, sizeof ip);
    s.bResolved = NPC_TRUE;
  } else {
    s.iResolveTries++;
  }
}

void Receive(Server& s) {
  // This wait of up to 100 ms paces the thread's loop, since the other two steps return
  // immediately when nothing is due.
  if (npc::PollSocketFor(s.hUdpSock, POLLIN, kRecvWaitMs, nullptr, &s.bRunFlag) <= 0) return;
  // len goes in as the buffer's capacity and is afterwards taken as the length of the datagram.
  NPC_INT len = s.iRecvBufSize;
  NPC_CHAR ip[16] = {};
  NPC_USHORT port = 0;
  if (!NPC_F_SYS_SOCKET_RecvFrom(s.hUdpSock, s.pRecvBuf, &len, ip, &port, nullptr, 0)) return;
  s.iRecvDataLen = len;
  // Only the statistics server itself can acknowledge.
  if (!s.bResolved || port != s.usServerPort || std::strcmp(ip, s.szServerIp) != 0) return;
  NPC_DWORD a = 0, b = 0;
  if (NPC_F_MPI_MON_MN_ParseAck(s.pRecvBuf, len, &a, &b)) {
    // Both values are stored before the state, so a reader that sees ACKED finds them in place.
    // The state is not tested here: a late answer still turns GIVEN_UP into ACKED.
    s.dwAckValueA = a;
    s.dwAckValueB = b;
    s.iReportState = NPC_D_MPI_MON_MN_STATE_ACKED;
  }
}

void SendReport(Server& s) {
  NPC_BYTE report[NPC_D_MPI_MON_MN_REPORT_SIZE];
  NPC_F_MPI_MON_MN_BuildReport(&s, npc::Random32(), report);
  NPC_F_COM_PACKET_EncodePacket(report, sizeof report);
  NPC_INT result = 0;
  NPC_CHAR err[128] = {};
  if (!NPC_F_SYS_SOCKET_SendTo_WaitSend(s.hUdpSock, report, sizeof report, s.szServerIp,
                                        s.usServerPort, &result, err, sizeof err, kSendWaitMs))
    npc::LogF(2, "NPC_F_MPI_MON_MN_SendUdpData NPC_F_SYS_SOCKET_SendTo fail, %s.", err);
}

void ReportStep(Server& s) {
  NPC_INT state = s.iReportState.load();
  if (state == NPC_D_MPI_MON_MN_STATE_RESOLVING && s.bResolved) {
    s.iReportState = NPC_D_MPI_MON_MN_STATE_REPORTING;
    s.lastReportMs = 0;
    state = NPC_D_MPI_MON_MN_STATE_REPORTING;
  }
  if (state != NPC_D_MPI_MON_MN_STATE_REPORTING) return;
  uint64_t now = npc::Clock::NowMs();
  // A difference of exactly 3000 ms still waits; 3001 ms sends.
  if (s.lastReportMs != 0 && now - s.lastReportMs <= kReportGapMs) return;
  // Tested after the gap has passed, so the fifth report gets its full waiting time before the
  // state becomes GIVEN_UP.
  if (s.iReportsSent.load() >= NPC_D_MPI_MON_MN_MAX_REPORTS) {
    s.iReportState = NPC_D_MPI_MON_MN_STATE_GIVEN_UP;
    return;
  }
  SendReport(s);
  // A clock reading of 0 is stored as 1, because 0 would mean that no report was sent. The count
  // below rises even when the send failed, so failures use up attempts too.
  s.lastReportMs = now > 0 ? now : 1;
  s.iReportsSent++;
}

void ReporterThread(void* arg) {
  Server& s = *static_cast<Server*>(arg);
  npc::Clock::SetWaiterName("stats-report");
  while (s.bRunFlag.load()) {
    Resolve(s);
    Receive(s);
    ReportStep(s);
  }
}

void Release(Server& s) {
  NPC_F_SYS_SOCKET_Close(s.hUdpSock);
  s.hUdpSock = 0;
  std::free(s.pRecvBuf);
  s.pRecvBuf = nullptr;
  s.iRecvBufSize = 0;
}

}  // namespace

void NPC_F_MPI_MON_MN_BuildReport(const _NPC_S_MPI_MON_MN_SERVER_DATA* s, NPC_DWORD transId,
                                  NPC_BYTE* out) {
  // The head takes bytes 0 to 39 and the contents 40 to 853; ten zero bytes complete 864. The two
  // acknowledged values at 856 and 860 lie within that zero tail.
  npc::ByteWriter w(out, NPC_D_MPI_MON_MN_REPORT_SIZE);
  w.Le32(NPC_D_SMP_COM_NET_HEAD_FLAG);
  w.Le32(NPC_D_MPI_MON_MN_REPORT_SIZE);
  w.Le32(0);
  w.Le16(0);  // coding flags: set when the report is coded
  w.Le16(0);
  w.Le16(NPC_D_SMP_COM_PACKET_VERSION);
  w.Le16(NPC_D_SMP_COM_PACKET_TYPE_REQUEST);
  w.Le32(NPC_D_MPI_MON_MN_REPORT_FUNC);
  w.Le32(transId);
  w.Le32(0);
  w.Le32(0);
  w.Le32(4);
  w.Le32(s->dwNumber1);
  w.FixedStr(npc::RdFixedStr(reinterpret_cast<const NPC_BYTE*>(s->szText1), 256), 256);
  w.FixedStr(npc::RdFixedStr(reinterpret_cast<const NPC_BYTE*>(s->szText2), 128), 128);
  w.FixedStr(npc::RdFixedStr(reinterpret_cast<const NPC_BYTE*>(s->szText3), 32), 32);
  w.Le32(s->dwNumber2);
  w.Le32(s->dwNumber3);
  w.FixedStr(npc::RdFixedStr(reinterpret_cast<const NPC_BYTE*>(s->szText4), 256), 256);
  w.FixedStr(npc::RdFixedStr(reinterpret_cast<const NPC_BYTE*>(s->szText5), 128), 128);
  w.Le16(s->usNumber4);
  w.Zeros(10);
}

bool NPC_F_MPI_MON_MN_ParseAck(const NPC_BYTE* data, NPC_INT length, NPC_DWORD* a,
                               NPC_DWORD* b) {
  if (!data || length != NPC_D_MPI_MON_MN_REPORT_SIZE) return false;
  if (npc::RdLe32(data) != NPC_D_SMP_COM_NET_HEAD_FLAG ||
      npc::RdLe32(data + 4) != uint32_t(NPC_D_MPI_MON_MN_REPORT_SIZE))
    return false;
  // Decoding works in place, so it is done on a copy and the caller's buffer stays as received.
  NPC_BYTE copy[NPC_D_MPI_MON_MN_REPORT_SIZE];
  std::memcpy(copy, data, sizeof copy);
  NPC_F_COM_PACKET_DecodePacket(copy, sizeof copy);
  _NPC_S_SMP_COM_PACKET_HEAD head;
  NPC_F_COM_PACKET_ReadPacketHead(copy + NPC_D_SMP_COM_NET_HEAD_SIZE,
                                  sizeof copy - NPC_D_SMP_COM_NET_HEAD_SIZE, &head);
  if (head.dwFuncId != NPC_D_MPI_MON_MN_REPORT_FUNC || head.iResult != 0) return false;
  if (a) *a = npc::RdLe32(copy + kAckOffsetA);
  if (b) *b = npc::RdLe32(copy + kAckOffsetB);
  return true;
}

NPC_BOOL NPC_F_MPI_MON_MN_StartMnServer(_NPC_S_MPI_MON_MN_SERVER_DATA* s) {
  if (!s) return NPC_FALSE;
  s->dwAckValueA = 1;
  s->dwAckValueB = 0;
  s->bResolved = NPC_FALSE;
  s->iResolveTries = 0;
  s->iReportState = NPC_D_MPI_MON_MN_STATE_RESOLVING;
  s->iReportsSent = 0;
  s->lastReportMs = 0;
  s->pRecvBuf = static_cast<NPC_BYTE*>(std::malloc(kRecvBufSize));
  if (!s->pRecvBuf) {
    NPC_F_LOG_SR_WriteLog("NPC_F_MPI_MON_MN_StartMnServer malloc fail.", 2);
    return NPC_FALSE;
  }
  s->iRecvBufSize = kRecvBufSize;
  NPC_F_SYS_SOCKET_InitSocketLib();
  s->hUdpSock = NPC_F_SYS_SOCKET_Create(NPC_TRUE);
  if (s->hUdpSock <= 0 || !NPC_F_SYS_SOCKET_SetBlockMode(s->hUdpSock, NPC_FALSE) ||
      !NPC_F_SYS_SOCKET_Bind(s->hUdpSock, nullptr, 0) ||
      !NPC_F_SYS_SOCKET_GetSocketLocalAddr(s->hUdpSock, nullptr, &s->usLocalPort)) {
    NPC_F_LOG_SR_WriteLog("NPC_F_MPI_MON_MN_StartMnServer NPC_F_MPI_MON_MN_StartUdpListenPort fail.",
                          2);
    Release(*s);
    return NPC_FALSE;
  }
  // Must be set before the thread exists, or ReporterThread could read 0 and leave its loop at
  // once.
  s->bRunFlag = NPC_TRUE;
  s->hThread = NPC_F_THREAD_CreateThread(ReporterThread, s);
  if (!s->hThread) {
    s->bRunFlag = NPC_FALSE;
    NPC_F_LOG_SR_WriteLog("NPC_F_MPI_MON_MN_StartMnServer NPC_F_THREAD_CreateThread fail.", 2);
    Release(*s);
    return NPC_FALSE;
  }
  return NPC_TRUE;
}

void NPC_F_MPI_MON_MN_StopMnServer(_NPC_S_MPI_MON_MN_SERVER_DATA* s) {
  if (!s) return;
  s->bRunFlag = NPC_FALSE;
  if (s->hThread) {
    NPC_F_THREAD_WaitExitThread(s->hThread, 1000);
    s->hThread = nullptr;
  }
  Release(*s);
}
