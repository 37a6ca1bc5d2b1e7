// RTS client: a monitor client for server-side use (local lists, connected
// at once), made and destroyed in one call each.
#pragma once

#include "npc/runtime/NPC_TypeDefs.h"

// The client, or null after logging the failed step and undoing what was
// made: the environment (with the log queue when logQueueFlag is set), the
// client module and the client (both on local lists), the connection.
NPC_HANDLE NPC_F_MPI_MON_RTS_CreateClientLog(const NPC_CHAR* addr, NPC_USHORT port,
                                            NPC_BOOL specServerFlag, NPC_BOOL logQueueFlag);
NPC_HANDLE NPC_F_MPI_MON_RTS_CreateClient(const NPC_CHAR* addr, NPC_USHORT port);
// As CreateClientLog, making the full environment and leaving the
// special-server flag as it is.
NPC_HANDLE NPC_F_MPI_MON_RTS_CreateClientEx(const NPC_CHAR* addr, NPC_USHORT port);
// Disconnects, stops the client module and frees the environment.
void NPC_F_MPI_MON_RTS_DestroyClient(NPC_HANDLE client);
