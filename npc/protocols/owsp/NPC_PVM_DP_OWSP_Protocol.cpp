#include "npc/protocols/owsp/NPC_PVM_DP_OWSP_Protocol.h"

NPC_C_PVM_DP_OWSP_Protocol::NPC_C_PVM_DP_OWSP_Protocol() : NPC_C_PVM_UnsupportedProtocol("OWSP") {}

NPC_C_PVM_DP_OWSP_Protocol::~NPC_C_PVM_DP_OWSP_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }
