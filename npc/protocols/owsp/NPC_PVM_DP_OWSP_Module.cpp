// Registers the OWSP module in the bus's module table.
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/protocols/owsp/NPC_PVM_DP_OWSP_Protocol.h"

NPC_D_PVM_MODULE_ENTRIES(OWSP) = {
    NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_OWSP_Protocol>(NPC_D_PVM_VENDOR_ID_OWSP, "OWSP"),
    NPC_D_PVM_MODULE_ENTRIES_END};
