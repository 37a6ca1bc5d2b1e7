// NAT-type check: finds what kind of address translation lies between this
// host and the cloud's servers.
//
// The module owns no socket and no thread. It queues datagrams (server
// packets to put inside plain datagrams) that its owner sends, takes the
// answers its owner receives, and advances on the owner's timer (about
// every 100 ms).
//
// Which answer comes from where (fixed here, and kept by the simulator in
// tests/peers/cloud_udp.py):
//   request 0x110001 goes to the first server S1 (address A, port P);
//     answer 1 comes from A:P and names the second server S2 (address B, port Q);
//     answer 2 comes from A, another port (tests port filtering);
//     answer 3 comes from B, the second server's address (tests address
//     filtering; the simulator sends it from B:Q+1).
//   request 0x110002 goes to S2 (B:Q) and is answered once from B:Q.
// Answers from anywhere else are ignored.
//
// Results (type, sub-type):
//   0 no answer 1 in time; 1 no translation (answer 1 shows a local address
//   and the UDP port); 2 answers 1, 2 and 3, or 1 and 3; 3 answers 1 and 2
//   only; 4 the second server saw the same mapping, or did not answer; 5 it
//   saw another mapping (sub-type 3 other address, 2 only another port).
#pragma once

#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_DWORD NPC_D_NET_NC_USTP_NATC_REQU_MULT_RESP = 0x110001;
inline constexpr NPC_DWORD NPC_D_NET_NC_USTP_NATC_REQU_IMM_RESP = 0x110002;
inline constexpr NPC_INT NPC_D_NET_NC_MULT_RESP_BODY_SIZE = 44;
inline constexpr NPC_INT NPC_D_NET_NC_IMM_RESP_BODY_SIZE = 28;
inline constexpr NPC_INT NPC_D_NET_NC_ANSWER_BODY_SIZE = 44;

// The owner's local addresses and ports (72 bytes).
struct _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE {
  NPC_CHAR szIpaddr[4][16];
  NPC_INT iIpaddrNum;
  NPC_USHORT usUdpPort;
  NPC_USHORT usTcpPort;
};
static_assert(sizeof(_NPC_S_NTS_CMN_LOCAL_ADDR_TABLE) == 72, "local address table is 72 bytes");

// Flow states.
enum : NPC_INT {
  NPC_D_NET_NC_FLOW_WAIT_FIRST = 1,
  NPC_D_NET_NC_FLOW_WAIT_SECOND = 2,
  NPC_D_NET_NC_FLOW_OVER = 3,
};

// Starts the check at once (the first request is queued). Null when the
// address is empty or the port is 0, or on failure.
NPC_HANDLE NPC_F_NET_NC_CreateModule(const NPC_CHAR* srvIpaddr, NPC_USHORT srvPort,
                                     const _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE* localTable);
void NPC_F_NET_NC_DestroyModule(NPC_HANDLE module);
void NPC_F_NET_NC_Timer(NPC_HANDLE module);
// packet: a server packet (starting with 0xFFFFFFFF) from srcIpaddr:srcPort.
// 1 when it starts with 0xFFFFFFFF, else 0.
NPC_BOOL NPC_F_NET_NC_InputRecvUdpData(NPC_HANDLE module, const NPC_CHAR* srcIpaddr,
                                       NPC_USHORT srcPort, const NPC_BYTE* packet, NPC_INT length);
// Takes the oldest queued datagram: address (16 bytes), port, and the bytes
// copied into the caller's growable buffer. 1, or 0 when none is queued.
NPC_BOOL NPC_F_NET_NC_GetSendUdpData(NPC_HANDLE module, NPC_CHAR* peerIpaddr, NPC_USHORT* peerPort,
                                     NPC_BYTE** buffer, NPC_INT* capacity, NPC_INT* length);
NPC_BOOL NPC_F_NET_NC_IfCheckOver(NPC_HANDLE module);
// 1 with the result once finished; else 0 and the outputs stay untouched.
// mappedIpaddr needs 16 bytes.
NPC_BOOL NPC_F_NET_NC_GetCheckResult(NPC_HANDLE module, NPC_INT* natType, NPC_INT* natSubType,
                                     NPC_CHAR* mappedIpaddr, NPC_USHORT* mappedPort);
void NPC_F_NET_NC_ReleaseDataBuf(NPC_BYTE* buffer);
