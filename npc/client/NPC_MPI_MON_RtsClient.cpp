// RTS client.
#include "npc/client/NPC_MPI_MON_RtsClient.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/camera/NPC_MPI_MON_CameraFactory.h"
#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Random.h"

namespace {

constexpr NPC_INT kConnectBudgetMs = 10000;
constexpr NPC_INT kCloudLoginWaitMs = 20000;

using Client = _NPC_S_MPI_MON_CLIENT_DATA;

// Runs the steps in dependency order: environment, client module, client, connection. A failed
// step tears down the module before the environment. The log texts name CreateClient whichever
// public function was called.
NPC_HANDLE Make(const NPC_CHAR* addr, NPC_USHORT port, bool fullEnv, NPC_BOOL specServerFlag,
                NPC_BOOL logQueueFlag) {
  // logQueueFlag reaches only the log-only environment; the full one takes no flag.
  if (!(fullEnv ? NPC_F_MPI_MON_CLT_InitClientEnv() : NPC_F_MPI_MON_CLT_InitClientLog(logQueueFlag))) {
    npc::LogF(2, "NPC_F_MPI_MON_RTS_CreateClient 初始化客户端环境失败。");
    return nullptr;
  }
  // Set before StartClientEx, so the choice is in place when the module starts.
  if (!fullEnv) NPC_F_MPI_MON_CLT_SetConnectSpecServer(specServerFlag);
  if (!NPC_F_MPI_MON_CLT_StartClientEx(addr, port, 1)) {
    npc::LogF(2, "NPC_F_MPI_MON_RTS_CreateClient 启动客户端模块失败。");
    NPC_F_MPI_MON_CLT_UninitClientEnv();
    return nullptr;
  }
  // Takes the same address, port and closing 1 as StartClientEx, so that module and client both
  // use local lists.
  NPC_HANDLE client = NPC_F_MPI_MON_CLT_CreateClient(addr, port, 1);
  if (!client) {
    npc::LogF(2, "NPC_F_MPI_MON_RTS_CreateClient 创建监控客户端失败。");
    NPC_F_MPI_MON_CLT_StopClient();
    NPC_F_MPI_MON_CLT_UninitClientEnv();
    return nullptr;
  }
  if (!NPC_F_MPI_MON_CLT_ConnectServer(client, kConnectBudgetMs)) {
    npc::LogF(2, "NPC_F_MPI_MON_RTS_CreateClient 连接服务器失败。");
    NPC_F_MPI_MON_CLT_StopClient();
    NPC_F_MPI_MON_CLT_UninitClientEnv();
    return nullptr;
  }
  return client;
}

}  // namespace

NPC_HANDLE NPC_F_MPI_MON_RTS_CreateClientLog(const NPC_CHAR* addr, NPC_USHORT port,
                                            NPC_BOOL specServerFlag, NPC_BOOL logQueueFlag) {
  return Make(addr, port, false, specServerFlag, logQueueFlag);
}

// The short form: special-server flag off, log queue on.
NPC_HANDLE NPC_F_MPI_MON_RTS_CreateClient(const NPC_CHAR* addr, NPC_USHORT port) {
  return NPC_F_MPI_MON_RTS_CreateClientLog(addr, port, 0, 1);
}

NPC_HANDLE NPC_F_MPI_MON_RTS_CreateClientEx(const NPC_CHAR* addr, NPC_USHORT port) {
  // The 0 and 1 only fill the parameter list, as Make reads neither flag when fullEnv is true.
  return Make(addr, port, true, 0, 1);
}

// A null client skips only the disconnect; the module is still stopped and the environment freed.
// Make has already done both when a creation fails after the environment step.
void NPC_F_MPI_MON_RTS_DestroyClient(NPC_HANDLE client) {
  if (client) NPC_F_MPI_MON_CLT_DisconnectServer(client);
  NPC_F_MPI_MON_CLT_StopClient();
  NPC_F_MPI_MON_CLT_UninitClientEnv();
}

// Polls the bus state, taking 2 as logged in. The state is read before the clock, so even a zero
// wait makes one check, and a login during the last sleep is still seen.
bool NPC_F_MPI_MON_RTS_WaitCloudLogin(NPC_HANDLE client, NPC_INT ms) {
  auto* c = static_cast<Client*>(client);
  if (!c || !c->hBus) return false;
  const _NPC_S_MPI_MON_CLT_BUS_OPS* ops = NPC_F_MPI_MON_CLT_PR_GetBusOps();
  // A negative ms counts as 0, which keeps it from wrapping in the unsigned sum.
  const uint64_t end = npc::Clock::NowMs() + uint64_t(ms > 0 ? ms : 0);
  for (;;) {
    if (ops->QueryServerConnState(c->hBus) == 2) return true;
    const uint64_t now = npc::Clock::NowMs();
    if (now >= end) return false;
    // Sleeps 100 ms or whatever is left: a 250 ms wait sleeps 100, 100 and about 50. The test
    // above ensures end - now is above zero here.
    npc::Clock::SleepMs(std::min<uint64_t>(100, end - now));
  }
}

// ---------------------------------------------------------------- cameras

namespace {

// Copies at most size - 1 bytes and terminates them; a null src gives an empty text. size must be
// at least 1, or size - 1 wraps. With size 32, a 40-byte text keeps its first 31 bytes.
void CopyText(char* dst, size_t size, const char* src) {
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  dst[n] = 0;
}

// Shows the success prompt for a camera made.
NPC_I_MPI_MON_Camera* Made(Client* c, NPC_I_MPI_MON_Camera* cam) {
  NPC_F_LOG_SR_ShowInfo(NPC_F_MPI_MON_CLT_PR_Text(c, "Create camera success!", "创建摄像机成功！"));
  return cam;
}

// Returns null so that a caller can record the error and leave in one return statement.
NPC_I_MPI_MON_Camera* Fail(NPC_INT code, const char* text) {
  NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(code, text);
  return nullptr;
}

// A device id the cloud can be asked for: 1 to 31 characters.
bool UsableDevId(const char* devId) {
  // The scan stops at 32 bytes: a 31-character id gives 31 and passes, a 40-character id gives 32
  // and is refused, null counts as 0.
  const size_t n = devId ? strnlen(devId, 32) : 0;
  return n > 0 && n < 32;
}

// Constructs the P2P-bus camera with the client's texts and time limits.
NPC_I_MPI_MON_Camera* BusCamera(Client* c, NPC_INT connMode, const char* ident, NPC_DWORD vendor,
                                const char* connText) {
  NPC_I_MPI_MON_Camera* cam = NPC_F_MPI_MON_CLT_PR_NewBusCamera(c, connMode, ident, vendor, connText);
  return cam ? Made(c, cam) : Fail(1, "创建摄像机失败。");
}

// Shared by the two cloud functions. It does not check c or wait for the login; the callers do
// what they need of that first.
NPC_I_MPI_MON_Camera* CloudCamera(Client* c, const char* devId, const char* user, const char* pwd,
                                  NPC_INT chNo, NPC_INT streamNo) {
  NPC_INT vendor = 0;
  // The length test comes first, so a null or overlong id never reaches the vendor parser. Both
  // failures give error 12.
  if (!UsableDevId(devId) || !NPC_F_MPI_MON_CLT_PR_ParserVendorIdByZvid(devId, &vendor))
    return Fail(12, "参数错误：in_pDevId");
  char text[1024] = {};
  // The device is named by its id, so address and port stay empty; CreateCameraOfAddr does the
  // reverse, with an empty id and a real address.
  if (!NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, vendor, devId, "", 0, user ? user : "",
                                                 pwd ? pwd : "", chNo, streamNo))
    return Fail(1, "设置通用P2P连接参数失败。");
  char ident[32];
  // The random part tells apart cameras on the same channel. The mask keeps it from going
  // negative, so the longest text is 11 + 1 + 10 characters plus the terminator, 23 of 32 bytes.
  snprintf(ident, sizeof ident, "%d:%d", chNo, NPC_INT(npc::Random32() & 0x7FFFFFFF));
  NPC_I_MPI_MON_Camera* cam = BusCamera(c, 2, ident, NPC_DWORD(vendor), text);
  std::memset(text, 0, sizeof text);
  return cam;
}

}  // namespace

NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_RTS_CreateCameraOfAddr(NPC_HANDLE client, NPC_INT vendorId,
                                                         const NPC_CHAR* addr, NPC_USHORT port,
                                                         const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                         NPC_INT chNo, NPC_INT streamNo) {
  auto* c = static_cast<Client*>(client);
  if (!c) return Fail(12, "参数错误：in_hMonClient");
  char text[1024] = {};
  // The address is tested before the text is built, and both failures share error 1. Port 0 is not
  // refused here, unlike in the stream-server functions.
  if (!addr || !*addr ||
      !NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, vendorId, "", addr, port, user ? user : "",
                                                 pwd ? pwd : "", chNo, streamNo))
    return Fail(1, "设置通用P2P连接参数失败。");
  char ident[48];
  snprintf(ident, sizeof ident, "%d:%d:%d", NPC_INT(port), chNo,
           NPC_INT(npc::Random32() & 0x7FFFFFFF));
  // The vendor id is used as given; only CreateCameraOfConnParam passes it through the client's
  // vendor table.
  NPC_I_MPI_MON_Camera* cam = BusCamera(c, 0, ident, NPC_DWORD(vendorId), text);
  std::memset(text, 0, sizeof text);
  return cam;
}

NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_RTS_CreateCameraOfCloud(NPC_HANDLE client,
                                                          const NPC_CHAR* devId,
                                                          const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                          NPC_INT chNo, NPC_INT streamNo) {
  auto* c = static_cast<Client*>(client);
  if (!c) return Fail(12, "参数错误：in_hMonClient");
  // Goes ahead whatever the login state. A caller who needs the login first can call
  // WaitCloudLogin or use the Cfg form below.
  return CloudCamera(c, devId, user, pwd, chNo, streamNo);
}

NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_RTS_CreateCfgCameraOfCloud(NPC_HANDLE client,
                                                             const NPC_CHAR* devId,
                                                             const NPC_CHAR* user,
                                                             const NPC_CHAR* pwd) {
  auto* c = static_cast<Client*>(client);
  if (!c) return Fail(12, "参数错误：in_hMonClient");
  // Blocks the calling thread for up to 20 s, but fails at once when the client has no bus. It
  // comes before the id check, so a bad device id is reported only after the login.
  if (!NPC_F_MPI_MON_RTS_WaitCloudLogin(c, kCloudLoginWaitMs))
    return Fail(2, "等待登录云服务器超时。");
  return CloudCamera(c, devId, user, pwd, 0, 0);
}

NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_RTS_CreateCameraOfStream(NPC_HANDLE client,
                                                           const NPC_CHAR* addr, NPC_USHORT port,
                                                           const NPC_CHAR* addr2, NPC_USHORT port2,
                                                           const NPC_CHAR* connText) {
  auto* c = static_cast<Client*>(client);
  if (!c) return Fail(12, "参数错误：in_hMonClient");
  if (!addr || !*addr || port == 0) return Fail(1, "参数错误：in_pServerAddr");
  // No device id or vendor is given (empty and 0). A null addr2 or connText is passed on as an
  // empty text.
  NPC_I_MPI_MON_Camera* cam = NPC_F_MPI_MON_PR_NewServerCamera(
      1, c, c->hServerRpc.load(), "", 0, connText ? connText : "", addr, port, addr2 ? addr2 : "",
      port2, c->iMsgLanguage.load(), c->iCameraRequTimeoutMs.load(), c->iMediaTimeoutSec.load());
  return cam ? Made(c, cam) : Fail(1, "创建摄像机失败。");
}

NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_RTS_CreateCameraOfConnParam(
    NPC_HANDLE client, NPC_INT connMode, NPC_INT vendorId, const NPC_CHAR* devId,
    const NPC_CHAR* connText, const NPC_CHAR* srvAddr, NPC_USHORT srvPort) {
  auto* c = static_cast<Client*>(client);
  if (!c) return Fail(12, "参数错误：in_hMonClient");
  // A null connText is refused under the same message as a bad mode; an empty one is accepted.
  if (connMode < 0 || connMode > 3 || !connText) return Fail(1, "参数错误：in_iConnMode");
  const bool server = NPC_F_MPI_MON_IsServerConnMode(connMode);
  // Only the server modes need srvAddr and srvPort; modes 0 and 2 ignore them.
  if (server && (!srvAddr || !*srvAddr || srvPort == 0))
    return Fail(1, "参数错误：in_pServerAddr");
  NPC_DWORD vendor = NPC_DWORD(vendorId);
  NPC_F_MPI_MON_CLT_PR_TransVendorId(c, &vendor);
  char id[32] = {};
  // An id over 31 bytes is cut here, where CloudCamera refuses it; a null id becomes empty.
  CopyText(id, sizeof id, devId);
  if (server) {
    NPC_I_MPI_MON_Camera* cam = NPC_F_MPI_MON_PR_NewServerCamera(
        connMode, c, c->hServerRpc.load(), id, vendor, connText, srvAddr, srvPort, srvAddr,
        srvPort, c->iMsgLanguage.load(), c->iCameraRequTimeoutMs.load(),
        c->iMediaTimeoutSec.load());
    return cam ? Made(c, cam) : Fail(1, "创建摄像机失败。");
  }
  // Only the bus modes get this far, so a stream-server camera is made without waiting for the
  // cloud login.
  if (!NPC_F_MPI_MON_RTS_WaitCloudLogin(c, kCloudLoginWaitMs))
    return Fail(2, "等待登录云服务器超时。");
  // The device id itself serves as the identifier, with no random part added as in the other bus
  // cameras.
  return BusCamera(c, connMode, id, vendor, connText);
}

void NPC_F_MPI_MON_RTS_DestroyCamera(NPC_HANDLE, NPC_I_MPI_MON_Camera* camera) {
  NPC_F_MPI_MON_DestroyCamera(nullptr, camera);
}
