// Server selection and network check.
//
// Given the configured cloud server name and port, finds which of the
// cloud's UDP servers answers fastest and is least loaded, then (optionally,
// and again every hour) determines the NAT type through that server. Runs on
// a thread of its own with a socket server without a thread; the owner polls
// the result with NPC_F_NET_STP_MC_QueryCheckState.
//
// Timing: a server test that fails on the name or the UDP port is tried
// again 60 s after it began; one that no configured server answered (result
// 2) is tried again as well, about 60 s after it began (30 s in the done
// state, then back to idle). A NAT check that fails to start is tried again
// after 600 s; a finished one is repeated every 3600 s.
//
// Test message 0x110101 (a server packet with a 32-byte body inside a plain
// datagram): u32 probed server address (host-order value), u32 send tick,
// u8 probe index (low 4 bits) | 0x10 for a configured server, 23 zero bytes.
// The answer repeats those and adds at body offset 12 u32 and 16 u16 (kept),
// 18 u16 group, 20 u16 load, 22 u16 N further servers, and from 32 N x 8
// bytes (u32 address, u32 unused); with N above 0 the datagram is exactly
// 100 + 8 x N bytes long.
#pragma once

#include "npc/net/NPC_NET_NC_NatCheck.h"
#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_DWORD NPC_D_NET_STP_USTP_CNRM_TEST_SERVER = 0x110101;
inline constexpr NPC_INT NPC_D_NET_STP_TEST_BODY_SIZE = 32;
inline constexpr NPC_INT NPC_D_NET_STP_MAX_SERVER_NUM = 200;
inline constexpr NPC_INT NPC_D_NET_STP_PROBE_NUM = 3;

// Check states.
enum : NPC_INT {
  NPC_D_NET_STP_STATE_IDLE = 0,
  NPC_D_NET_STP_STATE_PROBING = 1,
  NPC_D_NET_STP_STATE_SELECTING = 2,
  NPC_D_NET_STP_STATE_DECIDING = 3,
  NPC_D_NET_STP_STATE_NAT_CHECKING = 4,
  NPC_D_NET_STP_STATE_DONE = 5,
};

// Results.
enum : NPC_INT {
  NPC_D_NET_STP_RESULT_OK = 0,
  NPC_D_NET_STP_RESULT_DNS_FAIL = 1,   // the name did not resolve or gave no address
  NPC_D_NET_STP_RESULT_NO_SERVER = 2,  // no configured server answered within 7 s
  NPC_D_NET_STP_RESULT_NO_SOCKET = 3,  // no UDP socket could be opened
};

// The result (56 bytes).
struct _NPC_S_NET_STP_CHECK_RESULT_DATA {
  NPC_INT iResult;
  NPC_INT iReserve;
  NPC_CHAR szSrvIpaddr[16];  // the chosen server
  NPC_USHORT usSrvPort;
  NPC_INT iNatType;  // as the NAT-type check gives them; 0 when none ran
  NPC_INT iNatSubType;
  NPC_CHAR szMappedIpaddr[16];
  NPC_USHORT usMappedPort;
};
static_assert(sizeof(_NPC_S_NET_STP_CHECK_RESULT_DATA) == 56, "check result is 56 bytes");

// Starts the check thread; the handle, or null after logging the failed step.
NPC_HANDLE NPC_F_NET_STP_MC_StartCheckServer(const NPC_CHAR* srvName, NPC_USHORT srvPort,
                                             NPC_BOOL natCheck, NPC_BOOL verbose);
void NPC_F_NET_STP_MC_StopCheckServer(NPC_HANDLE handle);
// 1 with a copy of the result once a check has finished, else 0.
NPC_BOOL NPC_F_NET_STP_MC_QueryCheckState(NPC_HANDLE handle,
                                          _NPC_S_NET_STP_CHECK_RESULT_DATA* result);
// Runs a check to its first result (at most 20 s): 1 with result 0, else 0;
// the result is copied whenever one was reached.
NPC_BOOL NPC_F_NET_STP_MC_SynCheckServer(const NPC_CHAR* srvName, NPC_USHORT srvPort,
                                         NPC_BOOL natCheck,
                                         _NPC_S_NET_STP_CHECK_RESULT_DATA* result);

// A module without its thread, driven by its owner through the thread's two
// steps (tests run it so on the manual clock): one pass of socket events
// waiting up to waitMs (clock time), and one state step. Both do nothing for
// a module started with its thread. Stopped with
// NPC_F_NET_STP_MC_StopCheckServer.
NPC_HANDLE NPC_F_NET_STP_MC_CreateCheckServer(const NPC_CHAR* srvName, NPC_USHORT srvPort,
                                              NPC_BOOL natCheck, NPC_BOOL verbose);
void NPC_F_NET_STP_MC_DoNetEvent(NPC_HANDLE handle, NPC_INT waitMs);
void NPC_F_NET_STP_MC_DoStateStep(NPC_HANDLE handle);

// The current check state (for diagnostics and tests).
NPC_INT NPC_F_NET_STP_MC_QueryState(NPC_HANDLE handle);
