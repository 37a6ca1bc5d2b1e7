# A hostile device beside a good one of the same module through the real bus,
# for each module whose simulator takes tests/peers/hostile.py: memory bound,
# the good camera's frames, no fault.
# One test a module, so that they run side by side.
npc_add_test(protocols_hostile LABEL protocols NETNS TIMEOUT 300
  PARTS ZVSP GZJK HZDH XM SZQH BJHB OWSP ALRS GZQH TBQS
  SOURCES NPC_PVM_DP_Hostile_test.cpp
  DEPS npc_protocols_zvsp npc_protocols_gzjk npc_protocols_hzdh npc_protocols_hzxm npc_protocols_szqh
    npc_protocols_bjhb npc_protocols_owsp npc_protocols_alrs npc_protocols_gzqh npc_protocols_tbqs
    npc_test_dp_fakebus npc_bus npc_test_support)
