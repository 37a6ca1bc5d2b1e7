# The HZDH module: wire format and media parsing, the module on the fake
# bus, and end to end through the real bus against tests/peers/hzdh_device.py.
npc_add_test(protocols_hzdh_wire LABEL protocols
  SOURCES NPC_PVM_DP_HZDH_ProMsg_test.cpp
  DEPS npc_protocols_hzdh npc_test_dp_fakebus npc_test_support)
npc_add_test(protocols_hzdh_module LABEL protocols
  SOURCES NPC_PVM_DP_HZDH_Protocol_test.cpp
  DEPS npc_protocols_hzdh npc_test_dp_fakebus)
# Record search and playback; pacing by the timer service on the manual clock.
npc_add_test(protocols_hzdh_record LABEL protocols EXTRA_LABELS tsan
  SOURCES NPC_PVM_DP_HZDH_Record_test.cpp
  DEPS npc_protocols_hzdh npc_test_dp_fakebus)
npc_add_test(protocols_hzdh_bus LABEL protocols NETNS TIMEOUT 180
  SOURCES NPC_PVM_DP_HZDH_Bus_test.cpp
  DEPS npc_protocols_hzdh npc_test_dp_fakebus npc_bus npc_test_support)
