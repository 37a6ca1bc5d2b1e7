// Registers the BJHB module in the bus's module table.
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/protocols/bjhb/NPC_PVM_DP_BJHB_Protocol.h"

NPC_D_PVM_MODULE_ENTRIES(BJHB) = {
    NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_BJHB_Protocol>(NPC_D_PVM_VENDOR_ID_BJHB, "BJHB"),
    NPC_D_PVM_MODULE_ENTRIES_END};
