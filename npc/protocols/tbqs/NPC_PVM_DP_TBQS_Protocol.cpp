#include "npc/protocols/tbqs/NPC_PVM_DP_TBQS_Protocol.h"

NPC_C_PVM_DP_TBQS_Protocol::NPC_C_PVM_DP_TBQS_Protocol() : NPC_C_PVM_UnsupportedProtocol("TBQS") {}

NPC_C_PVM_DP_TBQS_Protocol::~NPC_C_PVM_DP_TBQS_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }
