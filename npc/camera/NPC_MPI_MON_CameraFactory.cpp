/*
 * Builds a camera for a connection mode and later frees it as the same concrete type.
 * Stream-server modes give an NPC_C_VPI_NSPB_Camera and other modes an NPC_C_VPI_NXTP_Camera; each
 * creating function refuses the modes of the other. Creation takes two steps, the constructor and
 * then the base fields, and destruction relies on the mode stored in the camera, so that value
 * must not change while the object lives.
 */
#include "npc/camera/NPC_MPI_MON_CameraFactory.h"

#include "npc/camera/NPC_VPI_NSPB_Camera.h"
#include "npc/camera/NPC_VPI_NXTP_Camera.h"
#include <new>

#include "npc/runtime/NPC_LOG_Log.h"

NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_PR_NewCamera(NPC_INT connMode, NPC_HANDLE busFacade,
                                                NPC_HANDLE client, NPC_HANDLE srvRpc,
                                                const NPC_CHAR* devId, NPC_DWORD vendorId,
                                                const NPC_CHAR* clientText1,
                                                const NPC_CHAR* clientText2,
                                                const NPC_CHAR* connParam, NPC_INT msgLanguage,
                                                NPC_INT requestTimeoutMs, NPC_INT mediaTimeoutSec) {
  NPC_I_MPI_MON_Camera* camera = nullptr;
  if (NPC_F_MPI_MON_IsServerConnMode(connMode)) {
    NPC_F_LOG_SR_WriteLog("NPC_F_MPI_MON_PR_NewCamera stream-server mode needs its servers.", 2);
    return nullptr;
  }
  // The nothrow form turns a failed allocation into a null result, which callers have to check.
  camera = new (std::nothrow) NPC_C_VPI_NXTP_Camera(busFacade, devId, vendorId, clientText1,
                                                    clientText2, connParam, msgLanguage,
                                                    requestTimeoutMs, mediaTimeoutSec);
  if (!camera) return nullptr;
  camera->NPC_F_MPI_MON_Camera_SetBaseFields(connMode, vendorId, client, srvRpc, devId, connParam);
  return camera;
}

NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_PR_NewServerCamera(
    NPC_INT connMode, NPC_HANDLE client, NPC_HANDLE srvRpc, const NPC_CHAR* devId,
    NPC_DWORD vendorId, const NPC_CHAR* connParam, const NPC_CHAR* srvAddr, NPC_USHORT srvPort,
    const NPC_CHAR* srvAddr2, NPC_USHORT srvPort2, NPC_INT msgLanguage, NPC_INT requestTimeoutMs,
    NPC_INT mediaTimeoutSec) {
  if (!NPC_F_MPI_MON_IsServerConnMode(connMode)) return nullptr;
  // Null addresses become empty strings, so the constructor gets a valid pointer for both servers.
  auto* camera = new (std::nothrow) NPC_C_VPI_NSPB_Camera(
      srvAddr ? srvAddr : "", srvPort, srvAddr2 ? srvAddr2 : "", srvPort2, msgLanguage,
      requestTimeoutMs, mediaTimeoutSec);
  if (!camera) return nullptr;
  camera->NPC_F_MPI_MON_Camera_SetBaseFields(connMode, vendorId, client, srvRpc, devId, connParam);
  return camera;
}

void NPC_F_MPI_MON_DestroyCamera(NPC_HANDLE /*client*/, NPC_I_MPI_MON_Camera* camera) {
  if (!camera) return;
  // This must be the same test as at creation, since it decides which derived type the pointer is
  // cast to.
  if (NPC_F_MPI_MON_IsServerConnMode(camera->iConnMode)) {
    delete static_cast<NPC_C_VPI_NSPB_Camera*>(camera);
    return;
  }
  delete static_cast<NPC_C_VPI_NXTP_Camera*>(camera);
}
