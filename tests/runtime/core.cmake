npc_add_test(NPC_SYS_Clock_test LABEL runtime SOURCES NPC_SYS_Clock_test.cpp DEPS npc_runtime
             EXTRA_LABELS tsan)
npc_add_test(NPC_SYS_Thread_test LABEL runtime SOURCES NPC_SYS_Thread_test.cpp DEPS npc_runtime
             EXTRA_LABELS tsan)
npc_add_test(NPC_TOOLS_Queue_test LABEL runtime SOURCES NPC_TOOLS_Queue_test.cpp DEPS npc_runtime
             EXTRA_LABELS tsan)
npc_add_test(test_runtime_funcshare LABEL runtime SOURCES test_funcshare.cpp DEPS npc_runtime)
npc_add_test(test_runtime_log LABEL runtime SOURCES test_log.cpp DEPS npc_runtime
             EXTRA_LABELS tsan)
npc_add_test(NPC_SYS_Socket_test LABEL runtime SOURCES NPC_SYS_Socket_test.cpp DEPS npc_runtime NETNS)
