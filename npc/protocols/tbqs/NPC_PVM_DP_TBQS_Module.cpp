// Registers the TBQS module in the bus's module table.
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/protocols/tbqs/NPC_PVM_DP_TBQS_Protocol.h"

NPC_D_PVM_MODULE_ENTRIES(TBQS) = {
    NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_TBQS_Protocol>(NPC_D_PVM_VENDOR_ID_TBQS, "TBQS"),
    NPC_D_PVM_MODULE_ENTRIES_END};
