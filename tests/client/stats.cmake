# Statistics reporter against a Python UDP listener.
npc_add_test(NPC_MPI_MON_MnServer_test LABEL client NETNS TIMEOUT 120 EXTRA_LABELS tsan
  SOURCES NPC_MPI_MON_MnServer_test.cpp
  DEPS npc_client GTest::gtest_main)
