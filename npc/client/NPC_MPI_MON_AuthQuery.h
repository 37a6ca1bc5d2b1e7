// Finding, without a monitor client, which account server serves a user:
// the UDP query to the cloud server (a reliable-UDP datagram head with its
// checksum, sent in turn to every address of the server's name), the TCP
// and UDP which-server queries of one account server, the user-exists query
// and a plain connection test. Every call opens and closes its own sockets
// on the caller's thread; results are codes (no last error is written).
#pragma once

#include <cstddef>

#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_DWORD NPC_D_CINP_QUERY_AUTH_SRV_ADDR = 0x140005;
inline constexpr NPC_DWORD NPC_D_MONA_UDP_QUERY_USER_AT_AUTHSRV = 0x30120;
inline constexpr NPC_DWORD NPC_D_MONA_QUERY_USER_IF_EXIST = 0x3011C;
inline constexpr NPC_DWORD NPC_D_MPI_MON_RUDP_HEAD_FLAG = 0xFFABEFC1;
inline constexpr size_t NPC_D_MPI_MON_QUAS_CLOUD_QUERY_SIZE = 248;
inline constexpr size_t NPC_D_MPI_MON_QUAS_UDP_QUERY_SIZE = 152;
inline constexpr size_t NPC_D_MPI_MON_QUAS_EXIST_QUERY_SIZE = 76;

// ---- datagrams (built and read here so that tests and fuzzers reach them)
// The 248-byte cloud-server query.
void NPC_F_MPI_MON_PR_QUAS_BuildCloudQuery(const NPC_CHAR* userId, const NPC_CHAR* text,
                                           NPC_BYTE* out);
// An accepted cloud-server answer gives the account server's address (16
// bytes) and port; false for anything else.
bool NPC_F_MPI_MON_PR_QUAS_ParseCloudAnswer(const NPC_BYTE* data, size_t len, NPC_CHAR* addr16,
                                            NPC_USHORT* port);
// The 152-byte UDP which-server query with its transaction id.
void NPC_F_MPI_MON_PR_QUAS_BuildUdpQuery(const NPC_CHAR* userId, NPC_DWORD transId, NPC_BYTE* out);
// An accepted answer of the UDP which-server query: its result, and with
// result 0 the same-server flag, the text (32) and the address (16).
bool NPC_F_MPI_MON_PR_QUAS_ParseUdpAnswer(const NPC_BYTE* data, size_t len, NPC_DWORD transId,
                                          NPC_INT* result, NPC_INT* sameServer, NPC_CHAR* text32,
                                          NPC_CHAR* addr16);
// The 76-byte user-exists packet.
void NPC_F_MPI_MON_PR_QUAS_BuildExistQuery(const NPC_CHAR* userId, NPC_BYTE* out);
// One pass over a user-exists receive buffer: complete packets are taken
// from its front (bytes that do not start a packet are dropped; a buffer
// whose packet length is below 40 or of 0x100000 or more is dropped whole);
// heartbeat requests are appended to *replies as answers. Returns 1 with
// *exists when the answer was found, 0 when more bytes are needed.
NPC_INT NPC_F_MPI_MON_PR_QUAS_ParseExistBuffer(NPC_BYTE* buf, size_t* len, NPC_INT* exists,
                                               NPC_BYTE* replies, size_t replyCap,
                                               size_t* replyLen);

// ---- queries
NPC_INT NPC_F_MPI_MON_PR_QUAS_QueryUserAtAuthServer(const NPC_CHAR* serverName, NPC_USHORT port,
                                                    const NPC_CHAR* userId, const NPC_CHAR* text,
                                                    NPC_CHAR* outAddr16, NPC_USHORT* outPort);
NPC_INT NPC_F_MPI_MON_CLT_QueryUserOfAuthSrvAddr(const NPC_CHAR* serverAddr, NPC_USHORT port,
                                                 const NPC_CHAR* userId, NPC_INT* sameServer,
                                                 NPC_CHAR* text32, NPC_CHAR* addr16);
NPC_INT NPC_F_MPI_MON_CLT_UdpQueryUserOfAuthSrvAddr(const NPC_CHAR* serverAddr, NPC_USHORT port,
                                                    const NPC_CHAR* userId, NPC_INT* sameServer,
                                                    NPC_CHAR* text32, NPC_CHAR* addr16);
NPC_INT NPC_F_MPI_MON_RTS_QueryUserOfAuthSrvAddr(const NPC_CHAR* serverAddr, NPC_USHORT port,
                                                 const NPC_CHAR* userId, NPC_INT* sameServer,
                                                 NPC_CHAR* text32, NPC_CHAR* addr16);
NPC_INT NPC_F_MPI_MON_RTS_UdpQueryUserOfAuthSrvAddr(const NPC_CHAR* serverAddr, NPC_USHORT port,
                                                    const NPC_CHAR* userId, NPC_INT* sameServer,
                                                    NPC_CHAR* text32, NPC_CHAR* addr16);
NPC_BOOL NPC_F_MPI_MON_PR_QUAS_QueryUserIfExist(const NPC_CHAR* serverAddr, NPC_USHORT port,
                                                const NPC_CHAR* userId, NPC_INT* exists);
NPC_BOOL NPC_F_MPI_MON_CLT_ConnectAuthSrvTest(const NPC_CHAR* addr, NPC_USHORT port, NPC_INT ms);
