// The interface every device-protocol module implements, and the callback
// through which a module talks to the bus.
//
// A module never touches a socket: it asks the bus for links and for
// sending on them with network messages (event class 0), and sends order
// answers and unasked events upward as order messages (event class 1). The
// bus copies every message at once and handles it later on its worker
// thread, never inside the callback; a null message or a length of 0 or
// less is ignored.
#pragma once

#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_INT NPC_D_PVM_EVENT_CLASS_NET_MSG = 0;    // network message to the bus
inline constexpr NPC_INT NPC_D_PVM_EVENT_CLASS_ORDER_MSG = 1;  // order message upward

using NPC_PVM_EventCallback = void (*)(void* user, NPC_INT eventClass, NPC_DWORD vendorId,
                                       const NPC_BYTE* msg, NPC_INT len);

// No data members and no virtual destructor: a module object is destroyed
// through its own class (the vendor table knows which). The bus calls
// slot 0 once right after construction, slot 1 once at teardown; slots 2-4
// only on its worker thread, one at a time, and they return without
// blocking. The bytes given to slots 2 and 3 belong to the bus and are
// valid only during the call.
class NPC_I_PVM_DevProtocol {
 public:
  // Slot 0: keeps the vendor id, the callback and its user pointer; nonzero
  // for success.
  virtual NPC_BOOL NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId, NPC_PVM_EventCallback callback,
                                                   void* user) = 0;
  // Slot 1: releases every device, connection and camera record; may be
  // called again by the module's destructor.
  virtual void NPC_F_PVM_UninitDevProtocolModule() = 0;
  // Slot 2: one network message from the bus.
  virtual void NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) = 0;
  // Slot 3: one order message routed to this module by its vendor id.
  virtual void NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) = 0;
  // Slot 4: on every pass of the bus worker loop (at least every 100 ms).
  virtual void NPC_F_PVM_Timer() = 0;

 protected:
  NPC_I_PVM_DevProtocol() = default;
  ~NPC_I_PVM_DevProtocol() = default;
  NPC_I_PVM_DevProtocol(const NPC_I_PVM_DevProtocol&) = delete;
  NPC_I_PVM_DevProtocol& operator=(const NPC_I_PVM_DevProtocol&) = delete;
};
