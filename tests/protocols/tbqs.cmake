# The TBQS module on the fake bus, and end to end through the real bus
# against tests/peers/tbqs_device.py.
npc_add_test(protocols_tbqs_module LABEL protocols
  SOURCES NPC_PVM_DP_TBQS_Protocol_test.cpp
  DEPS npc_protocols_tbqs npc_test_dp_fakebus)
npc_add_test(protocols_tbqs_bus LABEL protocols NETNS TIMEOUT 120
  SOURCES NPC_PVM_DP_TBQS_Bus_test.cpp
  DEPS npc_protocols_tbqs npc_test_dp_fakebus npc_bus npc_test_support)
