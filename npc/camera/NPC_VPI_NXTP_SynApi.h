// The calls the P2P-bus camera makes into the bus's synchronous
// transaction layer, gathered in one table so that tests can put a
// scripted layer in its place. The real table holds the layer's own
// functions (NPC_F_NXTP_SYN_*) unchanged; the signatures here are theirs.
#pragma once

#include "npc/runtime/NPC_TypeDefs.h"

// The five camera callbacks of the transaction layer; all run on the bus
// worker with the layer's mutex held.
// (user, camera connection id, kind, value, 64-byte frame head, payload, length)
using NPC_VPI_NXTP_SYN_MEDIA_CALLBACK = void (*)(void* user, NPC_DWORD cameraConnId, NPC_INT kind,
                                                 NPC_DWORD value, const NPC_BYTE* frameHead,
                                                 const NPC_BYTE* payload, NPC_INT payloadLen);
// (user, camera connection id, 96-byte alarm record, its length)
using NPC_VPI_NXTP_SYN_ALARM_CALLBACK = void (*)(void* user, NPC_DWORD cameraConnId,
                                                 const NPC_BYTE* record, NPC_INT len);
using NPC_VPI_NXTP_SYN_TIMER_CALLBACK = void (*)(void* user, NPC_DWORD cameraConnId);
// (user, camera connection id, kind, a, b, text or null)
using NPC_VPI_NXTP_SYN_STATE_CALLBACK = void (*)(void* user, NPC_DWORD cameraConnId, NPC_INT kind,
                                                 NPC_DWORD a, NPC_DWORD b, const NPC_CHAR* text);
using NPC_VPI_NXTP_SYN_PORT_DATA_CALLBACK = void (*)(void* user, NPC_DWORD cameraConnId,
                                                     const NPC_BYTE* data, NPC_INT len);

struct _NPC_S_VPI_NXTP_SYN_API {
  NPC_DWORD (*CreateCameraData)(NPC_HANDLE syn, NPC_VPI_NXTP_SYN_MEDIA_CALLBACK media,
                                void* mediaUser, NPC_VPI_NXTP_SYN_ALARM_CALLBACK alarm,
                                void* alarmUser, NPC_VPI_NXTP_SYN_TIMER_CALLBACK timer,
                                void* timerUser, NPC_VPI_NXTP_SYN_STATE_CALLBACK state,
                                void* stateUser, NPC_VPI_NXTP_SYN_PORT_DATA_CALLBACK portData,
                                void* portDataUser);
  void (*DeleteCameraData)(NPC_HANDLE syn, NPC_DWORD cameraConnId);
  // 0 (answer in *answerBuf, its own result in *result), 250, 251, 252,
  // -1 or -3.
  NPC_INT (*CallRemoteProcess)(NPC_HANDLE syn, NPC_DWORD orderId, NPC_DWORD vendorId,
                               const NPC_BYTE* body, NPC_INT bodyLen, NPC_INT* result,
                               NPC_BYTE** answerBuf, NPC_INT* answerBufSize, NPC_INT* answerLen,
                               NPC_INT waitMs);
  // 1 when queued.
  NPC_BOOL (*SendRequData)(NPC_HANDLE syn, NPC_DWORD orderId, NPC_DWORD vendorId,
                           const NPC_BYTE* body, NPC_INT bodyLen, NPC_DWORD* transId,
                           NPC_INT waitMs);
  void (*ReleaseDataBuf)(NPC_BYTE* buffer);
};

// The bus's transaction layer; null in a build without the bus core (the
// camera then fails every call as "no handle").
const _NPC_S_VPI_NXTP_SYN_API* NPC_F_VPI_NXTP_SYN_GetBusApi();
