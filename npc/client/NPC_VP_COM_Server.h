// The client's remote-call facade. Every call of the monitor client to the
// account server goes through it: it owns one transport client connected to
// the server, or, while the client runs on local lists, none, and hands every
// call to the local-list server. The mode follows the client's local-list
// flag at each call; the transport exists only if the flag was clear when the
// facade started.
#pragma once

#include "npc/net/NPC_SMP_COM_TRANS_PrWork.h"
#include "npc/runtime/NPC_TypeDefs.h"

struct _NPC_S_MPI_MON_CLIENT_DATA;

inline constexpr NPC_INT NPC_D_VP_COM_NO_CLIENT = -8;
inline constexpr NPC_INT NPC_D_VP_COM_NO_FACADE = -9;

struct _NPC_S_VP_COM_SERVER_DATA {
  NPC_CHAR sServerAddr[128] = {};
  NPC_INT iServerPort = 0;
  NPC_HANDLE hTransClient = nullptr;  // null on local lists
  NPC_SMP_COM_TRANS_DATA_CALLBACK pDataCallback = nullptr;
  NPC_PVOID pUser = nullptr;
  _NPC_S_MPI_MON_CLIENT_DATA* pClient = nullptr;
};

NPC_HANDLE NPC_F_VP_COM_StartServer(_NPC_S_MPI_MON_CLIENT_DATA* client, const NPC_CHAR* addr,
                                    NPC_INT port, NPC_SMP_COM_TRANS_DATA_CALLBACK callback,
                                    NPC_PVOID user, NPC_INT passOn);
void NPC_F_VP_COM_StopServer(NPC_HANDLE facade);
NPC_BOOL NPC_F_VP_COM_SetServerAddr(NPC_HANDLE facade, const NPC_CHAR* addr, NPC_INT port);
NPC_BOOL NPC_F_VP_COM_CheckAuthConnState(NPC_HANDLE facade);
NPC_BOOL NPC_F_VP_COM_SetReConnect(NPC_HANDLE facade);
NPC_BOOL NPC_F_VP_COM_GetReConnectFlag(NPC_HANDLE facade);
// 0 or -1..-6 as the transport; -2 not connected; -8 no client record; -9 no facade.
NPC_INT NPC_F_VP_COM_TRANS_CallRemoteProcess(NPC_HANDLE facade, NPC_DWORD funcId,
                                             const NPC_BYTE* body, NPC_INT bodyLen,
                                             NPC_INT* result, NPC_BYTE** answer,
                                             NPC_INT* capacity, NPC_INT* length, NPC_INT waitMs);
// 1 sent, 0 send failed or no facade/client, -2 no transport or not connected.
NPC_INT NPC_F_VP_COM_TRANS_SendRequData(NPC_HANDLE facade, NPC_DWORD funcId, const NPC_BYTE* body,
                                        NPC_INT bodyLen, NPC_DWORD* transId, NPC_DWORD* serial,
                                        NPC_INT waitMs);
void NPC_F_VP_COM_TRANS_ReleaseDataBuf(NPC_BYTE* buffer);
