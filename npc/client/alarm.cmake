# Alarm settings calls and the stand-alone alarm receiver.
list(APPEND NPC_CLIENT_SOURCES NPC_MPI_MON_AlarmApi.cpp NPC_MPI_MON_AlarmRecv.cpp)
