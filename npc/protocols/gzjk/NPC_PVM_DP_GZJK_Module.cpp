// Registers the GZJK module in the bus's module table.
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/protocols/gzjk/NPC_PVM_DP_GZJK_Protocol.h"

NPC_D_PVM_MODULE_ENTRIES(GZJK) = {
    NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_GZJK_Protocol>(NPC_D_PVM_VENDOR_ID_GZJK, "GZJK"),
    NPC_D_PVM_MODULE_ENTRIES_END};
