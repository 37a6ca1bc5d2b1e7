# Statistics reporter.
list(APPEND NPC_CLIENT_SOURCES NPC_MPI_MON_MnServer.cpp)
