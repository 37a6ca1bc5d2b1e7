// Connecting the client to its account server and signing the user in:
// the server connect, the login with its saved-login path, logout, the
// login state, the cached lists of a user and the which-server query; and
// the server-link monitor that keeps the link and signs in in the
// background.
//
// The older token login is not offered: nothing in the client uses it.
#pragma once

#include <string>
#include <vector>

#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_ClientRecords.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/runtime/NPC_TypeDefs.h"

// The login input the application fills (844 bytes in the image).
struct _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM {
  NPC_INT iClientType = 0;             // 0
  NPC_CHAR sText1[5][32] = {};         // 4
  NPC_INT iValue[2] = {};              // 164
  NPC_CHAR sText2[4][32] = {};         // 172
  NPC_CHAR sText3[64] = {};            // 300
  NPC_CHAR sClientOwner[32] = {};      // 364
  NPC_CHAR sClientLanguage[32] = {};   // 396
  NPC_CHAR sClientCustomFlag[32] = {}; // 428
  NPC_CHAR sClientToken[128] = {};     // 460, then 224 bytes not read
  NPC_CHAR sClientVerNo[32] = {};      // 812
};
void NPC_F_MPI_MON_LoginIn_Encode(const _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM& in, NPC_BYTE* out);
void NPC_F_MPI_MON_LoginIn_Decode(const NPC_BYTE* in, _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM* out);

// Which-server answer.
inline constexpr size_t NPC_D_MONA_QUERY_USER_AT_AUTHSRV_SIZE = 84;
// Longest password the login accepts.
inline constexpr size_t NPC_D_MPI_MON_LOGIN_MAX_PWD = 64;

// ---- flat interface
NPC_BOOL NPC_F_MPI_MON_CLT_ConnectServer(NPC_HANDLE client, NPC_INT budgetMs);
void NPC_F_MPI_MON_CLT_DisconnectServer(NPC_HANDLE client);
NPC_BOOL NPC_F_MPI_MON_CLT_LoginEx(NPC_HANDLE client, const NPC_CHAR* userId,
                                   const NPC_CHAR* userPwd, const NPC_CHAR* clientId,
                                   const _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM* in,
                                   _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM* out);
void NPC_F_MPI_MON_CLT_Logout(NPC_HANDLE client);
// The link monitor's state (0, 1, 2 or 4); -1 and last error 12 without a client.
NPC_INT NPC_F_MPI_MON_CLT_GetLoginStatus(NPC_HANDLE client);
void NPC_F_MPI_MON_CLT_LocalDeviceList(NPC_HANDLE client, const NPC_CHAR* userId);
// 0 on success; 99 no client, 98 transport failure, 97 a missing or short
// answer, else the server's result. text: 32 bytes, addr: 16 bytes.
NPC_INT NPC_F_MPI_MON_CLT_QueryUserAtAuthSrv(NPC_HANDLE client, const NPC_CHAR* userId,
                                             NPC_INT* sameServer, NPC_CHAR* text,
                                             NPC_CHAR* addr);
// A login token for the client id: 1 with the token (out, 64 bytes: at most
// 63 characters); 0 with the server's result in *result, or 0 (result 0)
// on a transport failure or an answer without the token.
inline constexpr size_t NPC_D_MPI_MON_LOGIN_TOKEN_SIZE = 64;
NPC_BOOL NPC_F_MPI_MON_CLT_GetLoginToken(NPC_HANDLE client, const NPC_CHAR* clientId,
                                         NPC_CHAR* token, NPC_INT* result);
// MD5 text of "[token][password]" into out (33 bytes).
void NPC_F_MPI_MON_CLT_GetTokenPwdMd5(const NPC_CHAR* token, const NPC_CHAR* pwd, NPC_CHAR* out);
NPC_BOOL NPC_F_MPI_MON_CLT_SetCharset(NPC_HANDLE client, NPC_INT charset);

// What the login answer says: the fields the client keeps (texts NUL-ended
// and cut to fit) and the user's device list.
struct _NPC_S_MPI_MON_UDMK_LOGIN_ANSWER {
  NPC_UINT dwLoginId = 0;
  NPC_UINT dwSrvSysTime = 0;
  NPC_CHAR sNewVerNo[16] = {};
  NPC_CHAR sRedirectAddr[128] = {};
  NPC_CHAR sSrvVerNo[16] = {};
  _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM tOut;  // at most 64 rights kept
  std::vector<_NPC_S_MPI_MON_UDMK_DEV_ITEM> items;
};
// Reads a login answer body of len bytes; 0 (and the failed field logged)
// when a field is missing or does not fit.
NPC_BOOL NPC_F_MPI_MON_PR_UDMK_ParserUserLoginRespBody(const NPC_BYTE* data, NPC_INT len,
                                                       _NPC_S_MPI_MON_UDMK_LOGIN_ANSWER* out);

// ---- shared with the monitor
// Signs in at the server; *outCode: 0 none, 13 local, 6 transport, 2 the
// re-link after a redirect, 1 the notice or the lists, else the server's result.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_LoginEx(_NPC_S_MPI_MON_CLIENT_DATA* client, const NPC_CHAR* userId,
                                      const NPC_CHAR* userPwd, const NPC_CHAR* clientId,
                                      const _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM& in,
                                      _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM* out,
                                      NPC_INT* outCode, NPC_BOOL* outFromServer = nullptr);
// True for a server result that says the user's credentials are refused
// (wrong user or password, not activated, expired, client barred).
bool NPC_F_MPI_MON_CLT_PR_IsAuthResult(NPC_INT serverResult);
// Re-login reason of push record 10 for a failed background sign-in.
NPC_DWORD NPC_F_MPI_MON_CLT_PR_ReLoginReason(NPC_INT code);
// Builds the login request body (the compound items); false on a bad field.
bool NPC_F_MPI_MON_PR_UDMK_SetUserLoginRequBody(const NPC_CHAR* userId, const NPC_CHAR* userPwd,
                                                const NPC_CHAR* clientId,
                                                const _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM& in,
                                                NPC_INT64 nowSec, std::vector<NPC_BYTE>* body);

// ---- link monitor
NPC_BOOL NPC_F_MPI_MON_CLT_PR_SLPS_StartLoginServer(_NPC_S_MPI_MON_CLIENT_DATA* client);
void NPC_F_MPI_MON_CLT_PR_SLPS_StopLoginServer(_NPC_S_MPI_MON_CLIENT_DATA* client);
// One check pass and one save pass (the thread runs them every 500 ms).
void NPC_F_MPI_MON_CLT_PR_SLPS_DoCheckSrvState(_NPC_S_MPI_MON_CLIENT_DATA* client);
void NPC_F_MPI_MON_CLT_PR_SLPS_DoLocalSrvTimer(_NPC_S_MPI_MON_CLIENT_DATA* client);
NPC_BOOL NPC_F_MPI_MON_CLT_PR_SLPS_LoginServer(_NPC_S_MPI_MON_CLIENT_DATA* client);
void NPC_F_MPI_MON_CLT_PR_SLPS_SetState(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_INT state);
// Tests drive the passes themselves: with the thread off, the start only
// sets the run flag.
void NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(bool on);
// A list refresh for the monitor's next online pass (not on local lists).
void NPC_F_MPI_MON_CLT_PR_SLPS_RequestListRefresh(_NPC_S_MPI_MON_CLIENT_DATA* client);
