#include "npc/protocols/hzdh/NPC_PVM_DP_HZDH_Protocol.h"

NPC_C_PVM_DP_HZDH_Protocol::NPC_C_PVM_DP_HZDH_Protocol() : NPC_C_PVM_UnsupportedProtocol("HZDH") {}

NPC_C_PVM_DP_HZDH_Protocol::~NPC_C_PVM_DP_HZDH_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }
