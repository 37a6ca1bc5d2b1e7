# Monitor client core: environment and client record, work thread and
# device-state checker, server calls and pushes, remote-call facade, password
# encryption, credential store and file channel.
list(APPEND NPC_CLIENT_SOURCES
  NPC_MPI_MON_Client.cpp
  NPC_MPI_MON_ClientRecords.cpp
  NPC_MPI_MON_ClientLists.cpp
  NPC_MPI_MON_ClientWork.cpp
  NPC_MPI_MON_ClientPush.cpp
  NPC_MPI_MON_DevStateCheck.cpp
  NPC_MPI_MON_ServerCall.cpp
  NPC_MPI_MON_PwdEnc.cpp
  NPC_MPI_MON_CredStore.cpp
  NPC_VP_COM_Server.cpp)
list(APPEND NPC_CLIENT_DEPS npc_bus npc_net)
