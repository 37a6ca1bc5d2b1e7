// The client's camera factory: a camera for a device of the signed-in
// user's tree, a configuration camera reached by device id alone, and the
// device-connection query behind them.
#pragma once

#include "npc/camera/NPC_MPI_MON_Camera.h"
#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr size_t NPC_D_MONA_GET_DEV_CONNECT_INFO_SIZE = 1464;

// Null with the client's last error 1 (no client) or 2 (parameters not found).
NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_CreateCamera(NPC_HANDLE client, const NPC_CHAR* devId);
NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_CreateCfgCamera(NPC_HANDLE client, NPC_INT vendorId,
                                                   const NPC_CHAR* devId, const NPC_CHAR* user,
                                                   const NPC_CHAR* pwd);
// Sends 0x30301. connText: 1024 bytes, addresses: 128 bytes each.
NPC_BOOL NPC_F_MPI_MON_CLT_QueryDevConnParam(NPC_HANDLE client, const NPC_CHAR* devId,
                                             NPC_INT* devType, NPC_INT* connMode,
                                             NPC_INT* vendorId, NPC_CHAR* connText,
                                             NPC_CHAR* srvAddr, NPC_USHORT* srvPort,
                                             NPC_CHAR* srvAddr2, NPC_USHORT* srvPort2);
const NPC_CHAR* NPC_F_MPI_MON_CLT_VERSION();
