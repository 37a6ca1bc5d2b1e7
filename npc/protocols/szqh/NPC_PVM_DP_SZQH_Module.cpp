// Registers the SZQH module in the bus's module table.
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/protocols/szqh/NPC_PVM_DP_SZQH_Protocol.h"

NPC_D_PVM_MODULE_ENTRIES(SZQH) = {
    NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_SZQH_Protocol>(NPC_D_PVM_VENDOR_ID_SZQH, "SZQH"),
    NPC_D_PVM_MODULE_ENTRIES_END};
