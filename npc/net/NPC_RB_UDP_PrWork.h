// Reliable, ordered byte streams (logic connections) over UDP datagrams.
//
// The module owns no socket and no thread. Its owner hands it every received
// datagram (NPC_F_RB_UDP_InputRecvUdpData), calls NPC_F_RB_UDP_Timer at least
// every few hundred milliseconds, sends the datagrams the module produces
// through the send callback, and takes connection events with
// NPC_F_RB_UDP_GetMsgData. Everything runs on the owner's thread; nothing in
// here locks.
//
// Every datagram starts with the 28-byte head below (little-endian):
//    0 u32 magic 0xFFABEFC1
//    4 u32 destination connection id (0 in a SYN)
//    8 u32 source connection id
//   12 u32 sequence number
//   16 u32 acknowledgement
//   20 u16 flags (NPC_D_RB_UDP_FLAG_*)
//   22 u16 window
//   24 u16 Internet checksum over the 28 head bytes with this field 0
//   26 u16 size of the whole datagram, head included
// Plain datagrams (magic, size and nothing else; no 0x0100 flag) carry one
// server packet outside any connection: their users take them before handing
// datagrams to this module, which drops them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_DWORD NPC_D_RB_UDP_PACKET_FLAG = 0xFFABEFC1u;
inline constexpr NPC_INT NPC_D_RB_UDP_HEAD_SIZE = 28;

// Flag bits.
inline constexpr NPC_WORD NPC_D_RB_UDP_FLAG_OOB = 0x0010;
inline constexpr NPC_WORD NPC_D_RB_UDP_FLAG_OPTION = 0x0020;
inline constexpr NPC_WORD NPC_D_RB_UDP_FLAG_RUT = 0x0100;
inline constexpr NPC_WORD NPC_D_RB_UDP_FLAG_HEARTBEAT = 0x0400;
inline constexpr NPC_WORD NPC_D_RB_UDP_FLAG_ACK = 0x0800;
inline constexpr NPC_WORD NPC_D_RB_UDP_FLAG_DATA = 0x1000;
inline constexpr NPC_WORD NPC_D_RB_UDP_FLAG_RST = 0x2000;
inline constexpr NPC_WORD NPC_D_RB_UDP_FLAG_SYN = 0x4000;
inline constexpr NPC_WORD NPC_D_RB_UDP_FLAG_FIN = 0x8000;

// Flag words of the packets the module sends (| OPTION on an option connection).
inline constexpr NPC_WORD NPC_D_RB_UDP_PKT_SYN = 0x4100;
inline constexpr NPC_WORD NPC_D_RB_UDP_PKT_SYNACK = 0x4900;
inline constexpr NPC_WORD NPC_D_RB_UDP_PKT_ACK = 0x0900;
inline constexpr NPC_WORD NPC_D_RB_UDP_PKT_FIN = 0x8100;
inline constexpr NPC_WORD NPC_D_RB_UDP_PKT_RST = 0x2100;
inline constexpr NPC_WORD NPC_D_RB_UDP_PKT_HB_REQU = 0x0500;
inline constexpr NPC_WORD NPC_D_RB_UDP_PKT_HB_RESP = 0x0D00;
inline constexpr NPC_WORD NPC_D_RB_UDP_PKT_DATA = 0x1900;
inline constexpr NPC_WORD NPC_D_RB_UDP_PKT_OOB = 0x0110;

// Connection states (only 0, 2, 3, 4 and 5 are entered).
enum : NPC_INT {
  NPC_D_RB_UDP_CONN_STATE_CLOSED = 0,
  NPC_D_RB_UDP_CONN_STATE_LISTEN = 1,
  NPC_D_RB_UDP_CONN_STATE_SYN_RECV = 2,
  NPC_D_RB_UDP_CONN_STATE_SYN_SEND = 3,
  NPC_D_RB_UDP_CONN_STATE_ESTABLISHED = 4,
  NPC_D_RB_UDP_CONN_STATE_FIN_WAIT1 = 5,
  NPC_D_RB_UDP_CONN_STATE_FIN_WAIT2 = 6,
  NPC_D_RB_UDP_CONN_STATE_CLOSING = 7,
  NPC_D_RB_UDP_CONN_STATE_TIME_WAIT = 8,
  NPC_D_RB_UDP_CONN_STATE_CLOSE_WAIT = 9,
  NPC_D_RB_UDP_CONN_STATE_LAST_ACK = 10,
};

// Event types.
enum : NPC_DWORD {
  NPC_D_RB_UDP_MSG_CONNECT_REQU = 1,    // a peer opened a connection (handshake complete)
  NPC_D_RB_UDP_MSG_DISCONNECT = 2,      // the connection is gone; the id is no longer valid
  NPC_D_RB_UDP_MSG_RECV_DATA = 3,       // in-order bytes are ready for NPC_F_RB_UDP_RecvData
  NPC_D_RB_UDP_MSG_CONNECT_RESULT = 4,  // result 0 connected, 2 no answer within 20 s
  NPC_D_RB_UDP_MSG_ALLOW_SEND = 5,      // waiting bytes fell below the congestion window
};

// Send priorities handed to the send callback (higher leaves first).
inline constexpr NPC_INT NPC_D_RB_UDP_PRI_CONTROL = 3;
inline constexpr NPC_INT NPC_D_RB_UDP_PRI_HEARTBEAT = 2;
inline constexpr NPC_INT NPC_D_RB_UDP_PRI_DATA = 0;

// Segment sizes and limits.
inline constexpr NPC_WORD NPC_D_RB_UDP_MIN_MSS = 520;
inline constexpr NPC_WORD NPC_D_RB_UDP_MAX_MSS = 1420;
inline constexpr NPC_INT NPC_D_RB_UDP_RECV_WINDOW = 65536;
inline constexpr NPC_INT NPC_D_RB_UDP_EVENT_QUEUE_SIZE = 100000;
// In-order bytes kept for an application that does not read: beyond this,
// segments are refused (not acknowledged) until it reads.
inline constexpr NPC_INT NPC_D_RB_UDP_MAX_RECV_BUF_SIZE = 4 * 1024 * 1024;
// Connections opened by a peer that have not finished their handshake.
inline constexpr NPC_INT NPC_D_RB_UDP_MAX_HALF_OPEN = 256;

// In-memory view of the 28-byte head; on the wire it is read and written
// field by field with NPC_F_RB_UDP_WriteHead / NPC_F_RB_UDP_ReadHead.
struct _NPC_S_RB_UDP_COM_HEAD {
  NPC_DWORD dwPacketFlag = NPC_D_RB_UDP_PACKET_FLAG;
  NPC_DWORD dwDestConnId = 0;
  NPC_DWORD dwSrcConnId = 0;
  NPC_DWORD dwSeqNum = 0;
  NPC_DWORD dwAckNum = 0;
  NPC_WORD usFlags = 0;
  NPC_WORD usWindow = 0;
  NPC_WORD usCheckSum = 0;
  NPC_WORD usPacketSize = 0;
};
static_assert(sizeof(_NPC_S_RB_UDP_COM_HEAD) == 28, "datagram head is 28 bytes");

// Event record (24 bytes).
struct _NPC_S_RB_UDP_BODY_MSG_DATA {
  NPC_DWORD dwMsgType;
  NPC_DWORD dwConnId;
  NPC_DWORD dwPortId;
  NPC_DWORD dwPeerIpaddr;  // host-order IPv4
  NPC_WORD usPeerPort;
  NPC_WORD usOptionFlag;  // connect requests: 1 when the peer asked for the option
  NPC_DWORD dwResult;
};
static_assert(sizeof(_NPC_S_RB_UDP_BODY_MSG_DATA) == 24, "event record is 24 bytes");

// fn(user, owner port id, peer address (host order), peer port, datagram,
// length, priority, 0, 0)
using NPC_F_RB_UDP_SEND_CALLBACK = void (*)(void* user, NPC_DWORD portId, NPC_DWORD peerIpaddr,
                                            NPC_WORD peerPort, const NPC_BYTE* data, NPC_INT length,
                                            NPC_INT priority, NPC_INT reserve1, NPC_INT reserve2);
// fn(user, connection id, peer address, peer port, sequence number, payload,
// payload length)
using NPC_F_RB_UDP_OOB_CALLBACK = void (*)(void* user, NPC_DWORD connId, NPC_DWORD peerIpaddr,
                                           NPC_WORD peerPort, NPC_DWORD seqNum,
                                           const NPC_BYTE* data, NPC_INT length);

// ---- head helpers
void NPC_F_RB_UDP_WriteHead(NPC_BYTE* out, const _NPC_S_RB_UDP_COM_HEAD& head);
// False when fewer than 28 bytes are given.
bool NPC_F_RB_UDP_ReadHead(const NPC_BYTE* data, size_t length, _NPC_S_RB_UDP_COM_HEAD* head);
// Fills the size field with length and the checksum over the first 28 bytes.
void NPC_F_RB_UDP_SealDatagram(NPC_BYTE* datagram, NPC_INT length);
// The head of a plain datagram of total length bytes (magic and size only).
void NPC_F_RB_UDP_WritePlainHead(NPC_BYTE* out, NPC_INT length);
// True when data is a plain datagram: the magic, a size equal to length and
// no 0x0100 flag.
bool NPC_F_RB_UDP_IsPlainDatagram(const NPC_BYTE* data, size_t length);

// ---- the module
NPC_HANDLE NPC_F_RB_UDP_CreateRbUdpModule(NPC_F_RB_UDP_SEND_CALLBACK sendFn, void* sendUser,
                                          NPC_F_RB_UDP_OOB_CALLBACK oobFn, void* oobUser);
void NPC_F_RB_UDP_DestroyRbUdpModule(NPC_HANDLE module);
void NPC_F_RB_UDP_Timer(NPC_HANDLE module);
NPC_BOOL NPC_F_RB_UDP_InputRecvUdpData(NPC_HANDLE module, NPC_DWORD portId, NPC_DWORD peerIpaddr,
                                       NPC_WORD peerPort, const NPC_BYTE* data, NPC_INT length);
NPC_BOOL NPC_F_RB_UDP_SetupLogicConnect(NPC_HANDLE module, NPC_DWORD portId, NPC_DWORD peerIpaddr,
                                        NPC_WORD peerPort, NPC_DWORD* connId);
NPC_BOOL NPC_F_RB_UDP_SetupEfsLogicConnect(NPC_HANDLE module, NPC_DWORD portId,
                                           NPC_DWORD peerIpaddr, NPC_WORD peerPort,
                                           NPC_DWORD* connId);
void NPC_F_RB_UDP_CloseLogicConnect(NPC_HANDLE module, NPC_DWORD connId);
NPC_BOOL NPC_F_RB_UDP_GetMsgData(NPC_HANDLE module, _NPC_S_RB_UDP_BODY_MSG_DATA* msg);
// The count copied (0 when none); -1 null module, -2 invalid id, -3 closed
// by the application.
NPC_INT NPC_F_RB_UDP_RecvData(NPC_HANDLE module, NPC_DWORD connId, NPC_BYTE* buffer, NPC_INT length,
                              NPC_DWORD* portId, NPC_DWORD* peerIpaddr, NPC_WORD* peerPort);
NPC_BOOL NPC_F_RB_UDP_SendData(NPC_HANDLE module, NPC_DWORD connId, const NPC_BYTE* data,
                               NPC_INT length);
NPC_INT NPC_F_RB_UDP_GetWaitSendDataLen(NPC_HANDLE module, NPC_DWORD connId);
NPC_BOOL NPC_F_RB_UDP_CheckConnIfAllowSend(NPC_HANDLE module, NPC_DWORD connId);
void NPC_F_RB_UDP_SetCacheSend(NPC_HANDLE module, NPC_DWORD connId, NPC_BOOL flag);
NPC_INT NPC_F_RB_UDP_GetConnMSS(NPC_HANDLE module, NPC_DWORD connId);
NPC_BOOL NPC_F_RB_UDP_SendOobData(NPC_HANDLE module, NPC_DWORD connId, const NPC_BYTE* data,
                                  NPC_INT length);
// which: 0 stream, 1 out-of-band.
NPC_BOOL NPC_F_RB_UDP_GetNetStatReport(NPC_HANDLE module, NPC_DWORD connId, NPC_INT which,
                                       NPC_INT* recvNum, NPC_INT* sendNum, NPC_INT* periodRecvNum,
                                       NPC_INT* periodPeerSendNum, NPC_INT* peerLossRate,
                                       NPC_INT* ownLossRate);
// Sends the pair of network reports (stream, then out-of-band) on a
// connection; resetFlag asks the peer to restart its counts.
NPC_BOOL NPC_F_RB_UDP_SendNetStatReport(NPC_HANDLE module, NPC_DWORD connId, NPC_BOOL resetFlag);

// ---- inspection, for the owner's diagnostics and tests
struct NPC_S_RB_UDP_CONN_INFO {
  NPC_INT iState;
  NPC_DWORD dwPeerConnId;
  NPC_DWORD dwPeerIpaddr;
  NPC_WORD usPeerPort;
  NPC_WORD usMss;
  NPC_BOOL bMssProbing;
  NPC_INT iCongestionWindow;
  NPC_INT iBytesInFlight;
  NPC_INT iWaitingBytes;
  NPC_INT iHeldBytes;
  NPC_INT iRecvBufBytes;
  NPC_INT iOutOfOrderNum;
  NPC_DWORD dwRttMs;
  NPC_INT iRetransTotal;
  NPC_INT iFastRetransTotal;
};
NPC_BOOL NPC_F_RB_UDP_QueryConnInfo(NPC_HANDLE module, NPC_DWORD connId,
                                    NPC_S_RB_UDP_CONN_INFO* info);
NPC_INT NPC_F_RB_UDP_QueryConnNum(NPC_HANDLE module);
