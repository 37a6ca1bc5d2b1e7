# The OWSP module on the fake bus, and end to end through the real bus
# against tests/peers/owsp_device.py.
npc_add_test(protocols_owsp_module LABEL protocols
  SOURCES NPC_PVM_DP_OWSP_Protocol_test.cpp
  DEPS npc_protocols_owsp npc_test_dp_fakebus)
npc_add_test(protocols_owsp_bus LABEL protocols NETNS TIMEOUT 120
  SOURCES NPC_PVM_DP_OWSP_Bus_test.cpp
  DEPS npc_protocols_owsp npc_test_dp_fakebus npc_bus npc_test_support)
