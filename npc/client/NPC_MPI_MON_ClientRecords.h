// Records of the monitor client that cross the server link, the bus, the
// push queue or the configuration file, with their exact byte layouts.
//
// In memory they are plain structs with fixed text fields; on the wire and
// in files every field is written and read explicitly (little-endian) by
// the Encode/Decode functions here, never by copying a struct.
#pragma once

#include <cstddef>
#include <cstdint>

#include "npc/runtime/NPC_TypeDefs.h"

// ---- login result (72 bytes) ---------------------------------------------
inline constexpr NPC_INT NPC_D_MPI_MON_POPEDOM_MAX = 64;
inline constexpr size_t NPC_D_MPI_MON_LOGIN_OUT_SIZE = 72;
inline constexpr size_t NPC_D_MPI_MON_LOGIN_IN_SIZE = 844;

struct _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM {
  NPC_DWORD dwAllPopedom = 0;
  NPC_BYTE ucPopedom[NPC_D_MPI_MON_POPEDOM_MAX] = {};
  NPC_INT iPopedomNum = 0;  // at most 64
};
void NPC_F_MPI_MON_LoginOut_Encode(const _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM& in, NPC_BYTE* out);
void NPC_F_MPI_MON_LoginOut_Decode(const NPC_BYTE* in, _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM* out);

// ---- configuration image (1,356 bytes) -------------------------------------
inline constexpr size_t NPC_D_MPI_MON_CONFIG_IMAGE_SIZE = 1356;
inline constexpr NPC_DWORD NPC_D_MPI_MON_CONFIG_IMAGE_VERSION = 258;
inline constexpr NPC_DWORD NPC_D_MPI_MON_CONFIG_FILE_VERSION = 257;
inline constexpr const char* NPC_D_MPI_MON_CONFIG_FILE_NAME = "npc_mpi_mon_v5_config.dat";

struct _NPC_S_MPI_MON_CLIENT_CONFIG_IMAGE {
  NPC_DWORD dwVersion = 0;             // 0
  NPC_CHAR sServerAddr[128] = {};      // 4
  NPC_USHORT usServerPort = 0;         // 132
  NPC_CHAR sUstServerAddr[16] = {};    // 136 cloud server
  NPC_USHORT usUstServerPort = 0;      // 152
  NPC_CHAR sAuthServerAddr[16] = {};   // 156 cached account server
  NPC_USHORT usAuthServerPort = 0;     // 172
  NPC_CHAR sServerFlag[32] = {};       // 176
  NPC_DWORD dwNatValue1 = 0;           // 208
  NPC_DWORD dwNatValue2 = 0;           // 212
  NPC_CHAR sUserId[32] = {};           // 216
  NPC_CHAR sUserPwd[64] = {};          // 248: only ever read from an old file, written as zeros
  NPC_CHAR sClientId[64] = {};         // 312
  NPC_BYTE ucLoginIn[NPC_D_MPI_MON_LOGIN_IN_SIZE] = {};  // 440
  _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM tLoginOut;       // 1284
};
// Writes the 1,356 bytes; the password field is always written as zeros.
void NPC_F_MPI_MON_ConfigImage_Encode(const _NPC_S_MPI_MON_CLIENT_CONFIG_IMAGE& in, NPC_BYTE* out);
// False unless exactly 1,356 bytes with version 258 are given.
bool NPC_F_MPI_MON_ConfigImage_Decode(const NPC_BYTE* in, size_t len,
                                      _NPC_S_MPI_MON_CLIENT_CONFIG_IMAGE* out);

// ---- client configuration table entry (148 bytes) --------------------------
inline constexpr size_t NPC_D_MPI_MON_CLIENT_CONFIG_ENTRY_SIZE = 148;
struct _NPC_S_MPI_MON_CLIENT_CONFIG_DATA {
  NPC_DWORD dwParamId = 0;
  NPC_CHAR sParamName[12] = {};
  NPC_INT iValueType = 0;  // 0 integer, 1 real, 2 text
  NPC_INT iIntValue = 0;
  double dRealValue = 0;
  NPC_CHAR sTextValue[64] = {};
};
void NPC_F_MPI_MON_ConfigEntry_Encode(const _NPC_S_MPI_MON_CLIENT_CONFIG_DATA& in, NPC_BYTE* out);
void NPC_F_MPI_MON_ConfigEntry_Decode(const NPC_BYTE* in, _NPC_S_MPI_MON_CLIENT_CONFIG_DATA* out);

// ---- device node (268 bytes) -----------------------------------------------
inline constexpr size_t NPC_D_MPI_MON_DEV_NODE_SIZE = 268;
struct _NPC_S_MPI_MON_DEV_NODE {
  NPC_DWORD dwNodeId = 0;
  NPC_DWORD dwParentNodeId = 0;
  NPC_DWORD dwNodeType = 0;  // 0 folder, 1 DVR, 2 camera, 3 IPC
  NPC_BYTE ucNodeKind = 0;
  NPC_USHORT usVendorId = 0;
  NPC_BYTE ucIdType = 0;
  NPC_CHAR sNodeName[128] = {};
  NPC_CHAR sDevId[32] = {};
  NPC_BYTE ucIfPtz = 0;
  NPC_BYTE ucIfVocTalk = 0;
  NPC_BYTE ucIfLongLat = 0;
  NPC_BYTE ucOnline = 0;
  NPC_BYTE ucRecording = 0;
  NPC_BYTE ucArming = 0;
  NPC_INT iLongitude = 0;
  NPC_INT iLatitude = 0;
  NPC_BYTE ucPopedom[NPC_D_MPI_MON_POPEDOM_MAX] = {};
  NPC_INT iPopedomNum = 0;
  NPC_DWORD dwPromptId = 0;
};
void NPC_F_MPI_MON_DevNode_Encode(const _NPC_S_MPI_MON_DEV_NODE& in, NPC_BYTE* out);
void NPC_F_MPI_MON_DevNode_Decode(const NPC_BYTE* in, _NPC_S_MPI_MON_DEV_NODE* out);

// ---- device parameters (316 bytes) -----------------------------------------
inline constexpr size_t NPC_D_MPI_MON_DEV_PARAM_SIZE = 316;
struct _NPC_S_SMP_COM_BODY_MONA_DEV_PARAM {
  NPC_CHAR sDevId[32] = {};
  NPC_DWORD dwConnMode = 0;  // 0 direct, 1 stream server by address, 2 cloud id, 3 stream server by id
  NPC_DWORD dwDevType = 0;
  NPC_DWORD dwVendorId = 0;
  NPC_CHAR sConnParam[256] = {};
  NPC_BYTE ucIfPtz = 0;
  NPC_BYTE ucIfVocTalk = 0;
  NPC_BYTE ucIfLongLat = 0;
  NPC_INT iLongitude = 0;
  NPC_INT iLatitude = 0;
  NPC_DWORD dwPromptId = 0;
};
void NPC_F_MPI_MON_DevParam_Encode(const _NPC_S_SMP_COM_BODY_MONA_DEV_PARAM& in, NPC_BYTE* out);
void NPC_F_MPI_MON_DevParam_Decode(const NPC_BYTE* in, _NPC_S_SMP_COM_BODY_MONA_DEV_PARAM* out);

// ---- push record (1,028 bytes) -----------------------------------------------
inline constexpr size_t NPC_D_MPI_MON_PUSH_MSG_SIZE = 1028;
inline constexpr size_t NPC_D_MPI_MON_PUSH_PAYLOAD_SIZE = 1024;
inline constexpr NPC_INT NPC_D_MPI_MON_PUSH_GPOP_MAX_VALUES = 254;

enum : NPC_DWORD {
  NPC_D_MPI_MON_PUSH_TYPE_ORDER = 2,
  NPC_D_MPI_MON_PUSH_TYPE_PROMPT = 3,
  NPC_D_MPI_MON_PUSH_TYPE_NODE_UPDATE = 4,
  NPC_D_MPI_MON_PUSH_TYPE_NODE_DELETE = 5,
  NPC_D_MPI_MON_PUSH_TYPE_GPOP = 6,
  NPC_D_MPI_MON_PUSH_TYPE_DEV_ALARM = 7,
  NPC_D_MPI_MON_PUSH_TYPE_VILLAGE_ALARM = 8,
  NPC_D_MPI_MON_PUSH_TYPE_REFRESH_DEVLIST = 9,
  NPC_D_MPI_MON_PUSH_TYPE_RE_LOGIN = 10,
  NPC_D_MPI_MON_PUSH_TYPE_ANNOUNCEMENT = 11,
};

// The record as it goes into the push queue: type and 1,024 payload bytes.
struct _NPC_S_MPI_MON_PUSH_MSG {
  NPC_BYTE bytes[NPC_D_MPI_MON_PUSH_MSG_SIZE] = {};
  void SetType(NPC_DWORD type);
  NPC_DWORD Type() const;
  void SetU32(size_t offset, NPC_DWORD v);  // offset from the record start
  void SetText(size_t offset, size_t width, const char* text, size_t maxLen);
};

// ---- bus and local-list events ---------------------------------------------
// State event of the local lists: u32 kind (1 device state), device id (32), i32 state.
inline constexpr size_t NPC_D_MPI_MON_MNLD_STATE_EVENT_SIZE = 40;
inline constexpr NPC_DWORD NPC_D_MPI_MON_MNLD_STATE_EVENT_DEV_STATE = 1;
// Checker request and result: address (128), u16 port, u16 state.
inline constexpr size_t NPC_D_MPI_MON_DSCT_RECORD_SIZE = 132;
void NPC_F_MPI_MON_DSCT_EncodeRecord(const char* addr, NPC_USHORT port, NPC_USHORT state,
                                     NPC_BYTE* out);
void NPC_F_MPI_MON_DSCT_DecodeRecord(const NPC_BYTE* in, char* addr128, NPC_USHORT* port,
                                     NPC_USHORT* state);
