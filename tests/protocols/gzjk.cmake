# The GZJK module: wire format, the module on the fake bus, and end to end
# through the real bus against tests/peers/gzjk_device.py.
npc_add_test(protocols_gzjk_wire LABEL protocols
  SOURCES NPC_PVM_DP_GZJK_ProPacket_test.cpp
  DEPS npc_protocols_gzjk npc_test_dp_fakebus npc_test_support)
npc_add_test(protocols_gzjk_bus LABEL protocols NETNS TIMEOUT 180
  SOURCES NPC_PVM_DP_GZJK_Bus_test.cpp
  DEPS npc_protocols_gzjk npc_test_dp_fakebus npc_bus npc_test_support)
npc_add_test(protocols_gzjk_module LABEL protocols
  SOURCES NPC_PVM_DP_GZJK_Protocol_test.cpp
  DEPS npc_protocols_gzjk npc_test_dp_fakebus)
