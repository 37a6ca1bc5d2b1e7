// Select engine and socket server.
//
// One server multiplexes up to 1024 non-blocking IPv4 sockets: TCP
// listeners, UDP sockets, outgoing TCP connections and the connections the
// listeners accept. The owner never touches a socket: it opens and closes
// sockets through the server, names them by port id, queues bytes to send,
// and receives everything that happens as event records of one format
// (a 64-byte _NPC_S_NETCOM_DATA_HEAD followed by a body), either through a
// callback or through the server's event queue.
//
// The engine waits on an epoll set that it keeps in step with the sockets'
// wanted flags as they change, so a pass costs what is ready, not what is
// open, and descriptors of any number work. The ready sockets of a pass are
// handled in slot order, with poll()'s event bits. A server without a thread
// (the usual case) is driven by its owner's loop through
// NPC_F_NETCOM_DoNetEvent; NPC_F_NETCOM_WakeUpNetEvent, callable from any
// thread, ends the current or next wait at once.
//
// Functions beginning NPC_F_NETCOM_ are the public interface: each takes the
// server's lock, which exists only for a server that runs its own thread.
// Functions beginning NPC_F_NET_SELECT_ are the engine's own and lock
// nothing. Every operation accepts a null handle and then returns 0 or does
// nothing; results are 1 for success and 0 for failure unless said.
#pragma once

#include <poll.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "npc/runtime/NPC_TypeDefs.h"

// ---- limits and event record layout
inline constexpr NPC_INT NPC_D_NET_SELECT_MAX_SOCKETS = 1024;
inline constexpr NPC_INT NPC_D_NET_SELECT_RECV_BUF_SIZE = 8192;
// A TCP connection is read for at most this many buffers of 8192 bytes per
// pass, in one receive; each 8192 bytes of it (the last piece fewer) become
// one DATA event, delivered in order.
inline constexpr NPC_INT NPC_D_NET_SELECT_TCP_READS_PER_PASS = 16;
inline constexpr NPC_INT NPC_D_NET_SELECT_EVENT_QUEUE_SIZE = 10000;
inline constexpr NPC_INT NPC_D_NET_SELECT_EVENT_QUEUE_WAIT_MS = 4000;
inline constexpr NPC_INT NPC_D_NET_SELECT_UDP_DEFAULT_CAP = 0xA00000;  // 10,485,760 bytes
inline constexpr NPC_INT NPC_D_NET_SELECT_UDP_STAT_LEVEL = 0xFFFFF;
inline constexpr NPC_INT NPC_D_NET_SELECT_UDP_RECV_BUF = 0x80000;
inline constexpr NPC_INT NPC_D_NET_SELECT_THREAD_WAIT_MS = 20;

inline constexpr NPC_INT NPC_D_NETCOM_DATA_HEAD_SIZE = 64;
inline constexpr NPC_INT NPC_D_NETCOM_PEER_ADDR_SIZE = 40;
inline constexpr NPC_INT NPC_D_NETCOM_CONNECT_RESULT_BODY_SIZE = 260;

// Event types.
inline constexpr NPC_DWORD NPC_D_NETCOM_EVENT_CONNECT = 1;         // a listener accepted
inline constexpr NPC_DWORD NPC_D_NETCOM_EVENT_DISCONNECT = 2;      // a TCP connection failed
inline constexpr NPC_DWORD NPC_D_NETCOM_EVENT_DATA = 3;            // bytes or one datagram
inline constexpr NPC_DWORD NPC_D_NETCOM_EVENT_CONNECT_RESULT = 4;  // outgoing connect done
inline constexpr NPC_DWORD NPC_D_NETCOM_EVENT_SEND_COMPLETE = 5;   // a notified entry went out

// Socket kind in an event head.
inline constexpr NPC_WORD NPC_D_NETCOM_SOCKET_KIND_TCP = 0;
inline constexpr NPC_WORD NPC_D_NETCOM_SOCKET_KIND_UDP = 1;

// Kinds of the socket table.
inline constexpr NPC_INT NPC_D_NET_SELECT_TCP_LISTEN = 0;
inline constexpr NPC_INT NPC_D_NET_SELECT_UDP_SOCKET = 1;
inline constexpr NPC_INT NPC_D_NET_SELECT_TCP_CONNECTION = 2;
inline constexpr NPC_INT NPC_D_NET_SELECT_TCP_CONNECTING = 3;

// Connect-result body: s32 result, then a NUL-terminated UTF-8 text.
inline constexpr NPC_INT NPC_D_NETCOM_CONNECT_OK = 0;
inline constexpr NPC_INT NPC_D_NETCOM_CONNECT_FAIL = 1;
inline constexpr const char* NPC_D_NETCOM_CONNECT_OK_TEXT = "成功";
inline constexpr const char* NPC_D_NETCOM_CONNECT_FAIL_TEXT = "连接失败";

// The 64-byte event head, decoded. On the byte block it is little-endian:
//   0 u32 event type, 4 u16 socket kind, 6 u16 local port, 8 u32 port id,
//   12 char[40] peer address text, 52 u16 peer port, 54 u16 zero,
//   56 u32 value (receive counter / user value), 60 u32 body length.
struct _NPC_S_NETCOM_DATA_HEAD {
  NPC_DWORD dwEventType;
  NPC_WORD usSocketKind;
  NPC_WORD usLocalPort;
  NPC_DWORD dwPortId;
  NPC_CHAR szPeerIpaddr[NPC_D_NETCOM_PEER_ADDR_SIZE];
  NPC_WORD usPeerPort;
  NPC_WORD usReserve;
  NPC_DWORD dwValue;
  NPC_DWORD dwBodyLen;
};
static_assert(sizeof(_NPC_S_NETCOM_DATA_HEAD) == NPC_D_NETCOM_DATA_HEAD_SIZE,
              "event head is 64 bytes");

// Reads / writes the head of an event block (len must be at least 64; the
// reader also checks that the body length fits len). Read returns 0 for a
// short or inconsistent block.
NPC_BOOL NPC_F_NETCOM_ParseDataHead(const NPC_BYTE* block, NPC_INT len,
                                    _NPC_S_NETCOM_DATA_HEAD* head);
void NPC_F_NETCOM_WriteDataHead(NPC_BYTE* block, const _NPC_S_NETCOM_DATA_HEAD& head);

// Event callback: (user pointer, event block, block length). The block is
// valid only during the call; the callback copies what it keeps.
using NPC_NETCOM_EVENT_CALLBACK = void (*)(void* user, NPC_BYTE* block, NPC_INT len);

// ---- records

// One queued send.
struct _NPC_S_NET_SELECT_SEND_ENTRY {
  NPC_BYTE* pDataBuf = nullptr;  // growable buffer: unsent bytes from the start
  NPC_INT iDataBufSize = 0;
  NPC_INT iLeftLen = 0;  // bytes still to send
  NPC_INT iFullLen = 0;  // length as queued
  NPC_CHAR szPeerIpaddr[16] = {};  // UDP destination
  NPC_USHORT usPeerPort = 0;
  NPC_INT iPriority = 0;
  NPC_DWORD dwUserValue = 0;
  NPC_BOOL bNotify = 0;
  NPC_INT iTag = 0;
  _NPC_S_NET_SELECT_SEND_ENTRY* pNext = nullptr;
};

struct _NPC_S_NET_SELECT_SEND_QUEUE_DATA {
  _NPC_S_NET_SELECT_SEND_ENTRY* pHead = nullptr;
  _NPC_S_NET_SELECT_SEND_ENTRY* pTail = nullptr;
  NPC_INT iNum = 0;
  NPC_INT iDataLen = 0;  // sum of the entries' full lengths
  // The last queued entry of each priority present, highest priority
  // first: a new entry goes behind the last one of its priority or higher
  // without walking the queue.
  std::vector<std::pair<NPC_INT, _NPC_S_NET_SELECT_SEND_ENTRY*>> lastOfPriority;
};

struct _NPC_S_NET_SELECT_SOCKET_WORK_DATA {
  NPC_BOOL bUsed = 0;
  NPC_DWORD dwPortId = 0;
  NPC_INT hSock = -1;
  NPC_INT iSocketType = 0;  // NPC_D_NET_SELECT_TCP_LISTEN ...
  NPC_USHORT usLocalPort = 0;
  NPC_CHAR szPeerIpaddr[16] = {};
  NPC_USHORT usPeerPort = 0;
  NPC_BOOL bReadWanted = 0;
  NPC_BOOL bWriteWanted = 0;
  NPC_BOOL bBroadcast = 0;
  _NPC_S_NET_SELECT_SEND_QUEUE_DATA sendQueue;
  NPC_DWORD dwRecvCounter = 0;
  NPC_UINT64 lastCacheLogMs = 0;
  bool bHangUp = false;  // a hang-up was seen: kept out of the wait while nothing is wanted
  // The socket's entry in the server's wait set: whether it is there, with
  // which events, and whether a change of the wanted flags awaits the next
  // pass's update of the set.
  bool bInWaitSet = false;
  bool bWaitChanged = false;
  NPC_DWORD dwWaitEvents = 0;
  // Bytes of a receive not yet delivered because the owner paused receiving
  // during one of its DATA events; they come first when receiving resumes.
  std::vector<NPC_BYTE> carry;
};

struct _NPC_S_NET_SELECT_MCSERVER_DATA {
  std::atomic<NPC_BOOL> bRunFlag{0};
  NPC_HANDLE hThread = nullptr;
  NPC_BOOL bWithThread = 0;
  NPC_NETCOM_EVENT_CALLBACK pCallback = nullptr;
  void* pUser = nullptr;
  NPC_HANDLE hEventQueue = nullptr;  // only without a callback
  NPC_HANDLE hLock = nullptr;        // only with a thread
  NPC_INT iMaxUdpSendBytes = NPC_D_NET_SELECT_UDP_DEFAULT_CAP;
  _NPC_S_NET_SELECT_SOCKET_WORK_DATA* pSockets[NPC_D_NET_SELECT_MAX_SOCKETS] = {};
  NPC_INT iMaxUsedPos = -1;  // highest slot in use, -1 for none
  NPC_INT iWakeFd = -1;      // eventfd that ends a wait at once
  // Event head room + receive buffer of NPC_D_NET_SELECT_TCP_READS_PER_PASS
  // times 8192 bytes; each event's head is written in front of its piece.
  NPC_BYTE* pRecvBuf = nullptr;
  NPC_INT iRecvBufSize = 0;
  NPC_INT iRecvDataLen = 0;
  NPC_INT iPassDepth = 0;  // a pass runs (a callback must not start another)
  bool bStarted = false;
  // The wait set: an epoll descriptor holding the wake-up descriptor and
  // every socket that waits for something, each under its port id. Sockets
  // whose wanted flags changed since the last pass are listed by slot and
  // brought up to date before the next wait; a closed socket leaves at once.
  NPC_INT iEpollFd = -1;
  std::vector<NPC_INT> waitChanged;
  // What one wait reported, and the same sorted by slot for handling.
  std::vector<epoll_event> readyEvents;
  struct Ready {
    NPC_INT slot;
    NPC_DWORD portId;
    short revents;  // poll() bits
  };
  std::vector<Ready> ready;
  // Sockets the kernel refused in the wait set as invalid descriptors.
  std::vector<Ready> invalid;
  // Sockets that hold carried bytes, by slot and port id.
  std::vector<std::pair<NPC_INT, NPC_DWORD>> carried;
  // Finished send entries kept for reuse.
  _NPC_S_NET_SELECT_SEND_ENTRY* pFreeEntries = nullptr;
  NPC_INT iFreeEntryNum = 0;
};

// ---- public interface

NPC_HANDLE NPC_F_NETCOM_StartNetServer(NPC_INT unused1, NPC_INT unused2,
                                       NPC_NETCOM_EVENT_CALLBACK callback, void* user);
NPC_HANDLE NPC_F_NETCOM_StartNetServerByNoThread(NPC_NETCOM_EVENT_CALLBACK callback, void* user);
void NPC_F_NETCOM_CloseNetServer(NPC_HANDLE server);
// One pass of a server without a thread, waiting up to waitMs of clock time
// for something to happen; returns at once for a threaded server.
void NPC_F_NETCOM_DoNetEvent(NPC_HANDLE server, NPC_INT waitMs);
// Ends the current (or next) wait of DoNetEvent at once; any thread.
void NPC_F_NETCOM_WakeUpNetEvent(NPC_HANDLE server);

void NPC_F_NETCOM_SetMaxSendBufferSize(NPC_HANDLE server, NPC_INT bytes);
NPC_INT NPC_F_NETCOM_GetMaxSendBufferSize(NPC_HANDLE server);
void NPC_F_NETCOM_SetSendCompleteNotify(NPC_HANDLE server, NPC_BOOL on);
NPC_BOOL NPC_F_NETCOM_GetSendCompleteNotify(NPC_HANDLE server);

// *port: 0 for any; the bound port is written back.
NPC_BOOL NPC_F_NETCOM_StartTcpListen(NPC_HANDLE server, NPC_USHORT* port, NPC_DWORD* portId);
// As StartTcpListen, bound to one local dotted IPv4 address (null: any).
NPC_BOOL NPC_F_NETCOM_StartTcpListenOn(NPC_HANDLE server, const NPC_CHAR* ip, NPC_USHORT* port,
                                       NPC_DWORD* portId);
NPC_BOOL NPC_F_NETCOM_CloseTcpListen(NPC_HANDLE server, NPC_USHORT port);
NPC_BOOL NPC_F_NETCOM_CloseTcpListenByPortId(NPC_HANDLE server, NPC_DWORD portId);
NPC_BOOL NPC_F_NETCOM_StartUdpListen(NPC_HANDLE server, NPC_USHORT* port, NPC_DWORD* portId);
NPC_BOOL NPC_F_NETCOM_CloseUdpListen(NPC_HANDLE server, NPC_USHORT port);
NPC_BOOL NPC_F_NETCOM_CloseUdpListenByPortId(NPC_HANDLE server, NPC_DWORD portId);
// Starts a non-blocking connect to a dotted IPv4 address; the outcome comes
// as a CONNECT_RESULT event.
NPC_BOOL NPC_F_NETCOM_AddTcpConnect(NPC_HANDLE server, const NPC_CHAR* ip, NPC_USHORT port,
                                    NPC_DWORD* portId);
NPC_BOOL NPC_F_NETCOM_CloseTcpConnect(NPC_HANDLE server, NPC_DWORD portId);

NPC_BOOL NPC_F_NETCOM_SendTcpData(NPC_HANDLE server, NPC_DWORD portId, const void* data,
                                  NPC_INT len, NPC_INT priority, NPC_DWORD userValue,
                                  NPC_BOOL notify);
NPC_BOOL NPC_F_NETCOM_SendTcpDataEx(NPC_HANDLE server, NPC_DWORD portId, const void* data,
                                    NPC_INT len, NPC_INT tag, NPC_INT priority,
                                    NPC_DWORD userValue, NPC_BOOL notify);
NPC_BOOL NPC_F_NETCOM_SendUdpData(NPC_HANDLE server, NPC_DWORD portId, const NPC_CHAR* ip,
                                  NPC_USHORT port, const void* data, NPC_INT len,
                                  NPC_INT priority, NPC_DWORD userValue, NPC_BOOL notify);

NPC_INT NPC_F_NETCOM_QuerySendQueueSize(NPC_HANDLE server, NPC_DWORD portId);
// Bytes waiting in a socket's send queue (whole entries, a partly sent one
// included); 0 for an unknown port.
NPC_INT NPC_F_NETCOM_QuerySendQueueBytes(NPC_HANDLE server, NPC_DWORD portId);
NPC_INT NPC_F_NETCOM_QuerySendQueueSizeEx(NPC_HANDLE server, NPC_INT tag, NPC_DWORD portId);
// Bytes still to send over the entries with that tag (-1: all entries).
NPC_INT NPC_F_NETCOM_StatSendQueueDataTotalLen(NPC_HANDLE server, NPC_INT tag, NPC_DWORD portId);
// Drops the queued entries; an entry already partly sent stays, alone.
NPC_BOOL NPC_F_NETCOM_ClearSendQueueData(NPC_HANDLE server, NPC_DWORD portId);

NPC_BOOL NPC_F_NETCOM_SetRecvDataState(NPC_HANDLE server, NPC_DWORD portId, NPC_BOOL on);
NPC_BOOL NPC_F_NETCOM_GetRecvDataState(NPC_HANDLE server, NPC_DWORD portId);
NPC_BOOL NPC_F_NETCOM_SetBroadcastFlag(NPC_HANDLE server, NPC_DWORD portId, NPC_BOOL on);
NPC_BOOL NPC_F_NETCOM_GetBroadcastFlag(NPC_HANDLE server, NPC_DWORD portId);

// Event queue of a server without a callback.
NPC_BOOL NPC_F_NETCOM_RecvData(NPC_HANDLE server, NPC_BYTE* buffer, NPC_INT* len, NPC_INT waitMs);
// *buffer receives a new block the caller frees with NPC_F_NETCOM_ReleaseDataBuf.
NPC_BOOL NPC_F_NETCOM_RecvDataEx(NPC_HANDLE server, NPC_BYTE** buffer, NPC_INT* len,
                                 NPC_INT* capacity, NPC_INT waitMs);
void NPC_F_NETCOM_ReleaseDataBuf(NPC_BYTE* buffer);
NPC_HANDLE NPC_F_NETCOM_GetRecvHandle(NPC_HANDLE server);
// Events waiting; -1 for a null handle, -2 when the server has no queue.
NPC_INT NPC_F_NETCOM_QueryRecvQueueSize(NPC_HANDLE server);

// ---- engine (no locking)
using NPC_SELECT_SERVER = _NPC_S_NET_SELECT_MCSERVER_DATA;
using NPC_SELECT_SOCKET = _NPC_S_NET_SELECT_SOCKET_WORK_DATA;

// Starts / stops a record the caller allocated (callback and user set first).
NPC_BOOL NPC_F_NET_SELECT_MC_StartServer(NPC_SELECT_SERVER* server, NPC_BOOL withThread);
void NPC_F_NET_SELECT_MC_StopServer(NPC_SELECT_SERVER* server);
void NPC_F_NET_SELECT_DoNetEvent(NPC_SELECT_SERVER* server, NPC_INT waitMs);

NPC_BOOL NPC_F_NET_SELECT_StartTcpListen(NPC_SELECT_SERVER* server, NPC_USHORT* port,
                                         NPC_DWORD* portId);
NPC_BOOL NPC_F_NET_SELECT_StartTcpListenOn(NPC_SELECT_SERVER* server, const NPC_CHAR* ip,
                                           NPC_USHORT* port, NPC_DWORD* portId);
NPC_BOOL NPC_F_NET_SELECT_CloseTcpListen(NPC_SELECT_SERVER* server, NPC_USHORT port);
NPC_BOOL NPC_F_NET_SELECT_StartUdpListen(NPC_SELECT_SERVER* server, NPC_USHORT* port,
                                         NPC_DWORD* portId);
NPC_BOOL NPC_F_NET_SELECT_CloseUdpListen(NPC_SELECT_SERVER* server, NPC_USHORT port);
NPC_BOOL NPC_F_NET_SELECT_AddTcpConnect(NPC_SELECT_SERVER* server, const NPC_CHAR* ip,
                                        NPC_USHORT port, NPC_DWORD* portId);
// Closes the socket of that id whatever its kind, without an event.
NPC_BOOL NPC_F_NET_SELECT_CloseSocketByPortId(NPC_SELECT_SERVER* server, NPC_DWORD portId);
void NPC_F_NET_SELECT_CloseAllSocket(NPC_SELECT_SERVER* server);

// fn names the caller in the log lines of a rejected id or kind.
NPC_BOOL NPC_F_NET_SELECT_SendTcpData(NPC_SELECT_SERVER* server, const char* fn,
                                      NPC_DWORD portId, const void* data, NPC_INT len,
                                      NPC_INT tag, NPC_INT priority, NPC_DWORD userValue,
                                      NPC_BOOL notify);
NPC_BOOL NPC_F_NET_SELECT_SendUdpData(NPC_SELECT_SERVER* server, NPC_DWORD portId,
                                      const NPC_CHAR* ip, NPC_USHORT port, const void* data,
                                      NPC_INT len, NPC_INT priority, NPC_DWORD userValue,
                                      NPC_BOOL notify);
NPC_INT NPC_F_NET_SELECT_QuerySendQueueSize(NPC_SELECT_SERVER* server, NPC_DWORD portId,
                                            bool byTag, NPC_INT tag);
NPC_INT NPC_F_NET_SELECT_StatSendQueueDataTotalLen(NPC_SELECT_SERVER* server, NPC_INT tag,
                                                   NPC_DWORD portId);
NPC_BOOL NPC_F_NET_SELECT_ClearSendQueueData(NPC_SELECT_SERVER* server, NPC_DWORD portId);
NPC_BOOL NPC_F_NET_SELECT_SetRecvDataState(NPC_SELECT_SERVER* server, NPC_DWORD portId,
                                           NPC_BOOL on);
NPC_BOOL NPC_F_NET_SELECT_SetBroadcastFlag(NPC_SELECT_SERVER* server, NPC_DWORD portId,
                                           NPC_BOOL on);

// Lookups; null when nothing matches.
NPC_SELECT_SOCKET* NPC_F_NET_SELECT_QuerySocketBySock(NPC_SELECT_SERVER* server, NPC_INT sock);
NPC_SELECT_SOCKET* NPC_F_NET_SELECT_QuerySocketByTcpListenPort(NPC_SELECT_SERVER* server,
                                                               NPC_USHORT port);
NPC_SELECT_SOCKET* NPC_F_NET_SELECT_QuerySocketByUdpPort(NPC_SELECT_SERVER* server,
                                                         NPC_USHORT port);
NPC_SELECT_SOCKET* NPC_F_NET_SELECT_QuerySocketByPortId(NPC_SELECT_SERVER* server,
                                                        NPC_DWORD portId);
// Polls one socket for writability with a zero time-out and, when it is
// ready, runs the writability handling (sends, connect result) at once.
void NPC_F_NET_SELECT_ImmWritePoll(NPC_SELECT_SERVER* server, NPC_DWORD portId);
