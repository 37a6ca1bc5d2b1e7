# The BJHB module: wire format, the module on the fake bus, and end to end
# through the real bus against tests/peers/bjhb_device.py.
npc_add_test(protocols_bjhb_wire LABEL protocols
  SOURCES NPC_PVM_DP_BJHB_ProPacket_test.cpp
  DEPS npc_protocols_bjhb npc_test_dp_fakebus npc_test_support)
npc_add_test(protocols_bjhb_bus LABEL protocols NETNS TIMEOUT 180
  SOURCES NPC_PVM_DP_BJHB_Bus_test.cpp
  DEPS npc_protocols_bjhb npc_test_dp_fakebus npc_bus npc_test_support)
npc_add_test(protocols_bjhb_module LABEL protocols
  SOURCES NPC_PVM_DP_BJHB_Protocol_test.cpp
  DEPS npc_protocols_bjhb npc_test_dp_fakebus)
