# Statistics reporter against a Python UDP listener.
npc_add_test(test_stats_reporter SERIAL LABEL client NETNS TIMEOUT 120 EXTRA_LABELS tsan
  SOURCES test_stats_reporter.cpp
  DEPS npc_client GTest::gtest_main)
