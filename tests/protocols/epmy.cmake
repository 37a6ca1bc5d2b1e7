# The EPMY port relay: local clients (test sockets and socat) through the
# module's listener and an echo device behind direct links of the fake bus.
# NETNS: a second loopback address stands for another host.
npc_add_test(protocols_epmy_relay LABEL protocols NETNS TIMEOUT 120
  SOURCES NPC_PVM_DP_EPMY_Relay_test.cpp
  DEPS npc_protocols_epmy npc_test_dp_fakebus npc_test_support)
