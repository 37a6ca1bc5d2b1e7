// Making and destroying camera objects by the device's connection mode.
//
// The client's factory (which looks the device's parameters up) builds on
// these two: the back-end is chosen by the connection mode, and a camera is
// destroyed through the destructor of the back-end its mode names.
#pragma once

#include "npc/camera/NPC_MPI_MON_Camera.h"

// Constructs the back-end for connMode and fills the interface's fields
// (the device identifier cut to 31 characters, the connection text to
// 1023). Modes 1 and 3 (stream server) need the server addresses and are
// made by NPC_F_MPI_MON_PR_NewServerCamera; here they give null.
NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_PR_NewCamera(NPC_INT connMode, NPC_HANDLE busFacade,
                                                NPC_HANDLE client, NPC_HANDLE srvRpc,
                                                const NPC_CHAR* devId, NPC_DWORD vendorId,
                                                const NPC_CHAR* clientText1,
                                                const NPC_CHAR* clientText2,
                                                const NPC_CHAR* connParam, NPC_INT msgLanguage,
                                                NPC_INT requestTimeoutMs, NPC_INT mediaTimeoutSec);

// The stream-server camera for modes 1 and 3: the stream server and the
// second (fallback) server, with the base fields filled as above.
NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_PR_NewServerCamera(
    NPC_INT connMode, NPC_HANDLE client, NPC_HANDLE srvRpc, const NPC_CHAR* devId,
    NPC_DWORD vendorId, const NPC_CHAR* connParam, const NPC_CHAR* srvAddr, NPC_USHORT srvPort,
    const NPC_CHAR* srvAddr2, NPC_USHORT srvPort2, NPC_INT msgLanguage, NPC_INT requestTimeoutMs,
    NPC_INT mediaTimeoutSec);

// Destroys a camera by its back-end (the client argument is not used); a
// null camera does nothing.
void NPC_F_MPI_MON_DestroyCamera(NPC_HANDLE client, NPC_I_MPI_MON_Camera* camera);
