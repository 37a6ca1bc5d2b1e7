// Statistics reporter: tells a statistics server about this client over UDP.
//
// It resolves the server's name (up to 10 attempts, 2 s apart), then sends
// one coded 864-byte state report every little more than 3 s until the
// server acknowledges it or five reports went unanswered, and keeps two
// values from the acknowledgement. Only a datagram from the resolved server
// address and port can acknowledge. The owner fills the name, port and
// contents before the start; a record that was never started can be stopped.
#pragma once

#include <atomic>

#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_INT NPC_D_MPI_MON_MN_REPORT_SIZE = 864;
inline constexpr NPC_DWORD NPC_D_MPI_MON_MN_REPORT_FUNC = 0x50202;
inline constexpr NPC_INT NPC_D_MPI_MON_MN_MAX_REPORTS = 5;
inline constexpr NPC_INT NPC_D_MPI_MON_MN_MAX_RESOLVE_TRIES = 10;

// Report states.
inline constexpr NPC_INT NPC_D_MPI_MON_MN_STATE_RESOLVING = 0;
inline constexpr NPC_INT NPC_D_MPI_MON_MN_STATE_REPORTING = 1;
inline constexpr NPC_INT NPC_D_MPI_MON_MN_STATE_GIVEN_UP = 2;
inline constexpr NPC_INT NPC_D_MPI_MON_MN_STATE_ACKED = 3;

struct _NPC_S_MPI_MON_MN_SERVER_DATA {
  std::atomic<NPC_BOOL> bRunFlag{0};
  NPC_HANDLE hThread = nullptr;
  std::atomic<NPC_DWORD> dwAckValueA{0};  // 1 when started
  std::atomic<NPC_DWORD> dwAckValueB{0};  // 0 when started

  // Filled by the owner before the start.
  NPC_CHAR szServerName[128] = {};
  NPC_USHORT usServerPort = 0;

  NPC_CHAR szServerIp[40] = {};
  NPC_BOOL bResolved = NPC_FALSE;
  std::atomic<NPC_INT> iResolveTries{0};
  NPC_UINT64 lastResolveMs = 0;

  std::atomic<NPC_INT> iReportState{0};
  NPC_UINT64 lastReportMs = 0;  // 0: none yet
  std::atomic<NPC_INT> iReportsSent{0};

  // The report's contents, filled by the owner.
  NPC_DWORD dwNumber1 = 0;
  NPC_CHAR szText1[256] = {};
  NPC_CHAR szText2[128] = {};
  NPC_CHAR szText3[32] = {};
  NPC_DWORD dwNumber2 = 0;
  NPC_DWORD dwNumber3 = 0;
  NPC_CHAR szText4[256] = {};
  NPC_CHAR szText5[128] = {};
  NPC_USHORT usNumber4 = 0;

  NPC_BYTE* pRecvBuf = nullptr;  // 8192 bytes
  NPC_INT iRecvBufSize = 0;
  NPC_INT iRecvDataLen = 0;

  NPC_INT hUdpSock = 0;
  NPC_USHORT usLocalPort = 0;
};

// 1, or 0 after logging the failed step.
NPC_BOOL NPC_F_MPI_MON_MN_StartMnServer(_NPC_S_MPI_MON_MN_SERVER_DATA* server);
void NPC_F_MPI_MON_MN_StopMnServer(_NPC_S_MPI_MON_MN_SERVER_DATA* server);

// Builds the plain (not yet coded) report into out (864 bytes).
void NPC_F_MPI_MON_MN_BuildReport(const _NPC_S_MPI_MON_MN_SERVER_DATA* server,
                                  NPC_DWORD transId, NPC_BYTE* out);
// True when data is an acknowledgement; then *a and *b hold its two values.
bool NPC_F_MPI_MON_MN_ParseAck(const NPC_BYTE* data, NPC_INT length, NPC_DWORD* a,
                               NPC_DWORD* b);
