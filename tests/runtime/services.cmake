# Log listen service and log upload client (loopback only, private namespace).
npc_add_test(NPC_LOG_Service_test LABEL runtime NETNS TIMEOUT 120 EXTRA_LABELS tsan
  SOURCES NPC_LOG_Service_test.cpp
  DEPS npc_runtime ${CMAKE_DL_LIBS} GTest::gtest_main)
