# The SZQH module: wire format, the module on the fake bus, and end to end
# through the real bus against tests/peers/szqh_device.py.
npc_add_test(protocols_szqh_wire LABEL protocols
  SOURCES NPC_PVM_DP_SZQH_ProPacket_test.cpp
  DEPS npc_protocols_szqh GTest::gtest_main)
npc_add_test(protocols_szqh_bus LABEL protocols NETNS TIMEOUT 240
  SOURCES NPC_PVM_DP_SZQH_Bus_test.cpp
  DEPS npc_protocols_szqh npc_test_dp_fakebus npc_bus npc_test_support)
npc_add_test(protocols_szqh_module LABEL protocols
  SOURCES NPC_PVM_DP_SZQH_Protocol_test.cpp
  DEPS npc_protocols_szqh npc_test_dp_fakebus npc_test_support)
