#include "npc/protocols/gzqh/NPC_PVM_DP_GZQH_Protocol.h"

NPC_C_PVM_DP_GZQH_Protocol::NPC_C_PVM_DP_GZQH_Protocol() : NPC_C_PVM_UnsupportedProtocol("GZQH") {}

NPC_C_PVM_DP_GZQH_Protocol::~NPC_C_PVM_DP_GZQH_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }
