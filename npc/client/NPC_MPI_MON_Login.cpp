/*
 * Opens the client's link to an account server and runs sign-in, token request and logout over it.
 * A connect chooses an address, starts the link and stores the address that worked. A login then
 * either signs in at the server at once, or answers from the saved copy and leaves the sign-in to
 * the link monitor. All of it works on one client record: configuration fields are used under
 * cfgLock and the user's identity under clientLock, while the link handle, the login id and the
 * states are set outside these locks.
 */
#include "npc/client/NPC_MPI_MON_Login.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "npc/client/NPC_MPI_MON_CredStore.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_PwdEnc.h"
#include "npc/client/NPC_MPI_MON_ServerCall.h"
#include "npc/client/NPC_VP_COM_Server.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Socket.h"
#include "npc/runtime/NPC_TOOLS_Base64.h"
#include "npc/runtime/NPC_TOOLS_ComplexRecord.h"
#include "npc/runtime/NPC_TOOLS_Md5.h"

namespace {

using Client = _NPC_S_MPI_MON_CLIENT_DATA;
using LoginIn = _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM;
using LoginOut = _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM;

Client* AsClient(NPC_HANDLE h) { return static_cast<Client*>(h); }

// Copies at most size - 1 bytes and zeroes the rest, so dst ends in a NUL and keeps no bytes of an
// earlier, longer text. With size 16, a text of 20 characters is cut to 15. A null src gives an
// empty text. size must be at least 1, because size - 1 is computed unsigned.
void CopyText(char* dst, size_t size, const char* src) {
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  std::memset(dst + n, 0, size - n);
}

const char* T(Client* c, const char* en, const char* zh) { return NPC_F_MPI_MON_CLT_PR_Text(c, en, zh); }

// Zeroes the bytes in place and keeps the size. The test avoids handing memset the null pointer an
// empty vector may return.
void Wipe(std::vector<NPC_BYTE>* v) {
  if (!v->empty()) std::memset(v->data(), 0, v->size());
}

void WipeStr(std::string* s) {
  if (!s->empty()) std::memset(s->data(), 0, s->size());
}

// Sets last error 12 with the argument's name. It returns nothing, so callers with a result join
// it to their return value with a comma.
void ParamError(const char* arg) {
  std::string t = npc::Format("参数错误：%s", arg);
  NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(12, t.c_str());
}

// The exchange takes the handle out of the client in one step, so of two callers just one gets it
// and stops the link. Without a link this does nothing.
void StopLink(Client* c) {
  if (NPC_HANDLE f = c->hServerRpc.exchange(nullptr)) NPC_F_VP_COM_StopServer(f);
}

// Call StopLink first: a successful start overwrites hServerRpc, and an old handle still in it
// would be lost. A failed start leaves the field as it was, which is null after StopLink.
bool StartLink(Client* c, const char* addr, NPC_USHORT port, NPC_INT budgetMs) {
  NPC_HANDLE f = NPC_F_VP_COM_StartServer(c, addr, port, NPC_F_MPI_MON_TRANS_CALLBACK_RecvData, c,
                                          budgetMs);
  if (!f) return false;
  c->hServerRpc = f;
  return true;
}

// The saved password of the image's user (empty when none is kept).
bool SavedPassword(const char* userId, std::string* pwd) {
  // Cleared first, so that a missing store or an empty user id leaves an empty password and not
  // the caller's old text.
  pwd->clear();
  auto* store = NPC_F_MPI_MON_CLT_GetCredentialStore();
  return store && userId && *userId && store->Get(userId, pwd);
}

}  // namespace

// ================================================================ records

void NPC_F_MPI_MON_LoginIn_Encode(const LoginIn& in, NPC_BYTE* out) {
  // out must hold the full record. It is zeroed first because bytes 588 to 811 (460 + 128 up to
  // 812) belong to no field, and LoginEx passes an uninitialised array whose old contents would
  // otherwise be stored with the login.
  std::memset(out, 0, NPC_D_MPI_MON_LOGIN_IN_SIZE);
  npc::WrLe32(out, NPC_DWORD(in.iClientType));
  // Five texts of 32 bytes: the last starts at 4 + 32 * 4 = 132 and ends at 164, where the two
  // integers begin.
  for (int i = 0; i < 5; ++i) npc::WrFixedStr(out + 4 + 32 * i, 32, in.sText1[i]);
  npc::WrLe32(out + 164, NPC_DWORD(in.iValue[0]));
  npc::WrLe32(out + 168, NPC_DWORD(in.iValue[1]));
  for (int i = 0; i < 4; ++i) npc::WrFixedStr(out + 172 + 32 * i, 32, in.sText2[i]);
  npc::WrFixedStr(out + 300, 64, in.sText3);
  npc::WrFixedStr(out + 364, 32, in.sClientOwner);
  npc::WrFixedStr(out + 396, 32, in.sClientLanguage);
  npc::WrFixedStr(out + 428, 32, in.sClientCustomFlag);
  npc::WrFixedStr(out + 460, 128, in.sClientToken);
  npc::WrFixedStr(out + 812, 32, in.sClientVerNo);
}

// Reads the fields back from the offsets the encoder uses, so a changed offset must be changed in
// both. in must hold the whole record. Each text passes through CopyText with its field's size: a
// 32-byte field with no NUL comes back as 31 characters.
void NPC_F_MPI_MON_LoginIn_Decode(const NPC_BYTE* in, LoginIn* out) {
  auto rd = [](const NPC_BYTE* p, size_t n, char* dst) {
    std::string s = npc::RdFixedStr(p, n);
    CopyText(dst, n, s.c_str());
  };
  *out = LoginIn{};
  out->iClientType = NPC_INT(npc::RdLe32(in));
  for (int i = 0; i < 5; ++i) rd(in + 4 + 32 * i, 32, out->sText1[i]);
  out->iValue[0] = NPC_INT(npc::RdLe32(in + 164));
  out->iValue[1] = NPC_INT(npc::RdLe32(in + 168));
  for (int i = 0; i < 4; ++i) rd(in + 172 + 32 * i, 32, out->sText2[i]);
  rd(in + 300, 64, out->sText3);
  rd(in + 364, 32, out->sClientOwner);
  rd(in + 396, 32, out->sClientLanguage);
  rd(in + 428, 32, out->sClientCustomFlag);
  rd(in + 460, 128, out->sClientToken);
  rd(in + 812, 32, out->sClientVerNo);
}

// These are the same eight codes that ReLoginReason maps to reasons 1 to 7. A code added only here
// would be reported with reason 99.
bool NPC_F_MPI_MON_CLT_PR_IsAuthResult(NPC_INT r) {
  switch (r) {
    case 3: case 4: case 5: case 34: case 35: case 43: case 45: case 48:
      return true;
    default:
      return false;
  }
}

// 43 and 48 share reason 7, and 34 and 35 map in reverse order (5 and 4). A code not listed gives
// 99, for example 6, which the sign-in uses for a failed transport.
NPC_DWORD NPC_F_MPI_MON_CLT_PR_ReLoginReason(NPC_INT code) {
  switch (code) {
    case 3: return 1;
    case 4: return 2;
    case 5: return 3;
    case 35: return 4;
    case 34: return 5;
    case 45: return 6;
    case 43: case 48: return 7;
    default: return 99;
  }
}

// ================================================================ connecting

NPC_BOOL NPC_F_MPI_MON_CLT_ConnectServer(NPC_HANDLE h, NPC_INT budgetMs) {
  // Tries the address kept in the configuration first, then a dotted configured server, then the
  // protocol bus. On local lists this choice is skipped and the address already in the client
  // record is used. iConnState is 1 while connecting, 2 once linked and 0 after a failure; it
  // becomes 3 with the sign-in, or right here on local lists.
  Client* c = AsClient(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  StopLink(c);
  c->iConnState = 1;
  char addr[128] = {};
  NPC_USHORT port = 0;
  if (!c->bLocalList.load()) {
    {
      std::lock_guard<std::mutex> lk(c->cfgLock);
      // Both parts are needed: an address stored without a port is passed over and the choice goes
      // on to the next source.
      if (c->tConfig.sAuthServerAddr[0] && c->tConfig.usAuthServerPort) {
        CopyText(addr, sizeof addr, c->tConfig.sAuthServerAddr);
        port = c->tConfig.usAuthServerPort;
      }
    }
    if (addr[0]) {
      npc::InfoF("使用缓存的认证服务器地址：%s:%u。", addr, unsigned(port));
    } else if (NPC_F_SYS_SOCKET_CheckIpaddr(c->sServerAddr)) {
      // A dotted configured server is the account server itself.
      CopyText(addr, sizeof addr, c->sServerAddr);
      port = c->usServerPort;
      npc::InfoF("使用配置的服务器地址作为认证服务器：%s:%u。", addr, unsigned(port));
    } else {
      const _NPC_S_MPI_MON_CLT_BUS_OPS* bus = NPC_F_MPI_MON_CLT_PR_GetBusOps();
      bool got = false;
      // Up to 100 tries with a pause of 100 ms between them, none after the last, so the pauses
      // add up to 99 * 100 ms = 9.9 s. This wait comes on top of budgetMs, which is handed only to
      // StartLink.
      for (int i = 0; i < 100 && !got; ++i) {
        char ip[16] = {};
        NPC_USHORT p = 0;
        // A try counts only when the call succeeds and both address and port are filled in. The 16
        // bytes of ip fit the longest dotted IPv4 text, 15 characters and the NUL.
        if (bus && bus->GetAuthSrvAddr && c->hBus && bus->GetAuthSrvAddr(c->hBus, ip, &p) && ip[0] &&
            p) {
          CopyText(addr, sizeof addr, ip);
          port = p;
          got = true;
        } else if (i < 99) {
          npc::Clock::SleepMs(100);
        }
      }
      if (!got) {
        NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(2, T(c, "Get auth server addr fail.",
                                                   "获取认证服务器地址失败。"));
        NPC_F_MPI_MON_CLT_DisconnectServer(c);
        return 0;
      }
      npc::InfoF("从协议总线获取认证服务器地址：%s:%u。", addr, unsigned(port));
    }
    // Kept in the client record as well, because a redirect during the login brings only an
    // address and reuses this port.
    CopyText(c->sAuthServerAddr, sizeof(c->sAuthServerAddr), addr);
    c->usAuthServerPort = port;
  } else {
    CopyText(addr, sizeof addr, c->sAuthServerAddr);
    port = c->usAuthServerPort;
  }
  if (!StartLink(c, addr, port, budgetMs)) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(2, T(c, "Connect server fail.", "连接服务器失败。"));
    {
      std::lock_guard<std::mutex> lk(c->cfgLock);
      // Forgets the address that failed. Otherwise the next connect would take it from the
      // configuration again and never get as far as the configured server or the bus.
      std::memset(c->tConfig.sAuthServerAddr, 0, sizeof(c->tConfig.sAuthServerAddr));
      c->tConfig.usAuthServerPort = 0;
    }
    NPC_F_MPI_MON_CLT_PR_WriteConfigFile(c);
    NPC_F_MPI_MON_CLT_DisconnectServer(c);
    return 0;
  }
  {
    // The account server that answered is the one to try first next time.
    std::lock_guard<std::mutex> lk(c->cfgLock);
    CopyText(c->tConfig.sAuthServerAddr, sizeof(c->tConfig.sAuthServerAddr), addr);
    c->tConfig.usAuthServerPort = port;
  }
  c->iConnState = 2;
  NPC_F_MPI_MON_PR_GetConfigData(c);
  if (c->bLocalList.load()) c->iConnState = 3;
  NPC_F_LOG_SR_ShowInfo(T(c, "Connect auth server success!", "连接认证服务器成功！"));
  return 1;
}

// The monitor is stopped before its fields are reset and the link is closed, because it works with
// both. This function itself sends no logout message, it just drops the login id; call Logout
// first if the server is to be told.
void NPC_F_MPI_MON_CLT_DisconnectServer(NPC_HANDLE h) {
  Client* c = AsClient(h);
  if (!c) return;
  if (!c->bLocalList.load()) {
    NPC_F_MPI_MON_CLT_PR_SLPS_StopLoginServer(c);
    c->iMonitorState = 0;
    c->tMonitorStateSec = 0;
    c->tLastReconnectSec = 0;
    c->tLastCheckSec = 0;
    c->bRefreshListRequ = 0;
    c->tRefreshListSec = 0;
  }
  StopLink(c);
  c->dwLoginId = 0;
  c->iConnState = 0;
}

// ================================================================ which server

NPC_INT NPC_F_MPI_MON_CLT_QueryUserAtAuthSrv(NPC_HANDLE h, const NPC_CHAR* userId,
                                             NPC_INT* sameServer, NPC_CHAR* text, NPC_CHAR* addr) {
  Client* c = AsClient(h);
  if (!c) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_QueryUserAtAuthSrv in_hMonClient error.");
    return 99;
  }
  // Request and answer share one layout of 84 bytes: the user id at 0, the same-server flag at 32,
  // a text at 36 and the address at 68 (68 + 16 = 84). The request fills in the id alone.
  NPC_BYTE body[NPC_D_MONA_QUERY_USER_AT_AUTHSRV_SIZE] = {};
  npc::WrFixedStr(body, 32, userId ? userId : "");
  NPC_INT result = 0;
  NPC_C_MPI_MON_ServerAnswer ans;
  NPC_INT ret = NPC_F_VP_COM_TRANS_CallRemoteProcess(
      c->hServerRpc.load(), NPC_D_MONA_QUERY_USER_AT_AUTHSRV, body, sizeof body, &result,
      &ans.pBuf, &ans.iCapacity, &ans.iLength, c->iWaitRespTimeoutMs.load());
  if (ret != 0) return 98;
  // The server's result is returned before the answer is looked at, so a refusal need not carry
  // one. The outputs are written only on success, and each of them may be null.
  if (result != 0) return result;
  if (!ans.pBuf || ans.iLength != NPC_INT(NPC_D_MONA_QUERY_USER_AT_AUTHSRV_SIZE)) return 97;
  if (sameServer) *sameServer = NPC_INT(npc::RdLe32(ans.pBuf + 32));
  if (text) CopyText(text, 32, npc::RdFixedStr(ans.pBuf + 36, 32).c_str());
  if (addr) CopyText(addr, 16, npc::RdFixedStr(ans.pBuf + 68, 16).c_str());
  return 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_GetLoginToken(NPC_HANDLE h, const NPC_CHAR* clientId, NPC_CHAR* token,
                                         NPC_INT* result) {
  if (result) *result = 0;
  Client* c = AsClient(h);
  if (!c) {
    ParamError("in_hMonClient");
    return 0;
  }
  if (!clientId || !token) {
    ParamError(!clientId ? "in_pClientId" : "out_pToken");
    return 0;
  }
  // From here on, a failure leaves the caller with an empty token.
  token[0] = 0;
  // The request has 128 bytes for the id and 64 more that stay zero, the place where the answer
  // holds the token.
  constexpr size_t kIdLen = 128, kRequest = 192;
  NPC_BYTE body[kRequest] = {};
  npc::WrFixedStr(body, kIdLen, clientId);
  const char* op = T(c, "Access token", "获取访问令牌");
  NPC_INT r = 0;
  NPC_C_MPI_MON_ServerAnswer ans;
  NPC_INT ret = NPC_F_VP_COM_TRANS_CallRemoteProcess(c->hServerRpc.load(), NPC_D_MONA_GET_LOGIN_TOKEN, body,
                                                     NPC_INT(sizeof body), &r, &ans.pBuf, &ans.iCapacity,
                                                     &ans.iLength, 20000);
  if (ret != 0) {
    std::string t = NPC_F_MPI_MON_CLT_PR_CallFailText(c->iMsgLanguage.load(), op, ret);
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, t.c_str());
    return 0;
  }
  if (r != 0) {
    NPC_F_MPI_MON_CLT_PR_SetRequFailMsg(c, r, op);
    if (result) *result = r;
    return 0;
  }
  // The token is the text at 128, as far as the answer holds it.
  if (!ans.pBuf || ans.iLength <= NPC_INT(kIdLen)) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_GetLoginToken answer of %d bytes holds no token.", ans.pBuf ? ans.iLength : 0);
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, T(c, "Access token fail.", "获取访问令牌失败。"));
    return 0;
  }
  // The check above guarantees more than 128 bytes, so the unsigned subtraction cannot wrap. An
  // answer of 150 bytes leaves 22 to read, one of 192 or more leaves 64, of which CopyText keeps
  // at most 63.
  const size_t avail = std::min(size_t(ans.iLength) - kIdLen, NPC_D_MPI_MON_LOGIN_TOKEN_SIZE);
  CopyText(token, NPC_D_MPI_MON_LOGIN_TOKEN_SIZE, npc::RdFixedStr(ans.pBuf + kIdLen, avail).c_str());
  return 1;
}

void NPC_F_MPI_MON_CLT_GetTokenPwdMd5(const NPC_CHAR* token, const NPC_CHAR* pwd, NPC_CHAR* out) {
  if (!out) return;
  // A null argument counts as an empty text, so two nulls give the digest of "[][]".
  std::string text = npc::Format("[%s][%s]", token ? token : "", pwd ? pwd : "");
  unsigned char digest[16];
  MDString(text.data(), unsigned(text.size()), digest);
  CvtHex(digest, out);
  // The joined text holds the password in clear, so it is zeroed once the digest is taken.
  WipeStr(&text);
}

// ================================================================ login body

bool NPC_F_MPI_MON_PR_UDMK_SetUserLoginRequBody(const NPC_CHAR* userId, const NPC_CHAR* userPwd,
                                                const NPC_CHAR* clientId, const LoginIn& in,
                                                NPC_INT64 nowSec, std::vector<NPC_BYTE>* body) {
  const char* fn = "NPC_F_MPI_MON_PR_UDMK_SetUserLoginRequBody";
  // The token text is the time, the user id and the password with nothing between them: 1000, u1
  // and pw give 1000u1pw, which is then Base64 encoded. userId and userPwd must not be null;
  // LoginEx checks that before calling.
  std::string plain = npc::Format("%lld%s%s", static_cast<long long>(nowSec), userId, userPwd);
  // One zero byte more than the library's length function asks for, so the encoded text is sure to
  // end in a NUL.
  std::vector<char> token(size_t(Base64encode_len(int(plain.size()))) + 1, 0);
  Base64encode(token.data(), plain.data(), int(plain.size()));
  WipeStr(&plain);
  char enc[512] = {};
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0;
  // Shared way out for the steps below: logs the item, clears the buffer over its full capacity
  // along with the two password-derived texts, and returns false for the step to pass on. buf is
  // null until the first add succeeds in allocating, hence the test before memset; free accepts
  // null.
  auto fail = [&](const char* item) {
    npc::LogF(2, "%s %s fail.", fn, item);
    if (buf) std::memset(buf, 0, size_t(cap));
    free(buf);
    std::memset(enc, 0, sizeof enc);
    std::memset(token.data(), 0, token.size());
    return false;
  };
  // The token goes into the encryption and is also sent as an item of its own, so the two must
  // come from the same call.
  if (!NPC_F_MPI_MON_PWDENC_Encrypt(token.data(), userPwd, enc)) return fail("i_sUserPwd");
  // The order and types of these items are the layout of the request. From the input record only
  // the client fields are sent; sText1, iValue, sText2 and sText3 stay out.
  if (!NPC_F_DS_CPX_AddData_STRING_SMALL(&buf, &cap, &len, userId)) return fail("i_sUserId");
  if (!NPC_F_DS_CPX_AddData_STRING_SMALL(&buf, &cap, &len, enc)) return fail("i_sUserPwd");
  if (!NPC_F_DS_CPX_AddData_STRING_SMALL(&buf, &cap, &len, token.data())) return fail("i_sRandToken");
  if (!NPC_F_DS_CPX_AddData_STRING_SMALL(&buf, &cap, &len, clientId)) return fail("i_sClientId");
  if (!NPC_F_DS_CPX_AddData_INT(&buf, &cap, &len, in.iClientType)) return fail("i_iClientType");
  if (!NPC_F_DS_CPX_AddData_STRING_SMALL(&buf, &cap, &len, in.sClientOwner))
    return fail("i_sClientOwner");
  if (!NPC_F_DS_CPX_AddData_STRING_SMALL(&buf, &cap, &len, in.sClientLanguage))
    return fail("i_sClientLanguage");
  if (!NPC_F_DS_CPX_AddData_STRING_SMALL(&buf, &cap, &len, in.sClientCustomFlag))
    return fail("i_sClientCustomFlag");
  if (!NPC_F_DS_CPX_AddData_STRING_SMALL(&buf, &cap, &len, in.sClientVerNo))
    return fail("i_sClientVerNo");
  // The same clock value that begins the token text, here as an unsigned integer.
  if (!NPC_F_DS_CPX_AddData_UINT(&buf, &cap, &len, NPC_UINT(nowSec))) return fail("i_dwCltSysTime");
  if (!NPC_F_DS_CPX_AddData_STRING_SMALL(&buf, &cap, &len, in.sClientToken))
    return fail("i_sClientToken");
  // The caller's vector is replaced only now, when all items are in; a failed build leaves it as
  // it was.
  body->assign(buf, buf + len);
  std::memset(buf, 0, size_t(cap));
  free(buf);
  std::memset(enc, 0, sizeof enc);
  std::memset(token.data(), 0, token.size());
  return true;
}

// ================================================================ signing in at the server

NPC_BOOL NPC_F_MPI_MON_CLT_PR_LoginEx(Client* c, const NPC_CHAR* userId, const NPC_CHAR* userPwd,
                                      const NPC_CHAR* clientId, const LoginIn& in, LoginOut* out,
                                      NPC_INT* outCode, NPC_BOOL* outFromServer) {
  NPC_INT dummy = 0;
  // Binding to a local when outCode is null lets the rest assign code without a test. A return of
  // 0 with code 0 means a null argument, since the later failures each set a code other than 0.
  NPC_INT& code = outCode ? *outCode : dummy;
  code = 0;
  if (outFromServer) *outFromServer = 0;
  if (!c || !userId || !userPwd || !clientId) return 0;
  // 1. the password's length
  if (strlen(userPwd) > NPC_D_MPI_MON_LOGIN_MAX_PWD) {
    // 64 bytes still pass; 65 end here, before anything is sent.
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, T(c, "Password is too long.", "密码太长。"));
    code = 13;
    return 0;
  }
  // 2. which account server serves the user
  {
    // The query is only advisory. same starts at 1, and a result other than 0, such as 12 from a
    // server without this function, leaves the client on its current server.
    NPC_INT same = 1;
    char addr[16] = {};
    NPC_INT r = NPC_F_MPI_MON_CLT_QueryUserAtAuthSrv(c, userId, &same, nullptr, addr);
    if (r == 12) NPC_F_LOG_SR_ShowInfo("服务器不支持查询用户所在认证服务器的功能。");
    if (r == 0 && same == 0 && addr[0] && !c->bLocalList.load()) {
      npc::InfoF("用户由另一台认证服务器服务：%s，重新连接。", addr);
      // The redirect is followed once and the new server is not asked again. It gets 30 s to
      // connect, apart from the budget given to ConnectServer.
      StopLink(c);
      CopyText(c->sAuthServerAddr, sizeof(c->sAuthServerAddr), addr);
      if (!StartLink(c, addr, c->usAuthServerPort, 30000)) {
        NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, T(c, "Reconnect auth server fail.",
                                                   "重新连接认证服务器失败。"));
        code = 2;
        return 0;
      }
      std::lock_guard<std::mutex> lk(c->cfgLock);
      // Stored only after the new link is up. LoginEx writes the configuration to the file once
      // the sign-in has succeeded.
      CopyText(c->tConfig.sAuthServerAddr, sizeof(c->tConfig.sAuthServerAddr), addr);
      c->tConfig.usAuthServerPort = c->usAuthServerPort;
    }
  }
  // 3. the login request
  std::vector<NPC_BYTE> body;
  if (!NPC_F_MPI_MON_PR_UDMK_SetUserLoginRequBody(userId, userPwd, clientId, in,
                                                  NPC_INT64(npc::Clock::WallSec()), &body)) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "用户登录失败。");
    code = 13;
    return 0;
  }
  const char* op = T(c, "User login", "用户登录");
  NPC_INT result = 0;
  NPC_C_MPI_MON_ServerAnswer ans;
  NPC_INT ret = NPC_F_VP_COM_TRANS_CallRemoteProcess(
      c->hServerRpc.load(), NPC_D_MONA_UDMK_USER_LOGIN, body.data(), NPC_INT(body.size()),
      &result, &ans.pBuf, &ans.iCapacity, &ans.iLength, c->iWaitRespTimeoutMs.load());
  // Wiped before the outcome is examined, so that the failure returns below are covered too.
  Wipe(&body);
  if (ret != 0) {
    std::string t = NPC_F_MPI_MON_CLT_PR_CallFailText(c->iMsgLanguage.load(), op, ret);
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, t.c_str());
    code = 6;
    return 0;
  }
  if (result != 0) {
    NPC_F_MPI_MON_CLT_PR_SetRequFailMsg(c, result, op);
    code = result;
    // Numbers overlap: 6 can be a server result or the transport failure set above. This flag
    // tells the caller which of the two it has.
    if (outFromServer) *outFromServer = 1;
    return 0;
  }
  // The answer.
  _NPC_S_MPI_MON_UDMK_LOGIN_ANSWER answer;
  if (!NPC_F_MPI_MON_PR_UDMK_ParserUserLoginRespBody(ans.pBuf, ans.pBuf ? ans.iLength : 0, &answer)) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "用户登录失败。");
    code = 13;
    return 0;
  }
  const NPC_UINT loginId = answer.dwLoginId;
  const LoginOut result72 = answer.tOut;
  std::vector<_NPC_S_MPI_MON_UDMK_DEV_ITEM>& items = answer.items;
  // 4. the current identity
  {
    std::lock_guard<std::mutex> lk(c->clientLock);
    // Replaced only after the answer has been parsed, so a refused login keeps the earlier
    // identity. The lock makes the four fields change together for other holders of clientLock.
    c->iClientType = in.iClientType;
    CopyText(c->sUserId, sizeof(c->sUserId), userId);
    CopyText(c->sUserPwd, sizeof(c->sUserPwd), userPwd);
    CopyText(c->sClientId, sizeof(c->sClientId), clientId);
  }
  // Set before the notice switch and the lists. A failure in step 5 or 6 returns 0 without taking
  // back the id, the state or *out.
  c->dwLoginId = loginId;
  c->iConnState = 3;
  if (out) *out = result72;
  // 5. the alarm and announcement notices
  if (!c->bLocalList.load()) {
    NPC_BYTE notice[8];
    npc::WrLe32(notice, loginId);
    npc::WrLe32(notice + 4, 0);
    NPC_DWORD trans = 0, serial = 0;
    // Success is 1 here, unlike the 0 of CallRemoteProcess. Only the sending is checked; no answer
    // is read at this point.
    if (NPC_F_VP_COM_TRANS_SendRequData(c->hServerRpc.load(), NPC_D_MONA_SET_NOTICE_SWITCH, notice,
                                        8, &trans, &serial, c->iWaitRespTimeoutMs.load()) != 1) {
      NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "设置报警和公告通知开关失败。");
      code = 1;
      return 0;
    }
  }
  // 6. the lists
  if (c->bLocalList.load()) {
    // On local lists the items of the answer are not stored, and the lists count as not loaded.
    c->bListsLoaded = 0;
  } else {
    // If the node list cannot be saved, the parameter list is not tried. bListsLoaded is set only
    // when both are in place.
    if (!NPC_F_MPI_MON_PR_UDMK_SaveDevNodeList(c, items) ||
        !NPC_F_MPI_MON_PR_UDMK_SaveDevParamList(c, items)) {
      NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "用户登录失败。");
      code = 1;
      return 0;
    }
    c->bListsLoaded = 1;
    // The file copies serve later starts from the cache, and the lists in memory are already
    // complete, so a failed write is logged and the login goes on.
    if (!NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevListToLocalFile(c))
      npc::LogF(2, "NPC_F_MPI_MON_PR_UDMK_UserLogin "
                   "NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevListToLocalFile fail.");
    if (!NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevParamListToLocalFile(c))
      npc::LogF(2, "NPC_F_MPI_MON_PR_UDMK_UserLogin "
                   "NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevParamListToLocalFile fail.");
  }
  NPC_F_LOG_SR_ShowInfo(T(c, "User login success!", "用户登录成功！"));
  return 1;
}

// ================================================================ the flat login

NPC_BOOL NPC_F_MPI_MON_CLT_LoginEx(NPC_HANDLE h, const NPC_CHAR* userId, const NPC_CHAR* userPwd,
                                   const NPC_CHAR* clientId, const LoginIn* in, LoginOut* out) {
  // After the argument checks there are three ways on. Local lists sign in directly. A user or
  // password that differs from the saved one signs in at the server and is then saved. The saved
  // user and password are answered from the configuration, and the monitor signs in later. An
  // empty password and an empty sClientOwner are accepted.
  Client* c = AsClient(h);
  if (!c) return ParamError("in_hMonClient"), 0;
  if (!userId || !*userId) return ParamError("in_pUserId"), 0;
  if (!userPwd) return ParamError("in_pUserPwd"), 0;
  if (!clientId || !*clientId) return ParamError("in_pClientId"), 0;
  if (!in) return ParamError("in_pPrInParam"), 0;
  if (in->iClientType == 0) return ParamError("in_pPrInParam->iClientType"), 0;
  if (!in->sClientLanguage[0]) return ParamError("in_pPrInParam->sClientLanguage"), 0;
  if (!in->sClientCustomFlag[0]) return ParamError("in_pPrInParam->sClientCustomFlag"), 0;
  if (!in->sClientToken[0]) return ParamError("in_pPrInParam->sClientToken"), 0;
  if (!in->sClientVerNo[0]) return ParamError("in_pPrInParam->sClientVerNo"), 0;

  LoginOut result;
  NPC_BYTE inBytes[NPC_D_MPI_MON_LOGIN_IN_SIZE];
  NPC_F_MPI_MON_LoginIn_Encode(*in, inBytes);
  if (c->bLocalList.load()) {
    NPC_INT code = 0;
    if (!NPC_F_MPI_MON_CLT_PR_LoginEx(c, userId, userPwd, clientId, *in, &result, &code)) return 0;
  } else {
    std::string savedUser, savedPwd;
    {
      std::lock_guard<std::mutex> lk(c->cfgLock);
      savedUser = npc::RdFixedStr(reinterpret_cast<const NPC_BYTE*>(c->tConfig.sUserId), 32);
    }
    const bool haveSaved = SavedPassword(savedUser.c_str(), &savedPwd);
    // Only user and password decide. A changed client id or input record still takes the saved
    // path, which stores the new values. The comparison comes before the wipe because it needs the
    // clear text.
    const bool same = haveSaved && savedUser == userId && savedPwd == userPwd;
    WipeStr(&savedPwd);
    if (!same) {
      NPC_INT code = 0;
      if (!NPC_F_MPI_MON_CLT_PR_LoginEx(c, userId, userPwd, clientId, *in, &result, &code))
        return 0;
      auto* store = NPC_F_MPI_MON_CLT_GetCredentialStore();
      {
        std::lock_guard<std::mutex> lk(c->cfgLock);
        // The old user's password has to be removed before the next lines overwrite sUserId, the
        // name it is stored under.
        if (store && c->tConfig.sUserId[0] && strncmp(c->tConfig.sUserId, userId, 32) != 0)
          store->Remove(c->tConfig.sUserId);
        CopyText(c->tConfig.sUserId, sizeof(c->tConfig.sUserId), userId);
        CopyText(c->tConfig.sClientId, sizeof(c->tConfig.sClientId), clientId);
        std::memcpy(c->tConfig.ucLoginIn, inBytes, sizeof inBytes);
        c->tConfig.tLoginOut = result;
      }
      // A failed Put does not fail the login: the next one finds no matching password and signs in
      // at the server again.
      if (store && !store->Put(userId, userPwd))
        npc::LogF(2, "NPC_F_MPI_MON_CLT_LoginEx the password could not be kept.");
      c->bOfflineLogin = 0;
      // The value is in milliseconds.
      c->tLastCheckSec = npc::Clock::NowMs();  // set before the state is published
      NPC_F_MPI_MON_CLT_PR_SLPS_SetState(c, 4);
      NPC_F_MPI_MON_CLT_PR_WriteConfigFile(c);
    } else {
      // The saved login: answered from the cache, signed in by the monitor.
      {
        std::lock_guard<std::mutex> lk(c->cfgLock);
        CopyText(c->tConfig.sClientId, sizeof(c->tConfig.sClientId), clientId);
        std::memcpy(c->tConfig.ucLoginIn, inBytes, sizeof inBytes);
        // The output of the last server login stands in for an answer, so the caller gets its
        // result without a round trip.
        result = c->tConfig.tLoginOut;
      }
      {
        std::lock_guard<std::mutex> lk(c->clientLock);
        c->iClientType = in->iClientType;
        CopyText(c->sUserId, sizeof(c->sUserId), userId);
        CopyText(c->sUserPwd, sizeof(c->sUserPwd), userPwd);
        CopyText(c->sClientId, sizeof(c->sClientId), clientId);
      }
      // No server session exists yet. With id 0, Logout returns without sending anything.
      c->dwLoginId = 0;
      c->bOfflineLogin = 1;
      // A failed load leaves bListsLoaded unchanged. The outcome of the parameter list is not
      // looked at.
      if (NPC_F_MPI_MON_CLT_PR_LocalData_DownLocalDevList(c)) c->bListsLoaded = 1;
      NPC_F_MPI_MON_CLT_PR_LocalData_DownLocalDevParamList(c);
      // Set last, when identity and lists are in place for the monitor started below.
      NPC_F_MPI_MON_CLT_PR_SLPS_SetState(c, 2);
    }
  }
  if (out) *out = result;
  {
    std::lock_guard<std::mutex> lk(c->clientLock);
    std::memcpy(c->ucLoginIn, inBytes, sizeof inBytes);
    c->tLoginOut = result;
  }
  // Neither the bus nor the monitor is used on local lists, so the login is complete here.
  if (c->bLocalList.load()) return 1;
  const _NPC_S_MPI_MON_CLT_BUS_OPS* bus = NPC_F_MPI_MON_CLT_PR_GetBusOps();
  if (bus && bus->SetUserClientInfo && c->hBus)
    bus->SetUserClientInfo(c->hBus, userId, NPC_DWORD(in->iClientType), clientId);
  // A failed start is only logged, and the login still returns 1.
  if (!NPC_F_MPI_MON_CLT_PR_SLPS_StartLoginServer(c))
    npc::LogF(2, "NPC_F_MPI_MON_CLT_LoginEx NPC_F_MPI_MON_CLT_PR_SLPS_StartLoginServer fail.");
  return 1;
}

void NPC_F_MPI_MON_CLT_Logout(NPC_HANDLE h) {
  Client* c = AsClient(h);
  if (!c) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_Logout in_hMonClient error.");
    return;
  }
  // Read once, so that the test and the message use the same id even if another thread changes it.
  const NPC_DWORD id = c->dwLoginId.load();
  if (id == 0) return;
  NPC_BYTE body[4];
  npc::WrLe32(body, id);
  if (NPC_F_MPI_MON_CLT_PR_CallServer(c, NPC_D_MONA_LOGOUT, body, 4,
                                      T(c, "Client logout", "客户端注销"), nullptr, nullptr)) {
    // Cleared only when the call succeeds; after a failure the id remains and the logout can be
    // repeated. The link and the monitor keep running.
    c->dwLoginId = 0;
    NPC_F_LOG_SR_ShowInfo(T(c, "Client logout success!", "客户端注销成功！"));
  }
}

NPC_INT NPC_F_MPI_MON_CLT_GetLoginStatus(NPC_HANDLE h) {
  Client* c = AsClient(h);
  if (!c) return ParamError("in_hMonClient"), -1;
  return c->iMonitorState.load();
}

// Makes a user's stored lists available without a sign-in: no password is asked for and the login
// id stays as it is.
void NPC_F_MPI_MON_CLT_LocalDeviceList(NPC_HANDLE h, const NPC_CHAR* userId) {
  Client* c = AsClient(h);
  if (!c || !userId) return;
  {
    std::lock_guard<std::mutex> lk(c->clientLock);
    // The loaders below receive only the client, so the user must be in it before they run.
    CopyText(c->sUserId, sizeof(c->sUserId), userId);
  }
  if (NPC_F_MPI_MON_CLT_PR_LocalData_DownLocalDevList(c)) c->bListsLoaded = 1;
  NPC_F_MPI_MON_CLT_PR_LocalData_DownLocalDevParamList(c);
}
