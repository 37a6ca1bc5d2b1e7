#include "npc/protocols/gzjk/NPC_PVM_DP_GZJK_Protocol.h"

NPC_C_PVM_DP_GZJK_Protocol::NPC_C_PVM_DP_GZJK_Protocol() : NPC_C_PVM_UnsupportedProtocol("GZJK") {}

NPC_C_PVM_DP_GZJK_Protocol::~NPC_C_PVM_DP_GZJK_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }
