# The placeholder modules of the vendors whose protocols are not built yet.
npc_add_test(protocols_placeholders LABEL protocols
  SOURCES NPC_PVM_DP_Placeholders_test.cpp
  DEPS npc_protocols GTest::gtest_main)
