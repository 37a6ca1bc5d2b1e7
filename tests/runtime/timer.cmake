# Timer service and index table.
npc_add_test(NPC_SYS_Timer_test LABEL runtime SOURCES NPC_SYS_Timer_test.cpp DEPS npc_runtime GTest::gtest_main
             TIMEOUT 60 EXTRA_LABELS tsan)
npc_add_test(test_mit LABEL runtime SOURCES NPC_TOOLS_Mit_test.cpp DEPS npc_runtime GTest::gtest_main TIMEOUT 60)
