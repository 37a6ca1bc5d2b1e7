# Log listen service and log upload client (loopback only, private namespace).
npc_add_test(test_log_services SERIAL LABEL runtime NETNS TIMEOUT 120 EXTRA_LABELS tsan
  SOURCES test_log_services.cpp
  DEPS npc_runtime ${CMAKE_DL_LIBS} GTest::gtest_main)
