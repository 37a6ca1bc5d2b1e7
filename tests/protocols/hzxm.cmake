# The XM module: wire format, media frame parser, and the module through the
# real bus against tests/peers/xm_device.py.
npc_add_test(protocols_hzxm_wire LABEL protocols
  SOURCES NPC_PVM_DP_HZXM_ProPacket_test.cpp
  DEPS npc_protocols_hzxm)
# Media made with ffmpeg, wrapped by tests/peers/xm_device.py --wrap-only.
npc_add_test(protocols_hzxm_media LABEL protocols
  SOURCES NPC_PVM_DP_HZXM_StreamParser_test.cpp
  DEPS npc_protocols_hzxm)
# Through the real bus against the simulator on loopback, media made with ffmpeg.
npc_add_test(protocols_hzxm_bus LABEL protocols NETNS EXTRA_LABELS tsan TIMEOUT 240
  SOURCES NPC_PVM_DP_HZXM_Bus_test.cpp
  DEPS npc_protocols_hzxm npc_bus)
# The module driven by the test playing the bus, on the manual clock.
npc_add_test(protocols_hzxm_module LABEL protocols
  SOURCES NPC_PVM_DP_HZXM_Protocol_test.cpp
  DEPS npc_protocols_hzxm npc_bus)
# Configuration items: parsers, records, and the JSON changes diffed with jq.
npc_add_test(NPC_PVM_DP_HZXM_CfgRecord_test LABEL protocols
  SOURCES NPC_PVM_DP_HZXM_CfgRecord_test.cpp
  DEPS npc_protocols_hzxm)
# Configuration orders through the module, the test playing the bus.
npc_add_test(NPC_PVM_DP_HZXM_Config_test LABEL protocols
  SOURCES NPC_PVM_DP_HZXM_Config_test.cpp
  DEPS npc_protocols_hzxm npc_bus)
# Configuration through the real bus against the simulator's JSON store.
npc_add_test(NPC_PVM_DP_HZXM_ConfigBus_test LABEL protocols NETNS EXTRA_LABELS tsan TIMEOUT 240
  SOURCES NPC_PVM_DP_HZXM_ConfigBus_test.cpp
  DEPS npc_protocols_hzxm npc_bus)
