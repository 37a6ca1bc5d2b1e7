// The account calls of the monitor client (registration, SMS codes,
// passwords, popedoms, bound login user, device-adding limit, client and
// version information, user information) and the HNP client, which changes
// and resets passwords over a transport client of its own to the user's
// account server.
//
// Enciphered fields take at most 191 bytes of clear text (their Base64 form
// fills the 256-byte field); a longer one is refused with code 12 before
// anything is sent. Out texts are written cut to the sizes given here.
#pragma once

#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_INT NPC_D_MPI_MON_ENC_FIELD = 256;
inline constexpr NPC_INT NPC_D_MPI_MON_ENC_MAX_CLEAR = 191;
inline constexpr NPC_INT NPC_D_MPI_MON_POPEDOM_VALUES_MAX = 128;

// User information (as the server's answer of 0x30501, offsets 0 to 227).
struct _NPC_S_MPI_MON_USER_INFO {
  NPC_CHAR sUserId[32] = {};
  NPC_CHAR sUserName[32] = {};
  NPC_CHAR sPaperType[12] = {};
  NPC_CHAR sPaperNo[32] = {};
  NPC_CHAR sMobilePhone[32] = {};
  NPC_CHAR sEmail[64] = {};
  _NPC_S_TD_DATE_TIME tValidity{};
  NPC_DWORD dwValue1 = 0;
  NPC_DWORD dwValue2 = 0;
};

NPC_BOOL NPC_F_MPI_MON_CLT_Register(NPC_HANDLE client, const NPC_CHAR* text1, const NPC_CHAR* text2,
                                    const NPC_CHAR* text3);
NPC_BOOL NPC_F_MPI_MON_CLT_Unregister(NPC_HANDLE client, const NPC_CHAR* userId,
                                      const NPC_CHAR* password);
NPC_BOOL NPC_F_MPI_MON_CLT_RequestSendSecurityCode(NPC_HANDLE client, const NPC_CHAR* phone,
                                                   NPC_INT* value);
// ioUserId: 32 bytes, ioPassword: 32 bytes (both written when empty).
NPC_BOOL NPC_F_MPI_MON_CLT_RegisterBySecurityCode(NPC_HANDLE client, NPC_INT value,
                                                  const NPC_CHAR* text, NPC_CHAR* ioUserId,
                                                  NPC_CHAR* ioPassword, const NPC_CHAR* text2);
// outUserId: 32 bytes.
NPC_BOOL NPC_F_MPI_MON_CLT_RequestAllocUserId(NPC_HANDLE client, const NPC_CHAR* text,
                                              NPC_CHAR* outUserId);
NPC_BOOL NPC_F_MPI_MON_CLT_RegisterAccountByNoActive(NPC_HANDLE client, const NPC_CHAR* clientId,
                                                     NPC_INT value, const NPC_CHAR* userId,
                                                     const NPC_CHAR* password,
                                                     const NPC_CHAR* email,
                                                     const NPC_CHAR* userName,
                                                     const NPC_CHAR* phone);
NPC_BOOL NPC_F_MPI_MON_CLT_RegisterAccountByNoActive_V2(
    NPC_HANDLE client, const NPC_CHAR* clientId, NPC_INT value, const NPC_CHAR* userId,
    const NPC_CHAR* password, const NPC_CHAR* email, const NPC_CHAR* userName,
    const NPC_CHAR* phone, const NPC_CHAR* identityCard);
// outEmail: 64 bytes.
NPC_BOOL NPC_F_MPI_MON_CLT_QueryRegEmail(NPC_HANDLE client, const NPC_CHAR* userId,
                                         NPC_CHAR* outEmail);
NPC_BOOL NPC_F_MPI_MON_CLT_SendResetPasswordEmail(NPC_HANDLE client, const NPC_CHAR* userId);
NPC_BOOL NPC_F_MPI_MON_CLT_GetBindLoginUser(NPC_HANDLE client, NPC_INT* value);
NPC_BOOL NPC_F_MPI_MON_CLT_SetBindLoginUser(NPC_HANDLE client, NPC_INT value);
NPC_BOOL NPC_F_MPI_MON_CLT_GetDevLimitAddPop(NPC_HANDLE client, const NPC_CHAR* text, NPC_INT* v1,
                                             NPC_INT* v2, NPC_INT* v3);
NPC_BOOL NPC_F_MPI_MON_CLT_SetDevLimitAddPop(NPC_HANDLE client, const NPC_CHAR* text,
                                             NPC_INT value);
// texts5: five texts (32 each), texts4: four texts (32 each), last: 512.
NPC_BOOL NPC_F_MPI_MON_CLT_UpdateClientInfo(NPC_HANDLE client, NPC_INT value,
                                            const NPC_CHAR* const texts5[5], NPC_INT n1,
                                            NPC_INT n2, const NPC_CHAR* const texts4[4],
                                            const NPC_CHAR* last);
NPC_BOOL NPC_F_MPI_MON_CLT_ModifyUserPwd(NPC_HANDLE client, const NPC_CHAR* userId,
                                         const NPC_CHAR* oldPwd, const NPC_CHAR* newPwd);
// values: room for 128.
NPC_BOOL NPC_F_MPI_MON_CLT_QueryUserGlobalPopedom(NPC_HANDLE client, const NPC_CHAR* userId,
                                                  NPC_INT* value, NPC_INT* count,
                                                  NPC_DWORD* values);
NPC_BOOL NPC_F_MPI_MON_CLT_QueryUserDevPopedom(NPC_HANDLE client, const NPC_CHAR* userId,
                                               const NPC_CHAR* devId, NPC_INT* count,
                                               NPC_DWORD* values);
// outText: 32 bytes.
NPC_BOOL NPC_F_MPI_MON_CLT_ForgetPwd(NPC_HANDLE client, const NPC_CHAR* userId, NPC_CHAR* outText);
// out texts: 32, 128, 256 and 384 bytes.
NPC_BOOL NPC_F_MPI_MON_CLT_GetNewVerInfo(NPC_HANDLE client, NPC_INT value, const NPC_CHAR* text1,
                                         const NPC_CHAR* text2, NPC_CHAR* outText1,
                                         NPC_INT* outN1, NPC_CHAR* outText2, NPC_INT* outN2,
                                         NPC_CHAR* outText3, NPC_CHAR* outText4);
NPC_BOOL NPC_F_MPI_MON_CLT_QueryUserInfo(NPC_HANDLE client, const NPC_CHAR* userId,
                                         NPC_INT* found, _NPC_S_MPI_MON_USER_INFO* out);
NPC_BOOL NPC_F_MPI_MON_CLT_SetUserValidity(NPC_HANDLE client, const NPC_CHAR* userId,
                                           const _NPC_S_TD_DATE_TIME* validity);
NPC_BOOL NPC_F_MPI_MON_CLT_ModifyUserInfo(NPC_HANDLE client, const NPC_CHAR* userId,
                                          const NPC_CHAR* userName, const NPC_CHAR* paperType,
                                          const NPC_CHAR* paperNo, const NPC_CHAR* mobilePhone,
                                          const NPC_CHAR* email,
                                          const _NPC_S_TD_DATE_TIME* validity);

// ---- answer readers (bounded by the answer's length)
// The popedom values of an answer: count at countOff (cut to 128 and to
// what the answer holds), values after it. False when the count is missing.
bool NPC_F_MPI_MON_CLT_PR_ReadPopedoms(const NPC_BYTE* data, size_t len, size_t countOff,
                                       NPC_INT* count, NPC_DWORD* values);
bool NPC_F_MPI_MON_CLT_PR_ReadUserInfo(const NPC_BYTE* data, size_t len,
                                       _NPC_S_MPI_MON_USER_INFO* out);

// ---- the HNP client
NPC_HANDLE NPC_F_MPI_MON_HNP_CreateClient(const NPC_CHAR* serverAddr, NPC_USHORT port,
                                          const NPC_CHAR* userId, NPC_INT unused,
                                          const NPC_CHAR* text, NPC_INT* result);
void NPC_F_MPI_MON_HNP_DestroyClient(NPC_HANDLE handle);
// Results: 0 success; 12 null handle or a missing argument; 1 an
// encipherment failed (or a password too long for its field); 6 transport
// failure; 101 server result 3; 7 any other server result.
NPC_INT NPC_F_MPI_MON_HNP_ModifyUserPwd(NPC_HANDLE handle, const NPC_CHAR* userId,
                                        const NPC_CHAR* oldPwd, const NPC_CHAR* newPwd);
NPC_INT NPC_F_MPI_MON_HNP_QueryRegEmail(NPC_HANDLE handle, const NPC_CHAR* userId,
                                        NPC_CHAR* outEmail);
NPC_INT NPC_F_MPI_MON_HNP_SendResetPasswordEmail(NPC_HANDLE handle, const NPC_CHAR* userId,
                                                 const NPC_CHAR* text);
// A test points the HNP client at an account server directly instead of
// the full search (null: the search again).
using NPC_MPI_MON_HNP_FIND_SERVER = NPC_INT (*)(const NPC_CHAR* serverAddr, NPC_USHORT port,
                                                const NPC_CHAR* userId, const NPC_CHAR* text,
                                                NPC_CHAR* outAddr16, NPC_USHORT* outPort);
void NPC_F_MPI_MON_HNP_SetFindServer(NPC_MPI_MON_HNP_FIND_SERVER find);
