# Timer service and index table.
list(APPEND NPC_RUNTIME_SOURCES NPC_SYS_Timer.cpp NPC_TOOLS_Mit.cpp)
