// The protocol bus server: the one object through which the library reaches
// devices.
//
// A bus owns a socket engine without a thread of its own, a reliable-UDP
// module on its main UDP port, the LAN device search, a name-resolver
// helper thread and every device-protocol module of the vendor table, and
// runs all of them from one worker thread. Orders come down through
// NPC_F_NXTP_SendMsgData (any thread) and go to the module registered under
// the vendor id in their head; everything a module sends up, and the bus's
// own notices, reach the up callback on the worker thread.
//
// Link records (ports, reliable-UDP connections, devices, logic TCP
// connections) are created and deleted only on the worker thread. The
// setters and getters may be called from any thread: words are atomics,
// texts sit under a small lock.
//
// Every function accepts a null handle and then returns 0 or does nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "npc/bus/NPC_NXTP_CloudLogin.h"
#include "npc/bus/NPC_NXTP_DevSession.h"
#include "npc/bus/NPC_NXTP_UdpMedia.h"
#include "npc/bus/NPC_NXTP_VendorList.h"
#include "npc/net/NPC_MPI_MON_SearchDev.h"
#include "npc/net/NPC_NET_NC_NatCheck.h"  // _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE
#include "npc/runtime/NPC_SYS_Socket.h"  // NPC_D_SYS_SOCKET_MAX_PART
#include "npc/runtime/NPC_TypeDefs.h"

// ---- callbacks of the bus's owner (always called on the worker thread)
// Every order message going upward; msg is valid during the call only.
using NPC_NXTP_UP_CALLBACK = void (*)(void* user, const NPC_BYTE* msg, NPC_INT len);
// Once per second.
using NPC_NXTP_SECOND_CALLBACK = void (*)(void* user);

// ---- limits and codes
inline constexpr NPC_INT NPC_D_NXTP_QUEUE_SIZE = 10000;
inline constexpr NPC_INT NPC_D_NXTP_WORK_BUF_SIZE = 4096;
inline constexpr NPC_INT NPC_D_NXTP_NET_EVENT_PUT_WAIT_MS = 2000;
inline constexpr NPC_INT NPC_D_NXTP_MODULE_EVENT_PUT_WAIT_MS = 2000;
inline constexpr NPC_INT NPC_D_NXTP_SELECT_WAIT_MS = 100;
inline constexpr NPC_INT NPC_D_NXTP_MAX_PORT_NUM = 256;
inline constexpr NPC_INT NPC_D_NXTP_MAX_RB_UDP_CONN_NUM = 1024;
inline constexpr NPC_INT NPC_D_NXTP_MAX_DEV_CONN_NUM = 1024;
inline constexpr NPC_INT NPC_D_NXTP_MAX_LOGIC_CONN_NUM = 2048;
inline constexpr NPC_USHORT NPC_D_NXTP_RANDOM_PORT_BASE = 20032;
inline constexpr NPC_INT NPC_D_NXTP_RANDOM_PORT_RANGE = 10000;
inline constexpr NPC_INT NPC_D_NXTP_PENDING_CONNECT_SEC = 14;  // failed in the first pass after
inline constexpr NPC_INT NPC_D_NXTP_LOGIC_CONN_TIMEOUT_SEC = 30;
inline constexpr NPC_INT NPC_D_NXTP_DIRECT_FAIL_LIMIT = 3;  // failures before the reset
inline constexpr NPC_INT NPC_D_NXTP_SEARCH_PERIOD_SEC = 5;
inline constexpr NPC_DWORD NPC_D_NXTP_LAN_TABLE_STEP_MS = 2000;
inline constexpr NPC_DWORD NPC_D_NXTP_LAN_TABLE_POLL_MS = 200;

// Port types.
inline constexpr NPC_INT NPC_D_NXTP_PORT_TYPE_MAIN_UDP = 1;
inline constexpr NPC_INT NPC_D_NXTP_PORT_TYPE_LOGIC_TCP = 2;
inline constexpr NPC_INT NPC_D_NXTP_PORT_TYPE_BROADCAST_UDP = 3;
inline constexpr NPC_INT NPC_D_NXTP_PORT_TYPE_RELAY_TCP = 4;
// Port connect states.
inline constexpr NPC_INT NPC_D_NXTP_PORT_STATE_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_NXTP_PORT_STATE_CONNECTED = 2;

// Reliable-UDP connection types.
inline constexpr NPC_INT NPC_D_NXTP_RB_UDP_CONN_TYPE_SERVER = 1;
inline constexpr NPC_INT NPC_D_NXTP_RB_UDP_CONN_TYPE_LOGIC = 2;

// Device record kinds.
inline constexpr NPC_INT NPC_D_NXTP_DEV_KIND_NET = 1;  // shared holder of direct and LAN links
inline constexpr NPC_INT NPC_D_NXTP_DEV_KIND_P2P = 2;  // one per cloud device id

// Carrier kinds of a logic connection.
inline constexpr NPC_INT NPC_D_NXTP_CARRIER_DIRECT_TCP = 1;
inline constexpr NPC_INT NPC_D_NXTP_CARRIER_DEV_SESSION = 2;
inline constexpr NPC_INT NPC_D_NXTP_CARRIER_BROADCAST = 3;

// Logic connection states.
inline constexpr NPC_INT NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_DEV_SESSION = 1;
inline constexpr NPC_INT NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_RB_UDP_CONN = 2;
inline constexpr NPC_INT NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_LOGIC_CONN_RESULT = 3;
inline constexpr NPC_INT NPC_D_NXTP_LOGIC_CONN_STATE_CONNECTED = 4;
// LAN broadcast sub-state: looking in the LAN search table.
inline constexpr NPC_INT NPC_D_NXTP_LOGIC_SUB_STATE_WAIT_SEARCH_DEV = 1;

// VDC messages of the LAN broadcast link (head of the LAN search's first family).
inline constexpr NPC_BYTE NPC_D_NXTP_VDC_CONNECT = 2;
inline constexpr NPC_BYTE NPC_D_NXTP_VDC_DISCONNECT = 3;
inline constexpr NPC_BYTE NPC_D_NXTP_VDC_SEND_DATA = 4;
inline constexpr NPC_BYTE NPC_D_NXTP_VDC_DEV_DISCONNECT = 5;
inline constexpr NPC_BYTE NPC_D_NXTP_VDC_DEV_SEND_DATA = 6;
inline constexpr NPC_INT NPC_D_NXTP_VDC_CONNECT_LEN = 180;
inline constexpr NPC_INT NPC_D_NXTP_VDC_IDS_LEN = 52;  // head, device id, link id
inline constexpr NPC_INT NPC_D_NXTP_VDC_DATA_HEAD_LEN = 56;
// A VDC_SEND_DATA part is one UDP datagram: within the 65507 bytes of a
// datagram, and within the parts the socket layer sends a queued entry in
// (it would cut a longer message into pieces without a head).
inline constexpr NPC_INT NPC_D_NXTP_VDC_MAX_DATAGRAM =
    NPC_D_SYS_SOCKET_MAX_PART < 65507 ? NPC_D_SYS_SOCKET_MAX_PART : 65507;
inline constexpr NPC_INT NPC_D_NXTP_VDC_MAX_DATA =
    NPC_D_NXTP_VDC_MAX_DATAGRAM - NPC_D_NXTP_VDC_DATA_HEAD_LEN;

// Received bytes of one link the worker hands its module in one pass; what
// comes beyond waits for the next pass, and the link's socket is not read
// while anything waits, so one peer that floods cannot keep the worker from
// the others.
inline constexpr NPC_INT NPC_D_NXTP_LINK_RECV_BYTES_PER_PASS = 64 * 1024;
// Bytes a link may hold unsent; a module that queues more (its peer does
// not read) has the link closed, and hears of it as a disconnection.
inline constexpr NPC_INT NPC_D_NXTP_LINK_SEND_QUEUE_CAP = 4 * 1024 * 1024;

// ---- link records (in memory only)

struct _NPC_S_NXTP_NET_PORT_DATA {
  NPC_DWORD dwPortId = 0;  // from the socket engine; slot = low 16 bits
  NPC_DWORD dwFlag = 0;    // 1 for the UDP ports
  NPC_INT iPortType = 0;   // NPC_D_NXTP_PORT_TYPE_*
  NPC_INT iConnState = 0;  // NPC_D_NXTP_PORT_STATE_*
  NPC_UINT64 stateTimeSec = 0;
  NPC_DWORD dwLinkId = 0;  // relay ports: the device record's id
  NPC_USHORT usPort = 0;
  NPC_CHAR sIpaddr[16] = {};
  NPC_BYTE* pRecvBuf = nullptr;  // relay ports only
  NPC_INT iRecvBufSize = 0;
  NPC_INT iRecvDataLen = 0;
  NPC_DWORD dwLogicConnId = 0;  // types 2 and 3
  bool bSendCapLogged = false;  // relay ports: the send cap was met, logged once until it drains
};

struct _NPC_S_NXTP_RB_UDP_CONN_DATA {
  NPC_DWORD dwId = 0;  // slot | generation << 16
  NPC_DWORD dwRbConnId = 0;
  NPC_DWORD dwPeerIpaddr = 0;  // host order
  NPC_USHORT usPeerPort = 0;
  NPC_INT iType = 0;  // NPC_D_NXTP_RB_UDP_CONN_TYPE_*
  NPC_INT iDevIndex = -1;
  NPC_INT iLogicSlot = -1;
  NPC_BYTE* pHisPacketDataBuf = nullptr;
  NPC_INT iHisPacketDataBufSize = 0;
  NPC_INT iHisPacketDataLen = 0;
  NPC_BYTE* pSendBuf = nullptr;  // at most NPC_D_NXTP_LINK_SEND_QUEUE_CAP bytes held
  NPC_INT iSendBufSize = 0;
  NPC_INT iSendDataLen = 0;
  bool bSendCapLogged = false;  // the cap was met; logged once until it drains
};

struct _NPC_S_NXTP_LOGIC_TCP_CONN_DATA {
  NPC_INT iSlot = 0;
  NPC_CHAR sIpaddr[16] = {};
  NPC_USHORT usPort = 0;
  NPC_USHORT usPort2 = 0;
  NPC_USHORT usMediaTransMode = 0;
  NPC_BYTE ucDeviceFlag = 0;
  NPC_BYTE ucExtraPortIndex = 0;
  NPC_BYTE ucAltSetup = 0;

  NPC_DWORD dwVendorId = 0;
  NPC_INT iCarrier = 0;  // NPC_D_NXTP_CARRIER_*
  NPC_DWORD dwDevRbUdpConnId = 0;
  NPC_DWORD dwBusConnId = 0;
  NPC_DWORD dwDevConnId = 0;
  NPC_DWORD dwModuleConnId = 0;
  NPC_INT iLogicConnFailCode = 0;
  NPC_DWORD dwTcpPortId = 0;
  NPC_DWORD dwBroadcastUdpPortId = 0;
  NPC_DWORD dwBroadcastSessionNo = 0;
  NPC_DWORD dwDevLinkId = 0;
  NPC_CHAR sDevId[32] = {};  // LAN broadcast links
  NPC_CHAR sVdcPeerIpaddr[16] = {};  // the address that accepted the broadcast link

  NPC_INT iLogicConnState = 0;
  NPC_UINT64 stateTimeSec = 0;
  NPC_INT iSubState = 0;
  NPC_DWORD dwSubStateStartTick = 0;
  NPC_DWORD dwSubStateTickMark = 0;

  std::vector<NPC_BYTE> savedRequest;  // the NET_TCP_CONNECT request
  bool bFirstAnswerSent = false;
  bool bFinalAnswerSent = false;
  bool bResolving = false;  // waiting for the name resolver
  std::string sTargetKey;   // "address:port" of a direct link, for the failure count

  NPC_DWORD dwRecvSinceAck = 0;
  NPC_BOOL bClearCachePending = 0;
  // UDP media fields of links carried by a device session.
  NPC_BOOL bMediaOverUdp = 0;
  NPC_INT iAnnouncedMode = 0;
  NPC_UINT64 lastAnnounceSec = 0;
  _NPC_S_NXTP_UDP_MEDIA_LIST tUdpMedia;  // frames being collected
};

struct _NPC_S_NXTP_NET_DEV_CONN_DATA {
  NPC_DWORD dwId = 0;  // slot | generation << 16
  NPC_INT iSlot = 0;
  NPC_CHAR sDevId[32] = {};
  NPC_INT iKind = 0;  // NPC_D_NXTP_DEV_KIND_*
  NPC_INT iSessionState = 0;
  NPC_UINT64 sessionStateTimeSec = 0;
  NPC_INT iFailCode = 0;  // given to its logic connections when it is deleted
  // Failed direct connects in a row, per target "address:port".
  std::unordered_map<std::string, NPC_INT> directFailCount;
  // Kind 2: the device session.
  _NPC_S_NXTP_DEV_SESSION_DATA tSession;
  _NPC_S_NXTP_LOGIC_TCP_CONN_DATA* pLogicConns[NPC_D_NXTP_MAX_LOGIC_CONN_NUM] = {};
  NPC_INT iLogicConnNum = 0;
};

// The bus record (one per process).
struct _NPC_S_NXTP_MCSERVER_DATA {
  _NPC_S_NXTP_MCSERVER_DATA();
  ~_NPC_S_NXTP_MCSERVER_DATA();
  _NPC_S_NXTP_MCSERVER_DATA(const _NPC_S_NXTP_MCSERVER_DATA&) = delete;
  _NPC_S_NXTP_MCSERVER_DATA& operator=(const _NPC_S_NXTP_MCSERVER_DATA&) = delete;

  std::atomic<NPC_BOOL> bRunFlag{0};
  NPC_HANDLE hThread = nullptr;
  std::atomic<std::thread::id> workerId{};
  std::atomic<NPC_INT> iStopRequest{0};  // 0 none, 1 requested, 2 done
  std::mutex stopMutex;
  std::condition_variable stopCv;

  NPC_USHORT usLocalUdpPort = 0;
  NPC_DWORD dwMainUdpPortId = 0;

  // Creation arguments and the cloud addresses (texts under textMutex).
  mutable std::mutex textMutex;
  std::string sSrvName;  // configured cloud server name (at most 127)
  NPC_USHORT usSrvPort = 0;
  std::string sLastSrvAddr;
  NPC_USHORT usLastSrvPort = 0;
  std::string sServerFlag;  // at most 33
  NPC_INT iNatValue1 = 0;
  NPC_INT iNatValue2 = 0;
  std::string sUserId;    // at most 31
  std::atomic<NPC_DWORD> dwClientType{0};
  std::string sClientId;  // at most 127
  NPC_BOOL bKeepNumericAddr = 0;
  std::string sCurSrvAddr;
  NPC_USHORT usCurSrvPort = 0;
  std::string sAuthSrvAddr;
  NPC_USHORT usAuthSrvPort = 0;
  NPC_BYTE storageTable[644] = {};

  NPC_NXTP_UP_CALLBACK pUpCallback = nullptr;
  void* pUpUser = nullptr;
  NPC_NXTP_SECOND_CALLBACK pSecondCallback = nullptr;
  void* pSecondUser = nullptr;

  NPC_HANDLE hNetServer = nullptr;
  NPC_HANDLE hRbUdpModule = nullptr;
  NPC_HANDLE hNetCheck = nullptr;  // the network check, only with a cloud server
  NPC_UINT64 netCheckStopSec = 0;
  _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE localAddrTable = {};

  NPC_HANDLE hNetEventQueue = nullptr;
  NPC_HANDLE hOrderQueue = nullptr;
  NPC_HANDLE hModuleEventQueue = nullptr;
  // The worker's receive buffer for the three queues.
  NPC_BYTE* pQueueBuf = nullptr;
  NPC_INT iQueueBufSize = 0;

  // Tunables (setters from any thread).
  std::atomic<NPC_INT> iPunchDurationSec{6};
  std::atomic<NPC_INT> iIdleDevP2pTimeoutSec{600};
  std::atomic<NPC_BOOL> bConnectSpecServer{0};
  std::atomic<NPC_BOOL> bUdpTransConn{0};
  std::atomic<NPC_INT> iNicState{1};
  std::atomic<NPC_UINT64> nicStateTimeSec{0};

  // Cloud login state and what it learns.
  std::atomic<NPC_INT> iLoginState{0};
  NPC_UINT64 loginStateTimeSec = 0;
  NPC_DWORD dwAuthRbUdpConnId = 0;
  std::atomic<NPC_BOOL> bReRegisterRequest{0};
  std::atomic<NPC_BOOL> bLoginOver{0};
  std::atomic<NPC_BOOL> bSrvAddrKnown{0};
  std::atomic<NPC_BOOL> bAuthAddrKnown{0};
  std::atomic<NPC_BOOL> bStorageKnown{0};
  _NPC_S_NXTP_CLOUD_DATA cloud;  // NPC_NXTP_CloudLogin.cpp

  // Link tables.
  std::unique_ptr<_NPC_S_NXTP_NET_PORT_DATA> ports[NPC_D_NXTP_MAX_PORT_NUM];
  std::unique_ptr<_NPC_S_NXTP_RB_UDP_CONN_DATA> rbUdpConns[NPC_D_NXTP_MAX_RB_UDP_CONN_NUM];
  NPC_WORD rbUdpGen[NPC_D_NXTP_MAX_RB_UDP_CONN_NUM] = {};
  std::unique_ptr<_NPC_S_NXTP_NET_DEV_CONN_DATA> devConns[NPC_D_NXTP_MAX_DEV_CONN_NUM];
  NPC_WORD devGen[NPC_D_NXTP_MAX_DEV_CONN_NUM] = {};
  // Generation of every logic slot of every device slot (low byte of its id).
  std::vector<NPC_BYTE> logicGen;
  NPC_C_NXTP_VendorList vendors;
  bool bTearingDown = false;

  // LAN search.
  std::unique_ptr<_NPC_S_MPI_MON_SEARCH_DEV_MODULE> pSearch;
  NPC_BOOL bSearchStarted = 0;
  NPC_UINT64 searchStartSec = 0;

  // Name resolver helper thread.
  std::atomic<NPC_BOOL> bResolverRunFlag{0};
  NPC_HANDLE hResolverThread = nullptr;
  NPC_HANDLE hResolveRequQueue = nullptr;
  NPC_HANDLE hResolveRespQueue = nullptr;

  // Work buffer for the network messages the bus builds for its modules.
  std::vector<NPC_BYTE> netMsgWork;

  // Network events of links that used up their receive budget, by port id,
  // in arrival order; and the bytes each link was handed in this pass.
  std::unordered_map<NPC_DWORD, std::deque<std::vector<NPC_BYTE>>> heldNetEvents;
  std::unordered_map<NPC_DWORD, NPC_INT> passRecvBytes;

  NPC_DWORD dwSessionFlagCounter = 0;
  NPC_WORD wSessionGen = 0;  // the generation of session ids
  NPC_BYTE* pRecvWorkBuf = nullptr;  // 4096 bytes: reliable-UDP reads
  NPC_BYTE* pLogWorkBuf = nullptr;   // 4096 bytes: log lines
  NPC_UINT64 lastSecondPassSec = 0;
};

// ---- the bus's functions
NPC_HANDLE NPC_F_NXTP_CreateProtocolBusServer(
    NPC_USHORT localUdpPort, const NPC_CHAR* srvName, NPC_USHORT srvPort,
    const NPC_CHAR* lastSrvAddr, NPC_USHORT lastSrvPort, const NPC_CHAR* serverFlag,
    NPC_INT natValue1, NPC_INT natValue2, const NPC_CHAR* userId, NPC_DWORD clientType,
    const NPC_CHAR* clientId, NPC_BOOL keepNumericAddr, NPC_INT reserved,
    NPC_NXTP_UP_CALLBACK upCallback, void* upUser, NPC_NXTP_SECOND_CALLBACK secondCallback,
    void* secondUser);
void NPC_F_NXTP_DestroyProtocolBusServer(NPC_HANDLE bus);
// Puts a copy of an order message on the order queue, waiting up to waitMs
// for room; 1 when queued.
NPC_BOOL NPC_F_NXTP_SendMsgData(NPC_HANDLE bus, const NPC_BYTE* msg, NPC_INT len, NPC_INT waitMs);
NPC_BOOL NPC_F_NXTP_SetUserClientInfo(NPC_HANDLE bus, const NPC_CHAR* userId,
                                      NPC_DWORD clientType, const NPC_CHAR* clientId);
// 2 logged in to the cloud, 1 on the way, 0 otherwise.
NPC_INT NPC_F_NXTP_QueryServerConnState(NPC_HANDLE bus);
// Texts need 16 bytes (the flag text 34).
NPC_BOOL NPC_F_NXTP_GetServerIpaddr(NPC_HANDLE bus, NPC_CHAR* ipOut);
NPC_BOOL NPC_F_NXTP_GetServerFlag(NPC_HANDLE bus, NPC_CHAR* flagOut);
NPC_BOOL NPC_F_NXTP_GetAuthSrvAddr(NPC_HANDLE bus, NPC_CHAR* ipOut, NPC_USHORT* portOut);
// out: 644 bytes (u32 count, then 32 entries {char[16], u16 port, u16 0}).
NPC_BOOL NPC_F_NXTP_GetStorageSrvAddr(NPC_HANDLE bus, NPC_BYTE* out);
NPC_BOOL NPC_F_NXTP_CheckIfLoginServerOver(NPC_HANDLE bus);
NPC_BOOL NPC_F_NXTP_SetIdleDevP2pConnTimeout(NPC_HANDLE bus, NPC_INT seconds);
NPC_BOOL NPC_F_NXTP_SetConnectSpecServer(NPC_HANDLE bus, NPC_BOOL flag);
NPC_BOOL NPC_F_NXTP_SetUdpTransConn(NPC_HANDLE bus, NPC_BOOL flag);
NPC_BOOL NPC_F_NXTP_SetNicState(NPC_HANDLE bus, NPC_INT state);
// Whether the cloud server may start the log upload (on by default).
NPC_BOOL NPC_F_NXTP_SetAllowLogUpload(NPC_HANDLE bus, NPC_BOOL flag);
