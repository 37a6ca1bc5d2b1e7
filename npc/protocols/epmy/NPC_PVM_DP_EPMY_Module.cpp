// Registers the EPMY module in the bus's module table.
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/protocols/epmy/NPC_PVM_DP_EPMY_Protocol.h"

NPC_D_PVM_MODULE_ENTRIES(EPMY) = {
    NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_EPMY_Protocol>(NPC_D_PVM_VENDOR_ID_EPMY, "EPMY"),
    NPC_D_PVM_MODULE_ENTRIES_END};
