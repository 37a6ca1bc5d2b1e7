# Select engine and socket server, against Python peers on loopback in a
# private network namespace.
npc_add_test(NPC_NET_SELECT_McServer_test LABEL net NETNS TIMEOUT 180
             SOURCES NPC_NET_SELECT_McServer_test.cpp
             DEPS npc_net npc_runtime GTest::gtest_main EXTRA_LABELS tsan)
