// Registers the ALRS module in the bus's module table.
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/protocols/alrs/NPC_PVM_DP_ALRS_Protocol.h"

NPC_D_PVM_MODULE_ENTRIES(ALRS) = {
    NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_ALRS_Protocol>(NPC_D_PVM_VENDOR_ID_ALRS, "ALRS"),
    NPC_D_PVM_MODULE_ENTRIES_END};
