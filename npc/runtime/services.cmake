# Log listen service and log upload client, and the clock-measured socket waits.
list(APPEND NPC_RUNTIME_SOURCES NPC_LOG_Service.cpp NPC_SYS_SocketWait.cpp)
