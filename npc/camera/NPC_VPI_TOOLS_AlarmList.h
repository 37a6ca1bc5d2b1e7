// Alarm list and P2P-port list: bounded FIFOs between the thread that
// receives alarms or transparent-channel blocks (the bus worker, or a
// stream server's receive thread) and the application's thread that takes
// them with a wait. Both are one design over two record kinds. A full list
// drops the new record and keeps its older ones. A record taken out
// belongs to the caller, who frees it with the matching release function
// (the camera's ReleaseAlarmBuf or ReleaseP2pPortBuf).
//
// Any number of producers and consumers may share a list; release must not
// run while another thread uses it.
#pragma once

#include "npc/camera/NPC_MPI_MON_OrderBody.h"
#include "npc/runtime/NPC_TypeDefs.h"

// Capacities the cameras use.
inline constexpr NPC_INT NPC_D_VPI_TOOLS_AL_BUS_CAMERA_MAX = 1000;
inline constexpr NPC_INT NPC_D_VPI_TOOLS_AL_SERVER_CAMERA_MAX = 1024;

NPC_HANDLE NPC_F_VPI_TOOLS_AL_CreateAlarmList(NPC_INT maxCount);
// Copies the head and textLen bytes of text; 1 appended, 0 refused (null
// list or text, textLen <= 0) or full.
NPC_BOOL NPC_F_VPI_TOOLS_AL_AddAlarmData(NPC_HANDLE list, const _NPC_S_MPI_MON_ALARM_HEAD* head,
                                         const NPC_CHAR* text, NPC_INT textLen);
// The oldest record, waiting up to waitMs for one; null when none came.
_NPC_S_MPI_MON_ALARM_DATA* NPC_F_VPI_TOOLS_AL_GetAlarmData(NPC_HANDLE list, NPC_INT waitMs);
void NPC_F_VPI_TOOLS_AL_ClearListData(NPC_HANDLE list);
void NPC_F_VPI_TOOLS_AL_ReleaseAlarmList(NPC_HANDLE list);
// Frees a record taken out: its text, then the record.
void NPC_F_VPI_TOOLS_AL_ReleaseAlarmData(_NPC_S_MPI_MON_ALARM_DATA* record);

NPC_HANDLE NPC_F_VPI_TOOLS_AL_CreateP2pPortList(NPC_INT maxCount);
NPC_BOOL NPC_F_VPI_TOOLS_AL_AddP2pPortData(NPC_HANDLE list, const NPC_BYTE* data, NPC_INT len);
_NPC_S_MPI_MON_P2PPORT_DATA* NPC_F_VPI_TOOLS_AL_GetP2pPortData(NPC_HANDLE list, NPC_INT waitMs);
void NPC_F_VPI_TOOLS_AL_ClearP2pPortListData(NPC_HANDLE list);
void NPC_F_VPI_TOOLS_AL_ReleaseP2pPortList(NPC_HANDLE list);
void NPC_F_VPI_TOOLS_AL_ReleaseP2pPortData(_NPC_S_MPI_MON_P2PPORT_DATA* record);

// Records held (for tests and diagnostics).
NPC_INT NPC_F_VPI_TOOLS_AL_GetCount(NPC_HANDLE list);
NPC_INT NPC_F_VPI_TOOLS_AL_GetP2pPortCount(NPC_HANDLE list);
