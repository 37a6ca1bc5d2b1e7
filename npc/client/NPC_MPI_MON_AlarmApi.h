// Alarm settings of the signed-in user on the account server: sharing
// devices, arming and disarming, notification parameters and linked
// actions, arm information, alarm records (also of the village service) and
// their deletion, this client's push switches and parameters, its token and
// the notification language. Each is one server call: 1 success, 0 failure
// (null for the list queries), the reason in the client's last error.
// Also: taking push records out of the client's push queue, the push
// activation values, and the two popedom (rights) checks.
#pragma once

#include <cstddef>

#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_TypeDefs.h"

// One alarm record as the record list holds it (340 bytes).
struct _NPC_S_MPI_MON_ALARM_RECORD {
  NPC_CHAR sRecordId[32];
  NPC_CHAR sDevId[32];
  NPC_CHAR sDevName[128];  // the server sends 32 characters
  NPC_INT iAlarmType;
  NPC_INT iAlarmState;
  _NPC_S_TD_DATE_TIME tAlarmTime;
  NPC_CHAR sAlarmInfo[128];
};
static_assert(sizeof(_NPC_S_MPI_MON_ALARM_RECORD) == 340);

// One village alarm record (556 bytes); the server defines the texts.
struct _NPC_S_MPI_MON_VILLAGE_ALARM_RECORD {
  NPC_CHAR sText1[32];
  NPC_CHAR sText2[32];
  NPC_CHAR sText3[128];  // the server sends 32 characters
  NPC_INT iValue1;
  NPC_INT iValue2;
  _NPC_S_TD_DATE_TIME tTime;
  NPC_CHAR sText4[128];
  NPC_CHAR sText5[64];
  NPC_CHAR sText6[32];
  NPC_CHAR sText7[32];
  NPC_CHAR sText8[20];
  NPC_CHAR sText9[68];
};
static_assert(sizeof(_NPC_S_MPI_MON_VILLAGE_ALARM_RECORD) == 556);

inline constexpr NPC_INT NPC_D_MPI_MON_ARM_NOTIFY_MAX = 20;
inline constexpr NPC_INT NPC_D_MPI_MON_ARM_ACTION_MAX = 6;
inline constexpr size_t NPC_D_MPI_MON_ARM_INFO_BODY_LEN = 2884;

struct _NPC_S_MPI_MON_ARM_NOTIFY {
  NPC_INT iType;
  NPC_CHAR sParam[128];
};
struct _NPC_S_MPI_MON_ARM_ACTION {
  NPC_INT iValues[5];  // [0] the action type
};
// What NPC_F_MPI_MON_CLT_ARM_QueryArmInfo fills (in memory only).
struct _NPC_S_MPI_MON_ARM_INFO {
  NPC_INT iSetAlarmFlag;
  NPC_CHAR sAlarmTypes[64];
  NPC_INT iArmState;
  NPC_INT iNotifyState;
  NPC_INT iActionState;
  NPC_INT iNotifyNum;  // at most 20
  _NPC_S_MPI_MON_ARM_NOTIFY tNotify[NPC_D_MPI_MON_ARM_NOTIFY_MAX];
  NPC_INT iActionNum;  // at most 6
  _NPC_S_MPI_MON_ARM_ACTION tAction[NPC_D_MPI_MON_ARM_ACTION_MAX];
};

// One element of the accepter array (160 bytes).
struct _NPC_S_MPI_MON_ACCEPTER_USER {
  NPC_CHAR sUserId[32];
  NPC_CHAR sText[128];
};
static_assert(sizeof(_NPC_S_MPI_MON_ACCEPTER_USER) == 160);

// ---- sharing
NPC_BOOL NPC_F_MPI_MON_CLT_EMP_DevEmpower(NPC_HANDLE client, const NPC_CHAR* devId,
                                          const NPC_CHAR* textA, const NPC_CHAR* textB);
NPC_BOOL NPC_F_MPI_MON_CLT_EMP_CancelDevEmpower(NPC_HANDLE client, const NPC_CHAR* devId,
                                                const NPC_CHAR* textB);
// The array (free with ReleaseDevAccepterUserList) and its count; on any
// failure the count is 0 and the array null.
NPC_BOOL NPC_F_MPI_MON_CLT_EMP_QueryDevAccepterUserList(NPC_HANDLE client, const NPC_CHAR* devId,
                                                        _NPC_S_MPI_MON_ACCEPTER_USER** array,
                                                        NPC_INT* count);
void NPC_F_MPI_MON_CLT_EMP_ReleaseDevAccepterUserList(_NPC_S_MPI_MON_ACCEPTER_USER* array);
// userId: 32 characters' room.
NPC_BOOL NPC_F_MPI_MON_CLT_EMP_QueryDevEmpowerUserId(NPC_HANDLE client, const NPC_CHAR* devId,
                                                     NPC_CHAR* userId);

// ---- arming, notification and actions
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_SetAlarm(NPC_HANDLE client, const NPC_CHAR* devId,
                                        const NPC_CHAR* alarmTypes);
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_SetAlarmEx(NPC_HANDLE client, const NPC_CHAR* devId,
                                          const NPC_CHAR* alarmTypes, const NPC_CHAR* token);
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_CancelAlarm(NPC_HANDLE client, const NPC_CHAR* devId);
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_SetNotifyParam(NPC_HANDLE client, const NPC_CHAR* devId,
                                              NPC_INT type, const NPC_CHAR* param);
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_CancelNotifyParam(NPC_HANDLE client, const NPC_CHAR* devId,
                                                 NPC_INT type, const NPC_CHAR* param);
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_SetAlarmAction(NPC_HANDLE client, const NPC_CHAR* devId,
                                              NPC_INT type, NPC_INT stopType,
                                              NPC_INT phoneSpaceTime, NPC_INT totalTime,
                                              NPC_INT ptzCruiseId);
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_CancelAlarmAction(NPC_HANDLE client, const NPC_CHAR* devId,
                                                 NPC_INT type);
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_QueryArmInfo(NPC_HANDLE client, const NPC_CHAR* devId,
                                            _NPC_S_MPI_MON_ARM_INFO* info);
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_ArmCtrl(NPC_HANDLE client, const NPC_CHAR* devId, NPC_INT code);

// ---- alarm records (lists of 340-byte records; GetNext points into the list)
NPC_HANDLE NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Query(NPC_HANDLE client, const NPC_CHAR* devId,
                                                   NPC_INT alarmType,
                                                   const _NPC_S_TD_DATE_TIME* start,
                                                   const _NPC_S_TD_DATE_TIME* end);
void NPC_F_MPI_MON_CLT_ARM_AlarmRecord_ReleaseList(NPC_HANDLE list);
void NPC_F_MPI_MON_CLT_ARM_AlarmRecord_MoveFirst(NPC_HANDLE list);
_NPC_S_MPI_MON_ALARM_RECORD* NPC_F_MPI_MON_CLT_ARM_AlarmRecord_GetNext(NPC_HANDLE list);
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Delete(NPC_HANDLE client, const NPC_CHAR* recordId);
// mode 0 every record, 1 the records of devId; another mode: 12, no call.
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_AlarmRecord_DeleteAll(NPC_HANDLE client, NPC_INT mode,
                                                     const NPC_CHAR* devId);
NPC_HANDLE NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Village_Query(NPC_HANDLE client,
                                                           const _NPC_S_TD_DATE_TIME* start,
                                                           const _NPC_S_TD_DATE_TIME* end);
void NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Village_ReleaseList(NPC_HANDLE list);
void NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Village_MoveFirst(NPC_HANDLE list);
_NPC_S_MPI_MON_VILLAGE_ALARM_RECORD* NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Village_GetNext(
    NPC_HANDLE list);
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Village_SetAlarmResult(NPC_HANDLE client,
                                                                  const NPC_CHAR* recordId,
                                                                  const NPC_CHAR* result);

// ---- this client's push options
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_GetClientAlarmNotifyParam(NPC_HANDLE client, NPC_INT* value);
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_SetClientAlarmNotifyParam(NPC_HANDLE client, NPC_INT value);
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_UpdateClientToken(NPC_HANDLE client, const NPC_CHAR* token);
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_GetClientIfRecvPush(NPC_HANDLE client, NPC_INT* flag);
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_SetClientIfRecvPush(NPC_HANDLE client, NPC_INT flag);
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_GetClientPushParam(NPC_HANDLE client, NPC_INT* value1,
                                                  NPC_INT* value2);
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_SetClientPushParam(NPC_HANDLE client, NPC_INT v1, NPC_INT v2,
                                                  NPC_INT v3, NPC_INT v4);
// language: 32 characters' room.
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_GetNotifyLanguage(NPC_HANDLE client, NPC_INT value,
                                                 const NPC_CHAR* token, NPC_CHAR* language);
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_SetNotifyLanguage(NPC_HANDLE client, NPC_INT value,
                                                 const NPC_CHAR* token, const NPC_CHAR* language);

// ---- without a server call
// The oldest 1028-byte push record into buffer, waiting up to waitMs; 1 when
// one was taken.
NPC_BOOL NPC_F_MPI_MON_CLT_GetPushMsg(NPC_HANDLE client, NPC_BYTE* buffer, NPC_INT waitMs);
// Keeps the two activation values and makes the link monitor send them again.
NPC_BOOL NPC_F_MPI_MON_CLT_ARM_ActivateUserPush(NPC_HANDLE client, NPC_DWORD value1,
                                                NPC_DWORD value2);
// Rights above 100 are never granted.
NPC_BOOL NPC_F_MPI_MON_CLT_CheckGlobalPop(NPC_HANDLE client, NPC_INT right);
// The node's table may disable a right for its device (the byte right + 100).
NPC_BOOL NPC_F_MPI_MON_CLT_CheckDevPop(NPC_HANDLE client, const _NPC_S_MPI_MON_DEV_NODE* node,
                                       NPC_INT right);
