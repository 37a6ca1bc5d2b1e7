// Socket helpers (IPv4): creation, binding, connecting with a time-out,
// classified receives, sends in parts of at most 1460 bytes, datagrams,
// name lookups into address tables and local interface queries.
//
// Addresses are dotted IPv4 texts, ports host-order numbers. Functions that
// can fail copy a message into an optional error-text buffer (cut to its
// size) and report the kind of failure through an optional result code.
// Descriptors 0-2 are kept open (on /dev/null if need be), so a socket is
// never 0 and "0 or less" means no socket.
#pragma once

#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_INT NPC_D_SYS_SOCKET_MAX_PART = 1460;

struct _NPC_S_SYS_IPADDR {
  NPC_CHAR szIpaddr[32];
};
static_assert(sizeof(_NPC_S_SYS_IPADDR) == 32, "address slot is 32 bytes");

struct _NPC_S_SYS_IPADDR_TABLE {
  NPC_CHAR szIpaddr[8][16];
  NPC_INT iNum;
};
static_assert(sizeof(_NPC_S_SYS_IPADDR_TABLE) == 132, "address table is 132 bytes");

// ---- set-up and plain calls
NPC_BOOL NPC_F_SYS_SOCKET_InitSocketLib();
void NPC_F_SYS_SOCKET_UninitSocketLib();
NPC_INT NPC_F_SYS_SOCKET_Create(NPC_BOOL udp);
NPC_BOOL NPC_F_SYS_SOCKET_Bind(NPC_INT sock, const NPC_CHAR* ip, NPC_USHORT port);
NPC_BOOL NPC_F_SYS_SOCKET_Listen(NPC_INT sock);
NPC_INT NPC_F_SYS_SOCKET_Accept(NPC_INT sock, NPC_CHAR* ipOut, NPC_USHORT* portOut);
void NPC_F_SYS_SOCKET_Close(NPC_INT sock);
NPC_BOOL NPC_F_SYS_SOCKET_SetBlockMode(NPC_INT sock, NPC_BOOL blocking);
NPC_BOOL NPC_F_SYS_SOCKET_SetBroadcastParam(NPC_INT sock, NPC_BOOL on);
NPC_BOOL NPC_F_SYS_SOCKET_SetSendBufSize(NPC_INT sock, NPC_INT bytes);
NPC_BOOL NPC_F_SYS_SOCKET_SetRecvBufSize(NPC_INT sock, NPC_INT bytes);
NPC_BOOL NPC_F_SYS_SOCKET_GetSocketLocalAddr(NPC_INT sock, NPC_CHAR* ipOut, NPC_USHORT* portOut);
NPC_BOOL NPC_F_SYS_SOCKET_GetSocketPeerAddr(NPC_INT sock, NPC_CHAR* ipOut, NPC_USHORT* portOut);
// 255.255.255.255 counts as not parsable.
NPC_BOOL NPC_F_SYS_SOCKET_CheckIpaddr(const NPC_CHAR* text);

// ---- connecting
NPC_BOOL NPC_F_SYS_SOCKET_Connect(NPC_INT sock, const NPC_CHAR* ip, NPC_USHORT port, NPC_INT ms);
NPC_BOOL NPC_F_SYS_SOCKET_StartConnect(NPC_INT sock, const NPC_CHAR* ip, NPC_USHORT port);
// 0 connected, 1 time-out, 2 wait error or the connection failed.
NPC_INT NPC_F_SYS_SOCKET_CheckConnectResult(NPC_INT sock, NPC_INT ms);

// ---- receiving. result: 1 no data, 0 peer closed or reset, -1 error
// (WaitRecv: 2 time-out).
NPC_BOOL NPC_F_SYS_SOCKET_Recv(NPC_INT sock, void* buffer, NPC_INT* length, NPC_INT* result,
                               NPC_CHAR* errText, NPC_INT errSize);
NPC_BOOL NPC_F_SYS_SOCKET_WaitRecv(NPC_INT sock, void* buffer, NPC_INT* length, NPC_INT* result,
                                   NPC_CHAR* errText, NPC_INT errSize, NPC_INT ms);
NPC_BOOL NPC_F_SYS_SOCKET_RecvFrom(NPC_INT sock, void* buffer, NPC_INT* length, NPC_CHAR* ipOut,
                                   NPC_USHORT* portOut, NPC_CHAR* errText, NPC_INT errSize);
NPC_BOOL NPC_F_SYS_SOCKET_RecvFrom_WaitRecv(NPC_INT sock, void* buffer, NPC_INT* length,
                                            NPC_CHAR* ipOut, NPC_USHORT* portOut,
                                            NPC_CHAR* errText, NPC_INT errSize, NPC_INT ms);

// ---- sending. result: 0 all sent, -1 would block / partly sent / timed
// out, -2 hard error.
NPC_BOOL NPC_F_SYS_SOCKET_SendEx(NPC_INT sock, const void* data, NPC_INT* length, NPC_INT* result,
                                 NPC_CHAR* errText, NPC_INT errSize);
NPC_BOOL NPC_F_SYS_SOCKET_WaitSend(NPC_INT sock, const void* data, NPC_INT length,
                                   NPC_INT* result, NPC_CHAR* errText, NPC_INT errSize,
                                   NPC_INT ms);
NPC_BOOL NPC_F_SYS_SOCKET_SendSpecDataBuf(NPC_INT sock, NPC_BYTE* buffer, NPC_INT* length,
                                          NPC_INT* result, NPC_CHAR* errText, NPC_INT errSize);
NPC_INT NPC_F_SYS_SOCKET_TcpSendData_SendSpecDataBuf(NPC_INT sock, const void* data,
                                                     NPC_INT length, NPC_CHAR* errText,
                                                     NPC_INT errSize);
NPC_BOOL NPC_F_SYS_SOCKET_SendTo(NPC_INT sock, const void* data, NPC_INT length,
                                 const NPC_CHAR* ip, NPC_USHORT port, NPC_INT* result,
                                 NPC_CHAR* errText, NPC_INT errSize);
NPC_BOOL NPC_F_SYS_SOCKET_SendTo_WaitSend(NPC_INT sock, const void* data, NPC_INT length,
                                          const NPC_CHAR* ip, NPC_USHORT port, NPC_INT* result,
                                          NPC_CHAR* errText, NPC_INT errSize, NPC_INT ms);
NPC_BOOL NPC_F_SYS_SOCKET_SendUdpSpecDataBuf(NPC_INT sock, const NPC_CHAR* ip, NPC_USHORT port,
                                             NPC_BYTE* buffer, NPC_INT* length, NPC_INT* result,
                                             NPC_CHAR* errText, NPC_INT errSize);
NPC_INT NPC_F_SYS_SOCKET_UdpSendData_SendSpecDataBuf(NPC_INT sock, const NPC_CHAR* ip,
                                                     NPC_USHORT port, const void* data,
                                                     NPC_INT length, NPC_CHAR* errText,
                                                     NPC_INT errSize);
NPC_BOOL NPC_F_SYS_SOCKET_SendBroadcastMsg(NPC_USHORT port, const void* data, NPC_INT length);

// ---- names and interfaces
// ipOut needs 16 bytes. 0 success, 2 lookup failed, 3 no address,
// 4 conversion failed.
NPC_INT NPC_F_SYS_SOCKET_GetNetIpAddr(const NPC_CHAR* name, NPC_CHAR* ipOut);
// 0 success, 2 lookup failed, 3 not IPv4, 4/5 no address, 6 conversion
// failed, 7 empty result.
NPC_INT NPC_F_SYS_SOCKET_GetRandomNetIpAddr(const NPC_CHAR* name, NPC_CHAR* ipOut);
// A new array the caller frees with free(). 0 success, 99 null output,
// 2 lookup failed, 3 not IPv4, 4 no address, 5 allocation failed,
// 6 conversion failed.
NPC_INT NPC_F_SYS_SOCKET_GetDomainIpAddrTable(const NPC_CHAR* name, _NPC_S_SYS_IPADDR** table,
                                              NPC_INT* count);
// Appends the local IPv4 addresses (not 127.0.0.1) from the table's count
// on; at most 8. 0 success, 2 no socket for the query, 3 query failed.
NPC_INT NPC_F_SYS_SOCKET_QueryLocalIpaddrTable(_NPC_S_SYS_IPADDR_TABLE* table);
// The hardware address of the interface holding ip, else of the first
// non-loopback interface, as "%2.2X-%2.2X-...". 0 success, 1 no such
// interface, 2 the list query failed.
NPC_INT NPC_F_SYS_SOCKET_QueryAdpMacByIpaddr(const NPC_CHAR* ip, NPC_CHAR* text);
