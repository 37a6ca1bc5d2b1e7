#include "npc/protocols/epmy/NPC_PVM_DP_EPMY_Protocol.h"

NPC_C_PVM_DP_EPMY_Protocol::NPC_C_PVM_DP_EPMY_Protocol() : NPC_C_PVM_UnsupportedProtocol("EPMY") {}

NPC_C_PVM_DP_EPMY_Protocol::~NPC_C_PVM_DP_EPMY_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }
