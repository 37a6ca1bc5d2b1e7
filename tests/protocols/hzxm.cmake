# The XM module: wire format, media frame parser, and the module through the
# real bus against tests/peers/xm_device.py.
npc_add_test(protocols_hzxm_wire LABEL protocols
  SOURCES NPC_PVM_DP_HZXM_ProPacket_test.cpp
  DEPS npc_protocols_hzxm)
