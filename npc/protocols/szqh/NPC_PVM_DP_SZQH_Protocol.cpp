#include "npc/protocols/szqh/NPC_PVM_DP_SZQH_Protocol.h"

NPC_C_PVM_DP_SZQH_Protocol::NPC_C_PVM_DP_SZQH_Protocol() : NPC_C_PVM_UnsupportedProtocol("SZQH") {}

NPC_C_PVM_DP_SZQH_Protocol::~NPC_C_PVM_DP_SZQH_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }
