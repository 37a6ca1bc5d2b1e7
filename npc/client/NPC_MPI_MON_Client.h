// The monitor client's flat interface: the process environment, the one
// client, its settings, and the device-state probe request.
//
// Functions return 1 for success and 0 for failure (creators return the
// handle or null); a failure leaves a code and a text in the calling
// thread's last error (code 12: a bad argument; 124: not logged in).
// Every function accepts a null handle and then does nothing or fails.
#pragma once

#include "npc/client/NPC_MPI_MON_ClientRecords.h"
#include "npc/runtime/NPC_TypeDefs.h"

// ---- environment
NPC_BOOL NPC_F_MPI_MON_CLT_InitClientLog(NPC_BOOL logQueueFlag);
NPC_BOOL NPC_F_MPI_MON_CLT_InitClientEnv();
// Stops a client that still runs, then frees the environment.
void NPC_F_MPI_MON_CLT_UninitClientEnv();
void NPC_F_MPI_MON_CLT_SetNetState(NPC_INT state);
NPC_INT NPC_F_MPI_MON_CLT_GetNetState();
void NPC_F_MPI_MON_CLT_SetClientFlag(NPC_DWORD value);
NPC_DWORD NPC_F_MPI_MON_CLT_GetClientFlag();
NPC_BOOL NPC_F_MPI_MON_CLT_SetConnectSpecServer(NPC_BOOL flag);
NPC_BOOL NPC_F_MPI_MON_CLT_GetLogData(NPC_INT bufLen, NPC_INT* logKind, NPC_CHAR* buffer,
                                      NPC_INT waitMs);
NPC_HANDLE NPC_F_MPI_MON_CLT_GetLogNotifyEvent();
NPC_BOOL NPC_F_MPI_MON_CLT_SetLogQueueSize(NPC_HANDLE handle, NPC_INT count);
void NPC_F_MPI_MON_CLT_SetIfWriteLogToFile(NPC_BOOL flag);
void NPC_F_MPI_MON_CLT_SetLogDir(const NPC_CHAR* dir);
NPC_BOOL NPC_F_MPI_MON_CLT_StartLogNetServer(NPC_USHORT port);
void NPC_F_MPI_MON_CLT_StopLogNetServer();
NPC_BOOL NPC_F_MPI_MON_CLT_StartLogUpServer(const NPC_CHAR* name1, const NPC_CHAR* name2,
                                            const NPC_CHAR* addr, NPC_USHORT port);
void NPC_F_MPI_MON_CLT_StopLogUpServer();
NPC_INT NPC_F_MPI_MON_CLT_GetLastError(NPC_HANDLE handle, NPC_INT bufLen, NPC_CHAR* buffer);
NPC_INT NPC_F_MPI_MON_CLT_GetLastErrorEx(NPC_INT bufLen, NPC_CHAR* buffer);

// ---- client lifecycle
NPC_BOOL NPC_F_MPI_MON_CLT_StartClient(const NPC_CHAR* addr, NPC_USHORT port);
NPC_BOOL NPC_F_MPI_MON_CLT_StartClientEx(const NPC_CHAR* addr, NPC_USHORT port, NPC_INT localList);
NPC_BOOL NPC_F_MPI_MON_CLT_StartClientV2(const NPC_CHAR* addr, NPC_USHORT port,
                                         const NPC_CHAR* addr2, NPC_USHORT port2,
                                         const NPC_CHAR* addr3, NPC_USHORT port3,
                                         NPC_INT localList, NPC_INT addrFlag);
void NPC_F_MPI_MON_CLT_StopClient();
NPC_HANDLE NPC_F_MPI_MON_CLT_CreateClient(const NPC_CHAR* addr, NPC_USHORT port, NPC_INT localList);
void NPC_F_MPI_MON_CLT_DestroyClient(NPC_HANDLE handle);
// The client made by StartClient*, or null.
NPC_HANDLE NPC_F_MPI_MON_CLT_GetClient();

// ---- setters and queries
void NPC_F_MPI_MON_CLT_SetMsgLanguage(NPC_HANDLE handle, NPC_INT flag);
void NPC_F_MPI_MON_CLT_SetWaitRespTimeout(NPC_HANDLE handle, NPC_INT ms);
void NPC_F_MPI_MON_CLT_SetWaitMediaStreamTimeout(NPC_HANDLE handle, NPC_INT ms);
NPC_BOOL NPC_F_MPI_MON_CLT_SetCheckDevStateIntervalTime(NPC_HANDLE handle, NPC_INT seconds);
NPC_BOOL NPC_F_MPI_MON_CLT_SetDebugFlag(NPC_HANDLE handle, NPC_INT flag);
NPC_BOOL NPC_F_MPI_MON_CLT_SetVendorClientFlag(NPC_HANDLE handle, const NPC_CHAR* text1,
                                               const NPC_CHAR* text2);
NPC_INT NPC_F_MPI_MON_CLT_GetClientState(NPC_HANDLE handle);
NPC_INT NPC_F_MPI_MON_CLT_GetClientDiscause(NPC_HANDLE handle);
NPC_INT NPC_F_MPI_MON_CLT_QueryP2pServerConnState(NPC_HANDLE handle);
NPC_BOOL NPC_F_MPI_MON_CLT_GetStorageSrvAddr(NPC_HANDLE handle, NPC_BYTE* out);
NPC_BOOL NPC_F_MPI_MON_CLT_SetIdleDevP2pConnTimeout(NPC_HANDLE handle, NPC_INT timeout);
NPC_BOOL NPC_F_MPI_MON_CLT_SetIfUdpTransConn(NPC_HANDLE handle, NPC_BOOL flag);
// A new array of count x 148-byte entries (null when none); release it below.
NPC_BOOL NPC_F_MPI_MON_CLT_GetClientConfigTable(NPC_HANDLE handle, NPC_INT* count,
                                                NPC_BYTE** entries);
void NPC_F_MPI_MON_CLT_ReleaseClientConfigTable(NPC_BYTE* entries);
NPC_BOOL NPC_F_MPI_MON_CLT_CfgParam_GetParam(NPC_HANDLE handle, NPC_DWORD paramId, NPC_INT* type,
                                             NPC_INT* intValue, double* realValue,
                                             NPC_CHAR* textValue);
// Fetches the configuration table with 0x3010E (nothing in the client's own
// flow calls it).
NPC_BOOL NPC_F_MPI_MON_PR_GetClientConfigTable(NPC_HANDLE handle);

// ---- device-state checker
// Queues a probe request without waiting; 1 when queued.
NPC_BOOL NPC_F_MPI_MON_CLT_AddDevStateCheckDataToQueue(NPC_HANDLE handle, const NPC_CHAR* addr,
                                                       NPC_USHORT port);
