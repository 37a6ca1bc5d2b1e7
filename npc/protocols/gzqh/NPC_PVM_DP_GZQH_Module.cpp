// Registers the GZQH module in the bus's module table.
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/protocols/gzqh/NPC_PVM_DP_GZQH_Protocol.h"

NPC_D_PVM_MODULE_ENTRIES(GZQH) = {
    NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_GZQH_Protocol>(NPC_D_PVM_VENDOR_ID_GZQH, "GZQH"),
    NPC_D_PVM_MODULE_ENTRIES_END};
