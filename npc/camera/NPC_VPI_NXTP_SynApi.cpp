/*
 * Fills the camera's call table with the bus's own transaction-layer functions, after checking at
 * compile time that both sides declare the same callback types.
 */
#include "npc/camera/NPC_VPI_NXTP_SynApi.h"

#include <type_traits>

#include "npc/bus/NPC_NXTP_SynServer.h"

static_assert(std::is_same_v<NPC_VPI_NXTP_SYN_MEDIA_CALLBACK, NPC_NXTP_SYN_MEDIA_CALLBACK>);
static_assert(std::is_same_v<NPC_VPI_NXTP_SYN_ALARM_CALLBACK, NPC_NXTP_SYN_ALARM_CALLBACK>);
static_assert(std::is_same_v<NPC_VPI_NXTP_SYN_TIMER_CALLBACK, NPC_NXTP_SYN_TIMER_CALLBACK>);
static_assert(std::is_same_v<NPC_VPI_NXTP_SYN_STATE_CALLBACK, NPC_NXTP_SYN_STATE_CALLBACK>);
static_assert(std::is_same_v<NPC_VPI_NXTP_SYN_PORT_DATA_CALLBACK, NPC_NXTP_SYN_PORT_DATA_CALLBACK>);

const _NPC_S_VPI_NXTP_SYN_API* NPC_F_VPI_NXTP_SYN_GetBusApi() {
  // Positional: the entries must follow the member order of the struct. The table is static, so
  // the returned pointer stays valid and must not be freed.
  static const _NPC_S_VPI_NXTP_SYN_API api = {
      NPC_F_NXTP_SYN_CreateCameraData, NPC_F_NXTP_SYN_DeleteCameraData,
      NPC_F_NXTP_SYN_CallRemoteProcess, NPC_F_NXTP_SYN_SendRequData,
      NPC_F_NXTP_SYN_ReleaseDataBuf,
  };
  return &api;
}
