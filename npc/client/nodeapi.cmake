# Node and device calls, the second-generation directory interface, the
# account calls with the HNP client, and the account-server address queries.
list(APPEND NPC_CLIENT_SOURCES
  NPC_MPI_MON_NodeApi.cpp
  NPC_MPI_MON_Account.cpp
  NPC_MPI_MON_AuthQuery.cpp
  NPC_MPI_MON_AnswerReaders.cpp
  NPC_MPI_MON_NodeQueries.cpp)
