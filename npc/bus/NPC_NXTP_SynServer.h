// The synchronous transaction layer over the protocol bus.
//
// One handle per process creates the bus, turns each call into an order
// message with a transaction id, waits on that transaction's event for the
// answer and copies the answer back. Everything else that comes up from the
// bus goes to the right camera's callbacks (by the camera connection id in
// the first body word) or to the client's callback.
//
// Callers run on any thread and block only in their own wait. Every
// callback runs on the bus worker with the layer's mutex held, so a
// callback must not call a function of this layer that takes the mutex
// (camera records, calls, sends): that is a programming error, asserted in
// debug builds and refused (logged) in others. Deleting a camera record
// guarantees that none of its callbacks runs afterwards.
#pragma once

#include <cstdint>

#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_INT NPC_D_NXTP_SYN_MAX_TRANS_NUM = 512;
inline constexpr NPC_INT NPC_D_NXTP_SYN_MAX_CAMERA_NUM = 512;
inline constexpr NPC_INT NPC_D_NXTP_SYN_ALARM_RECORD_LEN = 96;
inline constexpr NPC_INT NPC_D_NXTP_SYN_DEV_STATE_RECORD_LEN = 36;

// Results of NPC_F_NXTP_SYN_CallRemoteProcess.
inline constexpr NPC_INT NPC_D_NXTP_SYN_RESULT_OK = 0;
inline constexpr NPC_INT NPC_D_NXTP_SYN_RESULT_COPY_FAIL = 250;
inline constexpr NPC_INT NPC_D_NXTP_SYN_RESULT_TIMEOUT = 251;
inline constexpr NPC_INT NPC_D_NXTP_SYN_RESULT_SEND_FAIL = 252;
inline constexpr NPC_INT NPC_D_NXTP_SYN_RESULT_NO_HANDLE = -1;
inline constexpr NPC_INT NPC_D_NXTP_SYN_RESULT_NO_SLOT = -3;

// Kinds of the media and state callbacks.
inline constexpr NPC_INT NPC_D_NXTP_SYN_MEDIA_KIND_LIVE = 0;
inline constexpr NPC_INT NPC_D_NXTP_SYN_MEDIA_KIND_DOWNLOAD = 2;
inline constexpr NPC_INT NPC_D_NXTP_SYN_STATE_KIND_DISCONNECT = 0;
inline constexpr NPC_INT NPC_D_NXTP_SYN_STATE_KIND_DOWNLOAD_1 = 2;
inline constexpr NPC_INT NPC_D_NXTP_SYN_STATE_KIND_DOWNLOAD_2 = 3;
inline constexpr NPC_INT NPC_D_NXTP_SYN_CAMERA_STATE_LOST = 3;

// Everything else from the bus: (user, order message, length).
using NPC_NXTP_SYN_CLIENT_CALLBACK = void (*)(void* user, const NPC_BYTE* msg, NPC_INT len);
// (user, camera connection id, kind, value, 64-byte frame head, payload, payload length)
using NPC_NXTP_SYN_MEDIA_CALLBACK = void (*)(void* user, NPC_DWORD cameraConnId, NPC_INT kind,
                                             NPC_DWORD value, const NPC_BYTE* frameHead,
                                             const NPC_BYTE* payload, NPC_INT payloadLen);
// (user, camera connection id, 96-byte alarm record, 96)
using NPC_NXTP_SYN_ALARM_CALLBACK = void (*)(void* user, NPC_DWORD cameraConnId,
                                             const NPC_BYTE* record, NPC_INT len);
using NPC_NXTP_SYN_TIMER_CALLBACK = void (*)(void* user, NPC_DWORD cameraConnId);
// (user, camera connection id, kind, a, b, text or null)
using NPC_NXTP_SYN_STATE_CALLBACK = void (*)(void* user, NPC_DWORD cameraConnId, NPC_INT kind,
                                             NPC_DWORD a, NPC_DWORD b, const NPC_CHAR* text);
using NPC_NXTP_SYN_PORT_DATA_CALLBACK = void (*)(void* user, NPC_DWORD cameraConnId,
                                                 const NPC_BYTE* data, NPC_INT len);

// One wait slot.
struct _NPC_S_NXTP_SYN_TRANS_WAIT_DATA {
  NPC_BOOL bUsed = 0;
  NPC_HANDLE hEvent = nullptr;  // manual reset, made on first use and kept
  NPC_DWORD dwTransId = 0;
  NPC_INT iResult = 0;
  NPC_BOOL bAnswered = 0;
  NPC_BYTE* pAnswerBuf = nullptr;
  NPC_INT iAnswerBufSize = 0;
  NPC_INT iAnswerLen = 0;
};

// One camera that talks through the bus.
struct _NPC_S_NXTP_SYN_CAMERA_DATA {
  NPC_INT iSlot = 0;
  NPC_DWORD dwCameraConnId = 0;
  NPC_INT iState = 0;
  NPC_NXTP_SYN_MEDIA_CALLBACK pMediaCallback = nullptr;
  void* pMediaUser = nullptr;
  NPC_NXTP_SYN_ALARM_CALLBACK pAlarmCallback = nullptr;
  void* pAlarmUser = nullptr;
  NPC_NXTP_SYN_TIMER_CALLBACK pTimerCallback = nullptr;
  void* pTimerUser = nullptr;
  NPC_NXTP_SYN_STATE_CALLBACK pStateCallback = nullptr;
  void* pStateUser = nullptr;
  NPC_NXTP_SYN_PORT_DATA_CALLBACK pPortDataCallback = nullptr;
  void* pPortDataUser = nullptr;
};

struct _NPC_S_NXTP_SYN_MODULE_DATA {
  NPC_HANDLE hBus = nullptr;
  _NPC_S_NXTP_SYN_TRANS_WAIT_DATA waits[NPC_D_NXTP_SYN_MAX_TRANS_NUM];
  NPC_HANDLE hMutex = nullptr;
  NPC_DWORD dwTransCounter = 0;
  NPC_NXTP_SYN_CLIENT_CALLBACK pClientCallback = nullptr;
  void* pClientUser = nullptr;
  _NPC_S_NXTP_SYN_CAMERA_DATA* cameras[NPC_D_NXTP_SYN_MAX_CAMERA_NUM] = {};
  // Uses of each camera slot, in the high half of its ids.
  NPC_WORD cameraGen[NPC_D_NXTP_SYN_MAX_CAMERA_NUM] = {};
};

NPC_HANDLE NPC_F_NXTP_SYN_CreateProtocolBusServer(
    NPC_USHORT localUdpPort, const NPC_CHAR* srvName, NPC_USHORT srvPort,
    const NPC_CHAR* lastSrvAddr, NPC_USHORT lastSrvPort, const NPC_CHAR* serverFlag,
    NPC_INT natValue1, NPC_INT natValue2, const NPC_CHAR* userId, NPC_DWORD clientType,
    const NPC_CHAR* clientId, NPC_BOOL keepNumericAddr, NPC_INT reserved,
    NPC_NXTP_SYN_CLIENT_CALLBACK clientCallback, void* clientUser);
void NPC_F_NXTP_SYN_DestroyProtocolBusServer(NPC_HANDLE syn);
NPC_BOOL NPC_F_NXTP_SYN_SetUserClientInfo(NPC_HANDLE syn, const NPC_CHAR* userId,
                                          NPC_DWORD clientType, const NPC_CHAR* clientId);

// The camera connection id, or 0 when all 512 slots are taken.
NPC_DWORD NPC_F_NXTP_SYN_CreateCameraData(NPC_HANDLE syn, NPC_NXTP_SYN_MEDIA_CALLBACK media,
                                          void* mediaUser, NPC_NXTP_SYN_ALARM_CALLBACK alarm,
                                          void* alarmUser, NPC_NXTP_SYN_TIMER_CALLBACK timer,
                                          void* timerUser, NPC_NXTP_SYN_STATE_CALLBACK state,
                                          void* stateUser, NPC_NXTP_SYN_PORT_DATA_CALLBACK portData,
                                          void* portDataUser);
void NPC_F_NXTP_SYN_DeleteCameraData(NPC_HANDLE syn, NPC_DWORD cameraConnId);

// Sends an order and waits up to waitMs for its answer: 0 (the answer's own
// result in *result, its body in the caller's growable buffer), 251, 252,
// 250, -1 or -3.
NPC_INT NPC_F_NXTP_SYN_CallRemoteProcess(NPC_HANDLE syn, NPC_DWORD orderId, NPC_DWORD vendorId,
                                         const NPC_BYTE* body, NPC_INT bodyLen, NPC_INT* result,
                                         NPC_BYTE** answerBuf, NPC_INT* answerBufSize,
                                         NPC_INT* answerLen, NPC_INT waitMs);
// Sends an order with a no-wait transaction id (stored in *transId); 1 when queued.
NPC_BOOL NPC_F_NXTP_SYN_SendRequData(NPC_HANDLE syn, NPC_DWORD orderId, NPC_DWORD vendorId,
                                     const NPC_BYTE* body, NPC_INT bodyLen, NPC_DWORD* transId,
                                     NPC_INT waitMs);
// Queues a complete order message unchanged, without waiting for room.
NPC_BOOL NPC_F_NXTP_SYN_SendNoTransRequData(NPC_HANDLE syn, const NPC_BYTE* msg, NPC_INT len);
void NPC_F_NXTP_SYN_ReleaseDataBuf(NPC_BYTE* buffer);

NPC_INT NPC_F_NXTP_SYN_QueryServerConnState(NPC_HANDLE syn);
NPC_BOOL NPC_F_NXTP_SYN_GetServerIpaddr(NPC_HANDLE syn, NPC_CHAR* ipOut);
NPC_BOOL NPC_F_NXTP_SYN_GetServerFlag(NPC_HANDLE syn, NPC_CHAR* flagOut);
NPC_BOOL NPC_F_NXTP_SYN_GetAuthSrvAddr(NPC_HANDLE syn, NPC_CHAR* ipOut, NPC_USHORT* portOut);
NPC_BOOL NPC_F_NXTP_SYN_GetStorageSrvAddr(NPC_HANDLE syn, NPC_BYTE* out);
NPC_BOOL NPC_F_NXTP_SYN_CheckIfLoginServerOver(NPC_HANDLE syn);
NPC_BOOL NPC_F_NXTP_SYN_SetIdleDevP2pConnTimeout(NPC_HANDLE syn, NPC_INT seconds);
NPC_BOOL NPC_F_NXTP_SYN_SetConnectSpecServer(NPC_HANDLE syn, NPC_BOOL flag);
NPC_BOOL NPC_F_NXTP_SYN_SetUdpTransConn(NPC_HANDLE syn, NPC_BOOL flag);
NPC_BOOL NPC_F_NXTP_SYN_SetNicState(NPC_HANDLE syn, NPC_INT state);
// 1 as soon as the first cloud login attempt is over, polling every 100 ms
// at most waitMs / 100 times; 0 at once for a wait below 100.
NPC_BOOL NPC_F_NXTP_SYN_WaitLoginServerState(NPC_HANDLE syn, NPC_INT waitMs);
// Asks the cloud for the online state of n devices (records of 36 bytes:
// char[32] id, u32 state, updated in place); 1 when the answer was copied.
NPC_BOOL NPC_F_NXTP_SYN_QueryDevState(NPC_HANDLE syn, NPC_BYTE* records, NPC_INT n,
                                      NPC_DWORD* secondWord, NPC_INT waitMs);

// For the bus's owner: the layer's callbacks given to the bus.
void NPC_F_NXTP_SYN_EventDataCallback(void* user, const NPC_BYTE* msg, NPC_INT len);
void NPC_F_NXTP_SYN_TimerCallback(void* user);
