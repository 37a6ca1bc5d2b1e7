// Registers the ZVSP module in the bus's module table.
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_Protocol.h"

NPC_D_PVM_MODULE_ENTRIES(ZVSP) = {
    NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_ZVSP_Protocol>(NPC_D_PVM_VENDOR_ID_ZVSP, "ZVSP"),
    NPC_D_PVM_MODULE_ENTRIES_END};
