// RTS client: a monitor client for server-side use (local lists, connected
// at once), made and destroyed in one call each.
#pragma once

#include "npc/camera/NPC_MPI_MON_Camera.h"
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

// Waits up to ms (library clock, in steps of at most 100 ms) for the cloud
// login of the client's bus; false without a bus or when the wait ran out.
bool NPC_F_MPI_MON_RTS_WaitCloudLogin(NPC_HANDLE client, NPC_INT ms);

// Cameras made directly, bypassing the device tree. Each gives the camera, or
// null with the client's last error: 12 no client or an unusable device id,
// 1 a connection text that cannot be built or arguments that do not fit the
// mode, 2 the bus's cloud login not over within 20 s.
// A P2P-bus camera (mode 0) for a device at an address.
NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_RTS_CreateCameraOfAddr(NPC_HANDLE client, NPC_INT vendorId,
                                                         const NPC_CHAR* addr, NPC_USHORT port,
                                                         const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                         NPC_INT chNo, NPC_INT streamNo);
// A P2P-bus camera (mode 2) for a cloud device, the vendor told by its id.
NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_RTS_CreateCameraOfCloud(NPC_HANDLE client,
                                                          const NPC_CHAR* devId,
                                                          const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                          NPC_INT chNo, NPC_INT streamNo);
// The same for channel 0 and stream 0, once the bus has logged in.
NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_RTS_CreateCfgCameraOfCloud(NPC_HANDLE client,
                                                             const NPC_CHAR* devId,
                                                             const NPC_CHAR* user,
                                                             const NPC_CHAR* pwd);
// A stream-server camera (mode 1) keeping connText.
NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_RTS_CreateCameraOfStream(NPC_HANDLE client,
                                                           const NPC_CHAR* addr, NPC_USHORT port,
                                                           const NPC_CHAR* addr2, NPC_USHORT port2,
                                                           const NPC_CHAR* connText);
// Modes 0 and 2: a P2P-bus camera once the bus has logged in; modes 1 and 3:
// a stream-server camera on srvAddr:srvPort (first and second server). The
// vendor id goes through the client's vendor table.
NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_RTS_CreateCameraOfConnParam(
    NPC_HANDLE client, NPC_INT connMode, NPC_INT vendorId, const NPC_CHAR* devId,
    const NPC_CHAR* connText, const NPC_CHAR* srvAddr, NPC_USHORT srvPort);
// Destroys a camera by its back-end; the first argument is not used.
void NPC_F_MPI_MON_RTS_DestroyCamera(NPC_HANDLE unused, NPC_I_MPI_MON_Camera* camera);
