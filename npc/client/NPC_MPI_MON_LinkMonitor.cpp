// The server-link monitor: one thread per client that keeps the link to
// the account server, signs in again in the background, sends the charset
// and the push activation, refreshes the device list on request and saves
// the device tree shortly after device states changed.
#include <atomic>
#include <cstring>

#include "npc/client/NPC_MPI_MON_CredStore.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "npc/client/NPC_MPI_MON_ServerCall.h"
#include "npc/client/NPC_VP_COM_Server.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Socket.h"
#include "npc/runtime/NPC_SYS_Thread.h"

namespace {

using Client = _NPC_S_MPI_MON_CLIENT_DATA;

// StartLoginServer reads this. While it is false the run flag is still raised but no thread is
// made, so passes happen only where DoCheckSrvState and DoLocalSrvTimer are called directly.
std::atomic<bool> g_threadEnabled{true};

// Longest stay in state 1 or 2 before falling back to state 0. The test is a strict "greater than"
// on whole seconds, so 24 still waits and 25 gives up.
constexpr NPC_UINT64 kStateLimitSec = 24;
constexpr NPC_UINT64 kReconnectGapSec = 5;
constexpr NPC_UINT64 kCheckGapSec = 3;
constexpr NPC_UINT64 kProbeGapSec = 60;
// Counted from the first pending request, because RequestListRefresh ignores further requests
// until that one is taken.
constexpr NPC_UINT64 kRefreshDelaySec = 5;
constexpr NPC_UINT64 kSaveDelaySec = 2;

void Prompt(const char* what) { npc::InfoF("服务器监控：%s", what); }

// Reports only whether the request was sent. The transaction and serial numbers are discarded, so
// a caller cannot match a later answer to it.
bool SendNoAnswer(Client* c, NPC_DWORD func, const NPC_BYTE* body, NPC_INT len) {
  NPC_DWORD trans = 0, serial = 0;
  return NPC_F_VP_COM_TRANS_SendRequData(c->hServerRpc.load(), func, body, len, &trans, &serial,
                                         c->iWaitRespTimeoutMs.load()) == 1;
}

bool SendCharset(Client* c, NPC_DWORD charset) {
  NPC_BYTE body[4];
  npc::WrLe32(body, charset);
  return SendNoAnswer(c, NPC_D_MONA_SET_CHARSET, body, 4);
}

// Falls back to state 0. lastReconnect decides how soon that state may ask for a connection again:
// 0 allows it on the next pass, the current time holds it back for kReconnectGapSec. It is stored
// before the state is published, so state 0 does not run with the older value.
void ToState0(Client* c, NPC_UINT64 lastReconnect) {
  c->tLastReconnectSec = lastReconnect;
  NPC_F_MPI_MON_CLT_PR_SLPS_SetState(c, 0);
}

void ThreadWork(void* arg) {
  auto* c = static_cast<Client*>(arg);
  npc::Clock::SetWaiterName("srv-monitor");
  while (c->bMonitorRunFlag.load()) {
    NPC_F_MPI_MON_CLT_PR_SLPS_DoCheckSrvState(c);
    NPC_F_MPI_MON_CLT_PR_SLPS_DoLocalSrvTimer(c);
    // Half a second between passes, slept in 100 ms slices so that a cleared run flag is noticed
    // within about one slice.
    for (int i = 0; i < 5 && c->bMonitorRunFlag.load(); ++i) npc::Clock::SleepMs(100);
  }
}

}  // namespace

void NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(bool on) { g_threadEnabled = on; }

// The time is taken before the state is published: whoever sees the new
// state (GetLoginStatus, a test about to move the clock) sees its start too.
void NPC_F_MPI_MON_CLT_PR_SLPS_SetState(Client* c, NPC_INT state) {
  c->tMonitorStateSec = npc::Clock::NowSec();
  c->iMonitorState = state;
}

// Stops an earlier monitor first, so a second call replaces the thread instead of adding one. The
// run flag must be raised before the thread is created, since ThreadWork leaves at once when it
// reads 0.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_SLPS_StartLoginServer(Client* c) {
  if (!c) return 0;
  NPC_F_MPI_MON_CLT_PR_SLPS_StopLoginServer(c);
  c->bMonitorRunFlag = 1;
  if (!g_threadEnabled.load()) return 1;
  c->hMonitorThread = NPC_F_THREAD_CreateThread(ThreadWork, c);
  if (!c->hMonitorThread) {
    c->bMonitorRunFlag = 0;
    return 0;
  }
  return 1;
}

void NPC_F_MPI_MON_CLT_PR_SLPS_StopLoginServer(Client* c) {
  if (!c) return;
  // Cleared before the wait, because the thread's loop ends only when it sees this flag at 0.
  c->bMonitorRunFlag = 0;
  if (c->hMonitorThread) {
    NPC_F_THREAD_WaitExitThread(c->hMonitorThread, 1000);
    c->hMonitorThread = nullptr;
  }
}

void NPC_F_MPI_MON_CLT_PR_SLPS_RequestListRefresh(Client* c) {
  // A request made while one is pending keeps the first one's time, so a steady stream of requests
  // cannot push the refresh back for ever.
  if (!c || c->bLocalList.load() || c->bRefreshListRequ.load()) return;
  // The time goes in before the flag. DoCheckSrvState reads the flag first, and with an old time
  // it would refresh without the delay.
  c->tRefreshListSec = npc::Clock::NowSec();
  c->bRefreshListRequ = 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_SetCharset(NPC_HANDLE h, NPC_INT charset) {
  auto* c = static_cast<Client*>(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  // Only 0 and 1 are accepted.
  if (charset < 0 || charset >= 2) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_SetCharset in_iCharset error.");
    return 0;
  }
  if (!SendCharset(c, NPC_DWORD(charset))) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_SetCharset fail.");
    return 0;
  }
  // Kept only after a successful send. State 2 sends this value again on each new connection,
  // before signing in.
  c->dwCharset = NPC_DWORD(charset);
  return 1;
}

void NPC_F_MPI_MON_CLT_PR_SLPS_DoLocalSrvTimer(Client* c) {
  if (!c || c->bLocalList.load()) return;
  const NPC_UINT64 now = npc::Clock::NowSec();
  const NPC_UINT64 noted = c->tFirstUnsavedStateSec.load();  // seconds + 1
  // The stored second is one too high so that 0 can mean "nothing noted". A change at second 100
  // is stored as 101, and the save is due when now + 1 >= 103, that is at second 102. A dirty tree
  // is saved on this pass without the delay.
  if ((noted && now + 1 >= noted + kSaveDelaySec) || c->bTreeDirty.load()) {
    if (!NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevListToLocalFile(c))
      npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_SLPS_DoLocalSrvTimer "
                   "NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevListToLocalFile fail.");
    c->tFirstUnsavedStateSec = 0;
  }
  if (c->bDevParamDirty.load()) NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevParamListToLocalFile(c);
}

// One sign-in with the saved credentials, called from state 2 once the link is up. Returning 1
// moves the monitor to state 4; returning 0 sends it to state 0 for a new attempt.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_SLPS_LoginServer(Client* c) {
  Prompt("开始后台登录。");
  std::string user, pwd, clientId;
  _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM in;
  {
    // Copies what the login needs, so that cfgLock is not held across the server call below.
    std::lock_guard<std::mutex> lk(c->cfgLock);
    user = npc::RdFixedStr(reinterpret_cast<const NPC_BYTE*>(c->tConfig.sUserId), 32);
    clientId = npc::RdFixedStr(reinterpret_cast<const NPC_BYTE*>(c->tConfig.sClientId), 64);
    NPC_F_MPI_MON_LoginIn_Decode(c->tConfig.ucLoginIn, &in);
  }
  auto* store = NPC_F_MPI_MON_CLT_GetCredentialStore();
  // Also the exit taken after a refusal has cleared the user id: until an id is set again, each
  // background login ends here without asking the server.
  if (user.empty() || !store || !store->Get(user, &pwd)) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_SLPS_LoginServer no saved login.");
    return 0;
  }
  _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM out;
  NPC_INT code = 0;
  NPC_BOOL fromServer = 0;
  const NPC_BOOL ok = NPC_F_MPI_MON_CLT_PR_LoginEx(c, user.c_str(), pwd.c_str(), clientId.c_str(),
                                                   in, &out, &code, &fromServer);
  // The password is overwritten as soon as the login returns, before either outcome is handled.
  if (!pwd.empty()) std::memset(pwd.data(), 0, pwd.size());
  if (ok) {
    {
      std::lock_guard<std::mutex> lk(c->cfgLock);
      c->tConfig.tLoginOut = out;
    }
    {
      // Taken after cfgLock is released, not inside it, so this function sets no order between the
      // two locks.
      std::lock_guard<std::mutex> lk(c->clientLock);
      c->tLoginOut = out;
    }
    Prompt("后台登录成功。");
    c->bMonitorLoggedIn = 1;
    c->bOfflineLogin = 0;
    _NPC_S_MPI_MON_PUSH_MSG m;
    m.SetType(NPC_D_MPI_MON_PUSH_TYPE_REFRESH_DEVLIST);
    NPC_F_MPI_MON_CLT_PR_PutPushMsg(c, m, "NPC_F_MPI_MON_CLT_PR_SLPS_LoginServer");
    c->tLastQueryDevStateSec = 0;
    return 1;
  }
  npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_SLPS_LoginServer NPC_F_MPI_MON_CLT_PR_LoginEx fail.");
  // Only a refusal of the credentials forgets them: a transport failure,
  // or any other failure, is tried again on the next pass.
  if (code == 0 || !fromServer || !NPC_F_MPI_MON_CLT_PR_IsAuthResult(code)) return 0;
  npc::InfoF("服务器监控：后台登录失败，失败码%ld。", long(code));
  {
    // The stored password and both config fields go under one lock, so another holder of cfgLock
    // does not find the id without its password entry. The file is written after the lock is
    // released.
    std::lock_guard<std::mutex> lk(c->cfgLock);
    store->Remove(user);
    std::memset(c->tConfig.sUserId, 0, sizeof(c->tConfig.sUserId));
    std::memset(c->tConfig.sUserPwd, 0, sizeof(c->tConfig.sUserPwd));
  }
  if (!NPC_F_MPI_MON_CLT_PR_WriteConfigFile(c))
    npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_SLPS_LoginServer NPC_F_MPI_MON_CLT_PR_WriteConfigFile fail.");
  _NPC_S_MPI_MON_PUSH_MSG m;
  m.SetType(NPC_D_MPI_MON_PUSH_TYPE_RE_LOGIN);
  // The reason derived from the server's code travels at offset 4 of the message.
  m.SetU32(4, NPC_F_MPI_MON_CLT_PR_ReLoginReason(code));
  NPC_F_MPI_MON_CLT_PR_PutPushMsg(c, m, "NPC_F_MPI_MON_CLT_PR_SLPS_LoginServer");
  return 0;
}

// One pass of the state machine: 0 waits for the network and asks for a connection, 1 waits for
// that request to be taken, 2 waits for the link and signs in, 4 watches the live link. A pass
// makes at most one state change.
void NPC_F_MPI_MON_CLT_PR_SLPS_DoCheckSrvState(Client* c) {
  if (!c) return;
  c->uMonitorPasses++;
  const NPC_UINT64 t = npc::Clock::NowSec();
  auto* env = pClientEnvData.load();
  const _NPC_S_MPI_MON_CLT_BUS_OPS* bus = NPC_F_MPI_MON_CLT_PR_GetBusOps();
  if (env && bus && bus->SetNicState && c->hBus) bus->SetNicState(c->hBus, env->iNetState.load());
  NPC_HANDLE link = c->hServerRpc.load();
  // The state first, then its start (published in the other order).
  const NPC_INT state = c->iMonitorState.load();
  const NPC_UINT64 inState = t - c->tMonitorStateSec.load();
  switch (state) {
    case 0: {
      // Unless the network is reported as up, resolving the server name serves as the test. It
      // runs at most once per kProbeGapSec, and a success lets just this pass go on.
      if (!env || env->iNetState.load() != 1) {
        if (t - c->tLastNetProbeSec.load() < kProbeGapSec && c->tLastNetProbeSec.load() != 0)
          return;
        c->tLastNetProbeSec = t;
        char ip[64] = {};
        if (NPC_F_SYS_SOCKET_GetRandomNetIpAddr(c->sServerAddr, ip) != 0) return;
      }
      if (!bus || !c->hBus || bus->QueryServerConnState(c->hBus) != 2) return;
      char ip[16] = {};
      NPC_USHORT port = 0;
      // Applied only when the bus filled in both parts and one differs, so an unchanged address is
      // not set again on each pass.
      if (bus->GetAuthSrvAddr && bus->GetAuthSrvAddr(c->hBus, ip, &port) && ip[0] && port &&
          (strncmp(ip, c->sAuthServerAddr, sizeof ip) != 0 || port != c->usAuthServerPort)) {
        // Zeroed first, so a shorter address leaves no tail of a longer one.
        std::memset(c->sAuthServerAddr, 0, sizeof(c->sAuthServerAddr));
        std::memcpy(c->sAuthServerAddr, ip, strnlen(ip, sizeof ip - 1));
        c->usAuthServerPort = port;
        NPC_F_VP_COM_SetServerAddr(link, c->sAuthServerAddr, port);
      }
      if (t - c->tLastReconnectSec.load() >= kReconnectGapSec || c->tLastReconnectSec.load() == 0) {
        c->tLastReconnectSec = t;
        Prompt("请求重建服务器连接。");
        // Must come before state 1 is published, since that state takes a lowered flag to mean the
        // request was handled.
        NPC_F_VP_COM_SetReConnect(link);
        NPC_F_MPI_MON_CLT_PR_SLPS_SetState(c, 1);
      }
      return;
    }
    case 1:
      if (inState > kStateLimitSec) {
        Prompt("未能及时重连。");
        ToState0(c, t);
      } else if (!NPC_F_VP_COM_GetReConnectFlag(link)) {
        Prompt("重连请求已处理，等待连接。");
        NPC_F_MPI_MON_CLT_PR_SLPS_SetState(c, 2);
      }
      return;
    case 2:
      if (inState > kStateLimitSec) {
        Prompt("未能及时连接。");
        ToState0(c, t);
        return;
      }
      if (!NPC_F_VP_COM_CheckAuthConnState(link)) return;
      Prompt("已连接，开始登录。");
      if (!SendCharset(c, c->dwCharset.load())) {
        Prompt("设置字符集失败。");
        NPC_F_VP_COM_SetReConnect(link);
        NPC_F_MPI_MON_CLT_PR_SLPS_SetState(c, 1);
        return;
      }
      if (NPC_F_MPI_MON_CLT_PR_SLPS_LoginServer(c)) {
        Prompt("登录成功，设备已下载。");
        // Holds milliseconds, whatever its name says; state 4 compares it with kCheckGapSec * 1000
        // = 3000.
        c->tLastCheckSec = npc::Clock::NowMs();  // set before the state is published
        NPC_F_MPI_MON_CLT_PR_SLPS_SetState(c, 4);
      } else {
        Prompt("登录失败，重新连接。");
        ToState0(c, t);
      }
      return;
    case 4: {
      // An outage shorter than 2 seconds is ridden out. The start is compared with wall time, not
      // with the clock used for the other intervals. Passing 0 to ToState0 then skips the
      // reconnect gap.
      if (env && env->iNetState.load() == 0 &&
          NPC_INT64(npc::Clock::WallSec()) - env->tNetStateTime.load() >= 2) {
        Prompt("网络已断开。");
        ToState0(c, 0);
        return;
      }
      const NPC_UINT64 nowMs = npc::Clock::NowMs();
      if (nowMs - c->tLastCheckSec.load() >= kCheckGapSec * 1000) {
        c->tLastCheckSec = nowMs;
        if (!NPC_F_VP_COM_CheckAuthConnState(link)) {
          Prompt("服务器已断开。");
          ToState0(c, 0);
          return;
        }
      }
      NPC_INT clientType = 0;
      {
        std::lock_guard<std::mutex> lk(c->clientLock);
        clientType = c->iClientType;
      }
      if ((clientType == 2 || clientType == 4) && !c->bPushActivated.load()) {
        c->bPushActivated = 1;
        // Layout: login id at 0, client token at 4 to 131, four bytes left zero at 132, and the
        // two activation values at 136 and 140, which makes 144.
        NPC_BYTE body[144] = {};
        npc::WrLe32(body, c->dwLoginId.load());
        {
          std::lock_guard<std::mutex> lk(c->clientLock);
          _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM in;
          NPC_F_MPI_MON_LoginIn_Decode(c->ucLoginIn, &in);
          npc::WrFixedStr(body + 4, 128, in.sClientToken);
        }
        npc::WrLe32(body + 136, c->dwPushActValue1);
        npc::WrLe32(body + 140, c->dwPushActValue2);
        SendNoAnswer(c, NPC_D_MONA_ACTIVATE_PUSH, body, sizeof body);
      }
      if (c->bRefreshListRequ.load() && t - c->tRefreshListSec.load() >= kRefreshDelaySec) {
        // Lowered before the fetch, so a request that arrives while the list is loading stays
        // pending for a later pass.
        c->bRefreshListRequ = 0;
        c->tRefreshListSec = t;
        if (NPC_F_MPI_MON_CLT_PR_AuthAcc_MONA_UDMK_GET_DEV_LIST_V1(c)) {
          Prompt("设备列表已刷新。");
          _NPC_S_MPI_MON_PUSH_MSG m;
          m.SetType(NPC_D_MPI_MON_PUSH_TYPE_REFRESH_DEVLIST);
          NPC_F_MPI_MON_CLT_PR_PutPushMsg(c, m, "NPC_F_MPI_MON_CLT_PR_SLPS_DoCheckSrvState");
        } else {
          Prompt("刷新设备列表失败。");
        }
      }
      return;
    }
    default:
      return;
  }
}
