// Registers the HZDH module in the bus's module table.
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/protocols/hzdh/NPC_PVM_DP_HZDH_Protocol.h"

NPC_D_PVM_MODULE_ENTRIES(HZDH) = {
    NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_HZDH_Protocol>(NPC_D_PVM_VENDOR_ID_HZDH, "HZDH"),
    NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_HZDH_Protocol>(NPC_D_PVM_VENDOR_ID_HZZL, "HZZL"),
    NPC_D_PVM_MODULE_ENTRIES_END};
