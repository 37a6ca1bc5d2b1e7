# The GZQH module on the fake bus, and end to end through the real bus
# against tests/peers/gzqh_device.py.
npc_add_test(protocols_gzqh_module LABEL protocols
  SOURCES NPC_PVM_DP_GZQH_Protocol_test.cpp
  DEPS npc_protocols_gzqh npc_test_dp_fakebus)
npc_add_test(protocols_gzqh_bus LABEL protocols NETNS TIMEOUT 120
  SOURCES NPC_PVM_DP_GZQH_Bus_test.cpp
  DEPS npc_protocols_gzqh npc_test_dp_fakebus npc_bus npc_test_support)
