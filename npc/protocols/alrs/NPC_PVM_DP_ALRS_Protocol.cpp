#include "npc/protocols/alrs/NPC_PVM_DP_ALRS_Protocol.h"

NPC_C_PVM_DP_ALRS_Protocol::NPC_C_PVM_DP_ALRS_Protocol() : NPC_C_PVM_UnsupportedProtocol("ALRS") {}

NPC_C_PVM_DP_ALRS_Protocol::~NPC_C_PVM_DP_ALRS_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }
