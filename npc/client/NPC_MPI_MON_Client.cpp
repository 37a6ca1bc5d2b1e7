// The client environment, the client record's making and teardown, the
// configuration image and the small setters of the flat interface.
#include "npc/client/NPC_MPI_MON_Client.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_CredStore.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "npc/client/NPC_MPI_MON_FileOp.h"
#include "npc/client/NPC_MPI_MON_LocalFileOp.h"
#include "npc/client/NPC_MPI_MON_LocalList.h"
#include "npc/client/NPC_MPI_MON_ServerCall.h"
#include "npc/client/NPC_VP_COM_Server.h"
#include "npc/runtime/NPC_ERROR_LastError.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_LOG_Service.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Socket.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

// The one environment of the process: null before InitClientLog and after UninitClientEnv.
// Functions load it once and treat null as not initialised. The client it points to is guarded by
// envLock inside it, not by this atomic.
std::atomic<_NPC_S_MPI_MON_CLIENT_ENV_DATA*> pClientEnvData{nullptr};

namespace {

std::mutex g_envMakeLock;  // making and freeing the environment itself

// ---- the real bus
NPC_HANDLE RealBusCreate(NPC_USHORT localUdpPort, const NPC_CHAR* srvName, NPC_USHORT srvPort,
                         const NPC_CHAR* lastSrvAddr, NPC_USHORT lastSrvPort,
                         const NPC_CHAR* serverFlag, NPC_INT natValue1, NPC_INT natValue2,
                         const NPC_CHAR* userId, NPC_DWORD clientType, const NPC_CHAR* clientId,
                         NPC_BOOL keepNumericAddr, NPC_INT reserved,
                         NPC_MPI_MON_CLT_BUS_NOTICE_CALLBACK callback, void* user) {
  return NPC_F_NXTP_SYN_CreateProtocolBusServer(localUdpPort, srvName, srvPort, lastSrvAddr,
                                                lastSrvPort, serverFlag, natValue1, natValue2,
                                                userId, clientType, clientId, keepNumericAddr,
                                                reserved, callback, user);
}

// Filled by position, so the entries must keep the field order of the structure; two swapped
// entries of the same signature would still compile.
const _NPC_S_MPI_MON_CLT_BUS_OPS kRealBus = {
    RealBusCreate,
    NPC_F_NXTP_SYN_DestroyProtocolBusServer,
    NPC_F_NXTP_SYN_QueryServerConnState,
    NPC_F_NXTP_SYN_SendNoTransRequData,
    NPC_F_NXTP_SYN_GetStorageSrvAddr,
    NPC_F_NXTP_SYN_SetIdleDevP2pConnTimeout,
    NPC_F_NXTP_SYN_SetUdpTransConn,
    NPC_F_NXTP_SYN_GetAuthSrvAddr,
    NPC_F_NXTP_SYN_SetUserClientInfo,
    NPC_F_NXTP_SYN_SetNicState,
    NPC_F_NXTP_SYN_QueryDevState,
    NPC_F_NXTP_SYN_GetServerFlag,
};
std::atomic<const _NPC_S_MPI_MON_CLT_BUS_OPS*> g_busOps{&kRealBus};

// Null counts as empty text, and size must be at least 1 because size - 1 is unsigned. With size
// 16, a text of 20 characters gives 15 and a terminator; bytes behind the terminator keep their
// old content.
void CopyText(char* dst, size_t size, const char* src) {
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  dst[n] = 0;
}

bool IsDotted(const char* addr) { return addr && NPC_F_SYS_SOCKET_CheckIpaddr(addr); }

// A plain cast without a check: null stays null and is tested by the callers, while any other
// value must be a client that is still alive.
_NPC_S_MPI_MON_CLIENT_DATA* AsClient(NPC_HANDLE h) {
  return static_cast<_NPC_S_MPI_MON_CLIENT_DATA*>(h);
}

// Also reached from a CreateClient that failed in its first step, so NPC_F_TOOLS_QUEUE_FreeQueue
// has to cope with handles that were not yet filled.
void FreeQueues(_NPC_S_MPI_MON_CLIENT_DATA* c) {
  NPC_F_TOOLS_QUEUE_FreeQueue(&c->hPushQueue);
  NPC_F_TOOLS_QUEUE_FreeQueue(&c->hUpOrderQueue);
  NPC_F_TOOLS_QUEUE_FreeQueue(&c->hBusNoticeQueue);
  NPC_F_TOOLS_QUEUE_FreeQueue(&c->hStateEventQueue);
  NPC_F_TOOLS_QUEUE_FreeQueue(&c->hNetRecvQueue);
}

// Forgets the saved identity of the image (configuration lock held) and its
// stored password.
void ClearSavedIdentity(_NPC_S_MPI_MON_CLIENT_CONFIG_IMAGE* img) {
  // The user id is the key of the stored password, so the entry must be removed before the id is
  // wiped; afterwards it could not be found.
  if (img->sUserId[0]) {
    if (auto* store = NPC_F_MPI_MON_CLT_GetCredentialStore()) store->Remove(img->sUserId);
  }
  std::memset(img->sUserId, 0, sizeof(img->sUserId));
  std::memset(img->sUserPwd, 0, sizeof(img->sUserPwd));
  std::memset(img->sClientId, 0, sizeof(img->sClientId));
  std::memset(img->ucLoginIn, 0, sizeof(img->ucLoginIn));
  img->tLoginOut = {};
}

}  // namespace

const _NPC_S_MPI_MON_CLT_BUS_OPS* NPC_F_MPI_MON_CLT_PR_GetBusOps() { return g_busOps.load(); }
// Null brings back the real bus. Just the pointer is kept, so the table must outlive its use. Bus
// calls, Destroy included, fetch the current table each time, so a switch while a client lives
// would pass its hBus to functions that did not create it.
void NPC_F_MPI_MON_CLT_PR_SetBusOps(const _NPC_S_MPI_MON_CLT_BUS_OPS* ops) {
  g_busOps.store(ops ? ops : &kRealBus);
}

// ---------------------------------------------------------------- errors

void NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(NPC_INT code, const NPC_CHAR* text) {
  NPC_F_ERROR_LEI_SetLastErrorInfo(code, text ? text : "");
  npc::LogF(2, "[%d]%s", code, text ? text : "");
}

const char* NPC_F_MPI_MON_CLT_PR_Text(const _NPC_S_MPI_MON_CLIENT_DATA* client, const char* en,
                                      const char* zh) {
  // Language 0 selects the Chinese text; any other value, or no client at all, selects the English
  // one.
  return (!client || client->iMsgLanguage.load() != 0) ? en : zh;
}

// ---------------------------------------------------------------- environment

NPC_BOOL NPC_F_MPI_MON_CLT_InitClientLog(NPC_BOOL logQueueFlag) {
  std::lock_guard<std::mutex> lk(g_envMakeLock);
  // A repeated call succeeds without changing anything, so its logQueueFlag has no effect.
  if (pClientEnvData.load()) return 1;
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  auto* env = new (std::nothrow) _NPC_S_MPI_MON_CLIENT_ENV_DATA;
  if (!env) return 0;
  env->iNetState = 1;
  env->tNetStateTime = NPC_INT64(npc::Clock::WallSec());
  env->dwClientFlag = 0;
  // The file environment is started just when the queue exists. If either step fails, the queue is
  // freed and the environment deleted before it was ever published.
  if (!NPC_F_TOOLS_QUEUE_InitQueue(&env->hLogQueue, NPC_D_MPI_MON_CLT_LOG_QUEUE_SIZE) ||
      !NPC_F_MPI_MON_MNLD_DM_InitOpFileEnv()) {
    NPC_F_TOOLS_QUEUE_FreeQueue(&env->hLogQueue);
    delete env;
    return 0;
  }
  if (logQueueFlag) NPC_F_LOG_SR_SetRecvLogQueue(env->hLogQueue);
  // Published last, so other threads find either null or a complete environment.
  pClientEnvData.store(env);
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_InitClientEnv() { return NPC_F_MPI_MON_CLT_InitClientLog(1); }

void NPC_F_MPI_MON_CLT_UninitClientEnv() {
  // Must come before the exchange below: StopClient finds the client through pClientEnvData and
  // would do nothing once that is null. It also takes envLock, which has to be released before the
  // environment holding it is deleted.
  NPC_F_MPI_MON_CLT_StopClient();
  std::lock_guard<std::mutex> lk(g_envMakeLock);
  _NPC_S_MPI_MON_CLIENT_ENV_DATA* env = pClientEnvData.exchange(nullptr);
  if (!env) return;
  // The log service must let go of the queue before it is freed, or later log lines would go into
  // freed memory.
  NPC_F_LOG_SR_SetRecvLogQueue(nullptr);
  NPC_F_TOOLS_QUEUE_FreeQueue(&env->hLogQueue);
  NPC_F_MPI_MON_MNLD_DM_UninitOpFileEnv();
  delete env;
}

void NPC_F_MPI_MON_CLT_SetNetState(NPC_INT state) {
  _NPC_S_MPI_MON_CLIENT_ENV_DATA* env = pClientEnvData.load();
  // An unchanged state returns early, so tNetStateTime keeps the moment of the last real change
  // and repeated reports do not move it.
  if (!env || env->iNetState.load() == state) return;
  // The time first: the link monitor that sees the new state reads its time.
  env->tNetStateTime = NPC_INT64(npc::Clock::WallSec());
  env->iNetState = state;
  NPC_F_LOG_SR_ShowInfo(state ? "网络适配器已连接。" : "网络适配器已断开。");
}

NPC_INT NPC_F_MPI_MON_CLT_GetNetState() {
  _NPC_S_MPI_MON_CLIENT_ENV_DATA* env = pClientEnvData.load();
  return env ? env->iNetState.load() : 0;
}

void NPC_F_MPI_MON_CLT_SetClientFlag(NPC_DWORD value) {
  if (auto* env = pClientEnvData.load()) env->dwClientFlag = value;
}
NPC_DWORD NPC_F_MPI_MON_CLT_GetClientFlag() {
  auto* env = pClientEnvData.load();
  return env ? env->dwClientFlag.load() : 0;
}

// CreateClient hands this flag to the bus when it makes it, so it has to be set before the client
// is started; the bus of a running client does not see a later change.
NPC_BOOL NPC_F_MPI_MON_CLT_SetConnectSpecServer(NPC_BOOL flag) {
  auto* env = pClientEnvData.load();
  if (!env) return 0;
  env->bConnectSpecServer = flag;
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_GetLogData(NPC_INT bufLen, NPC_INT* logKind, NPC_CHAR* buffer,
                                      NPC_INT waitMs) {
  auto* env = pClientEnvData.load();
  if (!env || !buffer || bufLen <= 0) return 0;
  NPC_BYTE rec[sizeof(_NPC_S_LOG_SR_QUEUE_DATA)];
  NPC_INT len = sizeof(rec);
  // The record leaves the queue here. If its size is wrong it is lost, and text beyond bufLen - 1
  // bytes is cut and cannot be read again.
  if (!NPC_F_TOOLS_QUEUE_GetData(env->hLogQueue, rec, &len, waitMs)) return 0;
  if (len != NPC_INT(sizeof(rec))) return 0;
  _NPC_S_LOG_SR_QUEUE_DATA d;
  std::memcpy(&d, rec, sizeof(d));
  if (logKind) *logKind = d.iLevel;
  CopyText(buffer, size_t(bufLen), d.szText);
  return 1;
}

NPC_HANDLE NPC_F_MPI_MON_CLT_GetLogNotifyEvent() {
  auto* env = pClientEnvData.load();
  return env ? NPC_F_TOOLS_QUEUE_GetReadEventHandle(env->hLogQueue) : nullptr;
}

// The handle is ignored because the log queue belongs to the environment, so the new size holds
// for the whole process.
NPC_BOOL NPC_F_MPI_MON_CLT_SetLogQueueSize(NPC_HANDLE, NPC_INT count) {
  auto* env = pClientEnvData.load();
  if (!env) return 0;
  NPC_F_TOOLS_QUEUE_SetMaxStoreDataNum(env->hLogQueue, count);
  return 1;
}

// The log calls from here on go straight to the log service and work without an environment. The
// first successful InitClientLog switches file writing off, so a 1 set before it is undone.
void NPC_F_MPI_MON_CLT_SetIfWriteLogToFile(NPC_BOOL flag) { NPC_F_LOG_SR_SetIfWriteLogToFile(flag); }
void NPC_F_MPI_MON_CLT_SetLogDir(const NPC_CHAR* dir) { NPC_F_LOG_SR_SetLogDir(dir); }
NPC_BOOL NPC_F_MPI_MON_CLT_StartLogNetServer(NPC_USHORT port) {
  return NPC_F_LOG_SR_StartLogService(port);
}
void NPC_F_MPI_MON_CLT_StopLogNetServer() { NPC_F_LOG_SR_StopLogService(); }
NPC_BOOL NPC_F_MPI_MON_CLT_StartLogUpServer(const NPC_CHAR* name1, const NPC_CHAR* name2,
                                            const NPC_CHAR* addr, NPC_USHORT port) {
  return NPC_F_LOG_SR_StartLogUpClient(name1, name2, addr, port);
}
void NPC_F_MPI_MON_CLT_StopLogUpServer() { NPC_F_LOG_SR_StopLogUpClient(); }

NPC_INT NPC_F_MPI_MON_CLT_GetLastError(NPC_HANDLE, NPC_INT bufLen, NPC_CHAR* buffer) {
  return NPC_F_MPI_MON_CLT_GetLastErrorEx(bufLen, buffer);
}

NPC_INT NPC_F_MPI_MON_CLT_GetLastErrorEx(NPC_INT bufLen, NPC_CHAR* buffer) {
  NPC_INT code = 0;
  char dummy[1];
  // Without a usable buffer a one-byte dummy takes the text, so the code can still be fetched. A
  // result of -1 means that no error information could be read.
  if (!NPC_F_ERROR_LEI_GetLastErrorInfo(&code, buffer && bufLen > 0 ? buffer : dummy,
                                        buffer && bufLen > 0 ? bufLen : 1))
    return -1;
  return code;
}

// ---------------------------------------------------------------- configuration image

NPC_BOOL NPC_F_MPI_MON_CLT_PR_ReadConfigFile(_NPC_S_MPI_MON_CLIENT_DATA* client) {
  std::vector<uint8_t> data;
  NPC_DWORD fileVersion = 0;
  if (!NPC_F_MPI_MON_CLT_PR_FileOp_Read(NPC_D_MPI_MON_CONFIG_FILE_NAME, &data, &fileVersion))
    return 0;
  // Decoded into a local image first, so a missing or refused file leaves client->tConfig as it
  // was.
  _NPC_S_MPI_MON_CLIENT_CONFIG_IMAGE img;
  if (!NPC_F_MPI_MON_ConfigImage_Decode(data.data(), data.size(), &img)) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_ReadConfigFile image of %zu bytes refused.", data.size());
    return 0;
  }
  // The raw bytes may hold a password from an old file, so they are wiped before the vector gives
  // its memory back.
  std::memset(data.data(), 0, data.size());
  if (img.sUserPwd[0]) {
    // An old file kept the password in the image: move it into the store.
    if (auto* store = NPC_F_MPI_MON_CLT_GetCredentialStore(); store && img.sUserId[0])
      store->Put(img.sUserId, img.sUserPwd);
    // Blanked whether or not the store took it, so the password neither reaches tConfig nor
    // returns to the file with the next write.
    std::memset(img.sUserPwd, 0, sizeof(img.sUserPwd));
  }
  std::lock_guard<std::mutex> lk(client->cfgLock);
  client->tConfig = img;
  client->bConfigCached = 1;
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_WriteConfigFile(_NPC_S_MPI_MON_CLIENT_DATA* client) {
  if (!client) return 0;
  // Held over the whole write, so two writers cannot finish in the wrong order and leave the older
  // image in the file. cfgLock is taken inside it and just for the encoding, so users of the image
  // do not wait for the disk. Code that needs both locks must keep this order.
  std::lock_guard<std::mutex> wl(client->cfgWriteLock);
  NPC_BYTE bytes[NPC_D_MPI_MON_CONFIG_IMAGE_SIZE];
  {
    std::lock_guard<std::mutex> lk(client->cfgLock);
    client->tConfig.dwVersion = NPC_D_MPI_MON_CONFIG_IMAGE_VERSION;
    NPC_F_MPI_MON_ConfigImage_Encode(client->tConfig, bytes);
  }
  if (!NPC_F_MPI_MON_CLT_PR_FileOp_Write(NPC_D_MPI_MON_CONFIG_FILE_NAME, bytes, sizeof(bytes),
                                         NPC_D_MPI_MON_CONFIG_FILE_VERSION)) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_WriteConfigFile NPC_F_MPI_MON_MNLD_DM_WriteFileData fail.");
    return 0;
  }
  return 1;
}

void NPC_F_MPI_MON_PR_GetConfigData(_NPC_S_MPI_MON_CLIENT_DATA* client) {
  std::lock_guard<std::mutex> lk(client->clientLock);
  // With the table empty, CfgParam_GetParam finds nothing, and the camera timeout is back at its
  // default.
  client->configTable.clear();
  client->iCameraRequTimeoutMs = NPC_D_MPI_MON_CLT_DEF_CAMERA_REQU_MS;
}

void NPC_F_MPI_MON_PR_ParserConfig(_NPC_S_MPI_MON_CLIENT_DATA* client) {
  std::lock_guard<std::mutex> lk(client->clientLock);
  NPC_INT ms = NPC_D_MPI_MON_CLT_DEF_CAMERA_REQU_MS;
  for (const auto& e : client->configTable) {
    // The first integer entry with id 50 decides, and the search stops there even if its value is
    // refused. A value outside 200 to 3600000 is not clamped: 100 gives the default, not 200. An
    // entry 50 of another type is passed over.
    if (e.dwParamId == 50 && e.iValueType == 0) {
      if (e.iIntValue >= 200 && e.iIntValue <= 3600000) ms = e.iIntValue;
      break;
    }
  }
  client->iCameraRequTimeoutMs = ms;
}

// ---------------------------------------------------------------- making a client

_NPC_S_MPI_MON_CLIENT_DATA* NPC_F_MPI_MON_CLT_PR_CreateClient(const NPC_CHAR* addr, NPC_USHORT port,
                                                            NPC_INT localList) {
  auto* c = new (std::nothrow) _NPC_S_MPI_MON_CLIENT_DATA;
  if (!c) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "创建监控客户端失败，原因：分配内存失败。");
    return nullptr;
  }
  // Each failure after the allocation goes through here. DestroyClient therefore has to accept a
  // record that is complete up to any of the numbered steps, with hBus perhaps still null.
  auto fail = [c](NPC_INT code, const char* text) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(code, text);
    NPC_F_MPI_MON_CLT_PR_DestroyClient(c);
    return static_cast<_NPC_S_MPI_MON_CLIENT_DATA*>(nullptr);
  };
  // 1. queues
  if (!NPC_F_TOOLS_QUEUE_InitQueue(&c->hPushQueue, NPC_D_MPI_MON_CLT_PUSH_QUEUE_SIZE) ||
      !NPC_F_TOOLS_QUEUE_InitQueue(&c->hUpOrderQueue, NPC_D_MPI_MON_CLT_UP_ORDER_QUEUE_SIZE) ||
      !NPC_F_TOOLS_QUEUE_InitQueue(&c->hBusNoticeQueue, NPC_D_MPI_MON_CLT_BUS_NOTICE_QUEUE_SIZE) ||
      !NPC_F_TOOLS_QUEUE_InitQueue(&c->hStateEventQueue, NPC_D_MPI_MON_CLT_STATE_EVENT_QUEUE_SIZE) ||
      !NPC_F_TOOLS_QUEUE_InitQueue(&c->hNetRecvQueue, NPC_D_MPI_MON_CLT_NET_RECV_QUEUE_SIZE))
    return fail(1, "创建监控客户端失败，原因：初始化队列失败。");
  // 2. arguments
  if (!addr || strlen(addr) >= 128 || port == 0)
    return fail(1, "创建监控客户端失败，原因：参数错误。");
  // 3. servers
  CopyText(c->sServerAddr, sizeof(c->sServerAddr), addr);
  c->usServerPort = port;
  CopyText(c->sAuthServerAddr, sizeof(c->sAuthServerAddr), addr);
  c->usAuthServerPort = port;
  c->iConnState = 0;
  c->bLocalList = localList ? 1 : 0;
  const bool dotted = IsDotted(addr);
  // 4. cached image
  if (!localList && !dotted) {
    // An unreadable file is not an error: creation goes on with the image the record already
    // holds, and step 5 enters the configured server if it differs.
    if (!NPC_F_MPI_MON_CLT_PR_ReadConfigFile(c)) NPC_F_LOG_SR_ShowInfo("读取配置文件失败。");
  }
  _NPC_S_MPI_MON_CLIENT_CONFIG_IMAGE img;
  {
    std::lock_guard<std::mutex> lk(c->cfgLock);
    _NPC_S_MPI_MON_CLIENT_CONFIG_IMAGE& cfg = c->tConfig;
    // 5. another configured server: nothing of the cache applies
    if (strncmp(cfg.sServerAddr, addr, sizeof(cfg.sServerAddr)) != 0 || cfg.usServerPort != port) {
      // Name and port must both match. A cache saved for port 8000 is dropped when the same name
      // is started with port 9000, and the saved login goes with it, since it belongs to the other
      // server.
      CopyText(cfg.sServerAddr, sizeof(cfg.sServerAddr), addr);
      cfg.usServerPort = port;
      std::memset(cfg.sUstServerAddr, 0, sizeof(cfg.sUstServerAddr));
      cfg.usUstServerPort = 0;
      std::memset(cfg.sAuthServerAddr, 0, sizeof(cfg.sAuthServerAddr));
      cfg.usAuthServerPort = 0;
      std::memset(cfg.sServerFlag, 0, sizeof(cfg.sServerFlag));
      cfg.dwNatValue1 = cfg.dwNatValue2 = 0;
      ClearSavedIdentity(&cfg);
    }
    // 6. a dotted server is both the cloud server and the account server
    if (dotted && (!cfg.sUstServerAddr[0] || !cfg.usUstServerPort || !cfg.sAuthServerAddr[0] ||
                   !cfg.usAuthServerPort)) {
      // One missing value among the four replaces them all, so addresses and ports from different
      // sources are not mixed.
      CopyText(cfg.sUstServerAddr, sizeof(cfg.sUstServerAddr), addr);
      cfg.usUstServerPort = port;
      CopyText(cfg.sAuthServerAddr, sizeof(cfg.sAuthServerAddr), addr);
      cfg.usAuthServerPort = port;
    }
    // The bus is made from this copy, so cfgLock is not held during bus->Create.
    img = cfg;
  }
  // 7. the protocol bus
  auto* env = pClientEnvData.load();
  const _NPC_S_MPI_MON_CLT_BUS_OPS* bus = NPC_F_MPI_MON_CLT_PR_GetBusOps();
  // The callback receives c while the client is still unfinished: hBus is not yet assigned and
  // steps 8 and 9 have not run. Whatever the callback needs, such as the queues, must be ready
  // before this call. The two environment flags are read here once and count as 0 without an
  // environment.
  c->hBus = bus->Create(0, c->sAuthServerAddr, c->usAuthServerPort, img.sUstServerAddr,
                        img.usUstServerPort, img.sServerFlag, NPC_INT(img.dwNatValue1),
                        NPC_INT(img.dwNatValue2), "", 0, "",
                        env ? env->bConnectSpecServer.load() : 0,
                        env ? env->bServerIsIpAddr.load() : 0,
                        NPC_F_MPI_MON_CLT_PR_NxtpNoticeCallback, c);
  if (!c->hBus)
    return fail(9, NPC_F_MPI_MON_CLT_PR_Text(c, "Start protocol bus service failure.",
                                             "启动协议总线服务失败。"));
  // 8. the device-state checker
  if (!NPC_F_MPI_MON_CLT_DSCT_StartDevStateCheckWorkThread(&c->tChecker))
    return fail(9, NPC_F_MPI_MON_CLT_PR_Text(c, "Start dev state check thread failure.",
                                             "启动设备状态检测线程失败。"));
  // 9. the client server and its work thread
  if (!NPC_F_MPI_MON_CLT_PR_StartServer(c))
    return fail(9, NPC_F_MPI_MON_CLT_PR_Text(c, "Start client server failure.",
                                             "启动客户端服务失败。"));
  return c;
}

void NPC_F_MPI_MON_CLT_PR_DestroyClient(_NPC_S_MPI_MON_CLIENT_DATA* c) {
  if (!c) return;
  // The order matters: login, client server, bus, the other servers and the checker are stopped
  // first, and the queues and lists they may use are freed after that. Moving FreeQueues up would
  // take the queues away from parts still running.
  NPC_F_MPI_MON_CLT_PR_SLPS_StopLoginServer(c);
  NPC_F_MPI_MON_CLT_PR_StopServer(c);
  if (c->hBus) {
    NPC_F_MPI_MON_CLT_PR_GetBusOps()->Destroy(c->hBus);
    c->hBus = nullptr;
  }
  NPC_F_MPI_MON_MN_StopMnServer(&c->tMnServer);
  // The exchange takes the handle out in one step, so another thread doing the same cannot stop
  // the server twice.
  if (NPC_HANDLE rpc = c->hServerRpc.exchange(nullptr)) NPC_F_VP_COM_StopServer(rpc);
  c->iConnState = 0;
  NPC_F_MPI_MON_CLT_DSCT_StopDevStateCheckWorkThread(&c->tChecker);
  FreeQueues(c);
  {
    // The block ends before the delete, because the mutex is part of the record and must not be
    // destroyed while locked.
    std::lock_guard<std::mutex> lk(c->clientLock);
    std::memset(c->sUserPwd, 0, sizeof(c->sUserPwd));
    c->configTable.clear();
    NPC_F_MPI_MON_MNLD_DM_FreeLists(c);
  }
  free(c->pWorkBuf);
  c->pWorkBuf = nullptr;
  delete c;
}

// ---------------------------------------------------------------- lifecycle

NPC_BOOL NPC_F_MPI_MON_CLT_StartClient(const NPC_CHAR* addr, NPC_USHORT port) {
  return NPC_F_MPI_MON_CLT_StartClientEx(addr, port, 0);
}

NPC_BOOL NPC_F_MPI_MON_CLT_StartClientEx(const NPC_CHAR* addr, NPC_USHORT port, NPC_INT localList) {
  auto* env = pClientEnvData.load();
  if (!env) return 0;
  // Held while the client is being made, so two starts at the same time cannot create two clients;
  // the second waits and finds the first one's.
  std::lock_guard<std::mutex> lk(env->envLock);
  env->bServerIsIpAddr = IsDotted(addr) ? 1 : 0;
  // A running client is kept whatever address it was made for, unlike in StartClientV2 and
  // CreateClient. bServerIsIpAddr has already taken the new value by then.
  if (env->pClient) return 1;
  _NPC_S_MPI_MON_CLIENT_DATA* c = NPC_F_MPI_MON_CLT_PR_CreateClient(addr, port, localList);
  if (!c) return 0;
  env->pClient = c;
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_StartClientV2(const NPC_CHAR* addr, NPC_USHORT port, const NPC_CHAR*,
                                         NPC_USHORT, const NPC_CHAR*, NPC_USHORT,
                                         NPC_INT localList, NPC_INT addrFlag) {
  auto* env = pClientEnvData.load();
  if (!env) return 0;
  std::lock_guard<std::mutex> lk(env->envLock);
  if (IsDotted(addr)) {
    // A numeric address with addrFlag 0 just sets the flag: no client is made and a running one
    // stays, so a result of 1 does not prove that a client exists. With addrFlag set, the flag
    // keeps its value and the start goes on.
    if (!addrFlag) {
      env->bServerIsIpAddr = 1;
      return 1;
    }
  } else {
    env->bServerIsIpAddr = addrFlag ? 1 : 0;
  }
  // Keeps at most one client: an existing one is replaced.
  if (env->pClient) {
    // The old client is gone before the new one is made, so a failed creation leaves the
    // environment without a client.
    NPC_F_MPI_MON_CLT_PR_DestroyClient(env->pClient);
    env->pClient = nullptr;
  }
  _NPC_S_MPI_MON_CLIENT_DATA* c = NPC_F_MPI_MON_CLT_PR_CreateClient(addr, port, localList);
  if (!c) return 0;
  env->pClient = c;
  return 1;
}

void NPC_F_MPI_MON_CLT_StopClient() {
  auto* env = pClientEnvData.load();
  if (!env) return;
  std::lock_guard<std::mutex> lk(env->envLock);
  if (env->pClient) {
    // Handles given out earlier by CreateClient or GetClient point to freed memory from here on.
    NPC_F_MPI_MON_CLT_PR_DestroyClient(env->pClient);
    env->pClient = nullptr;
  }
}

NPC_HANDLE NPC_F_MPI_MON_CLT_CreateClient(const NPC_CHAR* addr, NPC_USHORT port, NPC_INT localList) {
  auto* env = pClientEnvData.load();
  if (!env) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "客户端环境未初始化。");
    return nullptr;
  }
  if (!addr) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "服务器地址为空。");
    return nullptr;
  }
  std::lock_guard<std::mutex> lk(env->envLock);
  const bool dotted = IsDotted(addr);
  env->bServerIsIpAddr = dotted ? 1 : 0;
  if (_NPC_S_MPI_MON_CLIENT_DATA* c = env->pClient) {
    // The running client is kept only for the server it was made for: a
    // numeric address of another server (an edit in the server settings) gets
    // a client of its own, or the next login would still go to the old one.
    if (strncmp(c->sServerAddr, addr, sizeof(c->sServerAddr)) == 0 && c->usServerPort == port) {
      // A kept client takes over just the new list flag; its connection, cached image and login
      // state are left alone.
      c->bLocalList = localList ? 1 : 0;
      return c;
    }
    NPC_F_MPI_MON_CLT_PR_DestroyClient(c);
    env->pClient = nullptr;
  }
  _NPC_S_MPI_MON_CLIENT_DATA* c = NPC_F_MPI_MON_CLT_PR_CreateClient(addr, port, localList);
  if (!c) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_CreateClient NPC_F_MPI_MON_CLT_PR_CreateClient fail!");
    return nullptr;
  }
  env->pClient = c;
  return c;
}

// Leaves the client running and its handle valid. The environment owns the client, which ends
// through StopClient, UninitClientEnv or its replacement by another start.
void NPC_F_MPI_MON_CLT_DestroyClient(NPC_HANDLE) {}

NPC_HANDLE NPC_F_MPI_MON_CLT_GetClient() {
  auto* env = pClientEnvData.load();
  if (!env) return nullptr;
  // The lock covers reading the pointer and not its later use, so the caller must make sure that
  // no other thread stops or replaces the client meanwhile.
  std::lock_guard<std::mutex> lk(env->envLock);
  return env->pClient;
}

// ---------------------------------------------------------------- setters

void NPC_F_MPI_MON_CLT_SetMsgLanguage(NPC_HANDLE h, NPC_INT flag) {
  if (auto* c = AsClient(h)) c->iMsgLanguage = flag;
}

void NPC_F_MPI_MON_CLT_SetWaitRespTimeout(NPC_HANDLE h, NPC_INT ms) {
  if (auto* c = AsClient(h)) c->iWaitRespTimeoutMs = ms > 0 ? ms : 20000;
}

void NPC_F_MPI_MON_CLT_SetWaitMediaStreamTimeout(NPC_HANDLE h, NPC_INT ms) {
  // Stored in whole seconds, with the remainder dropped: 2500 ms becomes 2. Zero or a negative
  // value gives 10 seconds.
  if (auto* c = AsClient(h)) c->iMediaTimeoutSec = (ms > 0 ? ms : 10000) / 1000;
}

NPC_BOOL NPC_F_MPI_MON_CLT_SetCheckDevStateIntervalTime(NPC_HANDLE h, NPC_INT seconds) {
  auto* c = AsClient(h);
  // Values outside 5 to 3600 are refused rather than clamped, and the old interval stays in force.
  if (!c || seconds < 5 || seconds > 3600) return 0;
  c->iProbeIntervalSec = seconds;
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_SetDebugFlag(NPC_HANDLE h, NPC_INT flag) {
  auto* c = AsClient(h);
  if (!c) return 0;
  c->bDebugFlag = flag;
  // This switch belongs to the log service, so it acts on the whole process and not just on this
  // client.
  NPC_F_LOG_SR_SetIfShowInfoWriteFile(flag ? 1 : 0);
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_SetVendorClientFlag(NPC_HANDLE h, const NPC_CHAR* text1,
                                               const NPC_CHAR* text2) {
  auto* c = AsClient(h);
  if (!c) return 0;
  // Both texts change under one lock, so a reader holding clientLock sees a matching pair. A null
  // text empties its field.
  std::lock_guard<std::mutex> lk(c->clientLock);
  CopyText(c->sVendorClientFlag1, sizeof(c->sVendorClientFlag1), text1);
  CopyText(c->sVendorClientFlag2, sizeof(c->sVendorClientFlag2), text2);
  return 1;
}

// Any non-null handle gives 3, whatever the connection is doing; QueryP2pServerConnState is the
// call that asks the bus.
NPC_INT NPC_F_MPI_MON_CLT_GetClientState(NPC_HANDLE h) { return h ? 3 : 0; }
NPC_INT NPC_F_MPI_MON_CLT_GetClientDiscause(NPC_HANDLE) { return 0; }

NPC_INT NPC_F_MPI_MON_CLT_QueryP2pServerConnState(NPC_HANDLE h) {
  auto* c = AsClient(h);
  if (!c || !c->hBus) return 0;
  return NPC_F_MPI_MON_CLT_PR_GetBusOps()->QueryServerConnState(c->hBus);
}

NPC_BOOL NPC_F_MPI_MON_CLT_GetStorageSrvAddr(NPC_HANDLE h, NPC_BYTE* out) {
  auto* c = AsClient(h);
  if (!c) {
    // A null handle sets the last error, while a missing bus is just logged, so after a result of
    // 0 the last error may stem from an earlier call.
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(12, "参数错误：in_hMonClient");
    return 0;
  }
  if (!c->hBus) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_GetStorageSrvAddr hNxtpSynSrv error.");
    return 0;
  }
  return NPC_F_MPI_MON_CLT_PR_GetBusOps()->GetStorageSrvAddr(c->hBus, out);
}

NPC_BOOL NPC_F_MPI_MON_CLT_SetIdleDevP2pConnTimeout(NPC_HANDLE h, NPC_INT timeout) {
  auto* c = AsClient(h);
  if (!c) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_SetIdleDevP2pConnTimeout in_hMonClient error.");
    return 0;
  }
  if (!c->hBus) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_SetIdleDevP2pConnTimeout hNxtpSynSrv error.");
    return 0;
  }
  return NPC_F_MPI_MON_CLT_PR_GetBusOps()->SetIdleDevP2pConnTimeout(c->hBus, timeout);
}

NPC_BOOL NPC_F_MPI_MON_CLT_SetIfUdpTransConn(NPC_HANDLE h, NPC_BOOL flag) {
  auto* c = AsClient(h);
  if (!c) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_SetIfUdpTransConn in_hMonClient error.");
    return 0;
  }
  if (!c->hBus) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_SetIfUdpTransConn hNxtpSynSrv error.");
    return 0;
  }
  return NPC_F_MPI_MON_CLT_PR_GetBusOps()->SetUdpTransConn(c->hBus, flag);
}

NPC_BOOL NPC_F_MPI_MON_CLT_GetClientConfigTable(NPC_HANDLE h, NPC_INT* count, NPC_BYTE** entries) {
  auto* c = AsClient(h);
  if (!c || !count || !entries) return 0;
  // Held from the count to the last encoded entry, so the caller gets a consistent snapshot. An
  // empty table is a success with count 0 and a null pointer.
  std::lock_guard<std::mutex> lk(c->clientLock);
  *count = NPC_INT(c->configTable.size());
  *entries = nullptr;
  if (!c->configTable.empty()) {
    // One block holds the entries back to back, entry i at i times the entry size. It passes to
    // the caller, who returns it through ReleaseClientConfigTable, the counterpart to this malloc.
    auto* out = static_cast<NPC_BYTE*>(
        malloc(c->configTable.size() * NPC_D_MPI_MON_CLIENT_CONFIG_ENTRY_SIZE));
    if (!out) {
      *count = 0;
      NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(2, "Failed to allocate memory.");
      return 0;
    }
    for (size_t i = 0; i < c->configTable.size(); ++i)
      NPC_F_MPI_MON_ConfigEntry_Encode(c->configTable[i],
                                       out + i * NPC_D_MPI_MON_CLIENT_CONFIG_ENTRY_SIZE);
    *entries = out;
  }
  NPC_F_LOG_SR_ShowInfo("Get the client configuration parameters success!");
  return 1;
}

void NPC_F_MPI_MON_CLT_ReleaseClientConfigTable(NPC_BYTE* entries) { free(entries); }

NPC_BOOL NPC_F_MPI_MON_CLT_CfgParam_GetParam(NPC_HANDLE h, NPC_DWORD paramId, NPC_INT* type,
                                             NPC_INT* intValue, double* realValue,
                                             NPC_CHAR* textValue) {
  auto* c = AsClient(h);
  if (!c) return 0;
  std::lock_guard<std::mutex> lk(c->clientLock);
  for (const auto& e : c->configTable) {
    if (e.dwParamId != paramId) continue;
    // The first entry with the id decides. The caller needs just the output that fits its type; if
    // that pointer is null or the type is unknown, the call returns 0 with nothing written, *type
    // included.
    switch (e.iValueType) {
      case 0:
        if (!intValue) return 0;
        *intValue = e.iIntValue;
        break;
      case 1:
        if (!realValue) return 0;
        *realValue = e.dRealValue;
        break;
      case 2:
        if (!textValue) return 0;
        // The limit is the size of the stored field, not of the caller's buffer, so textValue must
        // have room for sizeof(e.sTextValue) bytes.
        CopyText(textValue, sizeof(e.sTextValue), e.sTextValue);
        break;
      default:
        return 0;
    }
    if (type) *type = e.iValueType;
    return 1;
  }
  return 0;
}
