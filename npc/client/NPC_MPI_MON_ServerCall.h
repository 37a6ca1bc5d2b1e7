// Calls to the cloud account server: the call pattern every operation of the
// client follows, the two families of failure texts, the catalogue of the
// server's message ids, the push dispatch and the compound list parsers.
#pragma once

#include <cstddef>
#include <string>

#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/runtime/NPC_TypeDefs.h"

// ---- message ids -------------------------------------------------------------
enum : NPC_DWORD {
  NPC_D_MONA_HEARTBEAT = 1,
  NPC_D_MONA_LOGOUT = 0x30104,
  NPC_D_MONA_GET_LOGIN_TOKEN = 0x3010C,
  NPC_D_MONA_LOGIN_EX = 0x3010D,
  NPC_D_MONA_GET_CLIENT_CONFIG = 0x3010E,
  NPC_D_MONA_QUERY_USER_AT_AUTHSRV = 0x3011D,
  NPC_D_MONA_SET_CHARSET = 0x30151,
  NPC_D_MONA_SET_NOTICE_SWITCH = 0x30152,
  NPC_D_MONA_UDMK_GET_DEV_LIST_V1 = 0x30154,
  NPC_D_MONA_UDMK_USER_LOGIN = 0x30160,
  NPC_D_MONA_QUERY_DEV_STATE = 0x30209,
  NPC_D_MONA_ACTIVATE_PUSH = 0x3022F,
  NPC_D_MONA_GET_DEV_CONNECT_INFO = 0x30301,
  NPC_D_MONA_PUSH_ORDER = 0x30402,
  NPC_D_MONA_PUSH_PROMPT = 0x30403,
  NPC_D_MONA_PUSH_DEVN_UPDATE_NODE = 0x30404,
  NPC_D_MONA_PUSH_DEVN_DEL_NODE = 0x30405,
  NPC_D_MONA_PUSH_UPDATE_GPOP = 0x30406,
  NPC_D_MONA_PUSH_NKM_UPDATE_NODE = 0x3040C,
  NPC_D_MONA_QUERY_USER_NODE_LIST = 0x38301,
  NPC_D_MONA_QUERY_USER_DEV_PARAM_LIST = 0x38302,
  NPC_D_MONA_LSP_CONNECT_SERVER = 0x39001,
};

// Push body sizes.
inline constexpr size_t NPC_D_MONA_PUSH_ORDER_BODY = 64;
inline constexpr size_t NPC_D_MONA_PUSH_PROMPT_MIN_BODY = 8;
inline constexpr size_t NPC_D_MONA_PUSH_DEVN_UPDATE_BODY = 168;
inline constexpr size_t NPC_D_MONA_PUSH_DEL_NODE_BODY = 4;
inline constexpr size_t NPC_D_MONA_PUSH_NKM_UPDATE_BODY = 532;

// One entry of the catalogue of the account server's messages.
struct _NPC_S_MPI_MON_MSG_CATALOGUE_ENTRY {
  NPC_DWORD dwFirstId;
  NPC_DWORD dwLastId;  // the same as the first for a single id
  const char* sName;   // the message's name where it has one, else ""
  const char* sPurpose;
  bool bNoAnswer;      // sent without an answer
};
const _NPC_S_MPI_MON_MSG_CATALOGUE_ENTRY* NPC_F_MPI_MON_MsgCatalogue(size_t* count);
// The entry that holds id, or null.
const _NPC_S_MPI_MON_MSG_CATALOGUE_ENTRY* NPC_F_MPI_MON_MsgCatalogue_Find(NPC_DWORD id);

// ---- failure texts -------------------------------------------------------------
struct _NPC_S_MPI_MON_RESULT_TEXT {
  NPC_INT iServerResult;
  NPC_INT iLibCode;
  const char* sEnglish;  // "%s" takes the operation name
  const char* sChinese;
};
const _NPC_S_MPI_MON_RESULT_TEXT* NPC_F_MPI_MON_ResultTable(size_t* count);

// Transport failure text of a call (English when lang is non-zero).
void NPC_F_MPI_MON_CLT_PR_GetCallFailInfo(NPC_INT lang, const char* opName, NPC_INT code,
                                          char* out, size_t outSize);
std::string NPC_F_MPI_MON_CLT_PR_CallFailText(NPC_INT lang, const char* opName, NPC_INT code);
// Library code and text of a server result.
NPC_INT NPC_F_MPI_MON_CLT_PR_RequFailText(NPC_INT lang, NPC_INT serverResult, const char* opName,
                                          std::string* text);
// Records the server result's text and code as the last error.
void NPC_F_MPI_MON_CLT_PR_SetRequFailMsg(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_INT serverResult,
                                         const char* opName);

// ---- the call pattern ------------------------------------------------------------
// An answer body of the server; freed with the facade's release function.
struct NPC_C_MPI_MON_ServerAnswer {
  NPC_BYTE* pBuf = nullptr;
  NPC_INT iCapacity = 0;
  NPC_INT iLength = 0;
  NPC_C_MPI_MON_ServerAnswer() = default;
  NPC_C_MPI_MON_ServerAnswer(const NPC_C_MPI_MON_ServerAnswer&) = delete;
  NPC_C_MPI_MON_ServerAnswer& operator=(const NPC_C_MPI_MON_ServerAnswer&) = delete;
  ~NPC_C_MPI_MON_ServerAnswer();
};

// Null handle: last error 12 (parameter error: argName).
bool NPC_F_MPI_MON_CLT_PR_CheckClient(const void* client, const char* argName);
// Login id 0: last error 124.
bool NPC_F_MPI_MON_CLT_PR_CheckLogin(_NPC_S_MPI_MON_CLIENT_DATA* client);
// Calls the server through the client's link. A transport failure is recorded
// as code 6 with its text, a non-zero server result through the result table;
// success logs successText (when given). waitMs <= 0: the client's wait.
bool NPC_F_MPI_MON_CLT_PR_CallServer(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD funcId,
                                     const NPC_BYTE* body, NPC_INT bodyLen, const char* opName,
                                     const char* successText, NPC_C_MPI_MON_ServerAnswer* answer,
                                     NPC_INT waitMs = 0);

// ---- pushes --------------------------------------------------------------------------
// The link's data callback: data is the packet from its head (offset 16 of
// the packet) on.
NPC_BOOL NPC_F_MPI_MON_TRANS_CALLBACK_RecvData(NPC_PVOID user, NPC_BYTE* data, NPC_INT length);
// Handles one push body; false when it was dropped (unknown id, wrong length).
bool NPC_F_MPI_MON_CLT_PR_DoNoTransData(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD funcId,
                                        const NPC_BYTE* body, size_t len);

// ---- compound list parsers ------------------------------------------------------------
inline constexpr size_t NPC_D_MPI_MON_ANNO_RECORD_SIZE = 1204;
inline constexpr size_t NPC_D_MPI_MON_KDG_RECIPE_RECORD_SIZE = 464;
inline constexpr size_t NPC_D_MPI_MON_KDG_CURRICULUM_RECORD_SIZE = 656;
// Each parses count items into a new buffer of count records (free()); 0 on
// a failed field or a count the body cannot hold.
NPC_BOOL NPC_F_MPI_MON_PR_ParserAnnoRespBody(const NPC_BYTE* data, NPC_INT length, NPC_INT count,
                                             NPC_BYTE** records);
NPC_BOOL NPC_F_MPI_MON_PR_KDG_ParserRecipesRespBody(const NPC_BYTE* data, NPC_INT length,
                                                    NPC_INT count, NPC_BYTE** records);
NPC_BOOL NPC_F_MPI_MON_PR_KDG_ParserCurriculumRespBody(const NPC_BYTE* data, NPC_INT length,
                                                       NPC_INT count, NPC_BYTE** records);
