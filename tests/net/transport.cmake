# Server request/response transport against the cloud TCP simulator.
npc_add_test(test_transport LABEL net NETNS TIMEOUT 180 EXTRA_LABELS tsan
  SOURCES test_transport.cpp
  DEPS npc_net GTest::gtest_main)
