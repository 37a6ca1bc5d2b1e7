// The monitor client's records: the one process environment and the one
// client record, shared by the client's modules (lifecycle, work thread,
// device-state checker, server calls and pushes, lists, login and link
// monitor). Not part of the flat interface.
//
// Locks of the client record, in the order they may nest (a lock is never
// taken while a later one in this list is held):
//   environment lock   making, replacing and destroying the client
//   configuration lock the configuration image and the saved identity; the
//                      image is written from a snapshot taken under it
//   client lock        the current identity and login result, the local lists
//   tree lock          the device tree
//   parameter lock     the device-parameter list (never together with the tree lock)
//   transaction lock   the 512 transaction slots
// Queues lock themselves. No lock is held while a queue put waits or a file
// is written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "npc/client/NPC_MPI_MON_ClientRecords.h"
#include "npc/client/NPC_MPI_MON_MnServer.h"
#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_INT NPC_D_MPI_MON_CLT_TRANS_SLOTS = 512;
inline constexpr NPC_INT NPC_D_MPI_MON_CLT_NET_PORT_SLOTS = 100;

// Queue sizes (entries).
inline constexpr NPC_INT NPC_D_MPI_MON_CLT_PUSH_QUEUE_SIZE = 20000;
inline constexpr NPC_INT NPC_D_MPI_MON_CLT_UP_ORDER_QUEUE_SIZE = 10000;
inline constexpr NPC_INT NPC_D_MPI_MON_CLT_BUS_NOTICE_QUEUE_SIZE = 20000;
inline constexpr NPC_INT NPC_D_MPI_MON_CLT_STATE_EVENT_QUEUE_SIZE = 20000;
inline constexpr NPC_INT NPC_D_MPI_MON_CLT_NET_RECV_QUEUE_SIZE = 20000;
inline constexpr NPC_INT NPC_D_MPI_MON_CLT_LOG_QUEUE_SIZE = 500;
inline constexpr NPC_INT NPC_D_MPI_MON_DSCT_QUEUE_SIZE = 10000;
inline constexpr NPC_INT NPC_D_MPI_MON_CLT_PUSH_PUT_WAIT_MS = 100;

// Defaults of a new client.
inline constexpr NPC_INT NPC_D_MPI_MON_CLT_DEF_WAIT_RESP_MS = 15000;
inline constexpr NPC_INT NPC_D_MPI_MON_CLT_DEF_MEDIA_TIMEOUT_SEC = 15;
inline constexpr NPC_INT NPC_D_MPI_MON_CLT_DEF_PROBE_INTERVAL_SEC = 30;
inline constexpr NPC_INT NPC_D_MPI_MON_CLT_DEF_QUERY_INTERVAL_SEC = 30;
inline constexpr NPC_INT NPC_D_MPI_MON_CLT_DEF_CAMERA_REQU_MS = 15000;

// ---- the protocol bus as the client sees it ---------------------------------
// The calls the client makes into the bus's transaction layer, in one table so
// that tests put a scripted bus in its place. Signatures as NPC_F_NXTP_SYN_*.
using NPC_MPI_MON_CLT_BUS_NOTICE_CALLBACK = void (*)(void* user, const NPC_BYTE* msg, NPC_INT len);
struct _NPC_S_MPI_MON_CLT_BUS_OPS {
  NPC_HANDLE (*Create)(NPC_USHORT localUdpPort, const NPC_CHAR* srvName, NPC_USHORT srvPort,
                       const NPC_CHAR* lastSrvAddr, NPC_USHORT lastSrvPort,
                       const NPC_CHAR* serverFlag, NPC_INT natValue1, NPC_INT natValue2,
                       const NPC_CHAR* userId, NPC_DWORD clientType, const NPC_CHAR* clientId,
                       NPC_BOOL keepNumericAddr, NPC_INT reserved,
                       NPC_MPI_MON_CLT_BUS_NOTICE_CALLBACK callback, void* user);
  void (*Destroy)(NPC_HANDLE bus);
  NPC_INT (*QueryServerConnState)(NPC_HANDLE bus);  // 2: logged in at the cloud server
  NPC_BOOL (*SendNoTransRequData)(NPC_HANDLE bus, const NPC_BYTE* msg, NPC_INT len);
  NPC_BOOL (*GetStorageSrvAddr)(NPC_HANDLE bus, NPC_BYTE* out);
  NPC_BOOL (*SetIdleDevP2pConnTimeout)(NPC_HANDLE bus, NPC_INT seconds);
  NPC_BOOL (*SetUdpTransConn)(NPC_HANDLE bus, NPC_BOOL flag);
  // The account server the bus learnt from its server (ipOut: 16 bytes).
  NPC_BOOL (*GetAuthSrvAddr)(NPC_HANDLE bus, NPC_CHAR* ipOut, NPC_USHORT* portOut);
  NPC_BOOL (*SetUserClientInfo)(NPC_HANDLE bus, const NPC_CHAR* userId, NPC_DWORD clientType,
                                const NPC_CHAR* clientId);
  NPC_BOOL (*SetNicState)(NPC_HANDLE bus, NPC_INT state);
  // Online states of n devices (36-byte records: char[32] id, u32 state,
  // filled in place) and the answer's second word; 1 when answered.
  NPC_BOOL (*QueryDevState)(NPC_HANDLE bus, NPC_BYTE* records, NPC_INT n, NPC_DWORD* secondWord,
                            NPC_INT waitMs);
  // The server flag of the bus's cloud login (flagOut: 34 bytes).
  NPC_BOOL (*GetServerFlag)(NPC_HANDLE bus, NPC_CHAR* flagOut);
};
// The table in use: the real bus unless a test set another (null restores it).
const _NPC_S_MPI_MON_CLT_BUS_OPS* NPC_F_MPI_MON_CLT_PR_GetBusOps();
void NPC_F_MPI_MON_CLT_PR_SetBusOps(const _NPC_S_MPI_MON_CLT_BUS_OPS* ops);

// ---- the environment ---------------------------------------------------------
struct _NPC_S_MPI_MON_CLIENT_DATA;

struct _NPC_S_MPI_MON_CLIENT_ENV_DATA {
  std::atomic<NPC_INT> bServerIsIpAddr{0};
  NPC_HANDLE hLogQueue = nullptr;
  std::atomic<NPC_INT> iNetState{1};
  std::atomic<NPC_INT64> tNetStateTime{0};
  std::atomic<NPC_DWORD> dwClientFlag{0};
  std::atomic<NPC_INT> bConnectSpecServer{0};
  _NPC_S_MPI_MON_CLIENT_DATA* pClient = nullptr;  // under envLock
  std::mutex envLock;
};
extern std::atomic<_NPC_S_MPI_MON_CLIENT_ENV_DATA*> pClientEnvData;

// ---- the client record --------------------------------------------------------

// One entry of the device tree.
struct _NPC_S_MPI_MON_DEV_LIST_NODE {
  _NPC_S_MPI_MON_DEV_NODE tNode;
  NPC_INT iDelMark = 0;
};

// One entry of the device-parameter list: the record and what its connection
// text says.
struct _NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA {
  _NPC_S_SMP_COM_BODY_MONA_DEV_PARAM tParam;
  NPC_INT iVendorId = 0;
  NPC_CHAR sDevId[32] = {};
  NPC_CHAR sDevIp[128] = {};
  NPC_USHORT usDevPort = 0;
  NPC_CHAR sDevUser[32] = {};
  NPC_CHAR sDevPwd[32] = {};
  NPC_INT iChNo = 0;
  NPC_INT iStreamNo = 0;
  NPC_INT iOnline = 0;
  NPC_UINT64 tLastProbeSec = 0;
  bool bProbed = false;
};

// One waited call of the client's own transaction layer.
struct _NPC_S_MPI_MON_CLIENT_TRANS_SLOT {
  bool bUsed = false;
  NPC_DWORD dwTransId = 0;
  NPC_DWORD dwTransSerial = 0;
  bool bAnswered = false;
  NPC_INT iResult = 0;
  std::vector<NPC_BYTE> answer;
};

// Probe record of the device-state checker.
struct _NPC_S_MPI_MON_CLIENT_DEV_STATE_CHECK_WORK_DATA {
  NPC_CHAR sAddr[128] = {};
  NPC_USHORT usPort = 0;
  NPC_USHORT usState = 0;
  NPC_INT hSock = 0;  // 0: no connect under way
  NPC_UINT64 tStartMs = 0;
  bool bFinished = false;
  NPC_UINT64 tResultMs = 0;
};

struct _NPC_S_MPI_MON_CLIENT_DEV_STATE_CHECK_THREAD_DATA {
  std::atomic<NPC_BOOL> bRunFlag{0};
  NPC_HANDLE hThread = nullptr;
  NPC_HANDLE hRequQueue = nullptr;
  NPC_HANDLE hResultQueue = nullptr;
  std::vector<_NPC_S_MPI_MON_CLIENT_DEV_STATE_CHECK_WORK_DATA> records;  // checker thread only
  NPC_UINT64 tLastTimerSec = UINT64_MAX;
  bool bFullLogged = false;  // checker thread only
  // Observed by tests.
  std::atomic<NPC_UINT64> uConnectsStarted{0};
  std::atomic<NPC_UINT64> uTimerPasses{0};
  std::atomic<NPC_UINT64> uLoops{0};
  std::atomic<NPC_UINT64> uRequestsTaken{0};
  std::atomic<NPC_INT> iPending{0};  // connects under way
};

// Connects the device-state checker has under way at most; probes beyond
// wait, oldest first, so many unreachable devices never take the process's
// descriptors.
inline constexpr NPC_INT NPC_D_MPI_MON_DSCT_MAX_CONNECTS = 64;
// Probe records kept at most (waiting, under way or answered within 2 s); a
// request beyond them is answered unreachable at once.
inline constexpr size_t NPC_D_MPI_MON_DSCT_MAX_RECORDS = 10000;

struct _NPC_S_MPI_MON_CLIENT_DATA {
  // Work thread (the wait object holds the read events of its five queues).
  std::atomic<NPC_BOOL> bWorkRunFlag{0};
  NPC_HANDLE hWorkThread = nullptr;
  NPC_HANDLE hWaitObj = nullptr;
  NPC_HANDLE hStopEvent = nullptr;  // in the wait object after the five queues

  // Server-RPC link (the facade); null while not connected.
  std::atomic<NPC_HANDLE> hServerRpc{nullptr};
  std::atomic<NPC_INT> bLocalList{0};

  // Redirect of the old login.
  NPC_INT iRedirectPort = 0;
  NPC_CHAR sRedirectAddr[64] = {};

  // Configured server and the account server that serves the user.
  NPC_CHAR sServerAddr[128] = {};
  NPC_USHORT usServerPort = 0;
  NPC_CHAR sAuthServerAddr[128] = {};
  NPC_USHORT usAuthServerPort = 0;

  // Current identity (client lock).
  NPC_INT iClientType = 0;
  NPC_CHAR sUserId[32] = {};
  NPC_CHAR sUserPwd[32] = {};
  NPC_CHAR sClientId[32] = {};
  NPC_CHAR sVendorClientFlag1[32] = {};
  NPC_CHAR sVendorClientFlag2[32] = {};
  NPC_BYTE ucLoginIn[NPC_D_MPI_MON_LOGIN_IN_SIZE] = {};
  _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM tLoginOut;

  // Configuration image (configuration lock).
  std::mutex cfgWriteLock;  // taken before cfgLock; serialises the writes
  std::mutex cfgLock;
  _NPC_S_MPI_MON_CLIENT_CONFIG_IMAGE tConfig;
  NPC_BOOL bConfigCached = 0;

  std::atomic<NPC_INT> bOfflineLogin{0};
  NPC_HANDLE hEvent = nullptr;  // nothing makes it; destroyed with the client
  std::atomic<NPC_INT> bPushActivated{0};
  NPC_DWORD dwPushActValue1 = 0;
  NPC_DWORD dwPushActValue2 = 0;
  std::atomic<NPC_INT> iConnState{0};  // 0 none, 1 connecting, 2 link up, 3 logged in
  NPC_INT iDiscause = 0;
  std::atomic<NPC_DWORD> dwLoginId{0};
  std::atomic<NPC_DWORD> dwCharset{0};

  // Device tree (tree lock). Saving is left to the list save pass: pushes and
  // state changes only mark it.
  std::mutex treeLock;
  std::vector<_NPC_S_MPI_MON_DEV_LIST_NODE> tree;
  // Bumped by every change of the tree's order or ids; the device-id index
  // (tree positions by device id, in tree order) is rebuilt when it lags.
  NPC_UINT64 uTreeGen = 0;
  NPC_UINT64 uTreeIndexGen = UINT64_MAX;
  std::unordered_map<std::string, std::vector<size_t>> treeDevIndex;
  // Parent by node id (the first node of an id), for refusing cycles.
  NPC_UINT64 uTreeParentGen = UINT64_MAX;
  std::unordered_map<NPC_DWORD, NPC_DWORD> treeParentIndex;
  std::atomic<NPC_INT> bTreeDirty{0};
  std::atomic<NPC_UINT64> tFirstUnsavedStateSec{0};
  std::atomic<NPC_INT> bListsLoaded{0};

  // Link monitor (started at login).
  std::atomic<NPC_BOOL> bMonitorRunFlag{0};
  NPC_HANDLE hMonitorThread = nullptr;
  std::atomic<NPC_INT> bMonitorLoggedIn{0};
  std::atomic<NPC_INT> iMonitorState{0};
  std::atomic<NPC_UINT64> tMonitorStateSec{0};
  std::atomic<NPC_UINT64> tLastReconnectSec{0};
  std::atomic<NPC_UINT64> tLastCheckSec{0};  // milliseconds
  std::atomic<NPC_INT> bRefreshListRequ{0};
  std::atomic<NPC_UINT64> tRefreshListSec{0};
  std::atomic<NPC_UINT64> tLastNetProbeSec{0};
  std::atomic<NPC_UINT64> uMonitorPasses{0};  // observed by tests

  // Queues.
  NPC_HANDLE hPushQueue = nullptr;
  NPC_HANDLE hUpOrderQueue = nullptr;
  NPC_HANDLE hBusNoticeQueue = nullptr;
  NPC_HANDLE hStateEventQueue = nullptr;
  NPC_HANDLE hNetRecvQueue = nullptr;

  // Device-parameter list (parameter lock).
  std::mutex devParamLock;
  NPC_INT bDevParamDownloaded = 0;
  std::vector<_NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA> devParams;
  // Bumped by every change of the list; the index of the cloud entries by
  // parsed device id is rebuilt when it lags.
  NPC_UINT64 uDevParamGen = 0;
  NPC_UINT64 uDevParamIndexGen = UINT64_MAX;
  std::unordered_map<std::string, std::vector<size_t>> cloudDevIndex;
  std::atomic<NPC_INT> bDevParamDirty{0};

  // The client's own transaction layer.
  std::mutex transLock;
  std::condition_variable transCv;
  _NPC_S_MPI_MON_CLIENT_TRANS_SLOT transSlots[NPC_D_MPI_MON_CLT_TRANS_SLOTS];
  NPC_DWORD dwTransCounter = 1;
  NPC_DWORD dwTransSerial = 1;

  std::atomic<NPC_INT> bDebugFlag{0};
  std::atomic<NPC_INT> iMsgLanguage{1};  // non-zero English
  std::atomic<NPC_INT> iWaitRespTimeoutMs{NPC_D_MPI_MON_CLT_DEF_WAIT_RESP_MS};
  std::atomic<NPC_INT> iMediaTimeoutSec{NPC_D_MPI_MON_CLT_DEF_MEDIA_TIMEOUT_SEC};
  std::atomic<NPC_INT> iQueryDevStateIntervalSec{0};
  std::atomic<NPC_INT> iProbeIntervalSec{NPC_D_MPI_MON_CLT_DEF_PROBE_INTERVAL_SEC};

  // Client configuration table (client lock).
  std::vector<_NPC_S_MPI_MON_CLIENT_CONFIG_DATA> configTable;
  std::atomic<NPC_INT> iCameraRequTimeoutMs{NPC_D_MPI_MON_CLT_DEF_CAMERA_REQU_MS};

  // Direct account-server link target (the link itself is not built).
  NPC_CHAR sLspAddr[16] = {};
  NPC_USHORT usLspPort = 0;

  _NPC_S_MPI_MON_MN_SERVER_DATA tMnServer;
  NPC_HANDLE hBus = nullptr;
  NPC_HANDLE hVendorMapList = nullptr;  // filled by the custom vendor table
  std::vector<NPC_BYTE> vendorMap;       // 104-byte mapping entries (client lock)
  std::mutex clientLock;
  // Local-list device data belongs to the local-list server.
  NPC_PVOID pLocalListData = nullptr;

  // Work thread's timer state (work thread only).
  std::atomic<NPC_INT> bFirstQueryDone{0};
  std::atomic<NPC_UINT64> tLastQueryDevStateSec{0};
  NPC_UINT64 tLastProbeStepSec = UINT64_MAX;

  _NPC_S_MPI_MON_CLIENT_DEV_STATE_CHECK_THREAD_DATA tChecker;
  NPC_BYTE* pWorkBuf = nullptr;
  NPC_INT iWorkBufSize = 0;

  // Observed by tests.
  std::atomic<NPC_UINT64> uWorkLoops{0};
  std::atomic<NPC_UINT64> uStateQueriesSent{0};
};

// ---- private functions shared by the client's modules -------------------------

// Records a failure: the thread's last error and a level-2 log line "[code]text".
void NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(NPC_INT code, const NPC_CHAR* text);
// English or Chinese text by the client's message language.
const char* NPC_F_MPI_MON_CLT_PR_Text(const _NPC_S_MPI_MON_CLIENT_DATA* client, const char* en,
                                      const char* zh);

_NPC_S_MPI_MON_CLIENT_DATA* NPC_F_MPI_MON_CLT_PR_CreateClient(const NPC_CHAR* addr, NPC_USHORT port,
                                                            NPC_INT localList);
void NPC_F_MPI_MON_CLT_PR_DestroyClient(_NPC_S_MPI_MON_CLIENT_DATA* client);

// The configuration image; reading needs the file performer.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_ReadConfigFile(_NPC_S_MPI_MON_CLIENT_DATA* client);
// Writes a snapshot of the image taken under the configuration lock.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_WriteConfigFile(_NPC_S_MPI_MON_CLIENT_DATA* client);
// Resets the kept configuration table (count 0, camera request time-out 15000 ms).
void NPC_F_MPI_MON_PR_GetConfigData(_NPC_S_MPI_MON_CLIENT_DATA* client);
// Takes parameter 50 as the camera request time-out when it lies in 200..3,600,000 ms.
void NPC_F_MPI_MON_PR_ParserConfig(_NPC_S_MPI_MON_CLIENT_DATA* client);

// The P2P-bus camera of the client's bus, with the client's vendor texts,
// language and time limits (ident and connText as the camera takes them);
// null when it cannot be made.
class NPC_I_MPI_MON_Camera;
NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_CLT_PR_NewBusCamera(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                       NPC_INT connMode, const NPC_CHAR* ident,
                                                       NPC_DWORD vendorId,
                                                       const NPC_CHAR* connText);

// Work thread and the client's server (wait object and queues).
NPC_BOOL NPC_F_MPI_MON_CLT_PR_StartServer(_NPC_S_MPI_MON_CLIENT_DATA* client);
void NPC_F_MPI_MON_CLT_PR_StopServer(_NPC_S_MPI_MON_CLIENT_DATA* client);
// The bus's notice callback: every notice into the bus-notice queue.
void NPC_F_MPI_MON_CLT_PR_NxtpNoticeCallback(void* user, const NPC_BYTE* msg, NPC_INT len);
// The client's own transaction layer over the up-order queue (0, -3, -4, -5, -6).
NPC_INT NPC_F_MPI_MON_CLT_PR_TRANS_CallRemoteProcess(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                    NPC_DWORD funcId, const NPC_BYTE* body,
                                                    NPC_INT bodyLen, NPC_INT* result,
                                                    std::vector<NPC_BYTE>* answer,
                                                    NPC_INT waitMs);
// Hands an answer packet (front and body) to the waiting slot; false when none waits.
bool NPC_F_MPI_MON_CLT_PR_DoRecvTrans(_NPC_S_MPI_MON_CLIENT_DATA* client, const NPC_BYTE* packet,
                                      NPC_INT len);
// Handles one entry of the work thread's queue with that index (0..4).
void NPC_F_MPI_MON_CLT_PR_DoQueueEntry(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_INT index,
                                       const NPC_BYTE* data, NPC_INT len);
// One timer pass of the work thread.
void NPC_F_MPI_MON_CLT_PR_DoTimer(_NPC_S_MPI_MON_CLIENT_DATA* client);

// Device-state checker.
NPC_BOOL NPC_F_MPI_MON_CLT_DSCT_StartDevStateCheckWorkThread(
    _NPC_S_MPI_MON_CLIENT_DEV_STATE_CHECK_THREAD_DATA* checker);
void NPC_F_MPI_MON_CLT_DSCT_StopDevStateCheckWorkThread(
    _NPC_S_MPI_MON_CLIENT_DEV_STATE_CHECK_THREAD_DATA* checker);

// Push records: put with the 100 ms wait, logged under the handler's name on failure.
bool NPC_F_MPI_MON_CLT_PR_PutPushMsg(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                     const _NPC_S_MPI_MON_PUSH_MSG& msg, const char* handler);
