#include "npc/protocols/bjhb/NPC_PVM_DP_BJHB_Protocol.h"

NPC_C_PVM_DP_BJHB_Protocol::NPC_C_PVM_DP_BJHB_Protocol() : NPC_C_PVM_UnsupportedProtocol("BJHB") {}

NPC_C_PVM_DP_BJHB_Protocol::~NPC_C_PVM_DP_BJHB_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }
