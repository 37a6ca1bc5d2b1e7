# The ALRS module on the fake bus, and end to end through the real bus
# against tests/peers/alrs_device.py.
npc_add_test(protocols_alrs_module LABEL protocols
  SOURCES NPC_PVM_DP_ALRS_Protocol_test.cpp
  DEPS npc_protocols_alrs npc_test_dp_fakebus)
npc_add_test(protocols_alrs_bus LABEL protocols NETNS TIMEOUT 120
  SOURCES NPC_PVM_DP_ALRS_Bus_test.cpp
  DEPS npc_protocols_alrs npc_test_dp_fakebus npc_bus npc_test_support)
