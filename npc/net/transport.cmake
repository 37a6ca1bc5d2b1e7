# Request/response transport to the cloud servers.
list(APPEND NPC_NET_SOURCES NPC_SMP_COM_TRANS_PrWork.cpp)
