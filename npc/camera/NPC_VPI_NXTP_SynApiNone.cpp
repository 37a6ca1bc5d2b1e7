// Builds without the bus core have no transaction layer to call.
#include "npc/camera/NPC_VPI_NXTP_SynApi.h"

const _NPC_S_VPI_NXTP_SYN_API* NPC_F_VPI_NXTP_SYN_GetBusApi() { return nullptr; }
