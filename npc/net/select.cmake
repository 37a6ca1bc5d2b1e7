# Select engine and socket server.
list(APPEND NPC_NET_SOURCES NPC_NET_SELECT_McServer.cpp)
